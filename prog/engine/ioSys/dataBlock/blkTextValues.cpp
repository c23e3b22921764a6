// Parameter values in BLK text: the readers of the thirteen types and addParam, which checks and inserts them.
#include "blkShared.h"

#include <debug/kor_assert.h>
#include <ioSys/kor_dataBlockUtils.h>
#include <util/kor_string.h>

#include <fast_float/fast_float.h>
#include <strings.h>
#include <type_traits>

// Reads an optional sign, then decimal digits or 0x and hex digits, and returns the first unread
// position, or null with out untouched when no number starts there. Callers decide whether
// leftover text is an error.
template <typename T> const char *parse_naive_number(const char *s, const char *end, T &out)
{
  using U = std::make_unsigned_t<T>;
  bool negative = false;
  if (s < end && (*s == '+' || *s == '-'))
  {
    negative = *s == '-';
    s++;
  }
  if (s >= end || *s == '\0') return nullptr;

  // Digits gather in the unsigned type, so too large a number wraps around instead of overflowing
  // a signed one: for int, 4294967295 comes out as -1.
  U v = 0;
  // Hex is taken only without a minus: -0x10 goes to the decimal branch, which reads 0 and stops
  // at the x, and convert then refuses the leftover.
  if (!negative && s + 1 < end && s[0] == '0' && s[1] == 'x')
  {
    for (s += 2; s < end; s++)
    {
      const char c = *s;
      unsigned d;
      if (c >= '0' && c <= '9')
        d = unsigned(c - '0');
      else if (c >= 'a' && c <= 'f')
        d = unsigned(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        d = unsigned(c - 'A' + 10);
      else
        break;
      v = U(v * 16u + d);
    }
  }
  else
  {
    if (*s < '0' || *s > '9') return nullptr;
    for (; s < end && *s >= '0' && *s <= '9'; s++) v = U(v * 10u + unsigned(*s - '0'));
  }
  // The negation is unsigned too, so -2147483648 fits int although its digits alone do not.
  out = T(negative ? U(U(0) - v) : v);
  return s;
}

template const char *parse_naive_number<long>(const char *, const char *, long &);

namespace
{
inline bool at_end(const char *s, const char *end)
{
  return s >= end || *s == '\0';
}

const char *read_int(const char *s, const char *end, int &out)
{
  return parse_naive_number<int>(s, end, out);
}

const char *read_real(const char *s, const char *end, float &out)
{
  // The float reader takes a leading minus but, in this format, no leading plus, so the plus is
  // skipped by hand.
  if (s < end && *s == '+') s++;
  const fast_float::parse_options options{fast_float::chars_format::general, '.'};
  fast_float::from_chars_result r = fast_float::from_chars_advanced(s, end, out, options);
  return r.ec == std::errc() ? r.ptr : nullptr;
}

inline const char *skip_spaces(const char *s, const char *end)
{
  while (s < end && *s == ' ') s++;
  return s;
}

// n components separated by commas with spaces around them; nothing after the last is looked at.
template <typename T, typename Reader> bool read_list(const char *s, const char *end, T *out, int n, Reader read)
{
  for (int i = 0; i < n; i++)
  {
    // Spaces may stand around a comma but not before the first component: "1 , 2" reads as two, "
    // 1, 2" fails.
    if (i)
    {
      s = skip_spaces(s, end);
      if (at_end(s, end) || *s != ',') return false;
      s = skip_spaces(s + 1, end);
    }
    s = read(s, end, out[i]);
    if (!s) return false;
  }
  return true;
}

// Takes no end: the comparison runs to the NUL and must match the whole value, in either letter
// case. Both inner returns yield true for a match; the value itself goes to out.
bool read_bool(const char *s, bool &out)
{
  for (const char *t : {"yes", "on", "true", "1"})
    if (strcasecmp(s, t) == 0) return out = true;
  for (const char *f : {"no", "off", "false", "0"})
    if (strcasecmp(s, f) == 0) return !(out = false);
  return false;
}

bool read_color(const char *s, const char *end, R3OZEZOD &out)
{
  int c[3];
  for (int i = 0; i < 3; i++)
  {
    if (i)
    {
      s = skip_spaces(s, end);
      if (at_end(s, end) || *s != ',') return false;
      s = skip_spaces(s + 1, end);
    }
    s = read_int(s, end, c[i]);
    if (!s || c[i] < 0 || c[i] > 255) return false;
  }
  // Without a fourth number the colour is opaque: "10, 20, 30" gets alpha 255, while a comma with
  // no number after it fails.
  int alpha = 255;
  s = skip_spaces(s, end);
  if (!at_end(s, end) && *s == ',')
  {
    if (!read_int(skip_spaces(s + 1, end), end, alpha)) return false;
  }
  out = R3OZEZOD(uint8_t(c[0]), uint8_t(c[1]), uint8_t(c[2]), uint8_t(alpha));
  return true;
}

// Wants four bracketed groups of three numbers inside outer brackets, with spaces or nothing
// between groups but no commas: [[1, 0, 0] [0, 1, 0] [0, 0, 1] [0, 0, 0]].
bool read_matrix(const char *s, const char *end, TMatrix &out)
{
  if (at_end(s, end) || *s != '[') return false;
  s++;
  for (int g = 0; g < 4; g++)
  {
    s = skip_spaces(s, end);
    if (at_end(s, end) || *s != '[') return false;
    if (!read_list(s + 1, end, out.m[g], 3, read_real)) return false;
    const char *close = (const char *)memchr(s, ']', end - s);
    if (!close) return false;
    s = close + 1;
  }
  s = skip_spaces(s, end);
  return !at_end(s, end) && *s == ']';
}

// A converted value of any type, as the raw insert takes it.
union Value
{
  int i;
  int64_t i64;
  float r;
  uint8_t b;
  R3OZEZOD c;
  TMatrix tm;
};

// A single number must use up the whole value, so 12x is refused as an int; the list types are not
// held to this.
bool convert(int type, const char *s, const char *end, Value &v)
{
  using D = DataBlock;
  switch (type)
  {
  case D::TYPE_INT:
  {
    const char *p = read_int(s, end, v.i);
    return p && at_end(p, end);
  }
  case D::TYPE_INT64:
  {
    long wide;
    const char *p = parse_naive_number<long>(s, end, wide);
    v.i64 = wide;
    return p && at_end(p, end);
  }
  case D::TYPE_REAL:
  {
    const char *p = read_real(s, end, v.r);
    return p && at_end(p, end);
  }
  case D::TYPE_POINT2:
  case D::TYPE_POINT3:
  case D::TYPE_POINT4:
  {
    float f[4];
    // Relies on the codes of the 2, 3 and 4 component types being consecutive; for the integer
    // points below, the 4 component type is picked by name instead.
    const int n = type - D::TYPE_POINT2 + 2;
    if (!read_list(s, end, f, n, read_real)) return false;
    memcpy(&v, f, n * sizeof(float));
    return true;
  }
  case D::TYPE_IPOINT2:
  case D::TYPE_IPOINT3:
  case D::TYPE_IPOINT4:
  {
    int k[4];
    const int n = type == D::TYPE_IPOINT4 ? 4 : type - D::TYPE_IPOINT2 + 2;
    if (!read_list(s, end, k, n, read_int)) return false;
    memcpy(&v, k, n * sizeof(int));
    return true;
  }
  case D::TYPE_BOOL:
  {
    bool b;
    if (!read_bool(s, b)) return false;
    v.b = b ? 1 : 0;
    return true;
  }
  case D::TYPE_R3OZEZOD:
    return read_color(s, end, v.c);
  case D::TYPE_MATRIX:
    return read_matrix(s, end, v.tm);
  default:
    return false;
  }
}
} // namespace

// Checks the name, the type and the value before insertParamRaw, so an early return of -1 leaves
// no new parameter behind. A negative at appends.
int DataBlock::addParam(const char *name, int type, const char *value, const char *valueEnd, int line,
                        const char *fileName, int at)
{
  if (!KOR_VERIFY(this != &emptyBlock)) return -1;
  if (!KOR_VERIFY(type > TYPE_NONE && type < TYPE_COUNT)) return -1;
  if (!isOwned()) convertToOwned();
  if (at < 0) at = int(paramsCount);
  const char *fname = fileName ? fileName : resolveFilename(false);

  const int nameId = name ? addNameId(name) : int(NO_PARAM_NAME_ID);
  if (nameId < 0)
  {
    issue_error_bad_value(name, value, type, fname, line);
    return -1;
  }
  // Parameters of one name must share a type, so a comparison with the first is enough. This is
  // why parseParamDirective removes old ones before it adds a value of another type.
  if (int first = findParam(nameId); first >= 0 && int(param(uint32_t(first)).type) != type)
  {
    issue_error_bad_type(name, type, int(param(uint32_t(first)).type), fname);
    return -1;
  }

  Value v;
  const void *raw = value;
  if (type == TYPE_STRING)
  {
    if (strlen(value) > 8191) issue_warning_huge_string(name, value, fname, line);
  }
  else
  {
    if (!convert(type, value, valueEnd, v))
    {
      issue_error_bad_value(name, value, type, fname, line);
      return -1;
    }
    raw = &v;
  }

  if (paramsCount >= MAX_PARAMS_COUNT)
  {
    String context;
    context.printf(0, "%s (type %s) value %f", name, type, value);
    issue_error_parsing(fileName, line, "parameters count exceeds maximum value", context.str());
    return -1;
  }
  return insertParamRaw(uint32_t(at), nameId, type, raw);
}
