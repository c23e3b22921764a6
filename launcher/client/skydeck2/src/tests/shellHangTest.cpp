// A downloader release that hangs past the watchdog's 60 s: the process ends with exit code 100.
#include "launcherRun.h"

#include <gtest/gtest.h>

TEST(ShellHang, ReleaseOverSixtySeconds)
{
  LauncherFolder folder(demo_ui());
  LauncherRun run(folder.exe(), {"-copy_log_to_stdout"}, {"SKYDECK_TEST_RELEASE_MS=100000"});
  ASSERT_TRUE(run.waitLog("Message loop started")) << run.logText();
  ASSERT_TRUE(run.closeWindow());
  ASSERT_TRUE(run.waitLog("Downloader stand-in: free"));
  EXPECT_EQ(run.wait(90), 100) << run.stdoutText();
  const std::string out = run.stdoutText();
  EXPECT_NE(out.find("Process terminated"), std::string::npos) << out;
  EXPECT_EQ(out.find("Exit with code"), std::string::npos);
}
