// Tests of purify in both forms over trees from the manifest writer: what goes and what stays by find listings,
// links, the project's own side files, the open points of mask-less and changed-only runs, and undeletable files
// in a read-only bind mount.
#include "zedTestActions.h"
#include "zepTestUtil.h"

#include <zeload/zedLoader.h>
#include <zeload/zedPurify.h>
#include <zenmo2/zeFs.h>

#include <kor_testSupport.h>
#include <testUtil.h>

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

namespace
{
// A file of no pack, one in a subfolder, an enabled file ending in .log, a file of the disabled pack "maps" and an
// archive unpacked to in/.
const char *GAME = R"({"project": "game",
  "files": [{"path": "a.txt", "content": "alpha", "mtime": 1600000000},
            {"path": "sub/b.txt", "content": "beta", "mtime": 1600000000},
            {"path": "data/m.log", "content": "log", "mtime": 1600000000},
            {"path": "maps/m.map", "content": "map", "mtime": 1600000000},
            {"path": "pak.zip", "mtime": 1600000000, "zip": [["in/one.txt", "one"], ["in/two.txt", "two"]]}],
  "tags": {"pack_maps": {"": ["maps/*"]}, "bin": {"": ["pak.zip"]}}})";

// The entries below a folder as "path type" (f, d or l), sorted.
std::set<std::string> listing(const std::string &folder)
{
  std::istringstream lines(run_command("cd " + shell_quote(folder) + " && find . -mindepth 1 -printf '%P %y\\n'"));
  std::set<std::string> out;
  for (std::string line; std::getline(lines, line);) out.insert(line);
  return out;
}

std::set<std::string> words(const std::string &text)
{
  std::istringstream in(text);
  std::set<std::string> out;
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

// One game folder from the writer with its project (named `name`, whose manifest is game.zep); `outside` is a folder
// beside it.
struct Game
{
  TempDir dir;
  std::string game = dir / "game", outside = dir / "outside";
  RecordingClient client;
  LogCapture log;
  ZedLoader loader{ZePath()}; // without the file database
  std::unique_ptr<ZedProject> project;

  explicit Game(const char *name = "game")
  {
    ZeFs::createTree(ZePath(game));
    write_zep(GAME, game + "/game.zep", game);
    dir.write("outside/o1.txt", "o1");
    dir.write("outside/deep/o2.txt", "o2");
    project = std::make_unique<ZedProject>(loader, name, ZePath(game), &client);
  }
  void shell(const std::string &script)
  {
    int status = -1;
    run_command("cd " + shell_quote(game) + " && OUT=" + shell_quote(outside) + " && " + script, &status);
    ASSERT_EQ(status, 0) << script;
  }
  // Queues `purify` and waits for its end; the client's reports after the start.
  std::vector<std::string> run(ZedProject::Purify *purify)
  {
    client.clear();
    const std::string end = purify->name + " destructor"; // the action is the thread's once added
    project->actionManager->add(purify);
    for (int i = 0; i < 4000 && !log.contains(end); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(log.contains(end));
    return client.snapshot();
  }
};

std::set<ZePath> paths(const std::vector<std::string> &texts)
{
  std::set<ZePath> out;
  for (const std::string &t : texts) out.insert(ZePath(t));
  return out;
}

TEST(PurifyTest, EdgeCases)
{
  struct Case
  {
    const char *name;
    bool extended;
    std::vector<std::string> masksOrKeep, ignore;
    const char *setup; // in the game folder; OUT is the folder beside it
    const char *gone;  // the entries that must go; all others stay
    const char *logLine = "";
  } cases[] = {
      {"a stray in a subfolder: the file, then the folder",
       false,
       {},
       {},
       "mkdir strays && echo x > strays/s.txt",
       "strays strays/s.txt maps maps/m.map",
       "Folder to clean: "},
      {"an enabled file's folder is untouched, a disabled pack's files go",
       false,
       {},
       {},
       "echo x > sub/extra.txt",
       "sub/extra.txt maps maps/m.map"},
      {"manifest copies and pack files directly in the packs folder stay, a version file in a subfolder goes",
       false,
       {},
       {},
       "cp game.zep game_old.zep && mkdir -p packs/sub && touch packs/x.rq2 packs/y.rqp packs/z.ver packs/sub/w.ver "
       "packs/other.txt",
       "packs/sub packs/sub/w.ver packs/other.txt maps maps/m.map"},
      {"the unpacked files of an archive stay", false, {}, {}, "echo x > in/three.txt", "in/three.txt maps maps/m.map"},
      {"keep paths, relative and absolute",
       false,
       {"mine.cfg", "/ABS/cfg/abs.cfg"},
       {},
       "echo x > mine.cfg && mkdir cfg && echo x > cfg/abs.cfg && echo x > cfg/other.cfg",
       "cfg/other.cfg maps maps/m.map"},
      {"the download state: .resume, .update and the cache folder in the game folder stay",
       false,
       {},
       {},
       "touch game.zep.resume game.zep.update && mkdir -p cache/p && echo x > cache/p/x.part",
       "maps maps/m.map"},
      {"a link to an outside folder goes as itself",
       false,
       {},
       {},
       "ln -s \"$OUT\" outlink && ln -s a.txt alink",
       "outlink alink maps maps/m.map"},
      {"a link on a kept folder's path stays",
       false,
       {},
       {},
       "mv sub \"$OUT/sub\" && ln -s \"$OUT/sub\" sub",
       "maps maps/m.map"},
      {"*.log with keep.log ignored",
       true,
       {"*.log"},
       {"keep.log"},
       "mkdir -p deep/er && touch x.log sub/y.log sub/keep.log deep/er/keep.log keep.log.old",
       "x.log sub/y.log",
       "Will delete 2 files"},
      {"extended: a disabled pack's installed file that a mask matches goes, an enabled one stays",
       true,
       {"*.map", "*.txt"},
       {},
       "true",
       "maps/m.map"},
      {"a mask that would match the manifest itself",
       true,
       {"*.zep"},
       {},
       "cp game.zep game_old.zep && touch other.zep",
       "other.zep"},
      {"empty folders that match go",
       true,
       {"logs*"},
       {},
       "mkdir -p logs/a/b logs2 && touch logs/a/x",
       "logs/a/x logs/a/b logs/a logs logs2",
       "Removed empty folder logs/a/b"},
      {"extended: links go as themselves, one on a kept folder's path stays",
       true,
       {"*link*", "sub"},
       {},
       "ln -s \"$OUT\" outlink && mv sub \"$OUT/sub\" && ln -s \"$OUT/sub\" sub",
       "outlink"},
      {"nothing to delete", true, {"*.nothing"}, {}, "true", "", "Nothing to delete"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    Game g;
    g.project->setPacksFolder((g.game + "/packs").c_str());
    g.project->setCacheFolder("cache");
    g.shell(c.setup);
    std::set<std::string> outsideBefore = listing(g.outside), expected;
    std::set<std::string> gone = words(c.gone);
    for (const std::string &entry : listing(g.game))
      if (!gone.count(entry.substr(0, entry.rfind(' ')))) expected.insert(entry);
    std::set<ZePath> masks;
    for (std::string m : c.masksOrKeep)
    {
      if (m.rfind("/ABS", 0) == 0) m = g.game + m.substr(4);
      masks.insert(ZePath(m));
    }
    auto *purify = c.extended ? new ZedProject::Purify(*g.project, masks, paths(c.ignore))
                              : new ZedProject::Purify(*g.project, masks);
    std::vector<std::string> events = g.run(purify);
    EXPECT_EQ(listing(g.game), expected);
    EXPECT_EQ(listing(g.outside), outsideBefore) << "nothing outside the game folder is touched";
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), "progress 0");
    EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
              (std::vector<std::string>{"progress 100", "purify done"}));
    EXPECT_TRUE(g.log.contains(c.logLine)) << c.logLine;
  }
}

// A project name with a dot of its own: its manifest is the name with ".zep" in place of its extension ("game.v2"
// reads game.zep and game_old.zep). Both forms keep those and the copies the whole name gives.
TEST(PurifyTest, ADottedProjectNameKeepsItsManifests)
{
  for (bool extended : {false, true})
  {
    SCOPED_TRACE(extended ? "extended, the mask *.zep" : "plain");
    Game g("game.v2");
    ASSERT_EQ(g.project->zepPath.str(), g.game + "/game.zep");
    g.shell("cp game.zep game_old.zep && cp game.zep game.v2.zep && cp game.zep game.v2_old.zep && "
            "touch other.zep stray.txt");
    const std::set<std::string> gone = words(extended ? "other.zep" : "other.zep stray.txt maps maps/m.map");
    std::set<std::string> expected;
    for (const std::string &entry : listing(g.game))
      if (!gone.count(entry.substr(0, entry.rfind(' ')))) expected.insert(entry);
    auto *purify = extended ? new ZedProject::Purify(*g.project, paths({"*.zep"}), std::set<ZePath>())
                            : new ZedProject::Purify(*g.project, std::set<ZePath>());
    EXPECT_EQ(g.run(purify).back(), "purify done");
    EXPECT_EQ(listing(g.game), expected);
  }
}

TEST(PurifyTest, LogLinesOfThePlainPass)
{
  Game g;
  g.shell("mkdir strays && echo x > strays/s.txt");
  g.run(new ZedProject::Purify(*g.project, std::set<ZePath>()));
  EXPECT_TRUE(g.log.contains("File to clean: " + g.game + "/strays/s.txt"));
  EXPECT_TRUE(g.log.contains("Folder to clean: " + g.game + "/strays"));
  EXPECT_FALSE(g.log.contains("Removed file")) << "the plain pass removes files without their own log line";
}

TEST(PurifyTest, EmptyMaskSetDeletesNothing)
{
  Game g;
  g.shell("echo x > stray.txt");
  std::set<std::string> before = listing(g.game);
  std::vector<std::string> events = g.run(new ZedProject::Purify(*g.project, std::set<ZePath>(), std::set<ZePath>()));
  EXPECT_EQ(listing(g.game), before);
  EXPECT_EQ(events.back(), "purify done");
  EXPECT_TRUE(g.log.contains("Nothing to delete"));
}

TEST(PurifyTest, ChangedOnlyModeKeepsUnchangedEnabledFiles)
{
  for (bool extended : {false, true})
  {
    SCOPED_TRACE(extended ? "extended" : "plain");
    Game g;
    // The old manifest is the same: no file changed, so a download in this mode would treat none.
    run_command("cd " + shell_quote(g.game) + " && cp game.zep game_old.zep");
    g.shell("echo x > stray.txt");
    g.project->downloadOnlyChangedFiles();
    auto *purify = extended ? new ZedProject::Purify(*g.project, paths({"*.txt"}), std::set<ZePath>())
                            : new ZedProject::Purify(*g.project, std::set<ZePath>());
    EXPECT_EQ(g.run(purify).back(), "purify done");
    EXPECT_TRUE(file_exists(g.game + "/a.txt"));
    EXPECT_TRUE(file_exists(g.game + "/sub/b.txt"));
    EXPECT_FALSE(file_exists(g.game + "/stray.txt"));
  }
}

TEST(PurifyTest, StopEndsWithOnStop)
{
  Game g;
  auto *blocker = new ScriptedAction(*g.project, g.client, "blocker", ScriptedAction::INIT_TRUE, true);
  ZeEvent gate;
  blocker->gate = &gate;
  g.project->actionManager->add(blocker);
  ASSERT_TRUE(g.client.waitFor("blocker run"));
  g.shell("echo x > stray.txt");
  g.project->purify(nullptr, 0); // stops the blocker, which waits at its gate
  g.project->actionManager->lock.lock();
  g.project->actionManager->pending->stopEvent.set();
  g.project->actionManager->lock.unlock();
  gate.set();
  ASSERT_TRUE(g.client.waitFor("terminated", 2));
  EXPECT_TRUE(file_exists(g.game + "/stray.txt"));
  std::vector<std::string> events = g.client.snapshot();
  EXPECT_EQ(std::count(events.begin(), events.end(), "purify done"), 0);
}

// Run as root, mode bits stop no deletion: the stray sits in a read-only bind mount of a mount namespace.
TEST(PurifyTest, UndeletableFilesAreReported)
{
  int status = -1;
  run_command("unshare -rm true", &status);
  if (status != 0) GTEST_SKIP() << "the kernel refuses a mount namespace (unshare -rm), so no read-only mount is made";
  struct
  {
    const char *args;
    const char *report;
  } cases[] = {{"purify", "broken GAME/ro/stray.txt"}, {"purifyEx 'ro/*'", "broken GAME/ro/stray.txt GAME/ro/empty"}};
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.args);
    Game g;
    g.shell("mkdir -p ro/empty && echo x > ro/stray.txt");
    std::string script =
        "mount --bind ro ro && mount -o remount,bind,ro ro && " + shell_quote(MAINTENANCE_CHILD) + " " +
        std::string(c.args).replace(std::string(c.args).find(' ') == std::string::npos ? std::string(c.args).size()
                                                                                       : std::string(c.args).find(' '),
                                    0, " " + shell_quote(g.game));
    std::string out = run_command("cd " + shell_quote(g.game) + " && unshare -rm sh -c " + shell_quote(script));
    std::string report = c.report;
    for (size_t at; (at = report.find("GAME")) != std::string::npos;) report.replace(at, 4, g.game);
    EXPECT_EQ(out, "ready\n" + report + "\n");
    EXPECT_TRUE(file_exists(g.game + "/ro/stray.txt"));
  }
}
} // namespace
