// String routines shared by the string methods and the string library.
#include "sqstringroutines.h"

#include <string.h>

namespace
{

// Compares byte values directly, so the result does not depend on the C locale: tab (9) to
// carriage return (13), and space.
bool is_blank(SQChar c)
{
  return (c >= 9 && c <= 13) || c == ' ';
}

// The string at idx and its byte length.
const SQChar *string_at(HSQUIRRELVM v, SQInteger idx, SQInteger &len)
{
  const SQChar *s = "";
  len = 0;
  sq_getstringandsize(v, idx, &s, &len);
  return s;
}

} // namespace

SQInteger _sq_string_strip_impl(HSQUIRRELVM v, SQInteger idx)
{
  SQInteger len;
  const SQChar *s = string_at(v, idx, len);
  // For "  a " of 4 bytes, start moves to 2 and end back to 3, so one byte is pushed. In an
  // all-blank string the first loop stops at the terminating zero, where start equals end, and the
  // empty string is pushed.
  const SQChar *end = s + len, *start = s;
  while (*start && is_blank(*start)) start++;
  while (end > start && is_blank(end[-1])) end--;
  sq_pushstring(v, start, end - start);
  return 1;
}

SQInteger _sq_string_lstrip_impl(HSQUIRRELVM v, SQInteger idx)
{
  SQInteger len;
  const SQChar *s = string_at(v, idx, len);
  while (*s && is_blank(*s)) s++;
  sq_pushstring(v, s, -1);
  return 1;
}

SQInteger _sq_string_rstrip_impl(HSQUIRRELVM v, SQInteger idx)
{
  SQInteger len;
  const SQChar *s = string_at(v, idx, len);
  const SQChar *end = s + len;
  while (end > s && is_blank(end[-1])) end--;
  sq_pushstring(v, s, end - s);
  return 1;
}

SQInteger _sq_string_split_by_chars_impl(HSQUIRRELVM v, SQInteger idx)
{
  SQInteger len, seplen;
  const SQChar *s = string_at(v, idx, len);
  const SQChar *seps = string_at(v, idx + 1, seplen);
  // Raised before the array is pushed, so the error path leaves no result on the stack.
  if (seplen == 0) return sq_throwerror(v, "empty separators string");
  SQBool skipEmpty = SQFalse;
  // The flag is optional: without a third argument the top lies below idx + 2 and empty pieces are
  // kept.
  if (sq_gettop(v) >= idx + 2) sq_getbool(v, idx + 2, &skipEmpty);
  sq_newarray(v, 0);
  const SQChar *piece = s, *p = s;
  for (; *p; p++)
  {
    if (!memchr(seps, *p, size_t(seplen))) continue;
    if (p > piece || !skipEmpty)
    {
      sq_pushstring(v, piece, p - piece);
      // The array lies at -2, just under the piece; the append pops the piece, so the array is on
      // top again for the next one.
      sq_arrayappend(v, -2);
    }
    piece = p + 1;
  }
  // A last piece is added only when it has bytes, whatever skipEmpty says: "a," gives just "a",
  // while ",a" with skipEmpty off gives "" and "a".
  if (p > piece)
  {
    sq_pushstring(v, piece, p - piece);
    sq_arrayappend(v, -2);
  }
  return 1;
}

SQInteger _sq_string_escape_impl(HSQUIRRELVM v, SQInteger idx)
{
  SQInteger len;
  const SQChar *s = string_at(v, idx, len);
  if (len == 0)
  {
    sq_push(v, idx);
    return 1;
  }
  static const char hexdigits[] = "0123456789abcdef";
  // The longest output for one byte is four characters, a backslash, x and two hex digits, so n
  // cannot pass len * 4.
  SQChar *dest = sq_getscratchpad(v, len * 4);
  SQInteger n = 0;
  bool changed = false;
  for (SQInteger i = 0; i < len; i++)
  {
    // Unsigned, so that bytes from 128 up shift to a digit index of 0 to 15: 0xE9 is written as
    // \xe9.
    unsigned char c = (unsigned char)s[i];
    const char *named = nullptr;
    switch (c)
    {
    case '"':
      named = "\\\"";
      break;
    case '\'':
      named = "\\'";
      break;
    case '\\':
      named = "\\\\";
      break;
    case 0:
      named = "\\0";
      break;
    case 7:
      named = "\\a";
      break;
    case 8:
      named = "\\b";
      break;
    case 9:
      named = "\\t";
      break;
    case 10:
      named = "\\n";
      break;
    case 11:
      named = "\\v";
      break;
    case 12:
      named = "\\f";
      break;
    case 13:
      named = "\\r";
      break;
    default:
      break;
    }
    if (named)
    {
      dest[n++] = named[0];
      dest[n++] = named[1];
      changed = true;
    }
    else if (c >= 32 && c <= 126)
      dest[n++] = SQChar(c);
    else
    {
      dest[n++] = '\\';
      dest[n++] = 'x';
      dest[n++] = hexdigits[c >> 4];
      dest[n++] = hexdigits[c & 15];
      changed = true;
    }
  }
  // With nothing escaped, the original value is pushed again instead of a string built from the
  // copy.
  if (!changed)
    sq_push(v, idx);
  else
    sq_pushstring(v, dest, n);
  return 1;
}

SQInteger _sq_string_startswith_impl(HSQUIRRELVM v, SQInteger idx)
{
  SQInteger len, plen;
  const SQChar *s = string_at(v, idx, len);
  const SQChar *prefix = string_at(v, idx + 1, plen);
  // The length test comes first so that memcmp does not read past a string shorter than the
  // prefix; an empty prefix matches.
  sq_pushbool(v, len >= plen && memcmp(s, prefix, size_t(plen)) == 0);
  return 1;
}

SQInteger _sq_string_endswith_impl(HSQUIRRELVM v, SQInteger idx)
{
  SQInteger len, slen;
  const SQChar *s = string_at(v, idx, len);
  const SQChar *suffix = string_at(v, idx + 1, slen);
  // The length test also keeps the start of the comparison inside the string: lengths 5 and 2
  // compare from offset 3.
  sq_pushbool(v, len >= slen && memcmp(s + len - slen, suffix, size_t(slen)) == 0);
  return 1;
}
