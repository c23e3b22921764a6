// ZeUrl: finding the parts of a URL in its text, replacing them, joining paths and queries, encoding values.
#include <zenmo2/zeUrl.h>

#include <cstdint>

namespace
{
// Works on the URL as plain text: no parsed parts are stored, so each getter scans the string
// again and sees what the setters changed. getHostPos() is the base, as the host's start and end
// also delimit the site, the port and the rest. Positions found before an edit no longer hold
// after it. Setters return the object itself, so calls can be chained.
const size_t npos = std::string::npos;

inline bool isDigit(char c)
{
  return c >= '0' && c <= '9';
}
} // namespace

void ZeUrl::getHostPos(size_t &start, size_t &end) const
{
  if (url.empty())
  {
    start = end = npos;
    return;
  }
  size_t scheme = url.find("://");
  size_t authority = scheme == npos ? 0 : scheme + 3;
  // Bounding the authority first keeps an '@' or ':' in the path or query from being taken for
  // part of the host.
  size_t authorityEnd = url.find_first_of("/?#", authority);
  if (authorityEnd == npos) authorityEnd = url.size();
  // User-info ends at the last '@' before the path.
  start = authority;
  for (size_t i = authorityEnd; i > authority; i--)
    if (url[i - 1] == '@')
    {
      start = i;
      break;
    }
  // Searching from the host's start skips the colon between user and password. If there is none,
  // npos is the largest size_t and the authority's end is used.
  size_t colon = url.find(':', start);
  end = colon < authorityEnd ? colon : authorityEnd;
}

size_t ZeUrl::portColon(size_t hostEnd) const
{
  return hostEnd < url.size() && url[hostEnd] == ':' ? hostEnd : npos;
}

void ZeUrl::getPortPos(size_t &start, size_t &end) const
{
  size_t hostStart, hostEnd;
  getHostPos(hostStart, hostEnd);
  size_t colon = url.empty() ? npos : portColon(hostEnd);
  start = end = npos;
  if (colon == npos) return;
  size_t last = colon + 1;
  while (last < url.size() && isDigit(url[last])) last++;
  // A colon without digits counts as no port, so port() returns its default.
  if (last == colon + 1) return;
  start = colon + 1;
  end = last;
}

std::string ZeUrl::proto() const
{
  size_t colon = url.find(':');
  return colon == npos ? std::string() : url.substr(0, colon);
}

std::string ZeUrl::host() const
{
  if (url.empty()) return std::string();
  size_t start, end;
  getHostPos(start, end);
  return url.substr(start, end - start);
}

unsigned ZeUrl::port(unsigned def) const
{
  size_t start, end;
  getPortPos(start, end);
  if (start == npos) return def;
  uint64_t value = 0;
  for (size_t i = start; i < end; i++)
  {
    // The check after each digit keeps the value within 32 bits before the next multiplication, so
    // no number of digits can overflow the 64-bit sum.
    value = value * 10 + unsigned(url[i] - '0');
    if (value > UINT32_MAX) return def; // no port is that large
  }
  return unsigned(value);
}

std::string ZeUrl::site() const
{
  if (url.empty()) return std::string();
  size_t start, end;
  getHostPos(start, end);
  // Includes the scheme and user-info but stops before the port.
  return url.substr(0, end);
}

std::string ZeUrl::noProto() const
{
  size_t scheme = url.find("://");
  return scheme == npos ? url : url.substr(scheme + 3);
}

std::string ZeUrl::uri() const
{
  if (url.empty()) return std::string();
  size_t start, end;
  getHostPos(start, end);
  return url.substr(end);
}

ZeUrl &ZeUrl::setProto(const std::string &scheme)
{
  std::string head = scheme;
  // The scheme may be given with or without its "://".
  if (head.size() < 3 || head.compare(head.size() - 3, 3, "://") != 0) head += "://";
  size_t sep = url.find("://");
  if (sep == npos)
    url.insert(0, head);
  else
    url.replace(0, sep + 3, head);
  return *this;
}

ZeUrl &ZeUrl::setHost(const std::string &host)
{
  if (url.empty()) return *this;
  size_t start, end;
  getHostPos(start, end);
  url.replace(start, end - start, host);
  return *this;
}

ZeUrl &ZeUrl::setSite(const std::string &site)
{
  if (url.empty()) return *this;
  size_t start, end;
  getHostPos(start, end);
  url.replace(0, end, site);
  return *this;
}

ZeUrl &ZeUrl::setUri(const std::string &uri)
{
  if (url.empty()) return *this;
  size_t start, end;
  getHostPos(start, end);
  url.replace(end, npos, uri);
  return *this;
}

ZeUrl &ZeUrl::setPort(unsigned port)
{
  if (url.empty()) return *this;
  size_t start, end;
  getHostPos(start, end);
  std::string digits = std::to_string(port);
  size_t colon = portColon(end);
  if (colon == npos)
  {
    url.insert(end, ":" + digits);
    return *this;
  }
  // The digits after an existing ':' are replaced, or put right after it when there are none.
  size_t last = colon + 1;
  while (last < url.size() && isDigit(url[last])) last++;
  url.replace(colon + 1, last - colon - 1, digits);
  return *this;
}

ZeUrl &ZeUrl::append(const std::string &part)
{
  if (part.empty()) return *this;
  // A slash is added only when neither side has one. If both do, both stay: "a/" and "/b" give
  // "a//b".
  if (!url.empty() && url.back() != '/' && part[0] != '/') url += '/';
  url += part;
  return *this;
}

ZeUrl &ZeUrl::appendUri(const std::string &query)
{
  if (query.empty()) return *this;
  if (!url.empty() && url.back() != '?' && url.back() != '&') url += url.find('?') == npos ? '?' : '&';
  url += query;
  return *this;
}

ZeUrl ZeUrl::combine(const ZeUrl &base, const std::string &part)
{
  ZeUrl joined(base);
  joined.append(part);
  return joined;
}

std::string ZeUrl::urlencode(const std::string &text)
{
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text)
  {
    // Unsigned, so that bytes above 127 give a table index from 0 to 15.
    unsigned char c = (unsigned char)ch;
    // Only ASCII letters, digits and '.' pass unchanged. A space becomes '+' and all other bytes,
    // '-' and '_' among them, are escaped: "a b-c" gives "a+b%2dc".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(ch) || c == '.')
      out += ch;
    else if (c == ' ')
      out += '+';
    else
    {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}
