// SimpleString: copies made with str_dup in strmem, freed there.
#include <util/kor_simpleString.h>

#include <memory/kor_memBase.h>

#include <utility>

// Each object owns its own copy: copy assignment duplicates the text, while a move swaps pointers,
// leaving the old text for the source to free.
SimpleString::SimpleString(const char *text) : string(str_dup(text, strmem)) {}

SimpleString::~SimpleString()
{
  strmem->free(string);
}

SimpleString &SimpleString::operator=(const SimpleString &other)
{
  return *this = other.string;
}

SimpleString &SimpleString::operator=(SimpleString &&other) noexcept
{
  std::swap(string, other.string);
  return *this;
}

SimpleString &SimpleString::operator=(const char *text)
{
  if (text == string) return *this;
  // Duplicated before the free, since text may point inside the old string.
  char *copy = str_dup(text, strmem);
  strmem->free(string);
  string = copy;
  return *this;
}
