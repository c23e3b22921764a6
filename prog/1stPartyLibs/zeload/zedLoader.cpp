// The downloader object: its setters, lists and registry, and the torrent session with its alert pump.
#include <zeload/zedLoader.h>
#include <zeload/zedProjectPoll.h>

#include <zenmo2/zeDebug.h>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/extensions/smart_ban.hpp>
#include <libtorrent/extensions/ut_metadata.hpp>
#include <libtorrent/extensions/ut_pex.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/session_stats.hpp>
#include <libtorrent/settings_pack.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <future>
#include <mutex>
#include <netdb.h>
#include <system_error>
#include <vector>

namespace lt = libtorrent;

void init_lt_settings_int(lt::settings_pack &pack, const LtSettingInt *rows, size_t count)
{
  for (size_t i = 0; i < count; i++) pack.set_int(rows[i].id, rows[i].value);
}

void init_lt_settings_bool(lt::settings_pack &pack, const LtSettingBool *rows, size_t count)
{
  for (size_t i = 0; i < count; i++) pack.set_bool(rows[i].id, rows[i].value);
}

// The times are 32-bit milliseconds that wrap after about 49.7 days, and one wrap is allowed for:
// a start of 4294967000 and a now of 2000 give 295 + 2000 = 2295 ms, so 2 seconds.
uint64_t zed_uptime_seconds(uint32_t now, uint32_t start)
{
  uint32_t elapsed = now >= start ? now - start : 0xFFFFFFFFu - start + now;
  return elapsed / 1000;
}

namespace
{
// The engine's request size, of peers and web seeds alike.
constexpr int BLOCK_SIZE = 16384;

// The session's rate limits are those of the engine's global peer class, which the engine leaves peers on the local
// network and loopback out of (they get its local class alone). A limit the player sets holds for every source:
// every address is put in the global class too; the local class keeps its other rules.
void limit_every_peer(lt::session &session)
{
  // The filter's flags are a bit mask with one bit for each peer class, so the class id is turned
  // into its bit before it is combined with them.
  const std::uint32_t global = std::uint32_t(1) << static_cast<std::uint32_t>(lt::session::global_peer_class_id);
  lt::ip_filter filter = session.get_peer_class_filter();
  // The exported ranges are a copy, so rules can be added to the filter while they are walked.
  // Combining with the old flags keeps the classes a range already had.
  const auto [v4, v6] = filter.export_filter();
  for (const auto &range : v4) filter.add_rule(range.first, range.last, range.flags | global);
  for (const auto &range : v6) filter.add_rule(range.first, range.last, range.flags | global);
  session.set_peer_class_filter(filter);
}

// Under a limit a peer keeps at least this many requests out: one arrives while the next is asked for.
constexpr int MIN_REQUESTS_OUT = 2;
// Under a limit a peer's request queue holds a second of its own speed (the engine's default is 3).
constexpr int LIMITED_QUEUE_SECONDS = 1;

// The engine hands a connection its share of the download limit once the whole of what it has asked for is covered,
// and a web seed reads each request at its source's speed before it waits for the limit to pay for it: under a limit
// a connection asks for at most half a second of it (the requests of a peer, a web seed's request), so that the rate
// holds over every few seconds and not only on average. Without a limit, the engine's own sizes.
void set_download_rate(lt::settings_pack &pack, uint32_t limit)
{
  pack.set_int(lt::settings_pack::download_rate_limit, int(limit));
  if (limit == 0)
  {
    // A settings pack changes only what it names, so the small sizes of an earlier limit would
    // stay in force if the defaults were not put back.
    const lt::settings_pack engine = lt::default_settings();
    for (const int name : {lt::settings_pack::request_queue_time, lt::settings_pack::max_out_request_queue,
                           lt::settings_pack::urlseed_max_request_bytes})
      pack.set_int(name, engine.get_int(name));
    return;
  }
  // A limit of 1048576 bytes a second gives 524288 here, so 32 requests of 16384 bytes and web
  // seed requests of 524288. A limit of 20000 gives 10000, less than one block, and the minimums
  // apply: 2 requests and 16384 bytes.
  const int halfSecond = int(limit / 2);
  pack.set_int(lt::settings_pack::request_queue_time, LIMITED_QUEUE_SECONDS);
  pack.set_int(lt::settings_pack::max_out_request_queue, std::max(MIN_REQUESTS_OUT, halfSecond / BLOCK_SIZE));
  pack.set_int(lt::settings_pack::urlseed_max_request_bytes, std::max(BLOCK_SIZE, halfSecond));
}
} // namespace

// Ownership goes to the caller; nothing here keeps the pointer.
IZenmo2Downloader *zenmo2_create_downloader()
{
  return new ZedLoader;
}

// The longest wait of the alert pump, in milliseconds. It also bounds how late the pump notices
// that statistics are due.
int ZedLoader::alertWaitMs = 100;

// A steady clock, so changes to the system time do not disturb the uptime. The cut to 32 bits
// makes the value wrap, which zed_uptime_seconds allows for.
uint32_t ZedLoader::monotonicMs()
{
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

ZedLoader::ZedLoader(const ZePath &configFolder) : sessionStart(monotonicMs()), storage(configFolder) {}

// The order matters: projects shut down while the session still runs, then the storage, then the
// pump and the session. The project objects themselves are released last, when no pump thread is
// left.
ZedLoader::~ZedLoader()
{
  for (auto &[key, project] : projects)
  {
    project->shutdown();
    project->shutdownActions();
  }
  storage.shutdown();
  if (session)
  {
    lt::settings_pack pack;
    // The wait for the session includes its last announcements to trackers; one-second timeouts
    // keep a silent tracker from holding up the release.
    pack.set_int(lt::settings_pack::tracker_completion_timeout, 1);
    pack.set_int(lt::settings_pack::tracker_receive_timeout, 1);
    pack.set_int(lt::settings_pack::stop_tracker_timeout, 1);
    session->apply_settings(std::move(pack));
    ZeDebug::out("Releasing LT session...");
    // The pump's thread uses the session, and its destructor posts a request to it, so it must end
    // while the session still exists.
    pump.reset();
    // After abort, the wait for the engine's threads moves from the session's destructor to that
    // of the proxy, so the reset below returns quickly.
    lt::session_proxy proxy = session->abort();
    session.reset();
    {
      lt::session_proxy waited = std::move(proxy);
    } // its destruction waits for the network thread
    ZeDebug::out("LT session deleted");
  }
  projects.clear();
}

// Gives false and leaves stats untouched when there is no session yet. The totals are those of the
// last statistics alert the pump took in, so they lag by about a second.
bool ZedLoader::getStats(Zenmo2DownloaderStats *stats)
{
  if (!stats) return false;
  lock.lock();
  bool live = session != nullptr;
  lock.unlock();
  if (!live) return false;
  stats->downloaded = downloadedPayload;
  stats->uploaded = uploadedPayload;
  stats->uptime = zed_uptime_seconds(clock(), sessionStart);
  return true;
}

void ZedLoader::enableStatsd()
{
  settings.statsd = true;
  ZeDebug::out("Enabled statsd in zeload");
}

void ZedLoader::addHttpSeed(const char *url, int32_t tier)
{
  if (!url || !url[0]) return;
  seeds.add(url, tier);
}

void ZedLoader::addHighbandHttpSeed(const char *url)
{
  if (!url || !url[0]) return;
  seeds.addHigh(url);
}

// Tier -1 is not 0, so getSeed, which skips only tier 0, can hand this seed out.
void ZedLoader::forceHttpSeed(const char *url)
{
  if (!url || !url[0]) return;
  seeds.addSeed(url, -1);
}

// Only stored: the ports are read when makeSessionParams runs, and a session already running keeps
// its own.
void ZedLoader::setLookupPorts(uint16_t first, uint16_t last)
{
  settings.firstPort = first;
  settings.lastPort = last;
}

// Null entries are skipped, and the set drops a URL that is already listed for the type.
void ZedLoader::addTrackers(TrackerType type, const char **urls, uint32_t count)
{
  if (!urls) return;
  lock.lock();
  for (uint32_t i = 0; i < count; i++)
    if (urls[i]) trackerLists[type].insert(urls[i]);
  lock.unlock();
}

// Returns a copy, so that the caller can walk it without the lock while addTrackers changes the
// list.
std::set<std::string> ZedLoader::trackers(TrackerType type)
{
  lock.lock();
  std::set<std::string> copy = trackerLists[type];
  lock.unlock();
  return copy;
}

ZedEndpoints ZedLoader::forcedPeers()
{
  lock.lock();
  ZedEndpoints copy = peers;
  lock.unlock();
  return copy;
}

void ZedLoader::setBalancerSpeeds(uint32_t minimum, uint32_t desired)
{
  settings.balancerMinSpeed = minimum;
  settings.balancerDesiredSpeed = desired;
}

void ZedLoader::setBalancerFirstForeignCheckTimeout(uint32_t seconds)
{
  // A timeout of 0 stands for the default of 60 seconds.
  settings.balancerFirstForeignCheckTimeout = seconds ? seconds : 60;
}

// The balancer must not aim for more than the download limit lets through. With a limit of 500000,
// a minimum of 200000 stays and a desired speed of 1000000 becomes 500000; a limit of 0 changes
// neither.
void ZedLoader::effectiveBalancerSpeeds(uint32_t &minimum, uint32_t &desired) const
{
  // Read once, so that both comparisons use the same limit even if it is changed meanwhile.
  uint32_t limit = settings.downloadLimit;
  minimum = settings.balancerMinSpeed;
  desired = settings.balancerDesiredSpeed;
  if (limit && limit < minimum) minimum = limit;
  if (limit && limit < desired) desired = limit;
}

// Shared by makeSessionParams and setSilentMode, so a new session and a switched one get the same
// limits. A silent limit of 0 does not mean unlimited: the normal download limit then holds.
void ZedLoader::limitsFor(lt::settings_pack &pack) const
{
  if (settings.silentMode)
  {
    uint32_t silent = settings.silentDownloadLimit;
    pack.set_int(lt::settings_pack::connections_limit, int(settings.silentConnectionsLimit));
    set_download_rate(pack, silent ? silent : settings.downloadLimit.load());
    return;
  }
  pack.set_int(lt::settings_pack::connections_limit, 50);
  set_download_rate(pack, settings.downloadLimit);
}

// Without a session nothing is lost, since the setters store their value first and
// makeSessionParams reads it later. That order also covers a session being made at the same
// moment: this waits for the lock, then applies the new value.
void ZedLoader::apply(const lt::settings_pack &pack)
{
  lock.lock();
  if (session) session->apply_settings(pack);
  lock.unlock();
}

void ZedLoader::setSilentMode(bool on)
{
  settings.silentMode = on;
  ZeDebug::out("Silent mode %s", on ? "on" : "off");
  lt::settings_pack pack;
  // Sets both the connections and the rate in either direction, so that switching off brings back
  // the 50 connections and the normal limit.
  limitsFor(pack);
  apply(pack);
}

// Only stored: a session in silent mode takes the new values at the next setSilentMode call.
void ZedLoader::setSilentModeSettings(uint32_t downloadLimit, uint32_t connectionsLimit)
{
  settings.silentDownloadLimit = downloadLimit;
  settings.silentConnectionsLimit = connectionsLimit;
}

// Takes a name or an address, but IPv4 only and just the first result; a host that does not
// resolve is dropped without a message. The lookup can block, so it is done before the lock is
// taken.
void ZedLoader::addPeer(const char *host, int32_t port)
{
  if (!host) return;
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return;
  char text[INET_ADDRSTRLEN] = "";
  // The cast holds because the hints restrict the results to AF_INET. The text is copied out
  // before the list is freed.
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr, text, sizeof(text));
  freeaddrinfo(found);
  lock.lock();
  peers.emplace(text, uint16_t(port));
  // The copy lets the projects connect without the lock being held. They get the full set of
  // peers, not only the new one.
  ZedEndpoints all = peers;
  lock.unlock();
  for (auto &[key, project] : projects) project->connectPeers(all);
}

void ZedLoader::setDHT(bool on)
{
  settings.dht = on;
  lt::settings_pack pack;
  pack.set_bool(lt::settings_pack::enable_dht, on);
  // The bootstrap node is needed only when DHT is switched on; makeSessionParams sets the same
  // node for a new session.
  if (on) pack.set_str(lt::settings_pack::dht_bootstrap_nodes, dhtRouter + ":6881");
  apply(pack);
}

void ZedLoader::setLSD(bool on)
{
  settings.lsd = on;
  lt::settings_pack pack;
  pack.set_bool(lt::settings_pack::enable_lsd, on);
  apply(pack);
}

void ZedLoader::setUTP(bool on)
{
  settings.utp = on;
  lt::settings_pack pack;
  pack.set_bool(lt::settings_pack::enable_outgoing_utp, on);
  pack.set_bool(lt::settings_pack::enable_incoming_utp, on);
  apply(pack);
}

void ZedLoader::setIncomingEncryption(bool forced)
{
  settings.forceIncomingEncryption = forced;
  lt::settings_pack pack;
  // The forced policy accepts encrypted connections only, while the enabled one also lets plain
  // ones in.
  pack.set_int(lt::settings_pack::in_enc_policy, forced ? lt::settings_pack::pe_forced : lt::settings_pack::pe_enabled);
  apply(pack);
}

void ZedLoader::setOutcomingEncryption(bool forced)
{
  settings.forceOutgoingEncryption = forced;
  lt::settings_pack pack;
  pack.set_int(lt::settings_pack::out_enc_policy,
               forced ? lt::settings_pack::pe_forced : lt::settings_pack::pe_enabled);
  apply(pack);
}

// The level goes to the engine unconverted, so it must be one of the engine's own enc_level
// values.
void ZedLoader::setEncryptionLevel(int32_t level)
{
  settings.encryptionLevel = level;
  lt::settings_pack pack;
  pack.set_int(lt::settings_pack::allowed_enc_level, level);
  apply(pack);
}

void ZedLoader::setPreferRc4(bool on)
{
  settings.preferRc4 = on;
  lt::settings_pack pack;
  pack.set_bool(lt::settings_pack::prefer_rc4, on);
  apply(pack);
}

void ZedLoader::setDownloadLimit(uint32_t limit)
{
  settings.downloadLimit = limit;
  // Limits are in bytes a second, and the log shows them in units of 1048576: 1572864 prints as
  // 1.50.
  ZeDebug::out("Set download limit to %u (%.2f MB/sec)", limit, double(limit) / 1048576);
  lt::settings_pack pack;
  set_download_rate(pack, limit);
  apply(pack);
}

void ZedLoader::setUploadLimit(uint32_t limit)
{
  settings.uploadLimit = limit;
  ZeDebug::out("Set upload limit to %u (%.2f MB/sec)", limit, double(limit) / 1048576);
  lt::settings_pack pack;
  // The engine takes 0 as no limit.
  pack.set_int(lt::settings_pack::upload_rate_limit, int(limit));
  apply(pack);
}

// A project is known by its name and folder together: a second call with the same pair gives back
// the first project and ignores the new cb. The loader owns the result, which lives until the
// loader is destroyed. A missing argument gives null.
IZenmo2DownloaderProject *ZedLoader::registerProject(const char *name, const char *folder,
                                                     IZenmo2DownloaderProjectCB *cb)
{
  if (!name || !name[0] || !folder || !folder[0] || !cb) return nullptr;
  Key key(name, ZePath(std::string(folder)));
  auto it = projects.find(key);
  if (it != projects.end()) return it->second.get();
  storage.loadProject(key.first);
  storage.registerFolder(key.second, key.first);
  // The callback object decides the kind of project, once, at registration.
  std::unique_ptr<ZedProject> project(cb->usePoll() ? new ZedProjectPoll(*this, key.first, key.second, cb)
                                                    : new ZedProject(*this, key.first, key.second, cb));
  // Taken before the move below, which leaves the unique_ptr empty.
  IZenmo2DownloaderProject *result = project.get();
  projects.emplace(std::move(key), std::move(project));
  return result;
}

// Builds the whole configuration from the stored settings, so every setter called before the first
// getSession takes effect here.
lt::session_params ZedLoader::makeSessionParams()
{
  lt::settings_pack pack;
  pack.set_str(lt::settings_pack::user_agent, "zeload/4.0.1.1");
  // The connection and download limits are missing from this table because they depend on silent
  // mode; limitsFor adds them below.
  const LtSettingInt ints[] = {
      {lt::settings_pack::mixed_mode_algorithm, lt::settings_pack::prefer_tcp},
      {lt::settings_pack::urlseed_wait_retry, 128},
      {lt::settings_pack::torrent_connect_boost, 16},
      {lt::settings_pack::peer_timeout, 90},
      {lt::settings_pack::peer_connect_timeout, 10},
      {lt::settings_pack::inactivity_timeout, 60},
      {lt::settings_pack::suggest_mode, lt::settings_pack::suggest_read_cache},
      {lt::settings_pack::handshake_timeout, 7},
      {lt::settings_pack::send_buffer_low_watermark, 2097152},
      {lt::settings_pack::send_buffer_watermark, 8388608},
      {lt::settings_pack::send_buffer_watermark_factor, 100},
      {lt::settings_pack::seed_choking_algorithm, lt::settings_pack::fastest_upload},
      {lt::settings_pack::connection_speed, 10},
      {lt::settings_pack::max_http_recv_buffer_size, 8388608},
      {lt::settings_pack::max_suggest_pieces, 15},
      {lt::settings_pack::dht_announce_interval, 600},
      {lt::settings_pack::unchoke_slots_limit, 16},
      {lt::settings_pack::connections_slack, 15},
      {lt::settings_pack::alert_queue_size, 10000},
      {lt::settings_pack::max_allowed_in_request_queue, 5000},
      {lt::settings_pack::upload_rate_limit, int32_t(settings.uploadLimit)},
      {lt::settings_pack::max_web_seed_connections, 8}, // 2.0 connects 3 by default; the balancer keeps up to 8
  };
  init_lt_settings_int(pack, ints, std::size(ints));
  const LtSettingBool bools[] = {
      {lt::settings_pack::announce_to_all_tiers, true},
      {lt::settings_pack::announce_to_all_trackers, true},
      {lt::settings_pack::anonymous_mode, false},
      {lt::settings_pack::strict_end_game_mode, false},
      {lt::settings_pack::enable_outgoing_utp, settings.utp},
      {lt::settings_pack::enable_incoming_utp, settings.utp},
  };
  init_lt_settings_bool(pack, bools, std::size(bools));
  limitsFor(pack);
  pack.set_int(lt::settings_pack::out_enc_policy,
               settings.forceOutgoingEncryption ? lt::settings_pack::pe_forced : lt::settings_pack::pe_enabled);
  pack.set_int(lt::settings_pack::in_enc_policy,
               settings.forceIncomingEncryption ? lt::settings_pack::pe_forced : lt::settings_pack::pe_enabled);
  pack.set_int(lt::settings_pack::allowed_enc_level, settings.encryptionLevel);
  pack.set_bool(lt::settings_pack::prefer_rc4, settings.preferRc4);
  // The engine does not post alerts of categories outside this mask, so a new branch in
  // lt_event_of works only if its category is included here.
  pack.set_int(lt::settings_pack::alert_mask, 0x40025B);
  uint16_t first = settings.firstPort, last = settings.lastPort;
  std::string port = std::to_string(first);
  pack.set_str(lt::settings_pack::listen_interfaces, "0.0.0.0:" + port + ",[::]:" + port);
  // The engine tries the next port after each failed bind, so this is the number of ports after
  // the first: 6881 to 6889 gives 8 retries. A last port not above the first gives none.
  pack.set_int(lt::settings_pack::max_retry_port_bind, last > first ? last - first : 0);
  pack.set_bool(lt::settings_pack::enable_dht, settings.dht);
  pack.set_str(lt::settings_pack::dht_bootstrap_nodes, dhtRouter + ":6881");
  pack.set_bool(lt::settings_pack::enable_lsd, settings.lsd);
  pack.set_bool(lt::settings_pack::enable_upnp, true);
  pack.set_bool(lt::settings_pack::enable_natpmp, true);
  // No default plug-ins: each is added once, by its setting.
  lt::session_params params(std::move(pack), {});
  // Puts the program's own disk layer, which shares disks with the loader, in place of the
  // engine's.
  params.disk_io_constructor = zed_disk_constructor(disks);
  return params;
}

// Makes the session at the first call and returns the same one afterwards. The reference is valid
// until the loader's destructor releases the session.
lt::session &ZedLoader::getSession()
{
  // Held through a guard: a session the engine refuses to make throws, and the next call tries again.
  std::lock_guard<ZeCriticalSection> hold(lock);
  if (!session)
  {
    session = std::make_unique<lt::session>(makeSessionParams());
    limit_every_peer(*session);
    // The engine offers a torrent to its plug-ins when the torrent is added, so they are all in
    // place before the session is handed out.
    if (settings.peerExchange) session->add_extension(&lt::create_ut_pex_plugin);
    if (settings.torrentExchange) session->add_extension(&lt::create_ut_metadata_plugin);
    session->add_extension(&lt::create_smart_ban_plugin);
    // The uptime counts from the making of the session, not of the loader.
    sessionStart = clock();
    // Started last, because its thread reads loader.session from its first step on.
    pump = std::make_unique<AlertPump>(*this);
    pump->start();
  }
  return *session;
}

// The caller must keep the future: destroying one from std::async waits for the task. An exception
// from getSession is stored in it and comes out at get. An empty future means that the session
// exists already or that no thread could be started.
std::future<void> ZedLoader::makeSessionAhead()
{
  {
    // Held for the check only. If another thread makes the session right after it, the task finds
    // it made, as getSession checks again.
    std::lock_guard<ZeCriticalSection> hold(lock);
    if (session) return {};
  }
  try
  {
    return std::async(std::launch::async, [this] { getSession(); });
  }
  catch (const std::system_error &e)
  {
    ZeDebug::out("The torrent session is made when first needed: no thread to make it ahead (%s)", e.what());
    return {};
  }
}

ZedLoader::AlertPump::~AlertPump()
{
  // Set before the alert is posted: a pump woken first could find the event unset and go back to a
  // full wait.
  stopEvent.set();
  // The pump looks at the stop event between two waits for alerts: an alert posted now ends its wait at once, so
  // that the release does not wait out the rest of the period.
  loader.session->post_session_stats();
  // The thread uses this object, the loader and the session, so none of them may go before it has
  // ended.
  doneEvent.wait(-1);
}

// The lock covers both the adding and the route. The pump needs it to deliver, so even the first
// alert of the new torrent finds its route. The route keeps a bare pointer, so events must live
// until dropRoute; a failed add leaves no route.
lt::torrent_handle ZedLoader::addTorrent(lt::add_torrent_params params, EventQueue &events, lt::error_code &ec)
{
  std::lock_guard<std::mutex> hold(routesLock);
  // getSession takes the loader's lock while routesLock is held; code that takes both must keep
  // this order, or two threads can block each other.
  lt::torrent_handle handle = getSession().add_torrent(std::move(params), ec);
  if (!ec) routes[handle] = &events;
  return handle;
}

// The pump pushes under the same lock, so once this returns it no longer touches the queue, which
// may then be destroyed.
void ZedLoader::dropRoute(const lt::torrent_handle &handle)
{
  std::lock_guard<std::mutex> hold(routesLock);
  routes.erase(handle);
}

namespace
{
// Events carry the engine's raw alert number as their type, so the build stops if the engine
// numbers one of these differently.
static_assert(lt::torrent_removed_alert::alert_type == 4 && lt::state_changed_alert::alert_type == 10 &&
              lt::tracker_error_alert::alert_type == 11 && lt::tracker_warning_alert::alert_type == 12 &&
              lt::tracker_reply_alert::alert_type == 15 && lt::hash_failed_alert::alert_type == 18 &&
              lt::piece_finished_alert::alert_type == 27 && lt::save_resume_data_alert::alert_type == 37 &&
              lt::save_resume_data_failed_alert::alert_type == 38 && lt::torrent_paused_alert::alert_type == 39 &&
              lt::torrent_resumed_alert::alert_type == 40 && lt::url_seed_alert::alert_type == 42 &&
              lt::file_error_alert::alert_type == 43 && lt::fastresume_rejected_alert::alert_type == 53 &&
              lt::cache_flushed_alert::alert_type == 58 && lt::peer_error_alert::alert_type == 22);

// The event of a torrent alert that a download action handles; false for the others.
bool lt_event_of(lt::alert *alert, LtEvent &event)
{
  // Set before the kind is known, so the event means something only when the result is true. Texts
  // are copied and resume data is moved out, because the alert dies at the pump's next pop_alerts.
  event.type = alert->type();
  if (auto *a = lt::alert_cast<lt::state_changed_alert>(alert))
  {
    // The meaning of index depends on the type: here the new state, for piece alerts the piece,
    // for a peer error the port.
    event.index = a->state;
    event.previous = a->prev_state;
  }
  else if (auto *a = lt::alert_cast<lt::piece_finished_alert>(alert))
    event.index = static_cast<int>(a->piece_index);
  else if (auto *a = lt::alert_cast<lt::hash_failed_alert>(alert))
    event.index = static_cast<int>(a->piece_index);
  else if (auto *a = lt::alert_cast<lt::save_resume_data_alert>(alert))
    event.params = std::make_shared<lt::add_torrent_params>(std::move(a->params));
  else if (auto *a = lt::alert_cast<lt::save_resume_data_failed_alert>(alert))
    event.text = a->error.message();
  else if (auto *a = lt::alert_cast<lt::fastresume_rejected_alert>(alert))
    event.text = a->error.message();
  else if (auto *a = lt::alert_cast<lt::file_error_alert>(alert))
  {
    // Only the number of the error is kept, not its category.
    event.error = a->error.value();
    event.text = a->filename();
  }
  else if (auto *a = lt::alert_cast<lt::url_seed_alert>(alert))
    event.text = a->server_url();
  else if (auto *a = lt::alert_cast<lt::peer_error_alert>(alert))
  {
    // Of a peer's errors only the empty piece, which a web seed sends in place of pad bytes.
    if (a->error != lt::errors::peer_sent_empty_piece) return false;
    // Address and port travel apart, in text and index, and together they tell which connection
    // sent the empty piece.
    event.text = a->endpoint.address().to_string();
    event.index = a->endpoint.port();
  }
  else
    return lt::alert_cast<lt::torrent_removed_alert>(alert) || lt::alert_cast<lt::torrent_paused_alert>(alert) ||
           lt::alert_cast<lt::torrent_resumed_alert>(alert) || lt::alert_cast<lt::cache_flushed_alert>(alert) ||
           lt::alert_cast<lt::tracker_reply_alert>(alert) || lt::alert_cast<lt::tracker_error_alert>(alert) ||
           lt::alert_cast<lt::tracker_warning_alert>(alert);
  // Reached by the kinds that fill in more than the type; those in the last branch are told by
  // their type alone.
  return true;
}

// These categories come too often for the log. They are left out of it only: a finished piece is
// still routed to its torrent.
constexpr lt::alert_category_t UNLOGGED =
    lt::alert_category::piece_progress | lt::alert_category::file_progress | lt::alert_category::block_progress;
} // namespace

// The thread's body: it asks for statistics, waits for alerts, logs them and passes each torrent's
// events to the queue that addTorrent registered. Handling an event is left to the queue's reader.
void ZedLoader::AlertPump::action()
{
  lt::session &session = *loader.session;
  // The position of a counter does not change while the program runs, so both are looked up once.
  const int received = lt::find_metric_idx("net.recv_payload_bytes");
  const int sent = lt::find_metric_idx("net.sent_payload_bytes");
  auto nextStats = std::chrono::steady_clock::now();
  std::vector<lt::alert *> alerts;
  while (!stopEvent.check())
  {
    if (std::chrono::steady_clock::now() >= nextStats)
    {
      session.post_session_stats();
      // Counted from the planned time and not from now, so that delays do not add up; after a long
      // stall the pump catches up with one request for each pass.
      nextStats += std::chrono::seconds(1);
    }
    // Returns at the timeout even without alerts, so the stop event and the statistics are looked
    // at regularly.
    session.wait_for_alert(std::chrono::milliseconds(alertWaitMs));
    // Replaces the contents of the vector; the pointers belong to the session and hold only until
    // the next call.
    session.pop_alerts(&alerts);
    for (lt::alert *alert : alerts)
    {
      if (auto *stats = lt::alert_cast<lt::session_stats_alert>(alert))
      {
        lt::span<const int64_t> counters = stats->counters();
        // The counters are totals since the session began, so they replace the stored values and
        // are not added to them.
        loader.downloadedPayload = counters[received];
        loader.uploadedPayload = counters[sent];
        continue;
      }
      if (!(alert->category() & UNLOGGED))
      {
        if (auto *seed = lt::alert_cast<lt::url_seed_alert>(alert))
          ZeDebug::out("LT: %s error %s", seed->server_url(), seed->error.message().c_str());
        else
          ZeDebug::out("LT: %s", alert->message().c_str());
      }
      // Only torrent alerts have a handle to route by; the others end with their log entry.
      auto *torrent = dynamic_cast<lt::torrent_alert *>(alert);
      LtEvent event;
      if (!torrent || !lt_event_of(alert, event)) continue;
      // Held through the push, so that dropRoute cannot return while its queue is still being
      // written to.
      std::lock_guard<std::mutex> hold(loader.routesLock);
      auto route = loader.routes.find(torrent->handle);
      // A torrent without a route, such as one already dropped, loses its event here.
      if (route != loader.routes.end()) route->second->push(std::move(event));
    }
  }
}
