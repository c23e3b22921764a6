// Default methods of strings, integers, floats, bools and null.
#include "sqarray.h"
#include "sqbaselib.h"
#include "sqbaselib_common.h"
#include "sqtable.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace
{
// Gives scripts their built-in methods on strings, numbers, bools and null, through tables at the
// end that pair script names with the native functions above them. A native finds its receiver in
// stack slot 1 and its arguments from slot 2 up. It pushes one value and returns 1, returns 0 for
// no value, or returns the error it raised. Argument counts and type masks live in the table rows,
// and many bodies read a slot as a string or number on the strength of that row alone, so a row
// and its function must change together. Parsing, bound clamping, searching and joining sit in
// small helpers that several natives share.
const SQString *str_at(HSQUIRRELVM v, SQInteger idx)
{
  return _string(stack_get(v, idx));
}

// Space plus codes 9 to 13, tab to carriage return. The unsigned parameter keeps bytes above 127
// from turning negative, and unlike isspace the answer does not depend on the locale.
bool is_blank(unsigned char c)
{
  return c == ' ' || (c >= 9 && c <= 13);
}

// A double truncated toward zero; outside the integer range the smallest integer.
SQInteger double_to_integer(double d)
{
  // The test must come first, since casting an out-of-range double to an integer is undefined. NaN
  // fails both comparisons and so also gives the smallest integer.
  return (d > -9223372036854775808.0 && d < 9223372036854775808.0) ? SQInteger(d) : INT64_MIN;
}

// The integer reading of a text in base: a fraction or exponent goes through the double conversion.
bool parse_integer(const SQChar *s, SQInteger base, SQInteger &out)
{
  char *end = nullptr;
  // In high bases 'e' is a digit, so there only a point selects the double path: "1e3" is 1000 in
  // base 10 but 483 in base 16. The base plays no part in the double path.
  if ((base < 14 && strpbrk(s, ".eE")) || (base >= 14 && strchr(s, '.')))
  {
    double d = strtod(s, &end);
    // An unmoved end means no number at the start of the text. Trailing characters are accepted,
    // so "12abc" reads as 12.
    if (end == s) return false;
    out = double_to_integer(d);
    return true;
  }
  // Base 0 lets strtoll choose by prefix: "0x1F" gives 31 and "010" gives 8. The range is tested
  // on the full integer, before the cast to int could cut a huge base down to a valid one.
  if (base != 0 && (base < 2 || base > 36)) return false;
  errno = 0;
  // A number too large for the type comes back as the nearest limit, not as a failure.
  long long n = strtoll(s, &end, int(base));
  if (end == s) return false;
  out = SQInteger(n);
  return true;
}

// Follows strtod: leading blanks are skipped, text after the number is ignored, and reading stops
// at the first zero byte even if the string is longer. The output is written only on success.
bool parse_float(const SQChar *s, SQFloat &out)
{
  char *end = nullptr;
  double d = strtod(s, &end);
  if (end == s) return false;
  out = SQFloat(d);
  return true;
}

// A slice bound: negative counts from the end once, then clamped to 0 ... len.
SQInteger clamp_bound(SQInteger b, SQInteger len)
{
  // With len 5, -2 becomes 3, -9 becomes -4 and then 0, and 12 becomes 5.
  if (b < 0) b += len;
  return b < 0 ? 0 : (b > len ? len : b);
}

SQInteger push_string(HSQUIRRELVM v, const SQChar *s, SQInteger len)
{
  sq_pushstring(v, s, len);
  return 1;
}

// The first position at or after start where sub occurs in s, over both full lengths; -1 when none.
SQInteger find_bytes(const SQString *s, SQInteger start, const SQString *sub)
{
  // A negative start is not counted from the end here; it finds nothing, as does a start equal to
  // the length.
  if (start < 0 || start >= s->_len) return -1;
  const void *hit = memmem(s->_val + start, size_t(s->_len - start), sub->_val, size_t(sub->_len));
  return hit ? static_cast<const SQChar *>(hit) - s->_val : -1;
}

// ---- strings ----

SQInteger string_constructor(HSQUIRRELVM v)
{
  if (SQ_FAILED(sq_tostring(v, 2))) return sq_throwerror(v, "cannot convert to String");
  return 1;
}

SQInteger string_len(HSQUIRRELVM v)
{
  sq_pushinteger(v, str_at(v, 1)->_len);
  return 1;
}

SQInteger string_tointeger(HSQUIRRELVM v)
{
  // Without an argument the base is 10. Parsing sets n only on success, so it must not be read
  // before the check below.
  SQInteger base = sq_gettop(v) >= 2 ? sq_tointeger(stack_get(v, 2)) : 10, n;
  if (!parse_integer(str_at(v, 1)->_val, base, n)) return sq_throwerror(v, "cannot convert the string to integer");
  sq_pushinteger(v, n);
  return 1;
}

SQInteger string_tofloat(HSQUIRRELVM v)
{
  SQFloat f;
  if (!parse_float(str_at(v, 1)->_val, f)) return sq_throwerror(v, "cannot convert the string to float");
  sq_pushfloat(v, f);
  return 1;
}

SQInteger string_tostring(HSQUIRRELVM v)
{
  sq_push(v, 1);
  return 1;
}

SQInteger string_hash(HSQUIRRELVM v)
{
  SQInteger h = SQInteger(str_at(v, 1)->_hash);
  // Folds negative hashes onto non-negative ones: -1 gives 0 and -5 gives 4. Adding 1 before
  // negating avoids the overflow that plain negation has at the smallest integer.
  sq_pushinteger(v, h < 0 ? -(h + 1) : h);
  return 1;
}

SQInteger string_slice(HSQUIRRELVM v)
{
  const SQString *s = str_at(v, 1);
  SQInteger start = sq_gettop(v) >= 2 ? clamp_bound(sq_tointeger(stack_get(v, 2)), s->_len) : 0;
  SQInteger end = sq_gettop(v) >= 3 ? clamp_bound(sq_tointeger(stack_get(v, 3)), s->_len) : s->_len;
  // Crossed bounds give an empty string, never an error. For "hello" with 1 and -1 the bounds are
  // 1 and 4, giving "ell".
  return push_string(v, s->_val + start, end > start ? end - start : 0);
}

// indexof and contains: the search with its argument checks; false with the error raised.
bool string_search(HSQUIRRELVM v, SQInteger &pos)
{
  const SQString *s = str_at(v, 1), *sub = str_at(v, 2);
  if (sub->_len == 0)
  {
    // The error is already raised here, so callers just return SQ_ERROR; pos is set only when the
    // result is true.
    sq_throwerror(v, "empty substring");
    return false;
  }
  SQInteger start = sq_gettop(v) >= 3 ? sq_tointeger(stack_get(v, 3)) : 0;
  // Both texts count by their full lengths: zero bytes inside them are searched like any other byte.
  pos = find_bytes(s, start, sub);
  return true;
}

SQInteger string_indexof(HSQUIRRELVM v)
{
  SQInteger pos;
  if (!string_search(v, pos)) return SQ_ERROR;
  // Returning 0 pushes nothing, so the script receives null when the text is absent, never -1.
  if (pos < 0) return 0;
  sq_pushinteger(v, pos);
  return 1;
}

SQInteger string_contains(HSQUIRRELVM v)
{
  SQInteger pos;
  if (!string_search(v, pos)) return SQ_ERROR;
  sq_pushbool(v, pos >= 0);
  return 1;
}

SQInteger string_hasindex(HSQUIRRELVM v)
{
  SQInteger i = sq_tointeger(stack_get(v, 2));
  // Negative positions are not wrapped: -1 is reported as missing even though slice accepts it.
  sq_pushbool(v, i >= 0 && i < str_at(v, 1)->_len);
  return 1;
}

SQInteger string_change_case(HSQUIRRELVM v, bool upper)
{
  const SQString *s = str_at(v, 1);
  SQInteger len = s->_len;
  SQInteger start = sq_gettop(v) >= 2 ? sq_tointeger(stack_get(v, 2)) : 0;
  SQInteger end = sq_gettop(v) >= 3 ? sq_tointeger(stack_get(v, 3)) : len;
  // Negative bounds wrap once as in slice, but whatever is still out of range raises an error
  // instead of being clamped. With length 5, -2 and -1 become 3 and 4, so only the character at 3
  // changes.
  if (start < 0) start += len;
  if (end < 0) end += len;
  if (end < start) return sq_throwerror(v, "wrong indexes");
  if (end > len || start < 0) return sq_throwerror(v, "slice out of range");
  // The whole string is copied, because the result keeps the characters outside the range too. The
  // checks above guarantee 0 <= start <= end <= len, which keeps the loop inside the buffer.
  SQChar *buf = sq_getscratchpad(v, len);
  memcpy(buf, s->_val, size_t(len));
  for (SQInteger i = start; i < end; i++)
  {
    SQChar c = buf[i];
    // Only ASCII letters change; other bytes, including those of multibyte UTF-8 characters, pass
    // through untouched.
    if (upper && c >= 'a' && c <= 'z') buf[i] = SQChar(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') buf[i] = SQChar(c - 'A' + 'a');
  }
  return push_string(v, buf, len);
}

SQInteger string_tolower(HSQUIRRELVM v)
{
  return string_change_case(v, false);
}

SQInteger string_toupper(HSQUIRRELVM v)
{
  return string_change_case(v, true);
}

// The value that replaces placeholder name in subst, false (nothing found) or an error.
enum SubstLookup
{
  // The converted value is in text.
  SUBST_FOUND,
  // No argument matches, so the caller leaves the braces in the output.
  SUBST_NONE,
  // The error is already raised and must be passed on.
  SUBST_ERROR,
};

SubstLookup subst_value(HSQUIRRELVM v, const std::string &name, SQInteger nargs, std::string &text)
{
  SQObjectPtr val;
  bool found = false;
  bool digits = !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
  // At most 17 digits are parsed, which always fit in 64 bits. A longer run of digits can still
  // match a table key.
  if (digits && name.size() < 18)
  {
    SQInteger n = strtoll(name.c_str(), nullptr, 10);
    if (n < nargs)
    {
      // Placeholders count from 0 while arguments start at slot 2, so {0} reads slot 2. A number
      // past the last argument falls through to the table search.
      val = stack_get(v, 2 + n);
      found = true;
    }
  }
  if (!found && nargs > 0)
  {
    // The key is always a string, so {3} finds the table key "3" but not the integer key 3. Tables
    // are tried in argument order and the first one holding the key wins.
    SQObjectPtr key(SQString::Create(v->_sharedstate, name.data(), SQInteger(name.size())));
    for (SQInteger i = 0; i < nargs && !found; i++)
    {
      const SQObjectPtr &arg = stack_get(v, 2 + i);
      if (sq_type(arg) == OT_TABLE) found = _table(arg)->Get(key, val);
    }
  }
  if (!found) return SUBST_NONE;
  SQObjectPtr str;
  if (!v->ToString(val, str))
  {
    sq_throwerror(v, "subst: Failed to convert value to string");
    return SUBST_ERROR;
  }
  text.assign(_stringval(str), size_t(_string(str)->_len));
  return SUBST_FOUND;
}

SQInteger string_subst(HSQUIRRELVM v)
{
  const SQString *src = str_at(v, 1);
  // The shortest placeholder, such as {0}, takes three characters, so shorter text is returned as
  // it is.
  if (src->_len < 3)
  {
    sq_push(v, 1);
    return 1;
  }
  SQInteger nargs = sq_gettop(v) - 1;
  std::string s(src->_val, size_t(src->_len)), text;
  // The size is read again on each pass because replacements change it. Adding 2 to p, rather than
  // subtracting from the size, avoids unsigned wraparound.
  for (size_t p = 0; p + 2 < s.size();)
  {
    if (s[p] != '{')
    {
      p++;
      continue;
    }
    size_t q = p + 1;
    // Counts nested braces to find the partner of the one at p, so the name may itself contain a
    // braced part.
    for (int depth = 1; q < s.size(); q++)
    {
      if (s[q] == '{') depth++;
      if (s[q] == '}' && --depth == 0) break;
    }
    // An unclosed brace or an empty {} stays literal. Moving on by one character, here and when no
    // value is found, lets an inner placeholder still match: "{{0}}" with argument 7 becomes
    // "{7}".
    if (q >= s.size() || q == p + 1)
    {
      p++;
      continue;
    }
    SubstLookup r = subst_value(v, s.substr(p + 1, q - p - 1), nargs, text);
    if (r == SUBST_ERROR) return SQ_ERROR;
    if (r == SUBST_NONE)
    {
      p++;
      continue;
    }
    s.replace(p, q - p + 1, text);
    // Continues after the inserted text, so braces inside a value are not expanded again and a
    // value of "{0}" cannot loop forever.
    p += text.size();
  }
  return push_string(v, s.data(), SQInteger(s.size()));
}

SQInteger string_replace(HSQUIRRELVM v)
{
  const SQString *s = str_at(v, 1), *from = str_at(v, 2), *to = str_at(v, 3);
  // An empty pattern would match at every position without advancing i, so the loop below would
  // never end.
  if (from->_len == 0)
  {
    sq_push(v, 1);
    return 1;
  }
  std::string out;
  out.reserve(size_t(s->_len));
  SQInteger i = 0;
  // Matches are taken from the left and do not overlap: replacing "aa" with "b" in "aaa" gives
  // "ba".
  while (i + from->_len <= s->_len)
  {
    if (memcmp(s->_val + i, from->_val, size_t(from->_len)) == 0)
    {
      out.append(to->_val, size_t(to->_len));
      i += from->_len;
    }
    else
      out.push_back(s->_val[i++]);
  }
  // The remainder is shorter than the pattern, so it is copied without comparing.
  out.append(s->_val + i, size_t(s->_len - i));
  return push_string(v, out.data(), SQInteger(out.size()));
}

// Joins converted parts with sep between them into one string made with a single copy of each part.
SQInteger push_joined(HSQUIRRELVM v, const SQString *sep, const std::vector<SQObjectPtr> &parts)
{
  SQInteger total = 0;
  // Parts are read as strings without a type test, so callers must pass only converted values.
  for (const SQObjectPtr &p : parts) total += _string(p)->_len;
  // The guard keeps the unsigned size() - 1 from wrapping on an empty list. Parts of 1, 2 and 3
  // bytes with a 2-byte separator need 6 + 4 = 10.
  if (!parts.empty()) total += sep->_len * SQInteger(parts.size() - 1);
  SQChar *buf = sq_getscratchpad(v, total);
  SQChar *at = buf;
  for (size_t i = 0; i < parts.size(); i++)
  {
    if (i)
    {
      memcpy(at, sep->_val, size_t(sep->_len));
      at += sep->_len;
    }
    memcpy(at, _stringval(parts[i]), size_t(_string(parts[i])->_len));
    at += _string(parts[i])->_len;
  }
  return push_string(v, buf, total);
}

SQInteger string_join(HSQUIRRELVM v)
{
  // The table row sets only a minimum argument count, so the upper limit is enforced here.
  if (sq_gettop(v) > 3) return sq_throwerror(v, "Too many arguments");
  // Holds its own references, so the separator, array and filter stay alive while the filter runs
  // script code.
  SQObjectPtr sep = stack_get(v, 1), arrobj = stack_get(v, 2);
  SQObjectPtr filter = sq_gettop(v) >= 3 ? stack_get(v, 3) : SQObjectPtr(false);
  SQArray *a = _array(arrobj);
  std::vector<SQObjectPtr> parts;
  // The size is read on each pass because the filter may change the array.
  for (SQInteger i = 0; i < a->Size(); i++)
  {
    SQObjectPtr item = a->_values[uint32_t(i)];
    if (sq_type(filter) == OT_BOOL)
    {
      // A true filter drops nulls and empty strings; false, also the default, keeps every item.
      if (_integer(filter) && (sq_isnull(item) || (sq_type(item) == OT_STRING && _string(item)->_len == 0))) continue;
    }
    else
    {
      // The filter sees the item before its conversion to text, and a false-like result leaves the
      // item out.
      SQObjectPtr args[2] = {sep, item}, keep;
      if (!sqb_call(v, filter, args, 2, keep, true)) return SQ_ERROR;
      if (SQVM::IsFalse(keep)) continue;
    }
    SQObjectPtr str;
    if (!v->ToString(item, str)) return sq_throwerror(v, "Failed to convert array item to string");
    parts.push_back(std::move(str));
  }
  return push_joined(v, _string(sep), parts);
}

SQInteger string_concat(HSQUIRRELVM v)
{
  SQInteger top = sq_gettop(v);
  std::vector<SQObjectPtr> parts;
  // The receiver is the separator, not the first part: ",".concat(1, 2) gives "1,2". Nulls are
  // converted, not skipped.
  for (SQInteger i = 2; i <= top; i++)
  {
    SQObjectPtr str;
    if (!v->ToString(stack_get(v, i), str)) return sq_throwerror(v, "Failed to convert array item to string");
    parts.push_back(std::move(str));
  }
  return push_joined(v, str_at(v, 1), parts);
}

SQInteger string_split(HSQUIRRELVM v)
{
  const SQString *s = str_at(v, 1);
  SQSharedState *ss = v->_sharedstate;
  SQArray *out = SQArray::Create(ss, 0);
  // Takes ownership at once, so the early return on an empty separator still releases the array.
  SQObjectPtr result(out);
  auto piece = [&](SQInteger from, SQInteger to)
  { out->Append(SQObjectPtr(SQString::Create(ss, s->_val + from, to - from))); };
  if (sq_gettop(v) < 2)
  {
    // Without a separator, runs of blanks divide the text and no empty pieces arise: " a  b "
    // gives "a" and "b", and blank text gives an empty array.
    SQInteger i = 0;
    while (i < s->_len)
    {
      while (i < s->_len && is_blank((unsigned char)s->_val[i])) i++;
      SQInteger start = i;
      while (i < s->_len && !is_blank((unsigned char)s->_val[i])) i++;
      if (i > start) piece(start, i);
    }
  }
  else
  {
    const SQString *sep = str_at(v, 2);
    // An empty separator would match everywhere and never move i forward.
    if (sep->_len == 0) return sq_throwerror(v, "empty separator");
    // The separator is compared over its full length, zero bytes included.
    SQInteger cut = 0, i = 0;
    while (i + sep->_len <= s->_len)
    {
      if (memcmp(s->_val + i, sep->_val, size_t(sep->_len)) == 0)
      {
        // Adjacent separators produce an empty piece: "a,,b" gives "a", "" and "b".
        piece(cut, i);
        i += sep->_len;
        cut = i;
      }
      else
        i++;
    }
    // The last piece is added even when empty, so splitting an empty string gives one empty piece.
    piece(cut, s->_len);
  }
  push(v, std::move(result));
  return 1;
}

SQInteger string_strip(HSQUIRRELVM v)
{
  return _sq_string_strip_impl(v, 1);
}

SQInteger string_lstrip(HSQUIRRELVM v)
{
  return _sq_string_lstrip_impl(v, 1);
}

SQInteger string_rstrip(HSQUIRRELVM v)
{
  return _sq_string_rstrip_impl(v, 1);
}

SQInteger string_split_by_chars(HSQUIRRELVM v)
{
  return _sq_string_split_by_chars_impl(v, 1);
}

SQInteger string_escape(HSQUIRRELVM v)
{
  return _sq_string_escape_impl(v, 1);
}

SQInteger string_startswith(HSQUIRRELVM v)
{
  return _sq_string_startswith_impl(v, 1);
}

SQInteger string_endswith(HSQUIRRELVM v)
{
  return _sq_string_endswith_impl(v, 1);
}

// ---- numbers, bools and null ----

SQInteger integer_constructor(HSQUIRRELVM v)
{
  // The constructor row has no type mask, so absent and unsuitable arguments are sorted out in
  // this function.
  if (sq_gettop(v) < 2)
  {
    sq_pushinteger(v, 0);
    return 1;
  }
  const SQObjectPtr &o = stack_get(v, 2);
  switch (sq_type(o))
  {
  case OT_INTEGER:
  case OT_FLOAT:
  case OT_BOOL:
    sq_pushinteger(v, sq_type(o) == OT_FLOAT ? sq_float_to_integer(_float(o)) : _integer(o));
    return 1;
  case OT_STRING:
  {
    SQInteger base = 10, n;
    // A base that is not numeric is ignored and 10 stays in force.
    if (sq_gettop(v) >= 3 && sq_isnumeric(stack_get(v, 3))) base = sq_tointeger(stack_get(v, 3));
    if (!parse_integer(_stringval(o), base, n)) return sq_throwerror(v, "cannot convert string to Integer");
    sq_pushinteger(v, n);
    return 1;
  }
  default:
    return sq_throwerror(v, "cannot convert to Integer");
  }
}

SQInteger float_constructor(HSQUIRRELVM v)
{
  if (sq_gettop(v) < 2)
  {
    sq_pushfloat(v, 0.0f);
    return 1;
  }
  const SQObjectPtr &o = stack_get(v, 2);
  switch (sq_type(o))
  {
  case OT_INTEGER:
  case OT_BOOL:
    sq_pushfloat(v, SQFloat(_integer(o)));
    return 1;
  case OT_FLOAT:
    sq_pushfloat(v, _float(o));
    return 1;
  case OT_STRING:
  {
    SQFloat f;
    if (!parse_float(_stringval(o), f)) return sq_throwerror(v, "cannot convert string to Float");
    sq_pushfloat(v, f);
    return 1;
  }
  default:
    return sq_throwerror(v, "cannot convert to Float");
  }
}

SQInteger bool_constructor(HSQUIRRELVM v)
{
  // The count test comes first so that slot 2 is read only when it exists; with no argument the
  // result is false.
  sq_pushbool(v, sq_gettop(v) >= 2 && !SQVM::IsFalse(stack_get(v, 2)));
  return 1;
}

SQInteger null_constructor(HSQUIRRELVM)
{
  return 0;
}

// The integer value of an integer, float (truncated) or bool.
SQInteger scalar_integer(const SQObject &o)
{
  // A float needs its own conversion, because _integer would return its raw bits.
  return sq_type(o) == OT_FLOAT ? sq_float_to_integer(_float(o)) : _integer(o);
}

SQInteger number_tointeger(HSQUIRRELVM v)
{
  sq_pushinteger(v, scalar_integer(stack_get(v, 1)));
  return 1;
}

SQInteger number_tofloat(HSQUIRRELVM v)
{
  const SQObjectPtr &o = stack_get(v, 1);
  sq_pushfloat(v, sq_type(o) == OT_FLOAT ? _float(o) : SQFloat(_integer(o)));
  return 1;
}

SQInteger number_tochar(HSQUIRRELVM v)
{
  // Keeps the low byte: 321 gives 65, "A". The explicit length of 1 lets a zero byte form a
  // one-character string.
  SQChar c = SQChar(scalar_integer(stack_get(v, 1)) & 0xFF);
  return push_string(v, &c, 1);
}

// The last row is the null terminator that ends a table, so this macro must stay the final entry
// wherever it is used.
#define SQ_NUMBER_ROWS                                                                                                 \
  {"tointeger", number_tointeger, 1, "n|b", nullptr, true, false},                                                     \
      {"tofloat", number_tofloat, 1, "n|b", nullptr, true, false},                                                     \
      {"tostring", sqb_tostring, 1, ".", nullptr, true, false},                                                        \
      {"tochar", number_tochar, 1, "n|b", nullptr, true, false},                                                       \
      {"weakref", sqb_weakref, 1, nullptr, nullptr, false, false},                                                     \
      {"clone", sqb_clone, 1, ".", nullptr, false, false},                                                             \
  {                                                                                                                    \
    nullptr, nullptr, 0, nullptr, nullptr, false, false                                                                \
  }
} // namespace

// The number after the function counts the receiver too: positive is an exact count, negative a
// minimum. The mask then gives types slot by slot, so subst, whose mask covers only the receiver,
// accepts arguments of any type.
const SQRegFunction SQSharedState::_string_default_delegate_funcz[] = {
    {"constructor", string_constructor, 2, nullptr, nullptr, false, false},
    {"len", string_len, 1, "s", nullptr, true, false},
    {"tointeger", string_tointeger, -1, "sn", nullptr, true, false},
    {"tofloat", string_tofloat, 1, "s", nullptr, true, false},
    {"tostring", string_tostring, 1, ".", nullptr, true, false},
    {"hash", string_hash, 1, "s", nullptr, true, false},
    {"slice", string_slice, -1, "s n  n", nullptr, true, false},
    {"indexof", string_indexof, -2, "s s n", nullptr, true, false},
    {"contains", string_contains, -2, "s s n", nullptr, true, false},
    {"hasindex", string_hasindex, -2, "s n", nullptr, true, false},
    {"tolower", string_tolower, -1, "s n n", nullptr, true, false},
    {"toupper", string_toupper, -1, "s n n", nullptr, true, false},
    {"subst", string_subst, -2, "s", nullptr, true, false},
    {"replace", string_replace, 3, "s s s", nullptr, true, false},
    {"join", string_join, -2, "s a b|c", nullptr, true, false},
    {"concat", string_concat, -2, "s", nullptr, true, false},
    {"split", string_split, -1, "s s", nullptr, true, false},
    {"weakref", sqb_weakref, 1, nullptr, nullptr, false, false},
    {"clone", sqb_clone, 1, ".", nullptr, false, false},
    {"strip", string_strip, 1, "s", nullptr, false, false},
    {"lstrip", string_lstrip, 1, "s", nullptr, false, false},
    {"rstrip", string_rstrip, 1, "s", nullptr, false, false},
    {"split_by_chars", string_split_by_chars, -2, "ssb", nullptr, false, false},
    {"escape", string_escape, 1, "s", nullptr, false, false},
    {"startswith", string_startswith, 2, "ss", nullptr, false, false},
    {"endswith", string_endswith, 2, "ss", nullptr, false, false},
    {nullptr, nullptr, 0, nullptr, nullptr, false, false},
};

const SQRegFunction SQSharedState::_integer_default_delegate_funcz[] = {
    {"constructor", integer_constructor, -1, nullptr, nullptr, false, false},
    SQ_NUMBER_ROWS,
};

const SQRegFunction SQSharedState::_float_default_delegate_funcz[] = {
    {"constructor", float_constructor, -1, nullptr, nullptr, false, false},
    SQ_NUMBER_ROWS,
};

const SQRegFunction SQSharedState::_bool_default_delegate_funcz[] = {
    {"constructor", bool_constructor, -1, nullptr, nullptr, false, false},
    SQ_NUMBER_ROWS,
};

// Null gets only a constructor and its own terminator, without the shared number rows.
const SQRegFunction SQSharedState::_null_default_delegate_funcz[] = {
    {"constructor", null_constructor, -1, nullptr, nullptr, false, false},
    {nullptr, nullptr, 0, nullptr, nullptr, false, false},
};
