// Tests of the cross-project file database: record files against sha1sum, the configuration folder, the
// loader's lookups and deletions, unsafe project names, and lookups while the loader fills the tables.
#include "zepTestUtil.h"

#include <zeload/zedStorage.h>
#include <zeload/zedUtils.h>
#include <zenmo2/zeFs.h>

#include <kor_testSupport.h>
#include <testUtil.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
// A folder holding game.zep and its files (times 1600000000 + i), under the description's file list.
void make_game(const std::string &folder, const std::string &filesJson)
{
  ASSERT_TRUE(ZeFs::createTree(ZePath(folder)));
  write_zep(R"({"project": "game", "files": )" + filesJson + "}", folder + "/game.zep", folder);
}

// Waits at most 20 s until the database holds `count` records.
bool wait_records(ZedStorage &storage, uint64_t count)
{
  for (int i = 0; i < 2000 && storage.getDbSize() < count; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return storage.getDbSize() == count;
}

std::string record_name(const std::string &folder)
{
  return run_command("printf %s " + shell_quote(folder) + " | sha1sum").substr(0, 40);
}

TEST(StorageTest, RecordFiles)
{
  TempDir dir;
  LogCapture log;
  ZedStorage storage{ZePath(dir / "config")};
  const std::string db = dir / "config/Orvanta/downloads";
  EXPECT_TRUE(log.contains(".zep DB folder " + db));
  storage.registerFolder(ZePath(std::string("/games/one")), "game");
  const std::string record = db + "/game/" + record_name("/games/one");
  EXPECT_EQ(read_file(record), "d6:folder10:/games/onee");

  storage.registerFolder(ZePath(std::string("/games/one")), "other");
  EXPECT_EQ(read_file(db + "/other/" + record_name("/games/one")), "d6:folder10:/games/onee") << "two names";

  dir.write("config/Orvanta/downloads/game/" + record_name("/games/one"), "d6:folder10:/games/onee3:mine1:xe");
  storage.registerFolder(ZePath(std::string("/games/one")), "game");
  EXPECT_EQ(read_file(record), "d6:folder10:/games/onee3:mine1:xe") << "written once, never again";

  ZedStorage off{ZePath()};
  EXPECT_TRUE(log.contains(".zep DB folder not used"));
  EXPECT_EQ(off.findFile("x", ZePath(), 1).str(), "");
}

// XDG_CONFIG_HOME counts when it names an absolute folder; a relative one is ignored, as the XDG conventions ask.
TEST(StorageTest, ConfigFolderFromTheEnvironment)
{
  EXPECT_EQ(run_command("env XDG_CONFIG_HOME=/x/conf " + shell_quote(CONFIG_CHILD)), "/x/conf\n");
  EXPECT_EQ(run_command("env XDG_CONFIG_HOME=conf " + shell_quote(CONFIG_CHILD)),
            ZeFs::getHomeDir().str() + "/.config\n");
}

// Empty or unset XDG_CONFIG_HOME: the database goes below the home folder of the user database (not HOME), which a
// child sees as a scratch folder of its own (inOwnHome.sh, the trees it runs from kept: mount points, left out of
// the listing); the loads of names that climb out of the database leave the canaries there.
TEST(StorageTest, ConfigFolderInTheHomeFolder)
{
  int status = -1;
  run_command("unshare -rm true", &status);
  if (status != 0)
    GTEST_SKIP() << "the kernel refuses a mount namespace (unshare -rm), so no scratch folder can hide the home";
  const std::string child = shell_quote(CONFIG_CHILD), record = std::string(40, 'f'); // a record's name form
  const std::string expected = "~/.config/Orvanta/downloads\n./.config/canary.txt\n./.config/" + record +
                               "\n./canary.txt\n./" + record + "\ncanary\ncanary\n";
  for (const char *environment : {"env XDG_CONFIG_HOME=", "env -u XDG_CONFIG_HOME HOME=/elsewhere"})
  {
    TempDir home;
    const std::string script =
        "H=$(getent passwd $(id -u) | cut -d: -f6) && mkdir -p \"$H/.config\" \"$H/games/one\" && for f in \"$H\" "
        "\"$H/.config\"; do echo canary > \"$f/canary.txt\"; echo canary > \"$f/" +
        record + "\"; done && " + environment + " " + child +
        " load \"$H/games/one\" | sed \"s|^$H|~|\" && cd \"$H\" " +
        "&& find . -mindepth 1 -type d -exec mountpoint -q {} \\; -prune -o -type f -print | sort && cat canary.txt "
        ".config/canary.txt";
    EXPECT_EQ(run_command("unshare -rm " + in_own_home_command(home.path()) + "sh -c " + shell_quote(script)), expected)
        << environment;
  }
}

class StorageDbTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // Two folders with a.txt of one content; b.txt only in one; c.txt without a time in its manifest.
    const char *files = R"([{"path": "a.txt", "content": "alpha", "mtime": 1600000000},
                             {"path": "b.txt", "content": "beta", "mtime": 1600000001},
                             {"path": "c.txt", "content": "gamma"}])";
    make_game(one, files);
    make_game(two, files);
    storage.registerFolder(ZePath(one), "game");
    storage.registerFolder(ZePath(two), "game");
  }
  std::string hash(const std::string &content) { return zed_sha1_string(content.data(), content.size()); }

  TempDir dir;
  std::string one = dir / "one", two = dir / "two";
  ZedStorage storage{ZePath(dir / "config")};
};

TEST_F(StorageDbTest, Lookups)
{
  storage.loadProject("game");
  ASSERT_TRUE(wait_records(storage, 6));
  std::string first = storage.findFile(hash("alpha"), ZePath(), 5).str();
  EXPECT_TRUE(first == one + "/a.txt" || first == two + "/a.txt");
  const std::string firstFolder = storage.folders[0].folder.str();
  EXPECT_EQ(first, firstFolder + "/a.txt") << "the first-added folder wins";
  const std::string other = firstFolder == one ? two : one;
  EXPECT_EQ(storage.findFile(hash("alpha"), ZePath(firstFolder), 5).str(), other + "/a.txt") << "left out";
  EXPECT_EQ(storage.findFile(hash("alpha"), ZePath(firstFolder), 6).str(), "") << "another size";
  EXPECT_EQ(storage.findFile(hash("gamma"), ZePath(), 5).str(), "") << "no time in the manifest";
  EXPECT_EQ(storage.findFile("0000", ZePath(), 5).str(), "");

  struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (other + "/a.txt").c_str(), times, 0), 0);
  EXPECT_EQ(storage.findFile(hash("alpha"), ZePath(firstFolder), 5).str(), "") << "touched since its manifest";

  // Loaded again: no folder or record twice, the answers the same.
  storage.loadProjectZeps("game");
  EXPECT_EQ(storage.getDbSize(), 6u);
  EXPECT_EQ(storage.folders.size(), 2u);
  EXPECT_EQ(storage.findFile(hash("alpha"), ZePath(), 5).str(), first);
  EXPECT_EQ(storage.findFile(hash("beta"), ZePath(firstFolder), 4).str(), other + "/b.txt");
}

TEST_F(StorageDbTest, DeadRecordsGoOnTheNextLoad)
{
  const std::string records = dir / "config/Orvanta/downloads/game";
  run_command("rm -rf " + shell_quote(two));
  dir.write("config/Orvanta/downloads/game/notes.txt", "mine");
  dir.write("config/Orvanta/downloads/game/" + std::string(40, 'f'), "not bencode");
  storage.loadProjectZeps("game");
  EXPECT_TRUE(file_exists(records + "/" + record_name(one)));
  EXPECT_FALSE(file_exists(records + "/" + record_name(two))) << "its folder is gone";
  EXPECT_FALSE(file_exists(records + "/" + std::string(40, 'f'))) << "no record";
  EXPECT_EQ(read_file(records + "/notes.txt"), "mine") << "not a record: left alone";
  EXPECT_EQ(storage.getDbSize(), 3u);

  // A stop during loading deletes nothing more: the live record comes first, the dead one after it stays.
  dir.write("config/Orvanta/downloads/game/" + std::string(40, 'f'), "d6:folder8:/nowheree");
  storage.shutdown();
  storage.loadProjectZeps("game");
  EXPECT_TRUE(file_exists(records + "/" + std::string(40, 'f'))) << "stopped before it";
  EXPECT_EQ(storage.getDbSize(), 3u);
}

TEST(StorageTest, UnsafeProjectNamesWriteNothing)
{
  TempDir dir;
  LogCapture log;
  dir.write("config/canary.txt", "canary");
  dir.write("config/Orvanta/canary.txt", "canary");
  ZedStorage storage{ZePath(dir / "config")};
  for (const char *name : {"..", "../x", "a/b", "a\\b", ".", ""})
  {
    storage.registerFolder(ZePath(dir / "game"), name);
    storage.loadProjectZeps(name);
    storage.loadProject(name);
  }
  EXPECT_TRUE(log.contains("Project name .. not used in .zep DB"));
  EXPECT_TRUE(log.contains("Project name a/b not used in .zep DB"));
  EXPECT_EQ(run_command("cd " + shell_quote(dir.path()) + " && find . -type f | sort"),
            "./config/Orvanta/canary.txt\n./config/canary.txt\n");
}

// Ten manifests of 10,000 files (only the first folder holds them) indexed by the loader while two threads look
// files up.
TEST(StorageThreadsTest, LookupsWhileLoading)
{
  TempDir dir;
  ZedStorage storage{ZePath(dir / "config")};
  constexpr int FOLDERS = 10, FILES = 10000;
  std::string files;
  for (int i = 0; i < FILES; i++)
    files += std::string(i ? "," : "") + R"({"path": "f/)" + std::to_string(i) + R"(", "content": "c)" +
             std::to_string(i) + R"(", "mtime": 1600000000})";
  ASSERT_TRUE(ZeFs::createTree(ZePath(dir / "g0")));
  write_zep(R"({"project": "game", "files": [)" + files + "]}", dir / "g0/game.zep", dir / "g0");
  for (int f = 0; f < FOLDERS; f++)
  {
    std::string folder = dir / ("g" + std::to_string(f));
    if (f)
    {
      ASSERT_TRUE(ZeFs::copyFile(ZePath(dir / "g0/game.zep"), ZePath(folder + "/game.zep"), true));
    }
    storage.registerFolder(ZePath(folder), "game");
  }
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, found{0};
  auto lookups = [&](int seed)
  {
    for (int i = seed; !done; i = (i + 7919) % FILES)
    {
      std::string content = "c" + std::to_string(i);
      std::string path =
          storage.findFile(zed_sha1_string(content.data(), content.size()), ZePath(), content.size()).str();
      if (path.empty()) continue;
      found++;
      if (path != dir / ("g0/f/" + std::to_string(i))) torn++;
    }
  };
  std::thread a(lookups, 1), b(lookups, 2);
  storage.loadProject("game");
  bool loaded = wait_records(storage, uint64_t(FOLDERS) * FILES);
  done = true;
  a.join();
  b.join();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(torn, 0) << "only g0 holds the files";
  EXPECT_EQ(storage.findFile(zed_sha1_string("c5", 2), ZePath(), 2).str(), dir / "g0/f/5");
  storage.shutdown();
  EXPECT_TRUE(storage.loader.wait(20000)) << "ends within a poll";
}
} // namespace
