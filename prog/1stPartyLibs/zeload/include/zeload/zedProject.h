// A download project: the client's handle on one game folder, its manifest, reports and the actions it runs.
#pragma once

#include <zeload/zedRecords.h>
#include <zeload/zedZep.h>
#include <zeload/zenmo2Downloader.h>
#include <zenmo2/zeBetterThread.h>
#include <zenmo2/zeCriticalSection.h>
#include <zenmo2/zeEvent.h>
#include <zenmo2/zePath.h>
#include <zenmo2/zeStr.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

// A peer's TCP address: the address text and the port.
using ZedEndpoints = std::set<std::pair<std::string, uint16_t>>;

class EventQueue;
class LtDisk;
struct zip_file;
struct zip_stat;
class ZedLoader;
class ZedStrings;

// Process-wide: set by forceWin32Platform; nothing reads it.
extern bool treat_win64_as_win32;

// Empties a game folder's ".obsolete" folder on its own thread, once.
class ClearObsolete : public ZeBetterThread
{
public:
  explicit ClearObsolete(const ZePath &gameFolder);
  // Stops the clean-up and waits for it without a time limit.
  ~ClearObsolete() override;
  void action() override;

  ZePath gameFolder;
};

// One installed game or content folder: its manifest, selection, state and the action thread serving requests.
class ZedProject : public IZenmo2DownloaderProject
{
public:
  class Action;
  class ActionManager;
  class Download;
  class Update;
  class Seed;
  class PartialDownload;
  class Uninstall;
  class CheckFast;
  class ZepCompare;
  class Purify;

  // The argument of initZep.
  enum ZepReset : int32_t
  {
    ZEP_REUSE = 0,        // reuse the parsed manifest while its file is unchanged
    ZEP_REUSE_STATUS = 1, // the same, with every file's status set back to 0 on reuse
    ZEP_PARSE = 2,        // parse again in any case
  };

  // Starts the action thread and the ".obsolete" clean-up, then reports state 0 directly to `cb`.
  ZedProject(ZedLoader &downloader, const std::string &name, const ZePath &gameFolder, IZenmo2DownloaderProjectCB *cb);
  // Stops the actions (deleting the pending one, waiting for the running one), tidies the cache folder and
  // waits for the ".obsolete" clean-up.
  virtual ~ZedProject();
  ZedProject(const ZedProject &) = delete;
  ZedProject &operator=(const ZedProject &) = delete;

  // IZenmo2DownloaderProject
  int32_t getState() override { return state; }
  bool getNetStatus(Zenmo2DownloaderNetStatus *status) override;
  IZenmo2DownloaderPeers *getPeersInfo() override;
  IZenmo2Zep *getZep() override;
  const char *getZepPath() override { return zepPath.str().c_str(); }
  bool poll() override { return false; }
  void stop() override;
  void shutdown() override { stopAllActions(); }
  bool pause() override;
  bool resume() override;
  bool isPaused() override;
  void checkFilesFast() override;
  void download() override;
  bool downloadFiles(const char **paths, uint32_t count) override;
  void update() override;
  void seed() override;
  void uninstall() override;
  void purify(const char **keepPaths, uint32_t count) override;
  void purifyEx(const char **masks, uint32_t count, const char **ignoreMasks, uint32_t ignoreCount) override;
  void setCacheFolder(const char *folder) override;
  void setPacksFolder(const char *folder) override;
  void enablePack(const char *pack) override;
  void enableTag(const char *tag) override;
  void enableAllPacks() override { allPacks = true; }
  void setPackPriority(const char *pack, uint32_t priority) override;
  int64_t getPackFilesSize(const char *pack) override;
  int64_t getPacksFilesSize(const char **packs, uint32_t count) override;
  void downloadOnlyChangedFiles() override { changedFilesOnly = true; }
  void downloadOnlyPackFiles() override;
  void setFileTimeInFastCheck(FastCheckFileTime mode) override;
  void forceWin32Platform() override { treat_win64_as_win32 = true; }
  void disableSparseMode() override { sparseMode = false; }
  void addUnpackPlatform(const char *platform) override;
  // At once while no action runs; else when the next action starts (the running one owns the result).
  void resetFastCheckResult() override;
  void setOldZepPath(const char *path) override;
  void ignoreRunningProcess(const char *path) override;
  void useSamePacks(IZenmo2DownloaderProject *other) override;
  void addCleanupMask(const char *mask) override;
  void addCleanupIgnoreMask(const char *mask) override;
  const char *getErrorDesc() override { return errorDesc.c_str(); }
  void getFilesToResPatch() override;
  bool stopCurrentAction() override;

  // Report hooks, called by the actions on the action thread: each reports to the client at once. Owned lists
  // are destroyed after the report.
  virtual void onStateChanged(int32_t state, int32_t previous);
  virtual void onProgress(float percent);
  virtual void onNewError(int32_t code);
  virtual void onNetStatus(const Zenmo2DownloaderNetStatus *status);
  // onActionTerminated, then state 0 reported even when it was 0.
  virtual void onTerminated();
  // Null: onFilesCheckDone; else onBrokenFiles(list).
  virtual void onCheckDone(ZedStrings *broken);
  virtual void onDownloadDone();
  virtual void onUninstallDone();
  virtual void onPurifyDone();
  // Null: nothing; else onFilesToDownload(list), then onDownloadSize.
  virtual void onFilesToDownload(ZedStrings *files, int64_t toDownload, int64_t selected);
  virtual void onPackComplete(const std::string &pack);
  virtual void onFileComplete(const ZePath &path);
  virtual void onTorrentPause(bool paused);
  virtual void onOldZepUpdateFiles(ZedStrings *files);
  virtual void stopAllActions();

  // Moves to `state`, reporting the change; a repeated state is ignored unless `force`.
  void onState(int32_t state, bool force = false);
  // Reports `code` unless it equals the last error, which each action starts without.
  void onError(int32_t code);
  // Forgets the last error and its description, reporting nothing.
  void clearError();
  // The end of a check, uninstall or purify: state 0 (reported when it changes), then clearError.
  void onMainActionDone();
  // The client's other target for a zip entry (the caller frees it), or null.
  IZenmo2String *onFileUnpack(const ZePath &target, const ZePath &entry, IZenmo2DownloaderProjectCB::UnpackType type);
  // Makes sure the manifest is parsed (see ZepReset); false when it is missing or unreadable. Replaces the model:
  // called on the action thread or while no action is current.
  bool initZep(ZepReset mode);
  // The old manifest's path: the one set, else beside the manifest with "_old" (zed_get_old_zep_path).
  ZePath getOldZepPath() const;
  // Parses the old manifest into `target` (without its info bytes), logging why when it is absent or unreadable.
  bool loadOldZep(ZedZep &target) const;
  // Moves the cached files the manifest no longer lists into ".obsolete"; removes the emptied cache folders.
  void cleanupZepCache();
  void connectPeers(const ZedEndpoints &peers);
  // Asks the action thread to end after the running action and waits for it.
  void shutdownActions();

  // The selection rule: whether manifest file `index` is to be treated.
  bool isFileEnabled(uint64_t index);
  // Enables every pack of the manifest but those of priority 0 (called by each request while enableAllPacks).
  void doEnableAllPacks();
  void enablePartialPack(const std::string &pack);

  IZenmo2DownloaderProjectCB *cb;
  ZedLoader &downloader;
  std::string name;
  ZedZep zep;
  ZeCriticalSection zepLock; // recursive: guards parsing, reuse and the client's reading of zep
  ZePath gameFolder;
  ZePath cacheFolder; // empty: no contents cache
  bool coarseFileTimes = false;
  ZePath zepPath;
  ZePath oldZepPath;                             // empty: next to the manifest, named "_old"
  std::atomic<int32_t> state{ZE2_STATE_UNKNOWN}; // written by the action thread, read by the client
  std::atomic<int32_t> lastError{ZE2_ERROR_NONE};
  std::string errorDesc;
  std::unique_ptr<ActionManager> actionManager;
  ZedBitset fastCheckResult;               // the action thread's while an action is current
  std::atomic<bool> fastCheckReset{false}; // a reset asked for while one was
  ZePath packsFolder;
  ZeStr::StringISet enabledPacks;
  ZeStr::StringISet enabledTags;
  ZeStr::StringISet partialPackTags;
  std::map<std::string, uint32_t> packPriorities;
  bool allPacks = false;
  bool changedFilesOnly = false;
  bool packFilesOnly = false;
  bool skippedFilesLogged = false;
  bool sparseMode = true;
  FastCheckFileTime fileTimeCheckMode = FastCheckFileTime::CHECK;
  std::set<ZePath> ignoredRunningPrograms;
  std::set<ZePath> additionalFiles; // relative to the game folder
  std::set<std::string> cleanupMasks;
  std::set<std::string> cleanupIgnoreMasks;
  ClearObsolete obsoleteCleaner;
  std::unique_ptr<EventQueue> ltEvents; // the running download action's events; outlives the storage posting them
  std::unique_ptr<LtDisk> disk;

protected:
  // Queues `action` after enabling all packs when asked to.
  void request(Action *action);
  // Under zepLock, for the client's thread: the model after initZep(mode) while no action is current; while one
  // is, the model when its file is unchanged, else `temporary` parsed from the file. Null when it can't be parsed.
  const ZedZep *clientZep(ZedZep &temporary, ZepReset mode);

private:
  // What identifies the parsed manifest file: a same-size file renamed into place within a second differs in
  // its nanoseconds or its inode.
  struct FileId
  {
    int64_t size = -1, mtimeNs = -1;
    uint64_t inode = 0;
    bool operator==(const FileId &) const = default;
  };
  FileId readZepId() const;
  FileId zepId;
};

// One unit of a project's work, run on its action thread.
class ZedProject::Action : public ZedRtti
{
public:
  Action(ZedProject &project, const std::string &name);
  virtual ~Action();
  Action(const Action &) = delete;
  Action &operator=(const Action &) = delete;

  // Loads the manifest and picks the files to treat; false stops the action before its body.
  virtual bool init();
  // The body: returns soon after stopEvent is set.
  virtual void action() {}
  virtual void connectPeers(const ZedEndpoints &) {}
  virtual void pause() {}
  virtual void resume() {}
  virtual bool isPaused() { return false; }
  virtual void onPackPriorityChanged(const char *, uint32_t) {}
  // Handles one open entry of a zip-packed file unpacked to `target`; false stops that zip.
  virtual bool onZipFile(zip_file *, const ZePath &, const struct zip_stat &, IZenmo2DownloaderProjectCB::UnpackType)
  {
    return false;
  }
  // Logs the stop and reports the termination to the project.
  virtual void onStop();

  // Sets filesOfInterest from the selection (or the changes since the old manifest) and logs skipped files once.
  bool initFilesOfInterest();
  // Marks in `bits` the selected files new or changed since the old manifest (loaded into `old`, or a
  // temporary one when null); false when it can't be loaded or the action is stopped. With `index`, the new
  // manifest's path index made for the comparison goes there when it compared.
  bool diffFromOldZep(ZedBitset &bits, ZedZep *old, std::optional<ZedPathIndex> *index = nullptr);
  // Hands every non-empty entry of the archive to onZipFile (its target strictly inside the game folder, or where
  // the client redirects it); false at the first refused or failed entry, its target added to the error text.
  bool processZip(const ZePath &archive, IZenmo2DownloaderProjectCB::UnpackType unpackType);
  // Would stop programs run from the project's folder: nothing to do here.
  bool killExecutedFromTargetFolder() { return true; }

  ZedProject &project;
  ZedBitset filesOfInterest;
  ZeEvent stopEvent;
  std::string name;
};

// The project's worker thread: runs one action at a time, the newest request stopping the running one.
class ZedProject::ActionManager : public ZeBetterThread, public ZedRtti
{
public:
  ActionManager(ZedProject *project, const std::string &projectName);
  // Stops the thread without a time limit, then deletes the pending and the current action.
  ~ActionManager() override;

  void configureThreadPriority() override {}
  void action() override;
  // The current action's answer, or null; hold `lock` while the result is used.
  void *cast(ZedTypeId id) override;

  // Asks the thread to end once the running action has returned.
  void requestStop();
  // Takes ownership of `action`, makes it pending (cancelling the one before) and stops the current one.
  void add(Action *action);
  void cancelPendingAction();
  void switchActions();
  // Cancels the pending action and stops the current one.
  void stopAll();
  // Stops the current action; true when no action is pending.
  bool stopOnlyCurrent();
  // Forwarded to the current action; nothing (false) without one.
  void connectPeers(const ZedEndpoints &peers);
  void pause();
  void resume();
  bool isPaused();
  void onPackPriorityChanged(const char *pack, uint32_t priority);

  ZedProject *project;
  ZeCriticalSection lock; // recursive: guards both slots; the project holds it around cast's result
  ZeEvent wakeEvent;      // a request or a stop is waiting
  std::unique_ptr<Action> current;
  std::unique_ptr<Action> pending;
};
