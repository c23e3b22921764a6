// A download project's core: its manifest, state and error reports, and the actions its action thread runs.
#pragma once

#include <zeload/zedRecords.h>
#include <zeload/zedZep.h>
#include <zeload/zenmo2Downloader.h>
#include <zenmo2/zeBetterThread.h>
#include <zenmo2/zeCriticalSection.h>
#include <zenmo2/zeEvent.h>
#include <zenmo2/zePath.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

// A peer's TCP address: the address text and the port.
using ZedEndpoints = std::set<std::pair<std::string, uint16_t>>;

class ZedProject
{
public:
  class Action;
  class ActionManager;
  class Download;
  class Update;
  class Seed;
  class PartialDownload;
  class Uninstall;

  // The argument of initZep.
  enum ZepReset : int32_t
  {
    ZEP_REUSE = 0,        // reuse the parsed manifest while its file is unchanged
    ZEP_REUSE_STATUS = 1, // the same, with every file's status set back to 0 on reuse
    ZEP_PARSE = 2,        // parse again in any case
  };

  // Starts the action thread named after `name` and reports state 0.
  ZedProject(IZenmo2DownloaderProjectCB *cb, const std::string &name, const ZePath &zepPath);
  // Stops the action thread (deleting the pending action, waiting for the running one).
  virtual ~ZedProject();
  ZedProject(const ZedProject &) = delete;
  ZedProject &operator=(const ZedProject &) = delete;

  // Report hooks: each reports to the client at once on the calling thread.
  virtual void onStateChanged(int32_t state, int32_t previous);
  virtual void onNewError(int32_t code);
  // onActionTerminated, then state 0 reported even when it was 0.
  virtual void onTerminated();

  // Moves to `state`, reporting the change; nothing when it is the current one.
  void onState(int32_t state);
  // Reports `code` unless it equals the last error.
  void onError(int32_t code);
  // Forgets the last error and its description, reporting nothing.
  void clearError();
  // Makes sure the manifest is parsed (see ZepReset); false when it is missing or unreadable.
  bool initZep(ZepReset mode);
  // Parses the old manifest into `target`, logging why when it is absent or unreadable.
  bool loadOldZep(ZedZep &target) const;
  // Whether file `index` is selected; with no pack selected: every file outside the packs (none with
  // download only pack files).
  bool isFileEnabled(uint32_t index) const;
  // Asks the action thread to end after the running action and waits for it.
  void shutdownActions();

  IZenmo2DownloaderProjectCB *cb;
  std::string name;
  ZePath zepPath;
  ZePath oldZepPath; // empty: next to the manifest, named "_old"
  ZedZep zep;
  ZeCriticalSection zepLock; // recursive: guards parsing and reuse of zep
  int32_t state = ZE2_STATE_UNKNOWN;
  int32_t lastError = ZE2_ERROR_NONE;
  std::string errorDesc;
  bool downloadOnlyChangedFiles = false;
  bool downloadOnlyPackFiles = false;
  bool skippedFilesLogged = false;
  std::unique_ptr<ActionManager> actionManager;

private:
  // What identifies the parsed manifest file: a same-size file renamed into place within a second differs in
  // its nanoseconds or its inode.
  struct FileId
  {
    int64_t size = -1, mtimeNs = -1;
    uint64_t inode = 0;
    bool operator==(const FileId &) const = default;
  };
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
  // Logs the stop and reports the termination to the project.
  virtual void onStop();

  // Sets filesOfInterest from the selection (or the changes since the old manifest) and logs skipped files once.
  bool initFilesOfInterest();
  // Marks in `bits` the selected files new or changed since the old manifest (loaded into `old`, or a
  // temporary one when null); false when it can't be loaded or the action is stopped.
  bool diffFromOldZep(ZedBitset &bits, ZedZep *old);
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
  ZeEvent wakeEvent;
  std::unique_ptr<Action> current;
  std::unique_ptr<Action> pending;
};
