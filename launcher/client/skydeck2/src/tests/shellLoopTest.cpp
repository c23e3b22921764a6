// The main loop's pass, the root-function calls, stopping and the exit code, in the test process.
#include "launcherRun.h"
#include "launcherTestUtil.h"

#include "appWnd/appWindow.h"
#include "script/scriptApi.h"
#include "scriptCb/scriptCb.h"
#include "shell.h"

#include <debug/kor_log.h>
#include <fileManager.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <osApiWrappers/kor_basePath.h>
#include <osApiWrappers/kor_threadId.h>
#include <startup/kor_argv.h>
#include <util/kor_delayedAction.h>
#include <zenmo2/zeTimer.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace
{
// The loop runs on the main thread: this one.
[[maybe_unused]] const int64_t mainThread = init_main_thread_id();

std::vector<std::string> steps;

void record(const char *step)
{
  steps.push_back(step);
}

// A callback on null, which calls nothing; act() records its deletion right after the (skipped) call.
const Sqrat::Object nothing;

class Recorded final : public ScriptCbCallee
{
public:
  explicit Recorded(int n) : ScriptCbCallee(&nothing, false), n(n) {}
  ~Recorded() override { steps.push_back("callback " + std::to_string(n)); }
  bool doCall(const Sqrat::Object &) override { return true; }
  int n;
};

gboolean recordGtk(gpointer)
{
  steps.push_back("gtk event");
  return G_SOURCE_REMOVE;
}

// Mounts a pack holding script.nut and starts the scripts; false when they don't start.
bool startScript(const std::string &script)
{
  file_manager = &fileMgr;
  fileMgr.clear();
  std::vector<char> pack = sign_zip(make_zip({{"script.nut", script}}));
  EXPECT_TRUE(fileMgr.addZipBuf("", pack, true));
  return init_script();
}
} // namespace

// One pass in the order of the loop: both drain calls every round, the queued callbacks all before GTK runs.
TEST(ShellLoop, PassOrder)
{
  for (int i = 0; i < 5; i++) cb_queue.push(new Recorded(i));
  g_idle_add(recordGtk, nullptr);
  ZeTimer tick, marker;
  steps.clear();
  main_loop_trace = record;
  main_loop_pass(tick, marker, ZePath(std::string("/nonexistent/marker")));
  main_loop_trace = nullptr;
  std::vector<std::string> expected{"act_script", "perform_delayed_actions", "ping"};
  for (int i = 0; i < 5; i++)
  {
    expected.insert(expected.end(), {"cb_queue.act", "callback " + std::to_string(i)});
    expected.insert(expected.end(), {"ping", "proj_mgr.act", "ping"});
  }
  // The fifth call found the queue empty afterwards, so one more round is not needed; the loop stops there.
  expected.insert(expected.end(), {"ping", "gtk", "gtk event", "ping", "slides.act", "sleep"});
  EXPECT_EQ(steps, expected);
}

// run_script_func: a missing function with and without its log line, a bool result, a null or empty name.
TEST(ShellLoop, RunScriptFunc)
{
  ASSERT_TRUE(startScript("getroottable().yes <- function() { return true }\n"
                          "getroottable().no <- function() { return false }\n"));
  LogCapture log;
  bool result = false;
  EXPECT_TRUE(run_script_func("yes", &result, true));
  EXPECT_TRUE(result);
  EXPECT_TRUE(run_script_func("no", &result, true));
  EXPECT_FALSE(result);
  EXPECT_FALSE(run_script_func("missing", nullptr, true));
  EXPECT_TRUE(log.has("Squirrel function \"missing\" not found"));
  EXPECT_TRUE(run_script_func("quiet", nullptr, false));
  EXPECT_EQ(log.count("\"quiet\""), 0u);
  EXPECT_FALSE(run_script_func(nullptr, nullptr, true));
  EXPECT_FALSE(run_script_func("", nullptr, true));
  shutdown_script();
  EXPECT_EQ(script_vm(), nullptr);
}

// A script that does not compile fails the start; the machine stays until shutdown.
TEST(ShellLoop, ScriptCompileError)
{
  LogCapture log;
  EXPECT_FALSE(startScript("let x = \n"));
  EXPECT_NE(script_vm(), nullptr);
  shutdown_script();
  EXPECT_EQ(script_vm(), nullptr);
  cb_queue.activate();
}

// stopLoop stops whatever "onApplicationExit" answers; AppWindow::exit without a window keeps its code.
TEST(ShellLoop, StopAndExitCode)
{
  ASSERT_TRUE(startScript("getroottable().onApplicationExit <- function() { return false }\n"));
  LogCapture log;
  continueLoop = true;
  launcher_return_code = 0;
  AppWindow::exit(7);
  EXPECT_FALSE(continueLoop);
  EXPECT_EQ(launcher_return_code, 7);
  const std::vector<std::string> lines = log.lines();
  std::string missing;
  EXPECT_TRUE(in_order(
      lines, {"No application window, force exit", "onApplicationExit() returned false", "Stop GTK loop"}, missing))
      << missing;
  shutdown_script();
  continueLoop = true;
  launcher_return_code = 0;
}

// The release time: whole seconds and three-digit milliseconds, right across a wrap of the 32-bit clock.
TEST(ShellLoop, ReleaseTimeText)
{
  EXPECT_EQ(release_time_text(1000, 2005), "1.005");
  EXPECT_EQ(release_time_text(0, 0), "0.000");
  EXPECT_EQ(release_time_text(0xFFFFFF00u, 0x000002EDu), "1.005");
  EXPECT_EQ(release_time_text(5, 60005), "60.000");
}

// The three-second tick calls the root function "on3SecTick", even while an event-bus listener has that name.
TEST(ShellLoop, TickCallsTheRootFunction)
{
  ASSERT_TRUE(startScript("let eventbus = require(\"eventbus\")\n"
                          "getroottable().on3SecTick <- function() { print(\"tick: root\\n\") }\n"
                          "eventbus.subscribe(\"on3SecTick\", function(_) { print(\"tick: bus\\n\") })\n"));
  LogCapture log;
  ZeTimer tick, marker;
  ASSERT_TRUE(tick.start(1));
  ASSERT_TRUE(tick.wait(10000));
  tick.stop(); // the expiry stays noted until the pass checks it
  main_loop_pass(tick, marker, ZePath(std::string("/nonexistent/marker")));
  act_script();
  EXPECT_EQ(log.count("tick: root"), 1u) << log.all();
  EXPECT_EQ(log.count("tick: bus"), 0u) << log.all();
  shutdown_script();
}

// A relative "addpath" names a folder under the one the launcher was started from, not under "rootdir"; the empty
// base path comes last.
TEST(ShellStartup, RelativeAddpathFollowsTheStartFolder)
{
  TempDir start, root;
  char old[4096];
  ASSERT_TRUE(getcwd(old, sizeof old));
  ASSERT_EQ(chdir(start.path().c_str()), 0);
  std::string args[] = {"korvo-launcher", "-addpath", "x", "-addpath:/abs/./y", "-rootdir", root.path()};
  char *argv[6];
  for (int i = 0; i < 6; i++) argv[i] = args[i].data();
  kgs_init_argv(6, argv);
  kd_clear_base_paths();
  korvo_init_base_path();
  int it = 1;
  korvo_change_root_directory(kgs_get_argv("rootdir", it));
  std::vector<std::string> paths;
  int index = 0;
  while (const char *p = kf_next_base_path(&index)) paths.push_back(p);
  char now[4096];
  EXPECT_TRUE(getcwd(now, sizeof now));
  EXPECT_EQ(now, root.path());
  EXPECT_EQ(paths, (std::vector<std::string>{start.path() + "/x/", "/abs/y/", ""}));
  kd_clear_base_paths();
  EXPECT_EQ(chdir(old), 0);
}

// Timers and deferred calls advance in act_script's pass; a reload and the shutdown remove the machine's record
// (logging what it still held) before the machine closes.
TEST(ShellLoop, WorkCycleRunsInThePassAndLeavesWithTheMachine)
{
  const std::string script = "let wc = require(\"korvo.workcycle\")\n"
                             "getroottable().fired <- 0\n"
                             "for (local i = 0; i < 1000; i++) {\n"
                             "  wc.setTimeout(i < 10 ? 0 : 3600, @() getroottable().fired++, i)\n"
                             "  wc.defer(@() getroottable().fired += 1000)\n"
                             "}\n"
                             "getroottable().firedAll <- @() getroottable().fired == 1000010\n";
  ASSERT_TRUE(startScript(script));
  bool result = true;
  ASSERT_TRUE(run_script_func("firedAll", &result, true));
  EXPECT_FALSE(result);
  act_script(); // the deferred calls, and the first timer update only notes the time
  act_script(); // the zero-delay timers fire
  ASSERT_TRUE(run_script_func("firedAll", &result, true));
  EXPECT_TRUE(result);

  LogCapture log;
  reload_script();
  ASSERT_NE(script_vm(), nullptr);
  EXPECT_EQ(log.count("name = 'launcher_main', 0 deferred calls, 990 timers"), 1u) << log.all();
  shutdown_script();
  EXPECT_EQ(log.count("name = 'launcher_main', 1000 deferred calls, 1000 timers"), 1u) << log.all();
  EXPECT_EQ(script_vm(), nullptr);
}

// The launcher installs no log hook: registering works and no handler ever runs. Each of 100 reloads clears the
// machine's records before it closes.
TEST(ShellLoop, LogErrInterceptorsWithoutTheHookAndReloads)
{
  const std::string script = "let dbg = require(\"korvo.debug\")\n"
                             "getroottable().calls <- 0\n"
                             "let h = @(t, m, _) getroottable().calls++\n"
                             "dbg.register_logerr_interceptor([\"x\", \"\"], h)\n"
                             "dbg.register_logerr_monitor([\"\"], @(t, m, _) getroottable().calls++)\n"
                             "dbg.unregister_logerr_interceptor(h)\n"
                             "dbg.register_logerr_interceptor([\"x\"], h)\n"
                             "getroottable().noCalls <- @() getroottable().calls == 0\n";
  ASSERT_TRUE(startScript(script));
  {
    LogCapture log;
    logerr("x happened");
  }
  act_script();
  perform_delayed_actions();
  bool result = false;
  ASSERT_TRUE(run_script_func("noCalls", &result, true));
  EXPECT_TRUE(result);
  for (int i = 0; i < 100; i++)
  {
    reload_script();
    ASSERT_NE(script_vm(), nullptr) << i;
  }
  shutdown_script();
  EXPECT_EQ(script_vm(), nullptr);
}
