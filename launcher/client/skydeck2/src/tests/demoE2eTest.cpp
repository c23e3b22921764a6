// The launcher's main job end to end, as a person does it through the page: the build's launcher on its demo pack
// installs, pauses, resumes, cancels, limits, checks, repairs, updates, adds a pack to and removes the demo game from
// the demo's world (tracker, seed, web seed and the stand-in services on 127.0.0.1), through every fault a user can
// meet, and survives kill -9 mid-download. The controls are used through the UI engine's control socket and the
// question box through the X server; what happened is read from the page, the launcher's log, the world's counters
// and the files. Runs in a mount and a network namespace of its own (inMountNetns.sh).
#include "launcherRun.h"

#include <kor_testProcesses.h>
#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <random>
#include <regex>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
using Clock = std::chrono::steady_clock;
const int64_t PIECE = 1 << 18; // the demo game's piece length
const int64_t BLOCK = 16384;   // the torrent engine's request size
const int64_t MIB = 1 << 20;
// The page's figures carry one decimal of their unit: a figure and the bytes it stands for differ by half of it.
const double FIGURE_SLACK = 0.05;
// A folder that is the same in every run, on a tmpfs of the test's own mount namespace: the page shows it, and its
// pictures are compared with expected ones.
const char *const FIXED_GAME_PARENT = "/mnt";

#define SKIP_WITHOUT_NAMESPACES()                                                                                      \
  if (const std::string why = network_beyond_loopback(); !why.empty()) GTEST_SKIP() << why;                            \
  if (const char *why = getenv("ZELOAD_MOUNTNS_REFUSED")) GTEST_SKIP() << why

// The poll period of the waits for another process.
constexpr int POLL_MS = 50;

// The last line of a process's output file: where a wait for it stands.
std::string last_line(const std::string &file)
{
  std::string text = read_file(file);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return "its output's last line \"" + text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1) +
         "\"";
}

// The demo game of this test program: versions 1 and 2, about 48 MiB, made once in the build folder and shared.
std::string demo_game()
{
  static std::string folder;
  if (folder.empty())
  {
    int status = -1;
    folder = run_command(std::string(SYSTEM_PYTHON) + " " DEMO_DIR "/swarm/demoGame.py " DEMO_CACHE
                                                      " --size-mib 48 --files 300",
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
    std::vector<std::string> args{SYSTEM_PYTHON, DEMO_DIR "/swarm/demoSwarm.py", demo_game(), run.path(), "--sign-key",
                                  DEMO_ZEP_KEY};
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
    bool ended = false;
    wait_until(
        "the world's line \"READY ...\"", 60,
        [&]
        {
          const std::string out = read_file(run.file("world.out"));
          const size_t at = out.find("READY ");
          if (at != std::string::npos && out.find('\n', at) != std::string::npos)
            ready = out.substr(at, out.find('\n', at) - at);
          ended = ready.empty() && waitpid(pid, nullptr, WNOHANG) == pid;
          return !ready.empty() || ended;
        },
        [&] { return last_line(run.file("world.out")); }, POLL_MS);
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
  // Each seed's upload, bytes a second (0: no limit).
  void pace(int64_t rate) const
  {
    EXPECT_EQ(control("seeds?rate=" + std::to_string(rate)), "seeds rate=" + std::to_string(rate));
  }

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
    if (testing::Test::HasFailure() && run)
      std::cerr << "--- the launcher's log\n" << run->logText() << run->stderrText();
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

// The action's state as the page shows it (its state and message) and the launcher's: what a wait saw last.
std::string page_state(LauncherRun &run)
{
  return "the page shows \"" + page_text(run, "state") + "\", \"" + page_text(run, "message") + "\"; " +
         run.lastState();
}

// Polls `done` until it holds (at most `seconds`); whether it did. A wait that runs out fails the test with `what`
// and page_state (wait_until).
template <class F> bool eventually(LauncherRun &run, const std::string &what, F done, int seconds)
{
  return wait_until(
      what, seconds, done, [&] { return page_state(run); }, POLL_MS);
}

// Waits until the page element's text holds `part` (at most `seconds`); whether it did.
bool wait_page(LauncherRun &run, const std::string &id, const std::string &part, int seconds = 30)
{
  return eventually(
      run, "#" + id + " to show \"" + part + "\"", [&] { return page_text(run, id).find(part) != std::string::npos; },
      seconds);
}

// The page's controls with the ids that can be used, in the order given.
std::vector<std::string> enabled_of(LauncherRun &run, const std::vector<std::string> &ids)
{
  std::vector<std::string> out;
  for (const std::string &id : ids)
    if (run.enabled(id)) out.push_back(id);
  return out;
}
const std::vector<std::string> BUTTONS{"install", "pause",  "resume", "cancel", "check",
                                       "repair",  "update", "remove", "play"};
const std::string REMOVED = "remove ended ok: The game was removed.";
// The page's state line while a download waits for its sources, which the downloader reports once no data came for
// STALL_SECONDS; its log line then.
const std::string WAITING = "Waiting for download sources…";
const int STALL_SECONDS = 10;
const std::string WAITING_LOGGED = "Waiting for download sources: no data arrived for ";

// The log lines "demo: ACTION ended ..." so far, of the action `only` when it is given.
std::vector<std::string> endings(LauncherRun &run, const std::string &only = "")
{
  std::vector<std::string> out;
  const std::string text = run.stdoutText();
  for (size_t at = 0; (at = text.find("demo: ", at)) != std::string::npos; at++)
  {
    const std::string line = text.substr(at, text.find('\n', at) - at);
    if (line.find(" ended ") != std::string::npos && line.rfind("demo: " + only, 0) == 0) out.push_back(line.substr(6));
  }
  return out;
}

// Waits for the next action end after `before` endings (at most `seconds`): "ACTION ended ok: MESSAGE", "...
// failed: ..." or "... cancelled: ...", or "" when none came. The page shows the same message afterwards.
std::string next_ending(LauncherRun &run, size_t before, int seconds = 60)
{
  if (!eventually(
          run, "the end of an action", [&] { return endings(run).size() > before; }, seconds))
    return "";
  const std::string ended = endings(run)[before];
  const std::string message = ended.substr(ended.find(": ") + 2);
  EXPECT_TRUE(wait_page(run, "message", message, 10)) << "the page shows " << page_text(run, "message");
  return ended;
}

// Uses the control once it can be used (a page that is still busy disables it): "click #id" or `command`.
void use(LauncherRun &run, const std::string &id, const std::string &command = "")
{
  EXPECT_TRUE(eventually(
      run, "#" + id + " to be enabled", [&] { return run.enabled(id); }, 60));
  const std::string answer = run.control(command.empty() ? "click #" + id : command);
  EXPECT_EQ(answer, "ok\n") << id;
}

// Presses the button and waits for the action's end (at most `seconds`), as next_ending.
std::string press(LauncherRun &run, const std::string &button, int seconds = 60)
{
  const size_t before = endings(run).size();
  use(run, button);
  return next_ending(run, before, seconds);
}

// Waits until the page shows that its start-up work (the file list of an empty folder) is done.
void wait_ready(LauncherRun &run)
{
  EXPECT_TRUE(eventually(
      run, "the page's start-up work",
      [&] { return page_text(run, "state") != "Starting" && run.enabled("install") != run.enabled("check"); }, 60));
}

// Answers the launcher's question box as a person does with the keyboard: Alt+Y for Yes, Escape for No. The box
// is the launcher's visible window other than `page` (its main window).
bool answer_question(LauncherRun &run, unsigned long page, bool yes)
{
  unsigned long box = 0;
  const bool shown = eventually(
      run, "the question box",
      [&]
      {
        const std::string out = run_command("xdotool search --onlyvisible --pid " + std::to_string(run.pid));
        for (size_t at = 0; at < out.size() && !box;)
        {
          const size_t end = out.find('\n', at);
          const unsigned long id = strtoul(out.substr(at, end - at).c_str(), nullptr, 10);
          if (id && id != page) box = id;
          at = end == std::string::npos ? out.size() : end + 1;
        }
        return box != 0;
      },
      20);
  if (!shown) return false;
  int status = -1;
  run_command("xdotool windowfocus --sync " + std::to_string(box) + " key " + (yes ? "alt+y" : "Escape"), &status);
  return status == 0;
}

// The bytes each page figure of a text such as "To download: 40.0 MiB of 48.0 MiB" stands for, with half its last
// digit's unit, in the text's order.
std::vector<std::pair<double, double>> figures_bytes(const std::string &text)
{
  std::vector<std::pair<double, double>> out;
  const std::regex figure("([0-9]+(\\.[0-9])?) (B|KiB|MiB|GiB)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), figure); it != std::sregex_iterator(); ++it)
  {
    const std::smatch &m = *it;
    const double unit = m[3] == "GiB" ? 1073741824.0 : m[3] == "MiB" ? 1048576.0 : m[3] == "KiB" ? 1024.0 : 1.0;
    out.emplace_back(std::stod(m[1]) * unit, (m[2].matched ? FIGURE_SLACK : 0.5) * unit);
  }
  return out;
}
// Whether the page figure `which` (the first one by default) of a text stands for `bytes`, give or take `more`.
::testing::AssertionResult figure_is(const std::string &text, double bytes, size_t which = 0, double more = 0)
{
  const auto found = figures_bytes(text);
  if (which < found.size() && std::abs(found[which].first - bytes) <= found[which].second + more)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "figure " << which << " of \"" << text << "\" does not stand for "
                                       << int64_t(bytes) << " bytes";
}

// The manifest's files (pad files left out) that are missing below the game folder or whose SHA-1 differs from
// the manifest's, by python3's hashlib over the manifest as libtorrent decodes it (their count and the first five);
// "" when every one matches. Files whose path starts with one of the `skipped` folders must be absent instead.
std::string mismatches(const std::string &manifest, const std::string &game, const std::string &skipped = "")
{
  return python(R"(import hashlib, os, sys, libtorrent as lt
manifest, game, skipped = sys.argv[1], sys.argv[2], [s + '/' for s in sys.argv[3].split(',') if s]
entry = lt.bdecode(open(manifest, 'rb').read())
found = []
for f in entry[b'info'][b'files']:
    if b'p' in f.get(b'attr', b''):
        continue
    rel = '/'.join(p.decode() for p in f[b'path'])
    path = os.path.join(game, rel)
    if any(rel.startswith(s) for s in skipped):
        if os.path.exists(path):
            found.append('present ' + rel)
    elif not os.path.exists(path):
        found.append('missing ' + rel)
    elif hashlib.sha1(open(path, 'rb').read()).digest() != f[b'sha1']:
        found.append('differs ' + rel)
if found:
    print('%d files: %s' % (len(found), ', '.join(found[:5] + ['...'] * (len(found) > 5))))
)",
                {manifest, game, skipped});
}

// The manifest's file paths (pad files left out).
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
// The bytes of the files of `to` whose content (by hash) `from` lacks, rounded up to whole `unit`s: what an update
// from `from` to `to` must fetch.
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
// The bytes of the manifest's files of the packs `packs` ("-,hq": the files outside every pack, and the folder of
// pack hq), each rounded up to whole `unit`s; the files outside every pack count their zip-packed bytes too.
int64_t files_bytes(const std::string &manifest, const std::string &packs, int64_t unit = 1)
{
  const std::string out = python(R"(import sys, libtorrent as lt
packs, unit = sys.argv[2].split(','), int(sys.argv[3])
n = 0
for f in lt.bdecode(open(sys.argv[1], 'rb').read())[b'info'][b'files']:
    if b'p' in f.get(b'attr', b''):
        continue
    top = f[b'path'][0].decode() if len(f[b'path']) > 1 else ''
    pack = top if top in ('hq', 'voice') else '-'
    if pack in packs:
        n += (f[b'length'] + unit - 1) // unit * unit + f.get(b'zip', 0)
print(n)
)",
                                 {manifest, packs, std::to_string(unit)});
  return std::stoll(out);
}

// The bytes of the manifest's files on disk below the game folder, by du.
int64_t du_bytes(const std::string &manifest, const std::string &game)
{
  std::string list;
  for (const std::string &p : manifest_paths(manifest))
    if (file_exists(game + "/" + p)) list += " " + shell_quote(p);
  for (const char *unpacked : {"ui/menu.txt", "ui/about.txt", "bin/ironvale"})
    if (file_exists(game + "/" + unpacked)) list += std::string(" ") + unpacked;
  if (list.empty()) return 0; // du without a name would count the whole folder
  return std::stoll(run_command("cd " + shell_quote(game) + " && du -cb --apparent-size" + list + " | tail -1"));
}

// The bytes of the game that the folder keeps: the manifest's files in the game folder (complete ones: unfinished
// files stay in the cache folder), and the blocks the cache folder holds of the others, by du.
int64_t kept_bytes(const std::string &manifest, const std::string &game)
{
  const std::string cache = game + "/demo_zepcache";
  const int64_t cached =
      file_exists(cache) ? std::stoll(run_command("du -s -B1 " + shell_quote(cache) + " | cut -f1")) : 0;
  return du_bytes(manifest, game) + cached;
}

// The free bytes of the file system of `path`, by statvfs.
double free_bytes(const std::string &path)
{
  struct statvfs st = {};
  EXPECT_EQ(statvfs(path.c_str(), &st), 0) << path;
  return double(st.f_frsize) * double(st.f_bfree);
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

// A tmpfs of `size` ("64m") at `dir` (made first), in the test's own mount namespace.
void mount_tmpfs(const std::string &dir, const std::string &size)
{
  ASSERT_EQ(system(("mkdir -p " + shell_quote(dir)).c_str()), 0);
  ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()), 0) << strerror(errno);
}
// The tmpfs at `dir` read-only, or writable again, in the test's mount namespace and in the one of the launcher
// `pid` when given (a copy of the test's, made at its start, whose mount keeps the flags it had then).
void read_only(const std::string &dir, bool on, int pid = -1)
{
  ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | (on ? MS_RDONLY : 0), nullptr), 0) << strerror(errno);
  if (pid <= 0) return;
  int status = -1;
  const std::string out = run_command("nsenter -t " + std::to_string(pid) + " -m mount -o remount," +
                                          (on ? "ro " : "rw ") + shell_quote(dir) + " 2>&1",
                                      &status);
  ASSERT_EQ(status, 0) << out;
}

// One byte flipped in place, the file's size and time left as they were: only a check of its bytes finds it.
void flip_byte_keeping_time(const std::string &file, int64_t at)
{
  python("import os, sys\nst = os.stat(sys.argv[1])\nf = open(sys.argv[1], 'r+b')\nf.seek(int(sys.argv[2]))\n"
         "b = f.read(1)\nf.seek(int(sys.argv[2]))\nf.write(bytes([b[0] ^ 1]))\nf.close()\n"
         "os.utime(sys.argv[1], ns=(st.st_atime_ns, st.st_mtime_ns))\n",
         {file, std::to_string(at)});
}

// The window's pictures at the size the launcher gives it (the page's own) and at 1280x800, each against its
// expected picture; at most `tolerance` pixels may differ.
void expect_pictures(LauncherRun &run, const std::string &name, long tolerance)
{
  const unsigned long wid = run.windowId();
  ASSERT_NE(wid, 0u);
  const std::string size = run_command("xdotool getwindowgeometry " + std::to_string(wid) +
                                       " | sed -n 's/ *Geometry: \\([0-9]*\\)x\\([0-9]*\\)/\\1 \\2/p'");
  EXPECT_LE(run.pictureDifference(std::string(SKYDECK_PICTURES) + "/" + name + ".png"), tolerance) << name;
  int status = -1;
  run_command("xdotool windowsize --sync " + std::to_string(wid) + " 1280 800", &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(eventually(
      run, "the page at 1280 wide", [&] { return run.control("dump body").find("box=0,0,1280,") != std::string::npos; },
      10));
  EXPECT_LE(run.pictureDifference(std::string(SKYDECK_PICTURES) + "/" + name + "-1280x800.png"), tolerance) << name;
  run_command("xdotool windowsize --sync " + std::to_string(wid) + " " + size, &status);
}
// The pixels two pictures of the same page may differ by: the anti-aliased edges of a glyph that moved by one.
const long PICTURE_TOLERANCE = 300;
// The cells of a download whose figures follow its pace and the machine: the bar, the share, speed, time and
// sources, the Size row and the free space.
const std::vector<std::string> MOVING_CELLS{"#bar", "#figures", "#gameSize", "#free"};
// The window's picture at the page's size (900x510) against the expected one, the `masked` cells left out.
void expect_picture(LauncherRun &run, const std::string &name, const std::vector<std::string> &masked)
{
  EXPECT_TRUE(run.control("dump body").find("box=0,0,900,510") != std::string::npos) << run.control("dump body");
  EXPECT_LE(run.pictureDifference(std::string(SKYDECK_PICTURES) + "/" + name + ".png", masked), PICTURE_TOLERANCE)
      << name;
}

// The loopback's TCP buffers of this test's network namespace held at 256 KiB: the kernel grows a connection's
// receive buffer up to 32 MiB, which a sender fills at once whatever the receiver reads, and the world's counters
// would count those bytes as fetched.
void small_tcp_buffers()
{
  for (const char *name : {"tcp_rmem", "tcp_wmem"})
    write_file(std::string("/proc/sys/net/ipv4/") + name, "4096 16384 262144");
  EXPECT_EQ(read_file("/proc/sys/net/ipv4/tcp_rmem"), "4096\t16384\t262144\n");
}

class DemoE2e : public testing::Test
{
protected:
  void SetUp() override { SKIP_WITHOUT_NAMESPACES(); }

  TempDir work;
  const std::string game = work / "ironvale";
  const std::string v1 = demo_game() + "/v1.zep", v2 = demo_game() + "/v2.zep";
  const std::string installed1 = "Installed version 1: 305 files.";
};
} // namespace

namespace
{
// PlayerRoad's steps on the launcher `run` over `game`, each checking what the page and the world show.

// Before the install: the size of every pack's files (all, of them the voice pack's) and the free space, the
// controls that apply, the news and the pictures.
void expect_ready_to_install(LauncherRun &run, const std::string &game, int64_t all, int64_t voice)
{
  EXPECT_TRUE(wait_page(run, "message", "Ready to install into " + game + ": press Install."))
      << page_text(run, "message");
  const std::string size = page_text(run, "gameSize");
  EXPECT_TRUE(figure_is(size, double(all), 0)) << "to download";
  EXPECT_TRUE(figure_is(size, double(all), 1)) << "of the game";
  EXPECT_TRUE(figure_is(page_text(run, "free"), free_bytes(game)));
  EXPECT_TRUE(figure_is(page_text(run, "size_voice"), double(voice)));
  EXPECT_EQ(page_text(run, "version"), "Not installed");
  EXPECT_EQ(enabled_of(run, BUTTONS), std::vector<std::string>{"install"});
  // The news: the first item as soon as they arrive, then the others in their order at each turn of the strip.
  ASSERT_TRUE(run.waitLog("demo: news arrived", 20));
  const std::vector<std::string> items{"Version 2 is coming", "Voice-over pack", "High-quality textures",
                                       "Version 2 is coming"};
  for (size_t i = 0; i < items.size(); i++)
  {
    if (i > 0)
    {
      EXPECT_EQ(run.control("advance 15000"), "ok\n");
    }
    EXPECT_TRUE(eventually(
        run, "the news item \"" + items[i] + "\"",
        [&] { return run.control("dump #news div:current").find(items[i]) != std::string::npos; }, 10))
        << "item " << i << ": " << run.control("dump #news");
  }
  expect_pictures(run, "demo-ready", PICTURE_TOLERANCE);
}

// Another folder below `fixed`, typed into the field: the page fetches the file list there and leaves nothing in
// the old one; and back again to `game`.
void switch_folder_and_back(LauncherRun &run, const std::string &fixed, const std::string &game)
{
  for (const std::string &folder : {fixed + "/elsewhere", game})
  {
    const size_t before = endings(run).size();
    use(run, "folderField", "click #folderField");
    EXPECT_EQ(run.control("key " + folder), "ok\n");
    use(run, "useFolder");
    const std::string ready = next_ending(run, before);
    EXPECT_EQ(ready, "prepare ended ok: Ready to install into " + folder + ": press Install.");
    EXPECT_EQ(page_text(run, "folder"), folder);
    EXPECT_TRUE(figure_is(page_text(run, "free"), free_bytes(folder)));
    EXPECT_EQ(files_below(folder), (std::vector<std::string>{"demo.zep", "install.pending"}));
  }
  EXPECT_EQ(files_below(fixed + "/elsewhere"), std::vector<std::string>{});
}

// What an unfinished install of the packs `packs` ("-,hq") that this run fetched shows: the Size row's figures left
// to download and of the whole against the manifest and what the folder keeps by du (give or take the blocks of
// pieces not yet checked), and the free space against statvfs (read by the page every 3 s).
void expect_kept_figures(LauncherRun &run, const std::string &game, const std::string &manifest,
                         const std::string &packs)
{
  // Blocks written of pieces still unchecked: the download counts whole checked pieces only.
  const double unchecked = 8.0 * double(PIECE);
  const std::string size = page_text(run, "gameSize");
  const double total = double(files_bytes(manifest, packs)), kept = double(kept_bytes(manifest, game));
  EXPECT_TRUE(figure_is(size, total, 1)) << "the whole";
  EXPECT_TRUE(figure_is(size, total - kept, 0, unchecked)) << "left, " << int64_t(kept) << " bytes kept";
  EXPECT_TRUE(eventually(
      run, "the free space of statvfs", [&] { return bool(figure_is(page_text(run, "free"), free_bytes(game))); },
      10))
      << page_text(run, "free") << ", statvfs " << int64_t(free_bytes(game));
}

// The running install paused: what was on its way arrives, then nothing for 3 s until the resume, the page's
// figures stay as they were; the seeds paused by the world keep their connections and send nothing, then go on.
void pause_and_resume(LauncherRun &run, World &world, const std::string &game, const std::string &manifest)
{
  use(run, "pause");
  EXPECT_TRUE(wait_page(run, "state", "Paused", 10));
  EXPECT_EQ(enabled_of(run, BUTTONS), (std::vector<std::string>{"resume", "cancel"}));
  // What was on its way has arrived once the counters stand still for a second; then nothing comes for 3 s.
  int64_t still = -1;
  EXPECT_TRUE(eventually(
      run, "the served bytes to stand still for a second",
      [&]
      {
        const int64_t a = world.served("1");
        std::this_thread::sleep_for(std::chrono::seconds(1)); // a measured interval
        still = world.served("1");
        return still == a;
      },
      20));
  const std::string sizeRow = page_text(run, "gameSize");
  std::this_thread::sleep_for(std::chrono::seconds(3)); // a measured interval
  EXPECT_EQ(world.served("1"), still) << "bytes arrived while paused";
  EXPECT_EQ(page_text(run, "gameSize"), sizeRow);
  expect_kept_figures(run, game, manifest, "-,hq");
  EXPECT_EQ(page_text(run, "message"), "Paused: nothing is downloaded until you resume.");
  expect_picture(run, "demo-paused", MOVING_CELLS);
  use(run, "resume");
  EXPECT_TRUE(eventually(
      run, "bytes after the resume", [&] { return world.served("1") > still; }, 30));
  EXPECT_TRUE(wait_page(run, "state", "Downloading"));
  // The seeds paused by the world: they keep their connections and send nothing; then they go on.
  EXPECT_EQ(world.control("seeds?state=paused"), "seeds state=paused");
  EXPECT_TRUE(eventually(
      run, "the served bytes to stand still for a second",
      [&]
      {
        const int64_t a = world.served("1");
        std::this_thread::sleep_for(std::chrono::seconds(1)); // a measured interval
        return (still = world.served("1")) == a;
      },
      20));
  EXPECT_EQ(world.control("seeds?state=running"), "seeds state=running");
  EXPECT_TRUE(eventually(
      run, "bytes after the seeds went on", [&] { return world.served("1") > still; }, 30));
}

// The cancel of the install whose endings began after `before`: what came stays, and the Size row says what is
// left; the page offers Install (which resumes it) and Remove.
void expect_cancel_keeps(LauncherRun &run, size_t before, const std::string &game, const std::string &manifest)
{
  use(run, "cancel");
  const std::string cancelled = next_ending(run, before, 20);
  EXPECT_EQ(cancelled,
            "install ended cancelled: The install was cancelled: what was downloaded is kept. Install resumes it.");
  expect_kept_figures(run, game, manifest, "-,hq");
  expect_picture(run, "demo-cancelled", MOVING_CELLS);
  EXPECT_EQ(page_text(run, "state"), "Cancelled");
  EXPECT_EQ(page_text(run, "version"), "Install of version 1 not finished");
  EXPECT_EQ(page_text(run, "percent"), "") << "no figure of the cancelled install stays";
  EXPECT_EQ(enabled_of(run, BUTTONS), (std::vector<std::string>{"install", "remove"}));
  EXPECT_FALSE(run.enabled("pack_hq")) << "a pack with files on disk stays";
}

// The desktop's default handler of folders for the launcher's scratch XDG folders: a program that appends what it
// is given, one line a call, to the file whose path it returns.
std::string install_folder_opener(LauncherRun &run)
{
  const std::string record = run.home() + "/opened.txt", opener = run.home() + "/opener.sh";
  write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$1\" >>" + shell_quote(record) + "\n");
  EXPECT_EQ(chmod(opener.c_str(), 0755), 0);
  EXPECT_EQ(system(("mkdir -p " + shell_quote(run.xdg("data") + "/applications")).c_str()), 0);
  write_file(run.xdg("data") + "/applications/folder-opener.desktop",
             "[Desktop Entry]\nType=Application\nName=Folder opener\nExec=" + opener +
                 " %u\nMimeType=inode/directory;\n");
  write_file(run.xdg("config") + "/mimeapps.list", "[Default Applications]\ninode/directory=folder-opener.desktop\n");
  return record;
}

// The title of the launcher's visible window other than `page` (its main window), once there is one (a wait
// that runs out fails the test); "" else.
std::string box_title(LauncherRun &run, unsigned long page)
{
  std::string title;
  eventually(
      run, "a window of the launcher beside its page",
      [&]
      {
        const std::string out = run_command("xdotool search --onlyvisible --pid " + std::to_string(run.pid));
        for (size_t at = 0; at < out.size();)
        {
          const size_t end = out.find('\n', at);
          const unsigned long id = strtoul(out.substr(at, end - at).c_str(), nullptr, 10);
          if (id && id != page) title = run_command("xdotool getwindowname " + std::to_string(id));
          at = end == std::string::npos ? out.size() : end + 1;
        }
        return !title.empty();
      },
      20);
  return title.substr(0, title.find_last_not_of('\n') + 1);
}

// Remove asks first, with the space it frees (of the files of manifest v1): No keeps the game, Yes removes it.
void remove_after_its_question(LauncherRun &run, unsigned long page, const std::string &game, const std::string &v1)
{
  const std::string frees = "This frees ";
  use(run, "remove");
  ASSERT_TRUE(run.waitLog("demo: remove asks: Remove Ironvale from " + game + "? " + frees, 10)) << run.stdoutText();
  const std::string out = run.stdoutText();
  const std::string asked = out.substr(out.find(frees) + frees.size(), 20);
  EXPECT_TRUE(figure_is(asked, double(du_bytes(v1, game)))) << asked;
  EXPECT_EQ(box_title(run, page), "Remove Ironvale");
  ASSERT_TRUE(answer_question(run, page, false));
  EXPECT_TRUE(wait_page(run, "message", "Nothing was removed.", 10));
  EXPECT_EQ(mismatches(v1, game), "");
  const size_t removing = endings(run).size();
  use(run, "remove");
  ASSERT_TRUE(answer_question(run, page, true));
  EXPECT_EQ(next_ending(run, removing), REMOVED);
  EXPECT_EQ(files_below(game), std::vector<std::string>{}) << "nothing the manifests put there, no records";
  EXPECT_EQ(page_text(run, "version"), "Not installed");
  EXPECT_EQ(page_text(run, "gameSize"), "To download: known once the file list is fetched");
  EXPECT_TRUE(figure_is(page_text(run, "free"), free_bytes(game)));
  EXPECT_EQ(enabled_of(run, BUTTONS), std::vector<std::string>{"install"});
  expect_picture(run, "demo-removed", {"#free"});
}
} // namespace

// A player's install, on one world and one launcher: the sizes and the free space before it, a pack left out, the
// install paused (no byte arrives), resumed, cancelled (what came is kept) and resumed again, nothing fetched twice;
// the pack added later alone; the installed size and the free space; the news in their order; the game's folder
// opened; Play and the game's line of its start; the pictures of each stage; and the removal after its question,
// refused once. The page's figures are compared with the manifest, du and statvfs after each step. The game folder is
// a tmpfs at a fixed path.
TEST_F(DemoE2e, PlayerRoad)
{
  const std::string fixed = std::string(FIXED_GAME_PARENT);
  mount_tmpfs(fixed, "128m");
  const std::string game = fixed + "/ironvale";
  World world;
  auto run = start_launcher(world, game, {"UISTAND_MANUAL_CLOCK=1"});
  LogOnFailure logged(run);
  const unsigned long page = run->windowId();

  const int64_t all = files_bytes(v1, "-,hq,voice"), voice = files_bytes(v1, "voice");
  ASSERT_NO_FATAL_FAILURE(expect_ready_to_install(*run, game, all, voice));

  switch_folder_and_back(*run, fixed, game);

  // The voice pack left out: the size drops by its files.
  use(*run, "pack_voice");
  EXPECT_TRUE(eventually(
      *run, "the size without the voice pack",
      [&] { return bool(figure_is(page_text(*run, "gameSize"), double(all - voice))); }, 10))
      << page_text(*run, "gameSize");

  // Pause with bytes in flight: the seeds slowed, the install running.
  world.pace(MIB);
  const size_t before = endings(*run).size();
  use(*run, "install");
  ASSERT_TRUE(eventually(
      *run, "a MiB served", [&] { return world.served("1") > MIB; }, 30))
      << world.stats();
  EXPECT_TRUE(wait_page(*run, "state", "Downloading"));
  EXPECT_TRUE(wait_page(*run, "sources", "web seed"));
  EXPECT_EQ(page_text(*run, "version"), "Installing version 1");
  EXPECT_TRUE(wait_page(*run, "gameSize", "To download: "));
  EXPECT_TRUE(figure_is(page_text(*run, "gameSize"), double(files_bytes(v1, "-,hq")), 1));
  expect_picture(*run, "demo-installing", MOVING_CELLS);
  pause_and_resume(*run, world, game, v1);

  expect_cancel_keeps(*run, before, game, v1);

  // Resumed after the cancel, the seed at full speed. The peer alone serves the rest (the web seed down), so that the
  // counters hold no block that the torrent engine's end game fetched from both.
  world.pace(0);
  EXPECT_EQ(world.control("fault?part=webseed&state=down"), "webseed down");
  EXPECT_EQ(press(*run, "install"), "install ended ok: Installed version 1: 275 files.");
  EXPECT_EQ(mismatches(v1, game, "voice"), "");
  // Nothing fetched twice: the pause and the cancel cost at most a piece of each file then in flight.
  EXPECT_LE(world.served("1"), files_bytes(v1, "-,hq", BLOCK) + 4 * PIECE);
  EXPECT_TRUE(figure_is(page_text(*run, "gameSize"), double(du_bytes(v1, game))));
  EXPECT_TRUE(figure_is(page_text(*run, "free"), free_bytes(game)));

  // The pack added to the installed game: its files alone are fetched (by the peer alone, as above).
  const int64_t beforePack = world.served("1");
  const size_t packed = endings(*run).size();
  use(*run, "pack_voice");
  EXPECT_EQ(next_ending(*run, packed), "pack ended ok: Added the Voice-over pack: 30 files.");
  EXPECT_EQ(mismatches(v1, game), "");
  EXPECT_GE(world.served("1") - beforePack, voice);
  EXPECT_LE(world.served("1") - beforePack, files_bytes(v1, "voice", BLOCK) + PIECE);

  // Installed: its size by du, the free space by statvfs, the controls that apply.
  EXPECT_TRUE(figure_is(page_text(*run, "gameSize"), double(du_bytes(v1, game))));
  EXPECT_TRUE(figure_is(page_text(*run, "free"), free_bytes(game)));
  EXPECT_EQ(page_text(*run, "version"), "Installed: version 1");
  EXPECT_EQ(enabled_of(*run, BUTTONS), (std::vector<std::string>{"check", "repair", "remove", "play"}));
  expect_pictures(*run, "demo-installed", PICTURE_TOLERANCE);

  // "Open the game folder" hands the folder to the desktop's handler of folders.
  const std::string opened = install_folder_opener(*run);
  use(*run, "openFolder");
  EXPECT_TRUE(eventually(*run, "the folder handler's start", [&] { return file_exists(opened); }, 20)) << "the folder's handler was not started";
  EXPECT_EQ(read_file(opened), game + "\n") << "a local folder is given as its path";

  // Play: the files checked, then the game's program, which writes the line of its start.
  const std::string startLog = run->xdg("state") + "/korvo-demo/ironvale.log";
  EXPECT_EQ(press(*run, "play"),
            "play ended ok: Ironvale version 1 started; it writes its start into " + startLog + ".");
  EXPECT_TRUE(eventually(
      *run, "the game's line of its start",
      [&] { return read_file(startLog) == "Ironvale version 1 started in " + game + "\n"; }, 20))
      << read_file(startLog);

  ASSERT_NO_FATAL_FAILURE(remove_after_its_question(*run, page, game, v1));
  ASSERT_TRUE(run->closeWindow());
  EXPECT_EQ(run->wait(), 0) << run->stderrText();
  run.reset();
  umount2(fixed.c_str(), MNT_DETACH);
}

// The main road of the maintenance: install, check, a byte changed under the same size and time (which the fast
// check cannot see) found by the repair's full check, which waits while no source is up (its picture) and, once
// they are, fetches at most two pieces; an update refused twice (damaged file list, bad signature) that leaves
// version 1 on the page, also after a restart, then an update that fetches only new content (renamed files are
// moved, removed ones go), Play starting version 2's program, and a removal that leaves nothing.
TEST_F(DemoE2e, InstallCheckRepairUpdateRemove)
{
  World world;
  auto run = start_launcher(world, game);
  LogOnFailure logged(run);
  wait_ready(*run);

  EXPECT_EQ(press(*run, "install"), "install ended ok: " + installed1);
  EXPECT_EQ(mismatches(v1, game), "");
  EXPECT_EQ(read_file(game + "/ui/menu.txt"), "Install Check Repair Update Remove\n") << "the zip unpacked";
  EXPECT_TRUE(wait_page(*run, "state", "Ready"));
  EXPECT_EQ(press(*run, "check"), "check ended ok: All 305 files are intact.");

  const std::string victim = game + "/content/d05/f0040.bin";
  flip_byte_keeping_time(victim, 1000);
  ASSERT_NE(mismatches(v1, game), "");
  EXPECT_EQ(press(*run, "check"), "check ended ok: All 305 files are intact.") << "the fast check sees no change";
  // The repair finds it and waits for its piece while no source is up, saying so, until it is cancelled; with the
  // sources up again the next repair fetches it.
  EXPECT_EQ(world.control("fault?part=peer&state=down"), "peer down");
  EXPECT_EQ(world.control("fault?part=webseed&state=down"), "webseed down");
  const size_t repairing = endings(*run).size();
  use(*run, "repair");
  EXPECT_TRUE(wait_page(*run, "gameSize", "Repair fetches: ", 60)) << page_text(*run, "gameSize");
  EXPECT_TRUE(wait_page(*run, "state", WAITING, STALL_SECONDS + 20)) << page_text(*run, "state");
  EXPECT_EQ(page_text(*run, "gameSize"), "Repair fetches: 256 KiB") << "the piece of the flipped byte";
  EXPECT_EQ(page_text(*run, "version"), "Repairing version 1");
  // The news strip turns on the launcher's own clock here, and the wait for the sources takes more than a turn.
  expect_picture(*run, "demo-repairing",
                 {"#news", "#setup tr:nth-child(1) td:nth-child(2)", "#bar", "#figures", "#free"});
  use(*run, "cancel");
  EXPECT_EQ(next_ending(*run, repairing, 20),
            "repair ended cancelled: The repair was cancelled. Check finds what is still damaged.");
  EXPECT_EQ(world.control("fault?part=peer&state=up"), "peer up");
  EXPECT_EQ(world.control("fault?part=webseed&state=up"), "webseed up");
  const int64_t beforeRepair = world.served("1");
  EXPECT_EQ(press(*run, "repair"), "repair ended ok: Repaired version 1: 305 files.");
  EXPECT_EQ(mismatches(v1, game), "");
  EXPECT_LE(world.served("1") - beforeRepair, 2 * PIECE) << "the pieces over the flipped byte alone";
  EXPECT_NE(run->logText().find("Checking 302 of 302 files..."), std::string::npos) << "every file hashed";

  // Version 2 published, the page offers the update; a refused update keeps version 1 and its files.
  EXPECT_EQ(run->control("click #publish"), "ok\n");
  EXPECT_TRUE(wait_page(*run, "version", "an update is available", 20));
  for (const char *fault : {"broken", "badsign"})
  {
    EXPECT_EQ(world.control(std::string("fault?part=manifest&state=") + fault), std::string("manifest ") + fault);
    const std::string refused = press(*run, "update");
    EXPECT_EQ(refused, fault == std::string("badsign")
                           ? "update ended failed: The update's file list is not signed by the game's maker and was "
                             "refused. Nothing was changed."
                           : "update ended failed: The update's file list was damaged in transit and was refused. "
                             "Nothing was changed.");
    EXPECT_EQ(page_text(*run, "version"), "Installed: version 1  |  an update is available") << fault;
    EXPECT_EQ(enabled_of(*run, BUTTONS), (std::vector<std::string>{"check", "repair", "update", "remove", "play"}))
        << fault;
    EXPECT_EQ(mismatches(v1, game), "") << fault;
  }
  EXPECT_EQ(world.control("fault?part=manifest&state=good"), "manifest good");

  // A new run of the launcher: still version 1, and the update offered. Only content version 1 lacks is fetched
  // (renamed files of every pack are moved). The peer alone serves it (the web seed down), so that its counter holds
  // no block fetched twice from two sources.
  ASSERT_TRUE(run->closeWindow());
  EXPECT_EQ(run->wait(), 0) << run->stderrText();
  run = start_launcher(world, game);
  EXPECT_TRUE(wait_page(*run, "version", "Installed: version 1  |  an update is available", 20));
  EXPECT_EQ(page_text(*run, "message"), "The game is installed.");
  EXPECT_EQ(world.control("fault?part=webseed&state=down"), "webseed down");
  const int64_t beforeUpdate = world.served("2") + world.served("1");
  EXPECT_EQ(press(*run, "update"), "update ended ok: Updated to version 2: 301 files.");
  EXPECT_EQ(mismatches(v2, game), "");
  const int64_t fetched = world.served("2") + world.served("1") - beforeUpdate;
  const int64_t fresh = new_content_bytes(v1, v2, 1), blocks = new_content_bytes(v1, v2, BLOCK);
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
  EXPECT_EQ(press(*run, "check"), "check ended ok: All 301 files are intact.");
  // Play starts the program of version 2.
  const std::string startLog = run->xdg("state") + "/korvo-demo/ironvale.log";
  EXPECT_EQ(press(*run, "play"),
            "play ended ok: Ironvale version 2 started; it writes its start into " + startLog + ".");
  EXPECT_TRUE(eventually(
      *run, "the game's line of its start",
      [&] { return read_file(startLog) == "Ironvale version 2 started in " + game + "\n"; }, 20))
      << read_file(startLog);

  const size_t removing = endings(*run).size();
  const unsigned long page = run->windowId();
  use(*run, "remove");
  ASSERT_TRUE(answer_question(*run, page, true));
  EXPECT_EQ(next_ending(*run, removing), REMOVED);
  EXPECT_EQ(files_below(game), std::vector<std::string>{}) << "nothing the manifests put there, no records";
  EXPECT_TRUE(wait_page(*run, "version", "Not installed"));

  // Removed, the game installs again without a pack that this run's installs fetched.
  EXPECT_TRUE(eventually(
      *run, "both pack boxes usable", [&] { return enabled_of(*run, {"pack_hq", "pack_voice"}).size() == 2; }, 10));
  use(*run, "pack_hq");
  const std::string again = press(*run, "install");
  EXPECT_EQ(again.rfind("install ended ok: Installed version 2: ", 0), 0u) << again;
  EXPECT_TRUE(run->waitLog("demo: the packs given to the downloader were reset", 1));
  EXPECT_EQ(mismatches(v2, game, "hq"), "");
  ASSERT_TRUE(run->closeWindow());
  EXPECT_EQ(run->wait(), 0) << run->stderrText();
}

// Kill -9 of the launcher at a seeded random moment of a slow download (by the bytes served), three times: each
// start resumes from the resume file (no full check, hashing what was written since the last save only), the page
// shows the share the install really has, and the install ends correct.
TEST_F(DemoE2e, KilledMidDownloadResumes)
{
  const char *given = getenv("DEMO_E2E_SEED");
  const unsigned seed = given ? unsigned(strtoul(given, nullptr, 10)) : std::random_device{}();
  SCOPED_TRACE("DEMO_E2E_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  // About 2 MiB a second from the seed and the web seed together: the 48 MiB download takes some 25 s.
  World world({"--rate", "1048576"});
  const std::vector<std::string> env{"SKYDECK_TEST_RESUME_PERIOD_MS=500"};
  const int64_t gameBytes = 48 << 20;
  int64_t served = 0;
  for (int round = 0; round < 4; round++)
  {
    auto run = start_launcher(world, game, env);
    LogOnFailure logged(run);
    if (round == 0)
    {
      wait_ready(*run);
      use(*run, "install");
    }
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
      // The share on the page is the install's, not the share of what this start has left to fetch.
      EXPECT_TRUE(wait_page(*run, "percent", "% downloaded", 20));
      const int shown = atoi(page_text(*run, "percent").c_str());
      EXPECT_GE(shown, int(served * 100 / gameBytes) - 10) << "round " << round << ", served " << served;
    }
    if (round == 3)
    {
      EXPECT_TRUE(eventually(
          *run, "the install's end", [&] { return !endings(*run, "install").empty(); }, 90));
      EXPECT_EQ(endings(*run, "install"), std::vector<std::string>{"install ended ok: " + installed1});
      break;
    }
    // The moment: once the world has served 4 to 6 MiB more since the last kill, after the resume file's saves;
    // the third kill leaves over half the game to fetch, so a late poll or count still kills before the end.
    const int64_t at = served + std::uniform_int_distribution<int64_t>(4 << 20, 6 << 20)(rng);
    EXPECT_TRUE(eventually(
        *run, std::to_string(at) + " bytes served", [&] { return (served = world.served("1")) >= at; }, 60));
    ASSERT_EQ(endings(*run, "install"), std::vector<std::string>{})
        << "the download ended before its kill, round " << round;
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
  wait_ready(*run);
  EXPECT_EQ(press(*run, "install"), "install ended ok: " + installed1);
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
  wait_ready(*run);
  EXPECT_EQ(press(*run, "install"), "install ended ok: " + installed1);
  EXPECT_EQ(mismatches(v1, game), "");
  const std::string stats = world.stats();
  EXPECT_GT(json_number(stats, "1"), 0) << stats;
  EXPECT_EQ(json_number(stats, "webSeedBytes"), 0) << stats;
}

// No source answers: the install starts without data and is not waiting yet, then waits for its sources (the page
// says so in words) and ends in the network error after the time without data (lowered from its five minutes). The
// next press waits again, and once the sources are back the page no longer waits, and the install completes.
TEST_F(DemoE2e, AllSourcesDownAClearErrorThenARetry)
{
  World world({"--no-tracker", "--no-web-seed"});
  auto run = start_launcher(world, game, {"SKYDECK_TEST_SOURCES_LOST_MS=15000"});
  LogOnFailure logged(run);
  wait_ready(*run);
  const size_t before = endings(*run).size();
  use(*run, "install");
  // Before the stall time a download without data is not waiting: its speed is 0 and it is downloading. (The page
  // shows the wait after the downloader logs it: a state read before that log line must not be the wait's.)
  EXPECT_TRUE(wait_page(*run, "speed", "0 B/s", 30)) << page_text(*run, "speed");
  const std::string early = page_text(*run, "state");
  if (run->stdoutText().find(WAITING_LOGGED) == std::string::npos)
  {
    EXPECT_EQ(early, "Downloading");
  }
  EXPECT_TRUE(wait_page(*run, "state", WAITING, STALL_SECONDS + 20)) << page_text(*run, "state");
  EXPECT_EQ(page_text(*run, "eta"), "") << "no time left while nothing comes";
  const std::string failed = next_ending(*run, before, 60);
  EXPECT_EQ(failed, "install ended failed: The download stopped: its download sources could not be reached. Check "
                    "your connection, then try again: the download resumes with what was downloaded.");
  EXPECT_TRUE(wait_page(*run, "state", "Failed"));
  EXPECT_EQ(enabled_of(*run, BUTTONS), (std::vector<std::string>{"install", "remove"}));
  ASSERT_TRUE(run->closeWindow());
  EXPECT_EQ(run->wait(), 0) << run->stderrText();

  // The sources come back while the page waits for them: the downloader tries them again within its longest pause
  // between two tries (32 s), at a pace that keeps the install running while the page is looked at.
  run = start_launcher(world, game, {"SKYDECK_TEST_SOURCES_LOST_MS=120000"});
  EXPECT_TRUE(wait_page(*run, "message", "The install is not finished: Install resumes it."));
  const size_t resumed = endings(*run).size();
  use(*run, "install");
  EXPECT_TRUE(wait_page(*run, "state", WAITING, STALL_SECONDS + 20)) << page_text(*run, "state");
  world.pace(MIB);
  EXPECT_EQ(world.control("fault?part=tracker&state=up"), "tracker up");
  EXPECT_EQ(world.control("fault?part=webseed&state=up"), "webseed up");
  EXPECT_TRUE(wait_page(*run, "state", "Downloading", 60)) << page_text(*run, "state");
  EXPECT_NE(run->stdoutText().find("Data arrives again after "), std::string::npos);
  EXPECT_EQ(endings(*run).size(), resumed) << "the install still runs";
  world.pace(0);
  EXPECT_EQ(next_ending(*run, resumed), "install ended ok: " + installed1);
  EXPECT_EQ(mismatches(v1, game), "");
}

// The game folder on a small tmpfs: an install that cannot fit is refused before any game file is written, with
// both sizes; with room made it runs, and a disk that fills under it stops it with the disk-space message, keeping
// what it wrote; with room made again the next press completes it.
TEST_F(DemoE2e, DiskFullAClearErrorThenARetry)
{
  mount_tmpfs(game, "24m");
  World world;
  auto run = start_launcher(world, game);
  LogOnFailure logged(run);
  wait_ready(*run);
  const std::vector<std::string> paths = manifest_paths(v1);
  const auto anyGameFile = [&] {
    return std::any_of(paths.begin(), paths.end(), [&](const std::string &p) { return file_exists(game + "/" + p); });
  };
  const std::string refused = press(*run, "install");
  EXPECT_EQ(refused, "install ended failed: Not enough free space in " + game +
                         " for what is to download. Free "
                         "some space or choose another folder, then press Install. Nothing was written.");
  // The figures it refers to: what is to download, of the manifest, and the free space, of statvfs.
  EXPECT_TRUE(figure_is(page_text(*run, "gameSize"), double(files_bytes(v1, "-,hq,voice"))));
  EXPECT_TRUE(figure_is(page_text(*run, "free"), free_bytes(game)));
  EXPECT_FALSE(anyGameFile());
  EXPECT_EQ(enabled_of(*run, BUTTONS), std::vector<std::string>{"install"});

  // Room for the game, then a file that takes it while the install is paused.
  ASSERT_EQ(mount("tmpfs", game.c_str(), "tmpfs", MS_REMOUNT, "size=64m"), 0) << strerror(errno);
  world.pace(MIB);
  const size_t before = endings(*run).size();
  use(*run, "install");
  ASSERT_TRUE(eventually(
      *run, "a MiB served", [&] { return world.served("1") > MIB; }, 30))
      << world.stats();
  use(*run, "pause");
  EXPECT_TRUE(wait_page(*run, "state", "Paused", 10));
  const std::string filler = game + "/filler";
  run_command("fallocate -l $(( $(stat -f -c '%a*%S' " + shell_quote(game) + ") - 65536 )) " + shell_quote(filler));
  world.pace(0);
  use(*run, "resume");
  const std::string failed = next_ending(*run, before);
  const std::string full = "install ended failed: There is not enough free disk space: ";
  const std::string retry = ". Free some space, then try again: what was downloaded is kept.";
  ASSERT_EQ(failed.rfind(full + game + "/", 0), 0) << failed;
  ASSERT_EQ(failed.substr(failed.size() - retry.size()), retry) << failed;
  // The file named is where it lies: a file of the manifest in its folder below the game folder, or in the cache
  // folder below it while unfinished.
  const std::string named = failed.substr(full.size(), failed.size() - full.size() - retry.size());
  const std::string cache = "demo_zepcache/", rel = named.substr(game.size() + 1);
  const std::string entry = rel.rfind(cache, 0) == 0 ? rel.substr(cache.size()) : rel;
  EXPECT_NE(std::find(paths.begin(), paths.end(), entry), paths.end()) << named;
  struct stat folder = {};
  EXPECT_TRUE(stat(named.substr(0, named.rfind('/')).c_str(), &folder) == 0 && S_ISDIR(folder.st_mode)) << named;
  EXPECT_TRUE(file_exists(game + "/demo.zep")) << "the manifest kept for the retry";
  EXPECT_EQ(enabled_of(*run, BUTTONS), (std::vector<std::string>{"install", "remove"}));
  unlink(filler.c_str());
  EXPECT_EQ(press(*run, "install"), "install ended ok: " + installed1);
  EXPECT_EQ(mismatches(v1, game), "");
  run.reset();
  umount2(game.c_str(), MNT_DETACH);
}

// A manifest whose signature fails, and one cut in half: refused before any game file is written.
TEST_F(DemoE2e, BadManifestsAreRefusedThenARetry)
{
  World world;
  EXPECT_EQ(world.control("fault?part=manifest&state=badsign"), "manifest badsign");
  auto run = start_launcher(world, game);
  LogOnFailure logged(run);
  const std::vector<std::string> paths = manifest_paths(v1);
  const auto anyGameFile = [&] {
    return std::any_of(paths.begin(), paths.end(), [&](const std::string &p) { return file_exists(game + "/" + p); });
  };
  // The page fetches the file list at its start, to show the sizes: refused.
  const std::string badsign = next_ending(*run, 0);
  EXPECT_EQ(badsign, "prepare ended failed: The game's file list is not signed by the game's maker and was refused. "
                     "Nothing was changed.");
  EXPECT_FALSE(anyGameFile());
  EXPECT_FALSE(file_exists(game + "/demo.zep"));
  EXPECT_EQ(page_text(*run, "gameSize"), "To download: known once the file list is fetched");
  EXPECT_EQ(world.control("fault?part=manifest&state=broken"), "manifest broken");
  EXPECT_EQ(press(*run, "install"), "install ended failed: The game's file list was damaged in transit and was "
                                    "refused. Nothing was changed.");
  EXPECT_FALSE(anyGameFile());
  EXPECT_FALSE(file_exists(game + "/demo.zep"));
  EXPECT_EQ(world.control("fault?part=manifest&state=good"), "manifest good");
  EXPECT_EQ(press(*run, "install"), "install ended ok: " + installed1);
  EXPECT_EQ(mismatches(v1, game), "");
}

// A read-only game folder, which takes no record, before the install and under an installed game's repair: each
// ends with its state and message in the page and the controls that apply, and a retry once the folder is writable
// completes.
TEST_F(DemoE2e, ReadOnlyGameFolderAClearErrorThenARetry)
{
  mount_tmpfs(game, "64m");
  read_only(game, true);
  World world;
  auto run = start_launcher(world, game);
  LogOnFailure logged(run);
  const std::string notWritable = "The folder " + game +
                                  " cannot be written: it is on a read-only disk or you lack the permission. Make it "
                                  "writable or choose another folder, then try again.";
  EXPECT_EQ(next_ending(*run, 0), "prepare ended failed: " + notWritable);
  EXPECT_EQ(page_text(*run, "state"), "Failed");
  EXPECT_EQ(enabled_of(*run, BUTTONS), std::vector<std::string>{"install"});
  read_only(game, false, run->pid);
  EXPECT_EQ(press(*run, "install"), "install ended ok: " + installed1);
  EXPECT_EQ(mismatches(v1, game), "");

  // An installed game whose folder turns read-only: the repair cannot keep its record and says so.
  read_only(game, true, run->pid);
  EXPECT_EQ(press(*run, "repair"), "repair ended failed: " + notWritable);
  EXPECT_EQ(page_text(*run, "version"), "Installed: version 1");
  EXPECT_EQ(enabled_of(*run, BUTTONS), (std::vector<std::string>{"check", "repair", "remove", "play"}));
  read_only(game, false, run->pid);
  EXPECT_EQ(press(*run, "repair"), "repair ended ok: Repaired version 1: 305 files.");
  ASSERT_TRUE(run->closeWindow());
  EXPECT_EQ(run->wait(), 0) << run->stderrText();
  run.reset();
  umount2(game.c_str(), MNT_DETACH);
}

// The limits of the log lines that start with `line` ("demo: download limit " of the page, "Set download limit to "
// of the downloader), in their order.
std::vector<int64_t> logged_limits(LauncherRun &run, const std::string &line)
{
  std::vector<int64_t> out;
  const std::string text = run.stdoutText();
  for (size_t at = 0; (at = text.find(line, at)) != std::string::npos; at += line.size())
    out.push_back(std::stoll(text.substr(at + line.size())));
  return out;
}
const std::string PAGE_LIMIT = "demo: download limit ", DOWNLOADER_LIMIT = "Set download limit to ";

// A row of the page's speed-limit list: the bytes a second it stands for, its caption and the page's message once
// it is picked.
struct LimitRow
{
  int64_t bytes;
  std::string caption, message;
};
const std::vector<LimitRow> LIMIT_ROWS{{0, "No limit", "Downloads are not limited."},
                                       {MIB, "1 MiB/s", "Downloads are limited to 1.0 MiB/s."},
                                       {2 * MIB, "2 MiB/s", "Downloads are limited to 2.0 MiB/s."},
                                       {5 * MIB, "5 MiB/s", "Downloads are limited to 5.0 MiB/s."},
                                       {10 * MIB, "10 MiB/s", "Downloads are limited to 10.0 MiB/s."}};
// The selector of the list's row `row` (0 for the first; the engine puts a caption before the options).
std::string limit_row(size_t row)
{
  return "#limit option:nth-of-type(" + std::to_string(row + 1) + ")";
}

// Whether every row of the open speed-limit list lies wholly inside the window (`width` x `height`).
::testing::AssertionResult rows_inside(LauncherRun &run, int width, int height)
{
  const std::string dump = run.control("dump #limit option");
  const std::regex box("box=(-?[0-9]+),(-?[0-9]+),([0-9]+),([0-9]+)");
  size_t rows = 0;
  for (auto it = std::sregex_iterator(dump.begin(), dump.end(), box); it != std::sregex_iterator(); ++it, rows++)
  {
    const int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]), w = std::stoi((*it)[3]), h = std::stoi((*it)[4]);
    if (x < 0 || y < 0 || x + w > width || y + h > height) return ::testing::AssertionFailure() << (*it)[0];
  }
  if (rows != LIMIT_ROWS.size()) return ::testing::AssertionFailure() << rows << " rows with a box:\n" << dump;
  return ::testing::AssertionSuccess();
}

// Sends the page `commands` (each answered "ok": the points they click lie inside the window), then waits until the
// page and the downloader have applied the limit of `row`, once each: their log lines, the list closed on the row's
// caption, and, unless an action runs (whose end may replace it at once), the message that says so.
void pick_limit(LauncherRun &run, const std::vector<std::string> &commands, const LimitRow &row, bool acting = false)
{
  std::vector<int64_t> page = logged_limits(run, PAGE_LIMIT), downloader = logged_limits(run, DOWNLOADER_LIMIT);
  for (const std::string &command : commands) ASSERT_EQ(run.control(command), "ok\n") << command;
  page.push_back(row.bytes);
  downloader.push_back(row.bytes);
  EXPECT_TRUE(eventually(
      run, "the page's and the downloader's log lines of the limit",
      [&]
      {
        return logged_limits(run, PAGE_LIMIT).size() >= page.size() &&
               logged_limits(run, DOWNLOADER_LIMIT).size() >= downloader.size();
      },
      10))
      << row.caption;
  EXPECT_EQ(logged_limits(run, PAGE_LIMIT), page) << row.caption;
  EXPECT_EQ(logged_limits(run, DOWNLOADER_LIMIT), downloader) << row.caption;
  const std::string select = run.control("dump #limit");
  EXPECT_EQ(select.substr(0, select.find('\n')).find(" open"), std::string::npos) << select;
  EXPECT_NE(select.find("caption text=\"" + row.caption + "\""), std::string::npos) << select;
  if (acting) return;
  EXPECT_TRUE(wait_page(run, "message", row.message, 10)) << page_text(run, "message");
}

// A download speed limit the player picks from the page's list at the window's size (900x510), by mouse and by keys,
// each row once each way (the list opens above the select, every row inside the window; its picture), and the limit
// holds: an install cancelled early, then resumed at 5 MiB/s from seeds at full speed, fetches at most 20 % over
// 5 MiB/s across 5 s, and at least half of it (on a loaded machine the seeds themselves fall behind; a stall still
// fails); with "No limit" picked during the install it completes.
TEST_F(DemoE2e, SpeedLimitHolds)
{
  small_tcp_buffers();
  World world;
  auto run = start_launcher(world, game);
  LogOnFailure logged(run);
  wait_ready(*run);
  world.pace(MIB);
  const size_t before = endings(*run).size();
  use(*run, "install");
  ASSERT_TRUE(eventually(
      *run, "a MiB served", [&] { return world.served("1") > MIB; }, 30))
      << world.stats();
  use(*run, "cancel");
  const std::string cancelled = next_ending(*run, before, 20);
  EXPECT_EQ(cancelled.rfind("install ended cancelled: ", 0), 0) << cancelled;
  world.pace(0);

  // By mouse: the list opened by a click, a row clicked.
  ASSERT_NE(run->control("dump body").find("box=0,0,900,510"), std::string::npos) << run->control("dump body");
  for (const size_t row : {1, 2, 3, 4, 0})
  {
    ASSERT_EQ(run->control("click #limit"), "ok\n");
    EXPECT_TRUE(rows_inside(*run, 900, 510));
    ASSERT_NO_FATAL_FAILURE(pick_limit(*run, {"click " + limit_row(row)}, LIMIT_ROWS[row]));
  }
  ASSERT_EQ(run->control("click #limit"), "ok\n");
  ASSERT_EQ(run->control("move " + limit_row(3)), "ok\n");
  expect_picture(*run, "demo-limit-open",
                 {"#news", "#setup tr:nth-child(1) td:nth-child(2)", "#bar", "#figures", "#gameSize", "#free"});
  ASSERT_EQ(run->control("key <Escape>"), "ok\n");
  EXPECT_EQ(run->control("dump #limit").find(" open"), std::string::npos) << "Escape closes the list";

  // By keys on the focused select: while closed Up, Down, Home and End change the choice; Enter and Space open the
  // list and choose its highlighted row. The last pick, 5 MiB/s, is the one measured.
  const std::vector<std::pair<std::string, size_t>> keyed{
      {"<Down>", 1}, {"<Down>", 2}, {"<Enter><Down><Enter>", 3},   {"<Space><End><Space>", 4},
      {"<Up>", 3},   {"<Home>", 0}, {"<Enter><End><Up><Enter>", 3}};
  for (const auto &[keys, row] : keyed)
    ASSERT_NO_FATAL_FAILURE(pick_limit(*run, {"key " + keys}, LIMIT_ROWS[row])) << keys;

  const int64_t fetched = world.served("1");
  const size_t resumed = endings(*run).size();
  use(*run, "install");
  ASSERT_TRUE(eventually(
      *run, "a MiB more served", [&] { return world.served("1") > fetched + MIB; }, 30))
      << world.stats();
  const auto t0 = Clock::now();
  const int64_t s0 = world.served("1");
  std::this_thread::sleep_for(std::chrono::seconds(5)); // the measured interval
  const int64_t s1 = world.served("1");
  const double rate = double(s1 - s0) / std::chrono::duration<double>(Clock::now() - t0).count() / double(MIB);
  EXPECT_GE(rate, 2.5) << "MiB/s";
  EXPECT_LE(rate, 6.0) << "MiB/s";
  EXPECT_EQ(endings(*run).size(), resumed) << "the install ended within the measure";
  ASSERT_NO_FATAL_FAILURE(pick_limit(*run, {"click #limit", "click " + limit_row(0)}, LIMIT_ROWS[0], true));
  EXPECT_EQ(next_ending(*run, resumed), "install ended ok: " + installed1);
  EXPECT_EQ(mismatches(v1, game), "");
}

// An update whose file list is not signed by the maker is refused and leaves version 1 as it was, in the files
// (none renamed, moved or removed) and on the page.
TEST_F(DemoE2e, RefusedUpdateKeepsTheFiles)
{
  World world;
  auto run = start_launcher(world, game);
  LogOnFailure logged(run);
  wait_ready(*run);
  EXPECT_EQ(press(*run, "install"), "install ended ok: " + installed1);
  EXPECT_EQ(world.control("fault?part=manifest&state=badsign"), "manifest badsign");
  EXPECT_EQ(run->control("click #publish"), "ok\n");
  EXPECT_TRUE(wait_page(*run, "version", "an update is available", 20));
  EXPECT_EQ(press(*run, "update"), "update ended failed: The update's file list is not signed by the game's maker "
                                   "and was refused. Nothing was changed.");
  EXPECT_EQ(page_text(*run, "version"), "Installed: version 1  |  an update is available");
  EXPECT_EQ(mismatches(v1, game), "");
}

// A folder below the game folder that takes no file, and the page's text of the install it stops.
struct FolderFault
{
  const char *name;
  // Makes the fault below the game folder (`outside`: a folder beside it), in the test's mount namespace.
  void (*make)(const std::string &game, const std::string &outside);
  // Takes it away again, also in the mount namespace of the launcher `pid`.
  void (*fix)(const std::string &game, int pid);
  // The pattern of the page's text, GAME standing for the game folder.
  const char *text;
  // The mount below the game folder that the fault made, "" for none.
  const char *mount;
};
const std::vector<FolderFault> FOLDER_FAULTS{
    // The moves of finished files out of the cache folder fail: the folder is named, with the file it was to hold.
    {"ReadOnlyContent",
     [](const std::string &game, const std::string &)
     {
       mount_tmpfs(game + "/content", "64m");
       read_only(game + "/content", true);
     },
     [](const std::string &game, int pid) { read_only(game + "/content", false, pid); },
     "The folder GAME/content cannot be written: it is on a read-only disk or you lack the permission\\. The game's "
     "file GAME/content/[^ ]+ was not written\\. Make it writable, then try again: what was downloaded is kept\\.",
     "content"},
    // The cache folder is refused by the downloader's look at its folders before it writes, or by the first write
    // there when that comes first.
    {"ReadOnlyCache",
     [](const std::string &game, const std::string &)
     {
       mount_tmpfs(game + "/demo_zepcache", "64m");
       read_only(game + "/demo_zepcache", true);
     },
     [](const std::string &game, int pid) { read_only(game + "/demo_zepcache", false, pid); },
     "The folder GAME/demo_zepcache cannot be written: it is on a read-only disk or you lack the permission\\. (The "
     "game's file GAME/demo_zepcache/[^ ]+ was not written\\. )?Make it writable, then try again: what was "
     "downloaded is kept\\.",
     "demo_zepcache"},
    // content/ is a link to a folder outside the game folder: no file goes there.
    {"ContentLinksOut",
     [](const std::string &game, const std::string &outside)
     {
       ASSERT_EQ(system(("mkdir -p " + shell_quote(game) + " " + shell_quote(outside)).c_str()), 0);
       ASSERT_EQ(symlink(outside.c_str(), (game + "/content").c_str()), 0) << strerror(errno);
     },
     [](const std::string &game, int) { ASSERT_EQ(unlink((game + "/content").c_str()), 0) << strerror(errno); },
     "The game's file GAME/content/[^ ]+ was not written: a link on its path leads out of the game folder, and the "
     "launcher writes only inside it\\. Remove the link, then try again: what was downloaded is kept\\.",
     ""}};

void PrintTo(const FolderFault &fault, std::ostream *os)
{
  *os << fault.name;
}

// `text` with every character that a regular expression reads as an operator escaped.
std::string regex_quote(const std::string &text)
{
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

class DemoE2eFolder : public DemoE2e, public testing::WithParamInterface<FolderFault>
{
};

// The install ends in an error that names the folder or file and what to do, never as installed, with the controls
// that apply, and so does a second press while the fault stays; once it is gone the next press completes the
// install, and nothing was written outside the game folder.
TEST_P(DemoE2eFolder, NotWritableAClearErrorThenARetry)
{
  const FolderFault &fault = GetParam();
  const std::string outside = work / "outside";
  ASSERT_NO_FATAL_FAILURE(fault.make(game, outside));
  World world;
  auto run = start_launcher(world, game);
  LogOnFailure logged(run);
  wait_ready(*run);
  const std::regex text("install ended failed: " +
                        std::regex_replace(std::string(fault.text), std::regex("GAME"), regex_quote(game)));
  const std::string failed = press(*run, "install");
  EXPECT_TRUE(std::regex_match(failed, text)) << failed;
  EXPECT_EQ(page_text(*run, "state"), "Failed");
  EXPECT_EQ(page_text(*run, "version"), "Install of version 1 not finished");
  EXPECT_EQ(enabled_of(*run, BUTTONS), (std::vector<std::string>{"install", "remove"}));
  const std::string again = press(*run, "install");
  EXPECT_TRUE(std::regex_match(again, text)) << again;
  EXPECT_EQ(enabled_of(*run, BUTTONS), (std::vector<std::string>{"install", "remove"}));
  ASSERT_NO_FATAL_FAILURE(fault.fix(game, run->pid));
  EXPECT_EQ(press(*run, "install"), "install ended ok: " + installed1);
  EXPECT_EQ(mismatches(v1, game), "");
  EXPECT_EQ(files_below(outside), std::vector<std::string>{});
  ASSERT_TRUE(run->closeWindow());
  EXPECT_EQ(run->wait(), 0) << run->stderrText();
  if (*fault.mount) umount2((game + "/" + fault.mount).c_str(), MNT_DETACH);
}
INSTANTIATE_TEST_SUITE_P(Faults, DemoE2eFolder, testing::ValuesIn(FOLDER_FAULTS),
                         [](const testing::TestParamInfo<FolderFault> &info) { return std::string(info.param.name); });

// ./dev.sh run's orchestrator: every process group it started is gone after it exits, also when the launcher is
// killed under it; its walk-through started over the game that run left installed removes it and then holds.
TEST(DemoRun, StopsEverythingItStarted)
{
  SKIP_WITHOUT_NAMESPACES();
  TempDir home;
  const std::string command = "HOME=" + shell_quote(home.path()) + " XDG_CACHE_HOME= XDG_DATA_HOME= " + SYSTEM_PYTHON +
                              " " DEMO_DIR "/demoRun.py " SKYDECK_BUILD_DIR "/korvo-launcher" +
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
  const auto gone = [&](int group)
  {
    return wait_until(
        "the end of process group " + std::to_string(group), 10,
        [&] { return kill(-group, 0) == -1 && errno == ESRCH; }, [&] { return last_line(home.file("run.out")); },
        POLL_MS);
  };

  // The launcher killed during the walk-through, once the game is installed: the orchestrator stops the world
  // and exits.
  const std::string out = home.file("run.out");
  const int runner = spawn_group({"/bin/sh", "-c", command + " --walk"}, out);
  EXPECT_TRUE(wait_until(
      "the line \"demo step 6/16 install: ok\"", 120,
      [&] { return read_file(out).find("demo step 6/16 install: ok") != std::string::npos; },
      [&] { return last_line(out); }, POLL_MS));
  const std::vector<int> killed = groups(read_file(out));
  ASSERT_EQ(killed.size(), 2u) << read_file(out);
  kill(-killed[1], SIGKILL);
  int exited = -1;
  EXPECT_TRUE(wait_until(
      "the orchestrator's exit", 30, [&] { return waitpid(runner, &exited, WNOHANG) == runner; },
      [&] { return last_line(out); }, POLL_MS));
  EXPECT_TRUE(WIFEXITED(exited)) << read_file(out);
  for (int g : killed) EXPECT_TRUE(gone(g)) << g << "\n" << read_file(out);
  stop_group(runner);

  // The walk-through over the installed game: it removes it first, and then every step holds.
  int status = -1;
  const std::string walked = run_command(command + " --walk 2>&1", &status);
  EXPECT_EQ(status, 0) << walked;
  EXPECT_NE(walked.find("demo step 1/16 start: ok in "), std::string::npos) << walked;
  EXPECT_NE(walked.find("(version 1 installed: removed)"), std::string::npos) << walked;
  EXPECT_NE(walked.find("demo walk-through: every step held"), std::string::npos) << walked;
  const std::vector<int> walkedGroups = groups(walked);
  ASSERT_EQ(walkedGroups.size(), 2u) << walked;
  for (int g : walkedGroups) EXPECT_TRUE(gone(g)) << g;
}
