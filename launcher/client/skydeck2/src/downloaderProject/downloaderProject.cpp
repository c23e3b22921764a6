// The download-project wrapper: actions, script callbacks by role and their delivery on poll.
#include "downloaderProject.h"

#include "../script/scriptApi.h"
#include "../script/systemApi.h"
#include "../shell.h"

#include <debug/kor_log.h>
#include <osApiWrappers/kor_threadId.h>
#include <perfMon/kor_time.h>
#include <zenmo2/zeSystem.h>

namespace
{
bool is_function(const Sqrat::Object &fn)
{
  return fn.GetType() == OT_CLOSURE || fn.GetType() == OT_NATIVECLOSURE;
}

// Whether the role has a callback; logs when it has none.
bool needed(const SqMainHolder &holder)
{
  if (holder.get()) return true;
  logdbg("Trying to call NULL script callback!");
  return false;
}

// The declared parameters of a script function, without `this`.
SQInteger declared_params(const Sqrat::Object &fn)
{
  HSQUIRRELVM vm = fn.GetVM();
  SQInteger nparams = 0, nfree = 0;
  sq_pushobj(vm, fn.GetObject());
  const bool ok = SQ_SUCCEEDED(sq_getclosureinfo(vm, -1, &nparams, &nfree));
  sq_poptop(vm);
  return ok && nparams > 0 ? nparams - 1 : 0;
}
} // namespace

DownloaderProject::DownloaderProject(const std::string &name, const ZePath &folder, bool seedAfterDownload)
    : name(name), folder(folder), seedAfterDownload(seedAfterDownload)
{
  logdbg("Created downloader project for %s at %s", name.c_str(), folder.str().c_str());
  if (zeload) project = zeload->registerProject(name.c_str(), folder.str().c_str(), this);
  // Mended: the downloader makes no project for an empty name or folder; such a wrapper does nothing.
  if (!project) logdbg("No downloader project for %s at %s", name.c_str(), folder.str().c_str());
}

void DownloaderProject::keep(SqMainHolder &holder, const Sqrat::Object &fn)
{
  if (is_function(fn))
    holder.reset(fn, false);
  else
    holder.reset();
}

void DownloaderProject::keepAll(const Callbacks &cbs)
{
  keep(progressCb, cbs.progress);
  keep(doneCb, cbs.done);
  keep(errorCb, cbs.error);
  keep(stateCb, cbs.state);
  keep(statusCb, cbs.status);
  keep(packCb, cbs.pack);
}

void DownloaderProject::dropCallbacks()
{
  for (SqMainHolder *h : {&progressCb, &doneCb, &errorCb, &stateCb, &statusCb, &packCb, &resultCb, &afterBrokenCb})
    h->reset();
}

IScriptCall *DownloaderProject::takeCall()
{
  std::lock_guard<std::mutex> guard(callLock);
  IScriptCall *taken = call;
  call = nullptr;
  callStarted = false;
  return taken;
}

void DownloaderProject::start()
{
  lastPercent = -1;
  ownState = -1;
  // A continuation still waiting learns that its check was replaced.
  if (IScriptCall *pending = takeCall()) pending->callBool(false, false);
  if (project) project->shutdown();
}

void DownloaderProject::download(const Callbacks &cbs)
{
  if (!project) return;
  start();
  keepAll(cbs);
  project->download();
}

void DownloaderProject::update(const Callbacks &cbs)
{
  if (!project) return;
  start();
  keepAll(cbs);
  project->update();
}

void DownloaderProject::checkFast(const Sqrat::Object &progress, const Sqrat::Object &result,
                                  const Sqrat::Object &afterBroken)
{
  if (!project) return;
  start();
  keep(progressCb, progress);
  keep(resultCb, result);
  keep(afterBrokenCb, afterBroken);
  project->checkFilesFast();
}

void DownloaderProject::checkFastScriptCb(IScriptCall *next)
{
  if (!project)
  {
    next->callBool(false, false);
    return;
  }
  // Off the main thread the script-side state belongs to the main loop and stays as it is.
  if (is_main_thread()) start();
  IScriptCall *pending = nullptr;
  {
    std::lock_guard<std::mutex> guard(callLock);
    pending = call;
    call = next;
    callStarted = false;
  }
  if (pending) pending->callBool(false, false);
  project->shutdown();
  project->checkFilesFast();
}

void DownloaderProject::uninstall(const Sqrat::Object &progress, const Sqrat::Object &done, const Sqrat::Object &error)
{
  if (!project) return;
  start();
  keep(progressCb, progress);
  keep(doneCb, done);
  keep(errorCb, error);
  project->uninstall();
}

void DownloaderProject::seed(const Sqrat::Object &status)
{
  if (!project) return;
  start();
  dropCallbacks();
  keep(statusCb, status);
  project->seed();
}

void DownloaderProject::purify(const Sqrat::Object &done, const char **masks, uint32_t count, const char **ignoreMasks,
                               uint32_t ignoreCount)
{
  if (!project) return;
  start();
  if (is_function(done))
  {
    const bool withResult = declared_params(done) > 0;
    keep(withResult ? resultCb : doneCb, done);
    (withResult ? doneCb : resultCb).reset();
  }
  project->purifyEx(masks, count, ignoreMasks, ignoreCount);
}

void DownloaderProject::stop()
{
  if (!project) return;
  project->stop();
}

void DownloaderProject::updateZep(const ZePath &, const char *, const Callbacks &cbs)
{
  if (!project) return;
  start();
  keepAll(cbs);
  logdbg("Manifest update not available");
  ownState = 0;
}

bool DownloaderProject::poll()
{
  if (ownState >= 0)
  {
    const int step = ownState;
    ownState = step < 2 ? step + 1 : -1;
    if (step == 0) onProjectState(ZE2_STATE_DOWNLOADING_ZEP, ZE2_STATE_UNKNOWN);
    if (step == 1) onError(ZE2_ERROR_NO_ZEP_DOWNLOADED);
    if (step == 2) onProjectState(ZE2_STATE_UNKNOWN, ZE2_STATE_DOWNLOADING_ZEP);
    return true;
  }
  return project && project->poll();
}

void DownloaderProject::shutdownProject()
{
  ownState = -1;
  if (project)
  {
    project->stop();
    const int startMs = get_time_msec();
    while (project->getState() != ZE2_STATE_UNKNOWN)
    {
      if (unsigned(get_time_msec() - startMs) >= shutdownWaitMs)
      {
        logdbg("Project %s at %s did not stop in %u ms", name.c_str(), folder.str().c_str(), shutdownWaitMs);
        // The files may still change: the run-on-exit program is not started.
        run_path_on_exit = String();
        run_params_on_exit = String();
        break;
      }
      ZeSystem::sleep(10);
    }
  }
  if (IScriptCall *pending = takeCall()) pending->callBool(false, false);
  dropCallbacks();
}

void DownloaderProject::onProjectState(int32_t state, int32_t)
{
  // A continuation whose check began and ended without a result reports a failure; the end of the action before
  // the check began is not its own.
  bool ended = false;
  {
    std::lock_guard<std::mutex> guard(callLock);
    if (call && state != ZE2_STATE_UNKNOWN) callStarted = true;
    ended = call && callStarted && state == ZE2_STATE_UNKNOWN;
  }
  if (ended)
    if (IScriptCall *pending = takeCall()) pending->callBool(false, false);
  if (stateCb.get()) (new ScriptCbCalleeInt(stateCb.get(), state, false))->queue();
}

void DownloaderProject::onProgress(float percent)
{
  const int whole = int(percent);
  if (whole == lastPercent) return;
  lastPercent = whole;
  if (!progressCb.get()) return;
  ScriptCbCalleeInt(progressCb.get(), whole, false).call();
}

void DownloaderProject::onNetworkStatus(const Zenmo2DownloaderNetStatus *status)
{
  if (!status || !statusCb.get()) return;
  ScriptCbCalleeNetwork(statusCb.get(), status, false).call();
}

void DownloaderProject::onPackComplete(const char *pack)
{
  if (!packCb.get()) return;
  ScriptCbCalleeString(packCb.get(), pack ? pack : "", false).call();
}

void DownloaderProject::onBrokenFiles(IZenmo2Strings *)
{
  if (IScriptCall *pending = takeCall())
  {
    pending->callBool(true, false);
    return;
  }
  if (needed(resultCb)) ScriptCbCalleeBool(resultCb.get(), false, false).call();
  if (needed(afterBrokenCb)) ScriptCbCalleeVoid(afterBrokenCb.get(), false).call();
}

void DownloaderProject::onFilesCheckDone()
{
  if (IScriptCall *pending = takeCall())
  {
    pending->callBool(true, true);
    return;
  }
  if (needed(resultCb)) ScriptCbCalleeBool(resultCb.get(), true, false).call();
}

void DownloaderProject::onDownloadDone()
{
  if (needed(doneCb)) ScriptCbCalleeVoid(doneCb.get(), false).call();
  if (seedAfterDownload && project) project->seed();
}

void DownloaderProject::onUninstallDone()
{
  if (needed(doneCb)) ScriptCbCalleeVoid(doneCb.get(), false).call();
}

void DownloaderProject::onPurifyDone()
{
  if (doneCb.get())
    ScriptCbCalleeVoid(doneCb.get(), false).call();
  else if (needed(resultCb))
    ScriptCbCalleeBool(resultCb.get(), true, false).call();
}

void DownloaderProject::onError(int32_t code)
{
  if (IScriptCall *pending = takeCall())
  {
    pending->callBool(false, false);
    return;
  }
  if (needed(errorCb)) ScriptCbCalleeInt(errorCb.get(), code, false).call();
}
