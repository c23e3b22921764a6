// The download-project wrapper: actions, script callbacks by role and their delivery on poll, the shutdown.
#include "downloaderProject.h"
#include "downloadZep.h"

#include "../appWnd/appWindow.h"
#include "../scriptCb/scriptCall.h"
#include "../shellState.h"
#include "../statSender.h"

#include <debug/kor_log.h>
#include <localization/kor_localization.h>
#include <osApiWrappers/kor_threadId.h>
#include <perfMon/kor_time.h>
#include <util/kor_delayedAction.h>
#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>
#include <zenmo2/zeStr.h>
#include <zenmo2/zeSystem.h>
#include <zenmo2/zeWatchdog.h>

#include <string>
#include <utility>
#include <vector>

namespace
{
// Tells whether a value can be kept as a callback. Both closures written in script and native ones
// count; anything else, null included, makes keep() empty the role.
bool is_function(const Sqrat::Object &fn)
{
  return fn.GetType() == OT_CLOSURE || fn.GetType() == OT_NATIVECLOSURE;
}

// The declared parameters of a script function, counting `this`.
SQInteger declared_params(const Sqrat::Object &fn)
{
  HSQUIRRELVM vm = fn.GetVM();
  SQInteger nparams = 0, nfree = 0;
  sq_pushobj(vm, fn.GetObject());
  const bool ok = SQ_SUCCEEDED(sq_getclosureinfo(vm, -1, &nparams, &nfree));
  sq_poptop(vm);
  return ok ? nparams : 0;
}

// The key's text in the current language, or the key itself.
const char *localized(const char *key)
{
  if (LocalizedTextEntry *entry = get_localized_text_id(key, false)) return get_localized_text(entry);
  return get_fake_loc_for_missing_key(key);
}

void call_void(SqMainHolder &holder)
{
  ScriptCbOwnerVoid(holder.ptr()).call();
}

void call_bool(SqMainHolder &holder, bool value)
{
  ScriptCbOwnerBool(holder.ptr(), value).call();
}
} // namespace

// Builds the list for a message box. With 8 names the result is five lines followed by moreFmt
// filled with 3; with exactly 5 there is no extra line. A null list gives empty text, and a null
// moreFmt drops the remainder silently. moreFmt is used as a printf format with one int argument,
// so a translation of it has to keep that placeholder.
String get_mb_file_names_utf8(IZenmo2Strings *list, const char *moreFmt)
{
  String text;
  const unsigned count = list ? list->count() : 0;
  for (unsigned i = 0; i < count && i < 5; i++)
  {
    text.aprintf(0, "%s\n", list->get(i));
  }
  if (count > 5 && moreFmt)
  {
    text.aprintf(0, moreFmt, int(count - 5));
    text.aprintf(0, "\n");
  }
  return text;
}

DownloaderProject::DownloaderProject(const std::string &name, const ZePath &folder, bool seedAfterDownload)
    : name(name), folder(folder), cacheFolder(ZePath::combine(folder, name + "_zepcache")),
      seedAfterDownload(seedAfterDownload)
{
  if (zeload) project = zeload->registerProject(name.c_str(), folder.str().c_str(), this);
  logdbg("Created downloader project for %s at %s", name.c_str(), folder.str().c_str());
  // The downloader makes no project for an empty name or folder; such a wrapper does nothing.
  if (!project)
  {
    logdbg("No downloader project for %s at %s", name.c_str(), folder.str().c_str());
    return;
  }
  // The downloader gets the bare folder name while cacheFolder holds the full path under the game
  // folder. Both are built from the same suffix and have to change together.
  project->setCacheFolder((name + "_zepcache").c_str());
  project->ignoreRunningProcess("orvanta_downloader.exe");
}

// The workers go first because a job holds a pointer to this wrapper. The queued report action
// holds one too, so it is taken out of the queue before the object disappears.
DownloaderProject::~DownloaderProject()
{
  threads.clear();
  if (pendingReport) remove_delayed_action(pendingReport);
}

// An empty or wrong value clears the role rather than leaving it, so a callback from an earlier
// action cannot receive the reports of the new one.
void DownloaderProject::keep(SqMainHolder &holder, const Sqrat::Object &fn)
{
  if (is_function(fn))
    holder.reset(fn, fn.GetType() != OT_CLOSURE);
  else
    holder.reset();
}

// Covers six roles only: cbCheckDone and cbBrokenFiles keep whatever an earlier check put there,
// and a check result arriving during a download or update still reaches them.
void DownloaderProject::keepAll(const Callbacks &cbs)
{
  keep(cbProgress, cbs.progress);
  keep(cbDone, cbs.done);
  keep(cbError, cbs.error);
  keep(cbState, cbs.state);
  keep(cbNetStatus, cbs.status);
  keep(cbPackComplete, cbs.pack);
}

// Taking and clearing happen in one step under the lock, so of several reports ending the same
// check just one gets the continuation. If onError() takes it, the state 0 that follows finds null
// and reports nothing more. Callers invoke the result after the lock is released, because callLock
// is not recursive and a continuation may start another check.
IScriptCall *DownloaderProject::takeCall()
{
  std::lock_guard<std::mutex> guard(callLock);
  IScriptCall *taken = scriptCall;
  scriptCall = nullptr;
  callStarted = false;
  return taken;
}

void DownloaderProject::stopAsyncAction()
{
  if (!asyncAction) return;
  // The event has to be set before the wait, which has no time limit: a worker that does not react
  // to it would block the main thread here.
  asyncAction->stopEvent.set();
  asyncAction->wait(0xFFFFFFFFu);
  asyncAction = nullptr;
}

// Has no null check of its own, so each action tests project before calling it. The new callbacks
// are kept after this call, and the downloader's action is started last so that its reports find
// them in place.
void DownloaderProject::start()
{
  stopAsyncAction();
  // No real percentage is -1, so the first progress report of the new action is passed on even
  // when it is 0.
  lastPercent = -1;
  // A continuation still waiting learns that its check was replaced.
  if (IScriptCall *pending = takeCall()) pending->callBool(false, false);
  project->shutdown();
}

// The outcome arrives through onFilesCheckDone() or onBrokenFiles(), which call checkDone with
// true or false. brokenFiles is called in addition, without arguments, when a list of files came
// with the report and no continuation was waiting.
void DownloaderProject::checkFast(const Sqrat::Object &progress, const Sqrat::Object &checkDone,
                                  const Sqrat::Object &brokenFiles)
{
  if (!project) return;
  start();
  keep(cbProgress, progress);
  keep(cbCheckDone, checkDone);
  keep(cbBrokenFiles, brokenFiles);
  currentAction = ACTION_CHECK_FAST;
  project->checkFilesFast();
}

// Without a project the continuation is answered at once, so its owner is not left waiting.
// Otherwise it is stored before the check starts, since a result could arrive as soon as
// checkFilesFast() runs. A second request while one is pending replaces it, and the first gets
// (false, false).
void DownloaderProject::checkFastScriptCb(IScriptCall *next)
{
  if (!project)
  {
    next->callBool(false, false);
    return;
  }
  // Off the main thread the script-side state belongs to the main loop and stays as it is.
  if (is_main_thread())
  {
    start();
    currentAction = ACTION_CHECK_FAST;
  }
  IScriptCall *pending = nullptr;
  {
    std::lock_guard<std::mutex> guard(callLock);
    pending = scriptCall;
    scriptCall = next;
    // Cleared together with the new continuation, so that a state 0 still due from the previous
    // action is not taken for the end of this check.
    callStarted = false;
  }
  if (pending) pending->callBool(false, false);
  // start() ran only on the main thread, so for other threads this is the call that stops the
  // running action.
  project->shutdown();
  project->checkFilesFast();
}

void DownloaderProject::download(const Callbacks &cbs)
{
  if (!project) return;
  start();
  keepAll(cbs);
  currentAction = ACTION_DOWNLOAD;
  project->download();
}

void DownloaderProject::update(const Callbacks &cbs)
{
  if (!project) return;
  // The worker ends before the report is written, so the report is not read beside a running
  // manifest update. start() then finds no worker and goes on to stop the downloader's action.
  stopAsyncAction();
  saveFilesStatusBlk();
  start();
  keepAll(cbs);
  currentAction = ACTION_UPDATE;
  project->update();
}

void DownloaderProject::uninstall(const Sqrat::Object &progress, const Sqrat::Object &done, const Sqrat::Object &error)
{
  if (!project) return;
  start();
  keep(cbProgress, progress);
  keep(cbDone, done);
  keep(cbError, error);
  currentAction = ACTION_UNINSTALL;
  project->uninstall();
}

void DownloaderProject::seed(const Sqrat::Object &netStatus)
{
  if (!project) return;
  start();
  // Emptying the roles after start() keeps callbacks of the previous action, such as its done or
  // error, from hearing about seeding.
  resetCallbacks();
  keep(cbNetStatus, netStatus);
  currentAction = ACTION_SEED;
  project->seed();
}

void DownloaderProject::purify(const Sqrat::Object &callback, const char **masks, uint32_t count,
                               const char **ignoreMasks, uint32_t ignoreCount)
{
  if (!project) return;
  start();
  // Native closures do not qualify here, unlike in keep(). With another value the purge still runs
  // and its end is reported to whichever roles were already set.
  if (callback.GetType() == OT_CLOSURE)
  {
    // The count includes `this`, so function(ok) gives 2 and goes to cbCheckDone, called with
    // true, while function() gives 1 and goes to cbDone. The other role is emptied because
    // onPurifyDone() prefers cbCheckDone and would otherwise call an old one.
    const bool withResult = declared_params(callback) >= 2;
    (withResult ? cbDone : cbCheckDone).reset();
    (withResult ? cbCheckDone : cbDone).reset(callback, false);
  }
  currentAction = ACTION_PURIFY;
  project->purifyEx(masks, count, ignoreMasks, ignoreCount);
}

void DownloaderProject::updateZep(const ZePath &zepPath, const std::string &projectName, const std::string &tag,
                                  const Sqrat::Object &progress, const Sqrat::Object &done, const Sqrat::Object &error,
                                  const Sqrat::Object &state)
{
  if (!project) return;
  stopAsyncAction();
  saveFilesStatusBlk();
  start();
  keep(cbProgress, progress);
  keep(cbDone, done);
  keep(cbError, error);
  keep(cbState, state);
  currentAction = ACTION_UPDATE_ZEP;
  // The thread's own handles are those the holders keep: a later reset of a holder drops its queued callbacks.
  Sqrat::Object none(HSQOBJECT{}, progress.GetVM());
  auto held = [&](const SqMainHolder &holder) { return holder.get() ? *holder.get() : none; };
  auto *job =
      new DownloadZep(this, tag, projectName, zepPath, held(cbProgress), held(cbDone), held(cbError), held(cbState));
  // Set before the job is handed to the pool, which owns it; this pointer serves only to stop it
  // and wait for it.
  asyncAction = job;
  if (!threads.add(job)) logdbg("Couldn't start thread %s", job->name.c_str());
}

void DownloaderProject::enablePack(const std::string &pack)
{
  if (project) project->enablePack(pack.c_str());
}

void DownloaderProject::enablePacks(const ZePath &packsFolder)
{
  if (project) project->setPacksFolder(packsFolder.str().c_str());
}

void DownloaderProject::setPackPriority(const std::string &pack, unsigned priority)
{
  if (project) project->setPackPriority(pack.c_str(), priority);
}

int64_t DownloaderProject::getPackFilesSize(const std::string &pack) const
{
  return project ? project->getPackFilesSize(pack.c_str()) : 0;
}

int64_t DownloaderProject::getPacksFilesSize(const std::set<std::string> &packs) const
{
  if (!project) return 0;
  // The pointers borrow the text of the strings in packs, so they are valid only while that set is
  // unchanged, which covers the call below.
  std::vector<const char *> names;
  names.reserve(packs.size());
  for (const std::string &pack : packs) names.push_back(pack.c_str());
  return project->getPacksFilesSize(names.data(), uint32_t(names.size()));
}

void DownloaderProject::ignoreFileTimeInFastCheck()
{
  if (project) project->setFileTimeInFastCheck(IZenmo2DownloaderProject::FastCheckFileTime::IGNORE);
}

void DownloaderProject::forceFileTimeInFastCheck()
{
  if (project) project->setFileTimeInFastCheck(IZenmo2DownloaderProject::FastCheckFileTime::FORCE);
}

void DownloaderProject::resetFastCheckResult()
{
  if (project) project->resetFastCheckResult();
}

void DownloaderProject::forceWin32()
{
  if (project) project->forceWin32Platform();
}

void DownloaderProject::ignoreRunningExe(const std::string &exe)
{
  if (project) project->ignoreRunningProcess(exe.c_str());
}

void DownloaderProject::addCleanupMask(const std::string &mask) const
{
  if (project) project->addCleanupMask(mask.c_str());
}

void DownloaderProject::addCleanupIgnoreMask(const std::string &mask) const
{
  if (project) project->addCleanupIgnoreMask(mask.c_str());
}

void DownloaderProject::useSamePacks(const DownloaderProject &other)
{
  if (project) project->useSamePacks(other.project);
}

IZenmo2Zep *DownloaderProject::getZepFiles() const
{
  return project ? project->getZep() : nullptr;
}

void DownloaderProject::stop()
{
  stopAsyncAction();
  if (project) project->stop();
}

void DownloaderProject::resetCallbacks()
{
  for (SqMainHolder *h :
       {&cbDone, &cbCheckDone, &cbError, &cbProgress, &cbState, &cbBrokenFiles, &cbPackComplete, &cbNetStatus})
    h->reset();
  // A continuation still waiting learns that it gets no result.
  if (IScriptCall *pending = takeCall()) pending->callBool(false, false);
}

// Changes what onProgress() compares with: after setProgress(42.7) the stored value is 42, and a
// report of 42.1 is not passed on.
void DownloaderProject::setProgress(float percent)
{
  lastPercent = int32_t(percent);
}

// The callback is queued here rather than called on the spot as progress is, so the script hears
// of the state after the current report has been handled.
void DownloaderProject::callStateCb(int state)
{
  if (cbState.get()) (new ScriptCbCalleeInt(cbState.get(), state, false))->queue();
}

void DownloaderProject::startDeploy()
{
  stat_sender.counter("download_start", 1);
  ZeDebug::out("%s start", name.c_str());
}

void DownloaderProject::endDeploy()
{
  stat_sender.counter("download_finished", 1);
  ZeDebug::out("%s done", name.c_str());
}

std::string DownloaderProject::getRegistryKey() const
{
  return ZeStr::sha1String(folder.str().data(), folder.str().size());
}

void DownloaderProject::pauseWatchdog()
{
  if (watchdog) watchdog->enabledEvent.reset();
}

// The ping is set before the watchdog is enabled again, so that the time spent paused does not
// count as a missing ping.
void DownloaderProject::resumeWatchdog()
{
  if (!watchdog) return;
  watchdog->pingEvent.set();
  watchdog->enabledEvent.set();
}

void DownloaderProject::shutdown()
{
  // A project already in state 0 has no change of state left to report, so it is stopped without
  // waiting for one.
  if (project && project->getState() == ZE2_STATE_UNKNOWN)
    stop();
  else if (project)
  {
    // The event may still be set from an earlier stop and would end the loop before the project
    // has stopped.
    stoppedEvent.reset();
    stop();
    pauseWatchdog();
    const int startMs = get_time_msec();
    // The loop must poll by itself: reports are delivered through poll(), and it is
    // onProjectState() that sets stoppedEvent. The main loop does not run while this function
    // waits.
    while (!stoppedEvent.check())
    {
      if (unsigned(get_time_msec() - startMs) >= shutdownWaitMs)
      {
        logdbg("Project %s at %s did not stop in %u ms", name.c_str(), folder.str().c_str(), shutdownWaitMs);
        break;
      }
      // An idle poll is followed by 10 ms of sleep, so the wait does not spin.
      if (!project->poll() && !stoppedEvent.check()) ZeSystem::sleep(10);
    }
    resumeWatchdog();
    if (!stoppedEvent.check())
    {
      // The files may still change: the run-on-exit program is not started.
      run_path_on_exit = String();
      run_params_on_exit = String();
      stat_sender.counter("error", "error", "timeout_shutdown", 1);
      // The question stays open until the user answers, which can take longer than the watchdog
      // would tolerate.
      pauseWatchdog();
      const bool restart = AppWindow::questMessage(localized("zenmo/err_torrent_stop_timeout"),
                                                   localized("zenmo/err_torrent_stop_timeout_caption"));
      resumeWatchdog();
      if (restart) request_restart_application();
    }
  }
  // A rewrite still waiting for the end of the pass is done now: no pass may follow.
  if (pendingReport) remove_delayed_action(std::exchange(pendingReport, nullptr));
  if (reportPending) saveFilesStatusBlk();
  // Runs after the polling, so reports delivered during the wait could still reach the scripts.
  // The zip sections go as well because their handlers also hold script objects.
  resetCallbacks();
  zipSections.clear();
  threads.clear();
  asyncAction = nullptr;
}

void DownloaderProject::onProjectState(int32_t state, int32_t)
{
  logdbg("Downloading state %d", state);
  // A continuation whose check began and ended without a result reports a failure; the end of the action before
  // the check began is not its own.
  bool ended = false;
  {
    std::lock_guard<std::mutex> guard(callLock);
    if (scriptCall && state != ZE2_STATE_UNKNOWN) callStarted = true;
    // Suppose a check replaces a download: the download's state 0 comes first, with callStarted
    // false, and is ignored. A later nonzero state sets the flag, and the next state 0 ends the
    // check. If a result was delivered in between, scriptCall is already null and nothing is
    // reported twice.
    ended = scriptCall && callStarted && state == ZE2_STATE_UNKNOWN;
  }
  if (ended)
    if (IScriptCall *pending = takeCall()) pending->callBool(false, false);

  if (state == ZE2_STATE_UNKNOWN)
  {
    callStateCb(state);
    stoppedEvent.set();
    return;
  }
  stoppedEvent.reset();
  if (state == ZE2_STATE_SEEDING)
  {
    // With seeding off, reaching this state means the work is finished, so the action is stopped.
    // The finished download is counted either way.
    if (!seedAfterDownload)
    {
      stopAsyncAction();
      if (project) project->stopCurrentAction();
    }
    endDeploy();
  }
  if (state == ZE2_STATE_DOWNLOADING)
  {
    saveFilesStatusBlkLater();
    startDeploy();
  }
  callStateCb(state);
}

void DownloaderProject::onProgress(float percent)
{
  // Reports are thinned to whole percents: 41.2 and 41.9 both become 41, and the script is called
  // once for them.
  const int32_t whole = int32_t(percent);
  if (whole == lastPercent) return;
  lastPercent = whole;
  if (cbProgress.get()) ScriptCbCalleeInt(cbProgress.get(), whole, true).call();
}

void DownloaderProject::onNetworkStatus(const Zenmo2DownloaderNetStatus *status)
{
  if (status && cbNetStatus.get()) ScriptCbCalleeNetwork(cbNetStatus.get(), status, true).call();
}

void DownloaderProject::onPackComplete(const char *pack)
{
  logdbg("Content pack %s complete", pack ? pack : "");
  if (!pack || !*pack) return;
  saveFilesStatusBlkLater();
  if (cbPackComplete.get()) ScriptCbCalleeString(cbPackComplete.get(), pack, true).call();
}

void DownloaderProject::onActionTerminated()
{
  logdbg("Current action has been terminated");
}

void DownloaderProject::onBrokenFiles(IZenmo2Strings *files)
{
  logdbg("Broken files");
  saveFilesStatusBlkLater();
  if (cbCheckDone.get()) call_bool(cbCheckDone, false);
  // A waiting continuation ends the handling here, so neither the script's broken-files callback
  // nor the message box below follows.
  if (IScriptCall *pending = takeCall())
  {
    pending->callBool(true, false);
    return;
  }
  if (!files) return;
  if (currentAction == ACTION_CHECK_FAST)
  {
    if (cbBrokenFiles.get()) call_void(cbBrokenFiles);
    return;
  }
  // Only an uninstall shows the files to the user; for the remaining actions the check callback
  // above is the whole report.
  if (currentAction != ACTION_UNINSTALL) return;
  std::string text = std::string(localized("zenmo/uninstall_fail")) + "\n\n";
  text += get_mb_file_names_utf8(files, localized("zenmo/uninstall_more")).str();
  AppWindow::errorMessage(text.c_str(), localized("zenmo/uninstall"));
}

void DownloaderProject::onFilesCheckDone()
{
  logdbg("Files check done");
  saveFilesStatusBlkLater();
  if (IScriptCall *pending = takeCall()) pending->callBool(true, true);
  if (cbCheckDone.get()) call_bool(cbCheckDone, true);
}

void DownloaderProject::onDownloadDone()
{
  logdbg("Downloading done");
  saveFilesStatusBlkLater();
  if (cbDone.get())
    call_void(cbDone);
  else
    logdbg("Trying to call NULL script callback!");
}

void DownloaderProject::onUninstallDone()
{
  logdbg("Uninstall done");
  if (cbDone.get())
    call_void(cbDone);
  else
    logdbg("Trying to call NULL script callback!");
}

void DownloaderProject::onPurifyDone()
{
  logdbg("Purify done");
  // Exactly one of the two is called. purify() fills one and empties the other, depending on
  // whether the script function takes a parameter.
  if (cbCheckDone.get())
    call_bool(cbCheckDone, true);
  else if (cbDone.get())
    call_void(cbDone);
  else
    logdbg("Trying to call NULL script callback!");
}

void DownloaderProject::onError(int32_t code)
{
  logdbg("An error %d occured", code);
  if (IScriptCall *pending = takeCall()) pending->callBool(false, false);
  if (cbError.get()) ScriptCbOwnerInt(cbError.ptr(), code).call();
}

// The event is set last, so a thread that waits for it sees the complete set. A null list leaves
// the set empty but still sets the event, which keeps a waiter from hanging.
void DownloaderProject::onOldZepUpdateFiles(IZenmo2Strings *files)
{
  updateFiles.clear();
  for (unsigned i = 0, n = files ? files->count() : 0; i < n; i++)
    updateFiles.insert(ZePath::combine(folder, files->get(i)));
  updateFilesEvent.set();
}
