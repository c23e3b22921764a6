// The fatal path, quitting and assertions, seen from outside: child processes, their exit codes and their logs.
#include "testUtil.h"

#include <debug/kor_except.h>
#include <debug/kor_fatal.h>
#include <debug/kor_hwExcept.h>
#include <debug/kor_log.h>
#include <debug/kor_logSys.h>
#include <debug/kor_quit.h>
#include <osApiWrappers/kor_critsec.h>
#include <osApiWrappers/kor_threadId.h>

#include <gtest/gtest.h>

#include <ctime>
#include <dirent.h>
#include <regex>
#include <sstream>
#include <thread>

namespace
{
// Runs most cases in a helper process, because a fatal error or a quit would end the test program
// too, and then judges the exit code and the log left behind. The helper takes a mode and a path,
// and its modes return codes of their own when the call under test comes back. Cases where the
// call is meant to return run in this process and must put back the global hooks and handles they
// change.
constexpr int TIMEOUT_MS = 60000;

bool contains(const std::string &text, const std::string &part)
{
  return text.find(part) != std::string::npos;
}

int count_of(const std::string &text, const std::string &part)
{
  int n = 0;
  // The search resumes one character on, so overlapping matches count: "aa" is found three times
  // in "aaaa".
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) n++;
  return n;
}

ChildResult run_helper(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
{
  // The program path becomes argv[0], which puts the mode in argv[1] and the log or output path in
  // argv[2] of the helper.
  std::vector<std::string> argv = {KOR_TEST_CHILD};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_child(argv, TIMEOUT_MS, "", env);
}

TEST(Fatal, EndsTheProcessWithCodeOneAndLogsIt)
{
  TempDir tmp;
  std::string log = tmp.file("fatal.log");
  ChildResult r = run_helper({"fatal", log});
  ASSERT_TRUE(r.finished);
  ASSERT_TRUE(r.exited);
  // The helper returns 3 if KOR_FATAL comes back, so 1 shows that the fatal path itself ended the
  // process.
  EXPECT_EQ(r.exitCode, 1);

  std::string text = read_file(log);
  EXPECT_TRUE(contains(text, "[F]  FATAL ERROR:\n")) << text;
  EXPECT_TRUE(contains(text, "kernelTestChild.cpp,")) << text;
  EXPECT_TRUE(contains(text, ":\n    boom\nCall stack (")) << text;
  EXPECT_TRUE(contains(text, "fatal handler got:\nboom\n")) << text;
  EXPECT_TRUE(contains(text, "shutdown with code 1\n")) << text;
  EXPECT_TRUE(contains(text, "Exit with code 1\n")) << text;
  EXPECT_TRUE(contains(text, "flush_all_std_and_debug")) << text;
  // The log path is absolute, so the fatal file is that path with ".fatal" added.
  std::string fatal = read_file(log + ".fatal");
  EXPECT_TRUE(contains(fatal, "[F]  FATAL ERROR:\n")) << fatal;
  EXPECT_TRUE(contains(fatal, "    boom\n")) << fatal;
}

// The helper's report hook raises a second fatal error on its first call. Both errors must reach
// the log, hence two headings, but the hook must not be entered again, hence one hook line.
TEST(Fatal, ErrorInsideTheReportHookDoesNotReportAgain)
{
  TempDir tmp;
  std::string log = tmp.file("report.log");
  ChildResult r = run_helper({"fatal-in-report", log});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 1);
  std::string text = read_file(log);
  EXPECT_EQ(count_of(text, "report hook called"), 1) << text;
  EXPECT_EQ(count_of(text, "FATAL ERROR"), 2) << text;
}

TEST(Fatal, HandlerThatDeclinesMakesTheCallReturnWithTheQuitLockFree)
{
  init_main_thread_id();
  // Without this call enter_quit_lock returns without locking, and the test would say nothing
  // about the lock.
  init_quit_crit_sec();
  TempDir tmp;
  std::string log = tmp.file("declined.log");
  start_classic_debug_system(log.c_str(), false, false, 0, false);
  // Static, because a lambda stored in a plain function pointer can't capture a local variable.
  static int handled = 0;
  kgs_fatal_handler = [](const char *, const char *, const char *, int)
  {
    handled++;
    return false;
  };
  KOR_FATAL("declined");
  // The handler is global and would otherwise still decline fatal errors raised by later tests in
  // this process.
  kgs_fatal_handler = nullptr;
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(g_debug_is_in_fatal.load(), 0);

  // Another thread can take the quit lock now.
  bool ranShutdown = false;
  kgs_shutdown = [] {};
  std::thread other(
      [&]
      {
        close_all();
        ranShutdown = true;
      });
  other.join();
  kgs_shutdown = nullptr;
  EXPECT_TRUE(ranShutdown);
  close_debug_files();
  EXPECT_TRUE(contains(read_file(log), "FATAL ERROR")) << read_file(log);
}

TEST(Assert, FailedAssertionIsFatalWithoutADebugger)
{
  TempDir tmp;
  std::string log = tmp.file("assert.log");
  ChildResult r = run_helper({"assert", log});
  ASSERT_TRUE(r.exited);
  // The helper asserts `argc < 0`, which can't hold. Had the assertion returned, the helper would
  // have logged its "continued" line and exited with 0.
  EXPECT_EQ(r.exitCode, 1);
  std::string text = read_file(log);
  EXPECT_TRUE(contains(text, "FATAL ERROR")) << text;
  EXPECT_TRUE(contains(text, "fatal handler got:\nassert failed in ")) << text;
  EXPECT_TRUE(contains(text, "FATAL ERROR:\n")) << text;
  EXPECT_TRUE(contains(text, "    assert failed in ")) << text;
  EXPECT_TRUE(contains(text, "kernelTestChild.cpp:")) << text;
  EXPECT_TRUE(contains(text, ",main() :\n\"argc < 0\"\n")) << text;
  EXPECT_FALSE(contains(text, "continued after the assertion")) << text;
  EXPECT_TRUE(contains(read_file(log + ".fatal"), "FATAL ERROR"));
}

TEST(Assert, FailedAssertionIsLoggedAndContinuedUnderADebugger)
{
  std::string gdb = find_program("gdb");
  if (gdb.empty()) GTEST_SKIP() << "gdb is not installed";
  TempDir tmp;
  std::string log = tmp.file("debugged.log");
  std::string out = tmp.file("gdb.out");
  // The trap at the check site stops the program once; the second command resumes it.
  ChildResult r =
      run_child({gdb, "-batch", "-nx", "-ex", "run", "-ex", "continue", "--args", KOR_TEST_CHILD, "assert", log},
                TIMEOUT_MS, out, {"ASAN_OPTIONS=detect_leaks=0"});
  // Only the finish is checked here, since the result is that of gdb; how the helper ended is read
  // from gdb's own output below.
  ASSERT_TRUE(r.finished) << read_file(out);
  std::string text = read_file(log);
  EXPECT_TRUE(contains(text, "[E]  assert failed in ")) << text << read_file(out);
  EXPECT_TRUE(contains(text, "continued after the assertion")) << text << read_file(out);
  EXPECT_FALSE(contains(text, "FATAL ERROR")) << text;
  EXPECT_TRUE(contains(read_file(out), "exited normally")) << read_file(out);
}

TEST(Quit, ExitsWithTheStatusAndRunsTheShutdownHooks)
{
  TempDir tmp;
  std::string log = tmp.file("quit.log");
  ChildResult r = run_helper({"quit", log, "7"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 7);
  std::string text = read_file(log);
  EXPECT_TRUE(contains(text, "shutdown hook ran")) << text;

  // Status -1 skips the shutdown hooks but still logs and exits with it.
  r = run_helper({"quit", log, "-1"});
  ASSERT_TRUE(r.exited);
  // The parent sees only the low eight bits of an exit status, so -1 arrives as 255.
  EXPECT_EQ(r.exitCode, 255);
  text = read_file(log);
  // The same log path serves both runs. The helper starts its log without appending, which removes
  // the old file, so a hook line found here could only come from the second run.
  EXPECT_FALSE(contains(text, "shutdown hook ran")) << text;
  EXPECT_TRUE(contains(text, "shutdown with code -1\n")) << text;
  EXPECT_TRUE(contains(text, "Exit with code -1\n")) << text;
  EXPECT_TRUE(contains(text, "flush_all_std_and_debug")) << text;
}

TEST(Quit, RestartRunsThisProgramWithAtMost31Arguments)
{
  TempDir tmp;
  std::string out = tmp.file("args");
  ChildResult r = run_helper({"restart", out});
  ASSERT_TRUE(r.exited);
  // This code alone doesn't prove a restart, because quit_game was also given status 0; the dumped
  // argument list does.
  EXPECT_EQ(r.exitCode, 0);

  // The first argument names no program: the restart ran the executable itself.
  std::string want = "not-a-program\ndump\n" + out + "\n";
  // The helper sets up 40 arguments and one extra. The first three are in the string already, and
  // a3 to a30 bring the total to 31, so the extra one is dropped as well.
  for (int i = 3; i < 31; i++) want += "a" + std::to_string(i) + "\n";
  EXPECT_EQ(read_file(out), want);
}

TEST(LogChild, FirstOtherThreadIsAnnouncedAsNumberOne)
{
  TempDir tmp;
  std::string log = tmp.file("banner.log");
  ChildResult r = run_helper({"banner", log});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  std::string text = read_file(log);
  // The whole file must match, so no other line may appear. The order is fixed because the helper
  // joins the worker before main logs, and the main thread's line carries no thread number.
  std::regex layout("BUILD TIMESTAMP:[^\n]*\n\n"
                    "---\\$01 worker ---\n"
                    "[ 0-9]{3,}\\.[0-9]{2} \\[D\\]  \\$01 first from worker\n"
                    "[ 0-9]{3,}\\.[0-9]{2} \\[D\\]  \\$01 second from worker\n"
                    "[ 0-9]{3,}\\.[0-9]{2} \\[D\\]  from main\n");
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
}

// Seconds since midnight of a local time.
int local_seconds(time_t t)
{
  tm lt;
  localtime_r(&t, &lt);
  // For example, 01:02:03 gives 3600 + 120 + 3 = 3723.
  return lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec;
}

TEST(LogChild, FolderPathNamesTheFileByTimeAndProcessId)
{
  TempDir tmp;
  // The times taken before and after the run bracket the moment at which the helper names its
  // file.
  time_t before = time(nullptr);
  ChildResult r = run_helper({"folder", tmp.path() + "/logs/"});
  time_t after = time(nullptr);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);

  DIR *d = opendir(tmp.file("logs").c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> names;
  // readdir also returns "." and "..", which the check on the first character leaves out.
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  closedir(d);
  ASSERT_EQ(names.size(), 1u);

  std::smatch m;
  std::regex form("([0-9]{4})_([0-9]{2})_([0-9]{2})_([0-9]{2})_([0-9]{2})_([0-9]{2})__([0-9]+)\\.txt");
  ASSERT_TRUE(std::regex_match(names[0], m, form)) << names[0];
  EXPECT_EQ(std::stoi(m[7]), r.pid);
  tm lt;
  localtime_r(&before, &lt);
  EXPECT_EQ(std::stoi(m[1]), lt.tm_year + 1900);
  int secs = std::stoi(m[4]) * 3600 + std::stoi(m[5]) * 60 + std::stoi(m[6]);
  int lo = local_seconds(before), hi = local_seconds(after);
  // When the run crosses midnight, lo is greater than hi: with 86399 before and 1 after, a stamp
  // of 86399 or 0 is right, so either bound is enough.
  EXPECT_TRUE(lo <= hi ? secs >= lo && secs <= hi : secs >= lo || secs <= hi) << names[0];
  EXPECT_TRUE(contains(read_file(tmp.file("logs/" + names[0])), "in the timed file"));
}
} // namespace

TEST(HwException, ReportWritesCodeAndMessageThenEndsWithCode2)
{
  // The statement runs in a process of its own and the pattern is matched against that process's
  // stderr, so the console handle has to point there.
  EXPECT_EXIT(
    {
      set_debug_console_handle(stderr);
      KorvoException e(2, "read past the end");
      KorvoHwException::reportException(e, true);
    },
    testing::ExitedWithCode(2), "reportException: code=2read past the end");
}

TEST(HwException, ReportWithoutTerminateWritesTheReportAndReturns)
{
  TempDir tmp;
  std::string path = tmp.file("console");
  FILE *console = fopen(path.c_str(), "w+");
  ASSERT_NE(console, nullptr);
  // The old handle is kept so that it can be put back before the file is closed; otherwise later
  // console output would go to a closed stream.
  FILE *before = get_debug_console_handle();
  set_debug_console_handle(console);
  KorvoException e(1, "write failed");
  KorvoHwException::reportException(e, false); // ending the process here would fail the whole test program
  set_debug_console_handle(before);
  fclose(console);
  // An exact comparison, so the report must add nothing after the message, not even a newline.
  // fclose has already flushed the text to the file.
  EXPECT_EQ(read_file(path), "reportException: code=1write failed");
}
