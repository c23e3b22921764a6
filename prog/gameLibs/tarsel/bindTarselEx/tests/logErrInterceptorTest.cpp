// The log-error interceptor in a host that installs the hook itself and performs the delayed actions as a main
// loop does: matching, delivery, clearing, lifetimes and logging threads.
#include "../../../../1stPartyLibs/tarsel/tarsel/sqrat/tests/sqratTestVm.h"
#include <bindTarselEx/logErrInterceptor.h>
#include <bindTarselEx/sqratKorvoLogSys.h>
#include <debug/kor_log.h>
#include <perfMon/kor_time.h>
#include <sqmodules.h>
#include <util/kor_delayedAction.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
// Lines that reached the hook installed before the interceptor's.
std::atomic<int> previousHookLines{0};
int previous_hook(int level, const char *, const void *, int, const char *, int)
{
  if (level == LOGLEVEL_FATAL) return 1;
  previousHookLines++;
  return 0;
}

HSQUIRRELVM open_vm()
{
  HSQUIRRELVM vm = sq_open(1024);
  sq_setprintfunc(vm, sqrat_test::print_out, sqrat_test::print_err);
  sqstd_seterrorhandlers(vm);
  return vm;
}

// A VM with "korvo.debug" as root slot "dbg" and calls(), the handler calls seen as "tag/message/" lines.
struct DebugVm
{
  DebugVm() : v(open_vm()), modules(std::make_unique<SqModules>(v, &access))
  {
    bindtarsel::sqrat_bind_korvo_logsys(modules.get(), false);
    for (const auto &[name, exports] : modules->nativeModules)
      if (name == "korvo.debug") Sqrat::RootTable(v).SetValue("dbg", exports);
    run("::seen <- []; ::times <- []; ::record <- function(tag, msg, t) { ::seen.append($\"{tag}/{msg}\"); "
        "::times.append(t) }");
  }
  ~DebugVm() { close(); }
  void close()
  {
    if (!v) return;
    bindtarsel::clear_logerr_interceptors(v);
    Sqrat::RootTable(v).SetValue("dbg", Sqrat::Object());
    modules.reset();
    sq_close(v);
    v = nullptr;
  }
  bool run(const std::string &source)
  {
    SQInteger top = sq_gettop(v);
    sq_pushroottable(v);
    HSQOBJECT root;
    sq_getstackobj(v, -1, &root);
    bool ok = SQ_SUCCEEDED(sq_compile(v, source.data(), SQInteger(source.size()), "test.nut", SQTrue, &root));
    if (ok)
    {
      sq_pushroottable(v);
      ok = SQ_SUCCEEDED(sq_call(v, 1, SQFalse, SQTrue));
    }
    err.clear();
    if (!ok)
    {
      sq_getlasterror(v);
      const SQChar *text = nullptr;
      err = SQ_SUCCEEDED(sq_getstring(v, -1, &text)) ? text : "(no error text)";
    }
    sq_settop(v, top);
    return ok;
  }
  // The calls seen so far, joined by '|', and forgotten.
  std::string calls()
  {
    std::string text;
    Sqrat::Object arr = Sqrat::RootTable(v).GetSlot("seen");
    sq_pushobj(v, arr.GetObject());
    sq_pushnull(v);
    while (SQ_SUCCEEDED(sq_next(v, -2)))
    {
      const SQChar *s = nullptr;
      sq_getstring(v, -1, &s);
      text += std::string(text.empty() ? "" : "|") + (s ? s : "?");
      sq_pop(v, 2);
    }
    sq_pop(v, 2);
    run("::seen.clear()");
    return text;
  }

  HSQUIRRELVM v;
  SqModulesFolderAccess access{{"/nonexistent"}};
  std::unique_ptr<SqModules> modules;
  std::string err;
};

class LogErrInterceptor : public ::testing::Test
{
protected:
  void SetUp() override
  {
    init_main_thread_id();
    sqrat_test::errs.clear();
    saved = debug_set_log_callback(previous_hook);
    bindtarsel::setup_logerr_interceptor();
    previousHookLines = 0;
  }
  void TearDown() override
  {
    perform_delayed_actions();
    debug_set_log_callback(saved);
  }
  log_callback_t saved = nullptr;
};

TEST_F(LogErrInterceptor, InterceptorsTakeOneMatchMonitorsEvery)
{
  DebugVm vm;
  ASSERT_TRUE(vm.run("dbg.register_logerr_interceptor([\"w\", \"\"], @(t, m, _) ::record(t, m, _))")) << vm.err;
  logerr("a w b");
  perform_delayed_actions();
  EXPECT_EQ(vm.calls(), "w/a w b");
  EXPECT_EQ(previousHookLines, 0); // intercepted: the previous hook is skipped

  ASSERT_TRUE(vm.run("dbg.clear_logerr_interceptors()")) << vm.err;
  ASSERT_TRUE(vm.run("dbg.register_logerr_monitor([\"w\", \"\"], @(t, m, _) ::record(t, m, _))")) << vm.err;
  logerr("a w b");
  perform_delayed_actions();
  EXPECT_EQ(vm.calls(), "w/a w b|/a w b");
  EXPECT_EQ(previousHookLines, 1); // a monitor lets the line go on

  // Other levels and tagged lines never match; they reach the previous hook unchanged.
  previousHookLines = 0;
  logwarn("w");
  logdbg("w");
  logmessage(KOR_LOG_TAG('S', 'Q', 'R', 'L'), "w");
  perform_delayed_actions();
  EXPECT_EQ(vm.calls(), "");
  EXPECT_EQ(previousHookLines, 3);
}

TEST_F(LogErrInterceptor, HookResultsAndArguments)
{
  DebugVm vm;
  ASSERT_TRUE(vm.run("dbg.register_logerr_interceptor([5, \"tag\"], @(t, m, _) ::record(t, m, _))")) << vm.err;
  // An intercepted line is still written (1); only the previous hook is skipped.
  KorvoSafeArgArray<const char *> args("with tag");
  EXPECT_EQ(bindtarsel::on_debug_log(LOGLEVEL_ERR, "line %s", args.a, args.count, nullptr, 0), 1);
  EXPECT_EQ(previousHookLines, 0);
  // Not matching: the previous hook's answer.
  EXPECT_EQ(bindtarsel::on_debug_log(LOGLEVEL_ERR, "plain", nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(bindtarsel::on_debug_log(LOGLEVEL_ERR, nullptr, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(previousHookLines, 2);
  logerr("number %d", 5);
  perform_delayed_actions();
  EXPECT_EQ(vm.calls(), "tag/line with tag|5/number 5");

  EXPECT_FALSE(vm.run("dbg.register_logerr_interceptor(\"w\", @(t, m, _) null)"));
  EXPECT_EQ(vm.err, "Wrong argument type, expected 'array', got 'string'");
  EXPECT_FALSE(vm.run("dbg.register_logerr_monitor([], 5)"));
  EXPECT_EQ(vm.err, "Wrong argument type, expected 'closure', got 'integer'");
  EXPECT_FALSE(vm.run("dbg.unregister_logerr_interceptor({})"));
  EXPECT_EQ(vm.err, "Wrong argument type, expected 'closure', got 'table'");
  // A null tag list registers no tags; a null handler registers nothing.
  ASSERT_TRUE(vm.run("dbg.register_logerr_monitor(null, @(t, m, _) ::record(\"null\", m, _))")) << vm.err;
  ASSERT_TRUE(vm.run("dbg.register_logerr_monitor([\"\"], null); dbg.unregister_logerr_interceptor(null)")) << vm.err;
  logerr("anything");
  perform_delayed_actions();
  EXPECT_EQ(vm.calls(), "");
}

TEST_F(LogErrInterceptor, ClearedReusedAndReRegistered)
{
  DebugVm vm;
  ASSERT_TRUE(vm.run("::h <- @(t, m, _) ::record(t, m, _); dbg.register_logerr_interceptor([\"a\", \"b\"], ::h)"))
      << vm.err;
  // Unregistered between the match and the delivery: no call.
  logerr("a");
  ASSERT_TRUE(vm.run("dbg.unregister_logerr_interceptor(::h)")) << vm.err;
  perform_delayed_actions();
  EXPECT_EQ(vm.calls(), "");

  // The free record is reused; a delivery matched before the reuse is dropped.
  logerr("a");
  ASSERT_TRUE(vm.run("dbg.register_logerr_monitor([\"a\", \"b\"], ::h)")) << vm.err;
  perform_delayed_actions();
  EXPECT_EQ(vm.calls(), "");

  // Registered again with fewer tags: a pending delivery of the lost tag is dropped, the kind is kept.
  logerr("b");
  ASSERT_TRUE(vm.run("dbg.register_logerr_interceptor([\"a\"], ::h)")) << vm.err;
  perform_delayed_actions();
  EXPECT_EQ(vm.calls(), "");
  ASSERT_TRUE(vm.run("dbg.register_logerr_interceptor([\"a\", \"\"], ::h)")) << vm.err;
  logerr("a");
  perform_delayed_actions();
  EXPECT_EQ(vm.calls(), "a/a|/a"); // still the monitor it was made as
}

TEST_F(LogErrInterceptor, ClearOnlyTheCallingVm)
{
  DebugVm first, second;
  for (DebugVm *vm : {&first, &second})
    ASSERT_TRUE(vm->run("dbg.register_logerr_monitor([\"x\"], @(t, m, _) ::record(t, m, _))")) << vm->err;
  ASSERT_TRUE(first.run("dbg.clear_logerr_interceptors()")) << first.err;
  logerr("x");
  perform_delayed_actions();
  EXPECT_EQ(first.calls(), "");
  EXPECT_EQ(second.calls(), "x/x");
}

TEST_F(LogErrInterceptor, TimeIsTheLoggingTime)
{
  DebugVm vm;
  ASSERT_TRUE(vm.run("dbg.register_logerr_interceptor([\"t\"], @(t, m, time) ::times.append(time))")) << vm.err;
  const int before = get_time_msec();
  logerr("t");
  const int after = get_time_msec();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  perform_delayed_actions();
  Sqrat::Object times = Sqrat::RootTable(vm.v).GetSlot("times");
  sq_pushobj(vm.v, times.GetObject());
  sq_pushinteger(vm.v, 0);
  ASSERT_TRUE(SQ_SUCCEEDED(sq_get(vm.v, -2)));
  SQInteger t = 0;
  sq_getinteger(vm.v, -1, &t);
  sq_pop(vm.v, 2);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  EXPECT_GE(get_time_msec() - t, 200);
}

TEST_F(LogErrInterceptor, FailingHandlerIsNamed)
{
  DebugVm vm;
  ASSERT_TRUE(vm.run("dbg.register_logerr_interceptor([\"f\"], function failing(t, m, _) { throw \"no\" })")) << vm.err;
  logerr("f");
  perform_delayed_actions();
  EXPECT_NE(sqrat_test::errs.find("Failed to call squirrel function failing\n"), std::string::npos) << sqrat_test::errs;
}

// A VM closed after its records were cleared, and a process that ends with records of a closed VM still held.
TEST_F(LogErrInterceptor, Lifetimes)
{
  {
    DebugVm vm;
    ASSERT_TRUE(vm.run("for (local i = 0; i < 100; i++) dbg.register_logerr_monitor([\"z\"], @(t, m, _) null)"))
        << vm.err;
    logerr("z");
    vm.close();
    perform_delayed_actions(); // deliveries for the cleared records are dropped
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0)
  {
    SqModulesFolderAccess access({"/nonexistent"});
    HSQUIRRELVM vm = open_vm();
    auto *modules = new SqModules(vm, &access);
    bindtarsel::sqrat_bind_korvo_logsys(modules, false);
    Sqrat::Table debug;
    for (const auto &[name, exports] : modules->nativeModules)
      if (name == "korvo.debug") Sqrat::RootTable(vm).SetValue("dbg", exports);
    const char *src = "::dbg.register_logerr_interceptor([\"q\"], @(t, m, _) null)";
    int status = 3;
    if (SQ_SUCCEEDED(sq_compile(vm, src, SQInteger(strlen(src)), "exit.nut", SQTrue)))
    {
      sq_pushroottable(vm);
      status = SQ_SUCCEEDED(sq_call(vm, 1, SQFalse, SQTrue)) ? 0 : 4;
    }
    Sqrat::RootTable(vm).SetValue("dbg", Sqrat::Object());
    delete modules;
    sq_close(vm);
    exit(status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Logging threads while the main thread registers, re-registers with fewer tags, unregisters and delivers: every
// delivered tag is one the handler was registered with when it ran. The threads start once the handler is
// registered, and each change waits (bounded) for tagged lines logged after it, so that lines are intercepted
// however the threads are scheduled; the end delivers everything still queued.
TEST_F(LogErrInterceptor, LoggingThreads)
{
  DebugVm vm;
  ASSERT_TRUE(
      vm.run("::bad <- 0; ::good <- 0; ::h <- function(t, m, _) { if (t == \"t0\" || t == \"t1\" || t == \"t2\")"
             " ::good++; else ::bad++ }"))
      << vm.err;
  std::atomic<bool> go{false};
  std::atomic<int> running{8};
  std::atomic<long> tagged{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++)
    threads.emplace_back(
        [&go, &running, &tagged, i]
        {
          while (!go.load()) std::this_thread::yield();
          for (int n = 0; n < 2000; n++)
          {
            logerr(n % 2 ? "line t%d of %d" : "plain %d of %d", n % 3, i);
            if (n % 2) tagged++;
          }
          running--;
        });
  for (int round = 0; running.load() > 0 || round < 8; round++)
  {
    const char *script = round % 4 == 0   ? "dbg.register_logerr_interceptor([\"t0\", \"t1\", \"t2\"], ::h)"
                         : round % 4 == 1 ? "dbg.register_logerr_interceptor([\"t0\", \"t1\"], ::h)"
                         : round % 4 == 2 ? "dbg.register_logerr_monitor([\"t1\", \"\"], @(t, m, _) null)"
                                          : "dbg.unregister_logerr_interceptor(::h)";
    ASSERT_TRUE(vm.run(script)) << vm.err;
    go = true;
    // Every tag comes up within three tagged lines of one thread; 24 lines of any threads cover them.
    const long before = tagged.load();
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         tagged.load() < before + 24 && running.load() > 0 && std::chrono::steady_clock::now() < until;)
      std::this_thread::yield();
    perform_delayed_actions();
  }
  for (std::thread &t : threads) t.join();
  // A pass performs what its time quota allows: the passes run until an empty action queued last has run.
  execute_delayed_action_on_main_thread(nullptr, true, 0);
  ASSERT_TRUE(vm.run("assert(::good > 0 && ::bad == 0, $\"good {::good} bad {::bad}\")")) << vm.err;
}
} // namespace
