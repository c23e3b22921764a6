// SimpleString: the engine's minimal owned text, one pointer to a copy in the string allocator.
#pragma once

#include <cstring>

class SimpleString
{
public:
  SimpleString() = default;
  SimpleString(const char *text);
  SimpleString(const SimpleString &other) : SimpleString(other.string) {}
  SimpleString(SimpleString &&other) noexcept : string(other.string) { other.string = nullptr; }
  ~SimpleString();

  SimpleString &operator=(const SimpleString &other);
  SimpleString &operator=(SimpleString &&other) noexcept;
  SimpleString &operator=(const char *text);

  // The text: never null, empty when nothing is held.
  const char *str() const { return string ? string : ""; }
  const char *c_str() const { return str(); }
  size_t length() const { return string ? strlen(string) : 0; }
  bool empty() const { return !string || !*string; }

  friend bool operator==(const SimpleString &a, const SimpleString &b) { return strcmp(a.str(), b.str()) == 0; }
  friend bool operator==(const SimpleString &a, const char *b) { return strcmp(a.str(), b ? b : "") == 0; }
  friend bool operator<(const SimpleString &a, const SimpleString &b) { return strcmp(a.str(), b.str()) < 0; }

private:
  char *string = nullptr;
};
