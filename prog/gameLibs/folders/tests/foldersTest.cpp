// Standard folders in child processes with chosen environments and executable paths, and the location table.
#include <folders/folders.h>

#include "foldersInternal.h"

#include <debug/kor_assert.h>
#include <debug/kor_log.h>
#include <debug/kor_logSys.h>
#include <ioSys/kor_dataBlock.h>

#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
namespace fs = std::filesystem;

// These tests check where the standard folders lie and how the table of named locations behaves.
// Tests that need a chosen environment or executable path start a probe program through run_probe
// and compare the name=path lines it prints, so this process keeps its own settings. The others
// call the library here and share its table and the fixed folder in /tmp, which makes their order
// matter: the test of the uninitialised library stands before the LocationTable fixture, whose
// SetUp initialises it. Two recorder classes swap a global handler for their lifetime to collect
// failed assertions and log lines.
struct Probe
{
  // These defaults are what a caller gets when the pipe or the spawn fails, so its check of exited
  // and exitCode fails too.
  bool exited = false;
  int exitCode = -1;
  std::map<std::string, std::string> values;
};

// Runs the probe at `exe` in `cwd` with exactly `env` (plus the sanitizer options) and reads what it prints.
Probe run_probe(const std::string &exe, const std::string &cwd, std::vector<std::string> env)
{
  // The child inherits nothing from this process's environment, so a sanitizer build would lose
  // its settings unless they are passed on here.
  for (const char *keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char *v = getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  // envp points into the strings of env, so it is built after the last push_back; growing env
  // later could move the strings and leave the pointers dangling.
  std::vector<char *> envp;
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string name = "Game";
  char *argv[] = {const_cast<char *>(exe.c_str()), name.data(), nullptr};

  Probe r;
  int fds[2];
  // With O_CLOEXEC both pipe ends close in the child at exec. The copy that adddup2 makes at
  // descriptor 1 does not carry the flag and stays open for the output.
  if (pipe2(fds, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The child changes folder before the exec, so a relative exe would be looked up from cwd, not
  // from this process's folder.
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must give up its write end; otherwise read never reports the end of the output and
  // the loop runs until the deadline.
  close(fds[1]);
  if (rc != 0)
  {
    close(fds[0]);
    ADD_FAILURE() << "posix_spawn " << exe << ": " << rc;
    return r;
  }

  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;)
  {
    // The time left is worked out anew on each pass, so the 60 seconds limit the whole run and not
    // each single wait.
    int left =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    pollfd pfd = {fds[0], POLLIN, 0};
    // A negative timeout would make poll wait without limit, so a passed deadline is turned into
    // 0, the same result as a timeout.
    int ready = left > 0 ? poll(&pfd, 1, left) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0)
    {
      ADD_FAILURE() << "the probe did not finish in time";
      // Without the kill, the waitpid below would block for as long as the child goes on running.
      kill(pid, SIGKILL);
      break;
    }
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  close(fds[0]);
  int status = 0;
  // The wait is repeated when a signal interrupts it, so that the child is reaped and status is
  // really filled in.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    ;
  r.exited = WIFEXITED(status);
  r.exitCode = r.exited ? WEXITSTATUS(status) : -1;
  std::istringstream lines(out);
  // The split is at the first '=', so a path may contain more of them: "exedir=/a=b/" gives the
  // name "exedir" and the value "/a=b/". Lines without '=' are dropped.
  for (std::string line; std::getline(lines, line);)
    if (size_t eq = line.find('='); eq != std::string::npos) r.values[line.substr(0, eq)] = line.substr(eq + 1);
  return r;
}

// Spells the folder independently of the library: user id 1000 gives "/tmp/korvo-1000/". The
// closing '/' is part of the result, so expected paths append a name directly.
std::string temp_dir()
{
  return "/tmp/korvo-" + std::to_string(geteuid()) + "/";
}

// Why a test that makes the temporary folder (every start of the library does) cannot run: that folder is the fixed
// temp_dir() in /tmp, which the program may write only where the /tmp is its own (testing/inOwnTmp.sh); null when
// it is.
const char *shared_tmp()
{
  // The variable's presence decides, not its value, so an empty one also lets the tests run.
  return getenv("KOR_OWN_TMP") ? nullptr : "/tmp is shared: run the program through testing/inOwnTmp.sh";
}

// stat follows symbolic links, so a link to a folder counts as a folder; a path that can't be read
// counts as none.
bool is_dir(const std::string &path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Records failed assertions, with their messages, instead of ending the process.
class AssertRecorder
{
public:
  // The handler is a plain function pointer with no object behind it, so the messages live in a
  // static list. It is cleared here, which means two recorders alive at once would share one list.
  AssertRecorder() : prev(kgs_assertion_handler)
  {
    failed().clear();
    kgs_assertion_handler = &record;
  }
  ~AssertRecorder() { kgs_assertion_handler = prev; }
  static std::vector<std::string> &failed()
  {
    static std::vector<std::string> f;
    return f;
  }

private:
  static bool record(bool, const char *, int, const char *, const char *cond, const char *fmt, const KorvoSafeArg *args,
                     int count)
  {
    char msg[512] = "";
    // An assertion without a message has a null fmt and is recorded as its condition alone, such
    // as "initialized"; one with a message becomes "condition: message".
    if (fmt) KorvoSafeArg::print_fmt(msg, sizeof(msg), fmt, args, count);
    failed().push_back(std::string(cond) + (fmt ? std::string(": ") + msg : ""));
    return false;
  }
  kgs_assertion_handler_t prev;
};

// Debug lines of the log, kept while the object lives.
class LogRecorder
{
public:
  LogRecorder() : prev(debug_set_log_callback(&record)) { lines().clear(); }
  ~LogRecorder() { debug_set_log_callback(prev); }
  static std::vector<std::string> &lines()
  {
    static std::vector<std::string> l;
    return l;
  }

private:
  static int record(int level, const char *fmt, const void *args, int count, const char *, int)
  {
    char buf[1024];
    KorvoSafeArg::mixed_print_fmt(buf, sizeof(buf), fmt, args, count);
    // Lines of other levels are formatted too but not kept, so a test can compare the list
    // exactly.
    if (level == LOGLEVEL_DEBUG) lines().push_back(buf);
    return 0;
  }
  log_callback_t prev;
};
} // namespace

TEST(StandardFolders, PerUserFolderFollowsTheEnvironment)
{
  if (const char *why = shared_tmp()) GTEST_SKIP() << why;
  TempDir tmp;
  std::string cfg = tmp / "cfg", home = tmp / "home", work = tmp / "work";
  // The cfg folder is deliberately left out here: the first case then also shows that missing
  // parent folders are created.
  fs::create_directories(home);
  fs::create_directories(work);
  struct Case
  {
    std::vector<std::string> env;
    std::string dataDir;
  };
  // The cases go down the order of choice: XDG_CONFIG_HOME wins over HOME, an empty
  // XDG_CONFIG_HOME counts as unset, and without either variable the working folder takes the
  // place of HOME.
  const Case cases[] = {
      {{"XDG_CONFIG_HOME=" + cfg, "HOME=" + home, "TMPDIR=" + tmp.path()}, cfg + "/Game"},
      {{"XDG_CONFIG_HOME=", "HOME=" + home}, home + "/.config/Game"},
      {{"HOME=" + home}, home + "/.config/Game"},
      {{}, work + "/.config/Game"},
  };
  for (const Case &c : cases)
  {
    std::string context = c.env.empty() ? "no variables" : c.env[0];
    Probe p = run_probe(FOLDERS_PROBE, work, c.env);
    ASSERT_TRUE(p.exited && p.exitCode == 0) << context;
    EXPECT_EQ(p.values["gamedatadir"], c.dataDir) << context;
    EXPECT_EQ(p.values["localappdata"], c.dataDir) << context;
    EXPECT_EQ(p.values["commonappdata"], c.dataDir) << context;
    EXPECT_EQ(p.values["downloads"], c.dataDir + "/downloads") << context;
    // getcwd returns a path with its links resolved, so this equality needs a temporary path that
    // contains no links.
    EXPECT_EQ(p.values["gamedir"], work) << context;
    EXPECT_EQ(p.values["tempdir"], temp_dir()) << "TMPDIR is not consulted";
    EXPECT_TRUE(is_dir(c.dataDir + "/downloads")) << context << ": the folders are created";
    // /proc/self/exe names the resolved file, so the build's path is made canonical before it is
    // compared. The cut keeps the last '/'.
    std::string exe = fs::canonical(FOLDERS_PROBE).string();
    EXPECT_EQ(p.values["exedir"], exe.substr(0, exe.rfind('/') + 1));
  }
}

// The executable's path is read into 516 bytes, then 1032; a path that fills the second read is refused.
TEST(StandardFolders, ExecutableFolderAtLongPaths)
{
  if (const char *why = shared_tmp()) GTEST_SKIP() << why;
  TempDir tmp;
  // 515 fits the first read, 516 fills it and forces the second, 1031 is the longest that fits the
  // second, and 1032 fills that one and is refused.
  for (size_t length : {515u, 516u, 600u, 1031u, 1032u, 1100u})
  {
    // Folders of at most 200 characters, then a file name that brings the path to `length`.
    std::string dir = tmp.path() + "/" + std::to_string(length);
    while (length - dir.size() > 201) dir += "/" + std::string(200, 'd');
    // If dir starts with 40 characters and length is 600, the loop adds two folders of 201
    // characters each with their '/', giving 442; the name then takes 157 and its '/' one, which
    // makes 600. Names of at most 200 stay below Linux's limit of 255.
    std::string exe = dir + "/" + std::string(length - dir.size() - 1, 'p');
    ASSERT_EQ(exe.size(), length);
    fs::create_directories(dir);
    // The probe is copied, not linked, because /proc/self/exe would follow a symbolic link back to
    // the short original path.
    fs::copy_file(FOLDERS_PROBE, exe);
    Probe p = run_probe(exe, tmp.path(), {"HOME=" + tmp.path()});
    ASSERT_TRUE(p.exited && p.exitCode == 0) << length;
    EXPECT_EQ(p.values["exedir"], length < 1032 ? dir + "/" : "") << length;
  }
}

TEST(StandardFolders, ExecutableFolderIsWhereProcPoints)
{
  // The process id is written out because /proc/self inside the shell command would name
  // readlink's own executable.
  std::string dir = run_command("dirname \"$(readlink /proc/" + std::to_string(getpid()) + "/exe)\"");
  ASSERT_FALSE(dir.empty());
  // dirname ends its output with a newline, which is overwritten: "/opt/app\n" becomes
  // "/opt/app/". The assertion above guards back(), which must not be called on an empty string.
  dir.back() = '/';
  EXPECT_EQ(folders::get_exe_dir().str(), dir);
  EXPECT_STREQ(folders::get_exe_dir().str(), folders::internal::get_exe_dir().str());
}

TEST(StandardFolders, TruncateExeDir)
{
  // The second path is simplified to "/opt/app/launcher" before it is cut. In "/launcher" the last
  // '/' is also the first character and must survive, and the empty path returns before anything
  // is touched.
  struct Case
  {
    const char *path, *folder;
  } const cases[] = {
      {"/opt/app/launcher", "/opt/app/"},
      {"/opt//app/./bin/../launcher", "/opt/app/"},
      {"/launcher", "/"},
      {"", ""},
  };
  for (const Case &c : cases)
  {
    String s(c.path);
    folders::internal::truncate_exe_dir(s);
    EXPECT_STREQ(s.str(), c.folder) << c.path;
    // The cut writes a zero byte into the buffer, so the stored length is right only if updateSz
    // ran afterwards.
    EXPECT_EQ(s.length(), int(strlen(c.folder)));
  }
  // A path without a '/' fails an assertion, and the recorder lets the test go on to see the "./"
  // that is returned.
  AssertRecorder asserts;
  String s("launcher");
  folders::internal::truncate_exe_dir(s);
  EXPECT_STREQ(s.str(), "./");
  EXPECT_EQ(asserts.failed(), (std::vector<std::string>{"p: dir=launcher (size=8) PATH_DELIM=/"}));
}

TEST(StandardFolders, TempFolderIsPrivate)
{
  if (const char *why = shared_tmp()) GTEST_SKIP() << why;
  std::string dir = temp_dir();
  // The result is ignored because the folder may remain from an earlier run. The chmod decides
  // instead: it fails if the folder belongs to another ordinary user. It also opens the folder
  // wide, so get_temp_dir has something to correct.
  mkdir(dir.c_str(), 0700);
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0) << "the folder is this user's";
  EXPECT_STREQ(folders::get_temp_dir().str(), dir.c_str());
  struct stat st;
  // The closing '/' is cut off because lstat would follow a link through it; this way a link
  // standing in for the folder is reported as a link.
  ASSERT_EQ(lstat(dir.substr(0, dir.size() - 1).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "others are shut out again";
  EXPECT_EQ(st.st_uid, geteuid());

  folders::add_location("templogs", "{tempdir}kortest-logs", true);
  EXPECT_EQ(folders::get_path("templogs", nullptr), dir + "kortest-logs")
      << "temporary locations lie in the private folder";
  EXPECT_TRUE(is_dir(dir + "kortest-logs"));
  // This folder lies outside any TempDir, so the test removes it itself.
  rmdir((dir + "kortest-logs").c_str());
}

// Runs before any test of this program initialises the folders.
TEST(StandardFolders, CustomFoldersNeedTheInitialisedLibrary)
{
  DataBlock blk;
  blk.addStr("early", "{tempdir}early");
  AssertRecorder asserts;
  folders::load_custom_folders(blk);
  // Loading custom folders asserts and adds nothing before initialisation, while add_location
  // already works then, as the test above shows.
  EXPECT_EQ(asserts.failed(), (std::vector<std::string>{"initialized"}));
  EXPECT_EQ(folders::get_path("early", nullptr), nullptr);
}

struct LocationTable : ::testing::Test
{
  TempDir tmp;
  // data is built from tmp, so it must stay declared after it.
  std::string data = tmp / "cfg/Game";

  void SetUp() override
  {
    if (const char *why = shared_tmp()) GTEST_SKIP() << why;
    // The variable must be set before initialize, which works out the per-user folder from it and
    // creates that folder.
    setenv("XDG_CONFIG_HOME", (tmp / "cfg").c_str(), 1);
    folders::initialize("Game");
  }
  // TearDown also runs after SetUp has skipped the test; unsetting a variable that was never set
  // does no harm.
  void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }
};

TEST_F(LocationTable, PatternsExpandTheFirstStandardLocation)
{
  std::string exe = folders::get_exe_dir().str();
  // A name in braces matches in any case, and just the first pair is expanded. Each "//" is then
  // replaced by one '/' in a single pass, so "a///b" keeps two slashes, and exe's closing '/'
  // merges with the one before "shots". The last pattern is x\/{gamedir} once C++ has read its
  // escapes; in the folder /work it must give x/work.
  struct Case
  {
    const char *name, *path;
    std::string expanded;
  } const cases[] = {
      {"shots", "{ExeDir}/shots", exe + "shots"},
      {"saves", "{gamedatadir}/saves", data + "/saves"},
      {"literal", "{tempdir}{gamedir}", temp_dir() + "{gamedir}"},
      {"three", "{tempdir}a///b", temp_dir() + "a//b"},
      {"four", "{tempdir}a////b", temp_dir() + "a//b"},
      {"pairs", "{tempdir}a//b//c", temp_dir() + "a/b/c"},
      {"backslash", "x\\/{gamedir}", "x" + fs::current_path().string()},
  };
  for (const Case &c : cases)
  {
    folders::add_location(c.name, c.path, false);
    EXPECT_STREQ(folders::get_path(c.name, nullptr), c.expanded.c_str()) << c.path;
  }
  EXPECT_STREQ(folders::get_path("exedir", nullptr), exe.c_str());
  EXPECT_STREQ(folders::get_path("ExeDir", nullptr), nullptr) << "names in the table keep their case";

  const char *fallback = "fallback";
  // On plain char pointers EXPECT_EQ compares addresses, so the caller's own fallback pointer has
  // to come back. The name "unknown" must still be absent here; BrokenPatternsAddEmptyPaths adds
  // it later.
  EXPECT_EQ(folders::get_path("unknown", fallback), fallback);
  EXPECT_EQ(folders::get_path("unknown", nullptr), nullptr);
  folders::remove_location("shots");
  EXPECT_EQ(folders::get_path("shots", fallback), fallback);
  folders::remove_location("never-added");
}

TEST_F(LocationTable, FirstPathOfANameStays)
{
  // The recorder starts after SetUp, so whatever initialize logs is not in the list compared
  // below.
  LogRecorder log;
  folders::add_location("logs", "{gamedatadir}/logs", true);
  folders::add_location("logs", "{gamedatadir}/other", true);
  EXPECT_STREQ(folders::get_path("logs", nullptr), (data + "/logs").c_str());
  EXPECT_TRUE(is_dir(data + "/logs"));
  EXPECT_TRUE(is_dir(data + "/other")) << "the second path is still created";
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Added location: logs -> " + data + "/logs, create flag: 1",
                                                   "Added location: logs -> " + data + "/other, create flag: 1"}));

  // In a full run this path may come from an earlier test's initialisation, so it is compared with
  // itself across the second start and not with data.
  std::string first = folders::get_path("gamedatadir", "");
  folders::initialize("Other");
  EXPECT_EQ(folders::get_path("gamedatadir", nullptr), first) << "a second start keeps the first paths";
  EXPECT_TRUE(is_dir(tmp / "cfg/Other")) << "but makes the folders again";
}

TEST_F(LocationTable, BrokenPatternsAddEmptyPaths)
{
  // The unnamed stream is destroyed at the end of this statement, so the file is closed and on
  // disk before "blocked" tries to make a folder beneath it.
  std::ofstream(data + "/file") << "a file where a folder is asked for";
  AssertRecorder asserts;
  folders::add_location("plain", "no/pattern", false);
  // Here '}' stands at 0 and '{' at 2, so a search for both finds them but in the wrong order.
  folders::add_location("reversed", "}x{", false);
  folders::add_location("unknown", "{NoSuch}/x", false);
  folders::add_location("blocked", "{gamedatadir}/file/sub", true);
  EXPECT_STREQ(folders::get_path("plain", nullptr), "");
  EXPECT_STREQ(folders::get_path("reversed", nullptr), "");
  EXPECT_STREQ(folders::get_path("unknown", nullptr), "");
  EXPECT_STREQ(folders::get_path("blocked", nullptr), (data + "/file/sub").c_str());
  // The list holds the condition texts word for word and in the order of the calls, so rewording
  // an assertion in the library changes this test. "nosuch" shows that a name is lowered before it
  // is looked up.
  EXPECT_EQ(asserts.failed(),
            (std::vector<std::string>{
                "startIdx < endIdx && endIdx != eastl::string::npos",
                "startIdx < endIdx && endIdx != eastl::string::npos",
                "fnIdx != -1: Failed to find substitution function nosuch",
                "result: Failed to create directory <" + data + "/file/sub>. Maybe location is not writable",
            }));
}

TEST_F(LocationTable, CustomFoldersFromADataBlock)
{
  DataBlock blk;
  // The name is not "logs", because FirstPathOfANameStays has already put that one into the table,
  // where the first path stays.
  blk.addStr("blklogs", "{gamedatadir}/logs");
  blk.addInt("count", 3);
  blk.addStr("blklogs", "{tempdir}kortest-blklogs");
  blk.addBlock("nested")->addStr("inner", "{gamedatadir}/inner");
  blk.addStr(nullptr, "{gamedatadir}/nameless");
  folders::load_custom_folders(blk);
  EXPECT_STREQ(folders::get_path("blklogs", nullptr), (data + "/logs").c_str()) << "the first of one name wins";
  EXPECT_TRUE(is_dir(data + "/logs"));
  EXPECT_TRUE(is_dir(temp_dir() + "kortest-blklogs")) << "every string value's folder is created";
  rmdir((temp_dir() + "kortest-blklogs").c_str());
  EXPECT_EQ(folders::get_path("count", nullptr), nullptr);
  EXPECT_EQ(folders::get_path("inner", nullptr), nullptr) << "child blocks are not read";
  EXPECT_FALSE(is_dir(data + "/inner"));
  EXPECT_FALSE(is_dir(data + "/nameless")) << "a parameter without a name is no location";
}
