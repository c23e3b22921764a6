// String: the engine's growable, owned, NUL-terminated text in a block from one allocator.
#pragma once

#include <memory/kor_memBase.h>
#include <util/kor_safeArg.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>

class String
{
public:
  String() : mem(strmem) {}
  explicit String(IMemAlloc *allocator) : mem(allocator) {}
  String(const char *text, IMemAlloc *allocator = strmem);
  String(const String &other) : String(other.str(), other.mem) {}
  String(String &&other) noexcept;
  ~String();

  String &operator=(const String &other) { return setStr(other.str()); }
  String &operator=(String &&other) noexcept;
  String &operator=(const char *text) { return setStr(text); }

  // The text: never null, empty when the string holds none.
  const char *str() const { return used ? dptr : ""; }
  const char *c_str() const { return str(); }
  // The raw block; null when the string never held a character.
  char *data() { return dptr; }
  const char *data() const { return dptr; }
  int length() const { return used ? int(used - 1) : 0; }
  bool empty() const { return length() == 0; }
  // Stored characters, terminator included; 0 for no text.
  uint32_t size() const { return used; }
  uint32_t capacity() const { return total; }
  IMemAlloc *allocator() const { return mem; }
  char &operator[](int i) { return dptr[i]; }
  char operator[](int i) const { return dptr[i]; }

  // Sets the stored count from the text's first terminator, after the text was written through data().
  void updateSz()
  {
    if (used) used = uint32_t(strlen(dptr)) + 1;
  }

  // Replaces the text; a null or empty text empties the string and keeps its block.
  String &setStr(const char *text);

  // Inserts len characters of text (blanks for a null text) before position at; returns where they went.
  int insert(int at, const char *text, int len);
  // Appends len characters; returns where they start (count - 1 when len is 0 or less).
  int append(const char *text, int len);

  // C variable-argument forms: replace, insert at a position, append. Return the characters formatted.
  int cvprintf(int hint, const char *format, va_list list);
  int cvprintf(int at, int hint, const char *format, va_list list);
  int cvaprintf(int hint, const char *format, va_list list);

  // Typed-argument forms: replace, insert at a position, append. Return the characters formatted.
  int vprintf(int hint, const char *format, const KorvoSafeArg *args, int count);
  int vprintf(int at, int hint, const char *format, const KorvoSafeArg *args, int count);
  int avprintf(int hint, const char *format, const KorvoSafeArg *args, int count);

  template <typename... A> int printf(int hint, const char *format, const A &...a)
  {
    KorvoSafeArgArray<A...> arr(a...);
    return vprintf(hint, format, arr.a, arr.count);
  }
  template <typename... A> int aprintf(int hint, const char *format, const A &...a)
  {
    KorvoSafeArgArray<A...> arr(a...);
    return avprintf(hint, format, arr.a, arr.count);
  }

  String &toLower();
  String &toUpper();

  bool prefix(const char *p) const;
  bool suffix(const char *p) const;

  // First occurrence of pattern at or after start (the text's beginning when null); only forward search exists.
  const char *find(const char *pattern, const char *start = nullptr, bool forward = true) const;
  // Forward: examines start and what follows; backward: what precedes start (the whole text when null).
  const char *find(char c, const char *start = nullptr, bool forward = true) const;

  // Replace every non-overlapping occurrence of old_str, scanning from the left. An empty old_str matches
  // nowhere for replaceAll, and before every character and at the end for replace.
  String &replace(const char *old_str, const char *new_str);
  String &replaceAll(const char *old_str, const char *new_str);

  friend bool operator==(const String &a, const String &b) { return strcmp(a.str(), b.str()) == 0; }
  friend bool operator==(const String &a, const char *b) { return strcmp(a.str(), b ? b : "") == 0; }
  friend bool operator<(const String &a, const String &b) { return strcmp(a.str(), b.str()) < 0; }

private:
  char *dptr = nullptr;
  IMemAlloc *mem;
  uint32_t used = 0;
  uint32_t total = 0;

  bool grow(uint64_t needed);
  String &replaceMatches(const char *old_str, size_t old_len, const char *new_str);
};

inline KorvoSafeArg::KorvoSafeArg(const String &v) : varType(TYPE_STR)
{
  value.s = v.str();
}
