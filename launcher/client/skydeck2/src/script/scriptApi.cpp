// The script machine as the shell hosts it: set-up, per-pass work, root-function calls and shutdown.
#include "scriptApi.h"

#include "../appWnd/appWindow.h"
#include "../appWnd/linuxDesktop.h"
#include "../scriptCb/projectMgr.h"
#include "../scriptCb/scriptCb.h"
#include "../shell.h"

#include <bindTarselEx/korvoFS.h>
#include <bindTarselEx/localization.h>
#include <bindTarselEx/sqUtf8.h>
#include <fileManager.h>
#include <launcherLog.h>
#include <sqmodules.h>
#include <sqstdaux.h>
#include <sqstddatetime.h>
#include <sqstdio.h>
#include <sqstdmath.h>
#include <sqstdsystem.h>
#include <tarsel/http/sqHttpClient.h>
#include <tarsel/sqEventBus/sqEventBus.h>
#include <tarsel_json/tarsel_json.h>

#include <debug/kor_log.h>
#include <zenmo2/zeBetterThreadPool.h>
#include <zenmo2/zeFs.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

extern char **environ;

ZeBetterThreadPool running_threads(0);
String exe_on_exit, exe_on_exit_params, exe_on_exit_folder;

namespace
{
HSQUIRRELVM vm = nullptr;
SqModules *modules = nullptr;
std::set<std::string> caHosts;

// Module files come from the file manager, keyed by their content's hash link.
class ScriptFileAccess final : public ISqModulesFileAccess
{
public:
  void destroy() override {}
  void resolveFileName(const char *requested, const char *, std::string &resolved) override
  {
    resolved = file_manager->createHashLink(ZePath(std::string(requested)));
    if (resolved.empty()) resolved = requested;
  }
  bool readFile(const std::string &resolved, const char *requested, std::vector<char> &bytes,
                std::string &error) override
  {
    MemGeneralLoadCB *file = file_manager->getFileHandle(ZePath(resolved));
    if (!file)
    {
      error = std::string("Script file not found: ") + requested;
      return false;
    }
    bytes.assign(file->data(), file->data() + file->size());
    return true;
  }
};
ScriptFileAccess fileAccess;

// print and error output of the scripts, one log line per call without its trailing line feed.
void logScriptText(bool error, const SQChar *fmt, va_list args)
{
  char buf[4096];
  vsnprintf(buf, sizeof(buf), fmt, args);
  size_t n = strlen(buf);
  while (n > 0 && buf[n - 1] == '\n') buf[--n] = 0;
  if (error)
    logerr("%s", buf);
  else
    logdbg("%s", buf);
}

void scriptPrint(HSQUIRRELVM, const SQChar *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  logScriptText(false, fmt, args);
  va_end(args);
}

void scriptError(HSQUIRRELVM, const SQChar *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  logScriptText(true, fmt, args);
  va_end(args);
}

SQInteger restartLauncher(HSQUIRRELVM)
{
  request_restart_application();
  AppWindow::exit(0);
  return 0;
}

SQInteger exitToUpdateLauncher(HSQUIRRELVM)
{
  exit_to_update_launcher();
  return 0;
}

SQInteger launcherHasUpdate(HSQUIRRELVM v)
{
  sq_pushbool(v, launcher_update);
  return 1;
}

SQInteger selfUpdateFallback(HSQUIRRELVM v)
{
  sq_pushbool(v, selfupdate_fallback);
  return 1;
}

// mountDir(prefix, folder): refused unless "devmount" was given.
SQInteger mountDir(HSQUIRRELVM v)
{
  const SQChar *prefix = nullptr, *folder = nullptr;
  sq_getstring(v, 2, &prefix);
  sq_getstring(v, 3, &folder);
  if (!enable_mount_dir)
  {
    logdbg("Mounting folder %s prohibited", folder);
    sq_pushbool(v, false);
    return 1;
  }
  sq_pushbool(v, file_manager->addFolder(prefix, ZePath(std::string(folder))));
  return 1;
}

void addRootFunction(const char *name, SQFUNCTION fn, SQInteger params, const char *mask)
{
  sq_pushroottable(vm);
  sq_pushstring(vm, name, -1);
  sq_newclosure(vm, fn, 0);
  sq_setparamscheck(vm, params, mask);
  sq_setnativeclosurename(vm, -1, name);
  sq_newslot(vm, -3, SQFalse);
  sq_poptop(vm);
}

void closeMachine()
{
  if (!vm) return;
  sqeventbus::unbind(vm);
  bindtarsel::http_client_on_vm_shutdown(vm);
  delete modules;
  modules = nullptr;
  sq_close(vm);
  vm = nullptr;
}
} // namespace

HSQUIRRELVM script_vm()
{
  return vm;
}

bool init_script()
{
  vm = sq_open(1024);
  sq_setprintfunc(vm, scriptPrint, scriptError);
  sqstd_seterrorhandlers(vm);
  sq_pushroottable(vm);
  sqstd_register_mathlib(vm);
  sqstd_register_systemlib(vm);
  sqstd_register_datetimelib(vm);
  sqstd_register_iolib(vm);
  sq_poptop(vm);

  modules = new SqModules(vm, &fileAccess);
  modules->registerMathLib();
  modules->registerDebugLib();
  modules->registerStringLib();
  modules->registerSystemLib();
  modules->registerIoStreamLib();
  modules->registerIoLib();
  modules->registerDateTimeLib();
  bindtarsel::bind_json_api(modules);
  bindtarsel::register_utf8(modules);
  bindtarsel::register_korvo_fs_module(modules);
  bindtarsel::register_korvo_localization_module(modules);
  bindtarsel::bind_http_client(modules);
  sqeventbus::bind(modules, "ui", sqeventbus::ProcessingMode::MANUAL_PUMP, false, false);
  // The observables graph "launcher" joins here once the module "frp" is built.

  addRootFunction("restartLauncher", restartLauncher, 1, ".");
  addRootFunction("exitToUpdateLauncher", exitToUpdateLauncher, 1, ".");
  addRootFunction("launcherHasUpdate", launcherHasUpdate, 1, ".");
  addRootFunction("selfUpdateFallback", selfUpdateFallback, 1, ".");
  addRootFunction("mountDir", mountDir, 3, ".ss");

  Sqrat::Object exports;
  std::string error;
  if (!modules->requireModule("script.nut", true, SqModules::__main__, exports, error))
  {
    logerr("%s", error.c_str());
    closeMachine();
    return false;
  }
  return true;
}

void act_script()
{
  if (!vm) return;
  sqeventbus::process_events(vm);
  // The observables' deferred updates run here once the graph exists.
}

void shutdown_script()
{
  // Waitable events and the scripts' HTTP requests join this order with the script API; they do not exist yet.
  running_threads.clear();
  proj_mgr.shutdown();
  cb_queue.shutdown();
  closeMachine();
}

bool run_script_func(const char *name, bool *result, bool logMissing)
{
  if (!name || !*name || !vm) return false;
  const SQInteger top = sq_gettop(vm);
  sq_pushroottable(vm);
  sq_pushstring(vm, name, -1);
  if (SQ_FAILED(sq_get(vm, -2)))
  {
    sq_settop(vm, top);
    if (!logMissing) return true;
    logdbg("Squirrel function \"%s\" not found", name);
    return false;
  }
  sq_pushroottable(vm);
  if (SQ_SUCCEEDED(sq_call(vm, 1, SQTrue, SQTrue)) && result)
  {
    SQBool value = SQFalse;
    sq_tobool(vm, -1, &value);
    *result = value;
  }
  sq_settop(vm, top);
  return true;
}

void reload_script()
{
  cb_queue.clear();
  closeMachine();
  if (!init_script()) return;
  for (const char *name : {"onWindowCreated", "onInitComplete"})
  {
    if (sqeventbus::has_listeners(name, "native"))
    {
      sqeventbus::send_event(name, "native");
      act_script();
    }
    else
      run_script_func(name, nullptr, true);
  }
}

void run_exe_on_exit()
{
  if (exe_on_exit.empty()) return;
  linux_shell_execute(exe_on_exit.c_str(), exe_on_exit_params.c_str());
}

bool is_launched_from_steam()
{
  for (char **e = environ; e && *e; e++)
    if (strncmp(*e, "SteamAppId", 10) == 0) return true;
  return false;
}

String get_exe_version()
{
  return String(SKYDECK_EXE_VERSION);
}

void add_ca_url(const char *url)
{
  static const char scheme[] = "https://";
  if (!url || strncmp(url, scheme, sizeof(scheme) - 1) != 0) return;
  const char *host = url + sizeof(scheme) - 1;
  const std::string name(host, strcspn(host, ":/?#"));
  if (name.empty() || !caHosts.insert(name).second) return;
  const char *hosts[] = {name.c_str()};
  launcher_add_ca(hosts, 1, "ca-bundle.crt");
}
