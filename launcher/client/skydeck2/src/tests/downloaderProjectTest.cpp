// The download-project wrapper and its registry against a recording downloader project with a poll queue, the
// shell's message boxes answered by a test box, and script closures in a machine of the test.
#include "launcherRun.h"
#include "scriptCbTestVm.h"
#include "zepSectionsUtil.h"
#include "recordingDownloader.h"
#include "recordingZeProject.h"

#include "appWnd/appWindow.h"
#include "downloaderProject/downloaderProject.h"
#include "script/scriptApi.h"
#include "script/systemApi.h"
#include "shell.h"
#include "statSender.h"

#include <fileManager.h>
#include <json/writer.h>
#include <tarsel/sqEventBus/sqEventBus.h>
#include <zeload/zedStrings.h>
#include <zenmo2/zeFs.h>
#include <zenmo2/zeStr.h>

#include <ioSys/kor_dataBlock.h>
#include <localization/kor_localization.h>
#include <perfMon/kor_time.h>
#include <util/kor_delayedAction.h>
#include <zenmo2/zeWatchdog.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <variant>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
[[maybe_unused]] const int64_t mainThread = init_main_thread_id();

using Lines = std::vector<std::string>;

// The test box of the shell's message boxes: what each showed, answered by `answer`.
struct Box
{
  MessageBoxKind kind;
  std::string text, caption;
  bool watchdogArmed;
};
std::vector<Box> boxes;
bool boxAnswer = false;

bool test_box(MessageBoxKind kind, const char *text, const char *caption)
{
  boxes.push_back({kind, text ? text : "", caption ? caption : "", !watchdog || watchdog->enabledEvent.check()});
  return boxAnswer;
}

const char *const LOC = "key;English\n"
                        "zenmo/uninstall_fail;Could not remove:\n"
                        "zenmo/uninstall_more;and %d more\n"
                        "zenmo/uninstall;Uninstall\n"
                        "zenmo/err_torrent_stop_timeout;The download did not stop.\n"
                        "zenmo/err_torrent_stop_timeout_caption;Stop\n";

// A wrapper over a recording project, registered through a recording downloader, with the message boxes and
// the metrics' log lines taken over.
class DownloaderProjectTest : public scriptcb_test::ScriptCbTest
{
protected:
  static void SetUpTestSuite()
  {
    TempDir dir;
    ASSERT_TRUE(load_localization_table_from_csv_V2(dir.write("loc.csv", LOC).c_str(), "English"));
    stat_sender.host = "127.0.0.1"; // the metrics go to the loopback, not to the maker's server
    stat_sender.init("test");
  }
  void SetUp() override
  {
    ScriptCbTest::SetUp();
    boxes.clear();
    boxAnswer = false;
    previousBox = set_message_box(test_box);
    downloader.registered = &ze;
    previousLoader = std::exchange(zeload, &downloader);
    wrapper = std::make_unique<DownloaderProject>("game", folder, false);
    ze.cb = wrapper.get();
  }
  void TearDown() override
  {
    wrapper.reset();
    zeload = previousLoader;
    set_message_box(previousBox);
    ScriptCbTest::TearDown();
  }
  // Delivers every queued report as the main loop does, and the callbacks they queue.
  void deliver()
  {
    for (bool more = true; more;)
    {
      const bool queued = cb_queue.act();
      const bool polled = wrapper->act();
      more = queued || polled;
    }
    drain();
  }
  // A closure that appends "tag arg;" (or "tag;") to out.
  Sqrat::Object rec(const std::string &tag, bool withArg = true)
  {
    return withArg ? eval("@(a) r.out += $\"" + tag + " {a};\"") : eval("@() r.out += \"" + tag + ";\"");
  }
  Sqrat::Object none() { return Sqrat::Object(HSQOBJECT{}, vm); }
  // A network-status closure that appends "net;".
  Sqrat::Object net() { return eval("@(t) r.out += \"net;\""); }
  DownloaderProject::Callbacks downloadCbs()
  {
    return {rec("progress"), rec("done", false), rec("error"), rec("state"), net(), rec("pack")};
  }

  TempDir gameDir;
  const ZePath folder{gameDir.path()};
  RecordingZeProject ze;
  RecordingDownloader downloader;
  std::unique_ptr<DownloaderProject> wrapper;
  IZenmo2Downloader *previousLoader = nullptr;
  message_box_t previousBox = nullptr;
};

double cpu_seconds()
{
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}
} // namespace

// Construction registers the project, names the cache folder relative to the downloader and ignores the
// downloader's own process.
TEST_F(DownloaderProjectTest, Construction)
{
  EXPECT_EQ(ze.take(), (Lines{"setCacheFolder game_zepcache", "ignoreRunningProcess orvanta_downloader.exe"}));
  EXPECT_TRUE(log.has("Created downloader project for game at " + gameDir.path()));
  EXPECT_EQ(wrapper->cacheFolder.str(), gameDir.path() + "/game_zepcache");
  EXPECT_EQ(wrapper->project, &ze);
  EXPECT_EQ(wrapper->getCurrentAction(), DownloaderProject::ACTION_NONE);
  EXPECT_EQ(wrapper->getRegistryKey(), ZeStr::sha1String(gameDir.path().data(), gameDir.path().size()));
  EXPECT_EQ(wrapper->getRegistryKey().size(), 40u);
}

// Every action stops the downloader's current one first, then starts its own with its code; the purify masks are
// passed with their counts.
TEST_F(DownloaderProjectTest, ActionPrologue)
{
  ze.take();
  const char *masks[] = {"*.tmp", "*.bak"};
  const char *ignore[] = {"keep/*"};
  wrapper->checkFast(none(), none(), none());
  EXPECT_EQ(wrapper->getCurrentAction(), DownloaderProject::ACTION_CHECK_FAST);
  wrapper->download(downloadCbs());
  EXPECT_EQ(wrapper->getCurrentAction(), DownloaderProject::ACTION_DOWNLOAD);
  wrapper->update(downloadCbs());
  EXPECT_EQ(wrapper->getCurrentAction(), DownloaderProject::ACTION_UPDATE);
  wrapper->uninstall(none(), none(), none());
  EXPECT_EQ(wrapper->getCurrentAction(), DownloaderProject::ACTION_UNINSTALL);
  wrapper->seed(none());
  EXPECT_EQ(wrapper->getCurrentAction(), DownloaderProject::ACTION_SEED);
  wrapper->purify(none(), masks, 2, ignore, 1);
  EXPECT_EQ(wrapper->getCurrentAction(), DownloaderProject::ACTION_PURIFY);
  EXPECT_EQ(ze.take(), (Lines{"shutdown", "checkFilesFast", "shutdown", "download", "shutdown", "update", "shutdown",
                              "uninstall", "shutdown", "seed", "shutdown", "purifyEx *.tmp *.bak | keep/*"}));
  // The update writes the report before it starts: without a manifest view that is the log line.
  EXPECT_TRUE(log.has("Couldn't get .zep status for project game"));
}

// The settings and queries go to the downloader project as they are.
TEST_F(DownloaderProjectTest, PassThrough)
{
  ze.take();
  ze.zepPath = "/nowhere/game.zep";
  wrapper->enablePack("hq");
  wrapper->enablePacks(ZePath(std::string("/games/g/content")));
  wrapper->setPackPriority("hq", 3);
  EXPECT_EQ(wrapper->getPacksFilesSize({"voice", "hq"}), 42);
  wrapper->ignoreFileTimeInFastCheck();
  wrapper->forceFileTimeInFastCheck();
  wrapper->ignoreRunningExe("game.exe");
  wrapper->useSamePacks(*wrapper);
  wrapper->stop();
  EXPECT_FALSE(wrapper->zepExist());
  EXPECT_EQ(ze.take(), (Lines{"enablePack hq", "setPacksFolder /games/g/content", "setPackPriority hq 3",
                              "getPacksFilesSize hq voice", "setFileTimeInFastCheck 1", "setFileTimeInFastCheck 2",
                              "ignoreRunningProcess game.exe", "useSamePacks self", "stop"}));
}

// Progress 10.0, 10.7, 11.2 gives 10 and 11; a new action gives 10 again; setProgress changes what counts as new.
TEST_F(DownloaderProjectTest, ProgressComparedAfterTruncation)
{
  wrapper->checkFast(rec("p"), none(), none());
  for (float p : {10.0f, 10.7f, 11.2f}) wrapper->onProgress(p);
  wrapper->download({rec("p"), none(), none(), none(), none(), none()});
  wrapper->onProgress(10.0f);
  wrapper->setProgress(20.5f);
  wrapper->onProgress(20.9f);
  wrapper->onProgress(21.0f);
  EXPECT_EQ(out(), "p 10;p 11;p 10;p 21;");
}

// States are queued in order, not unique; 4 counts download_start and 6 download_finished; state 0 sets the
// stopped event and any other clears it.
TEST_F(DownloaderProjectTest, StatesQueuedInOrder)
{
  wrapper->download(downloadCbs());
  for (int s : {2, 4, 4, 5, 0}) ze.reports.push_back([s](IZenmo2DownloaderProjectCB &cb) { cb.onProjectState(s, 0); });
  ze.reports.push_back([](IZenmo2DownloaderProjectCB &cb) { cb.onProjectState(1, 0); });
  deliver();
  EXPECT_EQ(out(), "state 2;state 4;state 4;state 5;state 0;state 1;");
  EXPECT_FALSE(wrapper->stoppedEvent.check());
  wrapper->onProjectState(0, 1);
  EXPECT_TRUE(wrapper->stoppedEvent.check());
  EXPECT_EQ(log.count("Stat download_start=1"), 2u);
  EXPECT_TRUE(log.has("Downloading state 4"));
  wrapper->callStateCb(9);
  drain();
  EXPECT_EQ(out(), "state 2;state 4;state 4;state 5;state 0;state 1;state 0;state 9;");
}

// Seeding without seedAfterDownload stops the seeding and still counts download_finished; with it the seeding
// goes on.
TEST_F(DownloaderProjectTest, SeedingStateStopsUnlessAsked)
{
  wrapper->download(downloadCbs());
  ze.take();
  wrapper->onProjectState(ZE2_STATE_SEEDING, ZE2_STATE_DONE);
  EXPECT_EQ(ze.take(), Lines{"stopCurrentAction"});
  EXPECT_EQ(log.count("Stat download_finished=1"), 1u);
  wrapper->setSeedAfterDownload(true);
  wrapper->onProjectState(ZE2_STATE_SEEDING, ZE2_STATE_DONE);
  EXPECT_EQ(ze.take(), Lines{});
  EXPECT_EQ(log.count("Stat download_finished=1"), 2u);
  drain();
  EXPECT_EQ(out(), "state 6;state 6;");
}

// A fast check after a download replaces the progress closure and keeps the download's state, network and pack
// closures; its broken files call check-done with false, then broken-files, and show no box.
TEST_F(DownloaderProjectTest, FastCheckAfterDownload)
{
  wrapper->download(downloadCbs());
  wrapper->checkFast(rec("cp"), rec("checked"), rec("broken", false));
  ZedStrings files({"a.txt", "b.txt"});
  wrapper->onBrokenFiles(&files);
  wrapper->onProgress(50);
  wrapper->onPackComplete("hq");
  Zenmo2DownloaderNetStatus status;
  wrapper->onNetworkStatus(&status);
  wrapper->onProjectState(4, 0);
  drain();
  EXPECT_EQ(out(), "checked false;broken;cp 50;pack hq;net;state 4;");
  EXPECT_TRUE(boxes.empty());
  // The owning callbacks took their closures: a second report reaches none.
  wrapper->onBrokenFiles(&files);
  wrapper->onFilesCheckDone();
  EXPECT_EQ(out(), "checked false;broken;cp 50;pack hq;net;state 4;");
}

// The check's done report with a closure; without one it is silent.
TEST_F(DownloaderProjectTest, FilesCheckDone)
{
  wrapper->checkFast(none(), rec("checked"), none());
  wrapper->onFilesCheckDone();
  wrapper->onFilesCheckDone();
  EXPECT_EQ(out(), "checked true;");
  EXPECT_EQ(log.count("Trying to call NULL script callback!"), 0u);
}

// An uninstall's seven broken names: one error box with the fail text, a blank line, five names and the more text
// filled with 2, under the localized caption.
TEST_F(DownloaderProjectTest, UninstallBrokenFilesBox)
{
  wrapper->uninstall(none(), rec("done", false), none());
  ZedStrings files({"1", "2", "3", "4", "5", "6", "7"});
  wrapper->onBrokenFiles(&files);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].kind, MessageBoxKind::Error);
  EXPECT_EQ(boxes[0].text, "Could not remove:\n\n1\n2\n3\n4\n5\nand 2 more\n");
  EXPECT_EQ(boxes[0].caption, "Uninstall");
  // A null list shows nothing; the download has no box.
  wrapper->onBrokenFiles(nullptr);
  wrapper->download(downloadCbs());
  wrapper->onBrokenFiles(&files);
  EXPECT_EQ(boxes.size(), 1u);
  wrapper->onUninstallDone();
  EXPECT_EQ(out(), "done;");
}

// The done reports take their closure: a second one logs the null line.
TEST_F(DownloaderProjectTest, SecondDownloadDoneLogsNull)
{
  wrapper->download(downloadCbs());
  wrapper->onDownloadDone();
  EXPECT_EQ(log.count("Trying to call NULL script callback!"), 0u);
  wrapper->onDownloadDone();
  EXPECT_EQ(out(), "done;");
  EXPECT_EQ(log.count("Trying to call NULL script callback!"), 1u);
  EXPECT_TRUE(log.has("Downloading done"));
}

// The errors: the closure with the code, once; a continuation learns of the failure.
TEST_F(DownloaderProjectTest, ErrorReport)
{
  wrapper->download(downloadCbs());
  wrapper->onError(ZE2_ERROR_SPACE);
  wrapper->onError(ZE2_ERROR_DISK);
  EXPECT_EQ(out(), "error 2;");
  EXPECT_TRUE(log.has("An error 5 occured"));
  EXPECT_EQ(log.count("Trying to call NULL script callback!"), 0u);
}

// Purify: a function without parameters is called without arguments, one with a parameter gets true; a value that
// is no closure keeps both roles.
TEST_F(DownloaderProjectTest, PurifyParameterCount)
{
  const char *masks[] = {"*.tmp"};
  wrapper->purify(rec("plain", false), masks, 1, nullptr, 0);
  wrapper->onPurifyDone();
  wrapper->purify(rec("result"), masks, 1, nullptr, 0);
  wrapper->purify(eval("\"text\""), masks, 1, nullptr, 0);
  wrapper->onPurifyDone();
  wrapper->onPurifyDone();
  EXPECT_EQ(out(), "plain;result true;");
  EXPECT_EQ(log.count("Trying to call NULL script callback!"), 1u);
}

// Seed empties every role before it keeps the network status.
TEST_F(DownloaderProjectTest, SeedEmptiesEveryRole)
{
  wrapper->download(downloadCbs());
  wrapper->seed(net());
  wrapper->onProjectState(6, 0);
  wrapper->onProgress(5);
  wrapper->onPackComplete("hq");
  wrapper->onError(1);
  Zenmo2DownloaderNetStatus status;
  wrapper->onNetworkStatus(&status);
  drain();
  EXPECT_EQ(out(), "net;");
}

// The files of a manifest update: the folder joined with each name, then the event; a null list empties them.
TEST_F(DownloaderProjectTest, OldZepUpdateFiles)
{
  ZedStrings files({"a.txt", "b/c.dds"});
  wrapper->onOldZepUpdateFiles(&files);
  EXPECT_TRUE(wrapper->updateFilesEvent.check());
  EXPECT_EQ(wrapper->updateFiles,
            (std::set<ZePath>{ZePath::combine(folder, "a.txt"), ZePath::combine(folder, "b/c.dds")}));
  wrapper->onOldZepUpdateFiles(nullptr);
  EXPECT_TRUE(wrapper->updateFiles.empty());
}

// A project that reports state 0 after some polls: the shutdown returns at once, asks nothing and leaves no
// closure; one already idle is only stopped.
TEST_F(DownloaderProjectTest, ShutdownReachesIdle)
{
  wrapper->download(downloadCbs());
  ze.state = ZE2_STATE_DOWNLOADING;
  for (int s : {5, 0}) ze.reports.push_back([s](IZenmo2DownloaderProjectCB &cb) { cb.onProjectState(s, 0); });
  ze.take();
  wrapper->shutdown();
  EXPECT_EQ(ze.take(), Lines{"stop"});
  EXPECT_TRUE(boxes.empty());
  EXPECT_TRUE(wrapper->stoppedEvent.check());
  drain();
  EXPECT_EQ(out(), "");
  ze.state = ZE2_STATE_UNKNOWN;
  const int polls = ze.polls;
  wrapper->shutdown();
  EXPECT_EQ(ze.take(), Lines{"stop"});
  EXPECT_EQ(ze.polls, polls);
}

// A project that never reports state 0: the shutdown gives up after its wait (60 s unless set; 5 s here) of
// polling that sleeps between polls, forgets the exit program, counts the time-out and asks, the watchdog paused
// while it asks; Yes requests the restart.
TEST_F(DownloaderProjectTest, ShutdownTimesOutAndAsks)
{
  EXPECT_EQ(wrapper->shutdownWaitMs, 60000u);
  wrapper->shutdownWaitMs = 5000;
  ZeWatchdog dog(30);
  watchdog = &dog;
  run_path_on_exit = "/bin/game";
  run_params_on_exit = "-fast";
  restart_app_request = false;
  boxAnswer = true;
  wrapper->download(downloadCbs());
  ze.state = ZE2_STATE_DOWNLOADING;
  const double cpuStart = cpu_seconds();
  const int start = get_time_msec();
  wrapper->shutdown();
  const int elapsed = get_time_msec() - start;
  const double cpu = cpu_seconds() - cpuStart;
  watchdog = nullptr;
  EXPECT_GE(elapsed, 5000);
  EXPECT_LT(elapsed, 35000);
  EXPECT_LT(cpu, 1.0) << "a poll loop without sleeps would take the whole 5 s";
  EXPECT_GT(ze.polls, 50) << "at least one poll every 100 ms";
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].kind, MessageBoxKind::Question);
  EXPECT_EQ(boxes[0].text, "The download did not stop.");
  EXPECT_EQ(boxes[0].caption, "Stop");
  EXPECT_FALSE(boxes[0].watchdogArmed);
  EXPECT_TRUE(dog.enabledEvent.check());
  EXPECT_STREQ(run_path_on_exit.str(), "");
  EXPECT_STREQ(run_params_on_exit.str(), "");
  EXPECT_TRUE(log.has("Stat error=1, error=timeout_shutdown"));
  EXPECT_TRUE(restart_app_request);
  restart_app_request = false;
}

// The registry: with no projects all are done; a folder with a trailing "/" is the same project; polls go in key
// order; the shutdown counts exit after the projects.
TEST(DownloaderProjectMgr, Registry)
{
  EXPECT_TRUE(proj_mgr.allProjectsAreDone());
  RecordingDownloader downloader;
  IZenmo2Downloader *previous = std::exchange(zeload, &downloader);
  RecordingZeProject b, a;
  Lines order;
  b.reports.push_back([&](IZenmo2DownloaderProjectCB &) { order.push_back("b"); });
  a.reports.push_back([&](IZenmo2DownloaderProjectCB &) { order.push_back("a"); });
  downloader.registered = &b;
  DownloaderProject *pb = proj_mgr.getProject("b", "/games/x");
  b.cb = pb;
  downloader.registered = &a;
  DownloaderProject *pa = proj_mgr.getProject("a", "/games/x/");
  a.cb = pa;
  EXPECT_EQ(proj_mgr.getProject("a", "/games/x"), pa);
  EXPECT_EQ(proj_mgr.projectCount(), 2u);
  EXPECT_FALSE(proj_mgr.act());
  EXPECT_EQ(order, (Lines{"a", "b"}));
  EXPECT_TRUE(proj_mgr.allProjectsAreDone());
  a.state = ZE2_STATE_DOWNLOADING;
  EXPECT_FALSE(proj_mgr.allProjectsAreDone());
  a.state = ZE2_STATE_SEEDING;
  b.state = ZE2_STATE_DONE;
  EXPECT_TRUE(proj_mgr.allProjectsAreDone());
  proj_mgr.setSeedAfterDownload(true);
  EXPECT_TRUE(pa->getSeedAfterDownload());
  EXPECT_TRUE(pb->getSeedAfterDownload());
  LogCapture log;
  stat_sender.host = "127.0.0.1";
  stat_sender.init("test");
  a.state = b.state = ZE2_STATE_UNKNOWN;
  proj_mgr.shutdown();
  EXPECT_EQ(a.take().back(), "stop");
  EXPECT_EQ(b.take().back(), "stop");
  EXPECT_TRUE(log.has("Stat exit=1"));
  zeload = previous;
}

// The report of a manifest view: files inside an archive left out, "\\" written as "/", tags only where there are
// some, the status counts logged in status order; the view is released.
TEST_F(DownloaderProjectTest, ReportFromView)
{
  ze.files = {zep_file("b\\x.dds", 7, IZenmo2ZepFile::STATUS_BROKEN, {"pack_hq", "tex"}),
              zep_file("a.txt", 5, IZenmo2ZepFile::STATUS_COMPLETE),
              zep_file("in/one.txt", 3, IZenmo2ZepFile::STATUS_COMPLETE, {}, 1),
              zep_file("c.txt", 1LL << 33, IZenmo2ZepFile::STATUS_COMPLETE, {"bin"})};
  wrapper->saveFilesStatusBlk();
  EXPECT_EQ(ze.freed, 1);
  const std::string path = gameDir.path() + "/content/game.blk";
  EXPECT_EQ(wrapper->filesStatusPath().str(), path);
  std::string missing;
  EXPECT_TRUE(in_order(log.lines(), {path + " saved", "2 files with status 1", "1 files with status 3"}, missing))
      << missing << "\n"
      << log.all();
  DataBlock blk;
  ASSERT_TRUE(blk.load(path.c_str()));
  ASSERT_EQ(blk.blockCount(), 3u);
  const char *paths[] = {"b/x.dds", "a.txt", "c.txt"};
  const int64_t sizes[] = {7, 5, 1LL << 33};
  const int statuses[] = {3, 1, 1};
  const std::vector<std::vector<std::string>> tags = {{"pack_hq", "tex"}, {}, {"bin"}};
  for (unsigned i = 0; i < 3; i++)
  {
    const DataBlock *file = blk.getBlock(i);
    EXPECT_STREQ(file->getBlockName(), "file");
    EXPECT_STREQ(file->getStr("path", ""), paths[i]);
    EXPECT_EQ(file->getInt64("size", 0), sizes[i]);
    EXPECT_EQ(file->getInt("status", 0), statuses[i]);
    const DataBlock *list = file->getBlockByName(file->getNameId("tags"));
    ASSERT_EQ(list != nullptr, !tags[i].empty()) << i;
    std::vector<std::string> got;
    for (unsigned p = 0; list && p < list->paramCount(); p++) got.push_back(list->getStr(p));
    EXPECT_EQ(got, tags[i]);
  }
  EXPECT_FALSE(ZeFs::fileExists(ZePath(path + ".tmp")));
}

// Without a manifest view nothing is written.
TEST_F(DownloaderProjectTest, ReportWithoutView)
{
  wrapper->saveFilesStatusBlk();
  EXPECT_TRUE(log.has("Couldn't get .zep status for project game"));
  EXPECT_FALSE(ZeFs::fileExists(wrapper->filesStatusPath()));
}

// A content/ folder that is a link out of the game folder takes no report: nothing appears where it leads, and no
// save is logged.
TEST_F(DownloaderProjectTest, ReportRefusedThroughALinkOut)
{
  ze.files = {zep_file("a.txt", 5, IZenmo2ZepFile::STATUS_COMPLETE)};
  TempDir outside;
  ASSERT_EQ(symlink(outside.path().c_str(), (gameDir.path() + "/content").c_str()), 0) << strerror(errno);
  wrapper->saveFilesStatusBlk();
  EXPECT_EQ(run_command("ls -A " + shell_quote(outside.path())), "");
  EXPECT_FALSE(log.has(" saved")) << log.all();
}

// 1,000 pack completions in one pass write the report once, at the pass's delayed actions; update writes at once,
// and the shutdown writes one still waiting.
TEST_F(DownloaderProjectTest, ReportCoalescedPerPass)
{
  ze.files = {zep_file("a.txt", 5, IZenmo2ZepFile::STATUS_COMPLETE)};
  const std::string saved = gameDir.path() + "/content/game.blk saved";
  wrapper->download(downloadCbs());
  for (int i = 0; i < 1000; i++) ze.reports.push_back([](IZenmo2DownloaderProjectCB &cb) { cb.onPackComplete("hq"); });
  deliver();
  EXPECT_EQ(log.count(saved), 0u);
  perform_delayed_actions();
  EXPECT_EQ(log.count(saved), 1u);
  perform_delayed_actions();
  EXPECT_EQ(log.count(saved), 1u);
  wrapper->onDownloadDone();
  wrapper->update(downloadCbs());
  EXPECT_EQ(log.count(saved), 2u);
  // Written since it was asked for: the pass writes nothing more.
  perform_delayed_actions();
  EXPECT_EQ(log.count(saved), 2u);
  EXPECT_EQ(out().size(), 1000 * strlen("pack hq;") + strlen("done;"));
  // One still waiting at the shutdown is written by it, since no pass follows.
  wrapper->onPackComplete("voice");
  wrapper->shutdown();
  EXPECT_EQ(log.count(saved), 3u);
  perform_delayed_actions();
  EXPECT_EQ(log.count(saved), 3u);
}

namespace
{
std::vector<std::string> events;

void record_event(const char *name, const sqeventbus::JsonVariant &payload, const char *source, bool)
{
  Json::StreamWriterBuilder compact;
  compact["indentation"] = "";
  const Json::Value *json = std::get_if<Json::Value>(&payload);
  events.push_back(std::string(name) + " " + (json ? Json::writeString(compact, *json) : "?") + " " + source);
}

// The wrapper's manifest with the sections "ui" (two files) and "zz", and a file manager to mount them into.
class ZipSectionsTest : public DownloaderProjectTest
{
protected:
  void SetUp() override
  {
    DownloaderProjectTest::SetUp();
    ze.zepPath = write_zep_with_sections(gameDir, {{"ui", {{"a.txt", "A"}, {"b/c.txt", "C"}}}, {"zz", {{"z", "Z"}}}});
    previousManager = std::exchange(file_manager, &files);
    events.clear();
    sqeventbus::set_native_event_handler(record_event);
  }
  void TearDown() override
  {
    sqeventbus::set_native_event_handler(nullptr);
    file_manager = previousManager;
    DownloaderProjectTest::TearDown();
  }

  FileManager files{true, true};
  FileManager *previousManager = nullptr;
};
} // namespace

// An event-name section is mounted and announced with its files; a section the manifest lacks is announced as not
// mounted with no files; the events come in section-name order from "native".
TEST_F(ZipSectionsTest, EventsForFoundAndMissing)
{
  wrapper->addZepSectionHolder("ui", "skin/", eval("\"onUi\""), false);
  wrapper->addZepSectionHolder("missing", "m/", eval("\"onMissing\""), false);
  EXPECT_TRUE(wrapper->tryHandleZipSections());
  EXPECT_EQ(events, (Lines{R"(onMissing {"files":[],"mounted":false} native)",
                           R"(onUi {"files":["skin/a.txt","skin/b/c.txt"],"mounted":true} native)"}));
  EXPECT_NE(files.getFileHandle("skin/b/c.txt"), nullptr);
  EXPECT_EQ(files.getFileHandle("m/z"), nullptr);
  // Every call mounts again.
  EXPECT_TRUE(wrapper->tryHandleZipSections());
  EXPECT_EQ(events.size(), 4u);
}

// A closure hears of its section through a unique queued callback; registering a section again replaces the
// earlier handler; a section that fails its signature check is not mounted.
TEST_F(ZipSectionsTest, ClosuresReplacedAndRefused)
{
  wrapper->addZepSectionHolder("ui", "skin/", rec("first"), false);
  wrapper->addZepSectionHolder("ui", "skin/", rec("second"), false);
  wrapper->addZepSectionHolder("zz", "z/", rec("signed"), true);
  EXPECT_TRUE(wrapper->tryHandleZipSections());
  EXPECT_EQ(out(), "");
  drain();
  EXPECT_EQ(out(), "second true;signed false;");
  EXPECT_EQ(files.getFileHandle("z/z"), nullptr);
  EXPECT_TRUE(events.empty());
  // The shutdown forgets the registrations.
  wrapper->shutdown();
  EXPECT_FALSE(wrapper->tryHandleZipSections());
}

// Nothing registered, or no manifest file: false, and nobody hears anything.
TEST_F(ZipSectionsTest, NeedRegistrationAndManifest)
{
  EXPECT_FALSE(wrapper->tryHandleZipSections());
  wrapper->addZepSectionHolder("ui", "skin/", eval("\"onUi\""), false);
  ze.zepPath = gameDir / "none.zep";
  EXPECT_FALSE(wrapper->tryHandleZipSections());
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(files.getFileHandle("skin/a.txt"), nullptr);
}

// A manifest listing more files than a data block can hold writes no report (and no block is refused).
TEST_F(DownloaderProjectTest, ReportBeyondTheBlockLimit)
{
  ze.files.assign(DataBlock::maxBlocksCount + 1, zep_file("a.txt", 1, IZenmo2ZepFile::STATUS_COMPLETE));
  wrapper->saveFilesStatusBlk();
  EXPECT_TRUE(log.has("Too many files for the status report of project game"));
  EXPECT_EQ(log.count("reaches limit"), 0u);
  EXPECT_FALSE(ZeFs::fileExists(wrapper->filesStatusPath()));
  EXPECT_EQ(ze.freed, 1);
  ze.files.resize(DataBlock::maxBlocksCount);
  wrapper->saveFilesStatusBlk();
  EXPECT_TRUE(ZeFs::fileExists(wrapper->filesStatusPath()));
}
