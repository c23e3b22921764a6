// Test and benchmark runner: hosts one script file as the launcher hosts its main script, through the module
// system with the standard error handlers.
#include "tarselAnalyze.h"

#include <bindTarselEx/korvoFS.h>
#include <bindTarselEx/localization.h>
#include <bindTarselEx/sqHash.h>
#include <bindTarselEx/sqRandom.h>
#include <bindTarselEx/sqratKorvoMath.h>
#include <bindTarselEx/sqKorvoSystem.h>
#include <bindTarselEx/sqratKorvoLogSys.h>
#include <bindTarselEx/sqKorvoTime.h>
#include <bindTarselEx/sqIso8601Time.h>
#include <bindTarselEx/sqKorvoShell.h>
#include <bindTarselEx/korvoWorkCycle.h>
#include <bindTarselEx/logErrInterceptor.h>
#include <bindTarselEx/sqPlatform.h>
#include <bindTarselEx/sqRegExp.h>
#include <bindTarselEx/sqUtf8.h>
#include <bindTarselEx/sqratDataBlock.h>
#include <tarsel/frp/frp.h>
#include <tarsel/frp/observablesGraph.h>

#include <asyncHTTPClient/asyncHTTPClient.h>
#include <osApiWrappers/kor_basePath.h>
#include <osApiWrappers/kor_threadId.h>
#include <debug/kor_fatal.h>
#include <ioSys/kor_dataBlock.h>
#include <sqbaselib.h>
#include <util/kor_delayedAction.h>
#include <sqmodules.h>
#include <sqstdaux.h>
#include <sqstddatetime.h>
#include <sqstdio.h>
#include <sqstdmath.h>
#include <sqstdsystem.h>
#include <squirrel.h>
#include <sqvm.h>
#include <tarsel/base64/base64.h>
#include <tarsel/http/sqHttpClient.h>
#include <tarsel/sqEventBus/sqEventBus.h>
#include <tarsel/zepfile_parse/zepfile_parse.h>
#include <tarsel_json/tarsel_json.h>

#include <algorithm>
#include <memory>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <string>

namespace
{
void printToStdout(HSQUIRRELVM, const SQChar *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  vfprintf(stdout, fmt, args);
  va_end(args);
}

void printToStderr(HSQUIRRELVM, const SQChar *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  vfprintf(stderr, fmt, args);
  va_end(args);
}

bool readFile(const char *path, std::string &out)
{
  FILE *f = fopen(path, "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

// A closure stream held in memory.
struct ByteStream
{
  std::string bytes;
  size_t pos = 0;
};

SQInteger writeBytes(SQUserPointer up, SQUserPointer data, SQInteger size)
{
  static_cast<ByteStream *>(up)->bytes.append(static_cast<const char *>(data), size_t(size));
  return size;
}

SQInteger readBytes(SQUserPointer up, SQUserPointer data, SQInteger size)
{
  ByteStream *s = static_cast<ByteStream *>(up);
  size_t n = std::min(size_t(size), s->bytes.size() - s->pos);
  memcpy(data, s->bytes.data() + s->pos, n);
  s->pos += n;
  return SQInteger(n);
}

// The stream holds no native functions, so a script bound to them cannot be written. This first-line prologue
// gives the script each binding as a local read from the root slot "tarselRunBindings" instead.
std::string bindingsPrologue(HSQUIRRELVM v, HSQOBJECT bindings)
{
  std::string text;
  sq_pushobj(v, bindings);
  sq_pushnull(v);
  while (SQ_SUCCEEDED(sq_next(v, -2)))
  {
    const SQChar *name = nullptr;
    if (SQ_SUCCEEDED(sq_getstring(v, -2, &name)))
      text += std::string(text.empty() ? "let " : ", ") + name + " = ::tarselRunBindings." + name;
    sq_pop(v, 2);
  }
  sq_pop(v, 2);
  if (!text.empty()) text += "; ";
  return text;
}

// Writes the closure on the top as a bytecode stream and replaces it with the closure read back; false, with the
// VM's error on stderr, when either direction fails.
bool roundTrip(HSQUIRRELVM v)
{
  ByteStream stream;
  bool ok = SQ_SUCCEEDED(sq_writeclosure(v, writeBytes, &stream));
  if (ok)
  {
    sq_poptop(v);
    ok = SQ_SUCCEEDED(sq_readclosure(v, readBytes, &stream));
  }
  if (ok) return true;
  const SQChar *msg = "unknown error";
  sq_getlasterror(v);
  if (SQ_FAILED(sq_getstring(v, -1, &msg))) msg = "unknown error";
  fprintf(stderr, "tarselRun: bytecode round trip failed: %s\n", msg);
  sq_poptop(v);
  return false;
}

// Test tooling for the bytecode stream: compiles the file without the module system, with the base library as
// root-table bindings, writes the main closure as a bytecode stream, reads it back and runs the closure read back.
// Returns 1 when the file cannot be read, does not compile or fails at run time, 3 when the round trip fails.
int runFromBytecode(HSQUIRRELVM v, const char *path)
{
  std::string source;
  if (!readFile(path, source))
  {
    fprintf(stderr, "tarselRun: cannot read %s\n", path);
    return 1;
  }
  HSQOBJECT bindings;
  sq_newtable(v);
  sq_registerbaselib(v);
  sq_getstackobj(v, -1, &bindings);
  sq_pushroottable(v);
  sq_pushstring(v, "tarselRunBindings", -1);
  sq_push(v, -3);
  sq_newslot(v, -3, SQFalse);
  sq_poptop(v);
  source = bindingsPrologue(v, bindings) + source;
  sq_poptop(v);

  if (SQ_FAILED(sq_compile(v, source.data(), SQInteger(source.size()), path, SQTrue))) return 1;
  if (!roundTrip(v)) return 3;
  sq_pushnull(v); // no "this", as for a main module
  int status = SQ_FAILED(sq_call(v, 1, SQFalse, SQTrue)) ? 1 : 0;
  sq_poptop(v);
  return status;
}

// A debug hook that does nothing: with it installed every call runs the interpreter's debug instance.
void ignoreDebugEvent(HSQUIRRELVM, SQInteger, const SQChar *, SQInteger, const SQChar *) {}

// The fatal path's report (a failed allocation, for one): the message on standard error, after the output so far.
void reportFatal(const char *title, const char *msg, const char *)
{
  fflush(stdout);
  fprintf(stderr, "%s: %s\n", title, msg);
}

// Delivery passes after the script's top level: a script whose handlers keep sending still ends.
constexpr int MAX_EVENT_PASSES = 1000;

// The runner's switches and the script file.
struct Options
{
  bool noOpt = false, hoist = false, viaBytecode = false, debugHook = false;
  const char *path = nullptr;
};

// Writes the usage text; false.
bool usage()
{
  fprintf(stderr, "usage: tarselRun [--no-opt] [--hoist] [--round-trip] [--debug-hook] FILE\n"
                  "       tarselRun --analyze [--config FILE] [--time] [--disable TEXTID]... FILE...\n");
  return false;
}

// Reads the switches and the one file name; false, after the usage text, for anything else.
bool parseOptions(int argc, char **argv, Options &opt)
{
  for (int i = 1; i < argc; i++)
  {
    if (strcmp(argv[i], "--no-opt") == 0)
      opt.noOpt = true;
    else if (strcmp(argv[i], "--hoist") == 0)
      opt.hoist = true;
    else if (strcmp(argv[i], "--round-trip") == 0)
      opt.viaBytecode = true;
    else if (strcmp(argv[i], "--debug-hook") == 0)
      opt.debugHook = true;
    else if (!opt.path)
      opt.path = argv[i];
    else
      return usage();
  }
  return opt.path ? true : usage();
}

// A VM with the compiler switches, the standard error handlers and the launcher's root-table libraries.
HSQUIRRELVM openVm(const Options &opt)
{
  HSQUIRRELVM v = sq_open(1024);
  sq_setprintfunc(v, printToStdout, printToStderr);
  if (opt.noOpt) v->_sharedstate->_langfeatures |= 0x200; // the optimizer switch-off bit of the shared default
  if (opt.hoist) sq_setcompilationoption(v, 0x2, true);
  sqstd_seterrorhandlers(v);
  if (opt.debugHook) sq_setnativedebughook(v, ignoreDebugEvent);
  sq_pushroottable(v);
  sqstd_register_mathlib(v);
  sqstd_register_systemlib(v);
  sqstd_register_datetimelib(v);
  sqstd_register_iolib(v);
  sq_poptop(v);
  return v;
}

// The launcher's native modules, in its order.
void registerLauncherModules(SqModules &modules)
{
  modules.registerMathLib();
  modules.registerDebugLib();
  modules.registerStringLib();
  modules.registerSystemLib();
  modules.registerIoStreamLib();
  modules.registerIoLib();
  modules.registerDateTimeLib();
  // "korvo.math" comes before "utf8" and before any module that hands math values to scripts (DataBlock).
  bindtarsel::sqrat_bind_korvo_math(&modules);
  bindtarsel::register_random(&modules);
  bindtarsel::register_hash(&modules);
  bindtarsel::register_reg_exp(&modules);
  bindtarsel::register_utf8(&modules);
  bindtarsel::sqrat_bind_korvo_logsys(&modules, false);
  bindtarsel::bind_korvo_time(&modules);
  bindtarsel::register_iso8601_time(&modules);
  bindtarsel::bind_korvo_workcycle(&modules, true, "tarselRun");
  bindtarsel::register_platform_module(&modules);
  bindtarsel::register_korvo_fs_module(&modules);
  bindtarsel::register_korvo_localization_module(&modules);
  bindtarsel::register_korvo_system(&modules);
  bindtarsel::bind_http_client(&modules);
  bindtarsel::register_korvo_shell(&modules);
  bindtarsel::sqrat_bind_datablock(&modules, true);
  bindtarsel::bind_json_api(&modules);
  bindtarsel::register_zepfile_module(&modules);
  bindtarsel::bind_base64_utils(&modules);
  sqeventbus::bind(&modules, "ui", sqeventbus::ProcessingMode::MANUAL_PUMP, false, false);
}

// Events the script sent (and those of the main thread's delayed actions) are delivered after its top level, pass
// after pass while more are pending; each pass also runs the deferred calls and timers once, as the launcher's main
// loop does.
void runEventPasses(HSQUIRRELVM v)
{
  for (int pass = 0; pass < MAX_EVENT_PASSES && (pass == 0 || sqeventbus::has_pending_events(v)); pass++)
  {
    perform_delayed_actions();
    sqeventbus::process_events(v);
    bindtarsel::korvo_workcycle_frame_update(v);
  }
}

// Detaches the script services from the VM as the launcher does before closing it; requests still in flight
// complete silently before the VM goes.
void detachScriptServices(HSQUIRRELVM v)
{
  bindtarsel::clear_logerr_interceptors(v);
  bindtarsel::cleanup_korvo_workcycle_module(v);
  sqeventbus::unbind(v);
  bindtarsel::http_client_on_vm_shutdown(v);
  httprequests::shutdown_async();
}

// Hosts the file as the launcher's main module: the script's folder is the only root, so what it requires resolves
// against the folder of the requiring script and stays inside that folder. Module "frp" and the VM's observables
// graph (kept in `graph`, which must outlive the VM) come last, as in the launcher. 1 when the module fails.
int runMainModule(HSQUIRRELVM v, const char *path, std::unique_ptr<sqfrp::ObservablesGraph> &graph)
{
  std::string file(path), folder = ".";
  size_t slash = file.rfind('/');
  if (slash != std::string::npos)
  {
    folder = slash ? file.substr(0, slash) : "/";
    file = file.substr(slash + 1);
  }
  SqModulesFolderAccess access({folder});
  SqModules modules(v, &access);
  registerLauncherModules(modules);
  sqfrp::bind_frp_classes(&modules);
  graph = std::make_unique<sqfrp::ObservablesGraph>(v, "launcher", 1024);
  int status = 0;
  Sqrat::Object exports;
  std::string err;
  if (!modules.requireModule(file.c_str(), true, SqModules::__main__, exports, err))
  {
    fflush(stdout);
    fprintf(stderr, "%s\n", err.c_str());
    status = 1;
  }
  runEventPasses(v);
  detachScriptServices(v);
  exports.Release();
  graph->shutdown(true);
  return status;
}
} // namespace

int main(int argc, char **argv)
{
  init_main_thread_id();
  if (argc > 1 && strcmp(argv[1], "--analyze") == 0) return analyzeMain(argc - 2, argv + 2);
  kgs_report_fatal_error = reportFatal;
  // As in the launcher, BLK errors that scripts can cause are reported, never fatal.
  DataBlock::fatalOnMissingFile = DataBlock::fatalOnLoadFailed = false;
  DataBlock::fatalOnBadVarType = DataBlock::fatalOnMissingVar = false;
  // As in the launcher, relative file names are tried as given (against the working folder).
  kd_add_base_path("", false);
  Options opt;
  if (!parseOptions(argc, argv, opt)) return 2;

  HSQUIRRELVM v = openVm(opt);
  std::unique_ptr<sqfrp::ObservablesGraph> graph;
  const int status = opt.viaBytecode ? runFromBytecode(v, opt.path) : runMainModule(v, opt.path, graph);
  fflush(stdout);
  sq_close(v);
  // The graph outlives the VM: closing it destroys the observables that were left.
  graph.reset();
  return status;
}
