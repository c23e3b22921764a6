// ZeStr: duration texts in both directions and size texts.
#include <zenmo2/zeStr.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace
{
// Sums the groups of a duration text in milliseconds; false when the text is malformed.
bool parseDuration(const std::string &text, uint64_t &totalMs)
{
  // strtoul() would also accept leading blanks or a sign, so the text has to open with a digit.
  if (text.empty() || !isdigit((unsigned char)text[0])) return false;
  totalMs = 0;
  const char *p = text.c_str();
  while (*p)
  {
    char *end;
    // Each number is cut to 32 bits, so its product with the largest factor still fits 64 bits.
    uint64_t n = uint32_t(strtoul(p, &end, 10));
    p = end;
    uint64_t factor;
    // Tested before the single 'm': otherwise "5ms" would count as 5 minutes followed by an empty
    // group of seconds, 300000 instead of 5.
    if (p[0] == 'm' && p[1] == 's')
      factor = 1, p += 2;
    else if (*p == 'd')
      factor = 86400000, p++;
    else if (*p == 'h')
      factor = 3600000, p++;
    else if (*p == 'm')
      factor = 60000, p++;
    else if (*p == 's')
      factor = 1000, p++;
    else
      return false;
    // Groups add up in any order: "1h30m" gives 3600000 + 1800000 = 5400000.
    totalMs += n * factor;
  }
  return true;
}

std::string format(const char *fmt, unsigned a, unsigned b = 0, unsigned c = 0)
{
  char buf[64];
  snprintf(buf, sizeof(buf), fmt, a, b, c);
  return buf;
}
} // namespace

uint32_t ZeStr::timeStrToSec(const std::string &text)
{
  uint64_t ms;
  // Part seconds are cut off, so "1500ms" gives 1. Malformed text gives 0, just like "0s".
  return parseDuration(text, ms) ? uint32_t(ms / 1000) : 0;
}

uint32_t ZeStr::timeStrToMsec(const std::string &text)
{
  uint64_t ms;
  return parseDuration(text, ms) ? uint32_t(ms) : 0;
}

std::string ZeStr::timeStr(uint32_t s)
{
  // A month counts as 30 days. At most three units are shown and the rest is cut off: 90061
  // seconds give "1D1H1m", without the last second. The capital M sets months apart from minutes.
  const uint32_t MONTH = 2592000, DAY = 86400, HOUR = 3600;
  if (s >= MONTH) return format("%uM%uD%uH", s / MONTH, s % MONTH / DAY, s % DAY / HOUR);
  if (s >= DAY) return format("%uD%uH%um", s / DAY, s % DAY / HOUR, s % HOUR / 60);
  if (s >= HOUR) return format("%uH%um%us", s / HOUR, s % HOUR / 60, s % 60);
  if (s < 60) return format("%us", s);
  return format("%um%us", s / 60, s % 60);
}

std::string ZeStr::timeStrMs(uint32_t ms)
{
  const uint32_t MONTH = 2592000000u, DAY = 86400000, HOUR = 3600000, MINUTE = 60000;
  uint32_t part = ms % 1000;
  if (ms >= MONTH)
  {
    uint32_t rest = ms - MONTH; // 32 bits of milliseconds never reach a second month
    return format("%uM%uD%uH", 1, rest / DAY, rest % DAY / HOUR);
  }
  if (ms >= DAY) return format("%uD%uH%um", ms / DAY, ms % DAY / HOUR, ms % HOUR / MINUTE);
  if (ms >= HOUR) return format("%uH%um%us", ms / HOUR, ms % HOUR / MINUTE, ms % MINUTE / 1000);
  if (ms >= MINUTE)
  {
    // Tenths appear only from 100 ms up, and further digits are cut: 61250 gives "1m1.2s", 61050
    // gives "1m1s".
    if (part >= 100) return format("%um%u.%us", ms / MINUTE, ms % MINUTE / 1000, part / 100);
    return format("%um%us", ms / MINUTE, ms % MINUTE / 1000);
  }
  if (ms < 1000) return format("%ums", ms);
  if (part == 0) return format("%us", ms / 1000);
  if (part % 100 == 0) return format("%u.%us", ms / 1000, part / 100);
  // Below a minute no digit is lost and trailing zeros are dropped: 1500 gives "1.5s", 1250
  // "1.25s" and 1005 "1.005s". The zero padding keeps 1050 from reading as "1.5s".
  if (part % 10 != 0) return format("%u.%03us", ms / 1000, part);
  return format("%u.%02us", ms / 1000, part / 10);
}

std::string ZeStr::bytesString(long value, const char *gbUnit, const char *mbUnit, const char *kbUnit,
                               const char *byteUnit)
{
  char buf[64];
  double v = double(value);
  // A unit takes over above half its size, so 600 bytes show as 0.6 of the kilobyte unit while 512
  // stay in bytes. Negative values always end up in the byte branch.
  if (v > 536870912.0)
    snprintf(buf, sizeof(buf), "%.1f%s", v / 1073741824.0, gbUnit);
  else if (v > 524288.0)
    snprintf(buf, sizeof(buf), "%.1f%s", v / 1048576.0, mbUnit);
  else if (v > 512.0)
    snprintf(buf, sizeof(buf), "%.1f%s", v / 1024.0, kbUnit);
  else
    snprintf(buf, sizeof(buf), "%lld%s", (long long)value, byteUnit);
  return buf;
}
