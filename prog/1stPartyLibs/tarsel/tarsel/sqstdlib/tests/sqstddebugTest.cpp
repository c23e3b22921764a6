// The default script watchdog under an injected clock, and its installation beside a host's own hook.
#include "scriptEval.h"

#include <sqstddebug.h>

#include <gtest/gtest.h>

namespace
{
SQUnsignedInteger32 now_ms;

SQUnsignedInteger32 fake_clock()
{
  return now_ms;
}

// Advances the clock by 10 ms and asks the VM's watchdog hook, as the interpreter's periodic check would; true
// once the hook reports a time-out.
SQInteger tick(HSQUIRRELVM v)
{
  now_ms += 10;
  SQ_WATCHDOG_HOOK hook = sq_set_watchdog_hook(v, nullptr);
  sq_set_watchdog_hook(v, hook);
  sq_pushbool(v, hook && !hook(v, false));
  return 1;
}

bool other_hook(HSQUIRRELVM, bool)
{
  return true;
}

struct InjectedClock
{
  InjectedClock(SQUnsignedInteger32 start)
  {
    now_ms = start;
    sqstd_set_watchdog_clock(fake_clock);
  }
  ~InjectedClock() { sqstd_set_watchdog_clock(nullptr); }
};
} // namespace

TEST(SqStdDebug, WatchdogFiresOnABusyLoopAfterTheTimeout)
{
  InjectedClock clock(0xFFFFFF00u); // the 32-bit clock wraps during the run
  ScriptVm vm;
  sq_pushroottable(vm.v);
  sq_pushstring(vm.v, "tick", -1);
  sq_newclosure(vm.v, tick, 0);
  sq_newslot(vm.v, -3, SQFalse);
  sq_poptop(vm.v);

  const char *loop = "local n = 0\nwhile (!::tick()) n++\nreturn n";
  // no time-out: the loop is bounded by the test instead
  EXPECT_EQ(vm.run("::set_script_watchdog_timeout_msec(0)\nlocal n = 0\nwhile (n < 50 && !::tick()) n++\nreturn n"),
            "50");
  EXPECT_EQ(vm.run(std::string("::set_script_watchdog_timeout_msec(100)\n") + loop), "10");
  // the alarm moved the last kick: the next comes a full time-out later
  EXPECT_EQ(vm.run(loop), "10");
  // a kick in the middle restarts the count
  EXPECT_EQ(vm.run("for (local i = 0; i < 5; i++) ::tick()\n::script_watchdog_kick()\nlocal n = 0\n"
                   "while (!::tick()) n++\nreturn n"),
            "10");
}

TEST(SqStdDebug, RegistrationKeepsAHostHook)
{
  HSQUIRRELVM v = sq_open(1024);
  sq_set_watchdog_hook(v, other_hook);
  sq_newtable(v);
  sqstd_register_debuglib(v);
  EXPECT_EQ(sq_set_watchdog_hook(v, nullptr), other_hook);
  sq_newtable(v);
  sqstd_register_debuglib(v);
  EXPECT_EQ(sq_set_watchdog_hook(v, nullptr), default_tarsel_watchdog_hook);
  sq_close(v);
}
