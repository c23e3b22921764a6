// String: growth, editing, printf family, searching and replacement.
#include <util/kor_string.h>

#include <debug/kor_assert.h>
#include <osApiWrappers/kor_direct.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

// Keeps a text in one allocator block, with a count of used bytes that includes the terminating
// zero and a total for the block's size; a used count of 0 means no text, whatever the block
// holds. Editing methods make room with grow() before they write. The va_list forms try the format
// in the present block and repeat it if it did not fit, while the KorvoSafeArg forms measure first
// and print once. Replacement builds its result in a separate string and copies it back through
// setStr().
static constexpr const char *SRC_FILE = "prog/engine/baseUtil/strImpl";
static constexpr uint32_t MIN_CAPACITY = 16;
// Up to this many used bytes grow() doubles the count, above it adds half; larger blocks are also
// first resized in place where their contents need not move.
static constexpr uint32_t SMALL_COUNT = 4095;

String::String(const char *text, IMemAlloc *allocator) : mem(allocator)
{
  size_t len = text ? strlen(text) : 0;
  if (!len) return;
  uint32_t cap = std::max<uint32_t>(uint32_t(len + 1), MIN_CAPACITY);
  dptr = (char *)mem->alloc(cap);
  if (!dptr) return;
  memcpy(dptr, text, len + 1);
  used = uint32_t(len + 1);
  total = cap;
}

String::String(String &&other) noexcept : dptr(other.dptr), mem(other.mem), used(other.used), total(other.total)
{
  other.dptr = nullptr;
  other.used = other.total = 0;
}

String::~String()
{
  if (dptr) mem->free(dptr);
}

String &String::operator=(String &&other) noexcept
{
  if (this == &other) return *this;
  // A block must go back to the allocator it came from, so with different allocators the
  // characters are copied and the source keeps its text.
  if (mem != other.mem) return setStr(other.str());
  std::swap(dptr, other.dptr);
  std::swap(used, other.used);
  std::swap(total, other.total);
  return *this;
}

// Makes room for `needed` characters by the growth rule, keeping the stored characters when there are any.
// False when the allocator gave no block; the string then stays as it was (or empty, when it had no text).
bool String::grow(uint64_t needed)
{
  if (needed <= total) return true;
  if (needed > UINT32_MAX) return false;
  uint64_t cap = std::max<uint64_t>(needed, MIN_CAPACITY);
  // With 100 bytes used and 101 needed the block becomes 200; with 5001 used and 5002 needed it
  // becomes 7502.
  if (used) cap = std::max<uint64_t>(cap, used <= SMALL_COUNT ? uint64_t(used) * 2 : used + (uint64_t(used) + 1) / 2);
  cap = std::min<uint64_t>(cap, UINT32_MAX);

  if (used)
  {
    char *p = (char *)mem->realloc(dptr, cap);
    if (!p)
    {
      p = (char *)mem->alloc(cap);
      if (!p) return false;
      memcpy(p, dptr, used);
      mem->free(dptr);
    }
    dptr = p;
    total = uint32_t(cap);
    return true;
  }

  if (needed > SMALL_COUNT && dptr && mem->resizeInplace(dptr, cap))
  {
    total = uint32_t(cap);
    return true;
  }
  // With nothing used there are no characters to keep, so the old block is released before the new
  // one is requested.
  mem->free(dptr);
  dptr = (char *)mem->alloc(cap);
  total = dptr ? uint32_t(cap) : 0;
  return dptr != nullptr;
}

String &String::setStr(const char *text)
{
  size_t len = text ? strlen(text) : 0;
  if (!len)
  {
    used = 0;
    // The block stays for later use, and its first byte is cleared so that it reads as an empty
    // text.
    if (dptr) dptr[0] = 0;
    return *this;
  }
  // A text inside this block is never longer than the block, so it is not moved by grow().
  if (!grow(len + 1)) return *this;
  memmove(dptr, text, len + 1);
  used = uint32_t(len + 1);
  return *this;
}

int String::insert(int at, const char *text, int len)
{
  at = std::clamp(at, 0, length());
  if (len <= 0) return at;

  // A text taken from this very block would move or shift under the insertion: copy it aside first.
  char *copy = nullptr;
  if (text && dptr && uintptr_t(text) >= uintptr_t(dptr) && uintptr_t(text) < uintptr_t(dptr) + total)
  {
    copy = (char *)strmem->alloc(len);
    if (!copy) return at;
    memcpy(copy, text, len);
    text = copy;
  }

  bool has_text = used && dptr[0];
  if (!has_text) at = 0;
  // used already counts the terminator, so only len is added: three characters put at 2 into
  // "abcd" need 5 + 3 = 8 bytes, and the move below carries "cd" and its zero from 2 to 5.
  uint64_t needed = has_text ? uint64_t(used) + len : uint64_t(len) + 1;
  if (grow(needed))
  {
    if (has_text)
      memmove(dptr + at + len, dptr + at, used - at);
    else
      dptr[len] = 0;
    if (text)
      memcpy(dptr + at, text, len);
    else
      memset(dptr + at, ' ', len);
    used = uint32_t(needed);
  }
  if (copy) strmem->free(copy);
  return at;
}

int String::append(const char *text, int len)
{
  if (len <= 0) return int(used) - 1;
  return insert(length(), text, len);
}

int String::cvprintf(int hint, const char *format, va_list list)
{
  // The stored count takes the hint, so the growth step below counts from it.
  uint32_t want = hint > 0 ? uint32_t(hint) : 0;
  grow(want);
  used = std::min(want, total);

  va_list copy;
  // The first pass consumes its argument list, so it runs on a copy and leaves list for the
  // second.
  va_copy(copy, list);
  int n = vsnprintf(dptr, total, format, copy);
  va_end(copy);
  if (n < 0)
  {
    used = 0;
    return n;
  }
  uint32_t need = uint32_t(n) + 1;
  // A length equal to total is also too long, as the terminator would not fit.
  if (uint32_t(n) >= total)
  {
    if (!grow(need))
    {
      used = 0;
      return 0;
    }
    vsnprintf(dptr, total, format, list);
  }
  used = need;

  // Gives back the excess. With a hint of 32 on an empty string and 40 characters formatted, the
  // block grows from 32 to 64 and is cut here to 41; a failed resize just keeps the larger block.
  if (total > need)
  {
    if (need > SMALL_COUNT && mem->resizeInplace(dptr, need))
      total = need;
    else if (uint32_t cap = std::max(need, MIN_CAPACITY); cap < total)
    {
      if (char *p = (char *)mem->realloc(dptr, cap))
      {
        dptr = p;
        total = cap;
      }
    }
  }
  return n;
}

int String::cvprintf(int at, int hint, const char *format, va_list list)
{
  // Formatting into a temporary keeps this string's characters readable for arguments that point
  // at them; the result is the formatted length, not the position.
  String tmp(mem);
  int n = tmp.cvprintf(hint, format, list);
  if (n > 0) insert(at, tmp.str(), tmp.length());
  return n;
}

int String::cvaprintf(int hint, const char *format, va_list list)
{
  String tmp(mem);
  int n = tmp.cvprintf(hint, format, list);
  if (n > 0) append(tmp.str(), tmp.length());
  return n;
}

int String::vprintf(int, const char *format, const KorvoSafeArg *args, int count)
{
  int n = KorvoSafeArg::count_len(format, args, count);
  if (n < 0)
  {
    // count_len() gives a negative result for a length that does not fit an int; the string is
    // then left empty.
    used = 0;
    return 0;
  }
  if (!grow(uint64_t(n) + 1)) return 0;
  used = uint32_t(n) + 1;
  return KorvoSafeArg::print_fmt(dptr, n + 1, format, args, count);
}

int String::vprintf(int at, int, const char *format, const KorvoSafeArg *args, int count)
{
  int n = KorvoSafeArg::count_len(format, args, count);
  if (n < 0) return 0;
  char *buf = (char *)strmem->alloc(std::max(uint32_t(n) + 1, MIN_CAPACITY));
  if (!buf) return 0;
  int r = KorvoSafeArg::print_fmt(buf, n + 1, format, args, count);
  insert(at, buf, r);
  strmem->free(buf);
  return r;
}

int String::avprintf(int, const char *format, const KorvoSafeArg *args, int count)
{
  uint32_t prev_len = uint32_t(length());
  // The new text is written at prev_len, so a zero byte before that point would hide it from
  // readers of the C string.
  if (prev_len != 0 && prev_len != strlen(dptr))
    kor_assert_failed(false, SRC_FILE, __LINE__, __FUNCTION__, "prev_len == 0 || prev_len == strlen(data())",
                      "String::avprintf requires valid size. Use updateSz() to fix the issue!");

  int n = KorvoSafeArg::count_len(format, args, count);
  if (n < 0) return 0;
  if (!grow(uint64_t(prev_len) + n + 1)) return 0;
  used = prev_len + uint32_t(n) + 1;
  // Printing starts on the old terminator: "abc" plus two characters writes at index 3 and leaves
  // used at 6.
  return KorvoSafeArg::print_fmt(dptr + prev_len, n + 1, format, args, count);
}

String &String::toLower()
{
  if (used) kd_strlwr(dptr);
  return *this;
}

String &String::toUpper()
{
  if (used) kd_strupr(dptr);
  return *this;
}

bool String::prefix(const char *p) const
{
  return strncmp(str(), p, strlen(p)) == 0;
}

bool String::suffix(const char *p) const
{
  const char *text = str();
  size_t text_len = strlen(text), p_len = strlen(p);
  // The length test comes first, because a longer p would put the compared address before the
  // text.
  return p_len <= text_len && memcmp(text + text_len - p_len, p, p_len) == 0;
}

const char *String::find(const char *pattern, const char *start, bool forward) const
{
  if (!forward) kor_assert_failed(false, SRC_FILE, __LINE__, __FUNCTION__, "forward == true", nullptr);
  return strstr(start ? start : str(), pattern);
}

const char *String::find(char c, const char *start, bool forward) const
{
  if (!used) return nullptr;
  const char *begin = dptr, *end = dptr + used - 1;
  if (forward)
  {
    const char *p = start ? start : begin;
    return p < end ? (const char *)memchr(p, c, end - p) : nullptr;
  }
  // A backward search excludes start itself, so passing the last hit finds the one before it: in
  // "a.b.c" the dots come out at 3, then 1. A forward search includes start and needs the hit plus
  // one.
  const char *p = start ? start : end;
  return p > begin ? (const char *)memrchr(begin, c, p - begin) : nullptr;
}

// old_len must be above 0, or a match would not move p on. Inserted text is not searched again,
// and new_str may lie in this string, since its characters stay untouched until the final
// setStr().
String &String::replaceMatches(const char *old_str, size_t old_len, const char *new_str)
{
  const char *text = str();
  size_t new_len = strlen(new_str);
  String out(strmem);
  // Start of the run not yet copied to out: replacing "." by "--" in "a.b.c" appends "a", "--",
  // "b", "--", and the tail "c" after the loop.
  const char *kept = text;
  for (const char *p = text; *p;)
  {
    if (*p != old_str[0] || strncmp(p, old_str, old_len) != 0)
    {
      p++;
      continue;
    }
    out.append(kept, int(p - kept));
    out.append(new_str, int(new_len));
    p += old_len;
    kept = p;
  }
  if (kept == text) return setStr(text);
  out.append(kept, int(strlen(kept)));
  return setStr(out.str());
}

String &String::replaceAll(const char *old_str, const char *new_str)
{
  size_t old_len = strlen(old_str);
  // An empty pattern changes nothing here, unlike in replace().
  if (!old_len) return *this;
  return replaceMatches(old_str, old_len, new_str);
}

String &String::replace(const char *old_str, const char *new_str)
{
  size_t old_len = strlen(old_str);
  if (old_len) return replaceMatches(old_str, old_len, new_str);

  // An empty pattern matches before every character and once more at the end.
  const char *text = str();
  int new_len = int(strlen(new_str));
  String out(strmem);
  // "ab" with "-" becomes "-a-b-"; an empty string becomes just new_str.
  for (const char *p = text; *p; p++)
  {
    out.append(new_str, new_len);
    out.append(p, 1);
  }
  out.append(new_str, new_len);
  return setStr(out.str());
}
