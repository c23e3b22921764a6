// The downloader object: settings, HTTP seeds, trackers, forced peers, the file database, the project registry
// and the torrent session shared by every project.
#pragma once

#include <zeload/zedDisk.h>
#include <zeload/zedHttpSeeds.h>
#include <zeload/zedProject.h>
#include <zeload/zedStorage.h>
#include <zeload/zenmo2Downloader.h>
#include <zenmo2/zeBetterThread.h>
#include <zenmo2/zeCriticalSection.h>

#include <libtorrent/torrent_handle.hpp>

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <string>
#include <utility>

namespace libtorrent
{
struct session;
struct session_params;
struct settings_pack;
} // namespace libtorrent

// One row of a settings table: a libtorrent setting id and its value.
struct LtSettingInt
{
  int32_t id;
  int32_t value;
};
struct LtSettingBool
{
  int32_t id;
  bool value;
};
// Applies the rows in order.
void init_lt_settings_int(libtorrent::settings_pack &pack, const LtSettingInt *rows, size_t count);
void init_lt_settings_bool(libtorrent::settings_pack &pack, const LtSettingBool *rows, size_t count);

// Seconds between two readings of the 32-bit millisecond clock, across its wrap.
uint64_t zed_uptime_seconds(uint32_t now, uint32_t start);

class ZedLoader final : public IZenmo2Downloader
{
public:
  enum TrackerType : int32_t
  {
    TRACKERS_GLOBAL = 0,
    TRACKERS_LOCAL = 1,
    TRACKERS_SEEDER = 2,
  };

  // The settings; each written only by its setter, read by the download actions as single words.
  struct Settings
  {
    std::atomic<uint16_t> firstPort{27032};
    std::atomic<uint16_t> lastPort{27042};
    std::atomic<bool> dht{true};
    std::atomic<bool> lsd{true};
    std::atomic<bool> peerExchange{true};
    std::atomic<bool> trackerExchange{false};
    std::atomic<bool> torrentExchange{true};
    std::atomic<bool> utp{true};
    std::atomic<bool> forceIncomingEncryption{false};
    std::atomic<bool> forceOutgoingEncryption{false};
    std::atomic<int32_t> encryptionLevel{3};
    std::atomic<bool> preferRc4{false};
    std::atomic<uint32_t> balancerMinSpeed{0};
    std::atomic<uint32_t> balancerDesiredSpeed{0};
    std::atomic<uint32_t> balancerForeignCdnTimeout{300};
    std::atomic<uint32_t> balancerFirstForeignCheckTimeout{60};
    std::atomic<uint32_t> downloadLimit{0};
    std::atomic<uint32_t> uploadLimit{0};
    std::atomic<bool> statsd{false};
    std::atomic<bool> silentMode{false};
    std::atomic<uint32_t> silentDownloadLimit{0};
    std::atomic<uint32_t> silentConnectionsLimit{50};
  };

  // The file database under `configFolder` (see ZedStorage).
  explicit ZedLoader(const ZePath &configFolder = zed_config_folder());
  // Stops every project's actions, shuts the database down, releases the session, then deletes the projects.
  ~ZedLoader();
  ZedLoader(const ZedLoader &) = delete;
  ZedLoader &operator=(const ZedLoader &) = delete;

  void free() override { delete this; }
  bool getStats(Zenmo2DownloaderStats *stats) override;
  void enableStatsd() override;
  void addHttpSeed(const char *url, int32_t tier) override;
  void addHighbandHttpSeed(const char *url) override;
  void forceHttpSeed(const char *url) override;
  void setLookupPorts(uint16_t first, uint16_t last) override;
  void setTrackers(const char **urls, uint32_t count) override { addTrackers(TRACKERS_GLOBAL, urls, count); }
  void setLocalTrackers(const char **urls, uint32_t count) override { addTrackers(TRACKERS_LOCAL, urls, count); }
  void setSeedTrackers(const char **urls, uint32_t count) override { addTrackers(TRACKERS_SEEDER, urls, count); }
  void setBalancerSpeeds(uint32_t minimum, uint32_t desired) override;
  void setBalancerForeignCdnTimeout(uint32_t seconds) override { settings.balancerForeignCdnTimeout = seconds; }
  void setBalancerFirstForeignCheckTimeout(uint32_t seconds) override;
  void setSilentMode(bool on) override;
  void setSilentModeSettings(uint32_t downloadLimit, uint32_t connectionsLimit) override;
  void addPeer(const char *host, int32_t port) override;
  void setDHT(bool on) override;
  void setLSD(bool on) override;
  void setPeerExchange(bool on) override { settings.peerExchange = on; }
  void setTorrentExchange(bool on) override { settings.torrentExchange = on; }
  void setTrackerExchange(bool on) override { settings.trackerExchange = on; }
  void setUTP(bool on) override;
  void setIncomingEncryption(bool forced) override;
  void setOutcomingEncryption(bool forced) override;
  void setEncryptionLevel(int32_t level) override;
  void setPreferRc4(bool on) override;
  void setDownloadLimit(uint32_t limit) override;
  void setUploadLimit(uint32_t limit) override;
  IZenmo2DownloaderProject *registerProject(const char *name, const char *folder,
                                            IZenmo2DownloaderProjectCB *cb) override;

  // The torrent session, made from the settings on the first call.
  libtorrent::session &getSession();
  // Makes the session on a thread of its own when none exists yet, so that the caller's work goes on meanwhile; the
  // future ends once it exists (invalid when it already did, or when no thread could be had: getSession then makes
  // it when it is first asked for). getSession waits for a making under way.
  std::future<void> makeSessionAhead();
  // The parameters the session is made from: the settings pack, no default plug-ins and the disk object.
  libtorrent::session_params makeSessionParams();
  // The balancer's minimum and desired speeds, each capped by a non-zero download limit.
  void effectiveBalancerSpeeds(uint32_t &minimum, uint32_t &desired) const;
  // Adds the torrent with its alerts routed to `events`: the route exists before the router can look for it.
  libtorrent::torrent_handle addTorrent(libtorrent::add_torrent_params params, EventQueue &events,
                                        libtorrent::error_code &ec);
  // Stops routing the torrent's alerts; later ones are only logged.
  void dropRoute(const libtorrent::torrent_handle &handle);
  // Copies under the lock, for a starting torrent.
  std::set<std::string> trackers(TrackerType type);
  ZedEndpoints forcedPeers();

  using Key = std::pair<std::string, ZePath>;
  std::map<Key, std::unique_ptr<ZedProject>> projects;
  ZeCriticalSection lock; // recursive: the session's creation, the lists and the peers
  std::unique_ptr<libtorrent::session> session;
  // What the session's disk object serves: a project registers its storage here just before adding its torrent.
  std::shared_ptr<ZedDiskRegistry> disks = std::make_shared<ZedDiskRegistry>();
  ZedEndpoints peers;
  std::set<std::string> trackerLists[3];
  std::atomic<uint32_t> sessionStart;
  ZedHttpSeeds seeds; // under its own lock
  ZedStorage storage;
  Settings settings;
  std::string dhtRouter = "router.bittorrent.com"; // the DHT bootstrap host, port 6881
  // The 32-bit millisecond clock; tests replace it.
  uint32_t (*clock)() = &monotonicMs;

  // Counters of the session's statistics, 0 until the first answer.
  std::atomic<int64_t> downloadedPayload{0}, uploadedPayload{0};
  // The longest the alert pump waits for an alert before it looks at the clock for the statistics again: their
  // once-a-second request needs a look at least this often; tests raise it.
  static int alertWaitMs;

private:
  // Takes the session's alerts: logs them, feeds the statistics asked for once a second, and hands each torrent
  // alert an action handles to the queue of the action owning its torrent.
  class AlertPump : public ZeBetterThread
  {
  public:
    explicit AlertPump(ZedLoader &loader) : ZeBetterThread("ZedLoader"), loader(loader) {}
    ~AlertPump() override;
    void action() override;
    ZedLoader &loader;
  };

  static uint32_t monotonicMs();
  void addTrackers(TrackerType type, const char **urls, uint32_t count);
  // The connection and download limits of the current mode.
  void limitsFor(libtorrent::settings_pack &pack) const;
  // Applies to a live session; nothing without one.
  void apply(const libtorrent::settings_pack &pack);

  std::unique_ptr<AlertPump> pump;
  // Torrents to the queues of their actions; a handle's owner-based hash and `==` stay valid after removal.
  std::mutex routesLock;
  std::unordered_map<libtorrent::torrent_handle, EventQueue *> routes;
};
