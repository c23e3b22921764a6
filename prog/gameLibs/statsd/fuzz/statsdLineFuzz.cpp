// libFuzzer target: the prefixed and tagged line builders over any names, tags and values. A line is at most 995
// bytes, and its separators are exactly the ones the builder wrote: whatever the caller's texts hold, no other
// metric or tag can be read out of it.
#include <statsd/statsd.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{
int count(const char *s, int len, char c)
{
  int n = 0;
  for (int i = 0; i < len; i++) n += s[i] == c;
  return n;
}
} // namespace

// Byte 0: the metric type (low 3 bits) and whether the value is floating (bit 3); bytes 1-8 the value. The rest is
// split at zero bytes into the name, then key and value pairs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 9) return 0;
  const statsd::MetricType type = statsd::MetricType((data[0] & 7) % 6);
  const bool isFloat = data[0] & 8;
  long value;
  float fvalue;
  memcpy(&value, data + 1, sizeof value);
  memcpy(&fvalue, data + 1, sizeof fvalue);
  std::vector<std::string> parts(1);
  for (size_t i = 9; i < size; i++)
    if (data[i])
      parts.back() += char(data[i]);
    else
      parts.emplace_back();
  std::vector<statsd::MetricTag> tags;
  for (size_t i = 1; i + 1 < parts.size(); i += 2) tags.push_back({parts[i].c_str(), parts[i + 1].c_str()});
  int written = 0;
  for (const statsd::MetricTag &t : tags) written += !t.key[0] || !t.value[0] ? 0 : 1;

  char buf[statsd::MAX_LINE + 1];
  int len = statsd::internal::format_prefixed(buf, "svc.", parts[0].c_str(), type, value, fvalue, isFloat);
  if (len > int(statsd::MAX_LINE) || (len >= 0 && (int(strlen(buf)) != len || count(buf, len, ':') != 1 ||
                                                   count(buf, len, '|') != 1 || count(buf, len, ',') != 0)))
    abort();

  statsd::internal::env = "production";
  statsd::internal::circuit = "production";
  statsd::internal::application = "launcher";
  statsd::internal::project = "proj";
  statsd::internal::platform = (data[0] & 16) ? "linux" : nullptr;
  statsd::internal::hostcl = nullptr;
  len =
      statsd::internal::format_tagged(buf, parts[0].c_str(), type, value, fvalue, isFloat, {tags.data(), tags.size()});
  const int commas = 4 + (statsd::internal::platform ? 1 : 0) + written;
  if (len > int(statsd::MAX_LINE) ||
      (len >= 0 && (int(strlen(buf)) != len || count(buf, len, ':') != 1 || count(buf, len, '|') != 1 ||
                    count(buf, len, ',') != commas || count(buf, len, '=') != commas || count(buf, len, ' ') != 0)))
    abort();
  for (int i = 0; i < len; i++)
    if ((unsigned char)buf[i] < 0x20) abort();
  return 0;
}
