// Shell execute: "start" and "open" reach recording scripts with the right arguments, folder and environment,
// failures are reported, and children are reaped.
#include <osApiWrappers/kor_shellExecute.h>

#include "testHelpers.h"

#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>

using namespace std::chrono_literals;

// What a recording script saw: its own path, working folder, LD_LIBRARY_PATH, pid and arguments.
struct Record
{
  std::string program, cwd, libraryPath;
  pid_t pid = 0;
  std::vector<std::string> args;
};

class ShellExecute : public testing::Test
{
protected:
  void SetUp() override
  {
    ASSERT_FALSE(scratch.path().empty());
    root = scratch.path();
    work = root + "/work dir";
    bin = root + "/bin";
    fifo = root + "/record";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    open_reader();
    recorder = bin + "/recorder";
    write_script(recorder);
    write_script(bin + "/xdg-open");

    saved_path = getenv("PATH");
    setenv("PATH", (bin + ":" + saved_path).c_str(), 1);
    setenv("LD_LIBRARY_PATH", "/nowhere", 1);
  }

  void TearDown() override
  {
    setenv("PATH", saved_path.c_str(), 1);
    unsetenv("LD_LIBRARY_PATH");
    if (reader >= 0) close(reader);
  }

  // Opened before the child starts, so the child's open for writing never blocks and poll waits for its data.
  // A pipe whose writer has closed reads as ended, so each record gets a fresh reader.
  void open_reader()
  {
    if (reader >= 0) close(reader);
    reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
  }

  void write_script(const std::string &path)
  {
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    fprintf(
        f,
        "#!/bin/sh\n"
        "{ printf '%%s\\n' \"$0\" \"$PWD\" \"${LD_LIBRARY_PATH-unset}\" \"$$\"; printf '[%%s]\\n' \"$@\"; } > '%s'\n",
        fifo.c_str());
    fclose(f);
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }

  // Reads the record until the script closes the pipe, waiting at most 10 s in all.
  Record read_record()
  {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;)
    {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p = {reader, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0)
      {
        ADD_FAILURE() << "no record within 10 s; got: " << text;
        return {};
      }
      char buf[512];
      ssize_t n = read(reader, buf, sizeof(buf));
      if (n > 0)
        text.append(buf, n);
      else if (n == 0 || errno != EAGAIN)
        break;
    }
    open_reader();
    Record r;
    std::istringstream in(text);
    std::string pid, arg;
    std::getline(in, r.program);
    std::getline(in, r.cwd);
    std::getline(in, r.libraryPath);
    std::getline(in, pid);
    r.pid = pid_t(atoi(pid.c_str()));
    while (std::getline(in, arg))
      if (arg != "[]") // printf prints its format once even without arguments
        r.args.push_back(arg.substr(1, arg.size() - 2));
    return r;
  }

  // True once the process is gone entirely: reaped, not left a zombie.
  static bool reaped_within(pid_t pid, std::chrono::seconds limit)
  {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline)
    {
      if (kill(pid, 0) != 0 && errno == ESRCH) return true;
      sched_yield();
    }
    return false;
  }

  TempDir scratch;
  std::string root, work, bin, fifo, recorder, saved_path;
  int reader = -1;
};

TEST_F(ShellExecute, StartRunsTheProgramInTheFolderWithOneArgument)
{
  ASSERT_TRUE(os_shell_execute("start", recorder.c_str(), "two words", work.c_str()));
  Record r = read_record();
  EXPECT_EQ(r.program, recorder);
  EXPECT_EQ(r.cwd, work);
  EXPECT_EQ(r.libraryPath, "/nowhere"); // the environment stays as it is
  EXPECT_EQ(r.args, std::vector<std::string>{"two words"});
  ASSERT_GT(r.pid, 0);
  EXPECT_TRUE(reaped_within(r.pid, 10s));
}

TEST_F(ShellExecute, StartWithEmptyParametersPassesNone)
{
  ASSERT_TRUE(os_shell_execute("start", recorder.c_str(), "", nullptr));
  Record r = read_record();
  EXPECT_TRUE(r.args.empty());
  EXPECT_TRUE(reaped_within(r.pid, 10s));
}

TEST_F(ShellExecute, OpenRunsTheOpenerWithoutLoaderOverrides)
{
  ASSERT_TRUE(os_shell_execute("open", "notes.txt", "--flag", work.c_str()));
  Record r = read_record();
  EXPECT_EQ(r.program, bin + "/xdg-open");
  EXPECT_EQ(r.cwd, work);
  EXPECT_EQ(r.libraryPath, "unset");
  EXPECT_EQ(r.args, (std::vector<std::string>{"notes.txt", "--flag"}));
  EXPECT_TRUE(reaped_within(r.pid, 10s));

  ASSERT_TRUE(os_shell_execute(nullptr, "https://example.org/a b", nullptr, nullptr));
  EXPECT_EQ(read_record().args, std::vector<std::string>{"https://example.org/a b"});
}

TEST_F(ShellExecute, ExploreOpensTheFolderNotTheFile)
{
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof(cwd)));
  ASSERT_TRUE(os_shell_execute("explore", "notes.txt", nullptr, work.c_str()));
  Record r = read_record();
  EXPECT_EQ(r.cwd, cwd);
  EXPECT_EQ(r.args, std::vector<std::string>{work});
  EXPECT_EQ(r.libraryPath, "unset");
}

TEST_F(ShellExecute, ProgramsThatCannotStartAreFailures)
{
  const std::string plain = bin + "/plain";
  FILE *f = fopen(plain.c_str(), "w");
  ASSERT_TRUE(f);
  fclose(f);
  EXPECT_FALSE(os_shell_execute("start", (bin + "/missing").c_str(), nullptr, nullptr));
  EXPECT_FALSE(os_shell_execute("start", plain.c_str(), nullptr, nullptr)); // not executable
  EXPECT_FALSE(os_shell_execute("start", nullptr, nullptr, nullptr));
  EXPECT_FALSE(os_shell_execute("print", recorder.c_str(), nullptr, nullptr));

  AssertRecorder rec;
  EXPECT_FALSE(os_shell_execute_w(L"open", L"notes.txt", nullptr, nullptr));
  EXPECT_EQ(rec.failed(), std::vector<std::string>{"0"});
}
