// Platform facts: names and ids, the thread records and debugger detection.
#include <osApiWrappers/kor_platform.h>
#include <osApiWrappers/kor_threadId.h>

#include <gtest/gtest.h>

#include <pthread.h>
#include <string>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Checks the platform lookups in both directions, the facts fixed for a 64-bit Linux host, the
// main thread's record and debugger detection. Ids outside the known range give "unknown", and
// unknown names give 0. The thread and debugger tests compare two contexts: a second thread
// against the recorded main one, and a traced child process against the untraced parent.
TEST(Platform, NamesById)
{
  const std::pair<int, const char *> cases[] = {
      {0, "unknown"},       {1, "win32"}, {3, "iOS"},      {9, "linux64"},
      {12, "xboxScarlett"}, {15, "ps5"},  {16, "unknown"}, {-1, "unknown"},
  };
  for (auto [id, name] : cases) EXPECT_STREQ(get_platform_string_by_id(id), name) << id;
}

TEST(Platform, IdsByName)
{
  // Names match by exact case, so Linux64 gives 0. Both win32 names lead to 1, so going from name
  // to id and back need not return the same name.
  const std::pair<const char *, int> cases[] = {
      {"linux64", 9}, {"Linux64", 0}, {"win32_wow64", 1}, {"win32", 1}, {"ps5", 15}, {"unknown", 0},
      {"linux", 0},   {"", 0},        {nullptr, 0},
  };
  for (auto [name, id] : cases) EXPECT_EQ(get_platform_id_by_string(name), id) << (name ? name : "(null)");
  for (int id = 0; id < TP_TOTAL; id++) EXPECT_EQ(get_platform_id_by_string(target_platform_names[id]), id);
}

TEST(Platform, HostAndConsoleFacts)
{
  EXPECT_STREQ(get_platform_string_id(), "linux64");
  EXPECT_STREQ(get_host_platform_string(), "linux");
  EXPECT_STREQ(get_host_arch_string(), "x86_64");
  EXPECT_EQ(get_console_model(), ConsoleModel::UNKNOWN);
  // Indexed by the numeric value of ConsoleModel, so reordering that enum means reordering this
  // list.
  const char *revisions[] = {"", "", "PRO", "", "S", "X", "LOCKHART", "ANACONDA", "", "PRO", ""};
  for (int m = 0; m < 11; m++) EXPECT_STREQ(get_console_model_revision(ConsoleModel(m)), revisions[m]) << m;
}

TEST(Platform, MainThreadRecord)
{
  const int64_t self = init_main_thread_id();
  EXPECT_EQ(self, int64_t(pthread_self()));
  EXPECT_EQ(get_main_thread_id(), self);
  EXPECT_EQ(get_current_thread_id(), self);
  EXPECT_TRUE(is_main_thread());

  int64_t other_id = 0;
  bool other_is_main = true;
  // join returns only after the lambda has ended, so both captured variables can be read without a
  // lock.
  std::thread(
      [&]
      {
        other_id = get_current_thread_id();
        other_is_main = is_main_thread();
      })
      .join();
  EXPECT_NE(other_id, self);
  EXPECT_NE(other_id, 0);
  EXPECT_FALSE(other_is_main);
  EXPECT_EQ(get_main_thread_id(), self);
}

TEST(Platform, DebuggerIsSeenThroughTracerPid)
{
  // This fails when the test program itself runs under a debugger.
  EXPECT_FALSE(is_debugger_present());

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0)
  {
    // The child makes its parent the tracer. Its exit code carries the result: 2 when tracing was
    // refused, 1 when the debugger was seen, 0 when not. _exit skips the exit handlers inherited
    // from the parent.
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(2);
    _exit(is_debugger_present() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "tracing is not permitted here";
  EXPECT_EQ(WEXITSTATUS(status), 1);
}
