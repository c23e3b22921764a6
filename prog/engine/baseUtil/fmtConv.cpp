// Conversion-text reading and the exact integer and real fast paths of the typed formatter.
#include "fmtConv.h"

#include <cfenv>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <langinfo.h>

namespace
{
// Widths and precisions above these go to the C library, which also knows how to fail on huge ones.
constexpr int FAST_MAX_WIDTH = 512;
constexpr int FAST_MAX_REAL_PREC = 64;

// Reads decimal digits; null when the number does not fit an int.
const char *read_num(const char *p, int &v)
{
  // Without digits v becomes 0 and p comes back unchanged, which is not a failure.
  for (v = 0; *p >= '0' && *p <= '9'; p++)
  {
    // Tested before multiplying, so v never overflows: after 214748364 a digit 7 is accepted and a
    // digit 8 is refused.
    if (v > (INT_MAX - (*p - '0')) / 10) return nullptr;
    v = v * 10 + (*p - '0');
  }
  return p;
}

// Reads the length modifier at p; returns the characters it takes.
int read_len(const char *p, FmtLen &len)
{
  switch (p[0])
  {
  case 'h':
    len = p[1] == 'h' ? FMT_LEN_HH : FMT_LEN_H;
    return len == FMT_LEN_HH ? 2 : 1;
  case 'l':
    len = p[1] == 'l' ? FMT_LEN_LL : FMT_LEN_L;
    return len == FMT_LEN_LL ? 2 : 1;
  case 'L':
  case 'q':
    len = FMT_LEN_BIG_L;
    return 1;
  case 'j':
    len = FMT_LEN_J;
    return 1;
  case 'z':
  case 'Z':
    len = FMT_LEN_Z;
    return 1;
  case 't':
    len = FMT_LEN_T;
    return 1;
  }
  return 0;
}

// Writes the digits of v backwards, ending at end; a constant base keeps division out of the loop.
template <unsigned BASE> char *put_digits(char *end, uint64_t v, const char *digits)
{
  // The test comes after the first digit, so that zero still yields "0".
  do *--end = digits[v % BASE];
  while (v /= BASE);
  return end;
}

char *fill(char *o, char c, int n)
{
  if (n <= 0) return o;
  memset(o, c, size_t(n));
  return o + n;
}

// The C library uses the current locale's decimal point.
bool radix_is_dot()
{
  const char *r = nl_langinfo(RADIXCHAR);
  return r[0] == '.' && r[1] == 0;
}
} // namespace

// The text runs from the percent sign to the conversion letter, and len counts both. "%-08.3lf"
// gives left, zero, width 8, precision 3 and the length l.
bool parse_fmt_conv(const char *text, int len, FmtConv &cv)
{
  cv = FmtConv();
  const char *p = text + 1, *end = text + len - 1;
  cv.conv = *end;
  for (;; p++)
  {
    if (*p == '-')
      cv.left = true;
    else if (*p == '+')
      cv.plus = true;
    else if (*p == '#')
      cv.alt = true;
    else if (*p == '0')
      cv.zero = true;
    else if (*p == '\'' || *p == 'I')
      cv.local = true;
    else
      break;
  }
  if (*p == '*')
  {
    cv.widthStar = true;
    p++;
  }
  else if (!(p = read_num(p, cv.width)))
    return false;
  if (*p == '.')
  {
    // A point without digits means precision 0, which differs from having no precision at all.
    p++;
    if (*p == '*')
    {
      cv.precStar = true;
      p++;
    }
    else if (!(p = read_num(p, cv.prec)))
      return false;
  }
  p += read_len(p, cv.len);
  // Anything not consumed makes the text unsupported: the space flag in "% d" and the position in
  // "%1$d" both stop short of end.
  return p == end;
}

void apply_fmt_stars(FmtConv &cv, const int *star)
{
  // The star values come in the order of the text, width before precision. A width of -6 means
  // left-aligned in 6 columns, and a negative precision counts as omitted.
  if (cv.widthStar)
  {
    int w = *star++;
    if (w < 0)
    {
      cv.left = true;
      // INT_MIN has no positive counterpart in an int; INT_MAX is over the fast-path limit, so
      // such a width is turned down there.
      w = w == INT_MIN ? INT_MAX : -w;
    }
    cv.width = w;
  }
  if (cv.precStar) cv.prec = *star < 0 ? -1 : *star;
}

// Returns the length written, or -1 when the conversion is not handled here. No terminating zero
// is added, and out needs up to 514 characters: a precision of 512 after "0x".
int format_int_fast(const FmtConv &cv, int64_t v, char *out)
{
  if (cv.local || cv.width > FAST_MAX_WIDTH || cv.prec > FAST_MAX_WIDTH) return -1;
  const char *digits = "0123456789abcdef";
  unsigned base = 10;
  bool is_signed = false;
  switch (cv.conv)
  {
  case 'd':
  case 'i':
    is_signed = true;
    break;
  case 'u':
    break;
  case 'o':
    base = 8;
    break;
  case 'X':
    digits = "0123456789ABCDEF";
    [[fallthrough]];
  case 'x':
    base = 16;
    break;
  default:
    return -1;
  }

  // The C library reads the argument at the width of the length modifier.
  uint64_t mag;
  char sign = 0;
  if (is_signed)
  {
    // Narrowing wraps as the length modifier demands: 200 under hh becomes -56.
    int64_t s = cv.len == FMT_LEN_HH     ? int64_t(int8_t(v))
                : cv.len == FMT_LEN_H    ? int64_t(int16_t(v))
                : cv.len == FMT_LEN_NONE ? int64_t(int32_t(v))
                                         : v;
    // Negating as unsigned also gives the right magnitude for INT64_MIN, where a signed negation
    // would overflow.
    mag = s < 0 ? 0 - uint64_t(s) : uint64_t(s);
    sign = s < 0 ? '-' : cv.plus ? '+' : 0;
  }
  else
    mag = cv.len == FMT_LEN_HH     ? uint8_t(v)
          : cv.len == FMT_LEN_H    ? uint16_t(v)
          : cv.len == FMT_LEN_NONE ? uint32_t(v)
                                   : uint64_t(v);

  // The longest case is octal: 64 bits take 22 digits.
  char dig[24];
  char *d = dig + sizeof(dig);
  bool nonzero = mag != 0;
  // Zero with an explicit precision of 0 prints no digits at all.
  if (nonzero || cv.prec != 0)
    d = base == 10   ? put_digits<10>(d, mag, digits)
        : base == 16 ? put_digits<16>(d, mag, digits)
                     : put_digits<8>(d, mag, digits);
  int nd = int(dig + sizeof(dig) - d);

  int zeros = cv.prec > nd ? cv.prec - nd : 0;
  const char *prefix = "";
  // The alternative octal form only needs a leading 0: 8 becomes "010", while a plain 0 stays "0".
  // The nd test also keeps d from being read past the array.
  if (cv.alt && base == 8 && zeros == 0 && (nd == 0 || *d != '0')) zeros = 1;
  if (cv.alt && base == 16 && nonzero) prefix = cv.conv == 'X' ? "0X" : "0x";
  int npre = int(strlen(prefix));
  int body = (sign ? 1 : 0) + npre + zeros + nd;
  int pad = cv.width > body ? cv.width - body : 0;
  // Zero padding goes between prefix and digits, so "%#08x" with 255 gives "0x0000ff". Left
  // alignment or a given precision turns it off.
  if (cv.zero && !cv.left && cv.prec < 0)
  {
    zeros += pad;
    pad = 0;
  }

  char *o = out;
  if (!cv.left) o = fill(o, ' ', pad);
  if (sign) *o++ = sign;
  memcpy(o, prefix, size_t(npre));
  o = fill(o + npre, '0', zeros);
  memcpy(o, d, size_t(nd));
  o += nd;
  if (cv.left) o = fill(o, ' ', pad);
  return int(o - out);
}

int format_real_fast(const FmtConv &cv, double v, char *out)
{
  if (cv.local || cv.alt || cv.width > FAST_MAX_WIDTH || cv.prec > FAST_MAX_REAL_PREC || fmt_len_long_double(cv.len))
    return -1;
  std::chars_format form;
  bool upper = false;
  switch (cv.conv)
  {
  case 'f':
  case 'F':
    form = std::chars_format::fixed;
    break;
  case 'E':
    upper = true;
    [[fallthrough]];
  case 'e':
    form = std::chars_format::scientific;
    break;
  case 'G':
    upper = true;
    [[fallthrough]];
  case 'g':
    form = std::chars_format::general;
    break;
  default:
    return -1;
  }
  // Infinities and NaNs, other rounding modes and other decimal points are the C library's.
  if (!std::isfinite(v) || fegetround() != FE_TONEAREST || !radix_is_dot()) return -1;

  // The longest text is a fixed 309-digit number with sign, point and 64 decimals, 375 characters.
  // The first byte stays free for a plus sign.
  char num[400];
  char *b = num + 1;
  std::to_chars_result r = std::to_chars(b, num + sizeof(num), v, form, cv.prec < 0 ? 6 : cv.prec);
  if (r.ec != std::errc()) return -1;
  if (upper)
    for (char *c = b; c < r.ptr; c++)
      if (*c == 'e') *c = 'E';
  if (*b != '-' && cv.plus) *--b = '+';
  int n = int(r.ptr - b);
  int pad = cv.width > n ? cv.width - n : 0;

  char *o = out;
  if (cv.left)
  {
    memcpy(o, b, size_t(n));
    return int(fill(o + n, ' ', pad) - out);
  }
  // Zeros go after the sign: "%08.2f" with -3.14159 has 5 characters and 3 of padding, and becomes
  // "-0003.14".
  if (!cv.zero)
    o = fill(o, ' ', pad);
  else if (*b == '-' || *b == '+')
  {
    *o++ = *b++;
    n--;
  }
  o = fill(o, '0', cv.zero ? pad : 0);
  memcpy(o, b, size_t(n));
  return int(o + n - out);
}
