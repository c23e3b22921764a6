// Hangs: a downloader release past the watchdog's 60 s ends the process with exit code 100; a main loop blocked past
// its 30 s is a crash reported as a hang.
#include "launcherRun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <thread>

TEST(ShellHang, ReleaseOverSixtySeconds)
{
  LauncherFolder folder(demo_ui(), true, true, true);
  LauncherRun run(folder.exe(), {"-copy_log_to_stdout"}, {"SKYDECK_TEST_RELEASE_MS=100000"});
  ASSERT_TRUE(run.waitLog("Message loop started")) << run.logText();
  ASSERT_TRUE(run.closeWindow());
  ASSERT_TRUE(run.waitLog("Stopping zeload..."));
  EXPECT_EQ(run.wait(90), 100) << run.stdoutText();
  const std::string out = run.stdoutText();
  EXPECT_NE(out.find("Process terminated"), std::string::npos) << out;
  EXPECT_EQ(out.find("Exit with code"), std::string::npos);
}

// A script that blocks the main loop for longer than the watchdog's 30 s: the crash sender gets a dump marked as a
// hang, and the process ends with code 1 (the crash clean-up runs on the watchdog's own thread).
TEST(ShellHang, BlockedMainLoopIsReportedAsAHang)
{
  UiFiles ui = demo_ui();
  ui["script.nut"] = "let { time } = require(\"datetime\")\n"
                     "getroottable().on3SecTick <- function() { let t = time(); while (time() - t < 50) {} }\n";
  LauncherFolder folder(ui);
  write_file(folder.dir.file("bpreport"), "#!" + std::string(SYSTEM_PYTHON) +
                                              "\nimport os, sys\n"
                                              "path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "
                                              "'sender.args')\n"
                                              "with open(path + '.tmp', 'w') as f:\n"
                                              "    f.write('\\n'.join(sys.argv[1:]) + '\\n')\n"
                                              "os.rename(path + '.tmp', path)\n");
  chmod(folder.dir.file("bpreport").c_str(), 0755);
  LauncherRun run(folder.exe(), {"-copy_log_to_stdout"});
  ASSERT_TRUE(run.waitLog("Message loop started")) << run.logText();
  EXPECT_EQ(run.wait(90), 1) << run.stdoutText();
  // The sender runs on after the launcher has ended.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!file_exists(folder.dir.file("sender.args")) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string args = "\n" + read_file(folder.dir.file("sender.args"));
  EXPECT_NE(args.find("\n--Hang\n1\n"), std::string::npos) << args;
}
