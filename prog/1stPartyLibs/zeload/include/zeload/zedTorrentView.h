// What the torrent plug-ins see of their torrent: its state, its connections, its URL seeds and the few changes
// they make. ZedLtTorrentView wraps a libtorrent handle; the tests put a view of their own in its place.
#pragma once

#include <libtorrent/socket.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace libtorrent
{
class torrent_info;
}

// The URL seed the torrent engine is given for a seed folder (a URL ending in "/"). The engine appends a torrent's
// paths to a folder URL, except for a torrent of one file, whose URL it takes as the file's own URL (with a "/" at
// its end, it would append the torrent's name, which names the folder of that file): that torrent gets the folder
// URL joined with its one file's path, escaped. Without metadata, the folder URL.
std::string zed_url_seed_for(const std::string &folder, const libtorrent::torrent_info *info);

// Called on the torrent library's network thread only.
class ZedTorrentView
{
public:
  using State = libtorrent::torrent_status::state_t;

  // One connection, or the URL-seed connections of one seed summed.
  struct Peer
  {
    int32_t rate = 0;      // payload download rate, bytes per second
    bool urlSeed = false;  // a web seed or HTTP seed connection
    std::string_view url;  // a URL seed's URL, empty while unknown
    std::string_view host; // that URL's host
  };

  virtual ~ZedTorrentView() = default;
  virtual State state() = 0;
  // Valid until the view is next asked or changed.
  virtual const std::vector<Peer> &peers() = 0;
  virtual const std::set<std::string> &urlSeeds() = 0;
  virtual void addUrlSeed(const std::string &url) = 0;
  // Removes the URL seed; with `sharing`, also every other URL seed reached at the same address and port (whose
  // connections the view cannot tell apart), listed there.
  virtual void removeUrlSeed(const std::string &url, std::vector<std::string> *sharing = nullptr) = 0;
  virtual void addTracker(const std::string &url) = 0;
};

// The view of a libtorrent torrent. What it reads is kept for 500 ms, so the plug-ins of one torrent, which the
// library ticks one after the other once a second, share one reading of the peer list and the URL seeds. A web
// seed connection carries no URL in libtorrent 2.0, only its endpoint: the view maps endpoints to the URL seeds by
// their hosts' addresses, looked up off the network thread (IP literals at once), and sums the connections of
// seeds that share an address and port under the first of their URLs. Library errors are logged as "LT error: %s".
class ZedLtTorrentView final : public ZedTorrentView
{
public:
  explicit ZedLtTorrentView(const libtorrent::torrent_handle &handle);
  ~ZedLtTorrentView() override;

  State state() override;
  const std::vector<Peer> &peers() override;
  const std::set<std::string> &urlSeeds() override;
  void addUrlSeed(const std::string &url) override;
  void removeUrlSeed(const std::string &url, std::vector<std::string> *sharing = nullptr) override;
  void addTracker(const std::string &url) override;

  // The millisecond clock that ages a reading; the benchmark replaces it.
  uint64_t (*clock)() = &steadyMs;

  struct Lookups; // host lookups in flight, shared with the threads that make them

private:
  struct Seed
  {
    std::string url, host, key; // key: "host:port", what a lookup is filed under
    uint16_t port = 0;
    std::vector<libtorrent::tcp::endpoint> endpoints;
    bool resolved = false;
    uint64_t retryAt = 0; // a failed lookup is tried again from then on
    int32_t rate = -1;    // summed in the current reading; -1: not connected
  };

  static uint64_t steadyMs();
  // The state (and with `withPeers` the connections and URL seeds) read anew when older than 500 ms.
  void refresh(bool withPeers);
  // Seeds from `urls`, keeping what is known of the ones that stay.
  void rebuildSeeds();
  // Fills the endpoints of unresolved seeds from finished lookups and starts the ones due.
  void resolveSeeds(uint64_t now);
  // The index of the first seed reached at the endpoint, or -1.
  int seedAt(const libtorrent::tcp::endpoint &endpoint) const;
  bool shareEndpoint(const Seed &a, const Seed &b) const;

  libtorrent::torrent_handle handle;
  State current = libtorrent::torrent_status::checking_resume_data;
  std::set<std::string> urls;
  std::vector<Seed> seeds; // in URL order
  std::vector<libtorrent::peer_info> infos;
  std::vector<Peer> list;
  bool pending = false; // some seed is unresolved
  bool stateRead = false, peersRead = false;
  uint64_t stateAt = 0, peersAt = 0;
  std::shared_ptr<Lookups> lookups;
};
