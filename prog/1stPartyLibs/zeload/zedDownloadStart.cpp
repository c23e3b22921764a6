// The torrent's start: its file layout, the resume choice, the add with priorities and plug-ins, URL seeds,
// trackers and forced peers, and the start-time file steps.
#include "zedLtCall.h"

#include <zeload/zedDownload.h>
#include <zeload/zedDownloadStats.h>
#include <zeload/zedPeerBalancer.h>
#include <zeload/zedPieceChecker.h>
#include <zeload/zedResume.h>
#include <zeload/zedTorrentView.h>
#include <zeload/zedUtils.h>

#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/session.hpp>

#include <algorithm>
#include <future>
#include <iterator>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace lt = libtorrent;

namespace
{
// Whether each of the first `count` bits is set.
bool all_of_interest(const ZedBitset &bits, size_t count)
{
  if (bits.size() < count) return false;
  for (size_t w = 0; w < count / 64; w++)
    if (bits.words[w] != ~uint64_t(0)) return false;
  for (size_t i = count / 64 * 64; i < count; i++)
    if (!bits.test(i)) return false;
  return true;
}
} // namespace

void ZedTorrentLayout::init(std::shared_ptr<const lt::torrent_info> metadata, std::string name)
{
  info = std::move(metadata);
  root = ZePath(name);
  plainRoot = !root.str().empty() && root.str().back() != '/';
}

std::string ZedTorrentLayout::file_path(lt::file_index_t f) const
{
  const std::string path = files().file_path(f);
  // A path whose parts and join the path rules leave as they are has its first part replaced as it stands.
  const size_t slash = path.find('/');
  if (plainRoot && slash != std::string::npos && slash + 1 < path.size() && ZePath::isNormal(path) &&
      ZePath::isNormal(std::string_view(path).substr(slash + 1)))
  {
    std::string joined = root.str();
    joined.append(path, slash);
    if (ZePath::isNormal(joined)) return joined;
  }
  return ZePath(root, ZePath(path).shift()).str();
}

void ZedProject::Download::initTorrentStorage()
{
  fileStorage.init(torrentInfo, project.gameFolder.file().str());
}

void ZedProject::Download::filePrioToStartTorrent(std::vector<lt::download_priority_t> &out) const
{
  out.assign(size_t(fileStorage.num_files()), lt::dont_download);
  // A file's manifest index is the count of the non-pad files before it, kept as the walk goes.
  size_t manifestIndex = 0;
  for (lt::file_index_t f : fileStorage.file_range())
  {
    if (fileStorage.pad_file_at(f)) continue;
    if (filesOfInterest.test(manifestIndex++)) out[size_t(static_cast<int>(f))] = lt::default_priority;
  }
}

bool ZedProject::Download::getResumeInfo(std::vector<char> &out)
{
  const ZePath path = zed_get_resume_file_path(project.zepPath);
  if (!ZeFs::fileExists(path)) return false;
  std::vector<char> bytes;
  if (!ZeFs::loadFile(path, bytes))
  {
    ZeDebug::out("Couldn't load resume info from %s", path.str().c_str());
    return false;
  }
  bool usable = false;
  zed_lt_call(
      [&]
      {
        lt::error_code ec;
        lt::bdecode_node node = lt::bdecode(lt::span<const char>(bytes.data(), long(bytes.size())), ec);
        lt::entry resume(lt::entry::dictionary_t);
        // Bytes that are no bencoded dictionary count as an empty one.
        if (!ec && node.type() == lt::bdecode_node::dict_t) resume = node;
        lt::entry::dictionary_type &dict = resume.dict();
        if (dict.count("save_path")) dict["save_path"] = getTorrentFolder().base().str();
        auto priorities = dict.find("file_priority");
        auto mapped = dict.find("mapped_files");
        if (priorities != dict.end() && mapped != dict.end() &&
            !resumeSelectionMatches(priorities->second, mapped->second))
          return;
        if (!recheckChangedFiles(resume)) return;
        out.clear();
        lt::bencode(std::back_inserter(out), resume);
        usable = true;
      });
  return usable;
}

bool ZedProject::Download::loadResumeInfo(const std::vector<char> &bytes, lt::add_torrent_params &params,
                                          lt::entry &sideKeys)
{
  return zed_load_lt_resume(bytes, params, sideKeys);
}

bool ZedProject::Download::resumeSelectionMatches(const lt::entry &priorityList, const lt::entry &mappedList) const
{
  const lt::entry::list_type &priorities = priorityList.list();
  const lt::entry::list_type &mapped = mappedList.list();
  if (priorities.size() != mapped.size())
  {
    ZeDebug::out("Wrong resume: file priority and path arrays size mismatch");
    return false;
  }
  const std::vector<ZedZep::File> &files = project.zep.files;
  std::unordered_map<std::string_view, size_t> byPath;
  byPath.reserve(files.size());
  for (size_t i = 0; i < files.size(); i++) byPath.emplace(files[i].path.str(), i); // the first of a path kept
  auto text = [](bool on) { return on ? "download" : "skip"; };
  for (size_t k = 0; k < mapped.size(); k++)
  {
    const ZePath rel = ZePath(mapped[k].string()).shift();
    auto it = byPath.find(rel.str());
    if (it == byPath.end()) continue;
    const bool wanted = filesOfInterest.test(it->second);
    const bool inResume = priorities[k].integer() != 0;
    if (wanted == inResume) continue;
    ZeDebug::out("File %s resume info priority mismatch (%s vs %s in resume)", rel.str().c_str(), text(wanted),
                 text(inResume));
    return false;
  }
  return true;
}

bool ZedProject::Download::recheckChangedFiles(lt::entry &resume)
{
  // A crash after a periodic save leaves the files being written with a newer time than the save gave them, and
  // a file completed just before it still in the cache: the storage's checks would refuse the whole file, and
  // every file would be hashed again.
  lt::entry *sizes = resume.find_key("file sizes");
  lt::entry *have = resume.find_key("pieces");
  if (!sizes || sizes->type() != lt::entry::list_t || !have || have->type() != lt::entry::string_t) return true;
  lt::entry::list_type &entries = sizes->list();
  std::string &pieces = have->string();
  if (int(entries.size()) != fileStorage.num_files()) return true;
  const ZePath &game = project.gameFolder, &cache = project.cacheFolder;
  struct Changed
  {
    size_t index; // storage index
    size_t file;  // manifest index
    int first, last;
    int64_t size, time; // of the copy on disk
    bool stranded;      // complete in the resume, still in the cache
  };
  std::vector<Changed> changed;
  std::vector<unsigned> present;
  for (lt::file_index_t f : fileStorage.file_range())
  {
    const size_t j = size_t(static_cast<int>(f));
    const int64_t size = fileStorage.file_size(f);
    if (fileStorage.pad_file_at(f) || size == 0 || entries[j].type() != lt::entry::list_t) continue;
    const lt::entry::list_type &entry = entries[j].list();
    if (entry.size() < 2 || entry[0].type() != lt::entry::int_t || entry[1].type() != lt::entry::int_t) continue;
    const int first = static_cast<int>(fileStorage.map_file(f, 0, 1).piece);
    const int last = static_cast<int>(fileStorage.map_file(f, size - 1, 1).piece);
    bool complete = true;
    for (int p = first; p <= last && complete; p++) complete = size_t(p) < pieces.size() && (pieces[size_t(p)] & 1);
    const size_t file = storageIdxToZepIdx(int(j));
    const ZePath &rel = project.zep.files[file].path;
    ZePath path;
    if (complete)
    {
      // Complete files keep the strict checks, unless the end came before the move out of the cache.
      if (cache.str().empty() || ZeFs::fileExists(ZePath(game, rel)) || !ZeFs::fileExists(ZePath(cache, rel))) continue;
      path = ZePath(cache, rel);
    }
    else
    {
      // The copy the storage takes: one moved into the game folder after the save goes back to the cache.
      path = get_file_path_in_game_or_cache(game, cache, rel, nullptr);
      if (!ZeFs::fileExists(path)) continue;
    }
    int64_t onDisk = 0, time = 0;
    zed_file_size_and_time(path, onDisk, time);
    const int64_t savedSize = entry[0].integer(), savedTime = entry[1].integer();
    // Written since the save: the same size with a new time, or grown towards its full size from any saved size (a
    // sparse file grows with its blocks; one made after the save has the size 0 there), so that a kill while a file
    // was written costs no full check at the next start.
    const bool written = onDisk == savedSize ? time != savedTime : onDisk > savedSize && onDisk <= size;
    if (!complete && !written) continue;
    for (int p = first; p <= last; p++)
      if (size_t(p) < pieces.size() && (pieces[size_t(p)] & 1)) present.push_back(unsigned(p));
    changed.push_back({j, file, first, last, onDisk, time, complete});
  }
  if (changed.empty()) return true;
  ZedWorkPool *pool = project.downloader.disks->hashPool;
  ZedWorkPool ownPool;
  if (!pool || pool->size() == 0)
  {
    ownPool.start(int(std::max(1u, std::thread::hardware_concurrency())), "zed-recheck");
    pool = &ownPool;
  }
  ZedBitset good;
  good.resize(size_t(fileStorage.num_pieces()));
  if (!zed_check_pieces(*pool, *torrentInfo, game, cache, present, good, stopEvent)) return false;
  size_t cleared = 0;
  for (Changed &c : changed)
  {
    bool allGood = true;
    for (int p = c.first; p <= c.last; p++)
      if (size_t(p) < pieces.size() && (pieces[size_t(p)] & 1) && !good.test(size_t(p)))
      {
        pieces[size_t(p)] = 0;
        cleared++;
        allGood = false;
      }
    const ZedZep::File &file = project.zep.files[c.file];
    if (c.stranded && allGood && zed_pop_file_from_cache(game, cache, file.path, file.mtime, false))
      zed_file_size_and_time(ZePath(game, file.path), c.size, c.time);
    entries[c.index].list()[0] = c.size;
    entries[c.index].list()[1] = c.time;
  }
  ZeDebug::out("Resume info: %zu changed files checked, %zu of %zu pieces cleared", changed.size(), cleared,
               present.size());
  return true;
}

bool ZedProject::Download::startTorrent()
{
  {
    // A restarted torrent checks its files again: peers asked for meanwhile wait for its downloading state.
    std::lock_guard<std::mutex> hold(sharedLock);
    takesPeers = false;
  }
  downloadStarted = false; // a restarted torrent checks its files before it downloads again
  // Making the session takes tens of milliseconds (the engine loads the system's certificates for its TLS context):
  // made beside the preparation and the file check, it is there when the torrent goes in.
  const std::future<void> sessionMade = project.downloader.makeSessionAhead();
  // A save killed before its rename leaves its temporary file beside the manifest.
  ZeFs::removeSaveLeftovers(zed_get_resume_file_path(project.zepPath));
  ZeFs::removeSaveLeftovers(zed_get_update_file_path(project.zepPath));
  if (!seedOnly)
  {
    if (!killExecutedFromTargetFolder())
    {
      onError(ZE2_ERROR_RUNNING);
      return false;
    }
    prepareToDownload();
  }
  if (stopEvent.check()) return false;
  std::vector<char> resume;
  bool fromFile = getResumeInfo(resume);
  if (fromFile)
    ZeDebug::out("Resume data used");
  else if (!doFullFilesCheck(resume))
    return false;
  lt::add_torrent_params params;
  lt::entry sideKeys;
  if (!loadResumeInfo(resume, params, sideKeys))
  {
    // The engine would refuse these bytes too: as after its refusal, the file goes and the files are checked.
    if (!fromFile) return false;
    deleteTorrentResume(false);
    resume.clear();
    if (!doFullFilesCheck(resume) || !zed_load_lt_resume(resume, params, sideKeys)) return false;
  }
  // Set after the loader, whose keys would override them.
  params.ti = torrentInfo;
  // The resume data names the limits the torrent started under, as its record has them; the torrent takes none of
  // its own: the session's, which the player may change while it runs, hold for it alone.
  params.download_limit = -1;
  params.upload_limit = -1;
  params.save_path = getTorrentFolder().base().str();
  params.storage_mode = project.sparseMode ? lt::storage_mode_sparse : lt::storage_mode_allocate;
  std::vector<lt::download_priority_t> priorities;
  filePrioToStartTorrent(priorities);
  params.file_priorities = std::move(priorities);
  params.userdata = lt::client_data_t(this);
  params.extensions = {&getStats, &getPeerBalancer};
  params.flags = lt::torrent_flags::paused | lt::torrent_flags::sequential_download;

  ZedLoader &downloader = project.downloader;
  const ZedEndpoints forced = downloader.forcedPeers();
  // The engine keys its peers by address: a saved endpoint of a forced peer's host (a port of an earlier run), taken
  // once the resume data is checked, would replace the forced port, and the forced peer would never be tried.
  dropStaleForcedPeers(params.peers, forced);
  if (!downloader.disks->expect({project.disk.get(), project.ltEvents.get(), torrentInfo, std::move(sideKeys)}))
    return false;
  lt::error_code ec;
  lt::torrent_handle handle = downloader.addTorrent(std::move(params), *project.ltEvents, ec);
  if (ec)
  {
    downloader.disks->forget(*torrentInfo);
    ZeDebug::out("LT error: %s", ec.message().c_str());
    return false;
  }
  // The session keeps a copy of the metadata sharing its info bytes: it takes the place of ours, whose file
  // table then goes. Only at the first start, before any reader has a handle to look at the layout with.
  if (std::shared_ptr<const lt::torrent_info> held = handle.torrent_file(); held && !infoShared)
  {
    torrentInfo = std::const_pointer_cast<lt::torrent_info>(held);
    fileStorage.init(torrentInfo, project.gameFolder.file().str());
    infoShared = true;
  }
  {
    std::lock_guard<std::mutex> hold(sharedLock);
    torrentHandle = handle;
  }
  // The torrent is in the session: what follows only logs.
  manageFilesOnStart();
  for (const auto &[pack, priority] : project.packPriorities) onPackPriorityChanged(pack.c_str(), priority);
  addHttpSeeds();
  if (downloader.trackers(ZedLoader::TRACKERS_LOCAL).empty())
  {
    allTrackersAdded = true;
    addTrackers(ZedLoader::TRACKERS_GLOBAL);
  }
  else
    addTrackers(ZedLoader::TRACKERS_LOCAL);
  forcePeersConnection(forced);
  checkInitialState = true;
  zed_lt_call([&] { handle.resume(); });
  return true;
}

void ZedProject::Download::addHttpSeeds()
{
  ZedHttpSeeds &seeds = project.downloader.seeds;
  const std::string &name = project.zep.project, &version = project.zep.version;
  const auto add = [&](const std::string &folder)
  {
    const std::string url = zed_url_seed_for(folder, torrentInfo.get());
    torrentHandle.add_url_seed(url);
    return url;
  };
  zed_lt_call(
      [&]
      {
        for (int i = 0; i < 4; i++)
        {
          const std::string seed = seeds.getSeed(name, version);
          if (seed.empty())
          {
            if (i > 0) return;
            const std::string high = seeds.getHighSeed(name, version);
            if (high.empty()) return;
            ZeDebug::out("Highband HTTP seed %s added due to lack of casual seeds", add(high).c_str());
            return;
          }
          ZeDebug::out("HTTP seed %s added", add(seed).c_str());
        }
      });
}

void ZedProject::Download::manageFilesOnStart()
{
  // Only files outside the files of interest change: without one, the engine is not asked for its priorities
  // (a call that waits for the session's thread while it sets the new torrent up).
  if (all_of_interest(filesOfInterest, project.zep.files.size())) return;
  zed_lt_call(
      [&]
      {
        std::vector<lt::download_priority_t> priorities = torrentHandle.get_file_priorities();
        const std::vector<lt::download_priority_t> before = priorities;
        const int count = fileStorage.num_files();
        if (int(priorities.size()) != count) return;
        for (int i = 0; i < count && !stopEvent.check(); i++)
        {
          const lt::file_index_t f(i);
          if (fileStorage.pad_file_at(f) || filesOfInterest.test(storageIdxToZepIdx(i))) continue;
          priorities[size_t(i)] = lt::dont_download;
          const int64_t size = fileStorage.file_size(f);
          if (size == 0 || i + 1 >= count || !fileStorage.pad_file_at(lt::file_index_t(i + 1))) continue;
          const lt::piece_index_t last = fileStorage.map_file(f, size - 1, 1).piece;
          const std::vector<lt::file_slice> slices = fileStorage.map_block(last, 0, fileStorage.piece_size(last));
          if (slices.size() != 2 || slices[0].file_index != f || slices[1].file_index != lt::file_index_t(i + 1))
            continue;
          priorities[size_t(i + 1)] = lt::dont_download;
          i++; // past the pad
        }
        if (priorities != before) torrentHandle.prioritize_files(priorities);
      });
}

bool ZedProject::Download::checkWritableTree(ZePath *refused) const
{
  const ZePath root = getTorrentFolder();
  std::set<ZePath> folders{root};
  for (const ZedZep::File &file : project.zep.files) folders.insert(ZePath(root, file.path).base());
  bool writable = true;
  for (const ZePath &folder : folders)
  {
    if (!ZeFs::dirExists(folder)) continue; // made later by the storage

    if (ZeFs::isWritable(folder)) continue;
    ZeDebug::out("No write permissions on folder %s", folder.str().c_str());
    if (writable && refused) *refused = folder;
    writable = false;
  }
  return writable;
}

void ZedProject::Download::setAllPiecesComplete()
{
  if (!torrentHandle.is_valid() || !project.disk) return;
  for (int p = 0; p < fileStorage.num_pieces(); p++) project.disk->pieceComplete(p);
}

std::shared_ptr<lt::torrent_plugin> ZedProject::Download::getStats(const lt::torrent_handle &handle,
                                                                   lt::client_data_t user)
{
  auto *action = user.get<ZedProject::Download>();
  if (!action) return nullptr;
  ZedLoader &downloader = action->project.downloader;
  action->pluginView = std::make_shared<ZedLtTorrentView>(handle);
  auto plugin = std::make_shared<ZedDownloadStatsLt>(
      action->pluginView, downloader.trackers(ZedLoader::TRACKERS_SEEDER), downloader.settings.statsd);
  action->statsPlugin = plugin; // the action's own hold: its stats pointer outlives the torrent's removal
  action->stats = plugin.get();
  return plugin;
}

std::shared_ptr<lt::torrent_plugin> ZedProject::Download::getPeerBalancer(const lt::torrent_handle &handle,
                                                                          lt::client_data_t user)
{
  auto *action = user.get<ZedProject::Download>();
  if (!action) return nullptr;
  ZedLoader &downloader = action->project.downloader;
  std::shared_ptr<ZedTorrentView> view = action->pluginView;
  if (!view) view = std::make_shared<ZedLtTorrentView>(handle);
  return std::make_shared<ZedProject::Download::PeerBalancer>(
      view, action->project.zep.project, action->project.zep.version, downloader.seeds, action->getBalancerMinSpeed(),
      action->getBalancerDesiredSpeed(), downloader.settings.balancerForeignCdnTimeout,
      downloader.settings.balancerFirstForeignCheckTimeout, action->stats.load());
}
