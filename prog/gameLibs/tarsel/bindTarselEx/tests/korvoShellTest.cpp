// korvo.shell in a VM whose PATH starts with a recording xdg-open: what each started program saw, what is refused,
// what is only logged, and that no child is left a zombie.
#include "../../../../1stPartyLibs/tarsel/tarsel/sqrat/tests/sqratTestVm.h"
#include <bindTarselEx/sqKorvoShell.h>
#include <debug/kor_assert.h>
#include <kor_testSupport.h>
#include <sqmodules.h>

#include <chrono>
#include <dirent.h>
#include <memory>
#include <thread>
#include <unistd.h>

namespace
{
// Writes argv (one per line), the working folder and the loader variables to $RECORD_DIR/$SHELL_TAG, atomically.
const char recorderScript[] = R"SH(#!/bin/sh
out="$RECORD_DIR/$SHELL_TAG"
{
  printf 'argc=%s\n' "$#"
  for a in "$@"; do printf 'arg=%s\n' "$a"; done
  printf 'cwd=%s\n' "$(pwd)"
  printf 'preload=%s\n' "${LD_PRELOAD-<unset>}"
  printf 'libpath=%s\n' "${LD_LIBRARY_PATH-<unset>}"
} > "$out.tmp" && mv "$out.tmp" "$out"
)SH";

int assertionCount = 0;
bool count_assertion(bool, const char *, int, const char *, const char *, const char *, const KorvoSafeArg *, int)
{
  assertionCount++;
  return false;
}

class KorvoShell : public sqrat_test::VmTest
{
protected:
  void SetUp() override
  {
    VmTest::SetUp();
    bin = dir.file("bin");
    records = dir.file("records");
    work = dir.file("work dir");
    recorder = bin + "/recorder";
    write_file(bin + "/xdg-open", recorderScript);
    write_file(recorder, recorderScript);
    ASSERT_EQ(chmod((bin + "/xdg-open").c_str(), 0755), 0);
    ASSERT_EQ(chmod(recorder.c_str(), 0755), 0);
    write_file(records + "/.keep", "");
    write_file(work + "/.keep", "");
    savedPath = getenv("PATH");
    setenv("PATH", (bin + ":" + savedPath).c_str(), 1);
    setenv("RECORD_DIR", records.c_str(), 1);
    setenv("LD_PRELOAD", "", 1);
    setenv("LD_LIBRARY_PATH", "/nowhere", 1);
    modules = std::make_unique<SqModules>(v, &access);
    bindtarsel::register_korvo_shell(modules.get());
    for (const auto &[name, exports] : modules->nativeModules)
      if (name == "korvo.shell") Sqrat::RootTable(v).SetValue("shell", exports);
  }
  void TearDown() override
  {
    setenv("PATH", savedPath.c_str(), 1);
    unsetenv("RECORD_DIR");
    unsetenv("SHELL_TAG");
    unsetenv("LD_PRELOAD");
    unsetenv("LD_LIBRARY_PATH");
    Sqrat::RootTable(v).SetValue("shell", Sqrat::Object());
    modules.reset();
    VmTest::TearDown();
  }

  // Runs shell.shell_execute(table) with children tagged `tag`; false with err on a script error.
  bool execute(const std::string &tag, const std::string &table)
  {
    setenv("SHELL_TAG", tag.c_str(), 1);
    return run(("shell.shell_execute(" + table + ")").c_str());
  }

  // The record of the child tagged `tag`, waited for at most 20 s.
  std::string record(const std::string &tag)
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!file_exists(records + "/" + tag) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return read_file(records + "/" + tag);
  }

  int recordCount()
  {
    int n = 0;
    DIR *d = opendir(records.c_str());
    while (dirent *e = d ? readdir(d) : nullptr)
      if (e->d_name[0] != '.') n++;
    if (d) closedir(d);
    return n;
  }

  std::string cwd()
  {
    char buf[4096];
    return getcwd(buf, sizeof(buf)) ? buf : "";
  }

  TempDir dir;
  std::string bin, records, work, recorder, savedPath;
  SqModulesFolderAccess access{{"/nonexistent"}};
  std::unique_ptr<SqModules> modules;
};

std::string expected(const std::vector<std::string> &args, const std::string &cwd, bool loaderVars)
{
  std::string text = "argc=" + std::to_string(args.size()) + "\n";
  for (const std::string &a : args) text += "arg=" + a + "\n";
  text += "cwd=" + cwd + "\n";
  text += loaderVars ? "preload=\nlibpath=/nowhere\n" : "preload=<unset>\nlibpath=<unset>\n";
  return text;
}

TEST_F(KorvoShell, OpensExploresAndStarts)
{
  ASSERT_TRUE(execute("url", "{file = \"https://example.com/a b\"}")) << err;
  EXPECT_EQ(record("url"), expected({"https://example.com/a b"}, cwd(), false));

  // A verb that is not a string keeps "open"; force_sync and hidden change nothing.
  ASSERT_TRUE(execute("cmd5", "{cmd = 5, file = \"doc\", params = \"p q\", force_sync = false, hidden = true}")) << err;
  EXPECT_EQ(record("cmd5"), expected({"doc", "p q"}, cwd(), false));

  ASSERT_TRUE(execute("explore", "{cmd = \"explore\", dir = \"" + work + "\"}")) << err;
  EXPECT_EQ(record("explore"), expected({work}, cwd(), false));

  // "open" with only a folder passes an empty file and runs in that folder.
  ASSERT_TRUE(execute("openDir", "{cmd = \"open\", dir = \"" + work + "\"}")) << err;
  EXPECT_EQ(record("openDir"), expected({""}, work, false));

  // "start" runs the program itself with its parameters as one argument and the loader variables kept.
  ASSERT_TRUE(execute("start", "{cmd = \"start\", file = \"" + recorder + "\", params = \"two words\", dir = \"" +
                                   work + "\", hidden = 1}"))
      << err;
  EXPECT_EQ(record("start"), expected({"two words"}, work, true));
}

TEST_F(KorvoShell, RefusesLogsAndStartsNothing)
{
  EXPECT_FALSE(execute("empty", "{}"));
  EXPECT_EQ(err, "file or/and dir should be set!");
  EXPECT_FALSE(execute("emptyCmd", "{cmd = \"\", file = \"x\"}"));
  EXPECT_EQ(err, "cmd should be set!");
  EXPECT_FALSE(run("shell.shell_execute(\"x\")"));
  EXPECT_FALSE(run("shell.shell_execute()"));

  for (const char *verb : {"print", "Open"})
  {
    sqrat_test::logLines.clear();
    ASSERT_TRUE(execute(verb, std::string("{cmd = \"") + verb + "\", file = \"x\"}")) << err;
    EXPECT_EQ(lastLog(), "unsupported: shell_execute(%s, %s, %s, %s)") << verb;
  }

  assertionCount = 0;
  kgs_assertion_handler_t previous = kgs_assertion_handler;
  kgs_assertion_handler = count_assertion;
  bool ok = execute("wide", "{file = \"x\", convert_to_wide_string = true}");
  kgs_assertion_handler = previous;
  EXPECT_TRUE(ok) << err;
  EXPECT_EQ(assertionCount, 1);

  sqrat_test::logLines.clear();
  ASSERT_TRUE(execute("missing", "{cmd = \"start\", file = \"" + dir.file("no such program") + "\"}")) << err;
  EXPECT_EQ(lastLog(), "shell_execute: can't start %s: %s");

  // A child started after all of the above is the only one that ever wrote.
  ASSERT_TRUE(execute("last", "{file = \"last\"}")) << err;
  EXPECT_FALSE(record("last").empty());
  EXPECT_EQ(recordCount(), 1);
}

TEST_F(KorvoShell, LeavesNoZombie)
{
  for (int i = 0; i < 5; i++) ASSERT_TRUE(execute("z" + std::to_string(i), "{file = \"z\"}")) << err;
  for (int i = 0; i < 5; i++) EXPECT_FALSE(record("z" + std::to_string(i)).empty());
  const std::string ps = "ps --ppid " + std::to_string(getpid()) + " -o stat= | grep -c '^Z' || true";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string zombies;
  while ((zombies = run_command(ps)) != "0\n" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(zombies, "0\n");
}

TEST(KorvoShellWide, ConvertsUtf8)
{
  EXPECT_EQ(bindtarsel::utf8_to_wstring("a\xC3\xA9\xE2\x82\xAC"), std::wstring(L"a\u00E9\u20AC"));
  EXPECT_EQ(bindtarsel::utf8_to_wstring(""), std::wstring());
}
} // namespace
