// Crashes of the launcher (with its metrics sent to the loopback, launcherWithHooks.cpp) and of a probe that takes
// the engine's fatal path: the dump lldb reads, the crash sender's arguments, the "crash" metric, the restart of a
// quiet launcher and exit code 1. The test program runs in a network namespace of its own, so its sink gets the
// launcher's fixed metrics port.
#include "launcherRun.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>
#include <chrono>
#include <thread>

namespace
{
bool has(const std::string &text, const std::string &part)
{
  return text.find(part) != std::string::npos;
}

std::vector<std::string> filesIn(const std::string &dir, const std::string &suffix)
{
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str()))
  {
    while (dirent *e = readdir(d))
    {
      const std::string name = e->d_name;
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        names.push_back(dir + "/" + name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Waits until `dir` holds a file ending in `suffix` (at most `seconds`).
std::vector<std::string> waitFiles(const std::string &dir, const std::string &suffix, int seconds)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::string> found;
  while ((found = filesIn(dir, suffix)).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return found;
}

// A crash sender that records its arguments, one per line, in "<folder>/<tag>.<pid>.args" (whole when it appears).
void writeFakeSender(const std::string &path, const std::string &tag)
{
  write_file(path, "#!" + std::string(SYSTEM_PYTHON) +
                       "\nimport os, sys\n"
                       "path = os.path.join(os.path.dirname(os.path.abspath(__file__)), '" +
                       tag +
                       ".%d.args' % os.getpid())\n"
                       "with open(path + '.tmp', 'w') as f:\n"
                       "    f.write('\\n'.join(sys.argv[1:]) + '\\n')\n"
                       "os.rename(path + '.tmp', path)\n");
  chmod(path.c_str(), 0755);
}

// The value after `name` in a recorded argument list.
std::string argValue(const std::string &args, const std::string &name)
{
  const size_t at = args.find("\n" + name + "\n");
  if (at == std::string::npos) return "";
  const size_t from = at + name.size() + 2;
  return args.substr(from, args.find('\n', from) - from);
}

// The test program's own network (inNetns.sh); a UDP sink on the launcher's metrics port.
class Crash : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (const std::string why = network_beyond_loopback(); !why.empty()) GTEST_SKIP() << why;
    sink = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(20011);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(sink, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    timeval limit{0, 200000};
    setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  void TearDown() override
  {
    if (sink >= 0) close(sink);
  }

  // The datagrams that have arrived, and those arriving within the next 200 ms.
  std::vector<std::string> received()
  {
    std::vector<std::string> got;
    char buf[2048];
    for (ssize_t n; (n = recv(sink, buf, sizeof(buf), 0)) > 0;) got.emplace_back(buf, size_t(n));
    return got;
  }

  int sink = -1;
};

size_t countPrefix(const std::vector<std::string> &lines, const std::string &prefix)
{
  return size_t(
      std::count_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.rfind(prefix, 0) == 0; }));
}
} // namespace

// Crashes before and after the window, with and without "quiet": a dump lldb loads, the sender's product and
// version, one tagged "crash" metric, exit code 1, and a new instance with the same arguments only when quiet.
class CrashRow : public Crash, public ::testing::WithParamInterface<std::tuple<const char *, bool>>
{
};

TEST_P(CrashRow, LeavesADumpAndRestartsOnlyWhenQuiet)
{
  ASSERT_TRUE(have_program("lldb"));
  const char *option = std::get<0>(GetParam());
  const bool quiet = std::get<1>(GetParam());
  LauncherFolder folder(demo_ui(), true, true, true);
  writeFakeSender(folder.dir.file("bpreport"), "sender");
  received();
  std::vector<std::string> args = {"-copy_log_to_stdout", option};
  if (quiet) args.push_back("-quiet");
  LauncherRun run(folder.exe(), args, {"SKYDECK_TEST_STATS_HOST=127.0.0.1"});
  const std::vector<std::string> senders = waitFiles(folder.path(), ".args", 60);
  ASSERT_EQ(senders.size(), 1u) << run.stdoutText();
  const std::string sent = "\n" + read_file(senders[0]);
  EXPECT_EQ(argValue(sent, "--ProductName"), "ironvale.demo") << sent;
  EXPECT_EQ(argValue(sent, "--Version"), "0.1.0.0") << sent;
  EXPECT_EQ(argValue(sent, "--Hang"), "0");
  EXPECT_EQ(argValue(sent, "--silent"), quiet ? "1" : "0");
  const std::string dump = argValue(sent, "--dump_path");
  EXPECT_EQ(dump.rfind(folder.path() + "/.launcher_log/", 0), 0u) << dump;

  if (quiet)
  {
    // The new instance crashes too and starts the next: the group is stopped once a second one has started.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto countStarts = [&]()
    {
      const std::string out = run.stdoutText();
      size_t n = 0;
      for (size_t at = 0; (at = out.find("Executable version", at)) != std::string::npos; at++) n++;
      return n;
    };
    while (countStarts() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(countStarts(), 2u) << run.stdoutText();
    EXPECT_TRUE(
        has(run.stdoutText(), "Trying to run new " + folder.exe() + " -copy_log_to_stdout " + option + " -quiet"))
        << run.stdoutText();
  }
  else
  {
    EXPECT_EQ(run.wait(60), 1) << run.stdoutText();
    EXPECT_FALSE(has(run.stdoutText(), "Trying to run new")) << run.stdoutText();
  }
  const std::vector<std::string> metrics = received();
  // A quiet run's later instances count their own crashes.
  const size_t crashes = countPrefix(metrics, "crash,env=production,");
  EXPECT_TRUE(quiet ? crashes >= 1 : crashes == 1) << crashes;
  for (const std::string &m : metrics)
  {
    if (m.rfind("crash,", 0) != 0) continue;
    EXPECT_TRUE(has(m, ",project=demo,") && has(m, ":1|c")) << m;
  }

  const std::string lldb = run_command("lldb --no-lldbinit --batch --core " + shell_quote(dump) + " " +
                                       shell_quote(folder.exe()) + " -o 'thread list' 2>&1");
  EXPECT_TRUE(has(lldb, "Core file")) << lldb;
  EXPECT_TRUE(has(lldb, "was loaded")) << lldb;
  EXPECT_TRUE(has(lldb, "* thread #1")) << lldb;
}

INSTANTIATE_TEST_SUITE_P(Options, CrashRow,
                         ::testing::Combine(::testing::Values("-crash_before_sciter", "-crash_after_sciter"),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<CrashRow::ParamType> &info)
                         {
                           const std::string option = std::get<0>(info.param);
                           return std::string(option.find("before") != std::string::npos ? "Before" : "After") +
                                  (std::get<1>(info.param) ? "Quiet" : "Loud");
                         });

// A crash sender planted in the -rootdir folder never runs: the one beside the executable does.
TEST_F(Crash, PlantedSenderInTheWorkingFolderNeverRuns)
{
  LauncherFolder folder(demo_ui());
  writeFakeSender(folder.dir.file("bpreport"), "sender");
  TempDir root;
  writeFakeSender(root.file("bpreport"), "planted");
  LauncherRun run(folder.exe(), {"-copy_log_to_stdout", "-crash_before_sciter", "-rootdir", root.path()});
  EXPECT_EQ(run.wait(60), 1) << run.stdoutText();
  EXPECT_EQ(waitFiles(folder.path(), ".args", 30).size(), 1u) << run.stdoutText() << run.stderrText();
  EXPECT_TRUE(filesIn(root.path(), ".args").empty());
}

// The engine's fatal path after enable_breakpad: a dump with the message, file and line, then exit code 1.
TEST_F(Crash, FatalErrorBecomesADumpWithItsRecord)
{
  TempDir dir;
  int status = 0;
  run_command("cp " + shell_quote(SKYDECK_CRASH_PROBE) + " " + shell_quote(dir.file("probe")), &status);
  ASSERT_EQ(status, 0);
  const std::string out =
      run_command("ASAN_OPTIONS=detect_leaks=0 " + shell_quote(dir.file("probe")) + " fatal 2>&1", &status);
  EXPECT_EQ(status, 1) << out;
  const std::vector<std::string> dumps = filesIn(dir.file(".launcher_log"), ".dmp");
  ASSERT_EQ(dumps.size(), 1u) << out;
  int readStatus = 0;
  const std::string info =
      run_command(std::string(SYSTEM_PYTHON) + " " + MINIDUMP_READER + " " + shell_quote(dumps[0]), &readStatus);
  ASSERT_EQ(readStatus, 0) << info;
  EXPECT_TRUE(has(info, "\"assertion\": {\"expression\": \"probe fatal 7\"")) << info;
  EXPECT_TRUE(has(info, "crashProbe.cpp\", \"line\": ")) << info;
  EXPECT_EQ(countPrefix(received(), "crash,env=production,"), 1u);
}
