// Tests of the manifest comparison and of the renames over trees prepared with touch: the report of the files still
// to update (the comparison moves nothing), moves by content, cycles and chains of moves, stages left by a killed
// run, and a stop.
#include "zedRenamesAction.h"
#include "zedTestActions.h"
#include "zepTestUtil.h"

#include <zeload/zedLoader.h>
#include <zeload/zedZepCompare.h>
#include <zenmo2/zeFs.h>

#include <kor_testSupport.h>
#include <testUtil.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
struct Entry
{
  std::string path, content;
  int64_t mtime;
};

// A writer description of files with the given contents and times.
std::string describe(const std::vector<Entry> &files)
{
  std::string json = R"({"project": "game", "version": 2, "infoFiles": [)";
  for (size_t i = 0; i < files.size(); i++)
  {
    const Entry &f = files[i];
    json += std::string(i ? ", " : "") + R"({"path": [)";
    std::string path = f.path;
    for (size_t start = 0;;)
    {
      size_t slash = path.find('/', start);
      json += "\"" + path.substr(start, slash - start) + "\"";
      if (slash == std::string::npos) break;
      json += ", ";
      start = slash + 1;
    }
    json += R"(], "content": ")" + f.content + "\"";
    if (f.mtime) json += R"(, "mtime": )" + std::to_string(f.mtime);
    json += "}";
  }
  return json + "]}";
}

class ZepCompareTest : public ::testing::Test
{
protected:
  // Writes both manifests (no old one for an empty `old`) and runs the shell `setup` in the game folder.
  void prepare(const std::vector<Entry> &now, const std::vector<Entry> *old, const std::string &setup)
  {
    write_zep(describe(now), dir / "game.zep");
    if (old) write_zep(describe(*old), dir / "game_old.zep");
    int status = -1;
    run_command("cd " + shell_quote(dir.path()) + " && " + setup, &status);
    ASSERT_EQ(status, 0) << setup;
  }
  // Runs a comparison; its report ("old" and the paths, or "old null").
  std::string compare()
  {
    client.clear();
    log.clear();
    project->getFilesToResPatch();
    for (int i = 0; i < 4000 && !log.contains(".zep diff destructor"); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(log.contains(".zep diff destructor"));
    for (const std::string &event : client.snapshot())
      if (event.rfind("old", 0) == 0) return event;
    return "no report";
  }
  // Runs the renames an update makes, and waits for their end.
  void rename()
  {
    client.clear();
    project->actionManager->add(new RenamesAction(*project));
    EXPECT_TRUE(client.waitFor("terminated"));
  }
  // The files of the tree but the manifests: "path size time" lines (whole seconds), sorted.
  std::string listing()
  {
    return run_command("cd " + shell_quote(dir.path()) +
                       " && find . -type f ! -name '*.zep' -printf '%P %s %T@\\n' | sed 's/\\.0*$//' | sort");
  }

  TempDir dir;
  RecordingClient client;
  LogCapture log;
  ZedLoader loader{ZePath()}; // without the file database
  std::unique_ptr<ZedProject> project = std::make_unique<ZedProject>(loader, "game", ZePath(dir.path()), &client);
};

TEST_F(ZepCompareTest, EdgeCases)
{
  const int64_t T = 1600000000, N = 1700000000;
  struct Case
  {
    const char *name;
    std::vector<Entry> old, now;
    bool hasOld;
    const char *setup;
    const char *report;
  } cases[] = {
      {"old content gone from the new manifest: reported while on disk",
       {{"g1", "gone1", T}, {"g2", "gone2", T}, {"k", "keep", T}},
       {{"k", "keep", T}},
       true,
       "echo -n gone1 > g1 && echo -n keep > k && touch -d @1600000000 g1 k",
       "old g1"},
      {"missing, wrong size, a time of neither manifest; the old time is in order",
       {{"m", "mm", T}, {"s", "ss", T}, {"w", "ww", T}, {"u", "uu", T}},
       {{"m", "mm", N}, {"s", "ss", N}, {"w", "ww", N}, {"u", "uu", N}},
       true,
       "echo -n sss > s && echo -n ww > w && echo -n uu > u && touch -d @1650000000 w && touch -d @1600000000 u s",
       "old m s w"},
      {"no old manifest", {}, {{"a", "alpha", N}}, false, "echo -n alpha > a && touch -d @1600000000 a", "old null"},
      {"an empty new manifest: every old file still there is reported",
       {{"a", "alpha", T}, {"b", "beta", T}, {"c", "gamma", T}},
       {},
       true,
       "echo -n alpha > a && echo -n gamma > c && touch -d @1600000000 a c",
       "old a c"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    run_command("rm -rf " + shell_quote(dir.path()) + "/*");
    prepare(c.now, c.hasOld ? &c.old : nullptr, c.setup);
    const std::string before = listing();
    EXPECT_EQ(compare(), c.report);
    EXPECT_EQ(listing(), before) << "nothing on disk changes";
  }
}

// The renames an update makes, and the comparison's report before them, which counts each rename as it will end
// (a comparison after them finds the renamed files changed since the old manifest, as CyclesAndChains shows).
TEST_F(ZepCompareTest, Renames)
{
  const int64_t T = 1600000000, N = 1700000000;
  struct Case
  {
    const char *name;
    std::vector<Entry> old, now;
    const char *setup;
    const char *report, *tree;
  } cases[] = {
      {"a renamed untouched file is moved and gets the new time",
       {{"a.txt", "alpha", T}},
       {{"sub/b.txt", "alpha", N}},
       "echo -n alpha > a.txt && touch -d @1600000000 a.txt",
       "old",
       "sub/b.txt 5 1700000000\n"},
      {"a renamed file touched since keeps its time",
       {{"a.txt", "alpha", T}},
       {{"b.txt", "alpha", N}},
       "echo -n alpha > a.txt && touch -d @1650000000 a.txt",
       "old b.txt",
       "b.txt 5 1650000000\n"},
      {"a renamed file touched to the old time of its new path is still reported",
       {{"a.txt", "alpha", T}, {"b.txt", "beta", T + 5}},
       {{"b.txt", "alpha", N}, {"c.txt", "beta", N}},
       "echo -n alpha > a.txt && echo -n beta > b.txt && touch -d @1600000005 a.txt b.txt",
       "old b.txt",
       "b.txt 5 1600000005\nc.txt 4 1700000000\n"},
      {"the same content at several old paths: the highest index moves, the others are not reported",
       {{"d1", "dup", T + 1}, {"d2", "dup", T + 2}},
       {{"n", "dup", N}},
       "echo -n dup > d1 && echo -n dup > d2 && touch -d @1600000001 d1 && touch -d @1600000002 d2",
       "old",
       "d1 3 1600000001\nn 3 1700000000\n"},
      {"a failed rename leaves both files (the report counted it as done)",
       {{"a", "alpha", T}},
       {{"blocker/a", "alpha", N}},
       "echo -n alpha > a && echo -n x > blocker && touch -d @1600000000 a blocker",
       "old",
       "a 5 1600000000\nblocker 1 1600000000\n"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    run_command("rm -rf " + shell_quote(dir.path()) + "/*");
    prepare(c.now, &c.old, c.setup);
    const std::string before = listing();
    EXPECT_EQ(compare(), c.report);
    EXPECT_EQ(listing(), before) << "the comparison moves nothing";
    rename();
    EXPECT_EQ(listing(), c.tree);
  }
}

TEST_F(ZepCompareTest, MovesAreLoggedAndCounted)
{
  prepare({{"a", "alpha", 1600000000}, {"b", "beta", 1600000000}}, nullptr, "true");
  std::vector<Entry> old = {{"a", "alpha", 1600000000}, {"b", "beta", 1600000000}};
  prepare({{"x/a", "alpha", 1700000000}, {"x/b", "beta", 1700000000}}, &old,
          "echo -n alpha > a && echo -n beta > b && touch -d @1600000000 a b");
  rename();
  EXPECT_TRUE(log.contains(dir / "a" + " renamed to " + dir / "x/a"));
  EXPECT_TRUE(log.contains("Moved 9B of 2 files"));
}

// Moves whose targets are the sources of other moves: a swap, a three-cycle and a chain a -> b -> c, all of the
// same size and time so that only the content tells them apart.
const std::vector<Entry> CYCLE_OLD = {
    {"s1", "AAAA", 1600000000}, {"s2", "BBBB", 1600000000}, {"p", "PPPP", 1600000000}, {"q", "QQQQ", 1600000000},
    {"r", "RRRR", 1600000000},  {"c1", "CC11", 1600000000}, {"c2", "CC22", 1600000000}};
const std::vector<Entry> CYCLE_NEW = {
    {"s1", "BBBB", 1700000000}, {"s2", "AAAA", 1700000000}, {"q", "PPPP", 1700000000}, {"r", "QQQQ", 1700000000},
    {"p", "RRRR", 1700000000},  {"c2", "CC11", 1700000000}, {"c3", "CC22", 1700000000}};
const char *CYCLE_TREE = "for f in s1:AAAA s2:BBBB p:PPPP q:QQQQ r:RRRR c1:CC11 c2:CC22; do "
                         "echo -n ${f#*:} > ${f%%:*}; done && touch -d @1600000000 s1 s2 p q r c1 c2";

// "path content" of every file of the tree but the manifests, by sha1sum against the expected contents.
void expect_contents(const std::string &game, const std::vector<Entry> &files)
{
  std::string expected, script;
  for (const Entry &f : files)
  {
    expected += f.path + " " + run_command("printf %s " + shell_quote(f.content) + " | sha1sum | cut -c1-40");
    script += "printf '%s ' " + shell_quote(f.path) + " && sha1sum < " + shell_quote(f.path) + " | cut -c1-40 && ";
  }
  EXPECT_EQ(run_command("cd " + shell_quote(game) + " && " + script + "true"), expected);
}

TEST_F(ZepCompareTest, CyclesAndChainsKeepEveryContent)
{
  prepare(CYCLE_NEW, &CYCLE_OLD, CYCLE_TREE);
  EXPECT_EQ(compare(), "old");
  rename();
  expect_contents(dir.path(), CYCLE_NEW);
  EXPECT_EQ(run_command("cd " + shell_quote(dir.path()) + " && find . -name '*.zedmove' | wc -l"), "0\n");
  // Again over the finished tree: the sources hold their new contents now and are not moved a second time.
  log.clear();
  rename();
  expect_contents(dir.path(), CYCLE_NEW);
  EXPECT_TRUE(log.contains(dir / "s1" + " no longer holds its old content"));
  EXPECT_EQ(compare(), "old c2 c3 p q r s1 s2") << "no rename satisfies them now";
}

// A killed run of the renames leaves stages behind: a free source path gets its stage back, an occupied one (a move
// into it ran) has its content taken from the stage.
TEST_F(ZepCompareTest, StagesOfAKilledRunAreTakenUp)
{
  // The swap was killed after both sources were parked and s1 had received its new content.
  prepare(CYCLE_NEW, &CYCLE_OLD,
          std::string(CYCLE_TREE) + " && mv s1 .s1.zedmove && mv s2 .s2.zedmove && mv .s2.zedmove s1" +
              " && mv q .q.zedmove");
  const std::string killed = listing();
  EXPECT_EQ(compare(), "old s1") << "s1 was moved before the kill and lacks its new time";
  EXPECT_EQ(listing(), killed) << "the comparison takes up no stage";
  rename();
  expect_contents(dir.path(), CYCLE_NEW);
  EXPECT_EQ(run_command("cd " + shell_quote(dir.path()) + " && find . -name '*.zedmove' | wc -l"), "0\n");
}

TEST(ZepCompareStageTest, StageNames)
{
  EXPECT_EQ(zed_move_stage_path(ZePath(std::string("/g/sub/a.txt"))).str(), "/g/sub/.a.txt.zedmove");
  EXPECT_EQ(zed_move_stage_path(ZePath(std::string("a.txt"))).str(), ".a.txt.zedmove");
}

TEST_F(ZepCompareTest, StopEndsWithoutReport)
{
  std::vector<Entry> old = {{"a", "alpha", 1600000000}};
  prepare({{"b", "alpha", 1700000000}}, &old, "echo -n alpha > a && touch -d @1600000000 a");
  // The stop is set before the run's first check: the action thread waits for the running scripted action.
  auto *blocker = new ScriptedAction(*project, client, "blocker", ScriptedAction::INIT_TRUE, true);
  ZeEvent gate;
  blocker->gate = &gate;
  project->actionManager->add(blocker);
  ASSERT_TRUE(client.waitFor("blocker run"));
  project->getFilesToResPatch(); // stops the blocker, which waits at its gate
  project->actionManager->lock.lock();
  project->actionManager->pending->stopEvent.set();
  project->actionManager->lock.unlock();
  gate.set();
  for (int i = 0; i < 4000 && !log.contains(".zep diff destructor"); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(log.contains(".zep diff destructor"));
  std::vector<std::string> events = client.snapshot();
  for (const std::string &event : events) EXPECT_NE(event.rfind("old", 0), 0u) << event;
  EXPECT_EQ(std::count(events.begin(), events.end(), "terminated"), 1) << "the blocker's, none of the comparison";
  EXPECT_TRUE(file_exists(dir / "a")) << "nothing moved";
}
} // namespace
