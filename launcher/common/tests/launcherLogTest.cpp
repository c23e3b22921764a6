// The launcher's log files under faketime and the 30-day cleanup in both kinds of folder.
#include "launcherTestUtil.h"

#include "launcherLog.h"

#include <zenmo2/zeFs.h>

#include <gtest/gtest.h>

#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// libfaketime is preloaded after the sanitizer runtime; stat times stay real.
std::string faked(const std::string &when)
{
  // TZ=UTC makes the faked time, the names built from it and utc() agree. The time holds a space
  // and so is quoted, and the trailing space lets callers append the program directly.
  return "TZ=UTC NO_FAKE_STAT=1 ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 faketime -f " + shell_quote(when) +
         " ";
}

// Writes seconds since the epoch in the form faked() takes. It uses gmtime_r because the faked
// command runs with TZ=UTC.
std::string utc(long long t)
{
  time_t tt = time_t(t);
  struct tm g;
  gmtime_r(&tt, &g);
  char buf[64];
  strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &g);
  return buf;
}

// Returns the time of the last inode change, or -1 if there is no such file. Programs can't set
// this time to a chosen value, so the cleanup tests move the clock instead of ageing the file.
long long ctimeOf(const std::string &path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (long long)st.st_ctime : -1;
}

// Looks at the entry itself and not at what a symlink points to, so a removed link is told apart
// from a removed target.
bool exists(const std::string &path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

class LauncherLog : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (!have_program("faketime")) GTEST_SKIP() << "faketime is needed";
  }
};

TEST_F(LauncherLog, TimedNamesFollowTheClock)
{
  std::string out = run_command(faked("2026-12-14 19:53:01") + LOG_PROBE " name txt ''");
  // Takes the digits between the last space and the final newline: for a line ending in "pid
  // 123\n" the length works out as 5 - 2 = 3.
  std::string pid = out.substr(out.rfind(' ') + 1, out.size() - out.rfind(' ') - 2);
  EXPECT_EQ(out, "name 2026_12_14_19_53_01_" + pid + ".txt pid " + pid + "\n");
  out = run_command(faked("2027-01-02 03:04:05") + LOG_PROBE " name log browser_");
  EXPECT_EQ(out.rfind("name browser_2027_01_02_03_04_05_", 0), 0u) << out;
}

TEST_F(LauncherLog, FolderBesideTheExecutableOrFromTheOption)
{
  TempDir dir;
  // The default log folder lies beside the executable, so the probe is copied to keep its logs
  // inside the temporary folder.
  std::string probe = dir / "launcher";
  ASSERT_EQ(system(("cp " LOG_PROBE " " + shell_quote(probe)).c_str()), 0);
  struct Case
  {
    const char *what;
    std::string args;
    std::string folder;
  } cases[] = {
      {"beside the executable", "", dir / ".launcher_log"},
      {"log_dir with its parents", " -log_dir " + shell_quote(dir / "a/b/logs"), dir / "a/b/logs"},
      {"log_dir empty", " -log_dir ''", dir / ".launcher_log"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    std::string out = run_command(shell_quote(probe) + " init" + c.args);
    // Skips the five characters of "path " and stops at the end of the first line.
    std::string path = out.substr(5, out.find('\n') - 5);
    ASSERT_EQ(path.rfind(c.folder + "/", 0), 0u) << out;
    std::string name = path.substr(c.folder.size() + 1);
    int y, mo, d, h, mi, se, pid, used = 0;
    // %n stores how many characters were read and isn't counted in the result, hence 7 for seven
    // numbers. sscanf would return 7 even if ".txt" didn't match, so the check of used below is
    // what proves the ending.
    EXPECT_EQ(sscanf(name.c_str(), "%4d_%2d_%2d_%2d_%2d_%2d_%d.txt%n", &y, &mo, &d, &h, &mi, &se, &pid, &used), 7)
        << name;
    EXPECT_EQ(size_t(used), name.size()) << name;
    EXPECT_NE(read_file(path).find("probe line"), std::string::npos);
    EXPECT_NE(out.find("browser " + c.folder + "/browser_"), std::string::npos) << out;
  }
  // A folder that can't be made gives null.
  write_file(dir / "file", "x");
  // "file" is a regular file, so no folder can be made under it, not even by the superuser.
  EXPECT_NE(run_command(shell_quote(probe) + " init -log_dir " + shell_quote(dir / "file/sub")).find("path (null)"),
            std::string::npos);
}

// A shell command that runs `cmd` while `dir` is read-only: as the superuser on a read-only bind mount in a mount
// namespace of its own, otherwise with the folder's write bits cleared.
std::string whileReadOnly(const std::string &dir, const std::string &cmd)
{
  // The write bits come back after a semicolon, not "&&", so they are restored even when the
  // command fails and the temporary folder can still be removed.
  if (getuid() != 0) return "chmod a-w " + shell_quote(dir) + " && " + cmd + "; chmod u+w " + shell_quote(dir);
  const std::string d = shell_quote(dir);
  // The folder is first bound onto itself to become a mount of its own; only then can it be made
  // read-only without touching the rest. Private propagation keeps this from the host, and the
  // mounts vanish with the shell.
  return "unshare -m sh -c " + shell_quote("mount --make-rprivate / && mount --bind " + d + " " + d +
                                           " && mount -o remount,bind,ro " + d + " " + d + " && " + cmd);
}

// The folder beside the executable can't be written: the log goes to the state folder's subfolder and says so; with
// that one unwritable too, or a log_dir that can't be written, there is no log and the reason names the folders.
TEST_F(LauncherLog, ReadOnlyFolderBesideTheExecutable)
{
  TempDir dir;
  const std::string bin = dir / "bin", probe = dir / "bin/launcher";
  ASSERT_EQ(system(("mkdir -p " + shell_quote(bin) + " " + shell_quote(dir / "ro") + " && cp " LOG_PROBE " " +
                    shell_quote(probe))
                       .c_str()),
            0);
  std::string out = run_command(
      whileReadOnly(bin, "XDG_STATE_HOME=" + shell_quote(dir / "state") + " " + shell_quote(probe) + " init 2>&1"));
  // Standard error is merged into the output above, so a complaint from unshare shows up here, and
  // the test is skipped where mounts aren't allowed.
  if (out.find("unshare") != std::string::npos) GTEST_SKIP() << "no read-only mount: " << out;
  const std::string logs = dir / "state/launcher/.launcher_log";
  ASSERT_EQ(out.rfind("path " + logs + "/", 0), 0u) << out;
  const std::string log = read_file(out.substr(5, out.find('\n') - 5));
  EXPECT_NE(log.find("Couldn't write in " + bin + "/.launcher_log: the log and crash dumps go to " + logs),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("probe line"), std::string::npos);
  EXPECT_FALSE(exists(bin + "/.launcher_log"));

  const struct
  {
    const char *what;
    std::string args, error;
  } nowhere[] = {
      {"the state folder too", "", bin + "/.launcher_log or in " + dir / "ro/launcher/.launcher_log"},
      {"log_dir", " -log_dir " + shell_quote(bin + "/logs"), bin + "/logs"},
  };
  for (const auto &c : nowhere)
  {
    SCOPED_TRACE(c.what);
    // The wrappers nest: the inner command runs while bin is already read-only and locks ro as
    // well, so both the first choice and the fallback fail.
    out = run_command(whileReadOnly(bin, whileReadOnly(dir / "ro", "XDG_STATE_HOME=" + shell_quote(dir / "ro") + " " +
                                                                       shell_quote(probe) + " init" + c.args)));
    EXPECT_EQ(out, "path (null)\nbrowser \nerror Couldn't write the log and crash dumps in " + c.error + "\n");
  }
}

TEST_F(LauncherLog, CleanupBoundaryIsStrictlyThirtyDays)
{
  TempDir dir;
  std::string file = dir.write("logs/old.txt", "x");
  long long c = ctimeOf(file);
  std::string cmd = std::string(LOG_PROBE) + " cleanup " + shell_quote(dir / "logs") + " all";
  // 2592000 is 30 * 86400. At exactly that age the file must stay; one second more and it goes.
  run_command(faked(utc(c + 2592000)) + cmd);
  EXPECT_TRUE(exists(file));
  run_command(faked(utc(c + 2592001)) + cmd);
  EXPECT_FALSE(exists(file));
}

TEST_F(LauncherLog, CleanupKeepsForeignFilesOnlyUnderLogDir)
{
  struct Case
  {
    const char *mode;
    // In "own" mode a file goes only if it is a regular file with a log or dump name: the
    // upper-case dump and the symlink named like a log both stay. In "all" mode everything
    // directly in the folder goes, but subfolders are left alone.
    std::vector<std::string> kept, removed;
  } cases[] = {
      {"own",
       {"notes.txt", ".hidden", "lnk", "sub/2026_01_01_00_00_00_1.txt", "0123ABCD-0000-4000-8000-0123456789AB.dmp",
        "2026_01_02_00_00_00_7.txt"},
       {"2026_01_01_00_00_00_42.txt", "browser_2026_01_01_00_00_00_42.log",
        "0123abcd-0000-4000-8000-0123456789ab.dmp"}},
      {"all",
       {"sub/2026_01_01_00_00_00_1.txt"},
       {"notes.txt", ".hidden", "lnk", "0123ABCD-0000-4000-8000-0123456789AB.dmp", "2026_01_02_00_00_00_7.txt",
        "2026_01_01_00_00_00_42.txt", "browser_2026_01_01_00_00_00_42.log",
        "0123abcd-0000-4000-8000-0123456789ab.dmp"}},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    std::string target = dir.write("outside/target.txt", "keep me");
    for (const char *name : {"notes.txt", ".hidden", "sub/2026_01_01_00_00_00_1.txt",
                             "0123ABCD-0000-4000-8000-0123456789AB.dmp", "2026_01_01_00_00_00_42.txt",
                             "browser_2026_01_01_00_00_00_42.log", "0123abcd-0000-4000-8000-0123456789ab.dmp"})
      dir.write(std::string("logs/") + name, "x");
    ASSERT_EQ(symlink(target.c_str(), (dir / "logs/lnk").c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), (dir / "logs/2026_01_02_00_00_00_7.txt").c_str()), 0);
    // The files were created just now, so a clock 31 days ahead puts all of them past the limit.
    // The dates in their names play no part in that.
    std::string out = run_command(faked(utc((long long)time(nullptr) + 31 * 86400)) + LOG_PROBE " cleanup " +
                                  shell_quote(dir / "logs") + " " + c.mode);
    EXPECT_EQ(out, "cleaned\n");
    for (const std::string &k : c.kept) EXPECT_TRUE(exists(dir / ("logs/" + k))) << k;
    for (const std::string &r : c.removed) EXPECT_FALSE(exists(dir / ("logs/" + r))) << r;
    // Removing a link must not reach through it to the file outside the folder.
    EXPECT_EQ(read_file(target), "keep me");
    EXPECT_TRUE(exists(dir / "logs/sub"));
  }
}

} // namespace
