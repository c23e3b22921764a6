// The script machine's life: set-up in its fixed order, the per-pass pump, root-function calls, reload and
// shutdown; module files through the file manager; script output and the engine's console hooks into the log.
#include "scriptApi.h"

#include "launcherSciter.h"
#include "../downloaderProject/projectMgr.h"
#include "../scriptCb/scriptCb.h"
#include "../shellState.h"

#include <bindTarselEx/korvoFS.h>
#include <bindTarselEx/localization.h>
#include <bindTarselEx/sqHash.h>
#include <bindTarselEx/sqKorvoSystem.h>
#include <bindTarselEx/sqKorvoTime.h>
#include <bindTarselEx/sqRandom.h>
#include <bindTarselEx/sqRegExp.h>
#include <bindTarselEx/korvoWorkCycle.h>
#include <bindTarselEx/logErrInterceptor.h>
#include <bindTarselEx/sqIso8601Time.h>
#include <bindTarselEx/sqKorvoShell.h>
#include <bindTarselEx/sqPlatform.h>
#include <bindTarselEx/sqUtf8.h>
#include <bindTarselEx/sqratDataBlock.h>
#include <bindTarselEx/sqratKorvoLogSys.h>
#include <bindTarselEx/sqratKorvoMath.h>
#include <fileManager.h>
#include <sqmodules.h>
#include <sqstdaux.h>
#include <sqstdblob.h>
#include <sqstddatetime.h>
#include <sqstdio.h>
#include <sqstdmath.h>
#include <sqstdstring.h>
#include <sqstdsystem.h>
#include <tarsel/base64/base64.h>
#include <tarsel/frp/frp.h>
#include <tarsel/frp/observablesGraph.h>
#include <tarsel/http/sqHttpClient.h>
#include <tarsel/sqEventBus/sqEventBus.h>
#include <tarsel/zepfile_parse/zepfile_parse.h>
#include <tarsel_json/tarsel_json.h>

#include <debug/kor_assert.h>
#include <debug/kor_console.h>
#include <debug/kor_log.h>
#include <debug/kor_logSys.h>
#include <memory/kor_framemem.h>
#include <perfMon/kor_time.h>
#include <zenmo2/zeBetterThreadPool.h>
#include <zenmo2/zeHttp.h>
#include <zenmo2/zeSystem.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
// Module files come from the file manager; a file is known by its content's link, so that two names of one
// content are one module.
class ScriptFileAccess final : public ISqModulesFileAccess
{
public:
  // The object outlives every module manager of the run.
  void destroy() override {}

  void resolveFileName(const char *requested, const char *, std::string &out) override
  {
    KOR_ASSERT(file_manager);
    out = file_manager->createHashLink(ZePath(std::string(requested)));
    if (out.empty()) out = requested;
  }

  bool readFile(const std::string &resolved, const char *, std::vector<char> &bytes, std::string &error) override
  {
    KOR_ASSERT(file_manager);
    MemGeneralLoadCB *file = file_manager->getFileHandle(ZePath(resolved));
    if (!file)
    {
      error = "file manager: file " + resolved + " doesn't exist";
      return false;
    }
    bytes.insert(bytes.end(), file->data(), file->data() + file->size());
    bytes.push_back(0);
    return true;
  }
};
} // namespace

// Before the state below, so that it outlives a module manager deleted by the static destructors.
static ScriptFileAccess script_file_access;

std::unique_ptr<SqModules> module_mgr;
std::unique_ptr<sqfrp::ObservablesGraph> frp_graph;
ZeEvent scriptStoppedEvt;
std::vector<std::unique_ptr<ZeEvent>> mustWaitEvents;
// Longer than a sync post takes to fail on its own when its server never answers: the client's 15 s to connect,
// then its 10 s low-speed limit.
uint32_t mustWaitEventsLimitMs = 30000;
ZeBetterThreadPool running_threads(0);

namespace
{
// The print and error function of the machine: one debug line per text, a lone line feed dropped.
void squirrelPrintToLog(HSQUIRRELVM, const SQChar *format, ...)
{
  char stackBuf[1024];
  std::string heapBuf;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = vsnprintf(stackBuf, sizeof(stackBuf), format, args);
  va_end(args);
  char *text = stackBuf;
  if (n >= int(sizeof(stackBuf)))
  {
    heapBuf.resize(size_t(n) + 1);
    vsnprintf(heapBuf.data(), heapBuf.size(), format, again);
    text = heapBuf.data();
  }
  va_end(again);
  if (n < 0 || strcmp(text, "\n") == 0) return;
  // The log ends every line itself.
  const size_t len = strlen(text);
  if (len > 0 && text[len - 1] == '\n') text[len - 1] = 0;
  logdbg("%s", text);
}

// The event bus's module functions that the scripts also call as root functions, the same closures.
void addEventBusRootFunctions(SqModules *modules)
{
  static const char *const names[] = {
      "eventbus_subscribe",    "eventbus_subscribe_onehit", "eventbus_unsubscribe",          "eventbus_send",
      "eventbus_send_foreign", "eventbus_has_listeners",    "eventbus_has_foreign_listeners"};
  for (const auto &[name, exports] : modules->nativeModules)
  {
    if (name != "eventbus") continue;
    Sqrat::RootTable root(modules->sqvm);
    for (const char *fn : names) root.BindImpl(fn, exports.GetSlot(fn));
    return;
  }
}

// The native modules in their order; "korvo.fs.vrom" is left out.
void registerNativeModules(SqModules *modules)
{
  bindtarsel::sqrat_bind_korvo_logsys(modules, false);
  bindtarsel::bind_korvo_time(modules);
  bindtarsel::sqrat_bind_korvo_math(modules);
  bindtarsel::register_iso8601_time(modules);
  bindtarsel::bind_korvo_workcycle(modules, true, "launcher_main");
  bindtarsel::register_platform_module(modules);
  bindtarsel::register_korvo_fs_module(modules);
  bindtarsel::register_korvo_localization_module(modules);
  bindtarsel::register_random(modules);
  bindtarsel::register_hash(modules);
  bindtarsel::register_reg_exp(modules);
  bindtarsel::register_utf8(modules);
  bindtarsel::sqrat_bind_datablock(modules, true);
  bindtarsel::register_korvo_system(modules);
  bindtarsel::register_korvo_shell(modules);
  bindtarsel::bind_json_api(modules);
  bindtarsel::register_zepfile_module(modules);
  bindtarsel::bind_base64_utils(modules);
  bindtarsel::bind_http_client(modules);
  register_launcher_sciter_module(modules);
  if (sqeventbus::bind(modules, "ui", sqeventbus::ProcessingMode::MANUAL_PUMP, false, false))
    addEventBusRootFunctions(modules);
  sqfrp::bind_frp_classes(modules);
}

// Pumps the callback queue, then the download projects, until each has no more work.
void pumpQueues()
{
  while (cb_queue.act())
  {
  }
  while (proj_mgr.act())
  {
  }
}

// Shutdown step 2: waits, pumping and pinging the watchdog, until every waitable event is set or the limit has
// passed; silent when all are set already. At the limit the events still pending are logged and shutdown goes on.
void waitForEvents()
{
  auto allSet = []
  {
    for (const std::unique_ptr<ZeEvent> &e : mustWaitEvents)
      if (!e->check()) return false;
    return true;
  };
  if (allSet()) return;
  logdbg("Waiting for %u waitable events...", unsigned(mustWaitEvents.size()));
  const uint32_t start = uint32_t(get_time_msec());
  for (;;)
  {
    std::string pending;
    for (size_t i = 0; i < mustWaitEvents.size(); i++)
      if (!mustWaitEvents[i]->check())
      {
        logdbg("Waitable event #%u has still not occurred", unsigned(i));
        pending += (pending.empty() ? "#" : ", #") + std::to_string(i);
      }
    if (pending.empty()) break;
    // Unsigned: right across a wrap of the 32-bit clock.
    if (uint32_t(get_time_msec()) - start >= mustWaitEventsLimitMs)
    {
      logdbg("Stopped waiting for waitable events after %u ms, still pending: %s", unsigned(mustWaitEventsLimitMs),
             pending.c_str());
      return;
    }
    pumpQueues();
    ping_watchdog();
    ZeSystem::sleep(50);
  }
  logdbg("All waitable events occured");
}

// The machine's teardown, the last steps of shutdown and all of the release at exit: the callback queue refuses
// new entries and drops what it holds, the bindings that keep references into the machine let go, the graph shuts
// down, then the module manager and the machine go, and the graph after them.
void closeMachine()
{
  cb_queue.shutdown();
  flush_debug_file();

  HSQUIRRELVM vm = module_mgr ? module_mgr->sqvm : nullptr;
  if (vm)
  {
    sqeventbus::unbind(vm);
    bindtarsel::http_client_on_vm_shutdown(vm);
    // The interceptor and work-cycle records hold references into the machine: removed before it closes.
    bindtarsel::clear_logerr_interceptors(vm);
    bindtarsel::cleanup_korvo_workcycle_module(vm);
  }

  logdbg("FRP graph shutdown");
  if (frp_graph) frp_graph->shutdown(true);

  logdbg("Shutdown script machine...");
  std::unique_ptr<SqModules> modules = std::move(module_mgr);
  modules.reset();
  if (vm)
  {
    sq_collectgarbage(vm);
    sq_close(vm);
  }

  // Script content can leave observables alive; that is reported, never fatal.
  if (frp_graph && !frp_graph->allObservables.empty()) Sqrat::report_diagnostic("frp_graph->allObservables.empty()");
  frp_graph.reset();

  logdbg("Script shut down");
  flush_debug_file();
}

// At exit, when shutdown_script never ran: the machine is closed while the libraries it uses still stand (this runs
// before the destructors of statics made before main).
void releaseAtExit()
{
  if (module_mgr) closeMachine();
}
} // namespace

HSQUIRRELVM script_vm()
{
  return module_mgr ? module_mgr->sqvm : nullptr;
}

bool init_script()
{
  KOR_ASSERT(file_manager);
  if (!file_manager->getFileHandle("script.nut")) return false;
  static const bool releaseRegistered = atexit(releaseAtExit) == 0;
  KOR_ASSERT(releaseRegistered);

  HSQUIRRELVM vm = sq_open(1280);
  sqstd_seterrorhandlers(vm);
  sq_setprintfunc(vm, squirrelPrintToLog, squirrelPrintToLog);
  module_mgr = std::make_unique<SqModules>(vm, &script_file_access);

  sq_pushroottable(vm);
  sqstd_register_mathlib(vm);
  sqstd_register_stringlib(vm);
  sqstd_register_iolib(vm);
  sqstd_register_bloblib(vm);
  sqstd_register_systemlib(vm);
  sqstd_register_datetimelib(vm);
  sq_poptop(vm);

  module_mgr->registerMathLib();
  module_mgr->registerDebugLib();
  module_mgr->registerStringLib();
  module_mgr->registerSystemLib();
  module_mgr->registerIoStreamLib();
  module_mgr->registerIoLib();
  module_mgr->registerDateTimeLib();

  registerApi(vm);

  KOR_ASSERT(module_mgr);
  registerNativeModules(module_mgr.get());

  frp_graph = std::make_unique<sqfrp::ObservablesGraph>(vm, "launcher", 1024);

  Sqrat::Object exports;
  std::string error;
  if (module_mgr->requireModule("script.nut", true, SqModules::__main__, exports, error)) return true;
  logdbg("Failed to run script.nut");
  logdbg("%s", error.c_str());
  return false;
}

void act_script()
{
  // Without a machine (a reload that found no "script.nut") there is nothing to pump.
  if (!module_mgr) return;
  sqeventbus::process_events(module_mgr->sqvm);
  // Deferred calls and timers advance once per main-loop pass, here.
  bindtarsel::korvo_workcycle_frame_update(module_mgr->sqvm);
  if (!frp_graph) return;
  String error;
  if (!frp_graph->updateDeferred(error)) logdbg("FRP updateDeferred failed: %s", error.c_str());
}

void shutdown_script()
{
  flush_debug_file();
  scriptStoppedEvt.set();

  waitForEvents();
  flush_debug_file();

  logdbg("Stop active HTTP requests...");
  ZeHttp::self()->stopAll();
  // After the requests: one that outlived the wait still sets its event as it ends.
  mustWaitEvents.clear();
  flush_debug_file();

  logdbg("Waiting for all script threads...");
  running_threads.clear();
  flush_debug_file();

  logdbg("Shutdowning active projects...");
  proj_mgr.shutdown();
  flush_debug_file();

  logdbg("Last queued script calls...");
  cb_queue.act();
  closeMachine();
}

void reload_script()
{
  cb_queue.clear();
  shutdown_script();
  cb_queue.activate();
  scriptStoppedEvt.reset();
  init_script();
  // Without a new machine there is nobody to send the start-up events to.
  if (!module_mgr)
  {
    logdbg("Scripts not started, start-up events skipped");
    return;
  }
  for (const char *name : {"onWindowCreated", "onInitComplete"})
  {
    if (sqeventbus::has_listeners(name, "native"))
      sqeventbus::send_event(name, "native");
    else
      run_script_func(name, nullptr, false);
  }
}

bool run_script_func(const char *name, bool *outResult, bool logIfMissing)
{
  if (!name || !*name) return false;
  // Without a machine there is nothing to look the name up in.
  if (!module_mgr) return false;
  HSQUIRRELVM vm = module_mgr->sqvm;
  Sqrat::RootTable root(vm);
  Sqrat::Object fn = root.GetSlot(name);
  if (fn.IsNull())
  {
    if (!logIfMissing) return true;
    logdbg("Squirrel function \"%s\" not found", name);
    return false;
  }
  // A root slot of another kind is the script's doing: reported, never fatal; the call still goes ahead.
  if (!Sqrat::Function::IsCallable(fn.GetType())) Sqrat::report_diagnostic("function not found in slot");
  Sqrat::Function f(vm, root.GetObject(), fn.GetObject());
  if (!outResult)
  {
    f.Execute();
    return true;
  }
  bool result = false;
  if (f.Evaluate(result)) *outResult = result;
  return true;
}

void console::con_vprintf(int, bool debugLine, const char *format, const KorvoSafeArg *args, int argCount)
{
  if (!debugLine) return;
  if (argCount <= 0)
  {
    logdbg("CONSOLE: %s", format);
    return;
  }
  String text(framemem_ptr());
  text.vprintf(128, format, args, argCount);
  logdbg("CONSOLE: %s", text.c_str());
}

void visuallog::logmsg(const char *text, void (*)(void *), void *, uint32_t, int)
{
  logdbg("VISUALLOG: %s", text);
}
