// The launcher's wrapper of one download project: it starts the project's actions, keeps the script callbacks of
// the running action by role and delivers the project's reports to them on the main thread, in the main loop's
// poll.
//
// Threads: the actions and the delivery run on the main thread. checkFastScriptCb may come from another thread
// while the main thread polls; it leaves the script callbacks alone and reports only to its continuation.
#pragma once

#include "projectMgr.h"

#include "../scriptCb/scriptCb.h"

#include <zeload/zenmo2Downloader.h>
#include <zenmo2/zePath.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class IScriptCall;
class ZeEvent;

class DownloaderProject final : public PolledProject, public IZenmo2DownloaderProjectCB
{
public:
  // Registers the downloader project of (name, folder) with the process's downloader; without one, or for an
  // empty name or folder, the wrapper has no project ("No downloader project for %s at %s") and does nothing.
  DownloaderProject(const std::string &name, const ZePath &folder, bool seedAfterDownload);
  ~DownloaderProject() override = default;

  // The script callbacks of an action; a value that is not a function leaves its role empty.
  struct Callbacks
  {
    Sqrat::Object progress, done, error, state, status, pack;
  };

  void download(const Callbacks &cbs);
  void update(const Callbacks &cbs);
  void checkFast(const Sqrat::Object &progress, const Sqrat::Object &result, const Sqrat::Object &afterBroken);
  // Any thread: the fast check reporting once to call: (true, true) good, (true, false) broken, (false, false)
  // failed. call must live until then.
  void checkFastScriptCb(IScriptCall *call);
  void uninstall(const Sqrat::Object &progress, const Sqrat::Object &done, const Sqrat::Object &error);
  void seed(const Sqrat::Object &status);
  // A function without declared parameters is called when done, one with parameters gets true.
  void purify(const Sqrat::Object &done, const char **masks, uint32_t count, const char **ignoreMasks,
              uint32_t ignoreCount);
  void stop();
  // Reports state 7, error 10 (ZE2_ERROR_NO_ZEP_DOWNLOADED) and state 0: the manifest update needs the online
  // session and the resource patcher.
  void updateZep(const ZePath &zepPath, const char *tag, const Callbacks &cbs);

  // A registered zip section of the manifest: where it is mounted, who hears of it, whether its signature is
  // checked.
  struct ZepSectionZip
  {
    std::string mountPrefix;
    SqMainHolder handler; // a closure, or the name of an event-bus event
    bool checkSignature = false;
  };

  // Registers the handler of a section (a closure or an event name), replacing an earlier one of that name.
  void addZepSectionHolder(const std::string &section, const std::string &mountPrefix, const Sqrat::Object &handler,
                           bool checkSignature);
  // False when no section is registered or no manifest file exists; otherwise handleZipSections() and true.
  bool tryHandleZipSections() const;
  // Mounts every registered section of the manifest into the file manager and informs its handler: an event
  // {"mounted", "files"} from "native", or the closure called with mounted. Off the main thread the walk is
  // handed to the main loop and this waits for it, or for stop (when given) to be set.
  void handleZipSections(const ZeEvent *stop = nullptr) const;
  // Whether a file exists at the downloader project's manifest path.
  bool zepExist() const;

  void setSeedAfterDownload(bool on) { seedAfterDownload = on; }
  bool getSeedAfterDownload() const { return seedAfterDownload; }

  // PolledProject: one queued report of the project delivered.
  bool poll() override;
  // Stops the project, waits up to 60 s for state 0, then drops the script callbacks.
  void shutdownProject() override;

  // IZenmo2DownloaderProjectCB, main thread (delivered by poll).
  void onProjectState(int32_t state, int32_t previous) override;
  void onProgress(float percent) override;
  void onNetworkStatus(const Zenmo2DownloaderNetStatus *status) override;
  void onPackComplete(const char *pack) override;
  void onActionTerminated() override {}
  void onBrokenFiles(IZenmo2Strings *files) override;
  void onFilesCheckDone() override;
  void onDownloadDone() override;
  void onUninstallDone() override;
  void onPurifyDone() override;
  void onError(int32_t code) override;
  void onTorrentPause(bool) override {}
  void onFilesToDownload(IZenmo2Strings *) override {}
  bool usePoll() const override { return true; }

  // Test hook: the time the shutdown waits for state 0.
  unsigned shutdownWaitMs = 60000;

private:
  // The common start of an action: the project told to stop, the last percent forgotten, the callbacks dropped.
  void start();
  // Keeps fn in holder when it is a function.
  static void keep(SqMainHolder &holder, const Sqrat::Object &fn);
  void keepAll(const Callbacks &cbs);
  void dropCallbacks();
  // The continuation taken over, or null.
  IScriptCall *takeCall();
  // Main thread: the walk of handleZipSections.
  void mountZipSections() const;

  const std::string name;
  const ZePath folder;
  std::atomic<bool> seedAfterDownload;
  int lastPercent = -1;
  SqMainHolder progressCb, doneCb, errorCb, stateCb, statusCb, packCb, resultCb, afterBrokenCb;
  std::mutex callLock;
  IScriptCall *call = nullptr; // the check's continuation, under callLock
  bool callStarted = false;    // a state other than 0 was reported since call was set, under callLock
  int ownState = -1;           // a report of the wrapper's own (updateZep) still to deliver: the step, or -1
  std::map<std::string, std::unique_ptr<ZepSectionZip>> zipSections; // main thread only
};
