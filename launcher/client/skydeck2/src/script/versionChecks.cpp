// Version checks of the launcher and of installed games, the periodic game check, the endpoint switches and the
// launcher update download.
#include "serviceRequests.h"

#include "appWnd/appWindow.h"
#include "httpCallCb.h"
#include "scriptDownload.h"
#include "scriptCb/scriptCb.h"
#include "shellState.h"

#include <debug/kor_log.h>
#include <debug/kor_logSys.h>
#include <localization/kor_localization.h>
#include <zenmo2/zeBetterThread.h>
#include <zenmo2/zeBetterThreadPool.h>
#include <zenmo2/zeFs.h>
#include <zenmo2/zeTimer.h>
#include <zenmo2/zeZepmaster.h>
#include <zenmo2/zenmo2Session.h>

#include <curl/curl.h>

#include <climits>
#include <cstring>
#include <random>

// Finds out whether the launcher or an installed game is out of date, redirects the service
// endpoint and downloads the launcher package. Both checks answer through an IScriptCall: a caller
// that passes one gets the answer later, while one that passes null blocks on a SyncScriptCall on
// its own stack. The periodic thread uses the blocking form and raises needRestartLauncher. Script
// callbacks are queued, and not once scriptStoppedEvt is set. The endpoint is read when a request
// is built, so switching it affects later requests only.
std::atomic<bool> needRestartLauncher{false};
void (*update_error_box)(const char *text, const char *caption) = &AppWindow::errorMessage;

// Null counts as empty text. "1.2.10" against "1.2.9" gives 1 because 10 > 9 as numbers; a piece
// without digits adds nothing, so "1.beta.3" reads as 1, 3.
int compareStrVersion(const char *a, const char *b)
{
  // The numbers of a version: per dot-separated piece, the first digit run (saturated to 32 bits).
  auto numbers = [](const char *text)
  {
    std::vector<int32_t> out;
    for (const char *p = text ? text : ""; *p;)
    {
      const char *end = strchr(p, '.');
      if (!end) end = p + strlen(p);
      const char *d = p;
      while (d < end && (*d < '0' || *d > '9')) d++;
      if (d < end)
      {
        int64_t v = 0;
        // Clamping at each digit keeps v * 10 + 9 within 64 bits however long the digit run is.
        for (; d < end && *d >= '0' && *d <= '9'; d++) v = std::min<int64_t>(v * 10 + (*d - '0'), INT32_MAX);
        out.push_back(int32_t(v));
      }
      // Steps over the dot, or stays on the closing zero, which ends the loop.
      p = *end ? end + 1 : end;
    }
    return out;
  };
  const std::vector<int32_t> x = numbers(a), y = numbers(b);
  for (size_t i = 0; i < x.size() && i < y.size(); i++)
    if (x[i] != y[i]) return x[i] > y[i] ? 1 : -1;
  // With equal leading numbers the longer list is the newer one: "1.2" against "1.2.0" gives -1.
  return x.size() == y.size() ? 0 : x.size() > y.size() ? 1 : -1;
}

namespace
{
const char *launcher_version_text()
{
  // The result goes into std::string parameters and a %s, neither of which may be given null.
  const char *v = get_launcher_version();
  return v ? v : "";
}

// The launcher-version request.
class LauncherVersionCb final : public ZepmasterFailbackCb
{
public:
  // The continuation is not owned here: it must live until the request has answered, and it is
  // called once, by either the failure or the answer.
  LauncherVersionCb(const std::string &url, const ZeHttp::Params &params, IScriptCall *call)
      : ZepmasterFailbackCb(url, params), call(call)
  {
  }
  void onFailbackHttpError(const std::string &, int) override { call->callBool(false, false); }
  // With every answer accepted, only a failed request moves on to the next host.
  bool verifyAnswer(const std::vector<char> &) override { return true; }
  void onAnswer(const std::vector<char> &body) override
  {
    // The body need not end in a zero, so the length is bounded by its size; text after a first
    // zero is ignored.
    const std::string remote(body.data(), strnlen(body.data(), body.size()));
    // Any difference counts as an update, also an older remote version: local "2.0" against remote
    // "1.9" gives true.
    call->callBool(true, compareStrVersion(launcher_version_text(), remote.c_str()) != 0);
  }

private:
  IScriptCall *call;
};

// A continuation that queues the script callback with ok && value, then deletes itself.
class ScriptBoolCall final : public IScriptCall
{
public:
  explicit ScriptBoolCall(const Sqrat::Object &cb) : holder(cb) {}
  // Must be called exactly once on an object made with new, since it frees itself even when
  // nothing is queued. The script cannot tell a failed check from "no update": both arrive as
  // false.
  void callBool(bool ok, bool value) override
  {
    if (!scriptStoppedEvt.check())
    {
      if (holder.get())
        (new ScriptCbOwnerBool(holder.ptr(), ok && value))->queue();
      else
        logdbg("Trying to call NULL script callback!");
    }
    delete this;
  }

private:
  SqThreadHolder holder;
};

// The session's answer to a game check.
class GameVersionCb final : public IZenmo2Cb
{
public:
  explicit GameVersionCb(IScriptCall *call) : call(call) {}
  // Only the presence of data matters: non-null means out of date. A blocked caller may resume and
  // drop its SyncScriptCall as soon as callBool signals it, so call must not be touched
  // afterwards.
  void onMessage(int, void *, int, const void *data) override
  {
    call->callBool(true, data != nullptr);
    delete this;
  }

private:
  IScriptCall *call;
};

// The periodic game check; at most one per process.
class VersionChecker final : public ZeBetterThread
{
public:
  // The texts are copied because the thread goes on using them after the script call that supplied
  // them has returned.
  VersionChecker(unsigned periodMs, const char *folder, const char *project, const char *tag)
      : ZeBetterThread("Periodic version check"), periodMs(periodMs), folder(folder), project(project), tag(tag)
  {
  }
  // The wait has no time limit: action uses the timer and the strings, so they may not be
  // destroyed before it ends. A game check in progress prolongs it.
  ~VersionChecker() override
  {
    stopEvent.set();
    doneEvent.wait(-1);
  }
  void action() override
  {
    timer.start(periodMs);
    while (!stopEvent.check() && !scriptStoppedEvt.check())
    {
      // The null continuation makes the check block this thread until the answer is in. A missing
      // manifest also returns 1, so it raises the flag as an update does.
      if (timer.check() && !scriptStoppedEvt.check() &&
          check_game_update(folder.c_str(), project.c_str(), tag.c_str(), nullptr) != 0)
      {
        needRestartLauncher = true;
        break;
      }
      // Setting stopEvent ends this wait at once; scriptStoppedEvt is noticed at the next round,
      // about 100 ms later at most.
      stopEvent.wait(100);
    }
    timer.stop();
  }

private:
  ZeTimer timer;
  unsigned periodMs;
  std::string folder, project, tag;
};

// Never cleared, so once a checker was created, later calls start no other, even with another
// project or after the first has finished.
std::atomic<bool> checkerCreated{false};

// The launcher update download: progress, then done or error, and the package stored.
class UpdateCb final : public HttpCallCb
{
public:
  // The argument order is done, progress, error, unlike updateLauncher's progress, done, error.
  // All three have the same type, so the compiler will not catch a swap. The done callback is kept
  // by the base class as holder.
  UpdateCb(const Sqrat::Object &onDone, const Sqrat::Object &onProgress, const Sqrat::Object &onError,
           const ZePath &target, const ZePath &download)
      : HttpCallCb(onDone), progress(onProgress), error(onError), targetFolder(target), downloadFolder(download)
  {
  }

  void onHttpProgress(const std::string &, int percent) override
  {
    // Repeated values are dropped, and as lastPercent starts at 0 an initial 0 is not reported: 0,
    // 0, 5, 5, 6 queues 5 and 6.
    if (scriptStoppedEvt.check() || percent == lastPercent || !progress.get()) return;
    (new ScriptCbCalleeInt(progress.get(), percent, true))->queue();
    lastPercent = percent;
  }

  void onHttpError(const std::string &, int code) override
  {
    if (scriptStoppedEvt.check()) return;
    logdbg("Update error %d (%s)", code, curl_easy_strerror(CURLcode(code)));
    queueVoid(error);
  }

  void onHttpResponse(const std::string &, const std::vector<char> &body) override;

private:
  SqThreadHolder progress;
  SqThreadHolder error;
  ZePath targetFolder;
  ZePath downloadFolder;
  int32_t lastPercent = 0;
};

// The localized text of key, or its placeholder.
const char *loc_text(const char *key)
{
  LocalizedTextEntry *e = get_localized_text_id_silent(key);
  return e ? get_localized_text(e) : get_fake_loc_for_missing_key(key);
}

void UpdateCb::onHttpResponse(const std::string &, const std::vector<char> &body)
{
  if (scriptStoppedEvt.check()) return;
  // The done callback comes only once the package is stored; an empty body or a failed save is an error.
  if (body.empty())
  {
    logdbg("Update error: empty package");
    queueVoid(error);
    return;
  }
  std::random_device rng;
  char letters[9] = {};
  // Scales a 32-bit random number to 0..24, giving 'A' to 'Y': 0x80000000 * 25 >> 32 is 12, hence
  // 'M'. The ninth element stays zero and ends the text.
  for (int i = 0; i < 8; i++) letters[i] = char('A' + ((uint64_t(uint32_t(rng())) * 25) >> 32));
  char name[512];
  snprintf(name, sizeof(name), "%s_%s_upd%s.exe", app_id.c_str(), launcher_version_text(), letters);
  const ZePath path(downloadFolder, ZePath(std::string(name)));
  if (!ZeFs::saveFile(path, body))
  {
    const std::string format = loc_text("zenmo/err_save_file");
    std::string text = format;
    const size_t at = text.find("%s");
    // The path is put in by hand instead of using the translation as a printf format, so other
    // percent signs in it stay plain text and a translation without "%s" is shown unchanged.
    if (at != std::string::npos) text.replace(at, 2, path.str());
    update_error_box(text.c_str(), loc_text("zenmo/launcher_upd_caption"));
    queueVoid(error);
    return;
  }
  char installer[1024];
  snprintf(installer, sizeof(installer), "/DIR=\"%s\" /SILENT", targetFolder.str().c_str());
  logdbg("Full updater command line: %s %s", path.str().c_str(), installer);
  flush_debug_file();
  queueVoid(holder);
}
} // namespace

int check_launcher_update(IScriptCall *call)
{
  // May live on the stack because the blocking form does not return before the answer has been
  // stored in it.
  SyncScriptCall sync;
  const ZeHttp::Params params{{"app_id", app_id}, {"ver", launcher_version_text()}};
  (new LauncherVersionCb(zepmaster_url() + "/launcher/version.php", params, call ? call : &sync))->send();
  if (call) return 0;
  // Relies on the request always ending in one callBool, from onAnswer or onFailbackHttpError. The
  // request object may already be gone here.
  sync.done.wait(-1);
  return sync.result;
}

int check_game_update(const char *folder, const char *project, const char *tag, IScriptCall *call)
{
  // Returns without using call, so a caller that passes one must rule out empty names first, as
  // checkGameVersion does; otherwise its answer never comes.
  if (!folder || !*folder || !project || !*project) return 0;
  const ZePath zep = getZepPath(folder, project);
  if (!ZeFs::fileExists(zep))
  {
    logdbg("%s not found", zep.str().c_str());
    if (call) call->callBool(true, true);
    return 1;
  }
  SyncScriptCall sync;
  IScriptCall *target = call ? call : &sync;
  auto *cb = new GameVersionCb(target);
  Zenmo2AsyncCall async{cb, nullptr};
  const Zenmo2Status status = !zenmo2       ? ZENMO2_FAILED
                              : tag && *tag ? zenmo2->item()->checkTagVersionAsync(folder, project, tag, &async)
                                            : zenmo2->item()->checkVersionAsync(folder, project, &async);
  // Once accepted, cb belongs to the session's answer and frees itself in onMessage. When refused
  // no message will come, so it is freed here and the target answered directly, which also lets
  // the wait below finish.
  if (status != ZENMO2_OK)
  {
    // A check the session refused completes at once as "no update".
    logdbg("Version check of %s not started, status %d", project, int(status));
    delete cb;
    target->callBool(true, false);
  }
  if (call) return 0;
  sync.done.wait(-1);
  return sync.result == 1 ? 1 : 0;
}

namespace svc_api
{
const char *getLauncherVersion()
{
  return launcher_version_text();
}

bool isLauncherRestartNeeded()
{
  return needRestartLauncher;
}

void checkLauncherUpdates(const Sqrat::Object &callback)
{
  // The continuation frees itself when it is called, so nothing is kept here.
  check_launcher_update(new ScriptBoolCall(callback));
}

void checkGameVersion(const char *folder, const char *project, const char *tag, const Sqrat::Object &callback,
                      int period)
{
  if (!folder || !*folder || !project || !*project) return;
  // The period is tested first, so a call without one does not use up the single checker.
  if (period > 0 && !checkerCreated.exchange(true))
  {
    // Multiplied in 64 bits and capped: 5000000 seconds would be 5000000000 ms and becomes
    // 4294967295.
    const unsigned ms = unsigned(std::min<int64_t>(int64_t(period) * 1000, UINT_MAX));
    running_threads.add(new VersionChecker(ms, folder, project, tag ? tag : ""));
  }
  // One check runs right away whatever the period; its answer goes to the callback, while the
  // periodic ones only set needRestartLauncher.
  check_game_update(folder, project, tag ? tag : "", new ScriptBoolCall(callback));
}

const char *getLocalGameVersion(const char *folder, const char *project)
{
  // The returned text is valid until the next call. It is cleared first, so every failure gives
  // "".
  static std::string buffer;
  buffer.clear();
  if (!folder || !*folder || !project || !*project || !zenmo2) return buffer.c_str();
  IZenmo2Binary *result = nullptr;
  if (zenmo2->item()->getLocalVersionSync(folder, project, &result) == ZENMO2_OK && result && result->size())
    buffer.assign(result->data(), result->size());
  // Freed whatever the status was, and only after its bytes have been copied.
  if (result) result->free();
  return buffer.c_str();
}

void overrideZepmaster(const char *url)
{
  std::string u = url && *url ? url : SKYDECK_ZEPMASTER_URL;
  // A scheme is "text://"; "host:port" has none although its text before ':' is not empty.
  if (u.find("://") == std::string::npos) u = "https://" + u;
  // Stored before the session test, so the launcher's own requests follow the switch even without
  // a session.
  set_zepmaster_url(u);
  if (!zenmo2) return;
  zenmo2->setOptionStringSync(ZENMO2_OPT_VERSION_URL, (u + "/zeitem/get_version.php").c_str());
  zenmo2->setOptionStringSync(ZENMO2_OPT_ZEP_URL, (u + "/zeitem/get_zep.php").c_str());
}

void zepmasterFallbackHosts(const Sqrat::Object &hosts)
{
  // Anything but an array leaves the hosts as they are; an empty array clears them, and elements
  // that are not strings are skipped.
  if (hosts.GetType() != OT_ARRAY) return;
  std::vector<std::string> list;
  Sqrat::Object::iterator it;
  while (hosts.Next(it))
    if (it.getValue().GetType() == OT_STRING) list.push_back(sq_objtostring(&it.getValue().GetObject()));
  std::vector<const char *> texts;
  // These pointers lead into the strings of list, which must stay unchanged until the session call
  // below. That is why list is copied, not moved, into set_zepmaster_hosts.
  for (const std::string &h : list) texts.push_back(h.c_str());
  set_zepmaster_hosts(list);
  if (zenmo2)
    zenmo2->setOptionStringsSync(ZENMO2_OPT_ZEPMASTER_FALLBACK_HOSTS, texts.empty() ? nullptr : texts.data(),
                                 unsigned(texts.size()));
}

void updateLauncher(const char *folder, const Sqrat::Object &onProgress, const Sqrat::Object &onDone,
                    const Sqrat::Object &onError)
{
  if (!folder || !*folder) return;
  const ZePath target{std::string(folder)};
  ZePath download(target, ZePath(std::string("launcher_upd")));
  // A folder that already exists is emptied of earlier files; the temp folder used when creation
  // fails is left as it is.
  if (!ZeFs::dirExists(download))
  {
    if (!ZeFs::createTree(download))
    {
      const ZePath temp = ZeFs::getTempDir();
      logdbg("Couldn't create folder %s, using temp folder %s", download.str().c_str(), temp.str().c_str());
      download = temp;
    }
  }
  else
  {
    // Links are removed as links, never followed.
    for (const ZePath &f : ZeFs::findFilesNoFollow(download, "*", true))
      if (!ZeFs::removeFile(f)) logdbg("Couldn't remove file %s", f.str().c_str());
  }
  const ZeHttp::Params params{{"app_id", app_id}, {"consist", "1"}};
  auto *fetch = new ZepmasterGetFile(3, zepmaster_hosts(), zepmaster_fallback_address);
  fetch->httpsOnly = true;
  auto *cb = new UpdateCb(onDone, onProgress, onError, target, download);
  // On success both objects are left to the running request. On false nothing was started, so both
  // are freed here, and this function queues no callback.
  if (fetch->get(zepmaster_url() + "/launcher/update.php", params, cb)) return;
  delete fetch;
  delete cb;
}
} // namespace svc_api
