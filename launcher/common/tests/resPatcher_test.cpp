// The resource-pack patcher against a python3 model of its result: patched packs byte-equal to the model's, its
// reuse percentage, dry runs that change nothing, identical packs, a cache folder, cancellation and a failed
// replacement.
#include <resPatcher.h>

#include <ioSys/kor_dataBlock.h>

#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <chrono>
#include <csignal>
#include <random>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{
const char IMAGE[] = "grp_hdr.vromfs.bin";

struct Pack
{
  std::string json, file;
};

class ResPatcher : public testing::Test
{
protected:
  void SetUp() override
  {
    DataBlock::fatalOnMissingFile = DataBlock::fatalOnLoadFailed = false;
    DataBlock::fatalOnBadVarType = DataBlock::fatalOnMissingVar = false;
    work = dir.path();
    root = work + "/game";
  }

  static std::string join(const std::vector<Pack> &packs)
  {
    std::string s = "[";
    for (const Pack &p : packs) s += (s.size() > 1 ? "," : "") + p.json;
    return s + "]";
  }

  std::string gen(const std::string &stage, const std::vector<Pack> &packs, const std::string &extra = "")
  {
    return run_python(read_file(GEN_PACKS), "{\"dir\": \"" + stage + "\", \"packs\": " + join(packs) + extra + "}");
  }

  // A header image of the list and the header copies in `stage`, named as seen from the mount point: the "res"
  // folder's image is mounted at the game folder, any other folder's image at that folder.
  void image(const std::string &stage, const std::vector<Pack> &packs, const std::string &out)
  {
    std::string cmd = std::string(SYSTEM_PYTHON) + " " + MAKE_VROMFS + " " + shell_quote(out) + " " +
                      shell_quote(inImage() + "resPacks.blk=" + stage + "/resPacks.blk");
    for (const Pack &p : packs)
      cmd += " " + shell_quote(inImage() + p.file + "cache.bin=" + stage + "/" + p.file + "cache.bin");
    int status = -1;
    run_command(cmd, &status);
    ASSERT_EQ(status, 0);
  }

  // Installs the old version under root/res; prepares the new image and the model's expected packs.
  void prepare(const std::vector<Pack> &oldPacks, const std::vector<Pack> &newPacks)
  {
    const std::string oldStage = work + "/old", newStage = work + "/new";
    gen(oldStage, oldPacks);
    for (const Pack &p : oldPacks) write_file(folder() + "/" + p.file, read_file(oldStage + "/" + p.file));
    image(oldStage, oldPacks, folder() + "/" + IMAGE);
    gen(newStage, newPacks);
    image(newStage, newPacks, work + "/new.vromfs.bin");
    newImage = read_file(work + "/new.vromfs.bin");
    std::string out = gen(newStage, newPacks, ", \"patch_from\": " + join(oldPacks));
    ASSERT_EQ(out.rfind("percent ", 0), 0u) << out;
    expectedPercent = std::stoi(out.substr(8));
    expected.clear();
    for (const Pack &p : newPacks) expected.push_back(read_file(newStage + "/" + p.file + ".expected"));
  }

  int patch(const char *cache = nullptr, IGameResPatchProgressBar *progress = nullptr, bool dryRun = false)
  {
    return patch_update_game_resources_mem(root.c_str(), cache, newImage.data(), int(newImage.size()), mount.c_str(),
                                           progress, dryRun, IMAGE, "resPacks.blk");
  }

  // Every file under the game folder with its bytes.
  std::string snapshot() const
  {
    return run_command("cd " + shell_quote(root) + " && find . -type f | sort | xargs sha256sum");
  }

  std::string inImage() const { return mount == "res" ? "res/" : ""; }
  std::string folder() const { return root + "/" + mount; }

  TempDir dir;
  std::string work, root, newImage, mount = "res";
  std::vector<std::string> expected;
  int expectedPercent = 0;
};

Pack grp(const std::string &file, int digit, const std::string &resources)
{
  return {"{\"kind\": \"grp\", \"digit\": " + std::to_string(digit) + ", \"file\": \"" + file +
              "\", \"resources\": " + resources + "}",
          file};
}

Pack dxp(const std::string &file, int version, const std::string &textures)
{
  return {"{\"kind\": \"dxp\", \"version\": " + std::to_string(version) + ", \"file\": \"" + file +
              "\", \"textures\": " + textures + "}",
          file};
}

const std::vector<Pack> OLD = {
    grp("a.grp", 3, R"([["keep", 100], ["resize", 50], ["gone", 30]])"),
    grp("b.grp", 2, R"([["x", 20], ["moved", 40]])"),
    grp("same.grp", 3, R"([["s", 7]])"),
    dxp("t.dxp.bin", 3, R"([["grass?q=1", 7, 64, 64, 500], ["sky", 2, 32, 32, 300], ["rock", 5, 8, 8, 33]])"),
};
const std::vector<Pack> NEW = {
    grp("a.grp", 2, R"([["keep", 100], ["resize", 60], ["fresh", 10], ["moved", 40]])"),
    grp("b.grp", 3, R"([["x", 20], [null, 5]])"),
    grp("same.grp", 3, R"([["s", 7]])"),
    dxp("t.dxp.bin", 2,
        R"([["grass?q=2", 7, 64, 64, 600], ["sky", 3, 32, 32, 300], ["rock", 5, 8, 8, 20], ["water", 1, 4, 4, 9]])"),
};

// The packs in `folder` equal the model's.
void expect_patched(const std::string &folder, const std::vector<Pack> &packs, const std::vector<std::string> &expected)
{
  for (size_t i = 0; i < packs.size(); i++)
  {
    const std::string got = read_file(folder + "/" + packs[i].file);
    size_t at = 0;
    while (at < got.size() && at < expected[i].size() && got[at] == expected[i][at]) at++;
    EXPECT_TRUE(got == expected[i]) << packs[i].file << ": " << got.size() << " bytes against " << expected[i].size()
                                    << ", first difference at " << at;
  }
}

TEST_F(ResPatcher, PatchedPacksEqualTheModel)
{
  prepare(OLD, NEW);
  struct stat before = {};
  stat((root + "/res/same.grp").c_str(), &before);
  EXPECT_EQ(patch(), expectedPercent);
  expect_patched(folder(), NEW, expected);
  EXPECT_EQ(read_file(folder() + "/" + IMAGE), newImage);
  struct stat after = {};
  stat((root + "/res/same.grp").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino); // the identical pack was not rewritten
  EXPECT_TRUE(run_command("find " + shell_quote(root) + " -name '*.1'").empty());
  // A second run, from the image file, finds everything identical.
  EXPECT_EQ(patch_update_game_resources(root.c_str(), (work + "/new.vromfs.bin").c_str(), "res", nullptr, false, IMAGE,
                                        "resPacks.blk"),
            100);
  EXPECT_EQ(patch_update_game_resources(root.c_str(), (work + "/missing.bin").c_str(), "res", nullptr, false, IMAGE,
                                        "resPacks.blk"),
            -1);
}

TEST_F(ResPatcher, RandomVersionsEqualTheModel)
{
  std::mt19937 rng(57);
  for (int round = 0; round < 3; round++)
  {
    SCOPED_TRACE(round);
    std::vector<std::string> names;
    for (int i = 0; i < 24; i++) names.push_back("r" + std::to_string(i) + "/item");
    auto res = [&](int from, int to, bool change)
    {
      std::string s = "[";
      for (int i = from; i < to; i++)
      {
        if (change && rng() % 5 == 0) continue; // removed
        int size = 10 + int(rng() % 3000) * (change && rng() % 4 == 0 ? 2 : 1);
        s += (s.size() > 1 ? "," : "") + std::string("[\"") + names[i] + "\", " +
             std::to_string(change ? size : 10 + i * 37) + "]";
      }
      if (change) s += std::string(s.size() > 1 ? "," : "") + "[\"new" + std::to_string(rng() % 100) + "\", 77]";
      return s + "]";
    };
    auto tex = [&](bool change)
    {
      std::string s = "[";
      for (int i = 0; i < 6; i++)
      {
        int fmt = change && rng() % 3 == 0 ? 2 : 1, size = change ? 100 + int(rng() % 900) : 500;
        s += (s.size() > 1 ? "," : "") + std::string("[\"tex") + char('a' + i) + "?x=" + std::to_string(rng() % 9) +
             "\", " + std::to_string(fmt) + ", 16, 16, " + std::to_string(size) + "]";
      }
      return s + "]";
    };
    work = dir.file("round" + std::to_string(round));
    root = work + "/game";
    // Old: items 0-11 in p.grp and 12-23 in q.grp; new: the halves swapped across the packs, some changed.
    std::vector<Pack> oldPacks = {grp("p.grp", 3, res(0, 12, false)), grp("q.grp", 2, res(12, 24, false)),
                                  dxp("t.dxp", 3, tex(false))};
    std::vector<Pack> newPacks = {grp("p.grp", 3, res(6, 18, true)), grp("q.grp", 3, res(0, 6, true)),
                                  dxp("t.dxp", 3, tex(true))};
    prepare(oldPacks, newPacks);
    EXPECT_EQ(patch(nullptr, nullptr, true), expectedPercent);
    EXPECT_EQ(patch(), expectedPercent);
    expect_patched(folder(), newPacks, expected);
  }
}

TEST_F(ResPatcher, OtherMountNamesMountAtTheirFolder)
{
  mount = "ui";
  prepare(OLD, NEW);
  EXPECT_EQ(patch(), expectedPercent);
  expect_patched(folder(), NEW, expected);
  EXPECT_EQ(read_file(folder() + "/" + IMAGE), newImage);
}

TEST_F(ResPatcher, DryRunChangesNothing)
{
  prepare(OLD, NEW);
  write_file(root + "/res/same.grp.1", "stale"); // a left-over temporary file of an identical pack
  const std::string before = snapshot();
  EXPECT_EQ(patch(nullptr, nullptr, true), expectedPercent);
  // Only the stale temporary file is gone.
  EXPECT_FALSE(file_exists(root + "/res/same.grp.1"));
  write_file(root + "/res/same.grp.1", "stale");
  EXPECT_EQ(snapshot(), before);
}

// The dry run of the next test, run by it under strace in a process of its own; skipped otherwise.
TEST_F(ResPatcher, DryRunProcess)
{
  const char *at = getenv("RES_PATCHER_DRY_RUN");
  if (!at) GTEST_SKIP() << "run by DryRunTouchesNoFileUnderStrace";
  work = at;
  root = work + "/game";
  newImage = read_file(work + "/new.vromfs.bin");
  EXPECT_GE(patch(nullptr, nullptr, true), 0);
}

TEST_F(ResPatcher, DryRunTouchesNoFileUnderStrace)
{
  ASSERT_TRUE(have_program("strace"));
  prepare(OLD, NEW);
  write_file(folder() + "/same.grp.1", "stale");
  const std::string log = work + "/strace.log";
  int status = -1;
  // LeakSanitizer cannot run under ptrace; the child's leaks are checked where it runs alone.
  run_command("ASAN_OPTIONS=detect_leaks=0 RES_PATCHER_DRY_RUN=" + shell_quote(work) + " strace -f -e trace=%file -o " +
                  shell_quote(log) + " /proc/" + std::to_string(getpid()) +
                  "/exe --gtest_filter=ResPatcher.DryRunProcess >/dev/null",
              &status);
  ASSERT_EQ(status, 0);
  // Under the game folder: no create, rename, link or removal, but the stale temporary file of the identical pack.
  std::string calls, text = read_file(log);
  int opens = 0;
  for (size_t at = 0; at < text.size();)
  {
    size_t nl = std::min(text.find('\n', at), text.size());
    std::string line = text.substr(at, nl - at);
    at = nl + 1;
    if (line.find(root) == std::string::npos) continue;
    // "PID name(args...": the system call's name.
    size_t name = line.find_first_not_of("0123456789 "), paren = line.find('(', name);
    const std::string call =
        name == std::string::npos || paren == std::string::npos ? "" : line.substr(name, paren - name);
    opens += call == "openat" || call == "open";
    static const std::set<std::string> changing = {"creat",    "rename",    "renameat", "renameat2", "unlink",
                                                   "unlinkat", "mkdir",     "mkdirat",  "link",      "linkat",
                                                   "symlink",  "symlinkat", "rmdir",    "truncate"};
    bool changes = changing.count(call) ||
                   ((call == "openat" || call == "open") &&
                    (line.find("O_CREAT") != std::string::npos || line.find("O_WRONLY") != std::string::npos ||
                     line.find("O_RDWR") != std::string::npos));
    if (changes && line.find("same.grp.1") == std::string::npos) calls += line + "\n";
  }
  EXPECT_GT(opens, 0);
  EXPECT_EQ(calls, "");
  EXPECT_FALSE(file_exists(folder() + "/same.grp.1"));
}

TEST_F(ResPatcher, NothingToPatchAndNoInstalledImage)
{
  prepare(OLD, {});
  EXPECT_EQ(patch(), 100);
  unlink((folder() + "/" + IMAGE).c_str());
  prepare(OLD, NEW);
  unlink((folder() + "/" + IMAGE).c_str());
  std::string before = snapshot();
  EXPECT_EQ(patch(), 0);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(
      patch_update_game_resources_mem(root.c_str(), nullptr, "junk", 4, "res", nullptr, false, IMAGE, "resPacks.blk"),
      -1);
}

TEST_F(ResPatcher, CacheFolderReceivesTheRebuiltPacks)
{
  prepare(OLD, NEW);
  std::string cache = dir.file("cache");
  mkdir(cache.c_str(), 0755);
  mkdir((cache + "/res").c_str(), 0755);
  EXPECT_EQ(patch(cache.c_str()), expectedPercent);
  std::vector<Pack> rebuilt(NEW.begin(), NEW.end());
  std::vector<std::string> want = expected;
  rebuilt.erase(rebuilt.begin() + 2); // same.grp is identical and stays where it is
  want.erase(want.begin() + 2);
  expect_patched(cache + "/res", rebuilt, want);
  EXPECT_FALSE(file_exists(root + "/res/a.grp"));
  EXPECT_TRUE(file_exists(root + "/res/same.grp"));
  EXPECT_FALSE(file_exists(cache + "/res/same.grp"));
}

struct CancelAt final : IGameResPatchProgressBar
{
  int stage = -1, promille = 0, at;
  explicit CancelAt(int promille_at) : at(promille_at) {}
  void setStage(int s) override { stage = s; }
  void setPromilleDone(int p) override { promille = p; }
  bool isCancelled() override { return stage == 1 && promille >= at; }
};

TEST_F(ResPatcher, CancellingKeepsTheInstalledImage)
{
  for (int at : {250, 500, 750})
  {
    SCOPED_TRACE(at);
    prepare(OLD, NEW);
    std::string image = read_file(folder() + "/" + IMAGE);
    CancelAt cancel(at);
    EXPECT_EQ(patch(nullptr, &cancel), -1);
    EXPECT_EQ(read_file(folder() + "/" + IMAGE), image);
    EXPECT_TRUE(run_command("find " + shell_quote(root) + " -name '*.1'").empty());
  }
}

TEST_F(ResPatcher, FailedReplacementKeepsTheInstalledPack)
{
  prepare(OLD, NEW);
  std::string cache = dir.file("cache");
  // A non-empty folder where the rebuilt pack should go: the rename over it fails.
  write_file(cache + "/res/a.grp/blocker", "x");
  std::string installed = read_file(root + "/res/a.grp");
  std::string image = read_file(folder() + "/" + IMAGE);
  EXPECT_EQ(patch(cache.c_str()), -1);
  EXPECT_EQ(read_file(root + "/res/a.grp"), installed);
  EXPECT_EQ(read_file(folder() + "/" + IMAGE), image);
}
// A patch killed with SIGKILL at random points of 200 runs leaves every pack and the header image whole: the old
// version or the new one. A run after the kill finishes the patch.
TEST_F(ResPatcher, KilledAnywhereLeavesOldOrNewPacks)
{
  prepare(OLD, NEW);
  std::vector<std::string> paths, olds;
  for (const Pack &p : OLD)
  {
    paths.push_back(folder() + "/" + p.file);
    olds.push_back(read_file(paths.back()));
  }
  const std::string imagePath = folder() + "/" + IMAGE, oldImage = read_file(imagePath);
  // How long an uninterrupted patch takes here, to spread the kills over it.
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(patch(), expectedPercent);
  const long span = std::max<long>(
      1, long(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count()));

  std::mt19937 rng(200);
  int interrupted = 0;
  for (int run = 0; run < 200; run++)
  {
    for (size_t i = 0; i < paths.size(); i++) write_file(paths[i], olds[i]);
    write_file(imagePath, oldImage);
    for (const std::string &p : paths) unlink((p + ".1").c_str());
    unlink((imagePath + ".1").c_str());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(patch() == expectedPercent ? 0 : 1);
    // Random points along the run (the delay only places the kill; nothing waits on it).
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % (span + span / 4)));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    interrupted += WIFSIGNALED(status);
    for (size_t i = 0; i < paths.size(); i++)
    {
      const std::string now = read_file(paths[i]);
      ASSERT_TRUE(now == olds[i] || now == expected[i]) << "run " << run << ": " << paths[i] << " is neither version";
    }
    const std::string image = read_file(imagePath);
    ASSERT_TRUE(image == oldImage || image == newImage) << "run " << run;
    if (run % 40 == 0)
    {
      // The next run finishes: every pack starts with its new header and the new image is installed.
      EXPECT_GE(patch(), 0);
      EXPECT_EQ(read_file(imagePath), newImage);
      for (size_t i = 0; i < paths.size(); i++)
        EXPECT_EQ(read_file(paths[i]).substr(0, 16), expected[i].substr(0, 16)) << paths[i];
    }
  }
  EXPECT_GT(interrupted, 0);
}

// The copy in the kernel between two files, and the 32768-byte buffer for a source it cannot take (a pipe): both
// copy from the current positions, move them, and fail on a source that ends early.
TEST(SafeCopyFileToFile, CopiesFromTheCurrentPositionsWithAndWithoutTheKernel)
{
  TempDir dir;
  std::string data(200000, 0);
  for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 7 + (i >> 9));
  write_file(dir.file("src"), data);
  for (bool pipeSource : {false, true})
  {
    SCOPED_TRACE(pipeSource ? "pipe" : "file");
    int src = -1, fds[2] = {-1, -1};
    if (pipeSource)
    {
      ASSERT_EQ(pipe(fds), 0);
      src = fds[0];
    }
    else
    {
      src = open(dir.file("src").c_str(), O_RDONLY);
      ASSERT_GE(lseek(src, 1000, SEEK_SET), 0);
    }
    int dst = open(dir.file("dst").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(src, 0);
    ASSERT_GE(dst, 0);
    ASSERT_EQ(write(dst, "head", 4), 4);
    const size_t n = 100000; // more than three buffer pieces
    if (pipeSource)
    {
      // The whole feed sits in the pipe before the copy, so no read comes back short: the bytes from offset 1000,
      // then n - 1 more for the copy that asks for too many.
      const std::string feed = data.substr(1000, n) + data.substr(1000 + n, n - 1);
      ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, 1 << 20), int(feed.size()));
      ASSERT_EQ(write(fds[1], feed.data(), feed.size()), ssize_t(feed.size()));
      close(fds[1]);
    }
    EXPECT_TRUE(safe_copy_file_to_file(src, dst, int64_t(n)));
    EXPECT_EQ(lseek(dst, 0, SEEK_CUR), off_t(4 + n));
    if (!pipeSource)
    {
      EXPECT_EQ(lseek(src, 0, SEEK_CUR), off_t(1000 + n));
    }
    // The source holds fewer bytes than asked.
    EXPECT_FALSE(safe_copy_file_to_file(src, dst, int64_t(data.size())));
    close(src);
    close(dst);
    EXPECT_EQ(read_file(dir.file("dst")).substr(0, 4 + n), "head" + data.substr(1000, n));
  }
}
} // namespace
