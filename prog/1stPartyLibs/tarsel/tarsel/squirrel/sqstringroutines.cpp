// The string routines shared by the string type's methods and the string library: strip, split, escape, affixes.
#include "sqbaselib.h"

#include <string.h>

namespace
{
bool is_blank(unsigned char c)
{
  return c == ' ' || (c >= 9 && c <= 13);
}

// The string at idx; callers have checked its type.
void get_string(HSQUIRRELVM v, SQInteger idx, const SQChar *&s, SQInteger &len)
{
  sq_getstringandsize(v, idx, &s, &len);
}
} // namespace

SQInteger _sq_string_strip_impl(HSQUIRRELVM v, SQInteger idx)
{
  const SQChar *s;
  SQInteger len;
  get_string(v, idx, s, len);
  SQInteger start = 0;
  while (start < len && is_blank((unsigned char)s[start])) start++;
  SQInteger end = len;
  while (end > start && is_blank((unsigned char)s[end - 1])) end--;
  sq_pushstring(v, s + start, end - start);
  return 1;
}

SQInteger _sq_string_lstrip_impl(HSQUIRRELVM v, SQInteger idx)
{
  const SQChar *s;
  SQInteger len;
  get_string(v, idx, s, len);
  SQInteger start = 0;
  while (start < len && is_blank((unsigned char)s[start])) start++;
  SQInteger end = start;
  while (end < len && s[end] != 0) end++;
  sq_pushstring(v, s + start, end - start);
  return 1;
}

SQInteger _sq_string_rstrip_impl(HSQUIRRELVM v, SQInteger idx)
{
  const SQChar *s;
  SQInteger len;
  get_string(v, idx, s, len);
  SQInteger end = len;
  while (end > 0 && is_blank((unsigned char)s[end - 1])) end--;
  sq_pushstring(v, s, end);
  return 1;
}

SQInteger _sq_string_split_by_chars_impl(HSQUIRRELVM v, SQInteger idx)
{
  const SQChar *s, *seps;
  SQInteger len, nseps;
  get_string(v, idx, s, len);
  get_string(v, idx + 1, seps, nseps);
  if (nseps == 0) return sq_throwerror(v, "empty separators string");
  SQBool skipempty = SQFalse;
  if (sq_gettop(v) >= idx + 2) sq_getbool(v, idx + 2, &skipempty);

  SQInteger end = 0;
  while (end < len && s[end] != 0) end++;
  sq_newarray(v, 0);
  SQInteger start = 0;
  for (SQInteger i = 0; i < end; i++)
  {
    if (!memchr(seps, s[i], size_t(nseps))) continue;
    if (i > start || !skipempty)
    {
      sq_pushstring(v, s + start, i - start);
      sq_arrayappend(v, -2);
    }
    start = i + 1;
  }
  if (end > start)
  {
    sq_pushstring(v, s + start, end - start);
    sq_arrayappend(v, -2);
  }
  return 1;
}

SQInteger _sq_string_escape_impl(HSQUIRRELVM v, SQInteger idx)
{
  const SQChar *s;
  SQInteger len;
  get_string(v, idx, s, len);
  if (len == 0)
  {
    sq_push(v, idx);
    return 1;
  }
  SQChar *buf = sq_getscratchpad(v, len * 4);
  static const char hex[] = "0123456789abcdef";
  static const char controls[] = "abtnvfr"; // escapes of the bytes 7 to 13
  SQChar *out = buf;
  bool changed = false;
  for (SQInteger i = 0; i < len; i++)
  {
    unsigned char c = (unsigned char)s[i];
    if (c == '"' || c == '\'' || c == '\\')
    {
      *out++ = '\\';
      *out++ = SQChar(c);
    }
    else if (c == 0)
    {
      *out++ = '\\';
      *out++ = '0';
    }
    else if (c >= 7 && c <= 13)
    {
      *out++ = '\\';
      *out++ = controls[c - 7];
    }
    else if (c >= 32 && c <= 126)
    {
      *out++ = SQChar(c);
      continue;
    }
    else
    {
      *out++ = '\\';
      *out++ = 'x';
      *out++ = hex[c >> 4];
      *out++ = hex[c & 15];
    }
    changed = true;
  }
  if (!changed)
    sq_push(v, idx);
  else
    sq_pushstring(v, buf, out - buf);
  return 1;
}

namespace
{
// Whether the affix at idx+1 equals the first (atend false) or last bytes of the string at idx.
SQInteger push_affix_match(HSQUIRRELVM v, SQInteger idx, bool atend)
{
  const SQChar *s, *affix;
  SQInteger len, alen;
  get_string(v, idx, s, len);
  get_string(v, idx + 1, affix, alen);
  bool match = alen <= len && memcmp(atend ? s + (len - alen) : s, affix, size_t(alen)) == 0;
  sq_pushbool(v, match);
  return 1;
}
} // namespace

SQInteger _sq_string_startswith_impl(HSQUIRRELVM v, SQInteger idx)
{
  return push_affix_match(v, idx, false);
}

SQInteger _sq_string_endswith_impl(HSQUIRRELVM v, SQInteger idx)
{
  return push_affix_match(v, idx, true);
}
