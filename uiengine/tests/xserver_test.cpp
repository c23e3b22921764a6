// The test processes' own X server: it holds its display's lock file, and its socket path leads to it from a network
// namespace of its own, where the abstract socket of the display is out of reach (as for a launcher that
// testing/inNetns.sh runs).
#include "uiHost.h"

#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>

TEST(TestXServer, HoldsItsDisplaysLockAndItsSocketPathLeadsToIt)
{
  const char *display = getenv("DISPLAY");
  ASSERT_TRUE(display && display[0] == ':') << (display ? display : "no DISPLAY");
  const std::string number = display + 1;
  const int holder = atoi(read_file("/tmp/.X" + number + "-lock").c_str());
  ASSERT_GT(holder, 0) << "no lock file for display " << display;
  char exe[4096] = {};
  ASSERT_GT(readlink(("/proc/" + std::to_string(holder) + "/exe").c_str(), exe, sizeof(exe) - 1), 0);
  EXPECT_EQ(std::string(exe).substr(std::string(exe).rfind('/') + 1), "Xvfb") << exe;

  // The screen saver's times of this server, set here, read back through the socket path.
  const std::string times = std::to_string(1000 + getpid() % 30000) + " " + std::to_string(77);
  int status = -1;
  run_command("xset s " + times, &status);
  ASSERT_EQ(status, 0);
  const std::string seen = run_command(std::string(IN_NETNS) + " xset q 2>&1");
  if (seen.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << seen;
  EXPECT_NE(seen.find("timeout:  " + times.substr(0, times.find(' '))), std::string::npos) << seen;
  EXPECT_NE(seen.find("cycle:  77"), std::string::npos) << seen;
}
