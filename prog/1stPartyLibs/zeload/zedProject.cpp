// The project: its client operations, report hooks, manifest loading, cache tidying, and the action thread.
#include <zeload/zedCheckFast.h>
#include <zeload/zedDownload.h>
#include <zeload/zedLoader.h>
#include <zeload/zedProject.h>
#include <zeload/zedPurify.h>
#include <zeload/zedStrings.h>
#include <zeload/zedUtils.h>
#include <zeload/zedZepCompare.h>

#include <debug/kor_assert.h>
#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>
#include <zenmo2/zenmo2Session.h>

#include <future>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>

// Runs the operations of one project for its client: calls such as download, update, seed or
// purify become actions, which one manager thread runs one after another. A new request replaces
// the waiting action and asks the running one to stop, so there is at most one current and one
// pending. Actions report states, errors and file lists through the project's on-methods, which
// pass them to the client's callback. The manifest model zep is shared: zepLock guards its
// loading, but a running action reads it without that lock, so it must not be replaced meanwhile.
bool treat_win64_as_win32 = false;

ClearObsolete::ClearObsolete(const ZePath &gameFolder) : ZeBetterThread("Clear .obsolete"), gameFolder(gameFolder) {}

ClearObsolete::~ClearObsolete()
{
  // The thread works with this object's gameFolder and stopEvent, so it has to end before the
  // members are destroyed.
  stopEvent.set();
  doneEvent.wait(-1);
}

void ClearObsolete::action()
{
  zed_clear_obsolete(gameFolder, &stopEvent);
}

ZedProject::ZedProject(ZedLoader &downloader, const std::string &name, const ZePath &gameFolder,
                       IZenmo2DownloaderProjectCB *cb)
    : cb(cb), downloader(downloader), name(name), gameFolder(gameFolder), obsoleteCleaner(gameFolder)
{
  actionManager = std::make_unique<ActionManager>(this, name);
  // The thread sleeps until the first request, so it uses none of the members that are set below
  // before then.
  actionManager->start();
  zepPath = ZePath(gameFolder, ZePath(name)).setExt("zep");
  obsoleteCleaner.start();
  ltEvents = std::make_unique<EventQueue>();
  disk = std::make_unique<LtDisk>(zep, this->gameFolder, cacheFolder, sparseMode, coarseFileTimes);
  state = ZE2_STATE_UNKNOWN;
  // Called directly, because onState drops a change to the same state unless it is forced.
  cb->onProjectState(ZE2_STATE_UNKNOWN, ZE2_STATE_UNKNOWN);
}

ZedProject::~ZedProject()
{
  actionManager->stopAll();
  clearError();
  // Destroying the manager waits for its thread. Actions hold a reference to this project, so this
  // comes before the things they use are torn down.
  actionManager.reset();
  // The ".obsolete" clean-up ends first, so that it can't take the files the cache clean-up moves there now.
  obsoleteCleaner.stopEvent.set();
  obsoleteCleaner.wait(0xFFFFFFFF);
  if (!cacheFolder.str().empty()) cleanupZepCache();
  // The engine's disk jobs of a removed torrent may still reach the storage: it goes only when none does.
  if (downloader.disks->waitUnused(disk.get(), 60000))
    disk.reset();
  else
  {
    // Here both objects are given up without being freed, since a late disk job would otherwise
    // reach freed memory.
    ZeDebug::out("LT error: %s", "storage still in use, kept");
    (void)disk.release();
    (void)ltEvents.release();
  }
}

// Returns false and leaves the status as it was unless the current action is a download.
bool ZedProject::getNetStatus(Zenmo2DownloaderNetStatus *status)
{
  if (!status) return false;
  actionManager->lock.lock(); // keeps the action alive while it is used
  auto *download = static_cast<Download *>(actionManager->cast(ZED_TYPE_DOWNLOAD));
  if (download) download->getNetStatus(*status);
  bool found = download != nullptr;
  actionManager->lock.unlock();
  return found;
}

IZenmo2DownloaderPeers *ZedProject::getPeersInfo()
{
  actionManager->lock.lock();
  auto *download = static_cast<Download *>(actionManager->cast(ZED_TYPE_DOWNLOAD));
  IZenmo2DownloaderPeers *peers = download ? download->getPeersInfo() : nullptr;
  actionManager->lock.unlock();
  return peers;
}

IZenmo2Zep *ZedProject::getZep()
{
  // The snapshot is filled while zepLock is held, and before temporary goes out of scope, because
  // model may point to either the shared manifest or temporary. Null means that no manifest could
  // be loaded.
  zepLock.lock();
  ZedZep temporary;
  const ZedZep *model = clientZep(temporary, ZEP_REUSE);
  ZedZepStatus *snapshot = nullptr;
  if (model)
  {
    snapshot = new ZedZepStatus;
    snapshot->init(*model);
  }
  zepLock.unlock();
  return snapshot;
}

// Only asks for the stop: the running action notices its event in its own time and may still be
// working when this returns.
void ZedProject::stop()
{
  actionManager->stopAll();
  clearError();
}

bool ZedProject::pause()
{
  if (state != ZE2_STATE_DOWNLOADING) return false;
  actionManager->pause();
  return true;
}

bool ZedProject::resume()
{
  // No state is checked here: without a current action nothing happens and the answer is still
  // true.
  actionManager->resume();
  return true;
}

bool ZedProject::isPaused()
{
  return actionManager->isPaused();
}

void ZedProject::checkFilesFast()
{
  // A request stops the current action by itself; this call also clears the last error.
  stop();
  request(new CheckFast(*this));
}

void ZedProject::download()
{
  request(new Download(*this, downloader.storage));
}

// The paths add up over calls, so a call with only null or empty entries goes on if earlier ones
// were kept. In the unknown state a partial download is queued; otherwise the running download is
// told of the additions. False with no download running still leaves the paths in the set for
// later.
bool ZedProject::downloadFiles(const char **paths, uint32_t count)
{
  if (!paths) return false;
  for (uint32_t i = 0; i < count; i++)
    if (paths[i] && paths[i][0]) additionalFiles.insert(ZePath(std::string(paths[i])));
  if (additionalFiles.empty()) return false;
  if (state == ZE2_STATE_UNKNOWN)
  {
    request(new PartialDownload(*this, downloader.storage));
    return true;
  }
  actionManager->lock.lock();
  auto *download = static_cast<Download *>(actionManager->cast(ZED_TYPE_DOWNLOAD));
  if (download) download->addDownloadFiles();
  actionManager->lock.unlock();
  return download != nullptr;
}

void ZedProject::update()
{
  request(new Update(*this, downloader.storage));
}

void ZedProject::seed()
{
  request(new Seed(*this, downloader.storage));
}

void ZedProject::uninstall()
{
  request(new Uninstall(*this, downloader.storage));
}

// The non-null entries of a client's array of texts.
static std::set<ZePath> path_set(const char **texts, uint32_t count)
{
  std::set<ZePath> paths;
  // A null array gives an empty set whatever the count, and repeated paths merge into one.
  for (uint32_t i = 0; texts && i < count; i++)
    if (texts[i]) paths.insert(ZePath(std::string(texts[i])));
  return paths;
}

void ZedProject::purify(const char **keepPaths, uint32_t count)
{
  request(new Purify(*this, path_set(keepPaths, count)));
}

void ZedProject::purifyEx(const char **masks, uint32_t count, const char **ignoreMasks, uint32_t ignoreCount)
{
  KOR_ASSERTF(masks != nullptr, "purifyEx without cleanup masks");
  KOR_ASSERTF(count != 0, "purifyEx with no cleanup mask");
  request(new Purify(*this, path_set(masks, count), path_set(ignoreMasks, ignoreCount)));
}

void ZedProject::setCacheFolder(const char *folder)
{
  if (!folder || !folder[0])
  {
    cacheFolder = ZePath();
    ZeDebug::out(".zep contents caching off");
    return;
  }
  cacheFolder = ZePath::makeFullPath(gameFolder, ZePath(std::string(folder)));
  ZeDebug::out("Using .zep contents cache in %s", cacheFolder.str().c_str());
}

void ZedProject::setPacksFolder(const char *folder)
{
  if (!folder || !folder[0])
  {
    packsFolder = ZePath();
    ZeDebug::out("Content packs list clear");
    return;
  }
  packsFolder = ZePath(std::string(folder));
  // With allPacks on, request() takes the packs from the manifest each time, so the request files
  // are not needed.
  if (allPacks) return;
  // The folder's requests start these two sets anew, so packs and tags enabled before this call
  // are dropped.
  enabledPacks.clear();
  enabledTags.clear();
  skippedFilesLogged = false;
  ZeDebug::out("Looking for content pack requests in %s", packsFolder.str().c_str());
  for (const ZePath &file : ZeFs::findFiles(packsFolder, "*.rq2", false))
  {
    ZeDebug::out("Found pack request %s", file.str().c_str());
    // The pack's name is the file name without folder and extension: "packs/hd.rq2" enables the
    // pack "hd".
    enablePack(file.file().noExt().str().c_str());
  }
  for (const ZePath &file : ZeFs::findFiles(packsFolder, "*.rqp", false))
  {
    ZeDebug::out("Found partial pack request %s", file.str().c_str());
    enablePartialPack(file.file().noExt().str());
  }
}

// The names are kept for the client's pack list, but isFileEnabled decides by the tags, so both
// sets must be filled together. Clearing the flag makes the next action log its skipped files
// again for the new selection.
void ZedProject::enablePack(const char *pack)
{
  if (!pack || !pack[0]) return;
  enabledPacks.insert(pack);
  enabledTags.insert(get_pack_tag(pack));
  skippedFilesLogged = false;
  ZeDebug::out("Enable pack %s", pack);
}

// Partial packs have a tag set of their own: their files count only when they are already on disk,
// see isFileEnabled.
void ZedProject::enablePartialPack(const std::string &pack)
{
  if (pack.empty()) return;
  partialPackTags.insert(get_pack_tag(pack.c_str()));
  skippedFilesLogged = false;
  ZeDebug::out("Enable partial pack %s", pack.c_str());
}

void ZedProject::enableTag(const char *tag)
{
  if (!tag || !tag[0]) return;
  enabledTags.insert(tag);
  skippedFilesLogged = false;
  ZeDebug::out("Enable tag %s", tag);
}

void ZedProject::doEnableAllPacks()
{
  if (!ZeFs::fileExists(zepPath))
  {
    ZeDebug::out("Couldn't enable all packs due to %s file is missing", zepPath.str().c_str());
    return;
  }
  zepLock.lock();
  ZedZep temporary;
  const ZedZep *model = clientZep(temporary, ZEP_REUSE_STATUS);
  if (!model)
  {
    zepLock.unlock();
    ZeDebug::out("Couldn't enable all packs due to %s file error", zepPath.str().c_str());
    return;
  }
  // A pack with priority 0 is left out, and one without a priority counts as wanted. With
  // priorities a = 0 and b = 5 and the manifest packs a, b and c, the loop adds b and c. It adds
  // to the packs enabled before, while the branch without priorities replaces them.
  if (packPriorities.empty())
    enabledPacks = model->packs;
  else
    for (const std::string &pack : model->packs)
    {
      auto it = packPriorities.find(pack);
      if (it == packPriorities.end() || it->second != 0) enabledPacks.insert(pack);
    }
  zepLock.unlock();
  // The tags are rebuilt from the pack names alone, so they match enabledPacks exactly afterwards.
  enabledTags.clear();
  skippedFilesLogged = false;
  for (const std::string &pack : enabledPacks)
  {
    enabledTags.insert(get_pack_tag(pack.c_str()));
    ZeDebug::out("Enable pack %s", pack.c_str());
  }
}

void ZedProject::setPackPriority(const char *pack, uint32_t priority)
{
  if (!pack || !pack[0]) return;
  // Remembered for later requests, then passed on to the action that runs now, if there is one.
  packPriorities[pack] = priority;
  actionManager->onPackPriorityChanged(pack, priority);
}

// The bytes a file takes: its size, and its unpacked size when it is an archive.
static int64_t files_bytes(const ZedZep::File &file)
{
  // The archive and its unpacked contents both count: 100 bytes that unpack to 250 give 350.
  return file.size + (file.unpackable ? file.unpackedSize : 0);
}

int64_t ZedProject::getPackFilesSize(const char *pack)
{
  if (!pack) return 0;
  ZeStr::StringISet tags = {get_pack_tag(pack)};
  // Sums over the model as it is and loads nothing, so the result is 0 before a manifest has been
  // read.
  zepLock.lock();
  int64_t sum = 0;
  for (const ZedZep::File &file : zep.files)
    if (file.inPack && file.inPackTags(tags)) sum += files_bytes(file);
  zepLock.unlock();
  return sum;
}

int64_t ZedProject::getPacksFilesSize(const char **packs, uint32_t count)
{
  if (!packs || count == 0) return 0;
  bool outside = false;
  ZeStr::StringISet tags;
  for (uint32_t i = 0; i < count; i++)
  {
    if (!packs[i]) continue;
    // The name "-" selects the files that belong to no pack.
    if (std::string(packs[i]) == "-")
      outside = true;
    else
      tags.insert(get_pack_tag(packs[i]));
  }
  zepLock.lock();
  ZedZep temporary;
  const ZedZep *model = clientZep(temporary, ZEP_REUSE);
  if (!model) model = &zep; // unreported: the sum over what the model holds
  // The sum runs over files, not packs, so a file in two of the given packs counts once. The
  // result can thus be less than the sum of getPackFilesSize over the same packs.
  int64_t sum = 0;
  for (const ZedZep::File &file : model->files)
    if (file.inPack ? file.inPackTags(tags) : outside) sum += files_bytes(file);
  zepLock.unlock();
  return sum;
}

void ZedProject::downloadOnlyPackFiles()
{
  packFilesOnly = true;
  skippedFilesLogged = false;
}

void ZedProject::resetFastCheckResult()
{
  actionManager->lock.lock();
  // A current action may be using the result, so only a flag is set then; the manager thread
  // empties the result before it starts the next action.
  if (actionManager->current)
    fastCheckReset = true;
  else
    fastCheckResult.resize(0);
  actionManager->lock.unlock();
}

void ZedProject::setFileTimeInFastCheck(FastCheckFileTime mode)
{
  fileTimeCheckMode = mode;
  const char *word = mode == FastCheckFileTime::CHECK    ? "check"
                     : mode == FastCheckFileTime::IGNORE ? "ignore"
                     : mode == FastCheckFileTime::FORCE  ? "force"
                                                         : "";
  ZeDebug::out("File time check mode set to %s", word);
}

void ZedProject::addUnpackPlatform(const char *platform)
{
  if (platform && platform[0]) additional_unpack_platforms.insert(platform);
}

void ZedProject::setOldZepPath(const char *path)
{
  if (path) oldZepPath = ZePath(std::string(path));
}

void ZedProject::ignoreRunningProcess(const char *path)
{
  if (!path || !path[0]) return;
  ignoredRunningPrograms.insert(ZePath::makeFullPath(gameFolder, ZePath(std::string(path))));
}

void ZedProject::useSamePacks(IZenmo2DownloaderProject *other)
{
  // Another implementation of the interface gives null here and is ignored. The sets are copied,
  // so later changes in the other project don't reach this one.
  auto *project = dynamic_cast<ZedProject *>(other);
  if (!project) return;
  enabledPacks = project->enabledPacks;
  enabledTags = project->enabledTags;
  skippedFilesLogged = false;
}

void ZedProject::addCleanupMask(const char *mask)
{
  if (mask && mask[0]) cleanupMasks.insert(mask);
}

void ZedProject::addCleanupIgnoreMask(const char *mask)
{
  if (mask && mask[0]) cleanupIgnoreMasks.insert(mask);
}

void ZedProject::getFilesToResPatch()
{
  request(new ZepCompare(*this));
}

bool ZedProject::stopCurrentAction()
{
  return actionManager->stopOnlyCurrent();
}

void ZedProject::onStateChanged(int32_t newState, int32_t previous)
{
  cb->onProjectState(newState, previous);
}

void ZedProject::onProgress(float percent)
{
  cb->onProgress(percent);
}

void ZedProject::onNewError(int32_t code)
{
  cb->onError(code);
}

void ZedProject::onNetStatus(const Zenmo2DownloaderNetStatus *status)
{
  cb->onNetworkStatus(status);
}

void ZedProject::onTerminated()
{
  cb->onActionTerminated();
  // Forced, so that the client hears of the end even when the state was already unknown.
  onState(ZE2_STATE_UNKNOWN, true);
}

// A null list is reported as a finished check. Otherwise the list is released after the callback,
// so the caller must not use it again.
void ZedProject::onCheckDone(ZedStrings *broken)
{
  if (!broken)
  {
    cb->onFilesCheckDone();
    return;
  }
  cb->onBrokenFiles(broken);
  broken->free();
}

void ZedProject::onDownloadDone()
{
  cb->onDownloadDone();
}

void ZedProject::onUninstallDone()
{
  cb->onUninstallDone();
}

void ZedProject::onPurifyDone()
{
  cb->onPurifyDone();
}

void ZedProject::onFilesToDownload(ZedStrings *files, int64_t toDownload, int64_t selected)
{
  // Without a list the sizes are not reported either. The list is released here once the client
  // has seen it.
  if (!files) return;
  cb->onFilesToDownload(files);
  files->free();
  cb->onDownloadSize(toDownload, selected);
}

void ZedProject::onPackComplete(const std::string &pack)
{
  cb->onPackComplete(pack.c_str());
}

void ZedProject::onFileComplete(const ZePath &path)
{
  cb->onFileComplete(path.str().c_str());
}

void ZedProject::onTorrentPause(bool paused)
{
  cb->onTorrentPause(paused);
}

void ZedProject::onOldZepUpdateFiles(ZedStrings *files)
{
  cb->onOldZepUpdateFiles(files);
  if (files) files->free();
}

void ZedProject::stopAllActions()
{
  actionManager->stopAll();
}

void ZedProject::onState(int32_t newState, bool force)
{
  // Repeated states are dropped unless forced. The new state is stored before the callback, so a
  // client that asks from inside it already gets the new one.
  if (newState == state && !force) return;
  int32_t previous = state;
  state = newState;
  onStateChanged(state, previous);
}

void ZedProject::onError(int32_t code)
{
  // The same code is reported once in a row; clearError makes it reportable again.
  if (code == lastError) return;
  lastError = code;
  onNewError(code);
}

void ZedProject::clearError()
{
  lastError = ZE2_ERROR_NONE;
  errorDesc.clear();
}

void ZedProject::onMainActionDone()
{
  onState(ZE2_STATE_UNKNOWN);
  clearError();
}

IZenmo2String *ZedProject::onFileUnpack(const ZePath &target, const ZePath &entry,
                                        IZenmo2DownloaderProjectCB::UnpackType type)
{
  return cb->onFileUnpack(target.str().c_str(), entry.str().c_str(), type);
}

ZedProject::FileId ZedProject::readZepId() const
{
  struct stat st = {};
  if (::stat(zepPath.str().c_str(), &st) != 0) return FileId();
  // Size, time in nanoseconds and inode together tell one manifest from another: a file replaced
  // by one of equal size and time still differs by its inode. A time of 2 s and 5 ns becomes
  // 2000000005.
  return {int64_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, uint64_t(st.st_ino)};
}

// Loads the shared model or keeps it when the file on disk is unchanged. ZEP_PARSE forces a new
// parse, ZEP_REUSE keeps the model with its file statuses, and ZEP_REUSE_STATUS keeps it but sets
// the statuses back to unknown. An empty model is always parsed.
bool ZedProject::initZep(ZepReset mode)
{
  zepLock.lock();
  // Taken before the parse: if the file is replaced meanwhile, the stored id no longer matches and
  // the next call parses again.
  FileId id = readZepId();
  if (!zep.files.empty() && mode != ZEP_PARSE && id == zepId)
  {
    if (mode == ZEP_REUSE_STATUS)
      for (ZedZep::File &file : zep.files) file.status = IZenmo2ZepFile::STATUS_UNKNOWN;
    ZeDebug::out("Using previously loaded %s", zepPath.str().c_str());
    zepLock.unlock();
    return true;
  }
  if (!zep.files.empty()) zep.reset();
  bool parsed = zed_parse_zep(zepPath, zep, ZED_ZEP_PIECES);
  if (parsed)
  {
    skippedFilesLogged = false;
    zepId = id;
  }
  zepLock.unlock();
  return parsed;
}

// Picks the model for a client call, which must hold zepLock for as long as it uses the result.
// While an action runs, mode is ignored, so that action's file statuses are not reset; if the file
// on disk has changed, it is parsed into the caller's temporary instead. Null means that the parse
// failed. initZep locks zepLock once more, so that lock has to be recursive.
const ZedZep *ZedProject::clientZep(ZedZep &temporary, ZepReset mode)
{
  actionManager->lock.lock();
  bool actionCurrent = actionManager->current != nullptr;
  actionManager->lock.unlock();
  // A new action reads the model only after its init has taken zepLock, which this caller holds.
  if (!actionCurrent) return initZep(mode) ? &zep : nullptr;
  // The running action reads the model without the lock: it is never replaced under it.
  if (!zep.files.empty() && readZepId() == zepId)
  {
    ZeDebug::out("Using previously loaded %s", zepPath.str().c_str());
    return &zep;
  }
  return zed_parse_zep(zepPath, temporary, ZED_ZEP_PIECES) ? &temporary : nullptr;
}

ZePath ZedProject::getOldZepPath() const
{
  return oldZepPath.str().empty() ? zed_get_old_zep_path(zepPath) : oldZepPath;
}

bool ZedProject::loadOldZep(ZedZep &target) const
{
  const ZePath path = getOldZepPath();
  if (!ZeFs::fileExists(path))
  {
    ZeDebug::out("File %s doesn't exist", path.str().c_str());
    return false;
  }
  // The comparisons read its files only.
  if (zed_parse_zep(path, target, ZED_ZEP_NO_INFO)) return true;
  ZeDebug::out("Couldn't load %s", path.str().c_str());
  return false;
}

void ZedProject::cleanupZepCache()
{
  // Without the manifest every cached file would look unlisted and partial downloads would be lost.
  if (!initZep(ZEP_REUSE))
  {
    ZeDebug::out("Contents cache %s kept: no manifest", cacheFolder.str().c_str());
    return;
  }
  // Links are moved as themselves and never entered, so nothing outside the cache is touched.
  ZeFs::Paths files = ZeFs::findFilesNoFollow(cacheFolder, "*", true);
  if (!files.empty())
  {
    std::set<ZePath> listed;
    for (const ZedZep::File &file : zep.files) listed.insert(ZePath(cacheFolder, file.path));
    bool keep = false;
    for (const ZePath &file : files)
    {
      // A listed file is a partial download worth keeping. One such file, or one that couldn't be
      // moved away, keeps the folders too.
      if (listed.count(file))
        keep = true;
      else if (!zed_move_to_obsolete(file, gameFolder))
        keep = true;
    }
    if (keep) return;
  }
  ZeFs::Paths folders = ZeFs::findDirs(cacheFolder, "*", true);
  const ZedFolder cache(cacheFolder, gameFolder), above(cacheFolder.base(), gameFolder);
  bool removed = true;
  // Walks backwards so that subfolders go before their parents: of "a" and "a/b", "a/b" is removed
  // first. The call stands before the && so that one failure doesn't skip the remaining folders.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) removed = cache.removeFolder(*it) && removed;
  if (removed) above.removeFolder(cacheFolder);
}

// The packs are enabled before the action is queued, because its init chooses files by them. The
// manager owns the action from here on.
void ZedProject::request(Action *action)
{
  if (allPacks) doEnableAllPacks();
  actionManager->add(action);
}

void ZedProject::connectPeers(const ZedEndpoints &peers)
{
  actionManager->connectPeers(peers);
}

// Waits for the thread to end but keeps the manager object, so its methods can still be called;
// actions added afterwards are not run.
void ZedProject::shutdownActions()
{
  if (!actionManager) return;
  actionManager->requestStop();
  actionManager->wait(0xFFFFFFFF);
}

// An enabled tag wins over everything else. A file outside the packs is taken unless only pack
// files are wanted, and a file of a partial pack only if it already exists in the game or cache
// folder.
bool ZedProject::isFileEnabled(uint64_t index)
{
  if (index >= zep.files.size()) return false;
  ZedZep::File &file = zep.files[index];
  if (file.inPackTags(enabledTags)) return true;
  if (!file.inPack) return !packFilesOnly;
  if (!file.inPackTags(partialPackTags)) return false;
  // The state is 0 before the lookup, 1 for absent and 2 for present. It is stored in the model,
  // so the disk is asked once per file and a file that appears later goes unnoticed until the
  // model is loaded anew.
  if (file.presenceState == 0)
  {
    bool inCache = false;
    ZePath found = get_file_path_in_game_or_cache(gameFolder, cacheFolder, file.path, &inCache);
    file.presenceState = ZeFs::fileExists(found) ? 2 : 1;
    if (file.presenceState == 2) ZeDebug::out("Additional download %s", file.path.str().c_str());
  }
  return file.presenceState == 2;
}

ZedProject::Action::Action(ZedProject &project, const std::string &name) : project(project), name(name) {}

ZedProject::Action::~Action()
{
  ZeDebug::out("%s destructor", name.c_str());
}

// Runs on the manager thread before action(). A false result makes the manager report
// ZE2_ERROR_ZEP and delete the action without running it.
bool ZedProject::Action::init()
{
  if (!project.initZep(ZEP_REUSE_STATUS)) return false;
  return initFilesOfInterest();
}

void ZedProject::Action::onStop()
{
  ZeDebug::out("Action \"%s\" stopped", name.c_str());
  project.onTerminated();
}

bool ZedProject::Action::initFilesOfInterest()
{
  // Bit i of filesOfInterest belongs to files[i], so the bits are valid only for this loaded
  // model.
  const std::vector<ZedZep::File> &files = project.zep.files;
  filesOfInterest.resize(files.size());
  if (project.changedFilesOnly)
  {
    if (!diffFromOldZep(filesOfInterest, nullptr) || stopEvent.check()) return false;
  }
  else
  {
    for (uint32_t i = 0; i < files.size(); i++)
      if (project.isFileEnabled(i)) filesOfInterest.set(i);
  }
  // The list of skipped files is logged once, then again only after the pack selection or the
  // manifest has changed.
  if (!project.skippedFilesLogged)
    for (size_t i = 0; i < files.size(); i++)
      if (!filesOfInterest.test(i)) ZeDebug::out("Skipped file %s", files[i].path.str().c_str());
  project.skippedFilesLogged = true;
  return true;
}

// Sets a bit for each enabled file that is new or has another hash than in the old manifest. A
// caller that needs the old manifest or the path index passes old or index; index is filled only
// on success. False means that the old manifest didn't load or that a stop came.
bool ZedProject::Action::diffFromOldZep(ZedBitset &bits, ZedZep *old, std::optional<ZedPathIndex> *index)
{
  const std::vector<ZedZep::File> &files = project.zep.files;
  bits.resize(files.size());
  ZedZep temporary;
  ZedZep &oldZep = old ? *old : temporary;
  // The new manifest's paths are indexed while the old manifest loads, which reads nothing of them (deferred to
  // the get without a thread to be had).
  std::future<ZedPathIndex> indexing =
      std::async(std::launch::async | std::launch::deferred, [&zep = project.zep] { return ZedPathIndex(zep); });
  const bool loaded = project.loadOldZep(oldZep);
  ZedPathIndex byPath = indexing.get();
  if (!loaded || stopEvent.check()) return false;
  std::vector<char> enabled(files.size());
  for (uint32_t i = 0; i < files.size(); i++) enabled[i] = project.isFileEnabled(i);
  if (stopEvent.check()) return false;
  // Every enabled file is changed unless the old manifest lists its path with the same hash. Of a path listed
  // twice, only the first enabled file is compared (and can be changed).
  std::vector<char> same(files.size()), compared(files.size());
  if (byPath.repeated())
  {
    std::unordered_map<std::string_view, uint32_t> firstEnabled; // views of the model's paths
    // emplace succeeds only for the first enabled file of a path. If a path is listed at 2
    // (disabled), 5 and 7 (both enabled), 5 is compared and 7 is never marked as changed.
    for (uint32_t i = 0; i < files.size(); i++)
      if (enabled[i] && firstEnabled.emplace(files[i].path.str(), i).second) compared[i] = 1;
    for (const ZedZep::File &file : oldZep.files)
    {
      auto it = firstEnabled.find(file.path.str());
      if (it != firstEnabled.end() && files[it->second].sameHash(file)) same[it->second] = 1;
    }
  }
  else
  {
    // With unique paths each enabled file is compared, and the index finds it directly; SIZE_MAX
    // means that the new manifest doesn't list the path.
    compared = enabled;
    for (const ZedZep::File &file : oldZep.files)
    {
      const size_t i = byPath.find(file.path.str());
      if (i != SIZE_MAX && enabled[i] && files[i].sameHash(file)) same[i] = 1;
    }
  }
  // If the new manifest has a, b and c, all enabled, and the old one has a with the same hash and
  // b with another, then b and c are set. Files listed only in the old manifest leave no trace.
  for (uint32_t i = 0; i < files.size(); i++)
    if (compared[i] && !same[i]) bits.set(i);
  if (index) index->emplace(std::move(byPath));
  return true;
}

ZedProject::ActionManager::ActionManager(ZedProject *project, const std::string &projectName)
    : ZeBetterThread(projectName + " action manager"), project(project)
{
}

// Ends the thread's loop, not the action inside it: that one has a stopEvent of its own, which
// stopAll sets.
void ZedProject::ActionManager::requestStop()
{
  stopEvent.set();
  wakeEvent.set();
}

ZedProject::ActionManager::~ActionManager()
{
  requestStop();
  doneEvent.wait(-1);
  // The thread has ended, so an action still waiting here would never be run and is just deleted.
  pending.reset();
  current.reset();
}

void ZedProject::ActionManager::action()
{
  for (;;)
  {
    wakeEvent.wait(-1); // set with every request and every stop, so one event wakes the thread
    if (stopEvent.check()) return;
    // Reset before the pending slot is read. A request that comes in between is either taken now
    // or wakes the next round; with the reset after the switch, its wake-up could be lost.
    wakeEvent.reset();
    switchActions();
    if (!current) continue; // only the action thread empties the slot, so it can be read unlocked here
    // Each action reports its own errors: the last code of the action before does not hide the same code now.
    project->clearError();
    if (project->fastCheckReset.exchange(false)) project->fastCheckResult.resize(0);
    if (current->init())
    {
      current->action();
      ZeDebug::out("Delete complete action \"%s\"", current->name.c_str());
    }
    else
    {
      project->onError(ZE2_ERROR_ZEP);
      ZeDebug::out("Delete uninited action \"%s\"", current->name.c_str());
    }
    // Client threads use current under this lock, so the action is deleted only when none of them
    // is inside it.
    lock.lock();
    current.reset();
    lock.unlock();
  }
}

// The result points into the current action, so a caller that uses it must already hold the lock.
// This function takes it a second time, which needs a recursive lock.
void *ZedProject::ActionManager::cast(ZedTypeId id)
{
  lock.lock();
  void *result = current ? current->cast(id) : nullptr;
  lock.unlock();
  return result;
}

// Takes ownership of the action, and the latest request wins: a waiting one is deleted unrun and
// the current one is asked to stop. The new action starts once the current one has returned.
void ZedProject::ActionManager::add(Action *action)
{
  lock.lock();
  cancelPendingAction();
  pending.reset(action);
  if (current) current->stopEvent.set();
  lock.unlock();
  wakeEvent.set(); // after the unlock, so that the woken thread does not wait for this lock
}

void ZedProject::ActionManager::cancelPendingAction()
{
  lock.lock();
  if (pending)
  {
    ZeDebug::out("Pending action \"%s\" cancelled before run", pending->name.c_str());
    pending.reset();
  }
  lock.unlock();
}

void ZedProject::ActionManager::switchActions()
{
  lock.lock();
  if (pending)
  {
    ZeDebug::out("Going to action \"%s\"", pending->name.c_str());
    // The loop empties current after each run and is the only caller, so the move never replaces a
    // running action.
    current = std::move(pending);
  }
  lock.unlock();
}

// Does not wait for the current action, and the thread stays ready for later requests.
void ZedProject::ActionManager::stopAll()
{
  lock.lock();
  cancelPendingAction();
  if (current) current->stopEvent.set();
  lock.unlock();
}

// Leaves the pending action in place, so it runs next. True means that nothing was waiting to
// follow the current one.
bool ZedProject::ActionManager::stopOnlyCurrent()
{
  lock.lock();
  if (current)
  {
    current->stopEvent.set();
    wakeEvent.set();
  }
  bool nonePending = !pending;
  lock.unlock();
  return nonePending;
}

void ZedProject::ActionManager::connectPeers(const ZedEndpoints &peers)
{
  // The lock keeps the action from being deleted during the call. These forwarded calls run on the
  // client's thread, while the action's own work runs on the manager's, so an action must expect
  // both at once.
  lock.lock();
  if (current) current->connectPeers(peers);
  lock.unlock();
}

void ZedProject::ActionManager::pause()
{
  lock.lock();
  if (current) current->pause();
  lock.unlock();
}

void ZedProject::ActionManager::resume()
{
  lock.lock();
  if (current) current->resume();
  lock.unlock();
}

bool ZedProject::ActionManager::isPaused()
{
  lock.lock();
  // Without a current action the answer is false, even if one is pending.
  bool paused = current && current->isPaused();
  lock.unlock();
  return paused;
}

// With no current action the change is not lost: setPackPriority has already stored it in the
// project.
void ZedProject::ActionManager::onPackPriorityChanged(const char *pack, uint32_t priority)
{
  lock.lock();
  if (current) current->onPackPriorityChanged(pack, priority);
  lock.unlock();
}
