// The string library: format and printf, the string helper functions and the regexp class.
#include "sqstdstring.h"
#include "sqstdrex.h"

#include <sqstringroutines.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace
{

const SQInteger kMaxFormatSpec = 20;

bool is_digit(SQChar c)
{
  return c >= '0' && c <= '9';
}

// Parses the conversion specification that starts at format[n] (just after '%') into fmt ('%', the copied
// characters, the letter) and its width plus precision into width; the index of the letter, or -1 with the error.
SQInteger validformat(HSQUIRRELVM v, const SQChar *format, SQInteger n, SQChar *fmt, SQInteger &width)
{
  SQInteger start = n;
  while (format[n] == ' ' || format[n] == '#' || format[n] == '+' || format[n] == '-' || format[n] == '0') n++;
  SQInteger w = 0, digits = 0;
  while (is_digit(format[n]))
  {
    if (++digits > 2) return sq_throwerror(v, "width format too long");
    w = w * 10 + (format[n++] - '0');
  }
  if (format[n] == '.')
  {
    n++;
    SQInteger precision = 0;
    digits = 0;
    while (is_digit(format[n]))
    {
      if (++digits > 2) return sq_throwerror(v, "precision format too long");
      precision = precision * 10 + (format[n++] - '0');
    }
    w += precision;
  }
  if (n - start > kMaxFormatSpec) return sq_throwerror(v, "format too long");
  fmt[0] = '%';
  memcpy(fmt + 1, format + start, size_t(n - start + 1));
  fmt[n - start + 2] = '\0';
  width = w;
  return n;
}

// The text sqstd_format builds, in the VM's scratch pad, grown as needed.
struct FormatOutput
{
  HSQUIRRELVM v;
  SQInteger allocated;
  SQChar *dest;
  SQInteger len = 0;

  FormatOutput(HSQUIRRELVM v, SQInteger size) : v(v), allocated(size), dest(sq_getscratchpad(v, size)) {}
  // Keeps room for need more bytes and the terminator.
  void ensure(SQInteger need)
  {
    if (len + need < allocated) return;
    allocated = len + need + 1;
    dest = sq_getscratchpad(v, allocated);
  }
};

// One conversion's argument as its letter takes it: an integer ('i'), a float ('f') or a string ('s'), and the room
// its text is first given.
struct FormatArg
{
  char kind = 0;
  SQInteger ivalue = 0;
  SQFloat fvalue = 0;
  const SQChar *svalue = nullptr;
  SQInteger room = 0;
};

// Reads the argument at nparam as the conversion letter takes it; an integer conversion gets the 64-bit length
// modifier before its letter in fmt (which ends at fmtend). w is the conversion's width plus precision. SQ_OK, or
// the error raised for an unknown letter or an argument of the wrong type.
SQRESULT read_argument(HSQUIRRELVM v, SQChar letter, SQChar *fmt, SQInteger fmtend, SQInteger nparam, SQInteger w,
                       FormatArg &arg)
{
  arg.room = w + 102;
  switch (letter)
  {
  case 'd':
  case 'i':
  case 'o':
  case 'u':
  case 'x':
  case 'X':
    fmt[fmtend + 1] = fmt[fmtend - 1];
    fmt[fmtend - 1] = 'l';
    fmt[fmtend] = 'l';
    fmt[fmtend + 2] = '\0';
    [[fallthrough]];
  case 'c':
    if (SQ_FAILED(sq_getinteger(v, nparam, &arg.ivalue)))
      return sq_throwerror(v, "integer expected for the specified format");
    arg.kind = 'i';
    return SQ_OK;
  case 'e':
  case 'E':
  case 'f':
  case 'g':
  case 'G':
    if (SQ_FAILED(sq_getfloat(v, nparam, &arg.fvalue)))
      return sq_throwerror(v, "float expected for the specified format");
    arg.kind = 'f';
    return SQ_OK;
  case 's':
  {
    SQInteger slen = 0;
    if (SQ_FAILED(sq_getstringandsize(v, nparam, &arg.svalue, &slen)))
      return sq_throwerror(v, "string expected for the specified format");
    arg.room = slen + w + 2;
    arg.kind = 's';
    return SQ_OK;
  }
  default:
    return sq_throwerror(v, "invalid format");
  }
}

// Appends the argument's text by fmt, growing the output until it fits. The decimal separator is a point whatever
// the C locale says.
void append_argument(FormatOutput &out, const SQChar *fmt, const FormatArg &arg)
{
  out.ensure(arg.room);
  for (;;)
  {
    SQInteger room = out.allocated - out.len;
    SQChar *at = out.dest + out.len;
    int len = arg.kind == 'i'   ? snprintf(at, size_t(room), fmt, (long long)arg.ivalue)
              : arg.kind == 'f' ? snprintf(at, size_t(room), fmt, double(arg.fvalue))
                                : snprintf(at, size_t(room), fmt, arg.svalue);
    if (len <= 0) return;
    if (len >= room)
    {
      out.ensure(len);
      continue;
    }
    if (arg.kind == 'f')
      for (int k = 0; k < len; k++)
        if (at[k] == ',') at[k] = '.';
    out.len += len;
    return;
  }
}

} // namespace

SQRESULT sqstd_format(HSQUIRRELVM v, SQInteger nformatstringidx, SQInteger *outlen, SQChar **output)
{
  const SQChar *format;
  SQInteger fmtlen;
  SQRESULT r = sq_getstringandsize(v, nformatstringidx, &format, &fmtlen);
  if (SQ_FAILED(r)) return r;
  FormatOutput out(v, fmtlen + 2);
  SQInteger n = 0, nparam = nformatstringidx + 1;
  while (n < fmtlen)
  {
    if (format[n] != '%')
    {
      out.ensure(1);
      out.dest[out.len++] = format[n++];
      continue;
    }
    if (format[n + 1] == '%')
    {
      out.ensure(1);
      out.dest[out.len++] = '%';
      n += 2;
      continue;
    }
    n++;
    if (nparam > sq_gettop(v)) return sq_throwerror(v, "not enough parameters for the given format string");
    SQChar fmt[kMaxFormatSpec + 5];
    SQInteger w = 0;
    n = validformat(v, format, n, fmt, w);
    if (n < 0) return -1;
    FormatArg arg;
    r = read_argument(v, format[n], fmt, SQInteger(strlen(fmt)), nparam, w, arg);
    if (SQ_FAILED(r)) return r;
    nparam++;
    n++;
    append_argument(out, fmt, arg);
  }
  out.ensure(0);
  out.dest[out.len] = '\0';
  *outlen = out.len;
  *output = out.dest;
  return SQ_OK;
}

void sqstd_pushstringf(HSQUIRRELVM v, const SQChar *fmt, ...)
{
  SQInteger size = 256;
  for (;;)
  {
    SQChar *buf = sq_getscratchpad(v, size);
    va_list args;
    va_start(args, fmt);
    int len = vsnprintf(buf, size_t(size), fmt, args);
    va_end(args);
    if (len < 0)
    {
      sq_pushnull(v);
      return;
    }
    if (len < size)
    {
      sq_pushstring(v, buf, len);
      return;
    }
    size = SQInteger(len) + 1;
  }
}

namespace
{

SQInteger _string_format(HSQUIRRELVM v)
{
  SQChar *dest = nullptr;
  SQInteger length = 0;
  if (SQ_FAILED(sqstd_format(v, 2, &length, &dest))) return -1;
  sq_pushstring(v, dest, length);
  return 1;
}

SQInteger _string_printf(HSQUIRRELVM v)
{
  SQChar *dest = nullptr;
  SQInteger length = 0;
  if (SQ_FAILED(sqstd_format(v, 2, &length, &dest))) return -1;
  SQPRINTFUNCTION print = sq_getprintfunc(v);
  if (print) print(v, "%s", dest);
  return 0;
}

SQInteger _string_strip(HSQUIRRELVM v)
{
  return _sq_string_strip_impl(v, 2);
}

SQInteger _string_lstrip(HSQUIRRELVM v)
{
  return _sq_string_lstrip_impl(v, 2);
}

SQInteger _string_rstrip(HSQUIRRELVM v)
{
  return _sq_string_rstrip_impl(v, 2);
}

SQInteger _string_split_by_chars(HSQUIRRELVM v)
{
  return _sq_string_split_by_chars_impl(v, 2);
}

SQInteger _string_escape(HSQUIRRELVM v)
{
  return _sq_string_escape_impl(v, 2);
}

SQInteger _string_startswith(HSQUIRRELVM v)
{
  return _sq_string_startswith_impl(v, 2);
}

SQInteger _string_endswith(HSQUIRRELVM v)
{
  return _sq_string_endswith_impl(v, 2);
}

struct RegEntry
{
  SQFUNCTION f;
  const SQChar *decl;
  const SQChar *doc;
};

SQInteger _rexobj_releasehook(SQUserPointer p, SQInteger)
{
  sqstd_rex_free((SQRex *)p);
  return 1;
}

extern const RegEntry rexobj_funcs[];
// The regexp class's tag: the address of its registration table, unique to this class.
const SQUserPointer rex_typetag = (SQUserPointer)rexobj_funcs;

// Fetches the compiled pattern of this into self, or returns the error from the calling function.
#define SETUP_REX(v)                                                                                                   \
  SQRex *self = nullptr;                                                                                               \
  if (SQ_FAILED(sq_getinstanceup(v, 1, (SQUserPointer *)&self, rex_typetag)))                                          \
    return sq_throwerror(v, "invalid type tag");                                                                       \
  /* An instance made without its constructor holds no pattern. */                                                     \
  if (!self) return sq_throwerror(v, "the regexp holds no compiled pattern");

SQInteger _regexp_constructor(HSQUIRRELVM v)
{
  SQRex *self = nullptr;
  if (SQ_FAILED(sq_getinstanceup(v, 1, (SQUserPointer *)&self, rex_typetag)))
    return sq_throwerror(v, "invalid type tag");
  if (self) return sq_throwerror(v, "invalid regexp object");
  const SQChar *pattern = "";
  sq_getstring(v, 2, &pattern);
  const SQChar *error = nullptr;
  SQRex *rex = sqstd_rex_compile(sq_getallocctx(v), pattern, &error);
  if (!rex) return sq_throwerror(v, error);
  sq_setinstanceup(v, 1, rex);
  sq_setreleasehook(v, 1, _rexobj_releasehook);
  // The declaration promises an instance, which the VM checks; the class call itself ignores it.
  sq_push(v, 1);
  return 1;
}

SQInteger _regexp_match(HSQUIRRELVM v)
{
  SETUP_REX(v);
  const SQChar *str = "";
  sq_getstring(v, 2, &str);
  sq_pushbool(v, sqstd_rex_match(self, str));
  return 1;
}

void push_range(HSQUIRRELVM v, SQInteger begin, SQInteger end)
{
  sq_newtable(v);
  sq_pushstring(v, "begin", -1);
  sq_pushinteger(v, begin);
  sq_newslot(v, -3, SQFalse);
  sq_pushstring(v, "end", -1);
  sq_pushinteger(v, end);
  sq_newslot(v, -3, SQFalse);
}

// Searches the string at 2 from the optional start at 3; -1 with the error when start lies outside the string.
SQInteger search_from_start(HSQUIRRELVM v, SQRex *self, const SQChar *&str, const SQChar *&begin, const SQChar *&end)
{
  SQInteger len = 0, start = 0;
  sq_getstringandsize(v, 2, &str, &len);
  if (sq_gettop(v) > 2) sq_getinteger(v, 3, &start);
  // start is checked before it moves the text pointer.
  if (start < 0 || start > len) return sq_throwerror(v, "start is out of range");
  return sqstd_rex_search(self, str + start, &begin, &end) ? 1 : 0;
}

SQInteger _regexp_search(HSQUIRRELVM v)
{
  SETUP_REX(v);
  const SQChar *str = nullptr, *begin = nullptr, *end = nullptr;
  SQInteger r = search_from_start(v, self, str, begin, end);
  if (r <= 0) return r;
  push_range(v, begin - str, end - str);
  return 1;
}

SQInteger _regexp_capture(HSQUIRRELVM v)
{
  SETUP_REX(v);
  const SQChar *str = nullptr, *begin = nullptr, *end = nullptr;
  SQInteger r = search_from_start(v, self, str, begin, end);
  if (r <= 0) return r;
  SQInteger n = sqstd_rex_getsubexpcount(self);
  sq_newarray(v, 0);
  for (SQInteger g = 0; g < n; g++)
  {
    SQRexMatch match;
    sqstd_rex_getsubexp(self, g, &match);
    if (match.len > 0)
      push_range(v, match.begin - str, match.begin - str + match.len);
    else
      push_range(v, 0, 0);
    sq_arrayappend(v, -2);
  }
  return 1;
}

SQInteger _regexp_subexpcount(HSQUIRRELVM v)
{
  SETUP_REX(v);
  sq_pushinteger(v, sqstd_rex_getsubexpcount(self));
  return 1;
}

SQInteger _regexp__typeof(HSQUIRRELVM v)
{
  sq_pushstring(v, "regexp", -1);
  return 1;
}

const RegEntry rexobj_funcs[] = {{_regexp_constructor, "constructor(pattern: string): instance", nullptr},
                                 {_regexp_match, "instance.match(str: string): bool", nullptr},
                                 {_regexp_search, "instance.search(str: string, [start: int]): table|null", nullptr},
                                 {_regexp_capture, "instance.capture(str: string, [start: int]): array|null", nullptr},
                                 {_regexp_subexpcount, "instance.subexpcount(): int", nullptr},
                                 {_regexp__typeof, "instance._typeof(): string", nullptr},
                                 {nullptr, nullptr, nullptr}};

const RegEntry stringlib_funcs[] = {
    {_string_format, "pure format(fmt: string, ...): string", nullptr},
    {_string_printf, "printf(fmt: string, ...)", nullptr},
    {_string_strip, "pure strip(str: string): string", nullptr},
    {_string_lstrip, "pure lstrip(str: string): string", nullptr},
    {_string_rstrip, "pure rstrip(str: string): string", nullptr},
    {_string_split_by_chars, "split_by_chars(str: string, separators: string, [skip_empty: bool]): array", nullptr},
    {_string_escape, "pure escape(str: string): string", nullptr},
    {_string_startswith, "pure startswith(str: string, prefix: string): bool", nullptr},
    {_string_endswith, "pure endswith(str: string, suffix: string): bool", nullptr},
    {nullptr, nullptr, nullptr}};

void register_entries(HSQUIRRELVM v, const RegEntry *e)
{
  for (; e->f; e++) sq_new_closure_slot_from_decl_string(v, e->f, 0, e->decl, e->doc);
}

} // namespace

SQRESULT sqstd_register_stringlib(HSQUIRRELVM v)
{
  sq_pushstring(v, "regexp", -1);
  sq_newclass(v, SQFalse);
  sq_settypetag(v, -1, rex_typetag);
  register_entries(v, rexobj_funcs);
  sq_newslot(v, -3, SQFalse);
  register_entries(v, stringlib_funcs);
  return SQ_OK;
}
