// The script API's file jobs and screen resolutions, through the script host on scratch trees: `find` listings
// before and after, the host's log lines, zip and unzip as the archive's peers, an Xorg dummy display.
#include <kor_testProcesses.h>
#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
// The output of the host (the build's, unless `host` names another) on a script.nut with `body`; `prefix` goes
// before the host's command (environment, setpriv). The scratch folder of the script is the caller's.
std::string runHost(const TempDir &dir, const std::string &body, const std::string &prefix = "", int *status = nullptr,
                    const std::string &host = LAUNCHER_SCRIPT_HOST)
{
  write_file(dir / "s/script.nut", body);
  // The host may run under another user id than the test, so the folder and the script are made
  // readable for everyone.
  chmod((dir / "s").c_str(), 0755);
  chmod((dir / "s/script.nut").c_str(), 0644);
  // The prefix goes in unquoted so that it can hold assignments or a whole "cd x &&". Log lines
  // and prints share one string, which is why the tests look for lines in it rather than compare
  // it whole.
  return run_command(prefix + " " + shell_quote(host) + " " + shell_quote(dir / "s") + " --sdk-log 2>&1", status);
}

// runHost as UNPRIVILEGED_ID, for whom file modes hold (they do not for the superuser), on a copy of the host that
// it can reach.
std::string runHostUnprivileged(const TempDir &dir, const std::string &body)
{
  // The copies live until the function returns, so the host's folder is there for the whole run.
  UnprivilegedCopies copies;
  return runHost(dir, body, "cd " + shell_quote(copies.folder()) + " && " + UNPRIVILEGED_SETPRIV, nullptr,
                 copies.of(LAUNCHER_SCRIPT_HOST));
}

// Types, paths below root and sizes of folders and files, sorted: what a job left.
std::string listing(const std::string &root)
{
  // A folder's size depends on the file system, so awk blanks it, which leaves a trailing space as
  // in "d locked ". A link is listed as itself, with the length of its target as size. LC_ALL=C
  // keeps the order the same under any locale.
  return run_command("cd " + shell_quote(root) +
                     " && find . -mindepth 1 -printf '%y %P %s\\n' | "
                     "awk '$1==\"d\"{$3=\"\"} {print}' | LC_ALL=C sort");
}

// Compares whole lines, so "done" is not found inside a longer log line.
bool hasLine(const std::string &out, const std::string &line)
{
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    if (l == line) return true;
  return false;
}

// Each comparison adds 0 or 1, so a callback that ran twice before the host ended shows up as 2.
size_t countLines(const std::string &out, const std::string &line)
{
  std::istringstream in(out);
  size_t n = 0;
  for (std::string l; std::getline(in, l);) n += l == line;
  return n;
}

// Runs a setup command that must succeed. The assertion returns from this function only: the
// calling test is marked as failed but goes on.
void sh(const std::string &cmd)
{
  int status = 0;
  run_command(cmd, &status);
  ASSERT_EQ(status, 0) << cmd;
}

std::string q(const std::string &s)
{
  return shell_quote(s);
}

// A script text literal.
std::string lit(const std::string &s)
{
  // Nothing is escaped, so the text must not hold quotes or backslashes; the scratch paths passed
  // here meet that.
  return "\"" + s + "\"";
}

// A completion callback that also ends the host. A script using it has no other exit, so the
// host's run lasts until the job reports back.
const std::string printDone = "function() { print(\"done\\n\"); ::exit() }";
} // namespace

TEST(FileJobs, RemoveTreeEmptiesTheFolderAndCallsOnce)
{
  TempDir dir;
  // The link leads from the tree to a folder outside it. The job has to delete the link itself and
  // leave the sentinel behind it alone.
  sh("mkdir -p " + q(dir / "t/a/b/c") + " " + q(dir / "out") + " && echo x > " + q(dir / "t/a/b/f") + " && echo s > " +
     q(dir / "out/sentinel") + " && ln -s ../out " + q(dir / "t/a/lnk"));
  std::string out = runHost(dir, "::removeTree(" + lit(dir / "t") + ", " + printDone + ")");
  EXPECT_EQ(countLines(out, "done"), 1u) << out;
  EXPECT_EQ(listing(dir / "t"), "");
  EXPECT_EQ(listing(dir / "out"), "f sentinel 2\n");
}

TEST(FileJobs, RemoveTreeRefusesRootAndHome)
{
  TempDir dir;
  sh("mkdir -p " + q(dir / "home/keep") + " && echo k > " + q(dir / "home/keep/f"));
  const std::string before = listing(dir / "home");
  // The second path only resolves to the home folder through "..", so a plain text comparison with
  // HOME would miss it. The refused jobs have no callback to wait for, hence the exit at the end
  // of the script. HOME is a scratch folder for this run.
  std::string out = runHost(dir,
                            "::removeTree(\"/\", null)\n::removeTree(" + lit(dir / "home/keep/..") +
                                ", null)\n::removeEmptySubfolders(" + lit(dir / "home") + ", null)\n::cleanupLogs([[" +
                                lit(dir / "home") + ", 0, 0, -1]])\n::exit()",
                            "HOME=" + q(dir / "home"));
  EXPECT_TRUE(hasLine(out, "Refusing to clean /")) << out;
  EXPECT_TRUE(hasLine(out, "Refusing to clean " + dir / "home/keep/..")) << out;
  // One refusal comes from removeEmptySubfolders and one from cleanupLogs. The "keep/.." line is
  // not counted here, as whole lines are compared.
  EXPECT_EQ(countLines(out, "Refusing to clean " + dir / "home"), 2u) << out;
  EXPECT_EQ(listing(dir / "home"), before);
}

TEST(FileJobs, RemoveTreeThroughALinkedRoot)
{
  TempDir dir;
  sh("mkdir -p " + q(dir / "real/sub") + " && echo x > " + q(dir / "real/sub/f") + " && ln -s real " + q(dir / "root"));
  runHost(dir, "::removeTree(" + lit(dir / "root") + ", " + printDone + ")");
  EXPECT_EQ(listing(dir / "real"), "");
  struct stat st;
  // lstat looks at the link itself, where stat would follow it to the real folder. The job empties
  // the target but keeps the link.
  ASSERT_EQ(lstat((dir / "root").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Run as nobody: the superuser ignores file modes.
TEST(FileJobs, RemoveTreeLogsAFailureAndStillReports)
{
  if (!have_program("setpriv")) GTEST_SKIP() << "setpriv missing";
  TempDir dir;
  sh("mkdir -p " + q(dir / "t/locked") + " && echo x > " + q(dir / "t/locked/f") + " && echo y > " + q(dir / "t/g"));
  give_to_unprivileged(dir.path());
  // Deleting a file needs write permission on its folder, not on the file. With 0555 on "locked",
  // removing "locked/f" fails with error 13 (EACCES), while "g" beside it can still go.
  chmod((dir / "t/locked").c_str(), 0555);
  chmod(dir.path().c_str(), 0755);
  std::string out = runHostUnprivileged(dir, "::removeTree(" + lit(dir / "t") + ", " + printDone + ")");
  EXPECT_TRUE(hasLine(out, "done")) << out;
  EXPECT_TRUE(hasLine(out, "Couldn't delete file " + dir / "t/locked/f" + ", error 13")) << out;
  chmod((dir / "t/locked").c_str(), 0755);
  // The failure did not stop the job: "g" is gone. "locked" stays because it still holds "f",
  // whose 2 bytes are "y" and the newline.
  EXPECT_EQ(listing(dir / "t"), "d locked \nf locked/f 2\n");
}

TEST(FileJobs, RemoveEmptySubfoldersPrunesDeepestFirst)
{
  TempDir dir;
  sh("mkdir -p " + q(dir / "t/a/b/c") + " " + q(dir / "t/k/l") + " " + q(dir / "outside/empty") + " && echo x > " +
     q(dir / "t/k/f") + " && ln -s ../outside/empty " + q(dir / "t/lnk"));
  std::string out = runHost(dir, "::removeEmptySubfolders(" + lit(dir / "t") + ", " + printDone + ")");
  EXPECT_EQ(countLines(out, "done"), 1u) << out;
  EXPECT_TRUE(hasLine(out, "Empty folder " + dir / "t/a/b/c removed")) << out;
  // Once "c" is removed "b" is empty, and then "a", so the whole chain goes. "k" loses its empty
  // "l" but stays for its file. The link is neither followed nor removed; 16 is the length of
  // "../outside/empty".
  EXPECT_EQ(listing(dir / "t"), "d k \nf k/f 2\nl lnk 16\n");
  EXPECT_EQ(listing(dir / "outside"), "d empty \n");

  // The folder itself stays, also when everything below it went.
  sh("mkdir -p " + q(dir / "u/a/b"));
  runHost(dir, "::removeEmptySubfolders(" + lit(dir / "u") + ", " + printDone + ")");
  EXPECT_EQ(listing(dir / "u"), "");
  EXPECT_TRUE(file_exists(dir / "u"));
}

namespace
{
// sub/x.txt, an empty folder, a name with a blank, a link to a file outside and a binary file.
void makeZipTree(const TempDir &dir)
{
  // The link's target lies beside "t", not in it, so its text would reach the archive only if the
  // job followed the link.
  sh("mkdir -p " + q(dir / "t/sub") + " " + q(dir / "t/empty") + " && echo hello > " + q(dir / "t/sub/x.txt") +
     " && echo blank > " + q(dir / "t/with blank.txt") + " && echo secret > " + q(dir / "key") + " && ln -s ../key " +
     q(dir / "t/lnk") + " && head -c 100000 /dev/urandom > " + q(dir / "t/sub/bin"));
}

// The script ends only through this job's callback, printing "zipped true" or "zipped false"
// first. A job that never calls back needs another way to end the script.
std::string zipScript(const std::string &folder, const std::string &zip)
{
  return "::zipFolder(" + lit(folder) + ", " + lit(zip) + ", function(ok) { print($\"zipped {ok}\\n\"); ::exit() })";
}
} // namespace

TEST(FileJobs, ZipFolderPacksTheRegularFiles)
{
  TempDir dir;
  makeZipTree(dir);
  write_file(dir / "a.zip", "old archive, replaced");
  std::string out = runHost(dir, zipScript(dir / "t", dir / "a.zip"));
  EXPECT_TRUE(hasLine(out, "zipped true")) << out;
  EXPECT_TRUE(hasLine(out, "Symbolic link " + dir / "t/lnk skipped")) << out;
  EXPECT_TRUE(hasLine(out, "sub/x.txt added to a.zip #1")) << out;
  // Both sides are sorted, as the archive's order need not be that of find. "-type f" leaves out
  // the link and the empty folder, which the archive must not hold.
  EXPECT_EQ(run_command("unzip -Z1 " + q(dir / "a.zip") + " | LC_ALL=C sort"),
            run_command("cd " + q(dir / "t") + " && find . -type f -printf '%P\\n' | LC_ALL=C sort"));
  int status = -1;
  run_command("unzip -tq " + q(dir / "a.zip"), &status);
  EXPECT_EQ(status, 0);
  // The grep drops the two expected differences, the empty folder and the link. It exits with 1
  // when no line is left, so 1 is the good result here and 0 means an unexpected difference. If
  // unzip fails, the comparison does not run.
  run_command("unzip -q " + q(dir / "a.zip") + " -d " + q(dir / "x") + " && diff -r --no-dereference " + q(dir / "t") +
                  " " + q(dir / "x") + " | grep -v '^Only in .*: \\(empty\\|lnk\\)$'",
              &status);
  EXPECT_EQ(status, 1) << "diff shows differences";
  // The pattern has no end mark, so it also counts names such as "a.zip.*"; a count of 1 leaves
  // room for the archive alone.
  EXPECT_EQ(run_command("ls -a " + q(dir.path()) + " | grep -c '^a\\.zip' "), "1\n") << "no temporary file left";
  // A new archive gets a new file's mode; a replaced one keeps its mode.
  EXPECT_EQ(run_command("stat -c %a " + q(dir / "a.zip")), "644\n");
  chmod((dir / "a.zip").c_str(), 0640);
  runHost(dir, zipScript(dir / "t", dir / "a.zip"));
  EXPECT_EQ(run_command("stat -c %a " + q(dir / "a.zip")), "640\n");
}

TEST(FileJobs, ZipFolderEdgeCases)
{
  TempDir dir;
  // A subfolder without files still counts as nothing to zip.
  sh("mkdir -p " + q(dir / "empty/sub"));
  // A missing folder calls nothing; an empty one calls back false.
  std::string out =
      runHost(dir, "::zipFolder(" + lit(dir / "missing") + ", " + lit(dir / "m.zip") +
                       ", function(ok) { print(\"called\\n\") })\n" + zipScript(dir / "empty", dir / "e.zip"));
  EXPECT_TRUE(hasLine(out, "Folder " + dir / "missing doesn't exist, nothing to zip")) << out;
  EXPECT_FALSE(hasLine(out, "called")) << out;
  EXPECT_TRUE(hasLine(out, "No files found in " + dir / "empty, nothing to zip")) << out;
  EXPECT_TRUE(hasLine(out, "zipped false")) << out;
  EXPECT_FALSE(file_exists(dir / "e.zip"));

  // An archive inside the folder, rewritten, never holds its old self.
  sh("mkdir -p " + q(dir / "in") + " && echo a > " + q(dir / "in/a"));
  // The first run creates the archive in the folder being packed, so the second run meets it there
  // as an ordinary file and has to leave it out.
  runHost(dir, zipScript(dir / "in", dir / "in/self.zip"));
  out = runHost(dir, zipScript(dir / "in", dir / "in/self.zip"));
  EXPECT_TRUE(hasLine(out, "zipped true")) << out;
  EXPECT_EQ(run_command("unzip -Z1 " + q(dir / "in/self.zip")), "a\n");
}

TEST(FileJobs, ZipFolderSkipsAnUnreadableFile)
{
  TempDir dir;
  sh("mkdir -p " + q(dir / "t") + " && echo a > " + q(dir / "t/a") + " && echo b > " + q(dir / "t/b"));
  give_to_unprivileged(dir.path());
  chmod(dir.path().c_str(), 0755);
  // With mode 0 even the owner can't read "a". The job logs error 13, goes on with "b" and still
  // reports true.
  chmod((dir / "t/a").c_str(), 0);
  std::string out = runHostUnprivileged(dir, zipScript(dir / "t", dir / "t.zip"));
  EXPECT_TRUE(hasLine(out, "Couldn't open file " + dir / "t/a, error 13")) << out;
  EXPECT_TRUE(hasLine(out, "zipped true")) << out;
  EXPECT_EQ(run_command("unzip -Z1 " + q(dir / "t.zip")), "b\n");
}

// A kill at any moment of the write leaves the old archive whole or the new one, never a broken one.
TEST(FileJobs, ZipFolderSurvivesAKill)
{
  TempDir dir;
  // Random data hardly compresses, so the new archive comes to about 40 * 300000 bytes = 12 MB.
  // The kill thresholds of 0, 4 and 8 MB thus all fall within the write.
  sh("mkdir -p " + q(dir / "t") + " && for i in $(seq 1 40); do head -c 300000 /dev/urandom > " + q(dir / "t") +
     "/f$i; done");
  write_file(dir / "s/script.nut", zipScript(dir / "t", dir / "a.zip"));
  for (int round = 0; round < 3; round++)
  {
    // The old archive holds just "f1", so the number of entries later tells the old one (1) from
    // the new one (40). It is deleted first because zip would otherwise update the file it finds.
    sh("rm -f " + q(dir / "a.zip") + " && cd " + q(dir / "t") + " && zip -q -0 ../a.zip f1");
    const std::string oldSum = run_command("sha1sum < " + q(dir / "a.zip"));
    // Started directly rather than through runHost, which returns only after the host has ended;
    // here its pid is needed while it writes.
    const int pid = spawn_group({LAUNCHER_SCRIPT_HOST, dir / "s"});
    ASSERT_GT(pid, 0);
    // Kill once the temporary archives beside the old one hold round * 4 MB, or after the end.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The last line of "du -c" is the total in bytes. With no temporary file yet, xargs -r runs
    // nothing and the result is empty, which the loop reads as not begun.
    const std::string written =
        "cd " + q(dir.path()) + " && ls a.zip.* 2>/dev/null | xargs -r du -cb | tail -1 | cut -f1";
    for (bool began = false; !began && std::chrono::steady_clock::now() < limit;)
    {
      const std::string bytes = run_command(written);
      began = !bytes.empty() && std::stoll(bytes) >= round * 4000000LL;
      // The host may finish before the threshold is seen; the round then checks the finished
      // archive.
      if (waitpid(pid, nullptr, WNOHANG) == pid) break;
    }
    // The negative pid addresses the whole process group. SIGKILL can't be caught, so the host
    // gets no chance to tidy up.
    kill(-pid, SIGKILL);
    stop_group(pid);
    int status = -1;
    run_command("unzip -tq " + q(dir / "a.zip"), &status);
    EXPECT_EQ(status, 0) << "round " << round;
    const std::string files = run_command("unzip -Z1 " + q(dir / "a.zip") + " | wc -l");
    EXPECT_TRUE(files == "1\n" || files == "40\n") << files;
    if (files == "1\n")
    {
      // A single entry means the old archive is still in place, and it must then be the same byte
      // for byte.
      EXPECT_EQ(run_command("sha1sum < " + q(dir / "a.zip")), oldSum);
    }
  }
}

namespace
{
// The wide sync ranges keep the server from rejecting the modes. For example, 148.50 MHz / (2200 *
// 1125) gives 60 Hz and 148.50 MHz / 2200 gives 67.5 kHz, both within the limits.
const char dummyConfig[] = R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
EndSection
Section "Monitor"
  Identifier "M"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
  Modeline "1920x1080" 148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync
  Modeline "1280x720" 74.25 1280 1390 1430 1650 720 725 730 750 +hsync +vsync
  Modeline "1024x768" 65.00 1024 1048 1184 1344 768 771 777 806 -hsync -vsync
EndSection
Section "Device"
  Identifier "D"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Screen"
  Identifier "S"
  Device "D"
  Monitor "M"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "1920x1080" "1280x720" "1024x768"
  EndSubSection
EndSection
)";

// An Xorg server with the dummy driver on a free display of its own, stopped at the end of the scope.
class DummyDisplay
{
public:
  explicit DummyDisplay(const TempDir &dir)
  {
    // The search starts between 90 and 139 depending on the pid, so tests running side by side
    // tend to begin at different numbers. A number is taken if it has neither a socket nor a lock
    // file, and the first one found ends the loop.
    for (int n = 90 + getpid() % 50; n < 400 && display.empty(); n++)
      if (!file_exists("/tmp/.X11-unix/X" + std::to_string(n)) && !file_exists("/tmp/.X" + std::to_string(n) + "-lock"))
        display = ":" + std::to_string(n);
    write_file(dir / "xorg.conf", dummyConfig);
    run_command("mkdir -p " + shell_quote(dir / "xorg.conf.d"));
    // With "-noreset" the server keeps its state when its last client leaves. Each xrandr call is
    // such a short-lived client, and a mode it adds would otherwise be lost before the host asks
    // for it.
    pid = spawn_group({"Xorg", display, "-config", dir / "xorg.conf", "-configdir", dir / "xorg.conf.d", "-noreset",
                       "-nolisten", "tcp", "-logfile", dir / "xorg.log", "-novtswitch", "-keeptty"});
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The server counts as ready once xrandr gets an answer. After 20 s "ready" stays false, and
    // the test has to check it.
    while (pid > 0 && !ready && std::chrono::steady_clock::now() < limit)
    {
      int status = -1;
      run_command("DISPLAY=" + display + " xrandr >/dev/null 2>&1", &status);
      ready = status == 0;
    }
  }
  ~DummyDisplay()
  {
    if (pid > 0) stop_group(pid);
  }

  std::string display;
  bool ready = false;

private:
  int pid = -1;
};

// The modes xrandr lists, distinct, at or above the minimums, by width then height, as the script prints them.
std::string xrandrModes(const std::string &display, int minW, int minH)
{
  // Mode lines start with blanks, unlike the lines naming outputs, so sed picks only them. The
  // same size at several refresh rates becomes one entry. In awk "s" is empty for the first entry
  // and "|" from then on.
  std::string out = run_command("DISPLAY=" + display +
                                " xrandr | sed -n 's/^ \\+\\([0-9]\\+\\)x\\([0-9]\\+\\).*/\\1 \\2/p'"
                                " | sort -n -k1,1 -k2,2 -u | awk '$1>=" +
                                std::to_string(minW) + " && $2>=" + std::to_string(minH) +
                                " {printf \"%s%d x %d\", s, $1, $2; s=\"|\"}'");
  // If no mode is large enough, the minimums themselves are the answer, such as "9000 x 9000".
  return out.empty() ? std::to_string(minW) + " x " + std::to_string(minH) : out;
}

std::string resolutionsScript()
{
  // Prints one line for each pair of minimums. [1280, 720] drops 1024 x 768, [1100, 1000] also
  // drops 1280 x 720, and [9000, 9000] matches no mode.
  return "foreach (m in [[0, 0], [1280, 720], [1100, 1000], [9000, 9000]])\n"
         "  print(\"|\".join(::getResolutions(m[0], m[1])) + \"\\n\")\n::exit()";
}
} // namespace

TEST(FileJobs, ResolutionsOfADummyDisplay)
{
  if (!have_program("Xorg") || !file_exists("/usr/lib/xorg/modules/drivers/dummy_drv.so"))
    GTEST_SKIP() << "Xorg with the dummy driver is not installed";
  TempDir dir;
  // Declared after the scratch folder and so destroyed before it: the server stops while its
  // configuration and log still exist.
  DummyDisplay x(dir);
  ASSERT_TRUE(x.ready) << read_file(dir / "xorg.log");
  // This mode is not in the configuration, so the host can list it only by asking the running
  // server.
  sh("DISPLAY=" + x.display + " xrandr --newmode 2000x1000 170.00 2000 2128 2336 2672 1000 1003 1013 1062 && DISPLAY=" +
     x.display + " xrandr --addmode DUMMY0 2000x1000");
  std::string out = runHost(dir, resolutionsScript(), "DISPLAY=" + x.display);
  std::string expected;
  for (auto [w, h] : std::vector<std::pair<int, int>>{{0, 0}, {1280, 720}, {1100, 1000}, {9000, 9000}})
    expected += xrandrModes(x.display, w, h) + "\n";
  // Width decides the order, so 2000 x 1000 comes after 1920 x 1080 in spite of its lower height.
  EXPECT_NE(expected.find("|1920 x 1080|2000 x 1000"), std::string::npos) << expected;
  EXPECT_NE(expected.find("1024 x 768|"), std::string::npos) << expected;
  EXPECT_NE(out.find(expected), std::string::npos) << out << "--- expected\n" << expected;

  // Without a display there are no modes to list, and each line falls back to its minimums, even
  // "0 x 0".
  out = runHost(dir, resolutionsScript(), "env -u DISPLAY");
  EXPECT_NE(out.find("0 x 0\n1280 x 720\n1100 x 1000\n9000 x 9000\n"), std::string::npos) << out;
}
