// The script modules "korvo.memtrace", "korvo.debug" and "korvo.perf".
#include <bindTarselEx/sqratKorvoLogSys.h>

#include <bindTarselEx/logErrInterceptor.h>

#include <debug/kor_assert.h>
#include <debug/kor_fatal.h>
#include <debug/kor_log.h>
#include <debug/kor_logSys.h>
#include <memory/kor_memBase.h>
#include <memtrace.h>
#include <sqmem.h>
#include <sqmodules.h>
#include <sqrat.h>
#include <sqstdaux.h>
#include <startup/kor_workCycle.h>

#include <cstdio>

namespace
{
// Exposes engine logging, memory tracing and frame timing to scripts by filling three Sqrat tables
// and registering each as a native module. Plain C++ functions go through the bind helper, which
// generates the argument conversion, while functions that take the VM read their arguments from
// its stack. Text from scripts goes to the engine log and, when the shared echo flag is set, to
// stdout as well.
constexpr int SQRL_TAG = KOR_LOG_TAG('S', 'Q', 'R', 'L');
// One flag for the whole process: each bind call with a non-null manager overwrites it, so the
// last one decides for every VM.
bool console_output = false;

// The count includes the implicit "this", so a function with two script arguments, such as
// dump_all, is bound with 3.
template <typename Fn> void bind(Sqrat::Table &table, const char *name, Fn fn, SQInteger count)
{
  // The thunk is chosen by the type of fn alone, so the pointer itself has to be passed along too.
  table.BindFunc(name, fn, &Sqrat::SqThunkGen<Fn, false>::Func, count);
}

SQInteger reset_cur_vm(HSQUIRRELVM vm)
{
  sqmemtrace::reset_statistics_for_current_vm(vm);
  return 0;
}

SQInteger dump_cur_vm(HSQUIRRELVM vm)
{
  SQInteger n = 0;
  // Slot 1 holds "this", so the first script argument is in slot 2.
  sq_getinteger(vm, 2, &n);
  sqmemtrace::dump_statistics_for_current_vm(vm, int(n));
  return 0;
}

void dump_all(const char *name, int n)
{
  sqmemtrace::dump_all(name, n);
}

int get_memory_allocated_kb()
{
  return korvo_memory_stat::get_memory_allocated_kb(true);
}

void script_debug(const char *text)
{
  if (console_output) printf("[SQ]: %s\n", text);
  logmessage(SQRL_TAG, "%s", text);
}

void script_fatal(const char *text)
{
  // Echoed first, so the text is already printed if the fatal call does not return.
  if (console_output) printf("SQ_FATAL: %s\n", text);
  KOR_FATAL("[SQ]: Fatal error:\n%s\n", text);
}

// The on-screen log of this program is one debug line.
void script_screenlog(const char *text)
{
  if (console_output) printf("SCREENLOG: %s\n", text);
  logdbg("VISUALLOG: %s", text);
}

// The launcher's console prints only lines copied to the log, and this line is not: nothing is shown.
void script_console_print(const char *) {}

const char *script_get_log_filename()
{
  return get_log_filename();
}

float get_avg_cpu_only_cycle_time_usec()
{
  return workcycleperf::get_avg_cpu_only_cycle_time_usec();
}

void reset_summed_cpu_only_cycle_time()
{
  workcycleperf::reset_summed_cpu_only_cycle_time();
}
} // namespace

namespace bindtarsel
{
SQInteger script_logerr(HSQUIRRELVM vm)
{
  const SQChar *text = nullptr;
  sq_getstring(vm, 2, &text);
  if (console_output) printf("[SQ] Error: %s\n", text);
  const SQChar *stack = nullptr;
  if (SQ_SUCCEEDED(sqstd_formatcallstackstring(vm)))
  {
    // The formatted call stack is on top of the VM stack; it must be logged before the pop, which
    // may release the string.
    if (SQ_SUCCEEDED(sq_getstring(vm, -1, &stack)) && stack) logerr("[SQ]: %s\n%s", text, stack);
    sq_poptop(vm);
    // Only the pointer's null state is tested here, to avoid logging twice; without a stack string
    // the plain message below is logged.
    if (stack) return 0;
  }
  logerr("[SQ]: %s", text);
  return 0;
}

void print_to_debug(HSQUIRRELVM, const SQChar *format, ...)
{
  char line[4096];
  va_list args;
  va_start(args, format);
  // Output is cut to 4095 characters plus the terminator, so a 5000-character line loses its last
  // 905.
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  if (console_output) printf("%s\n", line);
  logmessage(SQRL_TAG, "%s", line);
}

SQInteger debug_dump_callstack(HSQUIRRELVM vm)
{
  SQPRINTFUNCTION print = sq_getprintfunc(vm), error = sq_geterrorfunc(vm);
  // Both callbacks are redirected because the call stack printer writes through the error one; the
  // saved pair is put back afterwards.
  sq_setprintfunc(vm, print_to_debug, print_to_debug);
  sqstd_printcallstack(vm);
  sq_setprintfunc(vm, print, error);
  return 0;
}

void sqrat_bind_korvo_logsys(SqModules *module_mgr, bool echo)
{
  KOR_ASSERT(module_mgr);
  if (!module_mgr) return;
  console_output = echo;
  HSQUIRRELVM vm = module_mgr->sqvm;

  Sqrat::Table memtrace(vm);
  memtrace.SquirrelFunc("reset_cur_vm", &reset_cur_vm, 0);
  memtrace.SquirrelFunc("get_tarsel_object_size", &sqmemtrace::get_tarsel_object_size, 2);
  memtrace.SquirrelFunc("get_tarsel_object_size_as_string", &sqmemtrace::get_tarsel_object_size_as_string, 2);
  memtrace.SquirrelFunc("is_tarsel_object_larger_than", &sqmemtrace::is_tarsel_object_larger_than, 3, "..i");
  bind(memtrace, "reset_all", &sqmemtrace::reset_all, 1);
  bind(memtrace, "set_huge_alloc_threshold", &sqmemtrace::set_huge_alloc_threshold, 2);
  memtrace.SquirrelFunc("dump_cur_vm", &dump_cur_vm, 2, ".i");
  bind(memtrace, "dump_all", &dump_all, 3);
  bind(memtrace, "get_memory_allocated_kb", &get_memory_allocated_kb, 1);
  module_mgr->addNativeModule("korvo.memtrace", memtrace, nullptr);

  Sqrat::Table debug(vm);
  bind(debug, "debug", &script_debug, 2);
  bind(debug, "fatal", &script_fatal, 2);
  bind(debug, "screenlog", &script_screenlog, 2);
  // The ".s" mask accepts anything as "this" but requires a string argument, which script_logerr
  // reads from slot 2.
  debug.SquirrelFunc("logerr", &script_logerr, 2, ".s");
  bind(debug, "console_print", &script_console_print, 2);
  debug.SquirrelFunc("debug_dump_stack", &debug_dump_callstack, 1, ".");
  bind(debug, "get_log_filename", &script_get_log_filename, 1);
  bindtarsel::logerr_interceptor_bind_api(debug);
  module_mgr->addNativeModule("korvo.debug", debug, nullptr);

  Sqrat::Table perf(vm);
  bind(perf, "get_avg_cpu_only_cycle_time_usec", &get_avg_cpu_only_cycle_time_usec, 1);
  bind(perf, "reset_summed_cpu_only_cycle_time", &reset_summed_cpu_only_cycle_time, 1);
  module_mgr->addNativeModule("korvo.perf", perf, nullptr);
}
} // namespace bindtarsel
