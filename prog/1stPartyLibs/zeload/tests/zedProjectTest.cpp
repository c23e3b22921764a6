// Tests of the project as its client sees it: reports, pause and status, manifest snapshots, folders and side
// paths, the requests of the download family, the contents cache clean-up, and the client thread against the
// action thread.
#include "zedTestActions.h"
#include "zepTestUtil.h"

#include <zeload/zedDownload.h>
#include <zeload/zedLoader.h>
#include <zeload/zedProject.h>
#include <zeload/zedStrings.h>
#include <zenmo2/zeFs.h>

#include <debug/kor_assert.h>
#include <kor_testSupport.h>
#include <testUtil.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace
{
// The contents are 5, 4 and 3 bytes long. Only maps/m.map belongs to a pack, "maps"; the other two
// files, 9 bytes together, lie outside the packs.
const char *GAME = R"({"project": "game", "zepFileVersion": "1", "pieceLength": 256,
  "files": [{"path": "a.txt", "content": "alpha"}, {"path": "sub/b.txt", "content": "beta"},
            {"path": "maps/m.map", "content": "map"}],
  "tags": {"pack_maps": {"": ["maps/*"]}}})";

// Sets a file's modification time to `seconds`.
void set_mtime(const std::string &path, time_t seconds)
{
  // The nanoseconds are zero, so two files set to the same second have exactly equal times.
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// lstat doesn't follow links, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::string &path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The names in a folder's ".obsolete" without their random suffix, sorted.
std::vector<std::string> obsolete_names(const std::string &game)
{
  std::vector<std::string> names;
  for (const ZePath &file : ZeFs::findFilesNoFollow(ZePath(game + "/.obsolete"), "*", false))
  {
    std::string name = file.file().str();
    // Cuts at the last dot, so "x.bin.123" gives "x.bin" and the file's own extension stays.
    names.push_back(name.substr(0, name.rfind('.')));
  }
  // The suffixes are random and a folder listing has no fixed order, so callers can compare only
  // the sorted names.
  std::sort(names.begin(), names.end());
  return names;
}

// The project is declared last and so destroyed first, while the folder, client, log capture and
// loader it works with still exist. The capture also stands before it, so that messages from the
// project's constructor are caught.
class ProjectTest : public ::testing::Test
{
protected:
  std::string game() const { return dir.path(); }
  // Waits at most 20 s until the log holds `text`.
  bool waitLog(const std::string &text)
  {
    // 4000 rounds of 5 ms make the 20 s. The log is looked at before each sleep, so text that is
    // already there costs no wait.
    for (int i = 0; i < 4000; i++)
    {
      if (log.contains(text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  TempDir dir;
  RecordingClient client;
  LogCapture log;
  ZedLoader loader{ZePath()}; // without the file database
  std::unique_ptr<ZedProject> project = std::make_unique<ZedProject>(loader, "game", ZePath(dir.path()), &client);
};

TEST_F(ProjectTest, ReportsPauseAndStatus)
{
  EXPECT_EQ(client.snapshot(), std::vector<std::string>{"state 0 0"}) << "once, at construction";
  EXPECT_EQ(project->getZepPath(), game() + "/game.zep");
  EXPECT_FALSE(project->pause()) << "only while downloading";
  EXPECT_TRUE(project->resume());
  EXPECT_FALSE(project->isPaused());
  EXPECT_FALSE(project->poll());

  // A running action that is not of the download family: no status, the record untouched.
  project->actionManager->add(new ScriptedAction(*project, client, "A", ScriptedAction::INIT_TRUE, true));
  // Waits until the action's body runs; before that it might still be pending, and the calls below
  // are about a running action.
  ASSERT_TRUE(client.waitFor("A run"));
  Zenmo2DownloaderNetStatus status;
  // A marker value: it must still be there after the refused call, which shows that the record
  // wasn't cleared or filled.
  status.peers = 77;
  EXPECT_FALSE(project->getNetStatus(&status));
  EXPECT_EQ(status.peers, 77);
  EXPECT_FALSE(project->getNetStatus(nullptr));
  EXPECT_EQ(project->getPeersInfo(), nullptr);
  // pause() goes by the project's state, so the test sets the downloading state by hand; the same
  // call was refused above in state 0.
  project->onState(ZE2_STATE_DOWNLOADING);
  EXPECT_TRUE(project->pause());
  EXPECT_TRUE(project->isPaused()) << "forwarded to the running action";
  // The action runs until it is stopped. Its end is awaited so that its reports can't fall into
  // the log cleared next.
  project->stop();
  ASSERT_TRUE(client.waitFor("A gone"));

  client.clear();
  // Three equal errors give two reports: the repeat of the last error is dropped, and stop()
  // forgets that error, so the same code is reported again afterwards.
  project->onError(7);
  project->onError(7);
  project->stop();
  project->onError(7);
  project->onTerminated(); // in state 0
  // In state 0 there is nothing to end, so this call adds no record; after the change to state 1
  // below, the same call reports "state 0 1".
  project->onMainActionDone();
  project->onState(ZE2_STATE_CHECKING);
  project->onMainActionDone();
  EXPECT_EQ(client.snapshot(),
            (std::vector<std::string>{"error 7", "error 7", "terminated", "state 0 0", "state 1 0", "state 0 1"}));
  EXPECT_EQ(project->lastError, ZE2_ERROR_NONE) << "the main action's end forgets the error";
}

TEST_F(ProjectTest, ReportHooksReachTheClient)
{
  client.clear();
  Zenmo2DownloaderNetStatus status;
  status.peers = 3;
  project->onProgress(42.5f);
  project->onNetStatus(&status);
  // A null list means that nothing is broken and arrives as "check done", while a filled one
  // arrives as "broken x y".
  project->onCheckDone(nullptr);
  project->onCheckDone(new ZedStrings({"x", "y"}));
  project->onDownloadDone();
  project->onUninstallDone();
  project->onPurifyDone();
  // Leaves no trace in the expected list: without files neither names nor sizes are reported.
  project->onFilesToDownload(nullptr, 1, 2);
  project->onFilesToDownload(new ZedStrings({"f"}), 10, 20);
  project->onPackComplete("hq");
  project->onFileComplete(ZePath(std::string("sub/b.txt")));
  project->onTorrentPause(true);
  // Unlike the null list of files to download, this null is passed on and recorded as "old null".
  project->onOldZepUpdateFiles(nullptr);
  project->onOldZepUpdateFiles(new ZedStrings({"z"}));
  // The client's answer, here null, comes back through the project to the caller.
  EXPECT_EQ(project->onFileUnpack(ZePath(std::string("/g/a")), ZePath(std::string("a")),
                                  IZenmo2DownloaderProjectCB::UNPACK_EXE),
            nullptr);
  EXPECT_EQ(client.snapshot(),
            (std::vector<std::string>{"progress 42", "net 3", "check done", "broken x y", "done", "uninstall done",
                                      "purify done", "to download f", "size 10 20", "pack hq", "file sub/b.txt",
                                      "paused", "old null", "old z", "unpack /g/a a 2"}));
}

TEST_F(ProjectTest, SnapshotsReuseTheManifestUntilItsFileChanges)
{
  EXPECT_EQ(project->getZep(), nullptr) << "no manifest";
  write_zep(GAME, game() + "/game.zep");
  // A fixed time makes the later change of one second certain; with real times, two quick writes
  // could look alike.
  set_mtime(game() + "/game.zep", 1600000000);
  IZenmo2Zep *first = project->getZep();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->getFileCount(), 3u);
  // Each snapshot is the caller's to free, also when the project answers from the manifest it has
  // kept.
  first->free();
  EXPECT_FALSE(log.contains("Using previously loaded"));
  IZenmo2Zep *second = project->getZep();
  ASSERT_NE(second, nullptr);
  second->free();
  EXPECT_TRUE(log.contains("Using previously loaded " + game() + "/game.zep"));

  // Empties the log so that the message of the second request can't be taken for one of the third.
  log.clear();
  set_mtime(game() + "/game.zep", 1600000001); // touched: parsed again
  IZenmo2Zep *third = project->getZep();
  ASSERT_NE(third, nullptr);
  third->free();
  EXPECT_FALSE(log.contains("Using previously loaded"));

  // A same-size manifest renamed into place within the same second.
  write_zep(R"({"project": "gamf", "zepFileVersion": "1", "pieceLength": 256,
    "files": [{"path": "a.txt", "content": "alpha"}, {"path": "sub/b.txt", "content": "beta"},
              {"path": "maps/m.map", "content": "map"}],
    "tags": {"pack_maps": {"": ["maps/*"]}}})",
            game() + "/new.zep");
  // Guards the premise of this step: "gamf" is as long as "game", so neither the size nor the time
  // set below tells the new file from the old one. The project has to notice the replacement by
  // something else.
  ASSERT_EQ(read_file(game() + "/new.zep").size(), read_file(game() + "/game.zep").size());
  set_mtime(game() + "/new.zep", 1600000001);
  ASSERT_EQ(::rename((game() + "/new.zep").c_str(), (game() + "/game.zep").c_str()), 0);
  IZenmo2Zep *renamed = project->getZep();
  ASSERT_NE(renamed, nullptr);
  // The old name here would mean that the kept manifest was used for a replaced file.
  EXPECT_STREQ(renamed->getProject(), "gamf");
  renamed->free();
}

TEST_F(ProjectTest, PathsAndSetters)
{
  ZedZep old;
  project->setOldZepPath((game() + "/custom.zep").c_str());
  EXPECT_FALSE(project->loadOldZep(old));
  // Null and the empty string differ here: null changes nothing, while "" brings back the default
  // path, the project's name with "_old.zep" in its folder.
  project->setOldZepPath(nullptr); // keeps the custom path
  EXPECT_FALSE(project->loadOldZep(old));
  EXPECT_TRUE(log.contains("File " + game() + "/custom.zep doesn't exist"));
  project->setOldZepPath("");
  EXPECT_FALSE(project->loadOldZep(old));
  EXPECT_TRUE(log.contains("File " + game() + "/game_old.zep doesn't exist")) << "the default again";

  // A relative path is taken from the game folder and an absolute one stays as it is; the empty
  // and the null path add nothing, so two entries remain.
  project->ignoreRunningProcess("bin/game");
  project->ignoreRunningProcess("/usr/bin/tool");
  project->ignoreRunningProcess("");
  project->ignoreRunningProcess(nullptr);
  EXPECT_EQ(project->ignoredRunningPrograms,
            (std::set<ZePath>{ZePath(game() + "/bin/game"), ZePath(std::string("/usr/bin/tool"))}));

  project->setCacheFolder("cache");
  EXPECT_EQ(project->cacheFolder.str(), game() + "/cache");
  EXPECT_TRUE(log.contains("Using .zep contents cache in " + game() + "/cache"));
  // The empty string switches the cache off and must not be resolved like a relative path, which
  // would make the whole game folder the cache.
  project->setCacheFolder("");
  EXPECT_EQ(project->cacheFolder.str(), "");
  EXPECT_TRUE(log.contains(".zep contents caching off"));

  using Mode = IZenmo2DownloaderProject::FastCheckFileTime;
  // Mode(7) is none of the named modes: it is stored as given and its word in the log is empty.
  const std::pair<Mode, std::string> modes[] = {
      {Mode::CHECK, "check"}, {Mode::IGNORE, "ignore"}, {Mode::FORCE, "force"}, {Mode(7), ""}};
  for (const auto &[mode, word] : modes)
  {
    log.clear();
    project->setFileTimeInFastCheck(mode);
    EXPECT_EQ(project->fileTimeCheckMode, mode);
    std::string text, all;
    // The capture holds pieces that needn't end at line ends, so they are joined first and split
    // into lines afterwards.
    for (const std::string &piece : log.redirected()) text += piece;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("Thread \"", 0) != 0) all += line; // the project's threads log their start and end meanwhile
    EXPECT_EQ(all, "File time check mode set to " + word);
  }

  // Empty and null masks are dropped in both setters, so each set ends up with its one real mask.
  project->addCleanupMask("*.log");
  project->addCleanupMask("");
  project->addCleanupIgnoreMask("keep.log");
  project->addCleanupIgnoreMask(nullptr);
  EXPECT_EQ(project->cleanupMasks, std::set<std::string>{"*.log"});
  EXPECT_EQ(project->cleanupIgnoreMasks, std::set<std::string>{"keep.log"});
  project->disableSparseMode();
  EXPECT_FALSE(project->disk->sparseMode) << "the storage sees the project's flag";
  project->addUnpackPlatform("");
  // This set is shared outside the project, so an empty entry would outlive this test.
  EXPECT_EQ(additional_unpack_platforms.count(""), 0u);
  project->fastCheckResult.resize(3);
  // No action is running, so the reset takes effect at once; the next test covers the other case.
  project->resetFastCheckResult();
  EXPECT_EQ(project->fastCheckResult.size(), 0u);
  EXPECT_STREQ(project->getErrorDesc(), "");
}

// The fast-check result belongs to the action thread while an action runs: a reset asked for then comes before the
// next action starts, never under the running one.
TEST_F(ProjectTest, FastCheckResetWaitsForTheRunningAction)
{
  project->fastCheckResult.resize(3);
  // Bit 1 is set so that a reset shows both in the size and in the bit's value.
  project->fastCheckResult.set(1);
  project->actionManager->add(new ScriptedAction(*project, client, "A", ScriptedAction::INIT_TRUE, true));
  ASSERT_TRUE(client.waitFor("A run"));
  project->resetFastCheckResult();
  EXPECT_TRUE(project->fastCheckResult.test(1)) << "untouched under the running action";
  // A would run until it is stopped, so adding B also has to end it.
  project->actionManager->add(new ScriptedAction(*project, client, "B", ScriptedAction::INIT_TRUE, false));
  // Once B's set-up has begun the postponed reset must be done, which the size 0 shows.
  ASSERT_TRUE(client.waitFor("B init"));
  EXPECT_EQ(project->fastCheckResult.size(), 0u);
  ASSERT_TRUE(client.waitFor("B gone"));
}

// An action that fails with the code of the failed action before it reports it again: the last error is of one
// action, so the second of two failing installs ends with its error as the first did.
TEST_F(ProjectTest, EachActionReportsItsOwnError)
{
  client.clear();
  for (const char *name : {"A", "B"})
  {
    project->actionManager->add(new ScriptedAction(*project, client, name, ScriptedAction::INIT_FALSE, false));
    // Waits for the first action's deletion before adding the second; otherwise the second could
    // displace the first and the order of events would not be fixed.
    ASSERT_TRUE(client.waitFor(std::string(name) + " gone"));
  }
  EXPECT_EQ(client.snapshot(), (std::vector<std::string>{"A init", "error 4", "A gone", "B init", "error 4", "B gone"}));
}

// Records what reaches the assertion handler.
std::vector<std::string> assertions;
// The handler is a plain function pointer and can't carry state, so it writes to a vector at
// namespace scope. After it returns false the caller goes on: one purifyEx call below records two
// failed conditions.
bool record_assertion(bool, const char *, int, const char *, const char *cond, const char *, const KorvoSafeArg *, int)
{
  assertions.push_back(cond);
  return false;
}

TEST_F(ProjectTest, PurifyExWithoutMasksIsReportedAndDeletesNothing)
{
  write_zep(GAME, dir / "game.zep", game());
  // The manifest doesn't list this file, so a purge that took missing masks for "everything" would
  // delete it.
  dir.write("stray.txt", "x");
  kgs_assertion_handler_t previous = kgs_assertion_handler;
  // The handler is global to the process. It is replaced just for this call and put back before
  // the first check that could leave the test early.
  kgs_assertion_handler = &record_assertion;
  assertions.clear();
  project->purifyEx(nullptr, 0, nullptr, 0);
  kgs_assertion_handler = previous;
  EXPECT_EQ(assertions, (std::vector<std::string>{"masks != nullptr", "count != 0"}));
  // The purge runs on the action thread, so the file may be checked only after its end is
  // reported.
  ASSERT_TRUE(client.waitFor("purify done"));
  EXPECT_TRUE(waitLog("Nothing to delete"));
  EXPECT_TRUE(exists(dir / "stray.txt"));
}

// A download request for a project without a manifest: error 4, no body.
TEST(ProjectRequestTest, DownloadWithoutAManifest)
{
  TempDir dir;
  write_zep(GAME, dir / "game.zep");
  ZedLoader loader{ZePath()}; // without the file database
  RecordingClient client;
  // The folder does hold a manifest, but as game.zep. The project looks for one under its own
  // name, so "missing" finds none.
  ZedProject project(loader, "missing", ZePath(dir.path()), &client);
  project.download();
  ASSERT_TRUE(client.waitFor("error 4"));
  // The whole log is compared, so a state change made by a started download would fail the test.
  EXPECT_EQ(client.snapshot(), (std::vector<std::string>{"state 0 0", "error 4"}));
}

// A download whose body downloads until it is stopped.
class WaitingDownload : public ZedProject::Download
{
public:
  WaitingDownload(ZedProject &project, RecordingClient &client)
      : Download(project, project.downloader.storage), client(client)
  {
  }
  void action() override
  {
    // The state is set before "run" is recorded, so a test that has seen "run" can rely on pause()
    // being accepted.
    project.onState(ZE2_STATE_DOWNLOADING);
    client.record("run");
    // Ends as soon as a stop is requested; the limit of 20 s keeps a lost stop from hanging the
    // test.
    EXPECT_TRUE(stopEvent.wait(20000));
    onStop();
  }
  RecordingClient &client;
};

TEST_F(ProjectTest, ClientReachesTheRunningDownload)
{
  write_zep(GAME, game() + "/game.zep");
  // The manager owns the action once it is added. The pointer may be used below only because the
  // action keeps running until stopCurrentAction().
  WaitingDownload *action = new WaitingDownload(*project, client);
  // Filled in before the action is added, while no other thread can see it.
  action->netStatus.peers = 5;
  project->actionManager->add(action);
  ASSERT_TRUE(client.waitFor("run"));
  Zenmo2DownloaderNetStatus status;
  EXPECT_TRUE(project->getNetStatus(&status));
  EXPECT_EQ(status.peers, 5);
  EXPECT_TRUE(project->pause());
  // pause() leaves a request for the download and resume() withdraws it. isPaused() asks about the
  // torrent itself, so without one it stays false despite the request.
  EXPECT_TRUE(action->pauseRequestEvent.check());
  EXPECT_FALSE(project->isPaused()) << "no torrent";
  EXPECT_TRUE(project->resume());
  EXPECT_FALSE(action->pauseRequestEvent.check());
  project->connectPeers({{"127.0.0.1", 6881}});
  project->setPackPriority("maps", 2);
  // An empty pack name is ignored, so the map checked below holds just "maps".
  project->setPackPriority("", 3);
  const char *paths[] = {"maps/m.map"};
  EXPECT_TRUE(project->downloadFiles(paths, 1)) << "taken by the running download";
  EXPECT_EQ(project->packPriorities, (std::map<std::string, uint32_t>{{"maps", 2}}));
  EXPECT_TRUE(project->stopCurrentAction());
  // The stop finishes on the action thread; the snapshot is taken after this report so that it
  // covers the whole run of the download.
  ASSERT_TRUE(client.waitFor("state 0 4"));
  std::vector<std::string> events = client.snapshot();
  EXPECT_EQ(std::count(events.begin(), events.end(), "state 2 0"), 0) << "no partial download was queued";
}

// The contents cache at destruction: unlisted files go to ".obsolete", emptied folders go.
TEST(ProjectCacheTest, CleanupAtDestruction)
{
  struct Case
  {
    const char *name;
    // A case with no entries still gets an empty cache folder, which the clean-up should remove.
    std::vector<std::string> cached; // below the cache folder
    bool manifest;
    std::vector<std::string> kept;     // still in the cache afterwards
    // Names without their folders and in sorted order, as obsolete_names returns them:
    // "deep/er/x.bin" is expected as "x.bin".
    std::vector<std::string> obsolete; // names in ".obsolete"
    bool cacheGone;
  };
  const Case cases[] = {
      {"only unlisted files", {"old.bin", "deep/er/x.bin"}, true, {}, {"old.bin", "x.bin"}, true},
      {"a listed file stays with its folders", {"sub/b.txt", "sub/gone.bin"}, true, {"sub/b.txt"}, {"gone.bin"}, false},
      {"an empty cache", {}, true, {}, {}, true},
      {"no manifest: nothing moved", {"a.txt", "sub/partial.bin"}, false, {"a.txt", "sub/partial.bin"}, {}, false},
      {"a project that never ran an action keeps its cached file", {"a.txt"}, true, {"a.txt"}, {}, false},
  };
  for (const Case &c : cases)
  {
    TempDir dir;
    if (c.manifest) write_zep(GAME, dir / "game.zep");
    // Created for every case, since the cached files alone would not make the folder when there
    // are none.
    ASSERT_TRUE(ZeFs::createTree(ZePath(dir / "cache")));
    for (const std::string &file : c.cached) dir.write("cache/" + file, "cached " + file);
    {
      ZedLoader loader{ZePath()}; // without the file database
      RecordingClient client;
      // The inner scope ends right after the cache is set. That destroys the project and so runs
      // the clean-up before the checks below look at the folder.
      ZedProject project(loader, "game", ZePath(dir.path()), &client);
      project.setCacheFolder("cache");
    }
    for (const std::string &file : c.kept) EXPECT_TRUE(exists(dir / "cache/" + file)) << c.name << ": " << file;
    EXPECT_EQ(obsolete_names(dir.path()), c.obsolete) << c.name;
    // The cache folder goes when nothing is left in it. Without a manifest no file can be called
    // unlisted, so that case keeps its files and the folder.
    EXPECT_EQ(!exists(dir / "cache"), c.cacheGone) << c.name;
  }

  // Caching off: nothing is cleaned up.
  TempDir dir;
  write_zep(GAME, dir / "game.zep");
  dir.write("cache/old.bin", "old");
  {
    ZedLoader loader{ZePath()}; // without the file database
    RecordingClient client;
    ZedProject project(loader, "game", ZePath(dir.path()), &client);
    project.setCacheFolder("cache");
    // Null switches off the cache set just before. The unlisted old.bin would otherwise be moved
    // away, as in the first case above.
    project.setCacheFolder(nullptr);
  }
  EXPECT_TRUE(exists(dir / "cache/old.bin"));
}

TEST(ProjectCacheTest, LinkToAnOutsideFolderIsMovedAsItself)
{
  TempDir dir;
  // The game gets a subfolder of its own, so that "outside" lies beside it and not within it.
  ASSERT_TRUE(ZeFs::createTree(ZePath(dir / "game")));
  write_zep(GAME, dir / "game/game.zep");
  dir.write("outside/keep.txt", "mine");
  ASSERT_TRUE(ZeFs::createTree(ZePath(dir / "game/cache")));
  // The link's name isn't in the manifest, so it counts as unlisted. A clean-up that followed it
  // would reach keep.txt, which isn't listed either.
  ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "game/cache/link").c_str()), 0);
  {
    ZedLoader loader{ZePath()}; // without the file database
    RecordingClient client;
    ZedProject project(loader, "game", ZePath(dir / "game"), &client);
    project.setCacheFolder("cache");
  }
  EXPECT_EQ(read_file(dir / "outside/keep.txt"), "mine");
  EXPECT_EQ(obsolete_names(dir / "game"), std::vector<std::string>{"link"});
  // With the link moved, the cache is empty and is removed like any emptied folder.
  EXPECT_FALSE(exists(dir / "game/cache"));
}

TEST(ProjectCacheTest, ObsoleteFolderIsEmptiedAtConstruction)
{
  TempDir dir;
  // Put there before the project exists, as something left by an earlier run would be.
  dir.write(".obsolete/x.bin.123", "old");
  ZedLoader loader{ZePath()}; // without the file database
  RecordingClient client;
  {
    ZedProject project(loader, "game", ZePath(dir.path()), &client);
    EXPECT_EQ(project.obsoleteCleaner.name, "Clear .obsolete");
    // The folder is emptied in the background, so the test waits for the cleaner, at most 20 s,
    // before it looks for the file.
    EXPECT_TRUE(project.obsoleteCleaner.wait(20000));
  }
  EXPECT_FALSE(exists(dir / ".obsolete/x.bin.123"));
}

// An action that walks the model until it is stopped, while the client replaces the manifest and reads it.
class WalkingAction : public ZedProject::Action
{
public:
  WalkingAction(ZedProject &project, RecordingClient &client) : Action(project, "walk"), client(client) {}
  void action() override
  {
    client.record("walking");
    // Reads the project's model again and again without a lock. That holds only if calls from the
    // client leave the model alone while an action runs; replacing the list here would pull the
    // files from under the loop.
    while (!stopEvent.check())
    {
      size_t bytes = 0;
      // Touches each path and size, so that a list changed during the walk would show up as a
      // wrong read under a sanitizer.
      for (const ZedZep::File &file : project.zep.files) bytes += file.path.str().size() + size_t(file.size);
      walked += bytes != 0;
    }
    onStop();
  }
  RecordingClient &client;
  std::atomic<int> walked{0};
};

TEST_F(ProjectTest, ManifestReplacedUnderARunningAction)
{
  write_zep(GAME, game() + "/game.zep");
  project->actionManager->add(new WalkingAction(*project, client));
  ASSERT_TRUE(client.waitFor("walking"));
  write_zep(R"({"project": "game2", "zepFileVersion": "2", "pieceLength": 256,
    "files": [{"path": "n.txt", "content": "new"}, {"path": "maps/m2.map", "content": "new map"}],
    "tags": {"pack_maps": {"": ["maps/*"]}, "pack_voice": {"": ["v/*"]}}})",
            game() + "/next.zep");
  // The new manifest is written under another name and then renamed, so a reader finds either the
  // old file or the new one, never half of one.
  ASSERT_EQ(::rename((game() + "/next.zep").c_str(), (game() + "/game.zep").c_str()), 0);

  IZenmo2Zep *snapshot = project->getZep();
  ASSERT_NE(snapshot, nullptr);
  EXPECT_STREQ(snapshot->getProject(), "game2") << "answered from the new file";
  snapshot->free();
  const char *outside[] = {"-"};
  // "-" selects the files outside the packs. In the new manifest that is n.txt with 3 bytes; the
  // old one would give 5 + 4 = 9.
  EXPECT_EQ(project->getPacksFilesSize(outside, 1), 3);
  EXPECT_EQ(project->zep.project, "game") << "the running action's model stays";
  project->enableAllPacks();
  project->update(); // enables the packs of the new file, then stops the walk
  // Read straight after update() returns, so the packs must be set on the calling thread. "voice"
  // is included although no file matches its mask.
  EXPECT_EQ(project->enabledPacks, (ZeStr::StringISet{"maps", "voice"}));
  // Waits for the old action's deletion first, since the model may be replaced only after the walk
  // has ended.
  ASSERT_TRUE(waitLog("Delete complete action \"walk\""));
  ASSERT_TRUE(waitLog("game_old.zep doesn't exist")) << "the update's body, after its set-up";
  EXPECT_EQ(project->zep.project, "game2") << "the next action's set-up replaced the model";
}

// The client thread's calls against the action thread running test actions, 10,000 requests.
TEST_F(ProjectTest, ClientThreadAgainstTheActionThread)
{
  write_zep(GAME, game() + "/game.zep");
  std::atomic<bool> done{false};
  std::thread reporter(
      [&]
      {
        // Goes on while actions start, run and are deleted, so these calls meet the manager in
        // every phase. Their results don't matter here, only that they neither crash nor hang.
        while (!done)
        {
          Zenmo2DownloaderNetStatus status;
          project->getNetStatus(&status);
          project->pause();
          project->isPaused();
          // The answer may be null, and a snapshot that is returned has to be freed in each round.
          if (IZenmo2Zep *zep = project->getZep()) zep->free();
        }
      });
  // The three remainders mix the cases: every third request uses the real set-up, every second one
  // runs until stopped, every seventh is followed by a stop. Request 2 waits and gets no stop of
  // its own, so the next add has to end it.
  for (int i = 0; i < 10000; i++)
  {
    project->actionManager->add(new ScriptedAction(
        *project, client, "r", i % 3 ? ScriptedAction::INIT_TRUE : ScriptedAction::INIT_REAL, i % 2 == 0));
    if (i % 7 == 0) project->stop();
  }
  project->actionManager->add(new ScriptedAction(*project, client, "last", ScriptedAction::INIT_TRUE, false));
  // EXPECT and not ASSERT: leaving the test here would destroy a thread that hasn't been joined,
  // which terminates the program.
  EXPECT_TRUE(client.waitFor("last gone"));
  done = true;
  // Joined before the locals it uses by reference go out of scope.
  reporter.join();
  std::vector<std::string> events = client.snapshot();
  // Requests displaced before they ran count too. Fewer than 10000 would mean a leaked or lost
  // action, more a double deletion.
  EXPECT_EQ(std::count(events.begin(), events.end(), "r gone"), 10000) << "every request deleted once";
}
} // namespace
