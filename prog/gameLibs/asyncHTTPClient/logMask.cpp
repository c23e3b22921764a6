// Masking of secrets in the HTTP client's log lines.
#include "logMask.h"

#include <cctype>

namespace httprequests
{
namespace
{
bool containsNoCase(std::string_view text, std::string_view part)
{
  if (part.size() > text.size()) return false;
  for (size_t i = 0; i + part.size() <= text.size(); i++)
  {
    size_t k = 0;
    while (k < part.size() && tolower((unsigned char)text[i + k]) == part[k]) k++;
    if (k == part.size()) return true;
  }
  return false;
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
  return a.size() == b.size() && containsNoCase(a, b);
}

std::string maskLine(std::string_view line)
{
  size_t colon = line.find(':');
  // The name as the header parser takes it: everything before the first ":".
  if (colon != std::string_view::npos && colon > 0 && is_secret_header(line.substr(0, colon)))
  {
    // Only the line end is kept after the mask: nothing of the value, whatever bytes it holds.
    size_t end = line.find_last_not_of("\r\n");
    std::string out(line.substr(0, colon));
    out += ": ***";
    out += line.substr(end == std::string_view::npos || end < colon ? line.size() : end + 1);
    return out;
  }
  return mask_query(line);
}
} // namespace

bool is_secret_header(std::string_view name)
{
  return equalsNoCase(name, "authorization") || equalsNoCase(name, "proxy-authorization") ||
         equalsNoCase(name, "cookie") || equalsNoCase(name, "set-cookie") || containsNoCase(name, "token") ||
         containsNoCase(name, "key") || containsNoCase(name, "secret");
}

std::string mask_query(std::string_view text)
{
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size())
  {
    size_t q = text.find('?', i);
    if (q == std::string_view::npos) q = text.size();
    out += text.substr(i, q - i);
    if (q == text.size()) break;
    out += '?';
    size_t end = text.find_first_of(" #\t\r\n", q + 1);
    if (end == std::string_view::npos) end = text.size();
    // Each part keeps its name; its value, or the whole part when it has no "=", becomes "***".
    std::string_view query = text.substr(q + 1, end - q - 1);
    while (!query.empty())
    {
      size_t amp = query.find_first_of("&;");
      std::string_view part = query.substr(0, amp);
      size_t eq = part.find('=');
      if (!part.empty())
        out += eq == std::string_view::npos ? std::string("***") : std::string(part.substr(0, eq + 1)) + "***";
      if (amp == std::string_view::npos) break;
      out += query[amp];
      query.remove_prefix(amp + 1);
    }
    i = end;
  }
  return out;
}

std::string mask_header_text(std::string_view text)
{
  std::string out;
  while (!text.empty())
  {
    size_t nl = text.find('\n');
    size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    out += maskLine(text.substr(0, len));
    text.remove_prefix(len);
  }
  return out;
}
} // namespace httprequests
