// ISO 8601 date-time text: the reader and the writer over milliseconds since the Unix epoch.
#include <iso8601Time/iso8601Time.h>

#include <debug/kor_assert.h>

#include <stdio.h>
#include <string.h>
#include <time.h>

namespace
{
// iso8601_parse reads the four year digits itself, then hands a pointer to parse_date_time,
// parse_time and parse_tz_offset, which each go on where the last one stopped and fill a shared
// Fields. Parts the text leaves out keep their defaults, so "2024" means midnight UTC on 1
// January. A text is accepted only if it is used up to its end, and 0 stands for rejection as well
// as for the epoch itself. iso8601_format goes the other way through gmtime_r and writes UTC.
bool is_digit(char c)
{
  return c >= '0' && c <= '9';
}

// Reads two digits at p (which must have two characters before end) into value and advances p.
bool read2(const char *&p, const char *end, int &value)
{
  if (end - p < 2 || !is_digit(p[0]) || !is_digit(p[1])) return false;
  value = (p[0] - '0') * 10 + (p[1] - '0');
  p += 2;
  return true;
}

bool is_zone_start(char c)
{
  return c == '+' || c == '-' || c == 'Z';
}

bool is_leap(int y)
{
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1 to 12, since it indexes the table; parse_date_time checks the month before it calls
// this.
int month_length(int y, int m)
{
  static const int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : lengths[m - 1];
}

// Days from 1970-01-01 to the proleptic Gregorian date y-m-d; equals timegm's day count for valid dates.
int64_t days_from_civil(int64_t y, int m, int d)
{
  // January and February count as the end of the previous year, which puts the leap day last in
  // the year. For 2024-05-17 the era is 5, yoe 24, doy 61 + 16 = 77 and doe 8760 + 6 + 77 = 8843,
  // so the result is 730485 + 8843 - 719468 = 19860.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Fields
{
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0, msec = 0, offset = 0;
};

// The time after 'T' up to the end of the text, with its zone.
bool parse_time(const char *p, const char *end, Fields &f)
{
  // *p is read without a check, so callers must make sure that p is not at the end.
  if (*p != 'T' || end - p < 3) return false;
  p++;
  if (!read2(p, end, f.hour) || f.hour > 23) return false;
  if (p == end) return true;
  if (is_zone_start(*p)) return parse_tz_offset(p, end, f.offset);
  const bool extended = *p == ':';
  if (extended) p++;
  if (!read2(p, end, f.minute) || f.minute > 59) return false;
  if (p == end) return true;
  if (is_zone_start(*p)) return parse_tz_offset(p, end, f.offset);
  if (extended)
  {
    if (*p != ':') return false;
    p++;
  }
  if (!read2(p, end, f.second) || f.second > 60) return false;
  const bool leap = f.second == 60;
  // Second 60 is held at 59.999 so that it doesn't run into the next minute; a fraction after it
  // is still checked but not used.
  if (leap)
  {
    f.second = 59;
    f.msec = 999;
  }
  if (p == end) return true;
  if (is_zone_start(*p)) return parse_tz_offset(p, end, f.offset);
  if (*p != '.' && *p != ',') return false;
  p++;
  if (p == end || !is_digit(*p)) return false;
  int ms = 0, weight = 100;
  // weight runs 100, 10, 1 and then 0, so digits after the third add nothing: "9999" gives 999 and
  // "05" gives 50.
  for (; p != end && is_digit(*p); p++, weight /= 10) ms += (*p - '0') * weight;
  if (!leap) f.msec = ms;
  if (p == end) return true;
  return is_zone_start(*p) && parse_tz_offset(p, end, f.offset);
}

// The date after the year, then the time; p stands right after the four year digits.
bool parse_date_time(const char *p, const char *end, Fields &f)
{
  if (p == end) return true;
  const bool extended = *p == '-';
  if (extended && ++p == end) return false;
  if (*p == 'T') return !extended && parse_time(p, end, f);
  if (!read2(p, end, f.month) || f.month < 1 || f.month > 12) return false;
  if (extended)
  {
    // Year and month alone are accepted in the form with dashes. "202405" goes on to the day
    // instead and fails there.
    if (p == end) return true;
    if (*p == 'T') return parse_time(p, end, f);
    if (*p != '-') return false;
    p++;
  }
  if (!read2(p, end, f.day) || f.day < 1 || f.day > month_length(f.year, f.month)) return false;
  return p == end || parse_time(p, end, f);
}
} // namespace

// offset_seconds is positive east of UTC, so the caller subtracts it. Text left over after a valid
// zone returns false, though the offset and the cursor have already been written; earlier failures
// leave both as they were.
bool parse_tz_offset(const char *&cursor, const char *end, int &offset_seconds)
{
  const char *p = cursor;
  if (p == end) return false;
  if (*p == 'Z')
  {
    offset_seconds = 0;
    cursor = ++p;
    return p == end;
  }
  if (*p != '+' && *p != '-') return false;
  const bool negative = *p++ == '-';
  int hh = 0, mm = 0;
  if (!read2(p, end, hh) || hh > 14) return false;
  if (end - p == 1) return false;
  if (end - p >= 2)
  {
    // The ':' is optional, but two characters must follow it. "-0430" gives (4 * 60 + 30) * 60 =
    // 16200, then -16200.
    if (*p == ':' && end - ++p < 2) return false;
    if (!read2(p, end, mm) || mm > 59) return false;
  }
  const int offset = (hh * 60 + mm) * 60;
  offset_seconds = negative ? -offset : offset;
  cursor = p;
  return p == end;
}

int64_t iso8601_parse(const char *text, size_t n)
{
  if (!text || n < 4) return 0;
  for (int i = 0; i < 4; i++)
    if (!is_digit(text[i])) return 0;
  Fields f;
  f.year = (text[0] - '0') * 1000 + (text[1] - '0') * 100 + (text[2] - '0') * 10 + (text[3] - '0');
  if (!parse_date_time(text + 4, text + n, f)) return 0;
  const int64_t t = days_from_civil(f.year, f.month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
  if (t < 0) return 0;
  return (t - f.offset) * 1000 + f.msec;
}

int64_t iso8601_parse(const char *text)
{
  return text ? iso8601_parse(text, strlen(text)) : 0;
}

int iso8601_format(int64_t ms, char *buffer, size_t size)
{
  if (ms <= 0) ms = 0;
  const time_t seconds = time_t(ms / 1000);
  const int rest = int(ms % 1000);
  struct tm parts;
  // A time gmtime_r can't break down has no text.
  if (!gmtime_r(&seconds, &parts))
  {
    if (size) buffer[0] = 0;
    return 0;
  }
  // snprintf returns the length the full text needs, even if it was cut to fit.
  const int len = rest ? snprintf(buffer, size, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, rest)
                       : snprintf(buffer, size, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900,
                                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  // The comparison is unsigned so that a negative error result counts as too long as well. A
  // length equal to size is also too long, as the terminator needs a byte.
  if (unsigned(len) >= unsigned(size))
    kor_assert_failed(false, __FILE__, __LINE__, __FUNCTION__, "(unsigned)sprintf_result_len_ < (unsigned)N", nullptr);
  return len;
}
