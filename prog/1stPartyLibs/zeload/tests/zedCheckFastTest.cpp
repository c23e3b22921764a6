// Tests of the fast check over trees prepared with touch and truncate: statuses, time modes, the leftover update
// list, pack requests without version files, a repaired archive and the progress values.
#include "zedTestActions.h"
#include "zepTestUtil.h"

#include <zeload/zedLoader.h>
#include <zeload/zedStrings.h>
#include <zeload/zedUtils.h>
#include <zenmo2/zeFs.h>

#include <kor_testSupport.h>
#include <testUtil.h>

#include <gtest/gtest.h>

#include <thread>

namespace
{
// Four files of interest (one zip-packed), pack files of "voice", and the empty pack "empty" and pack "a.b".
const char *GAME = R"({"project": "game", "zepFileVersion": "9",
  "files": [{"path": "a.txt", "content": "alpha", "mtime": 1600000000},
            {"path": "b.txt", "content": "beta"},
            {"path": "c.txt", "content": "gamma", "mtime": 1600000002},
            {"path": "pak.zip", "mtime": 1600000004, "zip": [["in/one.txt", "one"], ["in/two.txt", "two"]]},
            {"path": "voice/v.ogg", "content": "voice", "mtime": 1600000000},
            {"path": "ab/x.bin", "content": "xx", "mtime": 1600000000}],
  "tags": {"pack_voice": {"": ["voice/*"]}, "pack_a.b": {"": ["ab/*"]}, "pack_empty": {"": ["nothing/*"]},
           "bin": {"": ["pak.zip"]}}})";

// The project is built with the fixture, before SetUp() writes the manifest, so the manifest is
// first read by a check. `project->zep` is therefore filled only after check() has run once.
class CheckFastTest : public ::testing::Test
{
protected:
  // Given the folder as well, write_zep() also lays out the files themselves, so each test starts
  // from an intact tree and breaks only what it needs.
  void SetUp() override { write_zep(GAME, dir / "game.zep", dir.path()); }
  // Runs a check; the client's reports after the start.
  std::vector<std::string> check()
  {
    // Both records are emptied first, or the loop would end at once on the "Fast check done" of an
    // earlier check. "Delete uninited" ends the loop as well, so a failed set-up fails the
    // expectation quickly and not after 20 s. Tests read the last report as the result, so it must
    // have come before the log line.
    client.clear();
    log.clear();
    project->checkFilesFast();
    for (int i = 0; i < 4000 && !log.contains("Fast check done") && !log.contains("Delete uninited"); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(log.contains("Fast check done"));
    return client.snapshot();
  }
  std::vector<int> statuses()
  {
    std::vector<int> out;
    for (const ZedZep::File &file : project->zep.files) out.push_back(int(file.status));
    return out;
  }
  // Tests find files by path because the loaded order need not be that of the JSON. An unknown
  // path gives size_t(-1), which must not be used as an index, so callers ask only for paths in
  // the manifest.
  size_t indexOf(const std::string &path)
  {
    for (size_t i = 0; i < project->zep.files.size(); i++)
      if (project->zep.files[i].path.str() == path) return i;
    return size_t(-1);
  }
  void touch(const std::string &file, const std::string &when)
  {
    run_command("touch -d " + shell_quote(when) + " " + shell_quote(dir / file));
  }

  TempDir dir;
  RecordingClient client;
  LogCapture log;
  ZedLoader loader{ZePath()}; // without the file database
  std::unique_ptr<ZedProject> project = std::make_unique<ZedProject>(loader, "game", ZePath(dir.path()), &client);
};

TEST_F(CheckFastTest, AllGoodThenBrokenFiles)
{
  std::vector<std::string> events = check();
  EXPECT_EQ(events.back(), "check done");
  EXPECT_EQ(std::count(events.begin(), events.end(), "progress 100"), 1);
  // The values seen here are 1 for a good file, 2 for one that is not of interest and 3 for a
  // broken one.
  std::vector<int> expected(project->zep.files.size(), 1);
  expected[indexOf("voice/v.ogg")] = expected[indexOf("ab/x.bin")] = 2; // packs not enabled: not of interest
  EXPECT_EQ(statuses(), expected);

  // "alpha" has 5 bytes, so cutting it to 2 gives the size mismatch that the log line below names.
  run_command("truncate -s 2 " + shell_quote(dir / "a.txt"));
  touch("b.txt", "2001-01-01"); // no time in the manifest: by size only
  touch("c.txt", "2001-01-01");
  events = check();
  EXPECT_EQ(events.back(), "broken a.txt c.txt");
  EXPECT_TRUE(log.contains("File " + dir / "a.txt" + " size mismatch: 2 instead of 5"));
  expected[indexOf("a.txt")] = expected[indexOf("c.txt")] = 3;
  EXPECT_EQ(statuses(), expected);
  // The bits mark the broken files: a.txt is set, while b.txt, whose odd time has nothing to be
  // compared with, is not.
  EXPECT_TRUE(project->fastCheckResult.test(indexOf("a.txt")));
  EXPECT_FALSE(project->fastCheckResult.test(indexOf("b.txt")));
}

TEST_F(CheckFastTest, TimeModes)
{
  using Mode = IZenmo2DownloaderProject::FastCheckFileTime;
  const struct
  {
    Mode mode;
    const char *suffix;
    const char *result;
    bool timeSet;
  } cases[] = {{Mode::CHECK, "", "broken c.txt", false},
               {Mode::IGNORE, " ignoring file times", "check done", false},
               {Mode::FORCE, " forcing file times", "check done", true},
               {Mode(7), "", "check done", false}};
  // The time is set back in every round, because FORCE writes the manifest's time to the file and
  // would leave nothing to find for the next one. The mismatch is logged in each mode; the mode
  // decides only whether it counts as broken and whether the time is corrected. The value 7, not
  // one of the named modes, neither reports the file nor changes it.
  for (const auto &c : cases)
  {
    touch("c.txt", "2001-01-01");
    project->setFileTimeInFastCheck(c.mode);
    std::vector<std::string> events = check();
    EXPECT_EQ(events.back(), c.result) << int(c.mode);
    EXPECT_TRUE(log.contains(std::string("Doing fast check") + c.suffix + "...")) << int(c.mode);
    EXPECT_TRUE(log.contains("File " + dir / "c.txt" + " time mismatch")) << int(c.mode);
    EXPECT_EQ(ZeFs::getFileTime(ZePath(dir / "c.txt")) == 1600000002, c.timeSet) << int(c.mode);
  }
}

TEST_F(CheckFastTest, LeftoverUpdateListAndPackRequests)
{
  ZedStrings leftover({"c.txt", "missing.bin"});
  // The list is stored beside the manifest, and its entries are reported without a look at their
  // state: missing.bin is not even in the manifest. c.txt comes twice, once from the list and once
  // because its time is wrong.
  ASSERT_TRUE(zed_save_file_list(ZePath(dir / "game.zep"), leftover));
  touch("c.txt", "2001-01-01");
  EXPECT_EQ(check().back(), "broken c.txt missing.bin c.txt") << "the list in full, then the broken file again";
  ASSERT_TRUE(zed_remove_file_list(ZePath(dir / "game.zep")));
  // Back to the time in the manifest, so that only the packs can cause reports from here on.
  touch("c.txt", "@1600000002");

  // Requested packs without version files.
  const ZePath packs(dir / "packs");
  for (const char *pack : {"voice", "a.b", "empty", "other"}) ASSERT_TRUE(zed_write_pack_file(packs, pack, "rq2", "1"));
  project->setPacksFolder(packs.str().c_str());
  // "other" keeps its request file but is no longer enabled, so no version file may be written for
  // it, unlike for "empty".
  project->enabledPacks.erase("other");
  EXPECT_EQ(check().back(), "broken ab/x.bin voice/v.ogg") << "intact, but their packs lack version files";
  // "9" is the manifest's zepFileVersion. A pack without files has nothing to download, so the
  // check can bring its version file up to date by itself.
  EXPECT_EQ(read_file(dir / "packs/empty.ver"), "9") << "an empty pack's version file is written";
  EXPECT_TRUE(log.contains("Version file " + dir / "packs/empty.ver" + " for empty pack empty updated"));
  EXPECT_FALSE(file_exists(dir / "packs/other.ver"));

  // The version file of "a.b" is a.ver (as the download writes it), and voice.ver for voice.
  ASSERT_TRUE(zed_write_pack_file(packs, "a.b", "ver", "9"));
  ASSERT_TRUE(zed_write_pack_file(packs, "voice", "ver", "9"));
  EXPECT_EQ(check().back(), "check done");
}

TEST_F(CheckFastTest, ChangedArchiveEntryIsRepaired)
{
  // "TWO" is as long as "two", so the size doesn't show the change. The archive is untouched and
  // can supply the right content.
  dir.write("in/two.txt", "TWO");
  EXPECT_EQ(check().back(), "check done") << "repaired";
  EXPECT_EQ(read_file(dir / "in/two.txt"), "two");
  EXPECT_TRUE(log.contains("Stop processing " + dir / "pak.zip")) << "the check walk found the difference";
  EXPECT_TRUE(log.contains("Unpacked " + dir / "in/two.txt"));
}

// A stored entry with one data byte flipped and its CRC kept: its repair fails, so the archive is broken unless
// ignorable, never good.
TEST_F(CheckFastTest, CorruptArchiveIsNeverGood)
{
  for (bool ignorable : {false, true})
  {
    TempDir game;
    write_zep(R"({"project": "game", "files": [{"path": "pak.zip", "mtime": 1600000004,
                "zip": [["in/one.txt", "0123456789abcdef"]]}], "tags": {"bin": {"": ["pak.zip"]})" +
                  std::string(ignorable ? R"(, "ignorable": {"": ["pak.zip"]})" : "") + "}}",
              game / "game.zep", game.path());
    // Flips the lowest bit of the sixth data byte, turning "5" into "4", so the data no longer
    // fits the stored CRC. The size stays the same and the manifest's time is put back, so neither
    // of them reveals the damage.
    run_python(R"PY(
import os, sys
path = sys.stdin.read()
data = bytearray(open(path, "rb").read())
data[data.index(b"0123456789abcdef") + 5] ^= 1
open(path, "wb").write(bytes(data))
os.utime(path, (1600000004, 1600000004))
)PY",
               game / "pak.zip");
    // With the unpacked file gone the check has to unpack it again, and so meets the damaged data.
    ASSERT_EQ(::unlink((game / "in/one.txt").c_str()), 0);
    RecordingClient direct;
    LogCapture capture;
    ZedProject other(loader, "game", ZePath(game.path()), &direct);
    other.checkFilesFast();
    const std::string end = ignorable ? "check done" : "broken pak.zip";
    ASSERT_TRUE(direct.waitFor(end)) << ignorable;
    EXPECT_TRUE(capture.contains("Couldn't unpack file " + game / "in/one.txt")) << ignorable;
    EXPECT_FALSE(capture.contains("Unpacked " + game / "in/one.txt")) << ignorable;
  }
}

TEST_F(CheckFastTest, ProgressOfFourFiles)
{
  TempDir four;
  write_zep(R"({"project": "game", "files": [{"path": "1", "content": "1"}, {"path": "2", "content": "2"},
              {"path": "3", "content": "3"}, {"path": "4", "content": "4"}]})",
            four / "game.zep", four.path());
  RecordingClient direct;
  ZedProject other(loader, "game", ZePath(four.path()), &direct);
  other.checkFilesFast();
  ASSERT_TRUE(direct.waitFor("check done"));
  std::vector<std::string> progress;
  for (const std::string &event : direct.snapshot())
    if (event.rfind("progress", 0) == 0) progress.push_back(event);
  // Each of the four files is worth 25 percent, which keeps the values whole. The 0 is reported
  // twice before the first step.
  EXPECT_EQ(progress, (std::vector<std::string>{"progress 0", "progress 0", "progress 25", "progress 50", "progress 75",
                                                "progress 100"}));
}
// Stops the project from inside its second progress report (on the action thread).
class StoppingClient : public RecordingClient
{
public:
  void onProgress(float percent) override
  {
    RecordingClient::onProgress(percent);
    // The report is recorded before the stop, so "progress 25" stands ahead of whatever the stop
    // causes. stop() is called on the action's own thread here, so it must not wait for the action
    // to end.
    if (percent == 25 && project) project->stop();
  }
  ZedProject *project = nullptr;
};

TEST_F(CheckFastTest, StopMidCheck)
{
  TempDir four;
  write_zep(R"({"project": "game", "files": [{"path": "1", "content": "1"}, {"path": "2", "content": "2"},
              {"path": "3", "content": "3"}, {"path": "4", "content": "4"}]})",
            four / "game.zep", four.path());
  StoppingClient stopping;
  ZedProject other(loader, "game", ZePath(four.path()), &stopping);
  // Set only now because the project needs the client first. It must be done before the check
  // starts, or the action thread could read the pointer while it is still null.
  stopping.project = &other;
  other.checkFilesFast();
  ASSERT_TRUE(stopping.waitFor("terminated"));
  // The first "state 0 0" came at the start, so the wait is for the second one. After it the list
  // is complete, and a "progress 50" or "check done" in it would mean that the check went on after
  // the stop.
  ASSERT_TRUE(stopping.waitFor("state 0 0", 2));
  EXPECT_EQ(stopping.snapshot(), (std::vector<std::string>{"state 0 0", "progress 0", "progress 0", "progress 25",
                                                           "terminated", "state 0 0"}))
      << "only the termination after the stop";
}
} // namespace
