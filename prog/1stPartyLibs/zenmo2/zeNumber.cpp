// Locale-independent reals: std::from_chars, and strtod_l in the C locale for values out of range.
#include "zeNumber.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <locale.h>
#include <string>

double ze_read_real(const char *text, size_t size)
{
  const char *p = text, *end = text + size;
  while (p < end && isspace((unsigned char)*p)) p++;
  if (p < end && *p == '+' && (end - p < 2 || p[1] != '-')) p++;
  double value = 0;
  std::from_chars_result r = std::from_chars(p, end, value);
  if (r.ec != std::errc::result_out_of_range) return r.ec == std::errc() ? value : 0;

  // from_chars leaves the value alone when it is out of range; strtod gives infinity or zero.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  std::string copy(p, r.ptr);
  return strtod_l(copy.c_str(), nullptr, cLocale);
}
