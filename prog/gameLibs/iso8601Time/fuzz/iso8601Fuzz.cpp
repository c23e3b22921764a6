// libFuzzer target: any bytes as ISO 8601 date-time text and as UUID text. An instant that is read is written and
// read back to the same instant; a UUID that is read is written back as the same text in lowercase.
#include <iso8601Time/iso8601Time.h>
#include <iso8601Time/uuidv7.h>

#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace
{
// Longest written instant: "YYYY-MM-DDThh:mm:ss.mmmZ" with a five-digit year and a sign.
constexpr size_t FORMAT_BUF = 64;
// The farthest zone from UTC that a designator may give: 14 hours and 59 minutes.
constexpr int MAX_ZONE_SECONDS = 14 * 3600 + 59 * 60;

void check_instant(const char *text, size_t n)
{
  const int64_t ms = iso8601_parse(text, n);
  if (ms < 0) abort(); // instants before the epoch are refused as 0
  if (!memchr(text, 0, n) && iso8601_parse(std::string(text, n).c_str()) != ms) abort();
  if (ms == 0) return;
  char written[FORMAT_BUF];
  const int len = iso8601_format(ms, written, sizeof written);
  if (len <= 0 || size_t(len) >= sizeof written || strlen(written) != size_t(len)) abort();
  if (iso8601_parse(written, size_t(len)) != ms) abort();
}

void check_zone(const char *text, size_t n)
{
  const char *cursor = text;
  int offset = 0;
  if (!parse_tz_offset(cursor, text + n, offset)) return;
  if (cursor != text + n || offset < -MAX_ZONE_SECONDS || offset > MAX_ZONE_SECONDS) abort();
}

void check_uuid(const char *text, size_t n)
{
  uint8_t uuid[16];
  if (!uuid7_from_string(text, int(n), uuid)) return;
  char written[37];
  if (uuidv7_snprintf(uuid, written, sizeof written) != 36) abort();
  for (size_t i = 0; i < 36; i++)
    if (written[i] != tolower((unsigned char)text[i])) abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const char *text = (const char *)data;
  check_instant(text, size);
  check_zone(text, size);
  check_uuid(text, size);
  return 0;
}
