// Host lookups against the HTTP client's own DNS servers through c-ares, turned into fixed resolve entries.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

struct curl_slist;

// Why lookups ended before their answers.
enum class ZeDnsStop
{
  NONE,
  TIMED_OUT, // the time limit passed
  CANCELLED, // the cancel check said so
};

// Looks up the IPv4 addresses of each URL's host on `servers` (joined by ',' in their order), all at once on one
// channel, and returns one "host:port:address,address,..." entry per URL with the addresses in the answer's order:
// the URL's own port, else the TCP port of its scheme, else 443. Null when either set is empty, the resolver
// can't start or nothing resolved; a failed lookup is logged and adds nothing. The lookups wait at most limitMs
// (0: only the channel's own time-outs) and end as soon as cancelled returns true, which is asked about every
// 50 ms; both cancel the lookups left and give null, with the reason in *stop. The caller frees the list
// (curl_slist_free_all).
curl_slist *dns_resolve_cares(const std::set<std::string> &urls, const std::set<std::string> &servers,
                              uint32_t limitMs = 0, const std::function<bool()> &cancelled = nullptr,
                              ZeDnsStop *stop = nullptr);

// The host of `url` (without user-info and port, cut to 255 bytes) into `host`, which it returns; when the URL
// has a "://", the text before it (cut to 15 bytes) into `service`, which is left as it was otherwise.
const char *urlparse(const char *url, char (&host)[256], char (&service)[16]);
