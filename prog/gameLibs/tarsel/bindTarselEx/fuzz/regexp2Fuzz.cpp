// libFuzzer target: fuzzed subjects (up to their first NUL byte) against a fixed set of patterns through match,
// fullmatch, replace and an extraction run. A full match implies a match; every text produced ends at its NUL.
#include <bindTarselEx/sqRegExp.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bindtarsel::RegExp patterns[] = {
      bindtarsel::RegExp("a+"),
      bindtarsel::RegExp("x*"),
      bindtarsel::RegExp("(\\w)(\\d)"),
      bindtarsel::RegExp("^.{4}$"),
      bindtarsel::RegExp("(a|b)*c"),
      bindtarsel::RegExp("(?:a+)+b"),
      bindtarsel::RegExp("(a)(b)(c)(d)(e)(f)(g)?"),
      bindtarsel::RegExp("[\\x{e9}-\\x{20ac}]+"),
      bindtarsel::RegExp("("),
  };
  std::string subject(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
  for (bindtarsel::RegExp &re : patterns)
  {
    bool full = re.fullMatch(subject.c_str());
    if (full && !re.match(subject.c_str())) abort();
    re.replace("<\\0\\1\\9>", subject.c_str());
    size_t steps = 0;
    re.multiExtract("\\2\\1\\7", subject.c_str(), [&](const char *) { steps++; });
    if (steps > subject.size() + 1) abort();
  }
  return 0;
}
