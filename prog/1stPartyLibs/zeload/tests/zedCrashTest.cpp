// Crash safety of the file utilities and the cache clean-up: a forked child killed with SIGKILL at seeded random
// moments never loses or cuts a file it moves, and a killed copy leaves a prefix; a copy onto a full tmpfs fails.
#include "zepTestUtil.h"

#include <zeload/zedLoader.h>
#include <zeload/zedProject.h>
#include <zeload/zedUtils.h>
#include <zenmo2/zeFs.h>

#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <functional>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <random>
#include <set>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
std::string rel(int i)
{
  return "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
}

std::string contentOf(int i)
{
  return std::string(size_t(100 + i * 37), char('a' + i % 26)) + std::to_string(i);
}

// In the child of runAndKill with `bodyStarts`: tells the parent that the part to kill begins.
int ready_fd = -1;
void signal_ready()
{
  if (write(ready_fd, "s", 1) != 1) _exit(3);
}

// Forks a child in its own process group that runs `body`, waits (at most 30 s) until it has started (or, with
// `bodyStarts`, until the body calls signal_ready), lets it run for `micros` and kills it unless it ended first. A
// fork, not a new program: no start-up per round.
void runAndKill(const std::function<void()> &body, int micros, bool bodyStarts = false)
{
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0)
  {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlives a test that is itself killed
    if (getppid() == 1) _exit(4);
    close(out[0]);
    ready_fd = out[1];
    if (!bodyStarts) signal_ready();
    body();
    _exit(0);
  }
  close(out[1]);
  pollfd p = {out[0], POLLIN, 0};
  char byte;
  if (poll(&p, 1, 30000) == 1 && read(out[0], &byte, 1) == 1)
    std::this_thread::sleep_for(std::chrono::microseconds(micros)); // the random moment of the kill
  kill(pid, SIGKILL);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
}

// The whole file through read(2), or nothing (with `found` false) when it can't be opened.
std::string slurp(const std::string &path, bool *found = nullptr)
{
  std::string bytes;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (found) *found = fd >= 0;
  if (fd < 0) return bytes;
  char buffer[1 << 16];
  for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;) bytes.append(buffer, size_t(n));
  close(fd);
  return bytes;
}

std::vector<std::string> namesIn(const std::string &folder)
{
  std::vector<std::string> names;
  if (DIR *d = opendir(folder.c_str()))
  {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

struct Tree
{
  TempDir dir;
  std::string game = dir / "game", cache = dir / "cache";
  static constexpr int COUNT = 100;

  Tree()
  {
    for (int i = 0; i < COUNT; i++)
    {
      dir.write("game/" + rel(i), contentOf(i));
      struct timespec times[2] = {{1500000000 + i, 0}, {1500000000 + i, 0}};
      utimensat(AT_FDCWD, (game + "/" + rel(i)).c_str(), times, 0);
    }
  }
};

int64_t mtimeOf(const std::string &path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? int64_t(st.st_mtime) : -1;
}

TEST(CrashTest, CacheMovesNeverLoseAFile)
{
  Tree tree;
  std::mt19937 random(65);
  for (int round = 0; round < 200; round++)
  {
    runAndKill(
        [&]
        {
          for (;;)
            for (int i = 0; i < Tree::COUNT; i++)
            {
              ZePath r(rel(i));
              zed_push_file_to_cache(ZePath(tree.game), ZePath(tree.cache), r);
              zed_pop_file_from_cache(ZePath(tree.game), ZePath(tree.cache), r, 0, false);
            }
        },
        int(random() % 3000));
    for (int i = 0; i < Tree::COUNT; i++)
    {
      std::string inGame = tree.game + "/" + rel(i), inCache = tree.cache + "/" + rel(i);
      bool there = false, cached = false;
      std::string bytes = slurp(inGame, &there), cachedBytes = slurp(inCache, &cached);
      ASSERT_NE(there, cached) << "round " << round << ": " << rel(i) << " is in exactly one place";
      const std::string &at = there ? inGame : inCache;
      ASSERT_EQ(there ? bytes : cachedBytes, contentOf(i)) << "round " << round << ": " << at;
      // A file caught between its move and its time is pushed again before the time counts; the move itself
      // keeps the time of the file it renames.
      ASSERT_EQ(mtimeOf(at), 1500000000 + i) << "round " << round << ": " << at;
    }
  }
}

TEST(CrashTest, ObsoleteMovesNeverLoseAFile)
{
  Tree tree;
  std::map<std::string, int> byContent;
  for (int i = 0; i < Tree::COUNT; i++) byContent[contentOf(i)] = i;
  std::mt19937 random(66);
  for (int round = 0; round < 200; round++)
  {
    runAndKill(
        [&]
        {
          for (int i = 0; i < Tree::COUNT; i++)
            zed_move_to_obsolete(ZePath(tree.game + "/" + rel(i)), ZePath(tree.game));
        },
        int(random() % 4000));
    int found = 0;
    for (int i = 0; i < Tree::COUNT; i++)
    {
      bool there = false;
      std::string bytes = slurp(tree.game + "/" + rel(i), &there);
      if (!there) continue;
      ASSERT_EQ(bytes, contentOf(i));
      found++;
    }
    // Every parked file is whole, carries its own name, and goes back for the next round.
    for (const std::string &name : namesIn(tree.game + "/.obsolete"))
    {
      const std::string parked = tree.game + "/.obsolete/" + name;
      auto it = byContent.find(slurp(parked));
      ASSERT_NE(it, byContent.end()) << "round " << round << ": " << name << " holds a whole file";
      ASSERT_EQ(name.rfind("f" + std::to_string(it->second) + ".", 0), 0u) << name;
      ASSERT_EQ(rename(parked.c_str(), (tree.game + "/" + rel(it->second)).c_str()), 0);
      found++;
    }
    ASSERT_EQ(found, Tree::COUNT) << "round " << round;
  }
}

class NullClient : public IZenmo2DownloaderProjectCB
{
public:
  void onProjectState(int32_t, int32_t) override {}
  void onProgress(float) override {}
  void onNetworkStatus(const Zenmo2DownloaderNetStatus *) override {}
  void onPackComplete(const char *) override {}
  void onActionTerminated() override {}
  void onBrokenFiles(IZenmo2Strings *) override {}
  void onFilesCheckDone() override {}
  void onDownloadDone() override {}
  void onUninstallDone() override {}
  void onPurifyDone() override {}
  void onError(int32_t) override {}
  void onTorrentPause(bool) override {}
  void onFilesToDownload(IZenmo2Strings *) override {}
};

// The cache clean-up of a destroyed project, killed at random moments: every cached file is still in the cache
// or in ".obsolete", whole.
TEST(CrashTest, CacheCleanupNeverLosesAFile)
{
  TempDir dir;
  const std::string game = dir.path(), cache = dir / "cache";
  write_zep(R"({"project": "game", "files": [{"path": "d0/f0", "content": "listed"}]})", dir / "game.zep");
  constexpr int FILES = 60;
  std::mt19937 random(68);
  int partial = 0;
  for (int round = 0; round < 200; round++)
  {
    ZeFs::removeTree(ZePath(cache), false);
    ZeFs::removeTree(ZePath(game + "/.obsolete"), false);
    for (int i = 1; i < FILES; i++) dir.write("cache/" + rel(i), contentOf(i));
    runAndKill(
        [&]
        {
          ZedLoader loader{ZePath()}; // without the file database
          NullClient client;
          ZedProject project(loader, "game", ZePath(game), &client);
          project.obsoleteCleaner.wait(0xFFFFFFFF); // its emptying of ".obsolete" is done before the moves start
          project.setCacheFolder("cache");
          signal_ready();
          project.cleanupZepCache();
        },
        int(random() % 1500), true);
    std::multiset<std::string> contents;
    for (const std::string &name : namesIn(game + "/.obsolete")) contents.insert(slurp(game + "/.obsolete/" + name));
    for (int i = 1; i < FILES; i++)
    {
      bool cached = false;
      std::string bytes = slurp(cache + "/" + rel(i), &cached);
      if (cached) contents.insert(bytes);
    }
    partial += contents.size() != namesIn(game + "/.obsolete").size() && !namesIn(game + "/.obsolete").empty();
    for (int i = 1; i < FILES; i++) ASSERT_EQ(contents.count(contentOf(i)), 1u) << "round " << round << ": " << rel(i);
  }
  RecordProperty("rounds cut in the middle", partial); // about half on an idle machine; not a condition
}

TEST(CrashTest, KilledCopyLeavesAPrefix)
{
  TempDir dir;
  std::string source = dir / "src.bin", target = dir / "out/dst.bin";
  run_command("head -c 16777216 /dev/urandom > " + shell_quote(source));
  const std::string sourceBytes = slurp(source);
  const std::string sourceSum = run_command("sha1sum " + shell_quote(source)).substr(0, 40);
  std::mt19937 random(67);
  for (int round = 0; round < 50; round++)
  {
    unlink(target.c_str()); // as the caller does
    ZeEvent stop;
    runAndKill([&] { zed_copy_file_async(ZePath(source), ZePath(target), stop, true); }, int(random() % 20000));
    if (file_exists(target))
    {
      const std::string copied = slurp(target);
      ASSERT_LE(copied.size(), sourceBytes.size());
      ASSERT_EQ(sourceBytes.compare(0, copied.size(), copied), 0) << "round " << round << ": a prefix of the source";
    }
    ASSERT_TRUE(zed_copy_file_async(ZePath(source), ZePath(target), stop, true));
    ASSERT_EQ(zed_sha1_file(ZePath(target)), sourceSum) << "round " << round;
  }
}

// A copy onto a 16 MiB tmpfs in a mount namespace of its own: what does not fit fails, also when only its last
// 100 bytes do not.
TEST(CrashTest, CopyOntoAFullDiskFails)
{
  int status = -1;
  run_command("unshare -rm true", &status);
  if (status != 0) GTEST_SKIP() << "the kernel refuses a mount namespace (unshare -rm), so no tmpfs can be mounted";
  TempDir dir;
  struct Case
  {
    const char *name;
    int64_t size;
    int exit;
  } cases[] = {{"fits", 8 << 20, 0}, {"too big", 20 << 20, 1}, {"only the last bytes too many", (16 << 20) + 100, 1}};
  for (const Case &c : cases)
  {
    std::string source = dir / (std::string("src") + std::to_string(c.size));
    run_command("head -c " + std::to_string(c.size) + " /dev/urandom > " + shell_quote(source));
    std::string mountPoint = dir / "mnt";
    mkdir(mountPoint.c_str(), 0755);
    std::string script = "mount -t tmpfs -o size=16m tmpfs " + shell_quote(mountPoint) + " && " +
                         shell_quote(CRASH_CHILD) + " " + shell_quote(source) + " " + shell_quote(mountPoint + "/dst") +
                         " > /dev/null; echo $?";
    std::string out = run_command("unshare -rm sh -c " + shell_quote(script));
    EXPECT_EQ(out, std::to_string(c.exit) + "\n") << c.name;
  }
}
} // namespace
