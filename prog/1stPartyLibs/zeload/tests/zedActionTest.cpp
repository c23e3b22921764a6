// Tests of the action thread: requests replacing each other, stops, failed set-ups, the files an action treats
// and the changes since the old manifest, with log lines compared in order; the recording client's bounded waits.
#include "zedTestActions.h"
#include "zepTestUtil.h"

#include <zeload/zedDownload.h>
#include <zeload/zedLoader.h>
#include <zeload/zedProject.h>
#include <zeload/zedStrings.h>

#include <kor_testSupport.h>
#include <testUtil.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace
{
// A wait for a report that never comes fails with the report and the last state the action reported, the reports
// before it after; an error ends a wait for "done" at once.
TEST(RecordingClientWait, ARunOutWaitNamesTheLastState)
{
  RecordingClient client;
  for (const char *report : {"state 1 0", "progress 40", "state 4 1", "net 2"}) client.record(report);
  // EXPECT_NONFATAL_FAILURE passes only if the wait fails with a message containing this text. The
  // text starts at " s for", so the printed seconds are not compared. The last state is "state 4
  // 1" although "net 2" came after it, because only reports of state count for that part.
  EXPECT_NONFATAL_FAILURE(client.waitFor("done", 1, 0.1),
                          " s for \"done\"; last state: \"state 4 1\" (ZE2_STATE_* now and before); reports 4, the "
                          "last: \"state 1 0\" \"progress 40\" \"state 4 1\" \"net 2\"");
  client.record("error 8");
  // The wait is allowed 60 s, so returning within 10 s shows that the recorded error ended it and
  // not the timeout.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NONFATAL_FAILURE(client.waitForDone(60), "an error came before \"done\"; last state: \"state 4 1\"");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// The action-thread lines of a log, without line ends.
std::vector<std::string> action_lines(const std::vector<std::string> &pieces)
{
  // Keeps only the log pieces with one of the marks, in log order, so that other logging can't
  // upset the exact comparisons in the tests. Each piece is copied by the loop, so trimming its
  // line ends leaves the caller's log as it was.
  std::vector<std::string> lines;
  for (std::string piece : pieces)
  {
    while (!piece.empty() && piece.back() == '\n') piece.pop_back();
    for (const char *mark : {"Pending action", "Going to", "Delete ", "stopped", "destructor", "Skipped file"})
      if (piece.find(mark) != std::string::npos)
      {
        lines.push_back(piece);
        // One match is enough: without the break a piece containing two marks would be listed
        // twice.
        break;
      }
  }
  return lines;
}

// The folder starts without a manifest. Tests whose actions use INIT_TRUE run without one; those
// with INIT_REAL or initZep() write game.zep first, or count on the failure.
class ActionManagerTest : public ::testing::Test
{
protected:
  // The action is handed over as a raw pointer: once given to add(), the manager deletes it, so a
  // test may use the pointer afterwards only while it knows the action is still alive. With
  // `waits` the body goes on until the action is stopped, which lets a test act while it is surely
  // running.
  ScriptedAction *make(const std::string &name, ScriptedAction::Init init = ScriptedAction::INIT_TRUE,
                       bool waits = false)
  {
    return new ScriptedAction(*project, client, name, init, waits);
  }
  // Polls the log at most 20 s for a piece containing `text`.
  bool waitLog(const std::string &text)
  {
    for (int i = 0; i < 4000; i++)
    {
      if (log.contains(text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // The order of these members matters. They are destroyed from the last to the first, so the
  // project goes before the loader, the log and the client that its actions use while they are
  // being stopped, and the folder goes last.
  TempDir dir;
  RecordingClient client;
  LogCapture log;
  ZedLoader loader{ZePath()}; // without the file database
  std::unique_ptr<ZedProject> project = std::make_unique<ZedProject>(loader, "game", ZePath(dir.path()), &client);
};

TEST_F(ActionManagerTest, NewestRequestStopsTheRunningOneAndCancelsThePending)
{
  ZedProject::ActionManager &manager = *project->actionManager;
  EXPECT_EQ(manager.name, "game action manager");
  manager.add(make("A", ScriptedAction::INIT_TRUE, true));
  ASSERT_TRUE(client.waitFor("A run"));
  // This thread goes on to call add() while it holds the lock, so add() must not block on it here.
  // Adding B stops A, whose end is logged, but the switch to B needs the lock. That gives C a
  // certain chance to replace B while B is still pending.
  manager.lock.lock(); // A can't be deleted, nor B switched to, until C is in
  manager.add(make("B"));
  ASSERT_TRUE(waitLog("Delete complete action \"A\""));
  manager.add(make("C"));
  manager.lock.unlock();
  ASSERT_TRUE(waitLog("C destructor")); // the base destructor's line comes after the client's "C gone"
  // B is cancelled and destroyed by the arrival of C, before A is destroyed, since A's deletion
  // waits for the lock. "Going to" is never logged for B.
  EXPECT_EQ(action_lines(log.redirected()),
            (std::vector<std::string>{"Going to action \"A\"", "Action \"A\" stopped", "Delete complete action \"A\"",
                                      "Pending action \"B\" cancelled before run", "B destructor", "A destructor",
                                      "Going to action \"C\"", "Delete complete action \"C\"", "C destructor"}));
  // B leaves only "B gone": it was neither set up nor run. A, stopped while running, reports
  // "terminated" and the state, whereas C ends by itself and gives no such reports.
  EXPECT_EQ(client.snapshot(), (std::vector<std::string>{"state 0 0", "A init", "A run", "terminated", "state 0 0",
                                                         "B gone", "A gone", "C init", "C run", "C gone"}));
}

TEST_F(ActionManagerTest, IdleManagerAndStopOnlyCurrent)
{
  ZedProject::ActionManager &manager = *project->actionManager;
  // With nothing running and nothing pending the call has nothing to refuse, so it returns true.
  // The calls after it must be harmless on an idle manager too.
  EXPECT_TRUE(manager.stopOnlyCurrent());
  manager.stopAll();
  EXPECT_FALSE(manager.isPaused());
  EXPECT_EQ(manager.cast(ZED_TYPE_DOWNLOAD), nullptr);
  manager.pause(); // nothing current: nothing to forward to

  manager.add(make("A", ScriptedAction::INIT_TRUE, true));
  ASSERT_TRUE(client.waitFor("A run"));
  manager.pause();
  EXPECT_TRUE(manager.isPaused()) << "forwarded to the current action";
  manager.lock.lock(); // holding the lock keeps B pending
  manager.add(make("B"));
  // The false result tells the caller that another action will follow the current one. B is not
  // cancelled by this call: the events below show it being set up and run after A is gone.
  EXPECT_FALSE(manager.stopOnlyCurrent()) << "an action is pending";
  manager.lock.unlock();
  ASSERT_TRUE(client.waitFor("B gone"));
  EXPECT_EQ(client.snapshot(), (std::vector<std::string>{"state 0 0", "A init", "A run", "terminated", "state 0 0",
                                                         "A gone", "B init", "B run", "B gone"}));
}

TEST_F(ActionManagerTest, FailedInitReportsErrorFourAndTheNextRuns)
{
  // INIT_REAL loads the manifest, and the folder has none. The set-up therefore fails: the client
  // gets "error 4", the body never runs, and the action is deleted as uninited. The manager must
  // still accept and run B after that.
  project->actionManager->add(make("A", ScriptedAction::INIT_REAL)); // no manifest
  ASSERT_TRUE(client.waitFor("A gone"));
  project->actionManager->add(make("B"));
  ASSERT_TRUE(client.waitFor("B gone"));
  EXPECT_EQ(client.snapshot(),
            (std::vector<std::string>{"state 0 0", "A init", "error 4", "A gone", "B init", "B run", "B gone"}));
  std::vector<std::string> lines = action_lines(log.redirected());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Delete uninited action \"A\""), lines.end());
}

TEST_F(ActionManagerTest, DestroyingStopsTheRunningAndDropsThePending)
{
  ZeEvent gate; // keeps the stopped A from ending, and so B pending, until the destructor has cancelled B
  ScriptedAction *a = make("A", ScriptedAction::INIT_TRUE, true);
  // Set before add(), because the action thread may start A at once. The event is a local of the
  // test, which is fine as project.reset() below does not return before A is gone.
  a->gate = &gate;
  project->actionManager->add(a);
  ASSERT_TRUE(client.waitFor("A run"));
  project->actionManager->add(make("B"));
  // The release needs a thread of its own: project.reset() blocks this one until A ends, and A
  // ends only once the gate is set. If the log line never comes, waitLog() gives up after 20 s and
  // the gate is still set, so the test fails instead of hanging.
  std::thread releaser(
      [&]
      {
        EXPECT_TRUE(waitLog("Pending action \"B\" cancelled before run"));
        gate.set();
      });
  project.reset();
  releaser.join();
  std::vector<std::string> events = client.snapshot();
  EXPECT_EQ(std::count(events.begin(), events.end(), "B init"), 0) << "the pending action never starts";
  EXPECT_EQ(std::count(events.begin(), events.end(), "B gone"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "A gone"), 1);
}

// Three files, one in a pack: the selection without packs takes the two others.
const char *GAME = R"({"project": "game", "pieceLength": 256,
  "files": [{"path": "a.txt", "content": "alpha"}, {"path": "b.txt", "content": "beta"},
            {"path": "maps/m.map", "content": "map"}],
  "tags": {"pack_maps": {"": ["maps/*"]}}})";

TEST_F(ActionManagerTest, FilesOfInterestAndSkippedFilesOnce)
{
  write_zep(GAME, dir / "game.zep");
  for (const char *name : {"A", "B"})
  {
    // INIT_REAL makes the set-up read game.zep and choose the files of interest. A loads the
    // manifest and B finds it already loaded.
    project->actionManager->add(make(name, ScriptedAction::INIT_REAL));
    ASSERT_TRUE(client.waitFor(std::string(name) + " gone"));
    std::vector<std::string> events = client.snapshot();
    // The number is the bits of the chosen files: 1 for a.txt plus 2 for b.txt gives 3. With the
    // pack file's bit, 4, it would be 7.
    EXPECT_NE(std::find(events.begin(), events.end(), std::string(name) + " run 3"), events.end())
        << "a.txt and b.txt, not the pack file";
  }
  std::vector<std::string> lines = action_lines(log.redirected());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Skipped file maps/m.map"), 1) << "only after the load";
  EXPECT_TRUE(log.contains("Using previously loaded " + dir / "game.zep")) << "the second reuses the manifest";

  // With this flag the set-up also needs game_old.zep to compare with. There is none, so it fails
  // with error 4 although game.zep itself is fine.
  project->changedFilesOnly = true; // and no old manifest
  project->actionManager->add(make("C", ScriptedAction::INIT_REAL));
  ASSERT_TRUE(client.waitFor("C gone"));
  EXPECT_TRUE(client.waitFor("error 4"));
  EXPECT_TRUE(log.contains("File " + dir / "game_old.zep" + " doesn't exist"));
}

TEST_F(ActionManagerTest, BitsetWordsFollowTheFileCount)
{
  // The two counts lie on either side of a word's edge. 64 files fill one 64-bit word with ones;
  // with 65 a second word appears, in which only bit 0 is set, so its value is 1.
  for (int count : {64, 65})
  {
    std::string files;
    for (int i = 0; i < count; i++)
      files += std::string(i ? "," : "") + R"({"path": "f)" + std::to_string(i) + R"(", "content": "x"})";
    write_zep(R"({"project": "game", "files": [)" + files + "]}", dir / "game.zep");
    // This action never goes to the manager: init() is called directly on the test's thread, and
    // the object lives on the stack.
    ScriptedAction action(*project, client, "count", ScriptedAction::INIT_REAL, false);
    ASSERT_TRUE(action.init()) << count;
    EXPECT_EQ(action.filesOfInterest.words.size(), count == 64 ? 1u : 2u);
    EXPECT_EQ(action.filesOfInterest.words.back(), count == 64 ? ~uint64_t(0) : 1u);
  }
}

TEST_F(ActionManagerTest, DiffMarksNewAndChangedSelectedFiles)
{
  write_zep(R"({"project": "game", "files": [
    {"path": "same.txt", "content": "same", "mtime": 1600000000},
    {"path": "touched.txt", "content": "touched", "mtime": 1600000000},
    {"path": "changed.txt", "content": "old"},
    {"path": "maps/m.map", "content": "old map"}],
    "tags": {"pack_maps": {"": ["maps/*"]}}})",
            dir / "game_old.zep");
  write_zep(R"({"project": "game", "files": [
    {"path": "same.txt", "content": "same", "mtime": 1600000000},
    {"path": "touched.txt", "content": "touched", "mtime": 1700000000},
    {"path": "changed.txt", "content": "new"},
    {"path": "added.txt", "content": "added"},
    {"path": "maps/m.map", "content": "new map"}],
    "tags": {"pack_maps": {"": ["maps/*"]}}})",
            dir / "game.zep");
  // diffFromOldZep() compares with the manifest held in project->zep, and an INIT_TRUE action does
  // not load one, so it must be loaded here first.
  ASSERT_TRUE(project->initZep(ZedProject::ZEP_REUSE));
  ScriptedAction action(*project, client, "diff", ScriptedAction::INIT_TRUE, false);
  ZedBitset bits;
  ZedZep old;
  std::optional<ZedPathIndex> index;
  ASSERT_TRUE(action.diffFromOldZep(bits, &old, &index));
  EXPECT_EQ(old.files.size(), 4u) << "the old manifest is handed back";
  ASSERT_TRUE(index.has_value()) << "and the new one's path index";
  // find() gives a position in zep.files, so looking the path up and reading it back must return
  // the same path. The index covers pack files too, although the comparison doesn't mark them.
  for (const std::string path : {"maps/m.map", "same.txt", "added.txt"})
    EXPECT_EQ(project->zep.files[index->find(path)].path.str(), path);
  EXPECT_EQ(index->find("gone.txt"), SIZE_MAX);
  std::vector<std::string> marked;
  for (size_t i = 0; i < project->zep.files.size(); i++)
    if (bits.test(i)) marked.push_back(project->zep.files[i].path.str());
  // touched.txt differs only in its mtime and maps/m.map belongs to a pack that isn't selected, so
  // neither is marked. The names come in the order of the loaded files, where added.txt stands
  // before changed.txt, unlike in the JSON above.
  EXPECT_EQ(marked, (std::vector<std::string>{"added.txt", "changed.txt"})) << "not the pack file, nor time changes";

  // A path listed twice: its first file alone is compared (and marked), though the second has the old hash.
  for (const ZedZep::File &file : old.files)
    if (file.path.str() == "changed.txt") project->zep.files.push_back(file);
  // The appended entry is the old changed.txt, equal to the old manifest's. If it were the one
  // compared, the file would look unchanged and its first entry would lose its mark.
  ASSERT_TRUE(action.diffFromOldZep(bits, &old));
  marked.clear();
  for (size_t i = 0; i < project->zep.files.size(); i++)
    if (bits.test(i)) marked.push_back(std::to_string(i) + " " + project->zep.files[i].path.str());
  std::vector<std::string> expected;
  // The bound i + 1 leaves out the last entry, which is the duplicate. Positions are compared
  // along with names because both entries have the same path.
  for (size_t i = 0; i + 1 < project->zep.files.size(); i++)
    if (project->zep.files[i].path.str() == "added.txt" || project->zep.files[i].path.str() == "changed.txt")
      expected.push_back(std::to_string(i) + " " + project->zep.files[i].path.str());
  EXPECT_EQ(marked, expected) << "the second changed.txt not marked";

  // A stop already requested makes the comparison return false. The index is emptied first, since
  // it still holds the one from the earlier call and the check below would see that.
  action.stopEvent.set();
  index.reset();
  EXPECT_FALSE(action.diffFromOldZep(bits, nullptr, &index));
  EXPECT_FALSE(index.has_value()) << "no index without a comparison";
}
TEST_F(ActionManagerTest, ManifestReusedUntilItsFileChanges)
{
  write_zep(R"({"project": "gameA", "files": [{"path": "a.txt", "content": "alpha"}]})", dir / "game.zep");
  ASSERT_TRUE(project->initZep(ZedProject::ZEP_REUSE));
  // A status set by hand serves as a marker: it survives if the loaded manifest is kept as it is,
  // and goes back to 0 when the statuses are reset or the file is read again.
  project->zep.files[0].status = IZenmo2ZepFile::Status(2);
  ASSERT_TRUE(project->initZep(ZedProject::ZEP_REUSE));
  EXPECT_EQ(project->zep.files[0].status, IZenmo2ZepFile::Status(2)) << "mode 0 keeps the statuses";
  ASSERT_TRUE(project->initZep(ZedProject::ZEP_REUSE_STATUS));
  EXPECT_EQ(project->zep.files[0].status, IZenmo2ZepFile::Status(0));
  EXPECT_TRUE(log.contains("Using previously loaded " + dir / "game.zep"));

  // Same size, renamed into place at once: a new inode (and most likely a new nanosecond time).
  write_zep(R"({"project": "gameB", "files": [{"path": "a.txt", "content": "alpha"}]})", dir / "new.zep");
  // "gameA" and "gameB" are equally long, so the sizes match and can't give the change away.
  // Without this check the test could pass on the size alone.
  ASSERT_EQ(read_file(dir / "new.zep").size(), read_file(dir / "game.zep").size());
  ASSERT_EQ(::rename((dir / "new.zep").c_str(), (dir / "game.zep").c_str()), 0);
  ASSERT_TRUE(project->initZep(ZedProject::ZEP_REUSE));
  EXPECT_EQ(project->zep.project, "gameB");

  ASSERT_EQ(::unlink((dir / "game.zep").c_str()), 0);
  EXPECT_FALSE(project->initZep(ZedProject::ZEP_REUSE)) << "a missing manifest is not reused";
}
// Every kind of the download family: its name and the download family's type; none runs without a manifest.
TEST(DownloadFamilyTest, KindsAndAMissingManifest)
{
  // Each maker returns the base pointer, so that all the lambdas, which capture nothing, convert
  // to the same function pointer type and fit one table.
  struct Case
  {
    const char *name;
    ZedProject::Download *(*make)(ZedProject &, ZedStorage &);
  };
  const Case cases[] = {
      {"Files download",
       [](ZedProject &p, ZedStorage &s) -> ZedProject::Download * { return new ZedProject::Download(p, s); }},
      {"Files update",
       [](ZedProject &p, ZedStorage &s) -> ZedProject::Download * { return new ZedProject::Update(p, s); }},
      {"Forced seeding",
       [](ZedProject &p, ZedStorage &s) -> ZedProject::Download * { return new ZedProject::Seed(p, s); }},
      {"Partial download",
       [](ZedProject &p, ZedStorage &s) -> ZedProject::Download * { return new ZedProject::PartialDownload(p, s); }},
      {"Uninstall",
       [](ZedProject &p, ZedStorage &s) -> ZedProject::Download * { return new ZedProject::Uninstall(p, s); }},
  };
  TempDir dir;
  write_zep(R"({"project": "game", "files": [{"path": "a.txt", "content": "alpha"}]})", dir / "game.zep");
  ZedLoader loader{ZePath()}; // without the file database
  ZedStorage &storage = loader.storage;
  RecordingClient client;
  // The project is called "missing" while the folder holds only game.zep, so its own manifest is
  // not found. The actions can still be built and asked for their name and type, as neither needs
  // a manifest.
  ZedProject project(loader, "missing", ZePath(dir.path()), &client);
  for (const Case &c : cases)
  {
    std::unique_ptr<ZedProject::Download> action(c.make(project, storage));
    EXPECT_EQ(action->name, c.name);
    EXPECT_EQ(action->cast(ZED_TYPE_DOWNLOAD), action.get());
    EXPECT_EQ(action->cast(ZED_TYPE_POLL_PROGRESS), nullptr);
    EXPECT_EQ(action->getPeersInfo(), nullptr);
  }
  project.actionManager->add(new ZedProject::Download(project, storage));
  ASSERT_TRUE(client.waitFor("error 4"));
  EXPECT_EQ(client.snapshot(), (std::vector<std::string>{"state 0 0", "error 4"})) << "no body without a manifest";
}

// A download whose body waits for its stop, so that the client reaches it through the manager.
class WaitingDownload : public ZedProject::Download
{
public:
  WaitingDownload(ZedProject &project, ZedStorage &storage, RecordingClient &client)
      : Download(project, storage), client(client)
  {
  }
  // Replaces the download's own body, so no torrent is started while set-up, casting and stopping
  // stay those of a real download. The wait is limited to 20 s: a stop that never arrives fails
  // the test instead of blocking the action thread for good.
  void action() override
  {
    client.record("run");
    EXPECT_TRUE(stopEvent.wait(20000));
    onStop();
  }
  RecordingClient &client;
};

TEST(DownloadStandInTest, ClientReachesTheRunningDownload)
{
  TempDir dir;
  write_zep(R"({"project": "game", "files": [{"path": "a.txt", "content": "alpha"}]})", dir / "game.zep");
  ZedLoader loader{ZePath()}; // without the file database
  ZedStorage &storage = loader.storage;
  RecordingClient client;
  ZedProject project(loader, "game", ZePath(dir.path()), &client);
  ZedProject::ActionManager &manager = *project.actionManager;
  WaitingDownload *action = new WaitingDownload(project, storage, client);
  manager.add(action);
  ASSERT_TRUE(client.waitFor("run"));

  manager.lock.lock(); // keeps the current action alive while it is used
  auto *download = static_cast<ZedProject::Download *>(manager.cast(ZED_TYPE_DOWNLOAD));
  ASSERT_EQ(download, action);
  manager.pause();
  // The pause is only noted as a request in an event, and resume() clears it again. isPaused()
  // stays false because there is no torrent to be paused.
  EXPECT_TRUE(download->pauseRequestEvent.check()) << "the run loop pauses";
  EXPECT_FALSE(manager.isPaused()) << "no torrent";
  manager.resume();
  EXPECT_FALSE(download->pauseRequestEvent.check());
  Zenmo2DownloaderNetStatus status;
  // A value other than zero, so that the check below shows the record was really overwritten.
  status.peers = 9;
  download->getNetStatus(status);
  EXPECT_EQ(status.peers, 0) << "the zero record before a torrent";
  // Without a torrent these calls have no result to check; they only have to return without harm.
  manager.connectPeers({{"127.0.0.1", 6881}});
  manager.onPackPriorityChanged("maps", 3);
  EXPECT_EQ(download->getPeersInfo(), nullptr);
  // Released before the stop, because the manager needs the lock to delete the finished action.
  manager.lock.unlock();

  manager.stopAll();
  ASSERT_TRUE(client.waitFor("terminated"));
}
} // namespace
