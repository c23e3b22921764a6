// Plugin packs and their update job, mount events, developer folder mounts and the zip-section registrations.
#include "plugins.h"

#include "scriptApi.h"
#include "serviceRequests.h"

#include "../downloaderProject/downloaderProject.h"
#include "../scriptCb/scriptCb.h"
#include "../shellState.h"

#include <appUpdater.h>

#include <debug/kor_log.h>
#include <osApiWrappers/kor_threadId.h>
#include <tarsel/frp/observablesGraph.h>
#include <tarsel/sqEventBus/sqEventBus.h>
#include <util/kor_delayedAction.h>
#include <zenmo2/zeBetterThread.h>
#include <zenmo2/zeBetterThreadPool.h>
#include <zenmo2/zeFs.h>
#include <zenmo2/zeStr.h>
#include <zeload/zedUtils.h>

#include <curl/curl.h>
#include <json/json.h>
#include <zip.h>

#include <mutex>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Mounts plugin zip packs for scripts and keeps them up to date in the background. mountPlugin may
// mount the stored pack on the calling thread, then hands a PluginUpdater to running_threads. The
// job reads the version inside the pack, asks for a newer one and sleeps on stopEvent while the
// HTTP callbacks download, save, mount and report. Reports leave through sendMountEvent or a
// queued script callback. endLock guards the count and flag that keep the job alive until its
// answered requests are over. Folder mounts and zip sections are passed on to file_manager and
// proj_mgr.
enum MountMode
{
  // Scripts receive these numbers as they are, so they must stay equal to the MOUNT_ constants in
  // apiConsts of scriptApi.cpp.
  MOUNT_FAIL = 0,
  MOUNT_LOCAL = 1,
  MOUNT_UPDATE = 2,
};

// The machine's events and deferred updates, once an event was sent on the main thread.
void pumpAfterEvent()
{
  // Without a machine only this step is skipped. Events go first, so that observables changed by
  // their handlers are covered by the deferred update below.
  if (HSQUIRRELVM vm = script_vm()) sqeventbus::process_events(vm);
  if (!frp_graph) return;
  String error;
  if (!frp_graph->updateDeferred(error)) logdbg("FRP updateDeferred failed: %s", error.c_str());
}

// Owns copies of the name and payload, because the thread that called sendMountEvent may have
// dropped its own by the time the main thread runs this.
class MountEventAction final : public DelayedAction
{
public:
  MountEventAction(std::string name, Json::Value payload) : name(std::move(name)), payload(std::move(payload)) {}
  void performAction() override
  {
    logdbg("mainthread %s", name.c_str());
    sqeventbus::send_event(name.c_str(), payload, "native");
    pumpAfterEvent();
  }

private:
  std::string name;
  Json::Value payload;
};

// Writes the bytes into a new file beside `path` and flushes them; its name, or empty on failure (nothing left).
std::string writeTemp(const ZePath &path, const std::vector<char> &data)
{
  // The temporary file shares the pack's folder, so the later rename stays on one file system and
  // swaps the name in a single step.
  std::string temp = path.str() + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::string();
  bool ok = true;
  // write may take only part of the data: for 10 bytes, results of 4 and 6 move done to 4 and then
  // 10. An interrupted call is repeated, while a result of 0 counts as failure and so can't loop
  // forever.
  for (size_t done = 0; ok && done < data.size();)
  {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += size_t(n);
  }
  // mkostemp creates the file readable by its owner only, hence the wider mode. The flush must
  // succeed before the file may take the pack's name.
  ok = ok && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (ok) return temp;
  unlink(temp.c_str());
  return std::string();
}

// The plugin job: the version question, the update, the mount and the one report.
class PluginUpdater final : public AppUpdater, public ZeBetterThread
{
public:
  // In the initialisers, callback means the parameter. The event name is copied here, during the
  // script's call, so that report can use it later from another thread without reading the script
  // string.
  PluginUpdater(const char *prefix, const char *pluginId, const Sqrat::Object &callback, bool mountedAtCall)
      : AppUpdater(zepmaster_url(), zepmaster_hosts(), 3), ZeBetterThread("Launcher plugin updater"), prefix(prefix),
        pluginId(pluginId), callback(callback), mountedAtCall(mountedAtCall),
        eventName(callback.GetType() == OT_STRING ? callback.GetVar<const char *>().value : "")
  {
    fallbackAddress = std::string("https://") + zepmaster_fallback_address;
  }
  // Waits without a time limit for the thread to finish, since action still uses the members that
  // are destroyed next.
  ~PluginUpdater() override
  {
    stopEvent.set();
    doneEvent.wait(-1);
  }

  std::string getAppId() const override { return pluginId; }
  std::string getAppVersion() const override { return localVersion; }
  bool appUpdateStopped() const override { return stopEvent.check(); }

  // Every request reports one answer, then its end; counting them tells when none of the job's requests can still
  // call it.
  void onHttpResponse(const std::string &url, const std::vector<char> &body) override
  {
    // Counts before the base class handles the answer, because that handling can reach end(). With
    // the count still 0, end() would set requestsOver while this request is running.
    answered();
    AppUpdater::onHttpResponse(url, body);
  }
  void onHttpError(const std::string &url, int code) override
  {
    answered();
    AppUpdater::onHttpError(url, code);
  }
  // The pool may delete a finished job, so the job lasts until its last answered request is over.
  void onHttpEnd(const std::string &) override
  {
    // For a last answer that ends the job, answering is 1 when end() runs, so end() leaves
    // requestsOver alone; the decrement to 0 here then sets it.
    std::lock_guard<std::mutex> guard(endLock);
    if (--answering <= 0 && ended) requestsOver.set();
  }

  void onAppVersion(bool hasUpdate) override
  {
    if (appUpdateStopped()) return;
    if (hasUpdate)
    {
      logdbg("Updating plugin %s...", pluginId.c_str());
      downloadUpdate();
      return;
    }
    // A pack mounted by mountPlugin was already reported there, so without an update the job ends
    // with no second report.
    if (!mountedAtCall)
    {
      mountAndReport();
      return;
    }
    logdbg("Plugin %s already mounted and have no updates", pluginId.c_str());
    end();
  }
  void onAppVersionError(int code) override
  {
    logdbg("Couldn't check plugin %s version, error %d (%s)", pluginId.c_str(), code,
           curl_easy_strerror(CURLcode(code)));
    // A failed version check still mounts the stored pack, so a plugin fetched earlier works
    // without the network.
    mountAndReport();
  }
  void onAppUpdateError(int code) override
  {
    logdbg("Couldn't get plugin %s update, error %d (%s)", pluginId.c_str(), code, curl_easy_strerror(CURLcode(code)));
    mountAndReport();
  }
  void onAppUpdate(const std::vector<char> &data, const std::string &mime) override;

  void action() override
  {
    if (stopEvent.check()) return;
    // Must come before the version check: it fills localVersion, which getAppVersion returns, and
    // packPath, which onAppUpdate writes to.
    initPluginVersion();
    checkAppVersion();
    stopEvent.wait(-1);
    std::unique_lock<std::mutex> guard(endLock);
    // Tells the two wake-ups apart: end() sets ended before stopEvent, while a stop from outside
    // leaves it false and the thread returns without waiting for requests.
    if (!ended) return;
    // onHttpEnd needs endLock to set requestsOver, so waiting with the lock held would never
    // finish.
    guard.unlock();
    requestsOver.wait(-1);
  }

private:
  void initPluginVersion();
  // Mounts the pack file (or, with data, the bytes) and reports the mode, unless stopped.
  void mountAndReport(const std::vector<char> *data = nullptr);
  void report(int mode);
  void answered()
  {
    std::lock_guard<std::mutex> guard(endLock);
    answering++;
  }
  // Ends the job: its thread returns once every answered request is over.
  void end()
  {
    {
      std::lock_guard<std::mutex> guard(endLock);
      ended = true;
      if (answering <= 0) requestsOver.set();
    }
    // Set only after ended is written; otherwise action could wake, see false and return while a
    // request is still running.
    stopEvent.set();
  }

  const std::string prefix;
  const std::string pluginId;
  // Stays empty when there is no pack or its version can't be read.
  std::string localVersion;
  ZePath packPath;
  SqThreadHolder callback;
  // True when mountPlugin itself mounted the stored pack before starting this job.
  const bool mountedAtCall;
  FileManager::Keys mountedFiles;
  const std::string eventName; // the callback's text when it is a string
  std::mutex endLock;
  int answering = 0;  // answered requests whose end is still to come, under endLock
  bool ended = false; // under endLock
  ZeEvent requestsOver;
};

void PluginUpdater::initPluginVersion()
{
  packPath = plugin_pack_path(pluginId);
  if (!ZeFs::fileExists(packPath))
  {
    logdbg("Plugin %s doesn't loaded yet", pluginId.c_str());
    return;
  }
  int error = 0;
  // ZIP_CHECKCONS refuses an inconsistent archive, so a damaged pack is treated as one without a
  // version.
  zip_t *zip = zip_open(packPath.str().c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!zip)
  {
    logdbg("Couldn't open %s to check its version, error %d", packPath.str().c_str(), error);
    return;
  }
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; i++)
  {
    zip_stat_t st;
    // The size must be known because it sets the buffer length below. The name is compared whole
    // and without case: "Version.TXT" matches, "sub/version.txt" doesn't.
    if (zip_stat_index(zip, zip_uint64_t(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
        !(st.valid & ZIP_STAT_SIZE) || strcasecmp(st.name, "version.txt") != 0)
      continue;
    zip_file_t *f = zip_fopen_index(zip, zip_uint64_t(i), 0);
    if (!f)
    {
      logdbg("Couldn't open version in %s", packPath.str().c_str());
      break;
    }
    std::string text(st.size, '\0');
    const zip_int64_t got = zip_fread(f, text.data(), st.size);
    zip_fclose(f);
    // The signed cast keeps an error result of -1 below the size. A short read also leaves
    // localVersion empty.
    if (got < zip_int64_t(st.size))
      logdbg("Couldn't read version from %s", packPath.str().c_str());
    else
      localVersion = ZeStr::trim(text);
    break;
  }
  // Closes the archive without writing anything back; the breaks above also lead here, so it is
  // released on each path.
  zip_discard(zip);
  logdbg("Plugin %s version %s", pluginId.c_str(), localVersion.c_str());
}

void PluginUpdater::onAppUpdate(const std::vector<char> &data, const std::string &mime)
{
  if (mime != "application/zip")
  {
    logdbg("Received plugin update of unexpected type %s", mime.c_str());
    mountAndReport();
    return;
  }
  // The new bytes are written and flushed beside the pack first, so a failed save keeps the old pack.
  const std::string temp = packPath.str().empty() ? std::string() : writeTemp(packPath, data);
  // With no file to rename, the update is mounted from memory: it works in this run but isn't
  // stored.
  if (temp.empty())
  {
    logdbg("Couldn't save plugin %s", packPath.str().c_str());
    mountAndReport(&data);
    return;
  }
  // Moving the old pack away is tried first and deleting it second. If both fail, the old pack is
  // still in place, so the new file is dropped and the old one mounted.
  if (ZeFs::fileExists(packPath) && !zed_move_to_obsolete(packPath, ZeFs::getCurrentExePath().base()) &&
      unlink(packPath.str().c_str()) != 0)
  {
    logdbg("Couldn't delete obsolete %s", packPath.str().c_str());
    unlink(temp.c_str());
    mountAndReport();
    return;
  }
  if (rename(temp.c_str(), packPath.str().c_str()) != 0)
  {
    logdbg("Couldn't save plugin %s", packPath.str().c_str());
    unlink(temp.c_str());
    // The old pack is already gone at this point, so only the bytes in memory can be mounted.
    mountAndReport(&data);
    return;
  }
  mountAndReport();
}

void PluginUpdater::mountAndReport(const std::vector<char> *data)
{
  const bool mounted = data ? file_manager->addZipBuf(prefix.c_str(), *data, mountedFiles, true)
                            : file_manager->addZip(prefix.c_str(), packPath, mountedFiles, FileManager::Skip);
  if (stopEvent.check() || scriptStoppedEvt.check()) return;
  // Each successful mount by the job counts as MOUNT_UPDATE, even of the old pack after a failed
  // check; MOUNT_LOCAL comes only from mountPlugin.
  report(mounted ? MOUNT_UPDATE : MOUNT_FAIL);
  end();
}

void PluginUpdater::report(int mode)
{
  if (!callback.get())
  {
    logdbg("Trying to call NULL script callback!");
    return;
  }
  if (callback.get()->GetType() == OT_STRING)
  {
    logdbg("mountcb is string");
    sendMountEvent(eventName, mode, mountedFiles);
    (new ScriptCbOwnerFree(callback.ptr()))->queue();
    return;
  }
  logdbg("mountcb not string");
  (new ScriptCbOwnerInt(callback.ptr(), mode))->queue();
}
} // namespace

void sendMountEvent(const std::string &name, int mode, const FileManager::Keys &files)
{
  Json::Value payload(Json::objectValue);
  payload["mode"] = mode;
  // This creates a null value that becomes an array at the first append, so an empty file set is
  // sent as null, not as an empty list.
  Json::Value &list = payload["files"];
  for (const ZePath &path : files) list.append(path.str());
  logdbg("send mount event %s", name.c_str());
  if (!is_main_thread())
  {
    add_delayed_action(new MountEventAction(name, std::move(payload)));
    return;
  }
  logdbg("mainthread %s", name.c_str());
  sqeventbus::send_event(name.c_str(), payload, "native");
  act_script();
}

ZePath plugin_pack_path(const std::string &pluginId)
{
  const ZePath folder = ZePath::combine(ZeFs::getCurrentExePath().base(), "launcher_plug");
  // An empty path makes mountPlugin skip the immediate mount and onAppUpdate mount from memory.
  // The id isn't checked here; mountPlugin does that first.
  if (!ZeFs::dirExists(folder) && !ZeFs::createTree(folder))
  {
    logdbg("Couldn't create folder %s", folder.str().c_str());
    return ZePath();
  }
  ZePath path = ZePath::combine(folder, pluginId);
  path.setExt(".zip");
  return path;
}

bool plugin_id_valid(const char *pluginId)
{
  // The leading dot rules out "." and "..", and the loop below rejects slashes, so a pack can't
  // land outside its folder: "my-plug_2.1" passes, "../x" and "a/b" don't.
  if (!pluginId || !*pluginId || *pluginId == '.') return false;
  for (const char *p = pluginId; *p; p++)
    if (!isalnum((unsigned char)*p) && !strchr(".-_", *p)) return false;
  return true;
}

namespace api
{
void mountPlugin(const char *prefix, const char *pluginId, bool mountNow, const Sqrat::Object &callback)
{
  if (!prefix || !*prefix || !pluginId || !*pluginId) return;
  if (callback.GetType() != OT_CLOSURE && callback.GetType() != OT_STRING) return;
  // The id becomes a file name, so only a plain name is taken.
  if (!plugin_id_valid(pluginId))
  {
    logdbg("Bad plugin id %s", pluginId);
    return;
  }
  bool mountedAtCall = false;
  const ZePath path = mountNow ? plugin_pack_path(pluginId) : ZePath();
  if (mountNow && !path.str().empty() && ZeFs::fileExists(path))
  {
    logdbg("Immediately mounted plugin %s", pluginId);
    FileManager::Keys files;
    mountedAtCall = file_manager->addZip(prefix, path, files, FileManager::Skip);
    // Once scripts are stopped, neither a report nor a job may follow.
    if (scriptStoppedEvt.check()) return;
    const int mode = mountedAtCall ? MOUNT_LOCAL : MOUNT_FAIL;
    if (callback.GetType() == OT_STRING)
      sendMountEvent(callback.GetVar<const char *>().value, mode, files);
    else
      ScriptCbCalleeInt(&callback, mode, false).call();
  }
  // Started even after a successful local mount, to look for a newer pack; a script can thus get
  // mode 1 now and mode 2 later.
  running_threads.add(new PluginUpdater(prefix, pluginId, callback, mountedAtCall));
}

bool mountDir(const char *mountPoint, const char *folder)
{
  if (!enable_mount_dir)
  {
    logdbg("Mounting folder %s prohibited", folder);
    return false;
  }
  logdbg("Mounting folder %s to %s", folder, mountPoint);
  if (!mountPoint || !*mountPoint)
  {
    logdbg("mountDir lost");
    return false;
  }
  if (!folder || !*folder) return false;
  return file_manager->addFolder(mountPoint, ZePath(std::string(folder)));
}

void zepSectionZipHandler(const char *folder, const char *project, const char *section, const char *prefix,
                          const Sqrat::Object &handler, bool checkSignature)
{
  for (const char *text : {folder, project, section, prefix})
    if (!text || !*text) return;
  // getProject takes the project first and the folder second, the reverse of the script's order.
  proj_mgr.getProject(project, folder)->addZepSectionHolder(section, prefix, handler, checkSignature);
}

bool zepHandleZipSection(const char *folder, const char *project)
{
  if (!folder || !*folder || !project || !*project) return false;
  return proj_mgr.getProject(project, folder)->tryHandleZipSections();
}
} // namespace api
