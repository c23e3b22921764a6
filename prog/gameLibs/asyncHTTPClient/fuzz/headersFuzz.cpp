// libFuzzer target: any bytes as the lines of a response header block (split after each line feed); every
// parsed entry has a name without ":" and a non-empty value without line ends or leading blanks, and log masking
// of the same text never shows a secret header's value.
#include "../logMask.h"

#include <asyncHTTPClient/asyncHTTPClient.h>

#include <deque>
#include <stdlib.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string_view text((const char *)data, size);
  std::deque<std::string> lines;
  for (size_t at = 0; at < text.size();)
  {
    size_t nl = text.find('\n', at);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.emplace_back(text.substr(at, end - at));
    at = end;
  }
  httprequests::HttpHeaders map;
  httprequests::parse_header_lines(lines, map);
  for (const auto &h : map)
  {
    if (h.first.find(':') != std::string_view::npos || h.second.empty() || h.second[0] == ' ' ||
        h.second.find_first_of("\r\n") != std::string_view::npos)
      abort();
  }
  std::string masked = httprequests::mask_header_text(text);
  for (const auto &h : map)
    if (httprequests::is_secret_header(h.first) && h.second != "***" &&
        masked.find(std::string(h.first) + ": " + std::string(h.second)) != std::string::npos)
      abort();
  return 0;
}
