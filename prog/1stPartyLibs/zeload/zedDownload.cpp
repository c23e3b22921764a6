// The download action: its set-up, the preparation of the files and the 50 ms run loop.
#include "zedLtCall.h"

#include <zeload/zedDownload.h>
#include <zeload/zedDownloadStats.h>
#include <zeload/zedResume.h>
#include <zeload/zedUtils.h>

#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/session.hpp>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <malloc.h>

namespace lt = libtorrent;

uint32_t ZedProject::Download::resumeSavePeriodMs = 30000;
uint32_t ZedProject::Download::stallTimeoutMs = 10000;

namespace
{
// A dropped URL seed waits 1 s before its first retry, twice as long after each further failure, 16 s at most:
// one wrong answer costs a second, a seed that keeps failing costs little.
constexpr uint32_t SEED_RETRY_FIRST_MS = 1000;
constexpr int SEED_RETRY_DOUBLINGS = 4;
// The run loop's period: the torrent's alerts are handled within it.
constexpr uint32_t TICK_MS = 50;
// The period of the status checks: progress and network status reach the client once a second.
constexpr uint32_t STATUS_PERIOD_MS = 1000;
// The status checks that see a torrent finished or seeding while the project still shows downloading before its
// completion is forced: the engine's own finished alert has five seconds to come first.
constexpr int FINISHED_CHECKS_TO_FORCE = 6;
// How long a restart waits for the refused torrent's storage to go (it may still be checking the files): a check
// ends at its next piece, and a disk that hangs longer does not hold the restart.
constexpr uint32_t REFUSED_STORAGE_WAIT_MS = 5000;
// The engine's highest file priority: a pack priority above it is applied as it.
constexpr uint32_t TOP_PRIORITY = 7;
} // namespace

void ZedTicker::start(uint32_t periodMs)
{
  period = std::chrono::milliseconds(periodMs);
  next = std::chrono::steady_clock::now() + period;
}

bool ZedTicker::due()
{
  const auto now = std::chrono::steady_clock::now();
  if (now < next) return false;
  next += period;
  if (next < now) next = now + period; // a late check starts a new period rather than catching up
  return true;
}

void ZedTicker::wait(const ZeEvent &stop)
{
  const auto now = std::chrono::steady_clock::now();
  if (now < next) stop.wait(int(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()) + 1);
  due();
}

void ZedTicker::wait(EventQueue &events)
{
  const auto now = std::chrono::steady_clock::now();
  if (now < next && events.wait(int(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()) + 1))
    return;
  due();
}

ZedProject::Download::Download(ZedProject &project, ZedStorage &database)
    : Download(project, database, "Files download")
{
}

ZedProject::Download::Download(ZedProject &project, ZedStorage &database, const std::string &name)
    : Action(project, name), storage(database)
{
}

ZedProject::Download::~Download()
{
  if (torrentHandle.is_valid()) project.downloader.dropRoute(torrentHandle);
}

bool ZedProject::Download::init()
{
  if (!Action::init()) return false;
  ZedZep &zep = project.zep;
  if (zep.project.empty() || zep.version.empty())
  {
    ZeDebug::out("Couldn't get project or version from %s", project.zepPath.str().c_str());
    return false;
  }
  // In mapped memory of its own: a heap block this large, once freed, raises the allocator's trim threshold to twice
  // its size, and each thread's arena then keeps that much of its free top resident.
  ZeFileBytes bytes;
  if (!ZeFs::loadFile(project.zepPath, bytes))
  {
    ZeDebug::out("Couldn't read file %s", project.zepPath.str().c_str());
    return false;
  }
  lt::error_code ec;
  // The engine's default of 2,000,000 tokens refuses manifests of about 100,000 files; a token takes a byte or more.
  const int tokens = int(std::min<size_t>(std::max<size_t>(bytes.size(), 2000000), INT_MAX));
  lt::bdecode_node root = lt::bdecode(lt::span<const char>(bytes.data(), long(bytes.size())), ec, nullptr, 100, tokens);
  if (!ec) torrentInfo = std::make_shared<lt::torrent_info>(root, ec);
  if (ec)
  {
    ZeDebug::out("LT error: %s", ec.message().c_str());
    torrentInfo.reset();
    return false;
  }
  // A layout of other pads than the storage's would map pieces onto the wrong files.
  std::string why;
  if (storesFiles() && !LtDisk::layoutFits(zep, torrentInfo->orig_files(), why))
  {
    ZeDebug::out("The file layout of %s is not one the launcher can store: %s", project.zepPath.str().c_str(),
                 why.c_str());
    torrentInfo.reset();
    return false;
  }
  // The torrent holds its own copy of the metadata: the model's info bytes and piece hashes (unread elsewhere) go.
  std::vector<char>().swap(zep.info);
  std::vector<char>().swap(zep.pieces);
  initTorrentStorage();
  mapIndexes();
  for (size_t i = 0; i < zep.files.size(); i++)
  {
    const ZedZep::File &file = zep.files[i];
    auto add = [&](const std::string &pack)
    {
      std::vector<size_t> &list = packFiles[pack];
      if (list.empty()) list.reserve(zep.files.size());
      list.push_back(i);
    };
    if (!file.inPack)
    {
      add("-");
      continue;
    }
    for (const std::string &tag : file.tags())
      if (const char *pack = get_pack_name(tag.c_str())) add(pack);
  }
  return true;
}

void ZedProject::Download::prepareToDownload()
{
  removeReadOnlyFromFiles();
  addAdditionalFiles(nullptr);
  std::vector<ZedZep::File> &files = project.zep.files;
  if (files.empty()) return;
  const double step = 100.0 / double(files.size());
  bool copyingReported = false;
  // The database's answers found beforehand are taken once; a file they do not cover is asked now.
  const std::vector<ZePath> found = std::move(storageFound);
  const ZedBitset covered = std::move(storageCovered);
  storageFound.clear();
  storageCovered = ZedBitset();
  for (size_t i = 0; i < files.size(); i++)
  {
    const bool answered = covered.test(i) && i < found.size();
    if (!filesOfInterest.test(i))
      files[i].status = IZenmo2ZepFile::STATUS_SKIPPED;
    else if (!answered || !found[i].str().empty())
    {
      bool inCache = false;
      ZePath path = getFilePathInGameOrCache(files[i].path, inCache);
      const bool copied =
          answered ? copyStorageFile(i, found[i], path, copyingReported) : tryStorageFile(i, path, copyingReported);
      if (copied && inCache)
      {
        ZePath inGame(project.gameFolder, files[i].path);
        if (ZeFs::fileExists(inGame) && !zed_write_refused(inGame, project.gameFolder)) ZeFs::removeFile(inGame);
      }
    }
    if (stopEvent.check()) return;
    if (copyingReported) project.onProgress(float(double(i) * step));
  }
  if (!stopEvent.check() && copyingReported) project.onProgress(100.0f);
}

bool ZedProject::Download::addAdditionalFiles(ZedBitset *marked)
{
  ZedBitset local;
  ZedBitset &bits = marked ? *marked : local;
  if (!getFileIdxToAdd(bits)) return false;
  std::vector<ZedZep::File> &files = project.zep.files;
  const ZePath &packs = project.packsFolder;
  ZeStr::StringISet tagsSeen;
  for (size_t i = 0; i < files.size(); i++)
  {
    if (!bits.test(i)) continue;
    ZedZep::File &file = files[i];
    bool inCache = false;
    ZePath path = getFilePathInGameOrCache(file.path, inCache);
    if (inCache && !ZeFs::fileExists(path))
    {
      ZeFileHandle handle;
      zed_open_file(handle, path, true, 0, false, &project.cacheFolder);
    }
    file.extraDownload = ZedZep::File::EXTRA_REQUESTED;
    filesOfInterest.set(i);
    ZeDebug::out("Additional download %s", file.path.str().c_str());
    if (!file.inPack || packs.str().empty()) continue;
    for (const std::string &tag : file.tags())
    {
      const char *pack = get_pack_name(tag.c_str());
      if (!pack || !tagsSeen.insert(tag).second) continue;
      if (!ZeFs::fileExists(zed_pack_file_path(packs, pack, "rq2")) &&
          !ZeFs::fileExists(zed_pack_file_path(packs, pack, "rqp")))
        zed_write_pack_file(packs, pack, "rqp", "1");
    }
  }
  for (const std::string &tag : tagsSeen)
  {
    const std::string pack = get_pack_name(tag.c_str());
    const ZePath whole = zed_pack_file_path(packs, pack, "rq2");
    if (ZeFs::fileExists(whole)) continue;
    bool all = true;
    for (size_t i = 0; i < files.size() && all; i++) all = !files[i].tags().count(tag) || filesOfInterest.test(i);
    if (!all || !zed_write_pack_file(packs, pack, "rq2", "1")) continue;
    ZeDebug::out("%s created because all pack files are requested", whole.str().c_str());
    const ZePath partial = zed_pack_file_path(packs, pack, "rqp");
    if (ZeFs::fileExists(partial)) ZeFs::removeFile(partial);
  }
  return true;
}

float ZedProject::Download::downloadProgress(const lt::torrent_status &status) const
{
  const int64_t remaining = status.total_wanted - status.total_wanted_done;
  if (bytesToDownload == 0 || remaining == 0) return 100.0f;
  return float(bytesToDownload - remaining) / float(bytesToDownload) * 100.0f;
}

bool ZedProject::Download::readStatus(lt::torrent_status &out, lt::status_flags_t flags) const
{
  return zed_lt_call([&] { out = torrentHandle.status(flags); });
}

void ZedProject::Download::action()
{
  if (stopEvent.check()) return onStop();
  project.ltEvents->drain(); // what a previous action's torrent left behind
  project.onState(ZE2_STATE_PREPARING);
  if (!startTorrent()) return project.onTerminated();
  tickTimer.start(TICK_MS);
  statusTimer.start(STATUS_PERIOD_MS);
  resumeTimer.start(resumeSavePeriodMs);
  finishedChecks = 0;
  startMemoryReleased = false;
  while (!stopEvent.check())
  {
    if (!runPass()) return project.onTerminated();
    if (!stopEvent.check()) waitForTick();
  }
  onStop();
}

bool ZedProject::Download::runPass()
{
  takePauseRequest();
  handleLtAlerts();
  if (stopEvent.check()) return true;
  if (restartTorrent && !restartRefusedTorrent()) return false;
  // The steps after the torrent is there, in order; the stop event ends the pass before any of them.
  using Step = void (Download::*)();
  for (const Step step :
       {&Download::reportFirstState, &Download::retryUrlSeeds, &Download::checkStatus, &Download::saveProgress})
  {
    if (stopEvent.check()) return true;
    (this->*step)();
  }
  return true;
}

void ZedProject::Download::takePauseRequest()
{
  if (!pauseRequestEvent.check()) return;
  pauseRequestEvent.reset();
  pauseTorrent(true);
}

bool ZedProject::Download::restartRefusedTorrent()
{
  restartTorrent = false;
  ZeDebug::out("Restarting torrent due to resume info fail");
  project.fastCheckResult.resize(0);
  payloadSeen = -1;
  seedRetries.clear();
  urlSeedsSeen.clear();
  lt::torrent_handle old = torrentHandle;
  project.downloader.getSession().remove_torrent(old);
  project.downloader.dropRoute(old);
  startMemoryReleased = false;
  {
    std::lock_guard<std::mutex> hold(sharedLock);
    torrentHandle = lt::torrent_handle();
  }
  // The refused torrent's storage may still be checking the files: the new check waits for it to go.
  if (!project.downloader.disks->waitUnused(project.disk.get(), REFUSED_STORAGE_WAIT_MS))
    ZeDebug::out("Waited %u seconds for the previous torrent's storage", REFUSED_STORAGE_WAIT_MS / 1000);
  project.ltEvents->drain(); // what the removed torrent left behind
  return startTorrent();
}

void ZedProject::Download::reportFirstState()
{
  if (!checkInitialState || !torrentResumedEvent.check() || !torrentHandle.is_valid()) return;
  checkInitialState = false;
  lt::torrent_status status;
  if (!readStatus(status, {}) || status.state == lt::torrent_status::checking_resume_data) return;
  torrentResumedEvent.reset();
  // A torrent already finished or seeding when first looked at (its alerts not handled yet) takes the finished
  // steps before its state is reported: reported as seeding alone, the client would stop it before its completion.
  const bool complete = status.state == lt::torrent_status::finished || status.state == lt::torrent_status::seeding;
  if (complete && !finishHandled && !seedOnly)
  {
    // Blocks it downloaded may still be on their way to disk: the completion then waits for the flush.
    if (status.total_payload_download > 0) downloadStarted = true;
    onOwnStateChange(lt::torrent_status::finished, lt::torrent_status::downloading);
  }
  onOwnStateChange(status.state, getResumeStatus());
}

void ZedProject::Download::checkStatus()
{
  lt::torrent_status status;
  if (!statusTimer.due() || !torrentHandle.is_valid() ||
      !readStatus(status, lt::torrent_handle::query_accurate_download_counters))
    return;
  const int state = status.state;
  const bool running = state == lt::torrent_status::downloading || state == lt::torrent_status::finished ||
                       state == lt::torrent_status::seeding;
  if (running) releaseStartMemory();
  if (state == lt::torrent_status::downloading) project.onProgress(downloadProgress(status));
  if (state == lt::torrent_status::checking_files)
  {
    if (stopEvent.check()) return;
    project.onProgress(status.progress * 100.0f);
  }
  if (running)
  {
    fillNetworkStatus(status);
    if (stopEvent.check()) return;
    Zenmo2DownloaderNetStatus copy;
    getNetStatusCopy(copy);
    project.onNetStatus(&copy);
    watchUrlSeeds();
  }
  if (!watchPayload(status)) return;
  completeLateFinish(state);
}

void ZedProject::Download::releaseStartMemory()
{
  if (startMemoryReleased) return;
    // The start's decoded resume lists and layouts were freed in many small blocks: their pages go back to the system
    // instead of staying in the allocator's arenas for the torrent's life.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (Not under a sanitizer, whose allocator stands in for the C library's: a trim there set up the library's own
  // arenas from this thread, and a later thread's exit failed the library's arena count assertion.)
  malloc_trim(0);
#endif
  startMemoryReleased = true;
}

void ZedProject::Download::completeLateFinish(int state)
{
  const bool finished = state == lt::torrent_status::finished || state == lt::torrent_status::seeding;
  // Checks that do not qualify leave the count: the qualifying ones need not follow each other.
  if (project.state != ZE2_STATE_DOWNLOADING || !finished || ++finishedChecks != FINISHED_CHECKS_TO_FORCE) return;
  if (ZedDownloadStats *s = stats) s->counter("error", "error", "finish");
  ZeDebug::out("Torrent is finished but we still treat it as downloading");
  forceTorrentComplete();
  finishedChecks = 0;
}

void ZedProject::Download::saveProgress()
{
  // Saved while downloading, so that a killed download keeps its progress.
  if (resumeTimer.due() && torrentHandle.is_valid() && project.state == ZE2_STATE_DOWNLOADING) saveTorrentResume(false);
}

void ZedProject::Download::waitForTick()
{
  // Until the started torrent's state is first reported, its alerts end the tick early: the start shows at once.
  if (checkInitialState)
    tickTimer.wait(*project.ltEvents);
  else
    tickTimer.wait(stopEvent);
}

bool ZedProject::Download::watchPayload(const lt::torrent_status &status)
{
  // Bytes counted done are not yet all the pieces: the watch holds until the torrent is finished.
  const bool watching = !seedOnly && status.state == lt::torrent_status::downloading &&
                        !(status.flags & lt::torrent_flags::paused) && !status.is_finished;
  const auto now = std::chrono::steady_clock::now();
  if (!watching)
  {
    payloadSeen = -1;
    return true;
  }
  if (payloadSeen < 0 || status.total_payload_download > payloadSeen)
  {
    payloadSeen = status.total_payload_download;
    payloadAt = now;
    return true;
  }
  if (now - payloadAt < std::chrono::milliseconds(stallTimeoutMs)) return true;
  Zenmo2DownloaderNetStatus shown;
  getNetStatusCopy(shown);
  shown.peerDownloadSpeed = shown.httpDownloadSpeed = 0;
  shown.secondsLeft = -1;
  {
    std::lock_guard<std::mutex> hold(sharedLock);
    netStatus = shown;
  }
  project.onNetStatus(&shown);
  size_t waiting = 0;
  for (const auto &[url, retry] : seedRetries) waiting += retry.pending;
  const double seconds = stallTimeoutMs / 1000.0;
  char text[256];
  if (shown.btPeers == 0 && shown.httpSeeds == 0 && waiting == 0)
    snprintf(text, sizeof(text), "No data arrived for %g s, and no peer or web seed is left to download from", seconds);
  else
    snprintf(text, sizeof(text),
             "No data arrived for %g s; connected: %d peers, %d web seeds; web seeds to be tried again: %zu", seconds,
             shown.btPeers, shown.httpSeeds, waiting);
  ZeDebug::out("Download stalled: %s", text);
  project.errorDesc = text;
  onError(ZE2_ERROR_NETWORK);
  stopEvent.set();
  return false;
}

void ZedProject::Download::watchUrlSeeds()
{
  std::set<std::string> listed;
  if (!zed_lt_call([&] { listed = torrentHandle.url_seeds(); })) return;
  for (const std::string &url : urlSeedsSeen)
    if (!listed.count(url) && project.downloader.seeds.isUsed(url)) scheduleSeedRetry(url);
  urlSeedsSeen = std::move(listed);
}

void ZedProject::Download::onLtUrlSeedAlert(const LtEvent &event)
{
  if (!event.text.empty()) scheduleSeedRetry(event.text);
}

void ZedProject::Download::onLtEmptyPieceAlert(const LtEvent &event)
{
  std::vector<lt::peer_info> peers;
  std::set<std::string> urls;
  if (!zed_lt_call(
          [&]
          {
            torrentHandle.get_peer_info(peers);
            urls = torrentHandle.url_seeds();
          }))
    return;
  const auto fromWebSeed = [&event](const lt::peer_info &peer)
  {
    return (peer.connection_type == lt::peer_info::web_seed || peer.connection_type == lt::peer_info::http_seed) &&
           peer.ip.port() == event.index && peer.ip.address().to_string() == event.text;
  };
  if (std::none_of(peers.begin(), peers.end(), fromWebSeed)) return;
  const auto now = std::chrono::steady_clock::now();
  for (const std::string &url : urls)
  {
    SeedRetry &retry = seedRetries[url];
    if (retry.pending) continue;
    retry.pending = true;
    retry.due = now;
    ZeDebug::out("HTTP seed %s sent an empty piece, reconnected", url.c_str());
  }
}

void ZedProject::Download::scheduleSeedRetry(const std::string &url)
{
  SeedRetry &retry = seedRetries[url];
  if (retry.pending) return;
  const uint32_t ms = SEED_RETRY_FIRST_MS << std::min(retry.failures, SEED_RETRY_DOUBLINGS);
  retry.failures++;
  retry.pending = true;
  retry.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  ZeDebug::out("HTTP seed %s dropped, tried again in %u s", url.c_str(), ms / 1000);
}

void ZedProject::Download::retryUrlSeeds()
{
  if (seedRetries.empty() || !torrentHandle.is_valid()) return;
  const auto now = std::chrono::steady_clock::now();
  for (auto &[url, retry] : seedRetries)
  {
    if (!retry.pending || now < retry.due) continue;
    retry.pending = false;
    // A seed given back to the pool meanwhile (the balancer demoted it) stays away.
    if (!project.downloader.seeds.isUsed(url)) continue;
    // The first try of a seed has the whole stall time to answer.
    if (retry.tries++ == 0) payloadAt = now;
    ZeDebug::out("HTTP seed %s tried again", url.c_str());
    bool added = false;
    // Removed first: a seed the engine still lists waits out its own retry time, a new one is tried at once. The
    // binding is captured by name: clang 14 cannot capture a structured binding.
    zed_lt_call(
        [&, &url = url]
        {
          torrentHandle.remove_url_seed(url);
          torrentHandle.add_url_seed(url);
          added = torrentHandle.url_seeds().count(url) > 0;
        });
    // The engine ignores the URL while it still closes the dropped seed's connection: the back-off goes on.
    if (!added) scheduleSeedRetry(url);
  }
}

void ZedProject::Download::onStop()
{
  stopTorrent();
  Action::onStop();
}

void ZedProject::Download::pause()
{
  pauseRequestEvent.set();
}

void ZedProject::Download::resume()
{
  pauseRequestEvent.reset();
  lt::torrent_handle handle = clientHandle();
  if (!handle.is_valid()) return;
  zed_lt_call([&] { handle.resume(); });
}

bool ZedProject::Download::isPaused()
{
  lt::torrent_handle handle = clientHandle();
  if (!handle.is_valid()) return false;
  bool paused = false;
  zed_lt_call([&] { paused = bool(handle.status({}).flags & lt::torrent_flags::paused); });
  return paused;
}

lt::torrent_handle ZedProject::Download::clientHandle() const
{
  std::lock_guard<std::mutex> hold(sharedLock);
  return torrentHandle;
}

void ZedProject::Download::onPackPriorityChanged(const char *pack, uint32_t priority)
{
  if (!pack) return;
  if (project.packFilesOnly && std::string_view(pack) == "-") return;
  lt::torrent_handle handle = clientHandle();
  if (stopEvent.check() || !handle.is_valid()) return;
  priority = std::min(priority, TOP_PRIORITY);
  ZeDebug::out("Setting priority %u for pack %s...", priority, pack);
  auto it = packFiles.find(pack);
  if (it == packFiles.end()) return;
  zed_lt_call(
      [&]
      {
        for (size_t index : it->second)
        {
          if (stopEvent.check()) return;
          handle.file_priority(lt::file_index_t(int(zepIdxToStorageIdx(index))),
                               lt::download_priority_t(std::uint8_t(priority)));
        }
      });
}
