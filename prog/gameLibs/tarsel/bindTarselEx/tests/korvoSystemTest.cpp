// korvo.system in a host that sets the process's argument list and installs the exit hook itself.
#include "../../../../1stPartyLibs/tarsel/tarsel/sqrat/tests/sqratTestVm.h"
#include <bindTarselEx/sqKorvoSystem.h>
#include <bindTarselEx/sqratDataBlock.h>
#include <bindTarselEx/sqratKorvoMath.h>
#include <debug/kor_kernelHooks.h>
#include <ioSys/kor_dataBlock.h>
#include <sqmodules.h>
#include <startup/kor_argv.h>

#include <memory>

namespace
{
std::vector<int> exitCodes;
// Stands in for the host's exit hook and only notes the code, so the test process carries on after
// a script calls exit.
void record_exit(int code)
{
  exitCodes.push_back(code);
}

// The arguments back to back, as the system passes them.
char argBlock[] = "prog\0-foo:1\0--foo=2\0/foo\0"
                  "3\0-bar";

// Registers korvo.system in a fresh module set for each test and exposes it to scripts as S. The
// argument list and the exit hook belong to the process, so the first is set only once and the
// second is cleared after each test.
class KorvoSystem : public sqrat_test::VmTest
{
protected:
  void SetUp() override
  {
    if (!kgs_argv)
    {
      char *args[6];
      char *p = argBlock;
      for (char *&a : args)
      {
        a = p;
        // Steps over the text and its terminating zero: from "prog" the pointer moves 5 bytes and
        // lands on "-foo:1". The six pointers must match the six strings in argBlock.
        p += strlen(p) + 1;
      }
      kgs_init_argv(6, args);
    }
    VmTest::SetUp();
    modules = std::make_unique<SqModules>(v, &access);
    bindtarsel::register_korvo_system(modules.get());
    for (const auto &[name, exports] : modules->nativeModules)
      if (name == "korvo.system") Sqrat::RootTable(v).SetValue("S", exports);
    exitCodes.clear();
  }
  void TearDown() override
  {
    // The hook is process-wide, and ExitGoesToTheHookOrTheLog expects to start without one.
    bindtarsel::set_sq_exit_function_ptr(nullptr);
    Sqrat::RootTable(v).SetValue("S", Sqrat::Object());
    modules.reset();
    VmTest::TearDown();
  }
  SqModulesFolderAccess access{{"/nonexistent"}};
  std::unique_ptr<SqModules> modules;
};

TEST_F(KorvoSystem, ArgumentLookups)
{
  // The name foo is found in three spellings: -foo:1, --foo=2, and /foo with its value 3 as the
  // next argument. A last argument without a value, such as -bar, gives an empty string, while an
  // absent name gives null or an empty array.
  ASSERT_TRUE(run(R"(
    assert(S.argv.len() == 6 && S.argv[0] == "prog" && S.argv[5] == "-bar")
    assert(S.get_arg_value_by_name("foo") == "1")
    let all = S.get_all_arg_values_by_name("foo")
    assert(all.len() == 3 && all[0] == "1" && all[1] == "2" && all[2] == "3")
    assert(S.get_arg_value_by_name("bar") == "")
    assert(S.get_arg_value_by_name("baz") == null)
    assert(S.get_all_arg_values_by_name("baz").len() == 0)
  )")) << err;
  EXPECT_FALSE(run("S.argv[0] = \"x\"")) << err;
  EXPECT_EQ(err, "trying to modify immutable 'array'");
}

TEST_F(KorvoSystem, ExitGoesToTheHookOrTheLog)
{
  ASSERT_TRUE(run("assert(S.exit(3) == null)")) << err;
  EXPECT_TRUE(exitCodes.empty());
  // The log keeps the unformatted text, hence the %d in place of the 3.
  EXPECT_EQ(lastLog(), "korvo.system.exit(%d) called but sq_exit_function_ptr not set");

  sqrat_test::logLines.clear();
  bindtarsel::set_sq_exit_function_ptr(record_exit);
  // The hook returns here, so the script must run on past S.exit and finish without an error.
  ASSERT_TRUE(run("S.exit(3); ::after <- true")) << err;
  EXPECT_EQ(exitCodes, std::vector<int>{3});
  EXPECT_TRUE(sqrat_test::logLines.empty());

  bindtarsel::set_sq_exit_function_ptr(nullptr);
  ASSERT_TRUE(run("S.exit(-1)")) << err;
  // The list still holds only the first code, so -1 did not reach the removed hook.
  EXPECT_EQ(exitCodes, std::vector<int>{3});
}
} // namespace

namespace
{
DataBlock settingsBlock;
DataBlock *test_settings()
{
  return &settingsBlock;
}
DataBlock *no_settings()
{
  return nullptr;
}

// kgs_get_settings through the accessor in force at registration, as a DataBlock instance that borrows the block.
class KorvoSystemSettings : public sqrat_test::VmTest
{
protected:
  void SetUp() override
  {
    VmTest::SetUp();
    previous = kgs_get_settings;
    // The block is shared by the tests and one of them changes lang to German, so the value is set
    // again each time.
    settingsBlock.setStr("lang", "English");
  }
  void TearDown() override
  {
    kgs_get_settings = previous;
    Sqrat::RootTable(v).SetValue("S", Sqrat::Object());
    modules.reset();
    VmTest::TearDown();
  }
  // Kept out of SetUp because the accessor is captured at registration: a test must set
  // kgs_get_settings first and call this afterwards. The DataBlock class is bound before the
  // system module that hands out its instances.
  void registerModules()
  {
    modules = std::make_unique<SqModules>(v, &access);
    bindtarsel::sqrat_bind_korvo_math(modules.get());
    bindtarsel::sqrat_bind_datablock(modules.get(), false);
    bindtarsel::register_korvo_system(modules.get());
    for (const auto &[name, exports] : modules->nativeModules)
      if (name == "korvo.system") Sqrat::RootTable(v).SetValue("S", exports);
  }
  DataBlock *(*previous)() = nullptr;
  SqModulesFolderAccess access{{"/nonexistent"}};
  std::unique_ptr<SqModules> modules;
};

TEST_F(KorvoSystemSettings, OneInstanceWhileItLives)
{
  kgs_get_settings = test_settings;
  registerModules();
  kgs_get_settings = no_settings; // later changes of the accessor are not seen
  // While a is alive, a second call must return the same instance, which the == checks.
  ASSERT_TRUE(run(R"(
    let a = S.kgs_get_settings()
    assert(a == S.kgs_get_settings())
    assert(a.getStr("lang", "") == "English")
    a.setStr("lang", "German")
  )")) << err;
  // The script wrote through its instance into the C++ block itself, not into a copy.
  EXPECT_STREQ(settingsBlock.getStr("lang", ""), "German");
  // The instance borrows the block: dropping it leaves the block alone.
  ASSERT_TRUE(run("assert(S.kgs_get_settings().getStr(\"lang\", \"\") == \"German\")")) << err;
  EXPECT_FALSE(run("S.kgs_get_settings(1)"));
}

TEST_F(KorvoSystemSettings, NullWithoutABlock)
{
  kgs_get_settings = no_settings;
  registerModules();
  ASSERT_TRUE(run("assert(S.kgs_get_settings() == null)")) << err;
}
} // namespace
