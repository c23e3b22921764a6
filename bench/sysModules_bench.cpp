// The system service modules against their peers in one run: ISO 8601 parsing (native and script) against strptime +
// timegm and Lua 5.4, a work-cycle pass against a Lua walk of the same lists, shell_execute "start" against
// posix_spawn, the time tables against Lua's os.date, and error lines with the interceptor hook against none.
#include <bindTarselEx/korvoWorkCycle.h>
#include <bindTarselEx/logErrInterceptor.h>
#include <bindTarselEx/sqIso8601Time.h>
#include <bindTarselEx/sqKorvoShell.h>
#include <bindTarselEx/sqKorvoTime.h>
#include <bindTarselEx/sqratKorvoLogSys.h>
#include <debug/kor_log.h>
#include <debug/kor_logSys.h>
#include <iso8601Time/iso8601Time.h>
#include <osApiWrappers/kor_threadId.h>
#include <sqmodules.h>
#include <sqrat.h>
#include <sqstdaux.h>

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <random>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <vector>

// posix_spawn takes the child's environment as an argument, and POSIX leaves the declaration of
// this variable to the program.
extern char **environ;

namespace
{
// Items per pass. The script and Lua loops spell out 1000000 or 999999 in their text, so a change
// here must be made there too, or the reported items per second will be wrong.
constexpr int N = 1000000;

// 1000 instants of the four-digit years as "YYYY-MM-DDThh:mm:ssZ", the one form strptime reads here.
const std::vector<std::string> &texts()
{
  static std::vector<std::string> list = []
  {
    std::vector<std::string> v;
    // The fixed seed gives the same texts in each run, and the static list hands the same ones to
    // the native, script and Lua parsers.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 1000; i++)
    {
      char buf[64];
      // The remainder is a count of whole seconds from 0 to 253402300798; times 1000 it is in
      // milliseconds with no fraction to print.
      iso8601_format(int64_t(rng() % 253402300799ull) * 1000, buf, sizeof(buf));
      v.push_back(buf);
    }
    return v;
  }();
  return list;
}

void BM_Iso8601ParseNative(benchmark::State &state)
{
  const auto &t = texts();
  for (auto _ : state)
  {
    int64_t sum = 0;
    for (int i = 0; i < N; i++) sum += iso8601_parse(t[i % 1000].c_str());
    // Makes the sum count as used, so that the compiler can't drop the parsing as dead work.
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * N);
}

void BM_StrptimeTimegm(benchmark::State &state)
{
  const auto &t = texts();
  for (auto _ : state)
  {
    int64_t sum = 0;
    for (int i = 0; i < N; i++)
    {
      // Zeroed for each text because strptime sets just the fields its format names and leaves the
      // others as they were.
      struct tm parts = {};
      strptime(t[i % 1000].c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
      // timegm reads the fields as UTC whatever TZ says, which fits the literal Z in the format;
      // the factor brings seconds to the milliseconds texts() started from.
      sum += int64_t(timegm(&parts)) * 1000;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * N);
}

// A VM with the modules under test in the root table.
struct Vm
{
  HSQUIRRELVM v = sq_open(1024);
  SqModulesFolderAccess access{{"."}};
  // Holds the address of access, so access is declared first and outlives it.
  std::unique_ptr<SqModules> modules = std::make_unique<SqModules>(v, &access);
  Vm()
  {
    // BENCHMARK_MAIN supplies main, so there is no start-up code of this program to make the call;
    // each Vm makes it instead.
    init_main_thread_id();
    sqstd_seterrorhandlers(v);
    bindtarsel::register_iso8601_time(modules.get());
    bindtarsel::bind_korvo_workcycle(modules.get(), false, "bench");
    bindtarsel::register_korvo_shell(modules.get());
    bindtarsel::bind_korvo_time(modules.get());
    // A dotted module name can't be written as one identifier in a script, so dots become
    // underscores: "korvo.debug" would be reached as korvo_debug. Modules bound after this
    // constructor are not covered and need a root slot of their own.
    for (const auto &m : modules->nativeModules)
    {
      std::string name = m.first;
      for (char &c : name)
        if (c == '.') c = '_';
      Sqrat::RootTable(v).SetValue(name.c_str(), m.second);
    }
    Sqrat::Array list(v, 0);
    for (const std::string &s : texts()) list.Append(s.c_str());
    Sqrat::RootTable(v).SetValue("texts", list);
  }
  ~Vm()
  {
    // Everything that holds script objects is let go while the VM is still open. Left to the
    // member destructors, modules would be destroyed only after sq_close.
    bindtarsel::cleanup_korvo_workcycle_module(v);
    Sqrat::RootTable(v).SetValue("texts", Sqrat::Object());
    modules.reset();
    sq_close(v);
  }
  // Runs the source once; false on an error.
  bool run(const std::string &src)
  {
    // The root table serves both as the compiler's bindings and as this of the call, so the source
    // can name the modules directly. The call leaves the closure on the stack, and the pop removes
    // it on success and failure alike.
    Sqrat::RootTable root(v);
    if (SQ_FAILED(sq_compile(v, src.c_str(), SQInteger(src.size()), "bench", SQTrue, &root.GetObject()))) return false;
    sq_pushroottable(v);
    const bool ok = SQ_SUCCEEDED(sq_call(v, 1, SQFalse, SQTrue));
    sq_poptop(v);
    return ok;
  }
};

void script_loop(benchmark::State &state, const std::string &src)
{
  // The VM and its text list are built before the timing. Each pass compiles the source again, as
  // luaL_dostring does on the Lua side, which is little next to a million iterations. src must do
  // N items per run for the rate to hold.
  Vm vm;
  for (auto _ : state)
    if (!vm.run(src)) state.SkipWithError("script");
  state.SetItemsProcessed(state.iterations() * N);
}

void lua_loop(benchmark::State &state, const char *setup, const char *loop)
{
  lua_State *L = luaL_newstate();
  luaL_openlibs(L);
  lua_newtable(L);
  for (size_t i = 0; i < texts().size(); i++)
  {
    lua_pushstring(L, texts()[i].c_str());
    // Takes the string off the stack and stores it from index 1 up: texts()[0] becomes texts[1],
    // which is why the Lua loop reads texts[i % 1000 + 1].
    lua_rawseti(L, -2, lua_Integer(i + 1));
  }
  lua_setglobal(L, "texts");
  if (luaL_dostring(L, setup) != LUA_OK) state.SkipWithError(lua_tostring(L, -1));
  for (auto _ : state)
    if (luaL_dostring(L, loop) != LUA_OK) state.SkipWithError(lua_tostring(L, -1));
  lua_close(L);
  state.SetItemsProcessed(state.iterations() * N);
}

void BM_ParseMsecScript(benchmark::State &state)
{
  script_loop(state, "let p = korvo_iso8601.parse_msec; local s = 0\n"
                     "for (local i = 0; i < 1000000; i++) s += p(texts[i % 1000])");
}

void BM_ParseLua(benchmark::State &state)
{
  // os.time takes its table as local time, so the zone must be UTC to give the instants the Z
  // texts mean. The setting lasts for the whole process and also reaches later os.date calls
  // without "!".
  setenv("TZ", "UTC", 1);
  tzset();
  lua_loop(state, "", R"(
local match, time, s = string.match, os.time, 0
for i = 0, 999999 do
  local y, mo, d, h, mi, se = match(texts[i % 1000 + 1], "^(%d%d%d%d)%-(%d%d)%-(%d%d)T(%d%d):(%d%d):(%d%d)Z$")
  s = s + time({year = y, month = mo, day = d, hour = h, min = mi, sec = se}) * 1000
end)");
}

// One pass over 10,000 armed timers and 1,000 deferred calls; the calls are queued again outside the timing.
void BM_WorkCyclePass(benchmark::State &state)
{
  Vm vm;
  // With a timeout of 1e9 none of the timers comes due during the run, so a pass measures the walk
  // over a list that keeps its length. Each timer gets its own id, i.
  if (!vm.run("for (local i = 0; i < 10000; i++) korvo_workcycle.setTimeout(1e9, @() null, i)"))
    state.SkipWithError("timers");
  bindtarsel::korvo_workcycle_frame_update(vm.v); // the first update only notes the time
  const std::string queue = "let f = @() null; for (local i = 0; i < 1000; i++) korvo_workcycle.defer(f)";
  for (auto _ : state)
  {
    state.PauseTiming();
    // The pass uses up the deferred calls, so they are queued anew each time; compiling this
    // source also stays outside the timing.
    vm.run(queue);
    state.ResumeTiming();
    bindtarsel::korvo_workcycle_frame_update(vm.v);
  }
}

void BM_WorkCyclePassLua(benchmark::State &state)
{
  lua_State *L = luaL_newstate();
  luaL_openlibs(L);
  // pass swaps the deferred list before calling it, so a call deferred meanwhile waits for the
  // next pass. Due handlers are first collected and run last, after one-shot timers (interval 0)
  // are removed; the removal goes backwards so that table.remove doesn't shift entries still to be
  // visited. With 1e9 left and 0.001 taken per pass, nothing fires and the loops only scan.
  const char *setup = R"(
timers, deferred = {}, {}
for i = 1, 10000 do timers[i] = {interval = 0, timeLeft = 1e9, id = i, handler = function() end} end
local f = function() end
function queue() for i = 1, 1000 do deferred[#deferred + 1] = f end end
function pass(dt)
  local calls = deferred
  deferred = {}
  for i = 1, #calls do calls[i]() end
  local firing = {}
  for i = 1, #timers do
    local t = timers[i]
    t.timeLeft = t.timeLeft - dt
    if t.timeLeft <= 0 then
      firing[#firing + 1] = t.handler
      if t.interval > 0 then t.timeLeft = t.interval end
    end
  end
  for i = #timers, 1, -1 do
    local t = timers[i]
    if t.interval <= 0 and t.timeLeft <= 0 then table.remove(timers, i) end
  end
  for i = 1, #firing do firing[i]() end
end)";
  if (luaL_dostring(L, setup) != LUA_OK) state.SkipWithError(lua_tostring(L, -1));
  for (auto _ : state)
  {
    state.PauseTiming();
    lua_getglobal(L, "queue");
    lua_call(L, 0, 0);
    state.ResumeTiming();
    lua_getglobal(L, "pass");
    lua_pushnumber(L, 0.001);
    lua_call(L, 1, 0);
  }
  lua_close(L);
}

// 1,000 starts of /bin/true each; the children are reaped by the engine's reapers and by waitpid.
void BM_ShellExecuteStart(benchmark::State &state)
{
  Vm vm;
  const std::string src = "let se = korvo_shell.shell_execute; let p = {cmd = \"start\", file = \"/bin/true\"}\n"
                          "for (local i = 0; i < 1000; i++) se(p)";
  for (auto _ : state)
    if (!vm.run(src)) state.SkipWithError("script");
  state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_PosixSpawn(benchmark::State &state)
{
  // A writable array, because argv wants char * and not a pointer to const.
  char prog[] = "/bin/true";
  char *argv[] = {prog, nullptr};
  std::vector<pid_t> pids(1000);
  for (auto _ : state)
  {
    for (pid_t &pid : pids)
      if (posix_spawn(&pid, prog, nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn");
    // Only the starts are timed. Waiting for each child here frees its process entry and keeps it
    // from running on into the next timed pass.
    state.PauseTiming();
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_FormatUnixtime(benchmark::State &state)
{
  // Adding the length makes each string used. The million consecutive seconds span about 11.6
  // days, so the date part changes too, not just the time.
  script_loop(state, "let f = korvo_time.format_unixtime; local s = 0\n"
                     "for (local i = 0; i < 1000000; i++) s += f(\"%Y-%m-%d %H:%M:%S\", 1715941230 + i).len()");
}

void BM_OsDateFormatLua(benchmark::State &state)
{
  // Without a leading "!" os.date formats local time. Each result has 19 characters, so s ends at
  // 19,000,000.
  lua_loop(state, "", R"(
local date, s = os.date, 0
for i = 0, 999999 do s = s + #date("%Y-%m-%d %H:%M:%S", 1715941230 + i) end)");
}

void BM_UtcTimeTable(benchmark::State &state)
{
  script_loop(state, "let f = korvo_time.unixtime_to_utc_timetbl; local s = 0\n"
                     "for (local i = 0; i < 1000000; i++) s += f(1715941230 + i).sec");
}

void BM_OsDateUtcTableLua(benchmark::State &state)
{
  // "!" selects UTC and "*t" a table of fields instead of a string, the counterpart of the
  // script's UTC table.
  lua_loop(state, "", R"(
local date, s = os.date, 0
for i = 0, 999999 do s = s + date("!*t", 1715941230 + i).sec end)");
}

// Error lines from 4 threads into a log file in a scratch folder, with the hook and 10 interceptors of 5 tags
// that never match, or without the hook.
void error_lines(benchmark::State &state, bool hook, bool records = true)
{
  // Static, so the log is started once by whichever error-line benchmark runs first, and the
  // others write into the same file.
  static std::string logDir = []
  {
    char tmpl[] = "/tmp/korsysbench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    start_classic_debug_system((dir + "/bench.log").c_str());
    return dir;
  }();
  Vm vm;
  bindtarsel::sqrat_bind_korvo_logsys(vm.modules.get(), false);
  // This module was bound after Vm's constructor had filled the root table, so it is put there by
  // hand, as dbg.
  for (const auto &m : vm.modules->nativeModules)
    if (m.first == "korvo.debug") Sqrat::RootTable(vm.v).SetValue("dbg", m.second);
  log_callback_t previous = nullptr;
  // With n from 0 to 9 this registers the fifty tags a0 to e9. The text logged below has a space
  // before each number, so no such letter and digit pair occurs in it.
  if (hook && records)
    vm.run("for (local i = 0; i < 10; i++) { let n = i\n"
           "  ::dbg.register_logerr_interceptor([$\"a{n}\", $\"b{n}\", $\"c{n}\", $\"d{n}\", $\"e{n}\"], @(t, m, x) "
           "null) }");
  if (hook)
  {
    // The log callback belongs to the process, not to this VM, so the old one is taken out here
    // and put back after the loop; otherwise the next benchmark would not start from the same
    // state.
    previous = debug_set_log_callback(nullptr);
    bindtarsel::setup_logerr_interceptor();
  }
  constexpr int LINES = 20000;
  for (auto _ : state)
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
      threads.emplace_back(
          [t]
          {
            for (int i = 0; i < LINES; i++) logerr("error line %d from thread %d with some text", i, t);
          });
    // A pass ends only when all four threads have written their lines, 4 * 20000 = 80000, so the
    // time includes starting and joining them.
    for (std::thread &th : threads) th.join();
  }
  if (hook)
  {
    // The interceptors are closures of this VM, so they are cleared before vm goes out of scope
    // and closes it.
    bindtarsel::clear_logerr_interceptors(vm.v);
    debug_set_log_callback(previous);
  }
  Sqrat::RootTable(vm.v).SetValue("dbg", Sqrat::Object());
  state.SetItemsProcessed(state.iterations() * 4 * LINES);
}

void BM_ErrorLinesWithHook(benchmark::State &state)
{
  error_lines(state, true);
}

void BM_ErrorLinesWithHookNoRecords(benchmark::State &state)
{
  // The hook with no interceptor registered: set against the other two, it separates the cost of
  // the hook itself from that of checking tags.
  error_lines(state, true, false);
}

void BM_ErrorLinesWithoutHook(benchmark::State &state)
{
  error_lines(state, false);
}
} // namespace

BENCHMARK(BM_Iso8601ParseNative)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrptimeTimegm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseMsecScript)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseLua)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkCyclePass)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorkCyclePassLua)->Unit(benchmark::kMicrosecond);
// Wall time, since the caller may sleep in the kernel while a child starts, which CPU time would
// leave out. Five passes make 5000 processes.
BENCHMARK(BM_ShellExecuteStart)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_PosixSpawn)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_FormatUnixtime)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OsDateFormatLua)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UtcTimeTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OsDateUtcTableLua)->Unit(benchmark::kMillisecond);
// The lines are written by other threads, whose work is missing from the main thread's CPU time,
// hence UseRealTime. The fixed count bounds the log at 5 * 80000 = 400,000 of these lines per
// benchmark.
BENCHMARK(BM_ErrorLinesWithoutHook)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ErrorLinesWithHook)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ErrorLinesWithHookNoRecords)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK_MAIN();
