// The download action over one torrent of the shared session: set-up, file preparation, the run loop, its alerts,
// states and stops, peers, trackers and network status; and the other download-family actions.
#pragma once

#include <zeload/zedHttpSeeds.h>
#include <zeload/zedLoader.h>
#include <zeload/zedLtDisk.h>
#include <zeload/zedProject.h>
#include <zeload/zedResume.h>
#include <zeload/zedStorage.h>

#include <libtorrent/client_data.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class ZedDownloadStats;
class ZedDownloadStatsLt;
class ZedStrings;
class ZedTorrentView;
namespace libtorrent
{
struct peer_info;
}

// The torrent's file layout as a download action sees it: the metadata's original files with each path under the
// game folder's name instead of the torrent's own. A view: the files stay in the metadata, only a path asked for is
// made (a torrent of many files would otherwise hold its layout twice).
class ZedTorrentLayout
{
public:
  // Views the original files of `info` (nothing when null) under the folder name `root`.
  void init(std::shared_ptr<const libtorrent::torrent_info> info, std::string root);
  // The original layout, paths under the torrent's name.
  const libtorrent::file_storage &files() const { return info ? info->orig_files() : none; }
  operator const libtorrent::file_storage &() const { return files(); }
  // The file's path: its path in the torrent with the first component replaced by the folder name.
  std::string file_path(libtorrent::file_index_t f) const;

  int num_files() const { return files().num_files(); }
  int num_pieces() const { return files().num_pieces(); }
  int piece_length() const { return files().piece_length(); }
  int piece_size(libtorrent::piece_index_t p) const { return files().piece_size(p); }
  bool pad_file_at(libtorrent::file_index_t f) const { return files().pad_file_at(f); }
  int64_t file_size(libtorrent::file_index_t f) const { return files().file_size(f); }
  int64_t file_offset(libtorrent::file_index_t f) const { return files().file_offset(f); }
  std::time_t mtime(libtorrent::file_index_t f) const { return files().mtime(f); }
  auto file_range() const { return files().file_range(); }
  libtorrent::peer_request map_file(libtorrent::file_index_t f, int64_t offset, int size) const
  {
    return files().map_file(f, offset, size);
  }
  std::vector<libtorrent::file_slice> map_block(libtorrent::piece_index_t p, int64_t offset, int64_t size) const
  {
    return files().map_block(p, offset, size);
  }

private:
  std::shared_ptr<const libtorrent::torrent_info> info;
  ZePath root;            // made once: every path asked for is joined to it
  bool plainRoot = false; // a path joined to it gets one "/" between
  libtorrent::file_storage none;
};

// One peer record from the engine's peer: the address (with its zone) cut to 31 characters, the client to 511, the
// source and flag bits, and the connection kind (0 TCP, 1 uTP, 2 web seed, 3 HTTP seed).
void zed_fill_peer(const libtorrent::peer_info &info, Zenmo2DownloaderPeer &peer);

// A period on the monotonic clock: the run loop's ticks and its slower checks. (Not a system timer: glibc's timer
// thread is invisible to ThreadSanitizer.)
class ZedTicker
{
public:
  void start(uint32_t periodMs);
  // Whether a period ended since the last call that said so.
  bool due();
  // Waits until the period ends or `stop` is set.
  void wait(const ZeEvent &stop);
  // Waits until the period ends or an event is queued; an event leaves the period running.
  void wait(EventQueue &events);

private:
  std::chrono::steady_clock::duration period{};
  std::chrono::steady_clock::time_point next;
};

class ZedProject::Download : public ZedProject::Action
{
public:
  class PeerBalancer; // zedPeerBalancer.h

  Download(ZedProject &project, ZedStorage &database);
  Download(ZedProject &project, ZedStorage &database, const std::string &name);
  // Frees the members; never touches the torrent (onStop removes it).
  ~Download() override;

  // Itself for the download family's type id, else null.
  void *cast(ZedTypeId id) override { return id == ZED_TYPE_DOWNLOAD ? this : nullptr; }
  // The base set-up, then the manifest as torrent metadata, its file layout and the pack lists; false logged, also
  // for a manifest whose layout or paths the storage can't serve when the action stores files.
  bool init() override;
  // Whether every manifest file can be stored and fetched under its own path: none takes a name the downloader keeps
  // in the game folder for itself (the manifest, its resume and update files and their save leftovers, the old
  // manifest, ".obsolete", the cache folder) or lies below or above one, none is listed twice or lies below another,
  // and the torrent engine names each as the manifest does (the engine asks a web seed for its own name: it cuts a
  // name past 240 characters and replaces control characters). The first that can't is logged and named by the
  // error text.
  bool pathsServable();
  // Whether the action writes files through the torrent's storage.
  virtual bool storesFiles() const { return true; }
  // The run loop: starts the torrent and drives it every 50 ms until the stop event is set.
  void action() override;
  // forcePeersConnection while the torrent downloads; kept for the downloading state before the torrent first
  // reaches it; else nothing.
  void connectPeers(const ZedEndpoints &peers) override;
  // Asks the run loop to pause the torrent.
  void pause() override;
  // Drops a pending pause request and resumes a torrent there is.
  void resume() override;
  bool isPaused() override;
  // Sets the torrent priority (at most 7) of the pack's files; "-" ignored when only pack files download.
  void onPackPriorityChanged(const char *pack, uint32_t priority) override;
  // stopTorrent, then the base stop report.
  void onStop() override;
  // The project's resume file, its "save_path" replaced, bencoded into `out`; false (logged) when it is missing,
  // unreadable or disagrees with the files of interest. Bytes that do not decode give an empty dictionary.
  virtual bool getResumeInfo(std::vector<char> &out);
  // Resume bytes into the engine's parameters and the side keys, as zed_load_lt_resume reads them.
  virtual bool loadResumeInfo(const std::vector<char> &bytes, libtorrent::add_torrent_params &params,
                              libtorrent::entry &sideKeys);
  // The torrent state the action's own first report starts from: checking files.
  virtual int getResumeStatus() const { return 1; }

  // Makes the files writable, adds the extra requested files and takes copies from other projects.
  void prepareToDownload();
  // Adds the project's extra requested files to the files of interest (into `marked` when given), with the pack
  // request files; false when there were none.
  bool addAdditionalFiles(ZedBitset *marked);
  // Files added while this action runs: taken by the next action's preparation.
  void addDownloadFiles() {}

  // fileStorage from torrentInfo's original files: the same pieces and files, the torrent's folder replaced by the
  // game folder's name.
  void initTorrentStorage();
  // Prepares the files (unless only seeding), chooses the resume data (the resume file or a check of the files),
  // adds the torrent paused with its priorities and plug-ins, then its packs, seeds, trackers and forced peers, and
  // resumes it. False (logged) when the torrent is not in the session.
  bool startTorrent();
  // One priority per file of fileStorage: 1 for a non-pad file of interest, else 0.
  void filePrioToStartTorrent(std::vector<libtorrent::download_priority_t> &out) const;
  // Priority 0 for files not of interest that have another, and for the pad file that ends their last piece.
  void manageFilesOnStart();
  // At most four ordinary URL seeds from the pool, or one highband seed when no ordinary one was free.
  void addHttpSeeds();
  // Whether the resume file's "file_priority" and "mapped_files" lists agree with the files of interest (logged
  // when not); throws on lists of the wrong types.
  bool resumeSelectionMatches(const libtorrent::entry &priorities, const libtorrent::entry &mapped) const;
  // In a loaded resume dictionary, for each file not complete in it that was written since the save (its copy has
  // the saved size and a new time, or was made at its full size after the save), and each complete one still in
  // the cache: its present pieces hashed again, the failing ones cleared, a complete one that passes moved into
  // the game folder, and the copy's size and time taken. False when the stop event ended the hashing.
  bool recheckChangedFiles(libtorrent::entry &resume);
  // LtDisk::pieceComplete for every piece while the torrent exists.
  void setAllPiecesComplete();
  // The torrent plug-in factories, given the action as user data: the statistics (kept in `stats`), then the peer
  // balancer with the speeds capped by the download limit. Run on the engine's network thread.
  static std::shared_ptr<libtorrent::torrent_plugin> getStats(const libtorrent::torrent_handle &handle,
                                                              libtorrent::client_data_t action);
  static std::shared_ptr<libtorrent::torrent_plugin> getPeerBalancer(const libtorrent::torrent_handle &handle,
                                                                     libtorrent::client_data_t action);

  // Hashes the pieces of the manifest files set in `files` on the storage's pool and writes the three results
  // (sets sized by the caller; no bit past a set's size is written); longer files are truncated and good cache
  // files moved into the game folder. False when the stop event ended the check.
  bool checkFiles(const ZedBitset &files, const libtorrent::torrent_info &metadata, ZedBitset &complete,
                  ZedBitset &goodPieces, ZedBitset &partlyGood) const;
  // Resume data from a check of the files of interest (only the fast check's flagged files when its result is
  // valid); false logged when the check or the build failed.
  bool doFullFilesCheck(std::vector<char> &resume);
  // Resume data in which the files of interest outside `changed` count as complete and those in it as checked;
  // `split`, when given, gets them split as zed_load_lt_resume splits the bytes.
  bool checkFilesResume(const ZedBitset &changed, std::vector<char> &resume, ZedSplitResume *split = nullptr);
  // Bencoded resume data from the builder with the downloader's rate limits and the session's connection limit
  // (`lists`, when given, made beforehand for fileStorage and `wanted`); false when the build failed or the stop
  // event is set. `split`, when given, gets the data split as zed_load_lt_resume splits the bytes; it needs
  // `lists` made with their entries.
  bool getCheckedResumeInfo(std::vector<char> &out, const libtorrent::torrent_info &metadata, const ZedBitset &wanted,
                            const ZedBitset &checkedPieces, ZedResumeLists *lists = nullptr,
                            ZedSplitResume *split = nullptr) const;
  // getCheckedResumeInfo with no checked pieces: every wanted file complete.
  bool getSeedingResumeInfo(std::vector<char> &out, const libtorrent::torrent_info &metadata,
                            const ZedBitset &wanted) const;

  // The alerts of the torrent and the storage's events, dispatched in order.
  void handleLtAlerts();
  void onLtAlert(const LtEvent &event);
  void onLtSaveResumeAlert(const LtEvent &event);
  void onLtResumeRejectedAlert(const LtEvent &event);
  void onLtTorrentResumedAlert();
  void onLtTorrentPausedAlert();
  void onLtSaveResumeFailAlert();
  void onLtTorrentRemoveAlert();
  void onLtPieceFinishedAlert(const LtEvent &event);
  void onLtPieceFailedAlert(const LtEvent &event);
  void onLtCacheFlushedAlert();
  void onLtFileCompleteAlert(const LtEvent &event);
  void onLtFileErrorAlert(const LtEvent &event);
  // Torrent state to project state, with the finished and seeding steps.
  void onLtStateChangedAlert(int state, int previous);
  // A state change made by the action itself: handled unless the action is stopping.
  void onOwnStateChange(int state, int previous);
  void forceTorrentComplete();

  // Pumps the alerts until `event` is set; false when `limitMs` (all ones: none) passed first.
  bool waitLtAlert(const ZeEvent &event, uint32_t limitMs);
  // The limit of the engine waits: 5000 ms while stopping, none otherwise.
  uint32_t waitLimit() const { return stopEvent.check() ? 5000 : ~0u; }
  void pauseTorrent(bool wait);
  void saveTorrentResume(bool wait);
  // Pauses, saves the resume data of a downloading torrent, removes the torrent and gives its URL seeds back.
  void stopTorrent();
  void flushCache();

  // Copies the last network status, refreshed first while the torrent downloads, finishes or seeds.
  void getNetStatus(Zenmo2DownloaderNetStatus &out);
  // The torrent's peers, freed by the caller; null without a torrent.
  IZenmo2DownloaderPeers *getPeersInfo() const;
  void forcePeersConnection(const ZedEndpoints &peers);
  // From the downloading state on, peers asked for are connected at once: those kept until then are connected now.
  void connectPendingPeers();
  // Removes from resume data's saved peers the endpoints on a forced peer's host with another port.
  static void dropStaleForcedPeers(std::vector<libtorrent::tcp::endpoint> &saved, const ZedEndpoints &forced);
  void addTrackers(ZedLoader::TrackerType type);
  void fillNetworkStatus(const libtorrent::torrent_status &status);
  uint32_t getBalancerMinSpeed() const;
  uint32_t getBalancerDesiredSpeed() const;
  unsigned storageIdxToZepIdx(int storageIndex) const;
  unsigned zepIdxToStorageIdx(size_t zepIndex) const;

  // The files still to download, saved as the update list and reported.
  void notifyDownload();
  // The completion steps of the packs awaiting the flush, then of a pending torrent; a second flush when packs
  // completed meanwhile.
  void cacheFlushedAction();
  // A storage file complete: marked, and the packs it completes queued for the next flush.
  void fileCompleteAction(int storageIndex, bool duringCheck);
  // Status 1 and the file report, once.
  void markFileComplete(size_t index);
  // Marks the pack's files complete and writes its version file; false when stopped.
  bool packCompleteAction(const std::string &pack);
  void torrentComplete();
  // The resume file and update list deleted, the enabled packs' version files written or removed.
  bool torrentCompleteAction();
  // The wanted files not complete (status 3), with the manifest bytes and the bytes of their missing pieces; null
  // when stopped. The caller frees it.
  ZedStrings *getBrokenFiles(int64_t &totalSize, int64_t &toDownload);
  // The statsd counter of the code, then the project's error.
  void onError(int code);
  // Ends the action over a file step that failed with errno `error`: the path as the error text, the code reported
  // (2 no space, 1 a write refused as leading out of its folder, else 5), the stop event set. Nothing when the action
  // is already ending: its first error stands.
  void failFile(int error, const ZePath &path);
  // Whether every file of interest that the torrent fetches is complete in the game folder with the manifest's size;
  // when one is not, the storage's failure for it (or the wrong size) ends the action (failFile).
  bool filesInPlace();
  // The path of a file an engine alert names (the torrent's save path, its own name and the file): the file where it
  // lies below the game folder (in the cache while incomplete); the torrent folder for a path of no manifest file.
  ZePath realPathOf(const std::string &enginePath);
  // File steps in their first form.
  void deleteTorrentResume(bool log);
  // Copies the file from another project (found by the cross-project database) to `path`, unless the file there
  // already has its size and time; whether it copied.
  bool tryStorageFile(size_t index, const ZePath &path, bool &copyingReported);
  // The same with the database's answer found beforehand (empty: none).
  bool copyStorageFile(size_t index, const ZePath &found, const ZePath &path, bool &copyingReported);
  // The database's answer for each file of interest (empty for the others and where none), in manifest order.
  std::vector<ZePath> findStorageFiles() const;
  // Answers of findStorageFiles found before the start that takes them, and the files they cover.
  std::vector<ZePath> storageFound;
  ZedBitset storageCovered;
  // Adds the write bits to every manifest file that lacks them, in manifest order; when the files were looked at
  // beforehand (readOnlyLooked), only those of readOnlyUnseen are looked at now.
  void removeReadOnlyFromFiles();
  // For each manifest file i that `look(i)` selects (in the game folder, or the cache folder when only there),
  // locked[i] = 1 when it exists and lacks write access for this process, else 0; `locked` holds every manifest
  // file. Asked on several threads.
  void findReadOnlyFiles(std::vector<char> &locked, const std::function<bool(size_t)> &look) const;
  // Whether the file at `path` exists and lacks write access for this process: findReadOnlyFiles's look at one file.
  static bool lacksWriteAccess(const ZePath &path);
  // The same look at `name` in the open folder `folder` (AT_FDCWD: the working folder).
  static bool lacksWriteAccess(int folder, const char *name);
  // A look by findReadOnlyFiles made before the start that takes it, and the files it left out.
  std::vector<char> readOnlyLooked;
  ZedBitset readOnlyUnseen;
  bool getFileIdxToAdd(ZedBitset &marked);
  // Whether the torrent folder and the existing folders of the manifest's files below it are writable; every one
  // that is not is logged, in path order, and the first is put in `refused` when given.
  bool checkWritableTree(ZePath *refused = nullptr) const;
  ZePath getTorrentFolder() const;

  // The folder that a full path of the game or the cache folder is written below: the cache folder (reached from the
  // game folder when it lies in it) for one in it.
  ZedFolder folderOf(const ZePath &path) const;
  // File operations. The full path in the game folder, or in the cache (`inCache` set) when only there.
  ZePath getFilePathInGameOrCache(const ZePath &relative) const;
  ZePath getFilePathInGameOrCache(const ZePath &relative, bool &inCache) const;
  // The manifest index of a path (relative, or full below the game folder); SIZE_MAX, logged, when unlisted.
  size_t getFileIdxByPath(const ZePath &path) const;
  // Adds owner, group and others write bits in turn until the file is writable for this process.
  void removeReadOnlyFromFile(const ZePath &path) const;
  // Collects the entry's path while zipCollect is set; else unpacks it when the disk has room (code 2 when not).
  bool onZipFile(zip_file *entry, const ZePath &target, const struct zip_stat &stat,
                 IZenmo2DownloaderProjectCB::UnpackType type) override;
  // Unpacks a zip-flagged file of interest; false, with unpackErrorCode reported, when it fails untolerated.
  bool unpackFile(size_t index);
  // Moves the unlisted files matching the cleanup masks (and no ignore mask) into ".obsolete".
  void cleanupAfterDownload();
  // One folder of the cleanup; never enters a link that resolves outside the game folder.
  void cleanupFolder(const ZePath &folder, const std::set<ZePath> &keep, std::set<ZePath> *visited) const;
  // Fills the index table from fileStorage: manifest index to storage index (ascending, so the other way is a
  // binary search: the non-pad files before a storage index).
  void mapIndexes();
  std::vector<unsigned> storageIndexOf;
  int mappedFiles = -1; // the storage files the table was made over

  // The period of the resume saves while downloading; tests lower it.
  static uint32_t resumeSavePeriodMs;
  // How long a download may go without a byte of payload before it waits for its sources: the network status says
  // so (no speed, no time left, the waiting time) and every source is tried again with a growing back-off; tests
  // lower it.
  static uint32_t stallTimeoutMs;
  // How long a download may go without a byte from any source before it ends in the network error, its resume data
  // kept so that the next download goes on from there: five minutes outlast the drops a player's connection has (a
  // router that restarts, a Wi-Fi that changes its access point, a laptop that wakes), and a launcher left alone
  // still says why nothing comes; tests lower it.
  static uint32_t sourcesLostTimeoutMs;
  // The first wait of a source's back-off: each further try of it waits twice as long, 32 times this at most (32 s,
  // so that a source back from an outage is used within half a minute); tests lower it.
  static uint32_t seedRetryFirstMs;

  // A URL seed the engine dropped (it failed, sent wrong data or was banned): tried again after a back-off that
  // doubles with each failure of that seed in this action.
  void onLtUrlSeedAlert(const LtEvent &event);
  // The same for a seed of the pool that left the torrent's URL seeds since the last look (a seed the pool took
  // back, as the balancer's demotion does, stays away).
  void watchUrlSeeds();
  // An empty piece from a web seed (event: its address and port): libtorrent 2.0.8's web seed sends one for a block
  // that ends in a pad file's zeros and keeps the block requested until its own time-out, 20 s or more, which holds
  // up the last pieces of an install. Every URL seed of the torrent is then reconnected at once, which hands their
  // requests back to the piece picker; the back-off of a failing seed is not counted.
  void onLtEmptyPieceAlert(const LtEvent &event);
  // The seed's next try after its back-off, unless one is pending.
  void scheduleSeedRetry(const std::string &url);
  // Gives the seeds whose back-off ended back to the torrent.
  void retryUrlSeeds();
  // Gives a seed of the pool to the torrent again as a new URL seed (the engine forgets its failures and its ban,
  // and asks it again for every piece it lacks); false, with its back-off going on, when the engine did not take it.
  bool readdUrlSeed(const std::string &url);
  // The watch over a status of the running torrent: while it downloads, unpaused and not finished, the time since
  // its payload last grew. From stallTimeoutMs on the download waits for its sources (retrySources); false when it
  // reached sourcesLostTimeoutMs: the network status then shows no speed, the error names the time and what the
  // torrent was connected to, and the stop event is set.
  bool watchPayload(const libtorrent::torrent_status &status);
  // While the download waits for its sources, at each step of the back-off: every web seed it had given to it again
  // (one from the pool when it has none), its peer list cleared (the engine's own waits and failure counts of the
  // peers forgotten), the forced peers connected and the trackers and the DHT asked again.
  void retrySources();
  // Leaves the waiting for sources, or the watch: the status shows the torrent's own figures again.
  void endWaiting();
  struct SeedRetry
  {
    int failures = 0;
    bool pending = false;
    std::chrono::steady_clock::time_point due;
  };
  std::map<std::string, SeedRetry> seedRetries;
  std::set<std::string> urlSeedsSeen; // the torrent's URL seeds at the last look
  int64_t payloadSeen = -1;           // the payload of the last reading; -1 while not watching
  std::chrono::steady_clock::time_point payloadAt;
  // Seconds without payload while the download waits for its sources, else 0 (read by the client thread's status).
  std::atomic<int64_t> waitingSeconds{0};
  int sourceRounds = 0; // tries of every source in this wait
  std::chrono::steady_clock::time_point nextSourceRound;

  std::shared_ptr<libtorrent::torrent_info> torrentInfo;
  bool infoShared = false; // torrentInfo is the session's copy (never changed there: no file is renamed)
  bool seedOnly = false;
  bool finishHandled = false;
  bool downloadStarted = false;
  ZedTorrentLayout fileStorage;
  libtorrent::torrent_handle torrentHandle;
  Zenmo2DownloaderNetStatus netStatus;
  // Guards netStatus and the writes of torrentHandle (the action thread writes them, the client's thread reads them),
  // and the peers asked for before the downloading state.
  mutable std::mutex sharedLock;
  ZedEndpoints pendingPeers;
  bool takesPeers = false;
  std::atomic<ZedDownloadStats *> stats{nullptr};
  // Written by the plug-in factories: the view both plug-ins share and the action's hold on the statistics.
  std::shared_ptr<ZedTorrentView> pluginView;
  std::shared_ptr<ZedDownloadStatsLt> statsPlugin;
  ZeEvent resumeDataEvent;
  ZeEvent torrentRemovedEvent;
  ZeEvent pauseDoneEvent;
  ZeEvent pauseRequestEvent;
  ZedTicker tickTimer;
  bool torrentCompletePending = false;
  ZeEvent torrentResumedEvent;
  bool checkInitialState = false;
  // Sizes and times that a pass of the action found for files no step has touched since, per manifest index; the
  // resume builder takes them instead of asking the disk again. Empty outside that pass.
  std::vector<ZedSizeTime> knownSizes;
  bool restartTorrent = false;
  bool flushPending = false; // a cache flush this action asked for is unanswered
  std::set<std::string, ZeStrILess> completedPacks, packsAwaitingFlush, packsDoneDuringFlush;
  std::map<std::string, std::vector<size_t>, ZeStrILess> packFiles;
  std::map<std::string, size_t, ZeStrILess> packScanFrom; // per pack: its first member not seen complete
  int unpackErrorCode = 6;
  ZedStorage &storage;
  std::set<ZePath> *zipCollect = nullptr;
  std::atomic<int64_t> bytesToDownload{0}; // read by the client thread's status refresh
  bool allTrackersAdded = false;

private:
  // One pass of the run loop: the pause request, the alerts, the restart of a refused torrent, then the steps over
  // the running torrent; the stop event ends the pass before each step after the alerts. False when the refused
  // torrent could not be started again.
  bool runPass();
  // Pauses the torrent when the client asked for it since the last pass.
  void takePauseRequest();
  // Removes the torrent whose resume data the engine refused and starts it again with a check of the files, once
  // its storage is gone (or after a bounded wait); false when it could not be started.
  bool restartRefusedTorrent();
  // Once the started torrent is resumed and past checking its resume data, reports its state as a change from
  // getResumeStatus(), after the finished steps for a torrent already complete.
  void reportFirstState();
  // Once a second: the progress, the network status, the URL seeds, the stall watch and the forced completion of a
  // torrent finished while the project still shows downloading.
  void checkStatus();
  // Gives the memory the torrent's start freed back to the system, once per start.
  void releaseStartMemory();
  // Counts a status check in `state` that sees the torrent finished or seeding while the project shows downloading;
  // the FINISHED_CHECKS_TO_FORCE-th forces the completion and starts the count again.
  void completeLateFinish(int state);
  // Saves the resume data every resumeSavePeriodMs while downloading.
  void saveProgress();
  // Waits for the next tick: until then also any alert while the first state is not yet reported, else the stop.
  void waitForTick();
  ZedTicker statusTimer, resumeTimer;
  int finishedChecks = 0;           // status checks that saw a finished torrent the project shows downloading
  bool startMemoryReleased = false; // releaseStartMemory ran since the torrent's start

  // The handle, for the client's thread.
  libtorrent::torrent_handle clientHandle() const;
  // netStatus under the lock.
  void getNetStatusCopy(Zenmo2DownloaderNetStatus &out) const;
  // Reads the torrent's status (with `flags`); false, logged, when the engine throws.
  bool readStatus(libtorrent::torrent_status &out, libtorrent::status_flags_t flags) const;
  // The download progress of a status read while downloading.
  float downloadProgress(const libtorrent::torrent_status &status) const;
};

class ZedProject::Update : public ZedProject::Download
{
public:
  Update(ZedProject &project, ZedStorage &storage) : Download(project, storage, "Files update") {}
  Update(ZedProject &project, ZedStorage &storage, const std::string &name) : Download(project, storage, name) {}

  // Writes the update list, drops the resume file, moves the renamed files, deletes the obsolete ones and prepares
  // resume data for the changed ones, then runs the download (with a full check when the fast path could not be
  // taken).
  void action() override;
  // Swaps the prepared resume data into `out`, once; false when none is prepared.
  bool getResumeInfo(std::vector<char> &out) override;
  // The parameters read from the prepared data while the start prepared the files, when `bytes` are those data;
  // otherwise as the download action reads them.
  bool loadResumeInfo(const std::vector<char> &bytes, libtorrent::add_torrent_params &params,
                      libtorrent::entry &sideKeys) override;
  // The torrent state the first report starts from: downloading.
  int getResumeStatus() const override { return 3; }

  // Resume data into resumeData from a check of the files in `toFetch`, the other files of interest complete.
  bool calcResumeInfo(const ZedBitset &toFetch);
  // A file of interest as the update found it: its place (the game folder, or the cache folder when only there)
  // and, when it is there, its size and time.
  struct FileStat
  {
    ZePath path;
    int64_t size = 0, time = 0;
    bool inCache = false, present = false;
  };
  // Every file of interest's FileStat (an empty one for the others), read on several threads; with `locked`, in
  // the same pass, what findReadOnlyFiles finds for every manifest file.
  std::vector<FileStat> statFiles(std::vector<char> *locked = nullptr) const;
  // Resume data for the files changed since `oldManifest`; false when the fast path must be left or stopped.
  bool createUpdatedResumeInfo(const ZedBitset &changed, const ZedZep &oldManifest);
  // The same over the files as statFiles read them and, when `locked` is not null, the write look that
  // findReadOnlyFiles made over every manifest file at the same time (taken: its entries for the files this
  // update may change are left to the start).
  bool createUpdatedResumeInfo(const ZedBitset &changed, const ZedZep &oldManifest, const std::vector<FileStat> &seen,
                               std::vector<char> *locked = nullptr);
  // Copies each file in `toFetch` from another project when one has it; the others make the update list. A copied
  // file keeps its bit, so the resume data's check hashes it. With `saving`, the list is written on a thread of its
  // own (deferred to the get without one), which the caller waits for before anything else changes the files.
  void tryUpdatedFiles(ZedBitset &toFetch, bool &copyingReported, std::future<void> *saving = nullptr);
  // Deletes the old manifest's files the new one does not list, below the torrent folder and the game folder.
  void removeObsolete();
  // removeObsolete with the old manifest already loaded; whether a file was deleted.
  bool removeObsolete(const ZedZep &old);
  // The same with the index of the new manifest's paths made beforehand.
  bool removeObsolete(const ZedZep &old, ZedPathIndex &listed);

  std::vector<char> resumeData;

private:
  // Prepared resume data as the engine's parameters and side keys, with a copy of the bytes they stand for.
  struct LoadedResume
  {
    std::vector<char> bytes;
    libtorrent::add_torrent_params params;
    libtorrent::entry sideKeys;
    std::string error; // the engine's refusal
    bool read = false;
  };
  // Reads the prepared data on a thread of its own, copying resumeData; reset (joined) before resumeData changes.
  // Declared after it, so that it is joined first when the action goes.
  std::future<LoadedResume> loading;
  std::unique_ptr<LoadedResume> loaded; // taken from `loading` when the data are handed over
};

// Forced seeding: every file of interest declared complete, nothing checked or downloaded, the torrent only serves.
class ZedProject::Seed : public ZedProject::Update
{
public:
  Seed(ZedProject &project, ZedStorage &storage) : Update(project, storage, "Forced seeding") { seedOnly = true; }
  // Seeding resume data, then the run loop over it; onTerminated when the data can't be built.
  void action() override;
};

// The client's extra files fetched on top of the selection, the files already there trusted.
class ZedProject::PartialDownload : public ZedProject::Update
{
public:
  PartialDownload(ZedProject &project, ZedStorage &storage) : Update(project, storage, "Partial download") {}
  // The extra files copied from other projects where they can be, the resume data for the rest, then the run loop;
  // nothing reported when no extra file is new.
  void action() override;
};

// Removes the manifest's files, the entries unpacked from its zip-packed files and the folders left empty; never
// starts a torrent.
class ZedProject::Uninstall : public ZedProject::Download
{
public:
  Uninstall(ZedProject &project, ZedStorage &storage);
  // Frees the failures list while the action still owns it.
  ~Uninstall() override;

  // Nothing goes through the torrent's storage: any layout will do.
  bool storesFiles() const override { return false; }
  // Removes every manifest file (a zip-packed one after its entries) in index order with progress per file, then
  // the emptied folders deepest first; reports onUninstallDone, or the failures through onCheckDone, then the
  // project's idle state. A stop leaves what is still there and reports only the stop.
  void action() override;
  // Removes one unpacked entry's target ("File %s already gone" when missing), listing it when it stays; always
  // true, so the whole archive is walked.
  bool onZipFile(zip_file *entry, const ZePath &target, const struct zip_stat &stat,
                 IZenmo2DownloaderProjectCB::UnpackType type) override;

  // The paths relative to the game folder of the files that could not be removed.
  std::unique_ptr<ZedStrings> failures;
  // Per run: the folders of the manifest's files and of the unpacked entries below the game folder.
  std::set<ZePath> folders;
};
