// korvo.debug, korvo.memtrace and korvo.perf in a VM whose log lines are captured with their level and arguments.
#include "../../../../1stPartyLibs/tarsel/tarsel/sqrat/tests/sqratTestVm.h"
#include <bindTarselEx/sqratKorvoLogSys.h>
#include <sqmodules.h>

#include <memory>

namespace
{
// Records what scripts write to the log and checks it line by line. capture() is installed as the
// log callback and stores each line as a Line in the shared list, with the format kept apart from
// the arguments, so that a test can tell a message passed as data from one used as a format. SetUp
// empties the list, and a test empties it again before it counts from a later point.
struct Line
{
  int level;
  std::string fmt, args;
};
std::vector<Line> lines;

int capture(int level, const char *fmt, const void *args, int count, const char *, int)
{
  // Fatal lines are not recorded, and they alone get the answer 1.
  if (level == LOGLEVEL_FATAL) return 1;
  const KorvoSafeArg *a = static_cast<const KorvoSafeArg *>(args);
  std::string joined;
  // Only string arguments are read, as value.s holds text for no other type. The others leave an
  // empty place: "x" followed by a number gives "x|".
  for (int i = 0; i < count; i++)
    joined += std::string(i ? "|" : "") + (a[i].varType == KorvoSafeArg::TYPE_STR && a[i].value.s ? a[i].value.s : "");
  lines.push_back({level, fmt, joined});
  return 0;
}

class KorvoLogSys : public sqrat_test::VmTest
{
protected:
  void SetUp() override
  {
    VmTest::SetUp();
    // Installed after the base SetUp, so that this callback is the one left in place.
    debug_set_log_callback(capture);
    lines.clear();
    modules = std::make_unique<SqModules>(v, &access);
    bindtarsel::sqrat_bind_korvo_logsys(modules.get(), false);
    // Skips the six characters of "korvo.", so korvo.debug becomes the global debug.
    for (const auto &[name, exports] : modules->nativeModules)
      if (name == "korvo.debug" || name == "korvo.memtrace" || name == "korvo.perf")
        Sqrat::RootTable(v).SetValue(name.c_str() + 6, exports);
  }
  void TearDown() override
  {
    // The globals are cleared while the VM and the modules that own the exports still exist.
    for (const char *name : {"debug", "memtrace", "perf"}) Sqrat::RootTable(v).SetValue(name, Sqrat::Object());
    modules.reset();
    VmTest::TearDown();
  }
  SqModulesFolderAccess access{{"/nonexistent"}};
  std::unique_ptr<SqModules> modules;
};

TEST_F(KorvoLogSys, LogerrWritesOneErrorLineWithTheCallStack)
{
  // Standard output is captured as well, to show that the error goes to the log alone.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(run("function inner() { debug.logerr(\"x\") }\ninner()")) << err;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LOGLEVEL_ERR);
  EXPECT_EQ(lines[0].fmt, "[SQ]: %s\n%s");
  // The message is the first argument and the call stack the second, so the joined text starts
  // with "x|" and names the calling function after it.
  EXPECT_EQ(lines[0].args.rfind("x|", 0), 0u) << lines[0].args;
  EXPECT_NE(lines[0].args.find("inner"), std::string::npos) << lines[0].args;
}

TEST_F(KorvoLogSys, DebugLogsItsTextAsAnArgument)
{
  // The text holds format marks on purpose. It must arrive unchanged as the argument of "%s"; used
  // as the format itself, it would ask for arguments that nobody passed.
  ASSERT_TRUE(run("debug.debug(\"%d %s\")")) << err;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, KOR_LOG_TAG('S', 'Q', 'R', 'L'));
  EXPECT_EQ(lines[0].fmt, "%s");
  EXPECT_EQ(lines[0].args, "%d %s");

  EXPECT_FALSE(run("debug.debug(5)"));
  EXPECT_EQ(err, "Wrong argument type, expected 'string', got 'integer'");

  lines.clear();
  ASSERT_TRUE(run("debug.console_print(\"x\")")) << err;
  EXPECT_TRUE(lines.empty());

  ASSERT_TRUE(run("debug.screenlog(\"s\")")) << err;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LOGLEVEL_DEBUG);
  EXPECT_EQ(lines[0].fmt, "VISUALLOG: %s");
  EXPECT_EQ(lines[0].args, "s");
}

TEST_F(KorvoLogSys, DumpStackRestoresBothPrintFunctions)
{
  // Both print functions are noted first, because the dump must leave the VM with the same ones.
  SQPRINTFUNCTION print = sq_getprintfunc(v), error = sq_geterrorfunc(v);
  ASSERT_TRUE(run("function inner() { debug.debug_dump_stack() }\ninner()")) << err;
  EXPECT_EQ(sq_getprintfunc(v), print);
  EXPECT_EQ(sq_geterrorfunc(v), error);
  ASSERT_FALSE(lines.empty());
  std::string all;
  // The stack can be spread over several log lines, so they are joined before the search for the
  // function name.
  for (const Line &l : lines)
  {
    EXPECT_EQ(l.level, KOR_LOG_TAG('S', 'Q', 'R', 'L'));
    all += l.args + "\n";
  }
  EXPECT_NE(all.find("inner"), std::string::npos) << all;
  // Nothing of the dump may reach the script's normal output.
  EXPECT_EQ(sqrat_test::out, "");
}

TEST_F(KorvoLogSys, MemtraceAndPerf)
{
  EXPECT_FALSE(run("memtrace.is_tarsel_object_larger_than({}, 0)"));
  EXPECT_EQ(err, "size limit must be positive, got 0");
  // set_huge_alloc_threshold returns the value it replaces. The second call therefore gives back 1
  // << 20 = 1048576 and at the same time restores the first threshold.
  ASSERT_TRUE(run(R"(
    assert(memtrace.is_tarsel_object_larger_than({a = "some text"}, 1))
    assert(typeof memtrace.get_tarsel_object_size([1, 2]).size == "integer")
    assert(typeof memtrace.get_tarsel_object_size_as_string([1, 2]) == "string")
    let first = memtrace.set_huge_alloc_threshold(1 << 20)
    assert(memtrace.set_huge_alloc_threshold(first) == 1 << 20)
    assert(typeof memtrace.get_memory_allocated_kb() == "integer")
    assert(perf.get_avg_cpu_only_cycle_time_usec() == 0.0)
    assert(perf.reset_summed_cpu_only_cycle_time() == null)
  )")) << err;
  lines.clear();
  ASSERT_TRUE(
      run("memtrace.reset_all(); memtrace.reset_cur_vm(); memtrace.dump_cur_vm(3); memtrace.dump_all(\"f\", 3)"))
      << err;
  // Each of the four calls writes exactly one line, at error level.
  ASSERT_EQ(lines.size(), 4u);
  for (const Line &l : lines) EXPECT_EQ(l.level, LOGLEVEL_ERR) << l.fmt;
}
} // namespace
