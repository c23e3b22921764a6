// The launcher's main job end to end, as a person does it through the page: the build's launcher on its demo pack
// installs, checks, repairs, updates and removes the demo game from the demo's world (tracker, seed, web seed and
// the stand-in services on 127.0.0.1), through every fault a user can meet, and survives kill -9 mid-download. The
// buttons are pressed through the UI engine's control socket; what happened is read from the page, the launcher's
// log, the world's counters and the files. Runs in a mount and a network namespace of its own (inMountNetns.sh).
#include "launcherRun.h"

#include <kor_testProcesses.h>
#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <regex>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
using Clock = std::chrono::steady_clock;
const int64_t PIECE = 1 << 18; // the demo game's piece length

#define SKIP_WITHOUT_NAMESPACES()                                                                                      \
  if (const char *why = getenv("ZELOAD_NETNS_REFUSED")) GTEST_SKIP() << why;                                           \
  if (const char *why = getenv("ZELOAD_MOUNTNS_REFUSED")) GTEST_SKIP() << why

// A bounded poll step while another process works.
void pollStep()
{
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The demo game of this test program: versions 1 and 2, about 20 MiB, made once in the build folder and shared.
std::string demo_game()
{
  static std::string folder;
  if (folder.empty())
  {
    int status = -1;
    folder = run_command(std::string(SYSTEM_PYTHON) + " " DEMO_DIR "/swarm/demoGame.py " DEMO_CACHE
                         " --size-mib 20 --files 300",
                         &status);
    folder.erase(folder.find_last_not_of('\n') + 1);
    EXPECT_EQ(status, 0) << folder;
  }
  return folder;
}

// One number after `"key": ` in a JSON text; -1 when it is not there.
int64_t json_number(const std::string &json, const std::string &key)
{
  std::smatch m;
  if (!std::regex_search(json, m, std::regex("\"" + key + "\": (-?[0-9]+)"))) return -1;
  return std::stoll(m[1]);
}

// Runs a python3 script with arguments; its standard output (a failed run fails the test).
std::string python(const std::string &script, const std::vector<std::string> &args)
{
  TempDir dir;
  std::string cmd = std::string(SYSTEM_PYTHON) + " " + shell_quote(dir.write("script.py", script));
  for (const std::string &a : args) cmd += " " + shell_quote(a);
  int status = -1;
  const std::string out = run_command(cmd, &status);
  EXPECT_EQ(status, 0) << cmd << "\n" << out;
  return out;
}

// The demo's world (demoSwarm.py) in a process group of its own. Its standard input is a pipe this process holds:
// when the test process dies the world sees the pipe close and stops everything it started.
class World
{
public:
  explicit World(const std::vector<std::string> &options = {})
  {
    std::vector<std::string> args{SYSTEM_PYTHON, DEMO_DIR "/swarm/demoSwarm.py", demo_game(), run.path(),
                                  "--sign-key", DEMO_ZEP_KEY};
    args.insert(args.end(), options.begin(), options.end());
    int lifeline[2];
    if (pipe2(lifeline, O_CLOEXEC) != 0) return;
    pid = fork();
    if (pid == 0)
    {
      setpgid(0, 0);
      dup2(lifeline[0], 0);
      const int out = open(run.file("world.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(out, 2);
      std::vector<char *> argv;
      for (std::string &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(lifeline[0]);
    input = lifeline[1];
    if (pid > 0) setpgid(pid, pid);
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (ready.empty() && Clock::now() < until)
    {
      const std::string out = read_file(run.file("world.out"));
      const size_t at = out.find("READY ");
      if (at != std::string::npos && out.find('\n', at) != std::string::npos)
        ready = out.substr(at, out.find('\n', at) - at);
      else if (waitpid(pid, nullptr, WNOHANG) == pid)
        break;
      else
        pollStep();
    }
    EXPECT_FALSE(ready.empty()) << read_file(run.file("world.out"));
  }
  ~World()
  {
    if (input >= 0) close(input);
    if (pid > 0) stop_group(pid);
  }
  World(const World &) = delete;
  World &operator=(const World &) = delete;

  std::string services() const { return "http://127.0.0.1:" + std::to_string(json_number(ready, "services")); }
  // A control path of the services ("publish?version=2", "fault?part=tracker&state=up"); its answer.
  std::string control(const std::string &path) const
  {
    return run_command("curl -s --max-time 20 " + shell_quote(services() + "/__demo/" + path));
  }
  // The bytes the seed uploaded of a version and the web seed sent, so far.
  int64_t served(const std::string &version) const
  {
    const std::string stats = control("stats");
    return json_number(stats, version) + json_number(stats, "webSeedBytes");
  }
  std::string stats() const { return control("stats"); }

  TempDir run;
  std::string ready;
  int pid = -1;

private:
  int input = -1;
};

// The launcher on the demo pack of the build, pointed at a world and a game folder; with `env`, the launcher with
// the run tests' stand-ins that the environment sets (launcherWithHooks.cpp).
std::unique_ptr<LauncherRun> start_launcher(const World &world, const std::string &game,
                                            const std::vector<std::string> &env = {})
{
  const std::string folder = env.empty() ? SKYDECK_BUILD_DIR : SKYDECK_HOOKED_DIR;
  auto run = std::make_unique<LauncherRun>(
      folder + "/korvo-launcher",
      std::vector<std::string>{"-copy_log_to_stdout", "-demo_services", world.services(), "-demo_game", game}, env);
  EXPECT_TRUE(run->waitLog("Message loop started")) << run->stdoutText() << run->stderrText();
  return run;
}

// Prints the log of the launcher that `run` holds when the test has failed by the end of the guard's scope.
struct LogOnFailure
{
  explicit LogOnFailure(const std::unique_ptr<LauncherRun> &run) : run(run) {}
  ~LogOnFailure()
  {
    if (testing::Test::HasFailure() && run) std::cerr << "--- the launcher's log\n" << run->logText() << run->stderrText();
  }
  const std::unique_ptr<LauncherRun> &run;
};

// The text of the page element with the id, as the UI engine shows it.
std::string page_text(LauncherRun &run, const std::string &id)
{
  const std::string dump = run.control("dump #" + id);
  std::smatch m;
  return std::regex_search(dump, m, std::regex("text=\"([^\"]*)\"")) ? std::string(m[1]) : std::string();
}

// Waits until the page element's text holds `part` (at most `seconds`); whether it did.
bool wait_page(LauncherRun &run, const std::string &id, const std::string &part, int seconds = 30)
{
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (page_text(run, id).find(part) == std::string::npos)
  {
    if (Clock::now() > until) return false;
    pollStep();
  }
  return true;
}

// The log lines "demo: ACTION ended ..." so far.
std::vector<std::string> endings(LauncherRun &run)
{
  std::vector<std::string> out;
  const std::string text = run.stdoutText();
  for (size_t at = 0; (at = text.find("demo: ", at)) != std::string::npos; at++)
  {
    const std::string line = text.substr(at, text.find('\n', at) - at);
    if (line.find(" ended ") != std::string::npos) out.push_back(line.substr(6));
  }
  return out;
}

// Presses the button and waits for the action's end (at most `seconds`): "ACTION ended ok: MESSAGE" or "... failed:
// ...", or "" when it did not end. The page shows the same message afterwards.
std::string press(LauncherRun &run, const std::string &button, int seconds = 60)
{
  const size_t before = endings(run).size();
  const std::string clicked = run.control("click #" + button);
  EXPECT_EQ(clicked, "ok\n") << button;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  for (std::vector<std::string> now; (now = endings(run)).size() == before; pollStep())
    if (Clock::now() > until) return "";
  const std::string ended = endings(run)[before];
  const std::string message = ended.substr(ended.find(": ") + 2);
  EXPECT_TRUE(wait_page(run, "message", message, 10)) << "the page shows " << page_text(run, "message");
  return ended;
}

// The manifest's files (pad files left out) that are missing below the game folder or whose SHA-1 differs from
// the manifest's, by python3's hashlib over the manifest as libtorrent decodes it; "" when every one matches.
std::string mismatches(const std::string &manifest, const std::string &game)
{
  return python(R"(import hashlib, os, sys, libtorrent as lt
manifest, game = sys.argv[1], sys.argv[2]
entry = lt.bdecode(open(manifest, 'rb').read())
for f in entry[b'info'][b'files']:
    if b'p' in f.get(b'attr', b''):
        continue
    path = os.path.join(game, *[p.decode() for p in f[b'path']])
    if not os.path.exists(path):
        print('missing', path)
    elif hashlib.sha1(open(path, 'rb').read()).digest() != f[b'sha1']:
        print('differs', path)
)",
                {manifest, game});
}

// The manifest's file paths (pad files left out), and the bytes of the files of `to` whose content (by hash) `from`
// lacks: what an update from `from` to `to` must fetch.
std::vector<std::string> manifest_paths(const std::string &manifest)
{
  const std::string out = python(R"(import sys, libtorrent as lt
for f in lt.bdecode(open(sys.argv[1], 'rb').read())[b'info'][b'files']:
    if b'p' not in f.get(b'attr', b''):
        print('/'.join(p.decode() for p in f[b'path']))
)",
                                  {manifest});
  std::vector<std::string> paths;
  for (size_t at = 0; at < out.size();)
  {
    const size_t end = out.find('\n', at);
    paths.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  return paths;
}
// The bytes of those files rounded up to whole `unit`s.
int64_t new_content_bytes(const std::string &from, const std::string &to, int64_t unit)
{
  const std::string out = python(R"(import sys, libtorrent as lt
def files(m):
    return [f for f in lt.bdecode(open(m, 'rb').read())[b'info'][b'files'] if b'p' not in f.get(b'attr', b'')]
old, unit = {f[b'sha1'] for f in files(sys.argv[1])}, int(sys.argv[3])
print(sum((f[b'length'] + unit - 1) // unit * unit for f in files(sys.argv[2]) if f[b'sha1'] not in old))
)",
                                  {from, to, std::to_string(unit)});
  return std::stoll(out);
}

// Every file below a folder, relative to it.
std::vector<std::string> files_below(const std::string &dir)
{
  const std::string out = run_command("cd " + shell_quote(dir) + " 2>/dev/null && find . -type f | LC_ALL=C sort");
  std::vector<std::string> files;
  for (size_t at = 0; at < out.size();)
  {
    const size_t end = out.find('\n', at);
    files.push_back(out.substr(at + 2, end - at - 2));
    at = end + 1;
  }
  return files;
}

class DemoE2e : public testing::Test
{
protected:
  void SetUp() override { SKIP_WITHOUT_NAMESPACES(); }

  TempDir work;
  const std::string game = work / "ironvale";
  const std::string v1 = demo_game() + "/v1.zep", v2 = demo_game() + "/v2.zep";
};
} // namespace

// The main road: install, check, one flipped byte found and repaired with at most two pieces fetched, an update
// that fetches only new content (renamed files are moved, removed ones go), and a removal that leaves nothing.
TEST_F(DemoE2e, InstallCheckRepairUpdateRemove)
{
  World world;
  auto run = start_launcher(world, game);
  LogOnFailure logged(run);
  EXPECT_TRUE(wait_page(*run, "message", "The game is not installed yet."));

  EXPECT_EQ(press(*run, "install"), "install ended ok: Installed version 1: 304 files, 20.0 MiB.");
  EXPECT_EQ(mismatches(v1, game), "");
  EXPECT_EQ(read_file(game + "/ui/menu.txt"), "Install Check Repair Update Remove\n") << "the zip unpacked";
  EXPECT_TRUE(wait_page(*run, "state", "Ready"));
  EXPECT_LE(run->pictureDifference(std::string(SKYDECK_PICTURES) + "/demo-installed.png"), 200);

  EXPECT_EQ(press(*run, "check"), "check ended ok: All 304 files are intact.");
  // One byte flipped in place, as a stray write would.
  const std::string victim = game + "/content/d05/f0040.bin";
  python("import sys\nf = open(sys.argv[1], 'r+b')\nf.seek(1000)\nb = f.read(1)\nf.seek(1000)\n"
         "f.write(bytes([b[0] ^ 1]))\n",
         {victim});
  ASSERT_NE(mismatches(v1, game), "");
  EXPECT_EQ(press(*run, "check"),
            "check ended ok: 1 damaged file: content/d05/f0040.bin. Repair fetches what is damaged.");
  const int64_t beforeRepair = world.served("1");
  EXPECT_EQ(press(*run, "repair"), "repair ended ok: Repaired version 1: 304 files, 20.0 MiB.");
  EXPECT_EQ(mismatches(v1, game), "");
  EXPECT_LE(world.served("1") - beforeRepair, 2 * PIECE) << "the pieces over the flipped byte alone";
  EXPECT_TRUE(run->logText().find("Checking 1 of 302 files...") != std::string::npos) << "only the damaged file hashed";

  // A new run of the launcher, whose first action is the update: version 2 published, the page offers the update;
  // only content version 1 lacks is fetched (renamed files of every pack are moved). The peer alone serves it (the
  // web seed down), so that its counter holds no block fetched twice from two sources.
  ASSERT_TRUE(run->closeWindow());
  EXPECT_EQ(run->wait(), 0) << run->stderrText();
  run = start_launcher(world, game);
  EXPECT_TRUE(wait_page(*run, "version", "Installed: version 1"));
  EXPECT_EQ(run->control("click #publish"), "ok\n");
  EXPECT_TRUE(wait_page(*run, "version", "an update is available", 20));
  EXPECT_EQ(world.control("fault?part=webseed&state=down"), "webseed down");
  const int64_t beforeUpdate = world.served("2") + world.served("1");
  EXPECT_EQ(press(*run, "update"), "update ended ok: Updated to version 2: 300 files, 21.2 MiB.");
  EXPECT_EQ(mismatches(v2, game), "");
  const int64_t fetched = world.served("2") + world.served("1") - beforeUpdate;
  const int64_t fresh = new_content_bytes(v1, v2, 1), blocks = new_content_bytes(v1, v2, 16384);
  EXPECT_GE(fetched, fresh);
  EXPECT_LE(fetched, blocks + PIECE) << "renamed files moved, not fetched; new content " << fresh << " bytes, "
                                     << blocks << " in whole blocks";
  EXPECT_EQ(world.control("fault?part=webseed&state=up"), "webseed up");
  const std::vector<std::string> paths1 = manifest_paths(v1), paths2 = manifest_paths(v2);
  for (const std::string &p : paths1)
  {
    if (std::find(paths2.begin(), paths2.end(), p) == paths2.end())
    {
      EXPECT_FALSE(file_exists(game + "/" + p)) << "removed by the update: " << p;
    }
  }
  EXPECT_EQ(press(*run, "check"), "check ended ok: All 300 files are intact.");

  EXPECT_EQ(press(*run, "remove"), "remove ended ok: The game was removed.");
  EXPECT_EQ(files_below(game), std::vector<std::string>{}) << "nothing the manifests put there, no records";
  EXPECT_TRUE(wait_page(*run, "version", "Not installed"));
  ASSERT_TRUE(run->closeWindow());
  EXPECT_EQ(run->wait(), 0) << run->stderrText();
}

// Kill -9 of the launcher at a seeded random moment of a slow download (by the bytes served), three times: each
// start resumes from the resume file (no full check, hashing what was written since the last save only) and the
// install ends correct.
TEST_F(DemoE2e, KilledMidDownloadResumes)
{
  const char *given = getenv("DEMO_E2E_SEED");
  const unsigned seed = given ? unsigned(strtoul(given, nullptr, 10)) : std::random_device{}();
  SCOPED_TRACE("DEMO_E2E_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  // About 1 MiB a second from the seed and the web seed together: the 20 MiB download takes some 20 s.
  World world({"--rate", "524288"});
  const std::vector<std::string> env{"SKYDECK_TEST_RESUME_PERIOD_MS=500"};
  const int64_t gameBytes = 20 << 20;
  int64_t served = 0;
  for (int round = 0; round < 4; round++)
  {
    auto run = start_launcher(world, game, env);
    LogOnFailure logged(run);
    if (round == 0)
      EXPECT_EQ(run->control("click #install"), "ok\n");
    else
      EXPECT_TRUE(run->waitLog("Download files", 10)) << "the start resumes the install itself";
    ASSERT_TRUE(run->waitLog("Downloading state 4", 60)) << run->stdoutText();
    const std::string log = run->logText();
    if (round > 0)
    {
      EXPECT_NE(log.find("Resume data used"), std::string::npos) << "round " << round;
      EXPECT_EQ(log.find("manually checked files used"), std::string::npos) << "no full check, round " << round;
      std::smatch m;
      const std::regex recheck("Resume info: [0-9]+ changed files checked, [0-9]+ of ([0-9]+) pieces cleared");
      const int64_t hashed = std::regex_search(log, m, recheck) ? std::stoll(m[1]) * PIECE : 0;
      EXPECT_LT(hashed, gameBytes / 10) << "round " << round;
    }
    if (round == 3)
    {
      const auto until = Clock::now() + std::chrono::seconds(90);
      while (endings(*run).empty() && Clock::now() < until) pollStep();
      EXPECT_EQ(endings(*run), std::vector<std::string>{"install ended ok: Installed version 1: 304 files, 20.0 MiB."});
      break;
    }
    // The moment: once the world has served 2 to 3 MiB more since the last kill, after the resume file's saves;
    // the third kill leaves over half the game to fetch, so a late poll or count still kills before the end.
    const int64_t at = served + std::uniform_int_distribution<int64_t>(2 << 20, 3 << 20)(rng);
    const auto until = Clock::now() + std::chrono::seconds(60);
    while ((served = world.served("1")) < at && Clock::now() < until) pollStep();
    ASSERT_EQ(endings(*run), std::vector<std::string>{}) << "the download ended before its kill, round " << round;
    kill(-run->pid, SIGKILL);
    run->wait();
  }
  EXPECT_EQ(mismatches(v1, game), "");
}

// Faults a user can meet: each shows its state and message in the page, never a hang, and a retry once the fault
// is gone completes correctly.
TEST_F(DemoE2e, TrackerDownTheWebSeedAloneFinishes)
{
  World world({"--no-tracker"});
  auto run = start_launcher(world, game);
  LogOnFailure logged(run);
  EXPECT_EQ(press(*run, "install"), "install ended ok: Installed version 1: 304 files, 20.0 MiB.");
  EXPECT_EQ(mismatches(v1, game), "");
  const std::string stats = world.stats();
  EXPECT_EQ(json_number(stats, "1"), 0) << "no peer without a tracker: " << stats;
  EXPECT_GT(json_number(stats, "webSeedBytes"), 0) << stats;
}

TEST_F(DemoE2e, WebSeedDownThePeersAloneFinish)
{
  World world({"--no-web-seed"});
  auto run = start_launcher(world, game);
  LogOnFailure logged(run);
  EXPECT_EQ(press(*run, "install"), "install ended ok: Installed version 1: 304 files, 20.0 MiB.");
  EXPECT_EQ(mismatches(v1, game), "");
  const std::string stats = world.stats();
  EXPECT_GT(json_number(stats, "1"), 0) << stats;
  EXPECT_EQ(json_number(stats, "webSeedBytes"), 0) << stats;
}

TEST_F(DemoE2e, AllSourcesDownAClearErrorThenARetry)
{
  World world({"--no-tracker", "--no-web-seed"});
  auto run = start_launcher(world, game);
  LogOnFailure logged(run);
  const std::string failed = press(*run, "install", 60);
  EXPECT_EQ(failed.rfind("install ended failed: No download source answers", 0), 0) << failed;
  EXPECT_TRUE(wait_page(*run, "state", "Failed"));
  EXPECT_EQ(world.control("fault?part=tracker&state=up"), "tracker up");
  EXPECT_EQ(world.control("fault?part=webseed&state=up"), "webseed up");
  EXPECT_EQ(press(*run, "install"), "install ended ok: Installed version 1: 304 files, 20.0 MiB.");
  EXPECT_EQ(mismatches(v1, game), "");
}

// The game folder on a small tmpfs: the install stops with the disk-space message, keeping what it wrote; with
// room made the next press completes it.
TEST_F(DemoE2e, DiskFullAClearErrorThenARetry)
{
  ASSERT_EQ(system(("mkdir -p " + shell_quote(game)).c_str()), 0);
  ASSERT_EQ(mount("tmpfs", game.c_str(), "tmpfs", 0, "size=12m"), 0) << strerror(errno);
  World world;
  auto run = start_launcher(world, game);
  LogOnFailure logged(run);
  const std::string failed = press(*run, "install");
  EXPECT_EQ(failed.rfind("install ended failed: There is not enough free disk space for the game", 0), 0) << failed;
  EXPECT_TRUE(file_exists(game + "/demo.zep")) << "the manifest kept for the retry";
  ASSERT_EQ(mount("tmpfs", game.c_str(), "tmpfs", MS_REMOUNT, "size=64m"), 0) << strerror(errno);
  EXPECT_EQ(press(*run, "install"), "install ended ok: Installed version 1: 304 files, 20.0 MiB.");
  EXPECT_EQ(mismatches(v1, game), "");
  run.reset();
  umount2(game.c_str(), MNT_DETACH);
}

// A manifest whose signature fails, and one cut in half: refused before any game file is written.
TEST_F(DemoE2e, BadManifestsAreRefusedThenARetry)
{
  World world;
  auto run = start_launcher(world, game);
  LogOnFailure logged(run);
  const std::vector<std::string> paths = manifest_paths(v1);
  const auto anyGameFile = [&]
  { return std::any_of(paths.begin(), paths.end(), [&](const std::string &p) { return file_exists(game + "/" + p); }); };
  EXPECT_EQ(world.control("fault?part=manifest&state=badsign"), "manifest badsign");
  EXPECT_EQ(press(*run, "install"),
            "install ended failed: The manifest's signature is not valid: it was refused and nothing was changed.");
  EXPECT_FALSE(anyGameFile());
  EXPECT_FALSE(file_exists(game + "/demo.zep"));
  EXPECT_EQ(world.control("fault?part=manifest&state=broken"), "manifest broken");
  const std::string broken = press(*run, "install");
  EXPECT_EQ(broken.rfind("install ended failed: The manifest could not be read", 0), 0) << broken;
  EXPECT_FALSE(anyGameFile());
  EXPECT_EQ(world.control("fault?part=manifest&state=good"), "manifest good");
  EXPECT_EQ(press(*run, "install"), "install ended ok: Installed version 1: 304 files, 20.0 MiB.");
  EXPECT_EQ(mismatches(v1, game), "");
}

// ./dev.sh run's orchestrator: its walk-through holds, and every process group it started is gone after it exits,
// also when the launcher is killed under it.
TEST(DemoRun, StopsEverythingItStarted)
{
  SKIP_WITHOUT_NAMESPACES();
  TempDir home;
  const std::string command = "HOME=" + shell_quote(home.path()) + " XDG_CACHE_HOME= XDG_DATA_HOME= " +
                              SYSTEM_PYTHON + " " DEMO_DIR "/demoRun.py " SKYDECK_BUILD_DIR "/korvo-launcher" +
                              " --sign-key " DEMO_ZEP_KEY " --size-mib 20 --files 300";
  const auto groups = [](const std::string &out)
  {
    std::smatch m;
    std::vector<int> found;
    if (std::regex_search(out, m, std::regex("process groups ([0-9]+) \\(the world\\) and ([0-9]+)")))
      found = {std::stoi(m[1]), std::stoi(m[2])};
    return found;
  };
  // No process of the group is left, once those that died are reaped (polled, at most 10 s).
  const auto gone = [](int group)
  {
    for (const auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until; pollStep())
      if (kill(-group, 0) == -1 && errno == ESRCH) return true;
    return false;
  };

  int status = -1;
  const std::string walked = run_command(command + " --walk 2>&1", &status);
  EXPECT_EQ(status, 0) << walked;
  EXPECT_NE(walked.find("demo walk-through: every step held"), std::string::npos) << walked;
  const std::vector<int> first = groups(walked);
  ASSERT_EQ(first.size(), 2u) << walked;
  for (int g : first) EXPECT_TRUE(gone(g)) << g;

  // The launcher killed during the walk-through: the orchestrator stops the world and exits.
  const std::string out = home.file("run.out");
  const int runner = spawn_group({"/bin/sh", "-c", command + " --walk"}, out);
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (read_file(out).find("demo step 1/9") == std::string::npos && Clock::now() < until) pollStep();
  const std::vector<int> second = groups(read_file(out));
  ASSERT_EQ(second.size(), 2u) << read_file(out);
  kill(-second[1], SIGKILL);
  int exited = -1;
  for (const auto deadline = Clock::now() + std::chrono::seconds(30); Clock::now() < deadline; pollStep())
    if (waitpid(runner, &exited, WNOHANG) == runner) break;
  EXPECT_TRUE(WIFEXITED(exited)) << read_file(out);
  for (int g : second) EXPECT_TRUE(gone(g)) << g << "\n" << read_file(out);
  stop_group(runner);
}
