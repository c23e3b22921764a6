// The launcher's wrapper of one download project: it starts the project's actions, keeps the script callbacks of
// the running action by role and delivers the project's reports to them on the main thread, in the main loop's
// poll; it writes the files-status report and mounts the manifest's zip sections.
//
// Threads: everything runs on the main thread, except checkFastScriptCb (any thread; it leaves the script
// callbacks alone and reports only to its continuation), onOldZepUpdateFiles (the downloader's action thread) and
// handleZipSections (also the manifest-update thread, DownloadZep in downloadZep.h).
#pragma once

#include "projectMgr.h"

#include "../scriptCb/scriptCb.h"

#include <util/kor_string.h>
#include <zeload/zenmo2Downloader.h>
#include <zenmo2/zeBetterThread.h>
#include <zenmo2/zeBetterThreadPool.h>
#include <zenmo2/zeEvent.h>
#include <zenmo2/zePath.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

// The last resource patch step of any project's manifest update and its step count; 0 until a patch runs.
extern std::atomic<uint32_t> respatch_step, respatch_step_cnt;

// The first 5 names, a line each, then moreFmt with the count left out when there are more.
String get_mb_file_names_utf8(IZenmo2Strings *list, const char *moreFmt);

class DelayedAction;
class DownloadZep;
class IScriptCall;
class IZenmo2Zep;

class DownloaderProject final : public PolledProject, public IZenmo2DownloaderProjectCB
{
  friend class DownloadZep;

public:
  // The codes of currentAction.
  enum Action : int32_t
  {
    ACTION_NONE = 0,
    ACTION_CHECK_FAST = 1,
    ACTION_DOWNLOAD = 2,
    ACTION_UPDATE = 3,
    ACTION_UNINSTALL = 4,
    ACTION_SEED = 5,
    ACTION_PURIFY = 6,
    ACTION_UPDATE_ZEP = 7,
  };

  // The worker thread of a long action of the project (the manifest update).
  class AsyncAction : public ZeBetterThread
  {
  public:
    AsyncAction(DownloaderProject *owner, const std::string &name) : ZeBetterThread(name), owner(owner) {}

    DownloaderProject *const owner;
  };

  // A registered zip section of the manifest: where it is mounted, who hears of it, whether its signature is
  // checked.
  struct ZepSectionZip
  {
    std::string mountPrefix;
    SqMainHolder handler; // a closure, or the name of an event-bus event
    bool checkSignature = false;
  };

  // The script callbacks of an action; a value that is not a function leaves its role empty.
  struct Callbacks
  {
    Sqrat::Object progress, done, error, state, status, pack;
  };

  // Registers the downloader project of (name, folder) with the process's downloader ("Created downloader
  // project for %s at %s"), gives it the cache folder name + "_zepcache" and has it ignore the running process
  // "orvanta_downloader.exe". Without a downloader, or for an empty name or folder, the wrapper has no project
  // ("No downloader project for %s at %s") and its actions do nothing.
  DownloaderProject(const std::string &name, const ZePath &folder, bool seedAfterDownload);
  ~DownloaderProject();

  // The actions. Each ends the worker thread, forgets the last percent, stops the downloader's action, keeps the
  // closures it names (the other roles keep theirs) and starts the downloader's action.
  void checkFast(const Sqrat::Object &progress, const Sqrat::Object &checkDone, const Sqrat::Object &brokenFiles);
  // Any thread: the fast check reporting once to call: (true, true) good, (true, false) broken, (false, false)
  // failed. call must live until then.
  void checkFastScriptCb(IScriptCall *call);
  void download(const Callbacks &cbs);
  // Writes the files-status report first.
  void update(const Callbacks &cbs);
  void uninstall(const Sqrat::Object &progress, const Sqrat::Object &done, const Sqrat::Object &error);
  // Empties every role first, then keeps only the network status.
  void seed(const Sqrat::Object &netStatus);
  // A closure whose function declares no parameters is called when done, one with parameters gets true; a value
  // that is no closure leaves both roles as they were.
  void purify(const Sqrat::Object &callback, const char **masks, uint32_t count, const char **ignoreMasks,
              uint32_t ignoreCount);
  // The manifest update: ends the worker thread, writes the report, stops the downloader's action, keeps the four
  // closures (the other roles keep theirs) and starts a DownloadZep for the manifest at zepPath of the project
  // known to the manifest index as projectName, at tag (empty: the current one).
  void updateZep(const ZePath &zepPath, const std::string &projectName, const std::string &tag,
                 const Sqrat::Object &progress, const Sqrat::Object &done, const Sqrat::Object &error,
                 const Sqrat::Object &state);

  // Passed to the downloader project (nothing without one).
  void enablePack(const std::string &pack);
  void enablePacks(const ZePath &packsFolder);
  void setPackPriority(const std::string &pack, unsigned priority);
  int64_t getPackFilesSize(const std::string &pack) const;
  int64_t getPacksFilesSize(const std::set<std::string> &packs) const;
  void ignoreFileTimeInFastCheck();
  void forceFileTimeInFastCheck();
  void resetFastCheckResult();
  void forceWin32();
  void ignoreRunningExe(const std::string &exe);
  void addCleanupMask(const std::string &mask) const;
  void addCleanupIgnoreMask(const std::string &mask) const;
  void useSamePacks(const DownloaderProject &other);
  // The manifest view, released by the caller with free(); null without one.
  IZenmo2Zep *getZepFiles() const;
  // Whether a file exists at the downloader project's manifest path.
  bool zepExist() const;
  // PolledProject: one queued report delivered; whether more wait.
  bool act() override { return project && project->poll(); }
  // Ends the worker thread and stops the downloader's actions; the closures stay.
  void stop();
  // Empties every role and forgets the continuation.
  void resetCallbacks();
  // Ends the worker thread: its stop event set, then waited for without a limit.
  void stopAsyncAction();
  // Stores the truncated percent as the last one passed on; calls nothing.
  void setProgress(float percent);
  // Queues the state callback with state, as a reported state is.
  void callStateCb(int state);
  // The metrics and SDK lines of a download's start and end.
  void startDeploy();
  void endDeploy();
  // SHA-1 of the game folder's text, 40 lowercase hex digits.
  std::string getRegistryKey() const;

  // PolledProject: at the end of the scripts: stops the project and polls it until it reports state 0, at most
  // 60 s with the watchdog paused; past that the run-on-exit program is forgotten, "error"/"timeout_shutdown"
  // counted and the user asked whether to restart. Then a report rewrite still waiting is done, and every role,
  // registration and worker thread goes.
  void shutdown() override;

  // Writes the files-status report: content/NAME.blk in the game folder.
  void saveFilesStatusBlk() const;
  // The delayed action of a coalesced write: the report, unless it was written since.
  void flushFilesStatusBlk(DelayedAction *action);
  // The report's path.
  ZePath filesStatusPath() const;
  // Registers the handler of a section (a closure or an event name), replacing an earlier one of that name.
  void addZepSectionHolder(const std::string &section, const std::string &mountPrefix, const Sqrat::Object &handler,
                           bool checkSignature);
  // False when no section is registered or no manifest file exists; otherwise handleZipSections() and true.
  bool tryHandleZipSections() const;
  // Mounts every registered section of the manifest into the file manager and informs its handler: an event
  // {"mounted", "files"} from "native", or the closure called with mounted. Off the main thread the walk is
  // handed to the main loop and this waits for it, or for stop (when given) to be set.
  void handleZipSections(const ZeEvent *stop = nullptr) const;

  void setSeedAfterDownload(bool on) { seedAfterDownload = on; }
  bool getSeedAfterDownload() const { return seedAfterDownload; }
  int32_t getCurrentAction() const { return currentAction; }

  // IZenmo2DownloaderProjectCB, main thread (delivered by act), but onOldZepUpdateFiles.
  void onProjectState(int32_t state, int32_t previous) override;
  void onProgress(float percent) override;
  void onNetworkStatus(const Zenmo2DownloaderNetStatus *status) override;
  void onPackComplete(const char *pack) override;
  void onActionTerminated() override;
  void onBrokenFiles(IZenmo2Strings *files) override;
  void onFilesCheckDone() override;
  void onDownloadDone() override;
  void onUninstallDone() override;
  void onPurifyDone() override;
  void onError(int32_t code) override;
  void onTorrentPause(bool) override {}
  void onFilesToDownload(IZenmo2Strings *) override {}
  // The downloader's action thread: the files a manifest update changes, then updateFilesEvent.
  void onOldZepUpdateFiles(IZenmo2Strings *files) override;
  bool usePoll() const override { return true; }

  // How long the shutdown waits for state 0; tests shorten it.
  unsigned shutdownWaitMs = 60000;
  const std::string name;
  const ZePath folder;
  const ZePath cacheFolder;     // folder / name + "_zepcache"
  ZeEvent stoppedEvent;         // set while the downloader reports state 0
  bool cleanInstall = false;    // the manifest update found no earlier manifest
  ZeEvent updateFilesEvent;     // set once updateFiles is filled
  std::set<ZePath> updateFiles; // written by the action thread before updateFilesEvent is set

private:
  // The common start of an action: worker ended, last percent forgotten, the downloader's action stopped.
  void start();
  // Keeps fn in holder when it is a function, else empties holder.
  static void keep(SqMainHolder &holder, const Sqrat::Object &fn);
  void keepAll(const Callbacks &cbs);
  // The continuation taken over, or null.
  IScriptCall *takeCall();
  // The report written once at the end of the main loop's pass.
  void saveFilesStatusBlkLater();
  // Main thread: the walk of handleZipSections.
  void mountZipSections() const;
  // The watchdog paused around the shutdown's waits.
  static void pauseWatchdog();
  static void resumeWatchdog();

  std::atomic<bool> seedAfterDownload;
  SqMainHolder cbDone, cbCheckDone, cbError, cbProgress, cbState, cbBrokenFiles, cbPackComplete, cbNetStatus;
  std::mutex callLock;
  IScriptCall *scriptCall = nullptr; // the check's continuation, under callLock
  bool callStarted = false;          // a state other than 0 was reported since scriptCall was set, under callLock
  std::map<std::string, std::unique_ptr<ZepSectionZip>> zipSections;
  std::atomic<int32_t> lastPercent{-1}; // also written by the manifest update's patcher
  int32_t currentAction = ACTION_NONE;
  AsyncAction *asyncAction = nullptr; // owned by threads
  ZeBetterThreadPool threads{0};
  mutable bool reportPending = false;     // a coalesced report write is asked for
  DelayedAction *pendingReport = nullptr; // its delayed action while queued, owned by the queue
};
