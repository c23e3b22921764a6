// ZeUrl: a URL as plain text, its scheme, host, port and the rest found and replaced in place.
#pragma once

#include <string>

// For scheme://user@host:port/path?query#fragment the host is the text after "://" and any user-info up
// to the port's ':' or the first '/', '?' or '#'. Nothing is validated, decoded or normalised.
class ZeUrl
{
public:
  ZeUrl() = default;
  ZeUrl(const std::string &text) : url(text) {}

  const std::string &str() const { return url; }

  // The text before the first ':'; empty without one.
  std::string proto() const;
  std::string host() const;
  // The port's digits, or `def` when there are none.
  unsigned port(unsigned def) const;
  // The start of the URL up to the host's end.
  std::string site() const;
  // Everything after "://".
  std::string noProto() const;
  // From the host's end: the port with its ':', the path, the query and the fragment.
  std::string uri() const;
  // Both npos for an empty URL.
  void getHostPos(size_t &start, size_t &end) const;
  // The first digit of the port and the index after the last; both npos without digits.
  void getPortPos(size_t &start, size_t &end) const;

  // Replaces the text up to "://", or puts the scheme in front; "://" is added to it unless present.
  ZeUrl &setProto(const std::string &scheme);
  // These change nothing in an empty URL.
  ZeUrl &setHost(const std::string &host);
  ZeUrl &setSite(const std::string &site);
  ZeUrl &setUri(const std::string &uri);
  ZeUrl &setPort(unsigned port);

  // Joins a path part with one '/' between them when neither side has one; both are kept when both do.
  ZeUrl &append(const std::string &part);
  // Adds query parameters after '?' or '&'; they are not encoded here.
  ZeUrl &appendUri(const std::string &query);
  static ZeUrl combine(const ZeUrl &base, const std::string &part);
  // Letters, digits and '.' as they are, a space as '+', every other byte as "%xx" in lower-case hex.
  static std::string urlencode(const std::string &text);

private:
  // The port's ':' inside the host part, or npos.
  size_t portColon(size_t hostEnd) const;

  std::string url;
};
