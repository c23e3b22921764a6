// Lag reports: the scope timer's limit, the watchdog's single time-out with every thread's stack, and its end line.
#include <debug/kor_lagTimer.h>

#include <debug/kor_log.h>
#include <debug/kor_logSys.h>
#include <osApiWrappers/kor_cpuJobs.h>
#include <osApiWrappers/kor_events.h>
#include <perfMon/kor_time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace lagtest
{
// A thread parked here must show up by name in the dump of all threads.
__attribute__((noinline)) void blocked_in_known_function(os_event_t *release)
{
  // The bound of 20000 is above the 15000 that wait_for allows, so the thread is still parked here
  // when a test gives up waiting, yet a lost release cannot hang the run forever.
  os_event_wait(release, 20000);
  __asm__ volatile("" ::: "memory"); // keeps the frame from becoming a tail call
}
} // namespace lagtest

namespace
{
struct Line
{
  int level;
  std::string text;
};
// Guards the recorded lines, because a report may arrive from another thread while a test is
// reading them.
std::mutex lines_mutex;
std::vector<Line> lines;

// Log callback that formats each message and keeps it with its level. Returning 0 vetoes the line,
// so what is recorded here is not written to the log as well.
int record(int level, const char *fmt, const void *args, int count, const char *, int)
{
  static char text[16384];
  // Taken before the formatting and not just before the push, because the static text buffer is
  // shared by all threads that log.
  std::lock_guard<std::mutex> lock(lines_mutex);
  KorvoSafeArg::mixed_print_fmt(text, sizeof(text), fmt, args, count);
  lines.push_back({level, text});
  return 0;
}

class Lag : public testing::Test
{
protected:
  void SetUp() override
  {
    cpujobs::init(2, false);
    std::lock_guard<std::mutex> lock(lines_mutex);
    // Lines left by an earlier test would satisfy the counts of this one, so they go before the
    // callback is installed.
    lines.clear();
    debug_set_log_callback(&record);
  }
  void TearDown() override
  {
    debug_set_log_callback(nullptr);
    cpujobs::term(false, 0);
  }

  // Returns copies, so a caller can look at the lines without the lock while record() may still
  // grow the vector.
  static std::vector<Line> matching(const std::string &prefix)
  {
    std::lock_guard<std::mutex> lock(lines_mutex);
    std::vector<Line> found;
    for (const Line &l : lines)
      if (l.text.rfind(prefix, 0) == 0) found.push_back(l);
    return found;
  }
  // Polls until at least `count` lines with the prefix exist. The count covers everything since
  // SetUp, so waiting for a second report means passing 2.
  static bool wait_for(const std::string &prefix, size_t count)
  {
    const int since = get_time_msec();
    while (matching(prefix).size() < count)
    {
      if (time_msec_elapsed(get_time_msec(), since) > 15000) return false;
      sleep_msec(1);
    }
    return true;
  }
  // The number that follows `prefix` in a line.
  static int ms_after(const std::string &text, const std::string &prefix) { return atoi(text.c_str() + prefix.size()); }
};

// Three scopes cover the limit: 150 ms slept against 100 reports, an empty scope against 60000
// stays silent, and a limit of 0 reports even when no measurable time has passed, so reaching the
// limit is enough.
TEST_F(Lag, ScopedTimerReportsAScopeAtItsLimitOnce)
{
  const int LAG = KOR_LOG_TAG('L', 'A', 'G', ' ');
  {
    ScopedLagTimer slow("slow", 100);
    sleep_msec(150); // lets the time pass, nothing waits on it
  }
  {
    ScopedLagTimer quick("quick", 60000);
  }
  {
    ScopedLagTimer zero("zero", 0);
  }

  const std::vector<Line> slow = matching("WARNING: slow lag timeout ");
  ASSERT_EQ(slow.size(), 1u);
  EXPECT_EQ(slow[0].level, LAG);
  // atoi stops at the first non-digit, so a line ending in "153ms" yields 153.
  EXPECT_GE(ms_after(slow[0].text, "WARNING: slow lag timeout "), 150);
  EXPECT_EQ(slow[0].text.substr(slow[0].text.size() - 2), "ms");
  EXPECT_TRUE(matching("WARNING: quick").empty());
  EXPECT_EQ(matching("WARNING: zero lag timeout ").size(), 1u);
}

// The first stretch ends with false and the second, at least 5 ms long, with true; just the second
// may leave a line.
TEST_F(Lag, EndLogsTheStretchLongerThanAMillisecond)
{
  lag_test.begin(60000, false);
  lag_test.end(false);
  lag_test.begin(60000, false);
  sleep_msec(5);
  lag_test.end(true);
  const std::vector<Line> ends = matching("Lag: ");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].level, LOGLEVEL_DEBUG);
  EXPECT_GE(ms_after(ends[0].text, "Lag: "), 5);
  lag_test.end(true); // nothing marked: nothing to report
  EXPECT_EQ(matching("Lag: ").size(), 1u);
  EXPECT_TRUE(matching("Lag TIMEOUT").empty());
}

TEST_F(Lag, WatchdogReportsOnceAndDumpsTheBlockedThread)
{
  os_event_t release;
  os_event_create(&release);
  // A plain variable is enough: it is read only after join(), which orders the worker's write
  // before the read.
  pid_t worker_tid = 0;
  std::thread worker(
      [&]
      {
        worker_tid = pid_t(syscall(SYS_gettid));
        lag_test.begin(50, true);
        lagtest::blocked_in_known_function(&release);
        lag_test.end(true);
      });
  const bool reported = wait_for("Lag TIMEOUT: ", 1);
  // The worker is released and joined before any assertion. An ASSERT that returned earlier would
  // destroy a joinable std::thread, which terminates the process, and would leave the worker
  // waiting on a dead stack object.
  os_event_set(&release);
  worker.join();
  ASSERT_TRUE(reported);
  EXPECT_GE(ms_after(matching("Lag TIMEOUT: ")[0].text, "Lag TIMEOUT: "), 50);
  EXPECT_EQ(matching("Lag: ").size(), 1u);

  // The stack of the blocked thread, captured by that thread, names the function it waits in.
  const std::string head = "======> thread " + std::to_string(worker_tid) + " <";
  const std::vector<Line> dumped = matching(head);
  ASSERT_EQ(dumped.size(), 1u);
  EXPECT_NE(dumped[0].text.find("callstack: Call stack ("), std::string::npos) << dumped[0].text;
  EXPECT_NE(dumped[0].text.find(" - lagtest::blocked_in_known_function(os_event_t*) + 0x"), std::string::npos)
      << dumped[0].text;
  // The watchdog's own stack comes first, through the current-thread dump.
  EXPECT_EQ(matching("======> thread 0x").size(), 1u);

  // One time-out, one report: the next one needs a new begin.
  lag_test.begin(1, false);
  // The count is 2 because the worker's report is still in the list.
  ASSERT_TRUE(wait_for("Lag TIMEOUT: ", 2));
  lag_test.end(false);
  EXPECT_EQ(matching("Lag TIMEOUT: ").size(), 2u);
  // This begin passed false, so the second time-out adds no stack dump and the count stays at the
  // one from the worker's stretch.
  EXPECT_EQ(matching("======> thread 0x").size(), 1u);
  os_event_destroy(&release);
}

TEST_F(Lag, ThreadThatBlocksTheSignalIsSkippedAndNoted)
{
  os_event_t release;
  os_event_create(&release);
  // Atomic, unlike the worker's id in the test above, because the main thread polls it while this
  // thread runs.
  std::atomic<pid_t> tid = 0;
  std::thread deaf(
      [&]
      {
        sigset_t all;
        sigfillset(&all);
        // The mask is set before the id is published, so once the main thread sees a non-zero tid
        // the signals are already blocked and the watchdog cannot get an answer.
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        tid = pid_t(syscall(SYS_gettid));
        lagtest::blocked_in_known_function(&release);
      });
  while (!tid) sleep_msec(1);
  lag_test.begin(1, true);
  const bool reported = wait_for("Lag TIMEOUT: ", 1);
  lag_test.end(false);
  os_event_set(&release);
  deaf.join();
  ASSERT_TRUE(reported);
  const std::vector<Line> noted = matching("======> thread " + std::to_string(tid.load()) + " <");
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_NE(noted[0].text.find("> did not answer within 500ms, skipped"), std::string::npos) << noted[0].text;
  os_event_destroy(&release);
}
} // namespace
