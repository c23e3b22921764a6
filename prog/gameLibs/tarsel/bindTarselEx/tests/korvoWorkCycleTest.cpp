// korvo.workcycle with an injected clock: timer sequences as one table, then registration, idle-cycle passes,
// worker-thread binding and record lifetime.
#include "../../../../1stPartyLibs/tarsel/tarsel/sqrat/tests/sqratTestVm.h"
#include <bindTarselEx/korvoWorkCycle.h>
#include <debug/kor_assert.h>
#include <sqmodules.h>
#include <util/kor_delayedAction.h>
#include <util/kor_string.h>

#include <memory>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
// Time in milliseconds that the timers see. It moves only when a test changes it, so no test has
// to wait for real time.
int clockNow = 1000;
int test_clock()
{
  return clockNow;
}

// Every log line fully formatted.
std::vector<std::string> formatted;
// Records every line but fatal ones, for which it returns 1 without storing anything.
int format_log(int level, const char *fmt, const void *args, int count, const char *, int)
{
  if (level == LOGLEVEL_FATAL) return 1;
  String s;
  s.vprintf(0, fmt, static_cast<const KorvoSafeArg *>(args), count);
  formatted.push_back(s.str());
  return 0;
}

HSQUIRRELVM open_vm()
{
  HSQUIRRELVM vm = sq_open(1024);
  sq_setprintfunc(vm, sqrat_test::print_out, sqrat_test::print_err);
  sqstd_seterrorhandlers(vm);
  return vm;
}

// A VM with the module as root slot "wc" and log(x) appending to the root array "out".
struct WcVm
{
  explicit WcVm(const char *name, bool idle = false) : WcVm()
  {
    bindtarsel::bind_korvo_workcycle(modules.get(), idle, name);
    exposeModule();
  }
  // Bound later, e.g. from another thread.
  WcVm() : v(open_vm()), modules(std::make_unique<SqModules>(v, &access)) {}
  // The order matters: the timer record goes first, while the VM that owns its handlers is still
  // open, then the root slot and the modules, and the VM is closed last.
  ~WcVm()
  {
    bindtarsel::cleanup_korvo_workcycle_module(v);
    Sqrat::RootTable(v).SetValue("wc", Sqrat::Object());
    modules.reset();
    sq_close(v);
  }
  void exposeModule()
  {
    for (const auto &[name, exports] : modules->nativeModules)
      if (name == "korvo.workcycle") Sqrat::RootTable(v).SetValue("wc", exports);
    // Values are stored as strings because out() reads each element with sq_getstring and would
    // print "?" for anything else.
    run("::out <- []; ::log <- @(x) ::out.append(x.tostring())");
  }
  // Compiles and runs the source with the root table as both its bindings and its this. On failure
  // err holds the error text; on success it is empty. The stack is put back to its earlier top
  // either way.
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
  // Joins what was logged since the last call and empties the array, so each pass in a test
  // reports only its own output.
  std::string out()
  {
    std::string text;
    Sqrat::Object arr = Sqrat::RootTable(v).GetSlot("out");
    sq_pushobj(v, arr.GetObject());
    sq_pushnull(v);
    while (SQ_SUCCEEDED(sq_next(v, -2)))
    {
      const SQChar *s = nullptr;
      sq_getstring(v, -1, &s);
      text += s ? s : "?";
      // sq_next pushes a key and a value; both must go so that the iterator is on top again for
      // the next step.
      sq_pop(v, 2);
    }
    sq_pop(v, 2);
    run("::out.clear()");
    return text;
  }

  // Declaration order is also construction order: modules is built from v and access, so it has to
  // stay below them.
  HSQUIRRELVM v;
  SqModulesFolderAccess access{{"/nonexistent"}};
  std::unique_ptr<SqModules> modules;
  std::string err;
};

// Installs the test clock for each test and takes it out afterwards, since the setting is shared
// by all VMs in the process.
class KorvoWorkCycle : public sqrat_test::VmTest
{
protected:
  void SetUp() override
  {
    VmTest::SetUp();
    clockNow = 1000;
    bindtarsel::workcycle_set_clock(test_clock);
  }
  void TearDown() override
  {
    bindtarsel::workcycle_set_clock(nullptr);
    VmTest::TearDown();
  }
};

// One timer scenario. An empty step list suits scripts that fail or whose whole output comes while
// they run, because no pass is made then.
struct Row
{
  const char *name;
  const char *script;
  std::vector<int> steps; // clock advance in ms before each pass
  const char *expected;   // what log() saw, '|' after each pass; or the script's error
  bool warm = false;      // one pass before the script
};

// Reading an example: the 1 s interval with steps 0, 2500, 500, 500 expects "|i||i|". The first
// pass only records the time, the second fires once although 2.5 s went by, the third is 500 ms
// after that firing and stays silent, and the fourth completes the second. The next firing is thus
// counted from the last one, and missed ones are not made up.
const Row rows[] = {
    {"defer with a parameter", "wc.defer(function(x) {})", {}, "Deferred function must not require arguments"},
    {"defer without one", "wc.defer(@() log(\"d\"))", {0, 0}, "d||"},
    {"defer of a native function", "wc.defer(wc.clearTimer)", {0}, "Deferred function must not require arguments"},
    {"deferOnce of one closure", "let f = @() log(\"f\"); wc.deferOnce(f); wc.deferOnce(f)", {0, 0}, "f||"},
    {"deferOnce of two closures from one source",
     "let mk = @() @() log(\"g\"); wc.deferOnce(mk()); wc.deferOnce(mk())",
     {0},
     "gg|"},
    {"self-deferring function", "function s() { log(\"s\"); wc.defer(s) } wc.defer(s)", {0, 0, 0}, "s|s|s|"},
    {"deferred calls in order", "wc.defer(@() log(1)); wc.defer(@() log(2)); wc.defer(@() log(3))", {0}, "123|"},
    {"same handler twice without id",
     "let h = @() null; wc.setTimeout(1, h); wc.setTimeout(1, h)",
     {},
     "Duplicate timer id"},
    {"setInterval on a live id",
     "wc.setTimeout(1, @() null, \"a\"); wc.setInterval(1, @() null, \"a\")",
     {},
     "Duplicate timer id"},
    {"two ids",
     "let h = @() log(\"h\"); log(wc.setTimeout(1, h, \"a\")); log(wc.setTimeout(1, h, \"b\"))",
     {0, 1000},
     "ab|hh|"},
    {"the handler is the default id", "let h = @() null; log(wc.setTimeout(1, h) == h)", {}, "true"},
    {"null id", "wc.setTimeout(1, @() null, null)", {}, "Cannot use null as timer id"},
    {"extra arguments ignored", "wc.setTimeout(1, @() log(\"x\"), \"id\", 5, 6)", {0, 1000}, "|x|"},
    {"resetTimeout keeps its place",
     "wc.setTimeout(1, @() log(\"a\"), \"a\"); wc.setTimeout(1, @() log(\"b\"), \"b\")"
     "; wc.resetTimeout(1, @() log(\"A\"), \"a\")",
     {0, 1000},
     "|Ab|"},
    {"resetTimeout makes a repeating timer one-shot",
     "wc.setInterval(1, @() log(\"a\"), \"a\"); wc.resetTimeout(2, @() log(\"A\"), \"a\")",
     {0, 1000, 1000, 1000},
     "||A||"},
    {"resetTimeout of a new id", "wc.resetTimeout(1, @() log(\"n\"), \"n\")", {0, 1000}, "|n|"},
    {"delay 0 on a fresh record", "wc.setTimeout(0, @() log(\"z\"))", {0, 0}, "|z|"},
    {"delay 0 on an updated record", "wc.setTimeout(0, @() log(\"z\"))", {0}, "z|", true},
    {"negative delay", "wc.setTimeout(-5, @() log(\"z\"))", {0, 0}, "|z|"},
    {"a 1 s interval after 2.5 s fires once", "wc.setInterval(1, @() log(\"i\"))", {0, 2500, 500, 500}, "|i||i|"},
    {"interval 0 fires once", "wc.setInterval(0, @() log(\"p\"))", {0, 0, 0}, "|p||"},
    {"integer and float delays",
     "wc.setTimeout(1.5, @() log(\"f\"), 1); wc.setTimeout(2, @() log(\"i\"), 2)",
     {0, 1400, 200, 400},
     "||f|i|"},
    {"first handler clears the second",
     "wc.setTimeout(1, function() { log(\"a\"); wc.clearTimer(\"b\") }, \"a\")"
     "; wc.setInterval(1, @() log(\"b\"), \"b\")",
     {0, 1000, 1000},
     "|ab||"},
    {"handler re-arms its id through setTimeout",
     "function h() { log(\"h\"); wc.setTimeout(1, h) } wc.setTimeout(1, h)",
     {0, 1000, 1000},
     "|h|h|"},
    {"handler re-uses its id through setInterval",
     "function h() { log(\"h\"); try wc.setInterval(1, h) catch (e) log(e) } wc.setInterval(1, h)",
     {0, 1000},
     "|hDuplicate timer id|"},
    {"clearTimer of null and of an unknown id",
     "wc.setTimeout(1, @() log(\"t\")); wc.clearTimer(null)"
     "; wc.clearTimer(\"nothing\"); log(wc.clearTimer(5) == null)",
     {0, 1000},
     "true|t|"},
    {"clearTimer removes the last equal timer",
     "let h = @() log(\"h\"); wc.setTimeout(1, h, 1); wc.clearTimer(1)",
     {0, 1000},
     "||"},
    {"a failing handler does not stop the pass",
     "wc.defer(function named() { throw \"x\" }); wc.defer(@() log(\"b\"))"
     "; wc.setInterval(1, function failing() { throw \"y\" }); wc.setTimeout(1, @() log(\"t\"), 2)",
     {0, 1000, 1000},
     "b|t||"},
    {"sleep",
     "wc.sleep(1); wc.sleep(1.9); wc.sleep(0); try wc.sleep(\"x\") catch (e) log(e)",
     {},
     "Wrong argument type, expected 'integer', got 'string'"},
    {"parameter checks",
     "try wc.defer() catch (e) log(\"1\"); try wc.setTimeout(\"1\", @() null) catch (e) log(\"2\")"
     "; try wc.setTimeout(1) catch (e) log(\"3\"); try wc.defer(1) catch (e) log(\"4\")",
     {},
     "1234"},
};

TEST_F(KorvoWorkCycle, TimerSequences)
{
  for (const Row &row : rows)
  {
    clockNow = 1000;
    // A new VM for each row keeps timers, ids and logged text from leaking into the next one.
    WcVm vm("table");
    // Gives the record its first time stamp, so that a timer with delay 0 can fire in the first
    // counted pass instead of the second.
    if (row.warm) bindtarsel::korvo_workcycle_frame_update(vm.v);
    sqrat_test::errs.clear();
    std::string got;
    if (!vm.run(row.script))
      got = vm.err;
    else
    {
      // Output made by the script itself comes before the first bar. In the row "two ids" the
      // returned ids give "ab", the pass at 1000 adds "|", and the pass at 2000 adds "hh|".
      got = vm.out();
      for (int ms : row.steps)
      {
        clockNow += ms;
        bindtarsel::korvo_workcycle_frame_update(vm.v);
        got += vm.out() + "|";
      }
    }
    EXPECT_EQ(got, row.expected) << row.name;
    if (std::string(row.name) == "a failing handler does not stop the pass")
    {
      // The pass goes on after a throwing handler, but each failure must still be reported under
      // the function's name.
      EXPECT_NE(sqrat_test::errs.find("Failed to call squirrel function named\n"), std::string::npos);
      EXPECT_NE(sqrat_test::errs.find("Failed to call squirrel function failing\n"), std::string::npos);
    }
  }
}

TEST_F(KorvoWorkCycle, SkipUpdateAndClear)
{
  WcVm vm("skip");
  ASSERT_TRUE(vm.run("wc.setInterval(1, @() log(\"i\")); wc.defer(@() log(\"d\"))")) << vm.err;
  // The first pass runs the deferred call and takes the time stamp from which the interval is
  // measured.
  bindtarsel::korvo_workcycle_frame_update(vm.v);
  EXPECT_EQ(vm.out(), "d");
  clockNow += 5000;
  // Skipping moves the record's time forward without firing, so the 5 s are swallowed and the
  // update right after it finds nothing due.
  bindtarsel::korvo_workcycle_skip_update(vm.v);
  bindtarsel::korvo_workcycle_frame_update(vm.v);
  EXPECT_EQ(vm.out(), "");
  ASSERT_TRUE(vm.run("wc.defer(@() log(\"d\"))")) << vm.err;
  // Clearing drops the new deferred call and the interval too: 5 s later, when the interval would
  // be overdue, nothing is logged.
  bindtarsel::clear_workcycle_actions(vm.v);
  clockNow += 5000;
  bindtarsel::korvo_workcycle_frame_update(vm.v);
  EXPECT_EQ(vm.out(), "");
  // Still registered.
  ASSERT_TRUE(vm.run("wc.defer(@() log(\"again\"))")) << vm.err;
  bindtarsel::korvo_workcycle_frame_update(vm.v);
  EXPECT_EQ(vm.out(), "again");
  // Unknown VMs are left alone.
  bindtarsel::korvo_workcycle_frame_update(v);
  bindtarsel::korvo_workcycle_skip_update(v);
  bindtarsel::clear_workcycle_actions(v);
  bindtarsel::cleanup_korvo_workcycle_module(v);
}

TEST_F(KorvoWorkCycle, UnregisteredVmStillHooksTheIdleCycle)
{
  WcVm vm("gone");
  // Cleanup removes the record but leaves the script's wc table, so the functions can still be
  // called and have to notice the missing record themselves.
  bindtarsel::cleanup_korvo_workcycle_module(vm.v);
  EXPECT_FALSE(vm.run("wc.defer(@() null)"));
  EXPECT_EQ(vm.err, "VM is not registered");
  // The hook is in place even though the defer call just failed.
  EXPECT_TRUE(bindtarsel::workcycle_idle_hook_registered());
  EXPECT_FALSE(vm.run("wc.setTimeout(1, @() null)"));
  EXPECT_EQ(vm.err, "VM is not registered");
  // clearTimer differs from the other two: with no record there is nothing to remove, and it
  // succeeds quietly.
  EXPECT_TRUE(vm.run("wc.clearTimer(1)")) << vm.err;
}

TEST_F(KorvoWorkCycle, IdleCycleServesOnlyFlaggedRecords)
{
  WcVm idle("idle", true), manual("manual", false);
  for (WcVm *vm : {&idle, &manual}) ASSERT_TRUE(vm->run("wc.defer(@() log(\"d\"))")) << vm->err;
  // Runs the pass only for the VM bound with idle set to true. The other keeps its call queued
  // until its own frame update.
  perform_regular_actions_for_idle_cycle();
  EXPECT_EQ(idle.out(), "d");
  EXPECT_EQ(manual.out(), "");
  bindtarsel::korvo_workcycle_frame_update(manual.v);
  EXPECT_EQ(manual.out(), "d");
}

TEST_F(KorvoWorkCycle, NamesAndRebinding)
{
  formatted.clear();
  log_callback_t previous = debug_set_log_callback(format_log);
  {
    // A null and an empty name are both reported as '<unknown>', but the first VM is renamed
    // below, so only one such line is expected.
    WcVm unnamed(nullptr), empty("");
    // A second bind keeps the record's calls and takes the new flag and name; the module system refuses the
    // second module table.
    ASSERT_TRUE(unnamed.run("wc.defer(@() log(\"kept\"))")) << unnamed.err;
    kgs_assertion_handler_t previousAssert = kgs_assertion_handler;
    // The refused second module table raises an assertion; this handler returns false so that the
    // test goes on.
    kgs_assertion_handler = [](bool, const char *, int, const char *, const char *, const char *, const KorvoSafeArg *,
                               int) { return false; };
    bindtarsel::bind_korvo_workcycle(unnamed.modules.get(), true, "renamed");
    kgs_assertion_handler = previousAssert;
    // The VM was bound without the idle flag, so this pass reaches its call only if the second
    // bind switched the flag on.
    perform_regular_actions_for_idle_cycle();
    EXPECT_EQ(unnamed.out(), "kept");
  }
  // Restored only after the inner block, because the lines counted below are logged when the two
  // VMs are destroyed.
  debug_set_log_callback(previous);
  int unknown = 0, renamed = 0;
  for (const std::string &line : formatted)
  {
    unknown += line.find("name = '<unknown>', 0 deferred calls, 0 timers") != std::string::npos;
    renamed += line.find("name = 'renamed', 0 deferred calls, 0 timers") != std::string::npos;
  }
  EXPECT_EQ(unknown, 1);
  EXPECT_EQ(renamed, 1);
}

TEST_F(KorvoWorkCycle, BindFromAWorkerThread)
{
  WcVm vm;
  // Binding off the main thread creates the module table at once but leaves the registration as a
  // delayed action. The join comes first so that two threads never use the VM together.
  std::thread worker([&] { bindtarsel::bind_korvo_workcycle(vm.modules.get(), false, "worker"); });
  worker.join();
  vm.exposeModule();
  EXPECT_FALSE(vm.run("wc.defer(@() log(\"d\"))"));
  EXPECT_EQ(vm.err, "VM is not registered");
  // Runs the queued registration on the main thread. Before this the same defer call failed, after
  // it the call works.
  perform_delayed_actions();
  ASSERT_TRUE(vm.run("wc.defer(@() log(\"d\"))")) << vm.err;
  bindtarsel::korvo_workcycle_frame_update(vm.v);
  EXPECT_EQ(vm.out(), "d");
}

// More handlers than the firing list keeps inline, and a cleanup that logs what it releases.
TEST_F(KorvoWorkCycle, ManyTimersAndCleanup)
{
  formatted.clear();
  log_callback_t previous = debug_set_log_callback(format_log);
  {
    WcVm vm("many");
    // Creates 1000 timers with their index as id, the first 20 due after 1 s and the rest after
    // 100 s, along with 1000 deferred calls.
    ASSERT_TRUE(
        vm.run("for (local i = 0; i < 1000; i++) { let n = i; wc.setTimeout(i < 20 ? 1 : 100, @() log(n % 10), n)"
               "; wc.defer(@() null) }"))
        << vm.err;
    clockNow += 1; // the first update only records the time
    bindtarsel::korvo_workcycle_frame_update(vm.v);
    clockNow += 1000;
    bindtarsel::korvo_workcycle_frame_update(vm.v);
    // The 20 short timers fire in the order they were set, and n % 10 runs through the digits
    // twice.
    EXPECT_EQ(vm.out(), "0123456789"
                        "0123456789");
    // The earlier deferred calls ran in the first update, so 1000 new ones are queued for the
    // cleanup to report beside the 1000 - 20 = 980 timers still waiting.
    ASSERT_TRUE(vm.run("for (local i = 0; i < 1000; i++) wc.defer(@() null)")) << vm.err;
  }
  debug_set_log_callback(previous);
  ASSERT_FALSE(formatted.empty());
  EXPECT_NE(formatted.back().find("name = 'many', 1000 deferred calls, 980 timers"), std::string::npos)
      << formatted.back();
}

// A record left when the VM is closed and the process ends is dropped without touching the closed VM.
TEST_F(KorvoWorkCycle, RecordsLeftAtExitAreDropped)
{
  // The check needs a real process end, so a child does the work and the parent only looks at how
  // it ended.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0)
  {
    SqModulesFolderAccess access({"/nonexistent"});
    HSQUIRRELVM vm = open_vm();
    auto *modules = new SqModules(vm, &access);
    bindtarsel::bind_korvo_workcycle(modules, true, "left");
    for (const auto &[name, exports] : modules->nativeModules)
      if (name == "korvo.workcycle") Sqrat::RootTable(vm).SetValue("wc", exports);
    const char *src = "for (local i = 0; i < 100; i++) { ::wc.setTimeout(1, @() null, i); ::wc.defer(@() null) }";
    // The exit code tells the failures apart: 3 if the script did not compile, 4 if it failed
    // while running, 0 if both went well.
    int status = 3;
    if (SQ_SUCCEEDED(sq_compile(vm, src, SQInteger(strlen(src)), "exit.nut", SQTrue)))
    {
      sq_pushroottable(vm);
      status = SQ_SUCCEEDED(sq_call(vm, 1, SQFalse, SQTrue)) ? 0 : 4;
    }
    Sqrat::RootTable(vm).SetValue("wc", Sqrat::Object());
    delete modules;
    // The VM is closed without the module cleanup on purpose, so the record with its 100 timers
    // and 100 deferred calls outlives it.
    sq_close(vm);
    // exit runs the destructors of static objects, which _exit would skip, and the leftover record
    // has to survive that stage.
    exit(status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal, for example by a crash during exit, makes WIFEXITED false and
  // fails the test.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
} // namespace
