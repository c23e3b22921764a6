// libFuzzer target: any bytes as the lines of a response header block (split after each line feed); every
// parsed entry has a name without ":" and a non-empty value without line ends or leading blanks, and a line of a
// secret header is masked down to its name, ": ***" and its line end.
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
  // A masked secret line is its name, ": ***" and its line end, nothing more.
  for (const std::string &line : lines)
  {
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0 ||
        !httprequests::is_secret_header(std::string_view(line).substr(0, colon)))
      continue;
    std::string masked = httprequests::mask_header_text(line);
    if (masked.compare(0, colon, line, 0, colon) != 0 || masked.compare(colon, 5, ": ***") != 0 ||
        masked.find_first_not_of("\r\n", colon + 5) != std::string::npos)
      abort();
  }
  return 0;
}
