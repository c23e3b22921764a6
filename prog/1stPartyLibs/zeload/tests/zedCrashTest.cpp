// Crash safety of the file utilities and the cache clean-up: a forked child killed with SIGKILL at seeded random
// moments never loses or cuts a file it moves, and a killed copy leaves a prefix; a copy onto a full tmpfs fails.
#include "zedTestActions.h"
#include "zepTestUtil.h"

#include <zeload/zedLoader.h>
#include <zeload/zedProject.h>
#include <zeload/zedUtils.h>
#include <zenmo2/zeFs.h>

#include <kor_testSupport.h>
#include <testUtil.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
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

// The null client that also tells when an action has ended.
class EndClient : public NullClient
{
public:
  void onActionTerminated() override { ended.set(); }
  void onBrokenFiles(IZenmo2Strings *) override { ended.set(); }
  void onFilesCheckDone() override { ended.set(); }
  ZeEvent ended;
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
                         shell_quote(CRASH_CHILD) + " copy " + shell_quote(source) + " " +
                         shell_quote(mountPoint + "/dst") + " > /dev/null; echo $?";
    std::string out = run_command("unshare -rm sh -c " + shell_quote(script));
    EXPECT_EQ(out, std::to_string(c.exit) + "\n") << c.name;
  }
}
} // namespace

namespace
{
// A zip of `count` entries "data/<i % 2>/e<i>.bin" of `size` bytes each (times 2021-06-01 12:00:00) by python3
// zipfile: random bytes stored, or zeros deflated.
void make_archive(const std::string &zip, int count, int size, bool zeros)
{
  run_python(R"PY(
import random, sys, zipfile
out, count, size, zeros = sys.stdin.read().split()
with zipfile.ZipFile(out, "w") as z:
    for i in range(int(count)):
        info = zipfile.ZipInfo("data/%d/e%d.bin" % (i % 2, i), (2021, 6, 1, 12, 0, 0))
        info.compress_type = zipfile.ZIP_DEFLATED if zeros == "1" else zipfile.ZIP_STORED
        z.writestr(info, bytes(int(size)) if zeros == "1" else random.Random(i).randbytes(int(size)))
)PY",
             zip + " " + std::to_string(count) + " " + std::to_string(size) + (zeros ? " 1" : " 0"));
}

std::string entry_name(int i)
{
  return "data/" + std::to_string(i % 2) + "/e" + std::to_string(i) + ".bin";
}

// Writes the manifest of a game folder holding only `archive` (copied in as pak.zip, tagged "bin" and `tags`).
void write_archive_game(const std::string &game, const std::string &archive, int count, int64_t size,
                        const std::string &tags = "")
{
  ASSERT_TRUE(ZeFs::createTree(ZePath(game)));
  std::string names;
  for (int i = 0; i < count; i++) names += std::string(i ? ", " : "") + "\"" + entry_name(i) + "\"";
  write_zep(R"({"project": "game", "files": [{"path": "pak.zip", "from": ")" + archive +
                R"(", "mtime": 1600000000, "zipp": [)" + names + R"(], "zipSize": )" + std::to_string(count * size) +
                R"(}], "tags": {"bin": {"": ["pak.zip"]})" + tags + "}}",
            game + "/game.zep", game);
}
} // namespace

// A repair of an older install from a 32 MiB archive (the fast check in unpack mode) killed at seeded random
// moments: the next check never takes a partly written file for good, its repair completes, and every file then
// holds the archive's bytes.
TEST(CrashTest, KilledRepairIsCompletedByTheNextCheck)
{
  TempDir dir;
  const std::string game = dir / "game";
  constexpr int ENTRIES = 8, SIZE = 4 << 20;
  make_archive(dir / "pak.zip", ENTRIES, SIZE, false);
  write_archive_game(game, dir / "pak.zip", ENTRIES, SIZE);
  run_command("unzip -q -d " + shell_quote(dir / "ref") + " " + shell_quote(dir / "pak.zip"));
  std::string names;
  std::vector<std::string> fresh(ENTRIES), old(ENTRIES);
  for (int i = 0; i < ENTRIES; i++)
  {
    names += " " + entry_name(i);
    fresh[i] = slurp(dir / ("ref/" + entry_name(i)));
    ASSERT_EQ(fresh[i].size(), size_t(SIZE));
    // The older install: missing, shorter, changed from the start, changed from the middle (the last entries keep
    // their size, so a cut one is found by its bytes and time, not by its size).
    old[i] = i % 4 == 0 ? std::string() : i % 4 == 1 ? fresh[i].substr(0, SIZE / 4) : fresh[i];
    for (size_t k = i % 4 == 3 ? SIZE / 2 : 0; k < old[i].size(); k += 4096) old[i][k] ^= 0x5a;
  }
  const std::string sums = run_command("cd " + shell_quote(dir / "ref") + " && sha1sum" + names);
  auto restore = [&]
  {
    for (int i = 0; i < ENTRIES; i++)
    {
      const std::string target = game + "/" + entry_name(i);
      unlink(target.c_str());
      if (i % 4 != 0) write_file(target, old[i]);
    }
  };
  auto check = [&](RecordingClient &client)
  {
    ZedLoader loader{ZePath()};
    ZedProject project(loader, "game", ZePath(game), &client);
    project.checkFilesFast();
    return client.waitFor("check done");
  };
  // The window of the kills: one and a half uninterrupted repairs.
  restore();
  auto start = std::chrono::steady_clock::now();
  {
    RecordingClient client;
    ASSERT_TRUE(check(client));
  }
  const int window =
      int(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count() * 3 /
          2) +
      1;
  constexpr unsigned SEED = 70;
  printf("seed %u, kills within %d us\n", SEED, window);
  std::mt19937 random(SEED);
  int cutRounds = 0;
  for (int round = 0; round < 50; round++)
  {
    restore();
    const int moment = int(random() % unsigned(window));
    printf("round %d: kill after %d us\n", round, moment);
    runAndKill(
        [&]
        {
          ZedLoader loader{ZePath()};
          EndClient client;
          ZedProject project(loader, "game", ZePath(game), &client);
          signal_ready();
          project.checkFilesFast();
          client.ended.wait(60000);
        },
        moment, true);
    std::vector<bool> intact(ENTRIES);
    bool cut = false;
    for (int i = 0; i < ENTRIES; i++)
    {
      bool found = false;
      const std::string bytes = slurp(game + "/" + entry_name(i), &found);
      intact[i] = bytes == fresh[i];
      cut |= !intact[i] && (bytes != old[i] || (i % 4 == 0 && found));
    }
    cutRounds += cut;
    LogCapture log;
    RecordingClient client;
    ASSERT_TRUE(check(client)) << "round " << round << ": the repair completes";
    for (int i = 0; i < ENTRIES; i++)
      if (!intact[i])
      {
        ASSERT_TRUE(log.contains("Unpacked " + game + "/" + entry_name(i)))
            << "round " << round << ": " << entry_name(i) << " was not whole, and is written again";
      }
    ASSERT_EQ(run_command("cd " + shell_quote(game) + " && sha1sum" + names), sums) << "round " << round;
  }
  RecordProperty("rounds killed amid a write", cutRounds); // about a third on an idle machine; not a condition
}

// Repairs and entry writes onto a 16 MiB tmpfs in a mount namespace of their own: the fast check refuses an entry
// larger than the free space before writing; the entry writer fails where the disk fills, also when only the bytes
// still buffered at the close do not fit.
TEST(CrashTest, UnpackOntoAFullDisk)
{
  int status = -1;
  run_command("unshare -rm true", &status);
  if (status != 0) GTEST_SKIP() << "the kernel refuses a mount namespace (unshare -rm), so no tmpfs can be mounted";
  TempDir dir;
  const std::string mnt = dir / "mnt";
  mkdir(mnt.c_str(), 0755);
  // Runs `steps` in the namespace with the tmpfs mounted on mnt; their output, then "data/0/e0.bin written" when
  // that file is there.
  auto inNamespace = [&](const std::string &steps)
  {
    const std::string script = "mount -t tmpfs -o size=16m tmpfs " + shell_quote(mnt) + " && " + steps + "; test -e " +
                               shell_quote(mnt + "/" + entry_name(0)) + " && echo " + entry_name(0) + " written";
    return run_command("unshare -rm sh -c " + shell_quote(script));
  };
  make_archive(dir / "big.zip", 1, 20 << 20, true);
  struct Repair
  {
    const char *name, *tags, *report;
  } repairs[] = {{"broken", "", "broken pak.zip"}, {"ignorable", R"(, "ignorable": {"": ["pak.zip"]})", "check done"}};
  for (const Repair &c : repairs)
  {
    const std::string game = dir / (std::string("game-") + c.name);
    write_archive_game(game, dir / "big.zip", 1, 20 << 20, c.tags);
    const std::string out = inNamespace("cp -a " + shell_quote(game + "/.") + " " + shell_quote(mnt) + " && " +
                                        shell_quote(CRASH_CHILD) + " check " + shell_quote(mnt));
    EXPECT_NE(out.find("\n" + std::string(c.report) + "\n"), std::string::npos) << c.name << ":\n" << out;
    EXPECT_EQ(out.find("Unpacking "), std::string::npos) << c.name << ": refused before writing\n" << out;
    EXPECT_EQ(out.find("written"), std::string::npos) << c.name << "\n" << out;
  }

  struct Write
  {
    const char *name;
    int size;
  } writes[] = {{"fills the disk", 20 << 20}, {"only the buffered last bytes too many", (16 << 20) + 100}};
  for (const Write &c : writes)
  {
    const std::string zip = dir / ("w" + std::to_string(c.size) + ".zip");
    make_archive(zip, 1, c.size, true);
    // The archive stays outside the tmpfs: the entry has all of it.
    const std::string out =
        inNamespace("ln -s " + shell_quote(zip) + " " + shell_quote(mnt + "/pak.zip") + " && " +
                    shell_quote(CRASH_CHILD) + " unzip " + shell_quote(mnt + "/pak.zip") + "; echo exit $?");
    EXPECT_NE(out.find("Couldn't write file " + mnt + "/" + entry_name(0) + ", error " + std::to_string(ENOSPC)),
              std::string::npos)
        << c.name << ":\n"
        << out;
    EXPECT_EQ(out.find("Unpacked"), std::string::npos) << c.name << ":\n" << out;
    EXPECT_NE(out.find("exit 1\n"), std::string::npos) << c.name << ":\n" << out;
  }
}
