// The plug-ins' view of a libtorrent torrent: readings kept for one tick, URL seeds mapped to their endpoints.
#include <zeload/zedTorrentView.h>

#include <zenmo2/zeDebug.h>
#include <zenmo2/zeUrl.h>

#include <libtorrent/announce_entry.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/torrent_info.hpp>

#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace lt = libtorrent;

namespace
{
// Gives plug-ins a torrent's state, peers and URL seeds without asking libtorrent on every call.
// The getters go through refresh(), which reuses a reading for READING_MS. Connections to HTTP
// seeds are matched to URLs by endpoint and their rates summed per seed. Host names are looked up
// on detached threads, whose results resolveSeeds() collects from the shared Lookups on a later
// refresh. Adding or removing a URL seed clears peersRead, so the next peer reading is fresh.
constexpr uint64_t READING_MS = 500;
constexpr uint64_t RETRY_LOOKUP_MS = 60000;

// The addresses of host at port; empty when it does not resolve. Blocks: called off the network thread, or with
// `numericOnly` for an IP literal.
std::vector<lt::tcp::endpoint> resolve(const std::string &host, uint16_t port, bool numericOnly)
{
  std::vector<lt::tcp::endpoint> found;
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = numericOnly ? AI_NUMERICHOST : 0;
  addrinfo *list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return found;
  for (addrinfo *a = list; a; a = a->ai_next)
  {
    lt::tcp::endpoint endpoint;
    if (a->ai_addrlen > endpoint.capacity()) continue;
    memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
    endpoint.resize(a->ai_addrlen);
    // No service is passed to getaddrinfo, so the port has to be filled in here.
    endpoint.port(port);
    found.push_back(endpoint);
  }
  freeaddrinfo(list);
  return found;
}

bool is_ip_literal(const std::string &host)
{
  lt::error_code ec;
  lt::make_address(host, ec);
  return !ec;
}

// Logs a library error of a handle call.
void log_lt_error(const std::exception &e)
{
  ZeDebug::out("LT error: %s", e.what());
}
} // namespace

// Lookups by "host:port": started on a detached thread each, so that a view destroyed meanwhile never waits.
struct ZedLtTorrentView::Lookups
{
  std::mutex lock;
  std::set<std::string> running;
  std::map<std::string, std::vector<lt::tcp::endpoint>> done; // empty: failed
};

uint64_t ZedLtTorrentView::steadyMs()
{
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

ZedLtTorrentView::ZedLtTorrentView(const lt::torrent_handle &handle)
    : handle(handle), lookups(std::make_shared<Lookups>())
{
}

ZedLtTorrentView::~ZedLtTorrentView() = default;

// State and peers have separate ages, so state() alone doesn't pay for a peer reading. If
// libtorrent throws, the old list stays and peersAt isn't moved, so the next peers() call tries
// again at once.
void ZedLtTorrentView::refresh(bool withPeers)
{
  uint64_t now = clock();
  try
  {
    if (!stateRead || now - stateAt >= READING_MS)
    {
      current = handle.status({}).state;
      stateRead = true;
      stateAt = now;
    }
    if (!withPeers || (peersRead && now - peersAt < READING_MS)) return;
    handle.get_peer_info(infos);
    std::set<std::string> seen = handle.url_seeds();
    if (seen != urls)
    {
      urls.swap(seen);
      rebuildSeeds();
    }
  }
  catch (const std::exception &e)
  {
    log_lt_error(e);
    return;
  }
  peersRead = true;
  peersAt = now;
  if (pending) resolveSeeds(now);

  list.clear();
  // -1 marks a seed with no connection, which is left out of the list; 0 is a connected seed that
  // sends nothing.
  for (Seed &seed : seeds) seed.rate = -1;
  int32_t unknown = -1;
  for (const lt::peer_info &info : infos)
  {
    if (!(info.connection_type & (lt::peer_info::web_seed | lt::peer_info::http_seed)))
    {
      list.push_back({info.payload_down_speed, false, {}, {}});
      continue;
    }
    int index = seedAt(info.ip);
    int32_t &sum = index < 0 ? unknown : seeds[size_t(index)].rate;
    // Two connections of one seed at 100 and 50 take the sum from -1 to 100 to 150.
    sum = (sum < 0 ? 0 : sum) + info.payload_down_speed;
  }
  for (const Seed &seed : seeds)
    if (seed.rate >= 0) list.push_back({seed.rate, true, seed.url, seed.host});
  if (unknown >= 0) list.push_back({unknown, true, {}, {}});
}

// Walks urls and the old seeds side by side, both in URL order, and moves over the seeds that
// remain, so their endpoints and retry times survive. With old a, c and new b, c, a is dropped, b
// is built and c is kept.
void ZedLtTorrentView::rebuildSeeds()
{
  std::vector<Seed> next;
  next.reserve(urls.size());
  auto old = seeds.begin();
  for (const std::string &url : urls)
  {
    while (old != seeds.end() && old->url < url) ++old;
    if (old != seeds.end() && old->url == url)
    {
      next.push_back(std::move(*old));
      continue;
    }
    Seed seed;
    ZeUrl parsed(url);
    seed.url = url;
    seed.host = parsed.host();
    std::string bare = seed.host;
    // Brackets belong to the URL form of an IPv6 address; the lookup wants "::1", not "[::1]".
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    seed.port = uint16_t(parsed.port(parsed.proto() == "https" ? 443 : 80));
    seed.key = bare + ":" + std::to_string(seed.port);
    if (is_ip_literal(bare))
    {
      seed.endpoints = resolve(bare, seed.port, true);
      seed.resolved = true;
    }
    next.push_back(std::move(seed));
  }
  seeds.swap(next);
  pending = false;
  for (const Seed &seed : seeds) pending = pending || !seed.resolved;
}

// Takes a finished lookup, waits out a failed one or starts a new one for each unresolved seed.
// pending stays true while one is left, so refresh() keeps calling.
void ZedLtTorrentView::resolveSeeds(uint64_t now)
{
  pending = false;
  std::lock_guard<std::mutex> guard(lookups->lock);
  for (Seed &seed : seeds)
  {
    if (seed.resolved) continue;
    auto done = lookups->done.find(seed.key); // kept: seeds at one host and port share it
    if (done != lookups->done.end() && !done->second.empty())
    {
      seed.endpoints = done->second;
      seed.resolved = true;
      continue;
    }
    pending = true;
    if (done != lookups->done.end()) // failed: tried again a minute later
    {
      // The wait starts when the failure is first seen: at 5000 ms, retryAt becomes 65000, and
      // from then on the failed result is erased and the host looked up again.
      if (!seed.retryAt) seed.retryAt = now + RETRY_LOOKUP_MS;
      if (now < seed.retryAt) continue;
      lookups->done.erase(done);
    }
    else if (now < seed.retryAt) // no thread could be started
      continue;
    seed.retryAt = 0;
    if (lookups->running.count(seed.key)) continue;
    std::string host = seed.key.substr(0, seed.key.rfind(':'));
    try
    {
      // The thread gets copies and the shared Lookups, not the view or a seed, as either may be
      // gone before getaddrinfo returns.
      std::thread(
          [shared = lookups, key = seed.key, host, port = seed.port]
          {
            std::vector<lt::tcp::endpoint> found = resolve(host, port, false);
            std::lock_guard<std::mutex> guard(shared->lock);
            shared->running.erase(key);
            shared->done[key] = std::move(found);
          })
          .detach();
      // The guard is still held, so the thread can't erase the key before it is inserted; the
      // other order would leave it in running and block later lookups.
      lookups->running.insert(seed.key);
    }
    catch (const std::system_error &e) // no thread now: tried again later
    {
      seed.retryAt = now + RETRY_LOOKUP_MS;
      ZeDebug::out("Couldn't look up HTTP seed host %s: %s", host.c_str(), e.what());
    }
  }
}

// The first match wins, so seeds that share an endpoint have their whole rate credited to the
// first in URL order.
int ZedLtTorrentView::seedAt(const lt::tcp::endpoint &endpoint) const
{
  for (size_t i = 0; i < seeds.size(); i++)
    for (const lt::tcp::endpoint &e : seeds[i].endpoints)
      if (e == endpoint) return int(i);
  return -1;
}

// Equal keys count even before a lookup is done; comparing endpoints also catches different host
// names at one address and port.
bool ZedLtTorrentView::shareEndpoint(const Seed &a, const Seed &b) const
{
  if (a.key == b.key) return true;
  for (const lt::tcp::endpoint &x : a.endpoints)
    for (const lt::tcp::endpoint &y : b.endpoints)
      if (x == y) return true;
  return false;
}

ZedTorrentView::State ZedLtTorrentView::state()
{
  refresh(false);
  return current;
}

const std::vector<ZedTorrentView::Peer> &ZedLtTorrentView::peers()
{
  refresh(true);
  return list;
}

const std::set<std::string> &ZedLtTorrentView::urlSeeds()
{
  refresh(true);
  return urls;
}

// Only a one-file torrent with a URL ending in "/" gets its file path added, percent-encoded: "a
// b.iso" becomes "a%20b.iso", as a space is 0x20. Before the metadata is there, info is null and
// the URL is returned as given.
std::string zed_url_seed_for(const std::string &folder, const lt::torrent_info *info)
{
  if (!info || info->num_files() != 1 || folder.empty() || folder.back() != '/') return folder;
  static const char HEX[] = "0123456789ABCDEF";
  std::string url = folder;
  for (unsigned char c : info->orig_files().file_path(lt::file_index_t(0), ""))
  {
    const bool plain = isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain)
      url += char(c);
    else
      url.append({'%', HEX[c >> 4], HEX[c & 15]});
  }
  return url;
}

void ZedLtTorrentView::addUrlSeed(const std::string &url)
{
  try
  {
    std::shared_ptr<const lt::torrent_info> info = handle.torrent_file();
    handle.add_url_seed(zed_url_seed_for(url, info.get()));
  }
  catch (const std::exception &e)
  {
    log_lt_error(e);
    return;
  }
  peersRead = false; // read again: the torrent may keep the URL with a "/" added
}

// Removes url and, if sharing is given, also the other seeds at the same endpoint, whose URLs are
// returned there. Works from the last reading of urls and seeds.
void ZedLtTorrentView::removeUrlSeed(const std::string &url, std::vector<std::string> *sharing)
{
  // A multi-file torrent keeps a URL seed with a "/" added; a torrent of one file keeps its file's URL.
  std::string stored = url;
  if (!urls.count(url))
  {
    std::shared_ptr<const lt::torrent_info> info;
    try
    {
      info = handle.torrent_file();
    }
    catch (const std::exception &e)
    {
      log_lt_error(e);
    }
    const std::string file = zed_url_seed_for(url, info.get());
    if (urls.count(url + "/"))
      stored = url + "/";
    else if (urls.count(file))
      stored = file;
  }
  std::vector<std::string> gone{stored};
  if (sharing)
  {
    sharing->clear();
    const Seed *self = nullptr;
    for (const Seed &seed : seeds) self = seed.url == stored ? &seed : self;
    for (const Seed &seed : seeds)
      if (self && &seed != self && shareEndpoint(*self, seed)) sharing->push_back(seed.url);
    gone.insert(gone.end(), sharing->begin(), sharing->end());
  }
  for (const std::string &u : gone)
  {
    try
    {
      handle.remove_url_seed(u);
    }
    catch (const std::exception &e)
    {
      log_lt_error(e);
    }
    // Dropped even if libtorrent threw; the next reading puts back whatever the torrent still has.
    urls.erase(u);
  }
  // Needed here because refresh() rebuilds seeds only when urls differs from the torrent's own
  // set.
  rebuildSeeds();
  peersRead = false;
}

void ZedLtTorrentView::addTracker(const std::string &url)
{
  try
  {
    handle.add_tracker(lt::announce_entry(url));
  }
  catch (const std::exception &e)
  {
    log_lt_error(e);
  }
}
