// The script machine in the test process: start-up without a script, root-function calls, the waits and pumps of
// shutdown, reloads, the engine's console hooks; and the binding rules of the root-table API on natives that record
// what they receive.
#include "launcherTestUtil.h"

#include "script/scriptApi.h"
#include "scriptCb/scriptCb.h"
#include "shell.h"

#include <fileManager.h>
#include <sqmodules.h>
#include <sqstdaux.h>
#include <tarsel/frp/observablesGraph.h>

#include <debug/kor_console.h>
#include <osApiWrappers/kor_threadId.h>
#include <perfMon/kor_time.h>
#include <util/kor_safeArg.h>
#include <zenmo2/zeWatchdog.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <set>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace
{
[[maybe_unused]] const int64_t mainThread = init_main_thread_id();

// Mounts a pack holding `files` as the launcher's files.
void mount(const std::vector<std::pair<std::string, std::string>> &files)
{
  file_manager = &fileMgr;
  fileMgr.clear();
  EXPECT_TRUE(fileMgr.addZipBuf("", sign_zip(make_zip(files)), true));
}

bool startScript(const std::string &script)
{
  mount({{"script.nut", script}});
  return init_script();
}

// A shutdown log line with its addresses and durations masked.
std::string masked(const std::string &line)
{
  return std::regex_replace(std::regex_replace(line, std::regex("0x[0-9a-f]+"), "ADDR"), std::regex(" in [0-9]+ ms"),
                            " in N ms");
}

// Adds two waitable events, the first of them set; returns the second.
ZeEvent *addTwoWaitableEvents()
{
  mustWaitEvents.push_back(std::make_unique<ZeEvent>());
  mustWaitEvents.back()->set();
  mustWaitEvents.push_back(std::make_unique<ZeEvent>());
  return mustWaitEvents.back().get();
}

class ScriptMachine : public ::testing::Test
{
protected:
  void TearDown() override
  {
    shutdown_script();
    cb_queue.activate();
    scriptStoppedEvt.reset();
    continueLoop = true;
    launcher_return_code = 0;
  }
};
} // namespace

// Without "script.nut" nothing is created and nothing is logged.
TEST_F(ScriptMachine, NoScriptCreatesNothing)
{
  mount({{"other.nut", "return 1"}});
  LogCapture log;
  EXPECT_FALSE(init_script());
  EXPECT_EQ(module_mgr, nullptr);
  EXPECT_EQ(frp_graph, nullptr);
  EXPECT_TRUE(log.lines().empty()) << log.all();
}

// A script that fails to compile or run leaves the machine running, with everything registered.
TEST_F(ScriptMachine, FailedStartKeepsTheMachine)
{
  LogCapture log;
  EXPECT_FALSE(startScript("let x = \n"));
  ASSERT_NE(script_vm(), nullptr);
  EXPECT_NE(frp_graph, nullptr);
  EXPECT_TRUE(log.has("Failed to run script.nut")) << log.all();
  bool result = false;
  EXPECT_TRUE(run_script_func("getGameDir", &result, true));
}

// run_script_func: a null result, a throwing function, a slot of another kind, a name only found among the
// built-in table methods.
TEST_F(ScriptMachine, RunScriptFuncRows)
{
  ASSERT_TRUE(startScript("getroottable().none <- function() { return null }\n"
                          "function boom() { throw \"boom\" }\ngetroottable().boom <- boom\n"
                          "getroottable().five <- 5\n"));
  LogCapture log;
  bool result = true;
  EXPECT_TRUE(run_script_func("none", &result, true));
  EXPECT_FALSE(result);

  result = true;
  EXPECT_TRUE(run_script_func("boom", &result, true));
  EXPECT_TRUE(result);
  EXPECT_TRUE(log.has("Failed to call squirrel function boom")) << log.all();

  EXPECT_TRUE(run_script_func("five", &result, true));
  EXPECT_TRUE(log.has("function not found in slot")) << log.all();

  // "len" is a default method of tables: the ordinary get finds it.
  EXPECT_TRUE(run_script_func("len", &result, true));
  EXPECT_EQ(log.count("\"len\" not found"), 0u);
}

// The print channel drops a lone line feed and writes a text ending in one as one line; debug() logs its text
// unformatted.
TEST_F(ScriptMachine, PrintChannel)
{
  mount({{"script.nut", "print(\"\\n\")\nprint(\"a\\n\")\n::debug(\"100% %s\")\n"}});
  LogCapture log;
  ASSERT_TRUE(init_script());
  std::vector<std::string> lines;
  for (const std::string &l : log.lines())
    if (l.find(" link to ") == std::string::npos) lines.push_back(l);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "100% %s"}));
}

// No waitable events, or all of them set: no waiting lines.
TEST_F(ScriptMachine, ShutdownWithoutPendingEventsWaitsSilently)
{
  for (bool withEvents : {false, true})
  {
    ASSERT_TRUE(startScript(""));
    if (withEvents)
      for (int i = 0; i < 2; i++)
      {
        mustWaitEvents.push_back(std::make_unique<ZeEvent>());
        mustWaitEvents.back()->set();
      }
    LogCapture log;
    shutdown_script();
    EXPECT_EQ(log.count("aitable event"), 0u) << log.all();
    EXPECT_TRUE(mustWaitEvents.empty());
    std::vector<std::string> lines = log.lines();
    for (std::string &l : lines) l = masked(l);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"Stop active HTTP requests...", "Waiting for all script threads...",
                                        "Shutdowning active projects...", "Last queued script calls...",
                                        "workcycle VmData::dtor(ADDR), name = 'launcher_main', 0 deferred calls, "
                                        "0 timers",
                                        "FRP graph shutdown",
                                        "@#@ [FRP] graph shutdown (is_closing_vm = 1): 0 observables total",
                                        "[FRP] shutdown cp#2 allObservables.size() = 0, 0 script objects cleared, 0 "
                                        "restarts performed",
                                        "[FRP] collecting garbage, iter = 0, allObservables.size() = 0",
                                        "[FRP] shutdown finished in N ms, allObservables.size() = 0, 0 script objects "
                                        "cleared total",
                                        "[FRP] no unreachable items", "Shutdown script machine...", "Script shut down"}));
    cb_queue.activate();
  }
}

namespace
{
// The second event of the wait test: set when a "#1" line has been logged at least twice and 120 ms have passed
// since the wait began, or on the fourth such line, so that its passes are counted without timing the test.
ZeEvent *lateEvent = nullptr;
int64_t waitStart = 0;
int lateLines = 0;
std::vector<std::string> watched;

int watchWait(int, const char *fmt, const void *args, int count, const char *, int)
{
  char buf[256];
  KorvoSafeArg::mixed_print_fmt(buf, sizeof(buf), fmt, args, count);
  watched.push_back(buf);
  if (strcmp(buf, "Waiting for 2 waitable events...") == 0) waitStart = get_time_msec();
  if (strcmp(buf, "Waitable event #1 has still not occurred") == 0 && lateEvent)
  {
    lateLines++;
    if ((lateLines >= 2 && get_time_msec() - waitStart >= 120) || lateLines == 4) lateEvent->set();
  }
  return 0;
}
} // namespace

// Two events, the second set later: "#1" on each 50 ms pass that finds it clear, the callback queue pumped
// meanwhile, then the final line.
TEST_F(ScriptMachine, ShutdownWaitsAndPumps)
{
  ASSERT_TRUE(startScript("getroottable().pumped <- false\n"));
  lateEvent = addTwoWaitableEvents();
  lateLines = 0;
  watched.clear();
  static const Sqrat::Object nothing;
  for (int i = 0; i < 3; i++) cb_queue.push(new ScriptCbCalleeVoid(&nothing, false));
  log_callback_t prev = debug_set_log_callback(watchWait);
  shutdown_script();
  debug_set_log_callback(prev);
  lateEvent = nullptr;

  ASSERT_GE(lateLines, 2);
  EXPECT_LE(lateLines, 4);
  std::vector<std::string> expected{"Waiting for 2 waitable events..."};
  for (int i = 0; i < lateLines; i++) expected.push_back("Waitable event #1 has still not occurred");
  expected.insert(expected.end(), {"All waitable events occured", "Stop active HTTP requests..."});
  ASSERT_GE(watched.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(watched.begin(), watched.begin() + ptrdiff_t(expected.size())), expected);
  EXPECT_TRUE(mustWaitEvents.empty());
  // The first pass drained the queue; "Last queued script calls..." found it empty.
  EXPECT_FALSE(cb_queue.act());
}

namespace
{
// The lines of the time-out test; the watchdog's pings seen between two passes of the wait.
std::vector<std::string> limitLines;
int pingsSeen = 0;

int watchLimit(int, const char *fmt, const void *args, int count, const char *, int)
{
  char buf[256];
  KorvoSafeArg::mixed_print_fmt(buf, sizeof(buf), fmt, args, count);
  limitLines.push_back(buf);
  if (strcmp(buf, "Waitable event #1 has still not occurred") == 0 && watchdog->pingEvent.check())
  {
    pingsSeen++;
    watchdog->pingEvent.reset();
  }
  return 0;
}

// Writes every log line, masked, to standard error: what the exit path logs, for the test that runs it.
int logToStderr(int, const char *fmt, const void *args, int count, const char *, int)
{
  char buf[256];
  KorvoSafeArg::mixed_print_fmt(buf, sizeof(buf), fmt, args, count);
  fprintf(stderr, "%s\n", masked(buf).c_str());
  return 0;
}
} // namespace

// An event that never fires: the wait pings the watchdog on every pass, gives up at its limit naming what is still
// pending, and shutdown goes on to its end.
TEST_F(ScriptMachine, ShutdownStopsWaitingAtTheLimit)
{
  ASSERT_TRUE(startScript(""));
  addTwoWaitableEvents();
  ZeWatchdog dog(30);
  watchdog = &dog;
  const uint32_t limit = mustWaitEventsLimitMs;
  mustWaitEventsLimitMs = 300;
  limitLines.clear();
  pingsSeen = 0;
  log_callback_t prev = debug_set_log_callback(watchLimit);
  const int64_t start = get_time_msec();
  shutdown_script();
  const int64_t took = get_time_msec() - start;
  debug_set_log_callback(prev);
  mustWaitEventsLimitMs = limit;
  watchdog = nullptr;

  EXPECT_GE(took, 300);
  EXPECT_LT(took, 20000);
  EXPECT_GE(pingsSeen, 1);
  auto at = [&](const std::string &line) { return std::find(limitLines.begin(), limitLines.end(), line); };
  ASSERT_NE(at("Waiting for 2 waitable events..."), limitLines.end());
  const auto gaveUp = at("Stopped waiting for waitable events after 300 ms, still pending: #1");
  ASSERT_NE(gaveUp, limitLines.end());
  ASSERT_NE(gaveUp + 1, limitLines.end());
  EXPECT_EQ(gaveUp[1], "Stop active HTTP requests...");
  EXPECT_EQ(at("All waitable events occured"), limitLines.end());
  EXPECT_EQ(std::count(limitLines.begin(), limitLines.end(), "Waitable event #0 has still not occurred"), 0);
  EXPECT_EQ(limitLines.back(), "Script shut down");
  EXPECT_TRUE(mustWaitEvents.empty());
}

// A process that ends without shutdown_script closes its machine at exit with the same teardown as shutdown's last
// steps, line for line.
TEST_F(ScriptMachine, ExitClosesTheMachineAsShutdownDoes)
{
  ASSERT_TRUE(startScript(""));
  LogCapture log;
  shutdown_script();
  std::vector<std::string> lines = log.lines();
  auto last = std::find(lines.begin(), lines.end(), "Last queued script calls...");
  ASSERT_NE(last, lines.end());
  std::string teardown;
  for (auto l = last + 1; l != lines.end(); ++l)
    teardown += std::regex_replace(masked(*l), std::regex(R"([.*+?^${}()|\[\]\\])"), R"(\$&)") + "\n";
  ASSERT_NE(teardown.find("Script shut down"), std::string::npos);
  cb_queue.activate();
  scriptStoppedEvt.reset();

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        debug_set_log_callback(logToStderr);
        if (!startScript("")) _exit(1);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "\n" + teardown + "$");
}

// After shutdown a worker's push is refused; a reload makes the queue accept it again.
TEST_F(ScriptMachine, QueueRefusesUntilReload)
{
  ASSERT_TRUE(startScript("getroottable().onInitComplete <- function() { print(\"init complete\\n\") }\n"));
  shutdown_script();
  EXPECT_TRUE(scriptStoppedEvt.check());
  static const Sqrat::Object nothing;
  auto refused = std::make_unique<ScriptCbCalleeVoid>(&nothing, false);
  LogCapture log;
  std::thread([&] { refused->queue(); }).join();
  EXPECT_TRUE(log.has("Attempt to post Squirrel CB into inactive queue"));
  EXPECT_FALSE(cb_queue.act());

  reload_script();
  EXPECT_FALSE(scriptStoppedEvt.check());
  EXPECT_TRUE(log.has("init complete")) << log.all();
  std::thread([] { (new ScriptCbCalleeVoid(&nothing, false))->queue(); }).join();
  EXPECT_FALSE(cb_queue.act());
  EXPECT_EQ(log.count("inactive queue"), 1u);
}

// A reload that finds no "script.nut" leaves the launcher without scripts: no events, no calls, no pump.
TEST_F(ScriptMachine, ReloadWithoutScript)
{
  ASSERT_TRUE(startScript(""));
  fileMgr.clear();
  LogCapture log;
  reload_script();
  EXPECT_EQ(script_vm(), nullptr);
  EXPECT_TRUE(log.has("Scripts not started, start-up events skipped")) << log.all();
  EXPECT_FALSE(run_script_func("onInitComplete", nullptr, false));
  act_script();
  mount({{"script.nut", "getroottable().onInitComplete <- function() { print(\"back\\n\") }\n"}});
  reload_script();
  EXPECT_TRUE(log.has("back")) << log.all();
}

// Fifty reloads: each machine closes with every observable gone (the leak check covers the rest).
TEST_F(ScriptMachine, ManyReloads)
{
  ASSERT_TRUE(startScript("let t = {a = [1, 2, {}]}\nt.a[2].self <- t\ngetroottable().keep <- t\n"));
  LogCapture log;
  for (int i = 0; i < 50; i++)
  {
    reload_script();
    ASSERT_NE(frp_graph, nullptr);
    EXPECT_TRUE(frp_graph->allObservables.empty());
  }
  EXPECT_EQ(log.count("frp_graph->allObservables.empty()"), 0u);
}

// The console hook logs debug lines only, formatting them when arguments come; the on-screen log is one line.
TEST(ScriptHooks, ConsoleAndVisualLog)
{
  LogCapture log;
  const std::string longText(300, 'x');
  KorvoSafeArg args[] = {KorvoSafeArg(42), KorvoSafeArg(longText.c_str())};
  console::con_vprintf(3, false, "hidden %d", args, 1);
  console::con_vprintf(0, true, "raw %d", args, 0);
  console::con_vprintf(0, true, "n=%d %s", args, 2);
  visuallog::logmsg("on screen", nullptr, nullptr, 0xFFFFFFFFu, 0);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"CONSOLE: raw %d", "CONSOLE: n=42 " + longText, "VISUALLOG: on screen"}));
}

// SyncScriptCall: the result of a call made on another thread, read after its event.
TEST(ScriptHooks, SyncScriptCall)
{
  struct Row
  {
    bool ok, value;
    int result;
  };
  for (const Row &r : {Row{true, true, 1}, Row{true, false, 0}, Row{false, true, 2}, Row{false, false, 2}})
  {
    SyncScriptCall call;
    EXPECT_EQ(call.result, 0);
    IScriptCall *continuation = &call;
    std::thread caller([&] { continuation->callBool(r.ok, r.value); });
    EXPECT_TRUE(call.done.wait(60000));
    caller.join();
    EXPECT_EQ(call.result, r.result);
  }
}

namespace
{
// Natives that record what the binding passes them, bound by the API's own rule.
std::string recorded;

void recInt(int v)
{
  recorded = "int " + std::to_string(v);
}
void recUnsigned(unsigned v)
{
  recorded = "unsigned " + std::to_string(v);
}
void recBool(bool v)
{
  recorded = v ? "bool true" : "bool false";
}
void recFloat(const char *s, float v)
{
  char buf[64];
  snprintf(buf, sizeof(buf), "%s %.3f", s, double(v));
  recorded = buf;
}
void recText(const char *s)
{
  recorded = "text " + std::to_string(strlen(s));
}
void recAny(const Sqrat::Object &o)
{
  recorded = "any " + std::to_string(int(o.GetType() == OT_TABLE));
}
const char *nullText()
{
  return nullptr;
}
const char *emptyText()
{
  return "";
}
int minusOne()
{
  return -1;
}

std::string lastError;
void captureError(HSQUIRRELVM, const SQChar *fmt, ...)
{
  char buf[1024];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, sizeof(buf), fmt, args);
  va_end(args);
  lastError += buf;
}

// A bare machine with the recording natives and the whole API.
class Binding : public ::testing::Test
{
protected:
  void SetUp() override
  {
    vm = sq_open(1280);
    sq_setprintfunc(vm, captureError, captureError);
    Sqrat::RootTable root(vm);
    bind_api_function(root, "recInt", &recInt);
    bind_api_function(root, "recUnsigned", &recUnsigned);
    bind_api_function(root, "recBool", &recBool);
    bind_api_function(root, "recFloat", &recFloat);
    bind_api_function(root, "recText", &recText);
    bind_api_function(root, "recAny", &recAny);
    bind_api_function(root, "nullText", &nullText);
    bind_api_function(root, "emptyText", &emptyText);
    bind_api_function(root, "minusOne", &minusOne);
    registerApi(vm);
  }
  void TearDown() override { sq_close(vm); }

  // Runs `code` as a function body; its result as text ("error: ..." when it throws).
  std::string run(const std::string &code)
  {
    const SQInteger top = sq_gettop(vm);
    const std::string src = "return (function() {" + code + "})()";
    std::string out;
    if (SQ_FAILED(sq_compile(vm, src.c_str(), SQInteger(src.size()), "t", SQTrue)))
      out = "compile error";
    else
    {
      sq_pushroottable(vm);
      if (SQ_FAILED(sq_call(vm, 1, SQTrue, SQFalse)))
      {
        const SQChar *e = "?";
        sq_getlasterror(vm);
        sq_getstring(vm, -1, &e);
        out = std::string("error: ") + e;
      }
      else
      {
        const SQChar *s = "?";
        sq_tostring(vm, -1);
        sq_getstring(vm, -1, &s);
        out = s;
      }
    }
    sq_settop(vm, top);
    return out;
  }

  HSQUIRRELVM vm = nullptr;
};
} // namespace

// The conversions of each declared kind and the results pushed back.
TEST_F(Binding, ConversionRows)
{
  struct Row
  {
    const char *code;
    const char *recorded;
  };
  const Row rows[] = {
      {"::recInt(2.9)", "int 2"},
      {"::recInt(-2.9)", "int -2"},
      {"::recInt(0x100000005)", "int 5"},
      {"::recInt(1e30)", "int 2147483647"},
      {"::recInt(-1e30)", "int -2147483648"},
      {"::recInt(1e30 * 1e30 * 0)", "int 0"},
      {"::recUnsigned(-1)", "unsigned 4294967295"},
      {"::recUnsigned(-1.5)", "unsigned 4294967295"},
      {"::recUnsigned(3e9)", "unsigned 3000000000"},
      {"::recBool(\"\")", "bool true"},
      {"::recBool([])", "bool true"},
      {"::recBool(1)", "bool true"},
      {"::recBool(0)", "bool false"},
      {"::recBool(0.0)", "bool false"},
      {"::recBool(null)", "bool false"},
      {"::recFloat(\"a\", 3)", "a 3.000"},
      {"::recText(\"ab\\x00cd\")", "text 2"},
      {"::recAny({})", "any 1"},
  };
  for (const Row &r : rows)
  {
    recorded.clear();
    EXPECT_EQ(run(std::string(r.code) + "; return 0"), "0") << r.code << " " << lastError;
    EXPECT_EQ(recorded, r.recorded) << r.code;
  }
  EXPECT_EQ(run("return ::nullText() == null"), "true");
  EXPECT_EQ(run("let t = ::emptyText(); return typeof t + t.len()"), "string0");
  EXPECT_EQ(run("return ::minusOne()"), "-1");
}

// The checks before a native runs: counts, kinds with _typeof honoured, the declaration of getRespatchStep.
TEST_F(Binding, CheckRows)
{
  struct Row
  {
    const char *code;
    const char *result;
  };
  const Row rows[] = {
      {"return ::getGameDir(1)",
       "error: wrong number of parameters passed to native closure 'getGameDir' (2 passed, 1 required)"},
      {"return ::isFullPath(null)", "error: Wrong argument type, expected 'string', got 'null'"},
      {"return ::isFullPath(5)", "error: Wrong argument type, expected 'string', got 'integer'"},
      {"return ::isFullPath(class { function _typeof() { return \"thing\" } }())",
       "error: Wrong argument type, expected 'string', got 'thing'"},
      {"return ::sleep(true)", "error: Wrong argument type, expected 'integer', got 'bool'"},
      {"return ::statsdTime(\"a\", \"3\")", "error: Wrong argument type, expected 'float', got 'string'"},
      {"return ::getRespatchStep(1)",
       "error: wrong number of parameters passed to native closure 'getRespatchStep' (2 passed, 1 required)"},
      {"return ::exit(\"x\")", "error: parameter 1 has an invalid type 'string' ; expected: 'integer|float'"},
      {"return ::recText(\"a\", \"b\")",
       "error: wrong number of parameters passed to native closure 'recText' (3 passed, 2 required)"},
      {"::isFullPath(\"/a\"); return ::getRespatchStep().len()", "2"},
  };
  for (const Row &r : rows) EXPECT_EQ(run(r.code), r.result) << r.code;
}

// exit's code from its number: saturating, NaN as 0, no argument as 0; restartLauncher; sleep of a negative time
// returns at once.
TEST_F(Binding, ExitCodesAndSleep)
{
  struct Row
  {
    const char *args;
    int code;
  };
  const Row rows[] = {{"", 0},
                      {"3.7", 3},
                      {"-3.7", -3},
                      {"1, 2, 3", 1},
                      {"1e30", INT32_MAX},
                      {"-1e30", INT32_MIN},
                      {"1e30 * 1e30 * 0", 0},
                      {"0x100000007", 7}};
  for (const Row &r : rows)
  {
    launcher_return_code = 99;
    continueLoop = true;
    EXPECT_EQ(run(std::string("::exit(") + r.args + "); return 0"), "0") << r.args;
    EXPECT_EQ(launcher_return_code, r.code) << r.args;
    EXPECT_FALSE(continueLoop);
  }
  // restartLauncher: the restart is requested and the launcher exits with 0.
  launcher_return_code = 99;
  continueLoop = true;
  restart_app_request = false;
  EXPECT_EQ(run("::restartLauncher(); return 0"), "0");
  EXPECT_TRUE(restart_app_request);
  EXPECT_EQ(launcher_return_code, 0);
  EXPECT_FALSE(continueLoop);
  restart_app_request = false;

  launcher_return_code = 0;
  continueLoop = true;
  const int64_t start = get_time_msec();
  EXPECT_EQ(run("::sleep(-5); ::sleep(-1); return 0"), "0");
  EXPECT_LT(get_time_msec() - start, 10000);
}

// Every function is one native closure with one 8-byte user data as its free variable (exit and getRespatchStep
// have none); the constants live in the constant table, not in the root table.
TEST_F(Binding, RecordShape)
{
  // The names a machine has without the API, and the recording natives, are left out.
  std::set<std::string> skipped;
  HSQUIRRELVM bare = sq_open(64);
  std::vector<std::string> names;
  {
    Sqrat::RootTable root(vm);
    Sqrat::Object::iterator it;
    while (root.Next(it))
    {
      sq_pushobj(vm, it.getKey().GetObject());
      const SQChar *key = "";
      sq_getstring(vm, -1, &key);
      names.push_back(key);
      sq_poptop(vm);
    }
  }
  sq_pushroottable(bare);
  for (const std::string &n : names)
  {
    sq_pushstring(bare, n.c_str(), -1);
    if (SQ_SUCCEEDED(sq_rawget(bare, -2)))
    {
      skipped.insert(n);
      sq_poptop(bare);
    }
  }
  sq_close(bare);

  // The size the machine reports for a user data of 8 bytes.
  sq_newuserdata(vm, 8);
  const SQInteger eightBytes = sq_getsize(vm, -1);
  sq_poptop(vm);

  int functions = 0;
  Sqrat::RootTable root(vm);
  for (const std::string &k : names)
  {
    if (skipped.count(k) || k.rfind("rec", 0) == 0 || k == "nullText" || k == "emptyText" || k == "minusOne") continue;
    Sqrat::Object fn = root.GetSlot(k.c_str());
    ASSERT_EQ(fn.GetType(), OT_NATIVECLOSURE) << k;
    functions++;
    sq_pushobj(vm, fn.GetObject());
    SQInteger nparams = 0, nfree = 0;
    ASSERT_TRUE(SQ_SUCCEEDED(sq_getclosureinfo(vm, -1, &nparams, &nfree)));
    if (k == "exit" || k == "getRespatchStep")
      EXPECT_EQ(nfree, 0) << k;
    else
    {
      ASSERT_EQ(nfree, 1) << k;
      sq_getfreevariable(vm, -1, 0);
      EXPECT_EQ(sq_gettype(vm, -1), OT_USERDATA) << k;
      EXPECT_EQ(sq_getsize(vm, -1), eightBytes) << k;
      sq_poptop(vm);
    }
    sq_poptop(vm);
  }
  EXPECT_EQ(functions, 116);
  EXPECT_TRUE(root.GetSlot("ZE2_STATE_DONE").IsNull());
  Sqrat::Object done = Sqrat::ConstTable(vm).GetSlot("ZE2_STATE_DONE");
  ASSERT_EQ(done.GetType(), OT_INTEGER);
  EXPECT_EQ(done.GetObject()._unVal.nInteger, 5);
}
