// Tests of the system id and the watchdog: id files, a watchdog that is pinged, paused or raised, and child
// processes whose watchdog fires.
#include "testUtil.h"

#include <zenmo2/zeSystem.h>
#include <zenmo2/zeWatchdog.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace
{
const std::regex ID_PATTERN("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$");
} // namespace

TEST(ZeSystemId, CreatesAdoptsAndReplaces)
{
  EXPECT_EQ(ZeSystem::getSystemId(), "unknown_");
  TempDir dir;
  ASSERT_TRUE(ZeSystem::setSystemIdPath(ZePath(dir / "id")));
  std::string id = read_file(dir / "id");
  EXPECT_TRUE(std::regex_match(id, ID_PATTERN)) << id;
  EXPECT_EQ(ZeSystem::getSystemId(), "unknown_" + id);

  ASSERT_TRUE(ZeSystem::setSystemIdPath(ZePath(dir / "other")));
  EXPECT_NE(read_file(dir / "other"), id);

  const std::string kept = "0F3A91C2-44B0-7E15-A9D3-5C6E7F801234";
  write_file(dir / "kept", kept);
  ASSERT_TRUE(ZeSystem::setSystemIdPath(ZePath(dir / "kept")));
  EXPECT_EQ(read_file(dir / "kept"), kept);
  EXPECT_EQ(ZeSystem::getSystemId(), "unknown_" + kept);

  // A file that holds no id is given a new one.
  for (const std::string &bad : {std::string(), kept + "\n", std::string("0f3a91c2-44b0-7e15-a9d3-5c6e7f801234"),
                                 std::string("0F3A91C2044B0-7E15-A9D3-5C6E7F801234"), std::string(36, 'A')})
  {
    write_file(dir / "bad", bad);
    ASSERT_TRUE(ZeSystem::setSystemIdPath(ZePath(dir / "bad"))) << bad;
    std::string fresh = read_file(dir / "bad");
    EXPECT_TRUE(std::regex_match(fresh, ID_PATTERN)) << bad;
    EXPECT_EQ(ZeSystem::getSystemId(), "unknown_" + fresh);
  }

  // A folder that doesn't exist: refused, the previous file still answers.
  std::string before = ZeSystem::getSystemId();
  EXPECT_FALSE(ZeSystem::setSystemIdPath(ZePath(dir / "none/id")));
  EXPECT_EQ(ZeSystem::getSystemId(), before);

  // A file spoilt after it was adopted no longer counts.
  write_file(dir / "bad", "spoilt");
  EXPECT_EQ(ZeSystem::getSystemId(), "unknown_");
}

namespace
{
ZeEvent *timeWrapSeen = nullptr;
std::string timeWrapLine;

void watchLog(const char *line)
{
  if (strstr(line, "Unexpected time wrap") && timeWrapSeen && !timeWrapSeen->check())
  {
    timeWrapLine = line;
    timeWrapSeen->set();
  }
}

// Installs watchLog for a test's scope.
struct TimeWrapWatch
{
  ZeEvent seen;
  ZeDebug::DebugFn old;
  TimeWrapWatch()
  {
    timeWrapSeen = &seen;
    old = ZeDebug::redirectDebug(&watchLog);
  }
  ~TimeWrapWatch()
  {
    ZeDebug::redirectDebug(old);
    timeWrapSeen = nullptr;
  }
};
} // namespace

// A watchdog that fires ends this test process, which fails the test.
TEST(ZeWatchdog, PingedNeverFires)
{
  ZeWatchdog watchdog(1);
  ASSERT_TRUE(watchdog.start());
  for (int i = 0; i < 6; i++)
  {
    watchdog.pingEvent.set();
    EXPECT_FALSE(watchdog.expiredEvent.wait(250));
  }
}

TEST(ZeWatchdog, RaisedTimeOutKeepsQuiet)
{
  ZeWatchdog watchdog(1);
  watchdog.timeoutMs = 60000;
  ASSERT_TRUE(watchdog.start());
  EXPECT_FALSE(watchdog.expiredEvent.wait(1600));
}

TEST(ZeWatchdog, ResumedWithoutPingSeesATimeWrap)
{
  TimeWrapWatch watch;
  ZeWatchdog watchdog(1);
  ASSERT_TRUE(watchdog.start());
  watchdog.enabledEvent.reset();
  EXPECT_FALSE(watchdog.expiredEvent.wait(2300));
  watchdog.enabledEvent.set();
  ASSERT_TRUE(watch.seen.wait(2000));
  EXPECT_TRUE(std::regex_search(timeWrapLine, std::regex("time wrap in [1-9]\\.[0-9]{3} seconds"))) << timeWrapLine;
  EXPECT_FALSE(watchdog.expiredEvent.wait(300));
}

TEST(ZeWatchdog, ResumedAfterPingIsQuiet)
{
  TimeWrapWatch watch;
  ZeWatchdog watchdog(1);
  ASSERT_TRUE(watchdog.start());
  watchdog.enabledEvent.reset();
  EXPECT_FALSE(watchdog.expiredEvent.wait(2300));
  watchdog.pingEvent.set();
  watchdog.enabledEvent.set();
  EXPECT_FALSE(watch.seen.wait(600));
  EXPECT_FALSE(watchdog.expiredEvent.check());
}

namespace
{
struct ChildRun
{
  std::string output;
  // Seconds from "started" to the hook's line, written right before the process ends itself (a sanitizer
  // may take a while longer to let it go).
  double firedAfter = -1;
  int status = 0;
};

// Runs the child with `mode`; every wait is bounded.
ChildRun runChild(const char *mode, const char *lastLine)
{
  ChildRun run;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  char *argv[] = {const_cast<char *>(WATCHDOG_CHILD), const_cast<char *>(mode), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, WATCHDOG_CHILD, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0)
  {
    close(fds[0]);
    return run;
  }

  using Clock = std::chrono::steady_clock;
  Clock::time_point started{}, deadline = Clock::now() + std::chrono::seconds(10);
  bool sawStart = false;
  for (;;)
  {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    pollfd p = {fds[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) break;
    char buf[512];
    ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n <= 0) break;
    run.output.append(buf, size_t(n));
    if (sawStart && run.firedAfter < 0 && run.output.find(lastLine) != std::string::npos)
      run.firedAfter = std::chrono::duration<double>(Clock::now() - started).count();
    if (!sawStart && run.output.find("started\n") != std::string::npos)
    {
      sawStart = true;
      started = Clock::now();
    }
  }
  close(fds[0]);
  // A child still running at the deadline is ended here.
  int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
  pollfd p = {pidfd, POLLIN, 0};
  if (pidfd < 0 || poll(&p, 1, left > 0 ? left : 0) <= 0) kill(pid, SIGKILL);
  if (pidfd >= 0) close(pidfd);
  waitpid(pid, &run.status, 0);
  return run;
}
} // namespace

TEST(ZeWatchdog, FiresWithTerminateHook)
{
  ChildRun run = runChild("terminate", "terminate hook");
  ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
  EXPECT_EQ(WEXITSTATUS(run.status), 100);
  // Seen from this process, so a late read of "started" may shorten it and a loaded machine may lengthen it.
  EXPECT_GE(run.firedAfter, 0.9);
  EXPECT_LE(run.firedAfter, 5.0);
  EXPECT_NE(run.output.find("Watchdog hasn't been pinged for 1 seconds (1."), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Process terminated"), std::string::npos);
  EXPECT_NE(run.output.find("terminate hook"), std::string::npos);
  EXPECT_EQ(run.output.find("fallback hook"), std::string::npos);
}

TEST(ZeWatchdog, FiresIntoATrapWithoutTerminateHook)
{
  ChildRun run = runChild("trap", "fallback hook");
  ASSERT_TRUE(WIFSIGNALED(run.status)) << run.output;
  EXPECT_EQ(WTERMSIG(run.status), SIGILL);
  // Seen from this process, so a late read of "started" may shorten it and a loaded machine may lengthen it.
  EXPECT_GE(run.firedAfter, 0.9);
  EXPECT_LE(run.firedAfter, 5.0);
  EXPECT_NE(run.output.find("fallback hook"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Process terminated"), std::string::npos);
}
