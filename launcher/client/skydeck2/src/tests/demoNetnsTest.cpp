// Where the demo runs: the orchestrator of ./dev.sh run (demoRun.py) and the demo's benchmark (demo_bench) put the
// launcher and the demo's world in a network namespace of their own, with only loopback up, apart from the caller's
// (this program's, itself in one). Each is started up to its launcher, looked at, and stopped there.
#include <kor_testProcesses.h>
#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
using Clock = std::chrono::steady_clock;
const std::string LAUNCHER = SKYDECK_BUILD_DIR "/korvo-launcher";

// The demo game of the demo tests: about 20 MiB in two versions, made once in the build folder and shared.
std::string demo_game()
{
  int status = -1;
  std::string folder = run_command(
      std::string(SYSTEM_PYTHON) + " " DEMO_DIR "/swarm/demoGame.py " DEMO_CACHE " --size-mib 20 --files 300", &status);
  folder.erase(folder.find_last_not_of('\n') + 1);
  EXPECT_EQ(status, 0) << folder;
  return folder;
}

std::string link_of(const std::string &path)
{
  char target[4096] = {};
  return readlink(path.c_str(), target, sizeof(target) - 1) > 0 ? target : "";
}

std::string net_namespace(int pid)
{
  return link_of("/proc/" + std::to_string(pid) + "/ns/net");
}

// The names of the network interfaces in the namespace of `pid`, one per line.
std::string interfaces_of(int pid)
{
  return run_command("awk -F: 'NR > 2 { gsub(/ /, \"\", $1); print $1 }' /proc/" + std::to_string(pid) + "/net/dev");
}

// The text of /proc/PID/stat; "" once the process is gone (any process may end while /proc is scanned, and a read of
// its file then fails).
std::string proc_stat(int pid)
{
  FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return "";
  char text[1024]; // the fields up to the parent's id fit well within it
  const size_t n = fread(text, 1, sizeof text, f);
  fclose(f);
  return std::string(text, n);
}

// The children of `parent` now.
std::vector<int> children_of(int parent)
{
  std::vector<int> children;
  DIR *proc = opendir("/proc");
  while (dirent *e = proc ? readdir(proc) : nullptr)
  {
    const int pid = atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string stat = proc_stat(pid);
    const size_t paren = stat.rfind(')');
    int ppid = 0;
    if (paren != std::string::npos && sscanf(stat.c_str() + paren + 2, "%*c %d", &ppid) == 1 && ppid == parent)
      children.push_back(pid);
  }
  if (proc) closedir(proc);
  return children;
}

// The child of `parent` that runs the build's launcher, polled for at most `seconds`; -1 when none came.
int launcher_child(int parent, int seconds)
{
  for (const auto until = Clock::now() + std::chrono::seconds(seconds); Clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(50)))
  {
    if (waitpid(parent, nullptr, WNOHANG) == parent) return -1;
    for (const int pid : children_of(parent))
      if (link_of("/proc/" + std::to_string(pid) + "/exe") == LAUNCHER) return pid;
  }
  return -1;
}

// Whether no process of the group is left, polled for at most `seconds`.
bool group_gone(int group, int seconds)
{
  for (const auto until = Clock::now() + std::chrono::seconds(seconds); Clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(50)))
    if (kill(-group, 0) == -1 && errno == ESRCH) return true;
  return false;
}

// The launcher sits in the namespace of `runner` (the program that started it), which is not this program's and
// has loopback as its only interface.
void expect_apart(int runner, int launcher, const std::string &out)
{
  const std::string ours = net_namespace(getpid()), theirs = net_namespace(launcher);
  ASSERT_FALSE(theirs.empty()) << read_file(out);
  EXPECT_NE(theirs, ours);
  EXPECT_EQ(net_namespace(runner), theirs);
  EXPECT_EQ(interfaces_of(launcher), "lo\n");
}

// SIGTERM, which both programs take as their Ctrl-C: they stop what they started and exit; at most 60 s. A pid of 0
// is a runner already reaped.
void stop_runner(int pid)
{
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (const auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(50)))
    if (kill(pid, 0) != 0 || waitpid(pid, nullptr, WNOHANG) == pid) return;
  stop_group(pid);
}
// Stops the runner `pid` as stop_runner does when the scope ends, however the test leaves it.
struct StopAtEnd
{
  ~StopAtEnd() { stop_runner(pid); }
  int pid;
};

TEST(DemoNetns, TheLauncherOfDemoRunSitsInANamespaceOfItsOwn)
{
  if (const std::string why = network_beyond_loopback(); !why.empty()) GTEST_SKIP() << why;
  demo_game();
  TempDir home;
  const std::string out = home.file("run.out");
  const int runner =
      spawn_group({"/usr/bin/env", "HOME=" + home.path(), "XDG_CACHE_HOME=", "XDG_DATA_HOME=", SYSTEM_PYTHON,
                   DEMO_DIR "/demoRun.py", LAUNCHER, "--sign-key", DEMO_ZEP_KEY, "--size-mib", "20", "--files", "300"},
                  out);
  ASSERT_GT(runner, 0);
  StopAtEnd stop{runner};
  // demoRun.py names the process groups it started, the world's and the launcher's, each led by its program.
  const std::regex groups("process groups ([0-9]+) \\(the world\\) and ([0-9]+)");
  std::smatch m;
  std::string text = read_file(out);
  for (const auto until = Clock::now() + std::chrono::seconds(90);
       !std::regex_search(text, m, groups) && Clock::now() < until && waitpid(runner, nullptr, WNOHANG) == 0;
       text = read_file(out))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!m.empty())
  {
    const int world = std::stoi(m[1]), launcher = std::stoi(m[2]);
    expect_apart(runner, launcher, out);
    EXPECT_EQ(net_namespace(world), net_namespace(launcher));
  }
  ASSERT_FALSE(m.empty()) << text;
}

// The benchmark started up to its first launcher, then stopped by SIGTERM (it stops what it started and exits 130)
// and by SIGKILL (its children, each in a process group of its own, get SIGTERM from the kernel): either way no
// process of the groups of its children is left.
TEST(DemoNetns, TheLauncherOfDemoBenchSitsInANamespaceOfItsOwn)
{
  if (const std::string why = network_beyond_loopback(); !why.empty()) GTEST_SKIP() << why;
  // The benchmark's 1 GiB game is the 20 MiB one here: its folder stands where the benchmark's game maker finds a
  // finished game. Nothing is timed.
  const std::string game = demo_game();
  // The maker's folder name of the 1 GiB game: the size first, then what follows it in the 20 MiB one's name.
  const std::string name = game.substr(game.rfind('/') + 1);
  const std::string benchGame = std::string(DEMO_BENCH_CACHE) + "/1024" + name.substr(name.find("mib"));
  ASSERT_EQ(run_command("mkdir -p " DEMO_BENCH_CACHE " && ln -sfn " + shell_quote(game) + " " + shell_quote(benchGame) +
                        " && echo ok"),
            "ok\n");
  for (const int signal : {SIGTERM, SIGKILL})
  {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGKILL");
    TempDir home;
    const std::string out = home.file("bench.out");
    const int bench = spawn_group({"/usr/bin/env", "HOME=" + home.path(), DEMO_BENCH}, out);
    ASSERT_GT(bench, 0);
    StopAtEnd stop{bench};
    const int launcher = launcher_child(bench, 100);
    if (launcher > 0) expect_apart(bench, launcher, out);
    ASSERT_GT(launcher, 0) << "no launcher: " << read_file(out);
    std::vector<int> groups;
    for (const int child : children_of(bench)) groups.push_back(getpgid(child));
    // The display, the world, its seeds of their own and the launcher.
    EXPECT_GE(groups.size(), 4u) << read_file(out);
    kill(bench, signal);
    int status = -1;
    bool ended = false;
    for (const auto until = Clock::now() + std::chrono::seconds(60); !ended && Clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(50)))
      ended = waitpid(bench, &status, WNOHANG) == bench;
    ASSERT_TRUE(ended) << "the benchmark still runs 60 s after the signal: " << read_file(out);
    stop.pid = 0;
    if (signal == SIGTERM)
    {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status << ": " << read_file(out);
      EXPECT_NE(read_file(out).find("demo_bench: interrupted"), std::string::npos) << read_file(out);
    }
    for (const int group : groups) EXPECT_TRUE(group_gone(group, 30)) << "process group " << group;
  }
}
} // namespace
