// Tests of the download action, run in a network namespace of their own (see inNetns.sh): its set-up, the state
// mapping and the handlers over events pushed onto its queue, the bounded waits, and real downloads from loopback
// swarms with the stop, the resume file, the seed pool and the download limit.
#include "zedDiskTestUtil.h"
#include "zedTestActions.h"
#include "zepTestUtil.h"

#include <zeload/zedDownload.h>
#include <zeload/zedDownloadStats.h>
#include <zeload/zedLoader.h>
#include <zeload/zedResume.h>
#include <zeload/zedUtils.h>
#include <zenmo2/zeFs.h>

#include <kor_testProcesses.h>
#include <kor_testSupport.h>
#include <testUtil.h>

#include <gtest/gtest.h>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace lt = libtorrent;

extern "C" const char *__tsan_default_suppressions()
{
  return "called_from_lib:libtorrent-rasterbar.so\nrace:libtorrent\n";
}

namespace
{
#define SKIP_WITHOUT_NAMESPACE()                                                                                       \
  if (const std::string why = network_beyond_loopback(); !why.empty()) GTEST_SKIP() << why

// The writer lists the files in path order: a.bin, both/x.dat, maps/m1.map, maps/m2.map.
const char *const PACKED = R"({"project": "game", "zepFileVersion": "7", "pieceLength": 16384, "files": [
    {"path": "a.bin", "size": 20000, "seed": 1},
    {"path": "maps/m1.map", "size": 3000, "seed": 2},
    {"path": "maps/m2.map", "size": 4000, "seed": 3},
    {"path": "both/x.dat", "size": 100, "seed": 4}],
  "tags": {"pack_maps": {"": ["maps/*", "both/*"]}, "pack_hd": {"": ["both/*"]}}})";

// A project over `dir`/"game" holding the manifest, with a recording client, and a download action set up on it.
struct Fixture
{
  explicit Fixture(const std::string &description) : game(dir / "game")
  {
    dir.write("game/.keep", "");
    write_zep(description, game + "/game.zep");
    project = std::make_unique<ZedProject>(loader, "game", ZePath(game), &client);
    action = std::make_unique<ZedProject::Download>(*project, loader.storage);
  }
  ~Fixture()
  {
    action.reset();
    project.reset();
  }
  std::vector<std::string> events()
  {
    std::vector<std::string> all = client.snapshot();
    all.erase(all.begin()); // the construction's "state 0 0"
    return all;
  }
  // The storage with every manifest file complete in the game folder (with its size), as a torrent that finished
  // leaves it.
  void placeFiles()
  {
    LtDisk &disk = *project->disk;
    disk.init(4, project->ltEvents.get());
    for (size_t i = 0; i < project->zep.files.size(); i++)
    {
      const ZedZep::File &file = project->zep.files[i];
      write_file(game + "/" + file.path.str(), std::string(size_t(file.size), 'x'));
      disk.filesComplete.set(i);
    }
  }

  TempDir dir;
  std::string game;
  ZedLoader loader{ZePath()}; // without the file database
  RecordingClient client;
  std::unique_ptr<ZedProject> project;
  std::unique_ptr<ZedProject::Download> action;
};

TEST(DownloadSetUpTest, MembersAndPackLists)
{
  Fixture f(PACKED);
  ZedProject::Download &a = *f.action;
  EXPECT_EQ(a.name, "Files download");
  EXPECT_EQ(a.cast(ZED_TYPE_DOWNLOAD), &a);
  EXPECT_EQ(a.cast(ZED_TYPE_POLL_PROGRESS), nullptr);
  EXPECT_FALSE(a.seedOnly || a.finishHandled || a.downloadStarted || a.torrentCompletePending || a.checkInitialState ||
               a.restartTorrent || a.allTrackersAdded);
  EXPECT_EQ(a.unpackErrorCode, 6);
  EXPECT_EQ(a.getResumeStatus(), 1);
  EXPECT_EQ(a.getPeersInfo(), nullptr);
  EXPECT_FALSE(a.isPaused());
  ASSERT_TRUE(a.init());
  ASSERT_TRUE(a.torrentInfo);
  EXPECT_EQ(a.fileStorage.num_pieces(), a.torrentInfo->num_pieces());
  EXPECT_EQ(a.fileStorage.num_files(), a.torrentInfo->files().num_files());
  EXPECT_EQ(a.fileStorage.file_path(lt::file_index_t(0)), "game/a.bin") << "the game folder's name in front";
  EXPECT_EQ(&a.fileStorage.files(), &a.torrentInfo->orig_files()) << "a view, no copy";
  // Resume data built over the view maps each storage file to its path under the game folder.
  lt::entry resume;
  ZedBitset wanted;
  wanted.resize(f.project->zep.files.size());
  ZeEvent stop;
  ASSERT_TRUE(zed_create_lt_resume_entry(resume, f.project->gameFolder, *a.torrentInfo, a.fileStorage, wanted,
                                         ZedBitset(), stop, nullptr));
  const lt::entry::list_type &mapped = resume["mapped_files"].list();
  ASSERT_EQ(mapped.size(), size_t(a.fileStorage.num_files()));
  for (lt::file_index_t i : a.fileStorage.file_range())
    EXPECT_EQ(mapped[size_t(static_cast<int>(i))].string(), a.fileStorage.file_path(i));
  using Lists = std::map<std::string, std::vector<size_t>, ZeStrILess>;
  EXPECT_EQ(a.packFiles, (Lists{{"-", {0}}, {"hd", {1}}, {"maps", {1, 2, 3}}})) << "a file of two packs in both";
  EXPECT_GE(a.packFiles["maps"].capacity(), 4u) << "room for every file";
  EXPECT_EQ(a.zepIdxToStorageIdx(1), 2u) << "a pad after a.bin";
  EXPECT_EQ(a.storageIdxToZepIdx(2), 1u);
}

TEST(DownloadSetUpTest, RefusedManifests)
{
  struct Case
  {
    const char *name, *description, *log;
  };
  const Case cases[] = {
      {"no version", R"({"project": "game", "zepFileVersion": "", "files": [{"path": "a", "content": "x"}]})",
       "Couldn't get project or version from "},
      {"no project", R"({"project": "", "files": [{"path": "a", "content": "x"}]})",
       "Couldn't get project or version from "},
  };
  for (const Case &c : cases)
  {
    Fixture f(c.description);
    LogCapture log;
    EXPECT_FALSE(f.action->init()) << c.name;
    EXPECT_TRUE(log.contains(c.log)) << c.name;
  }
}

TEST(DownloadSetUpTest, ExtraRequestedFilesAndPackRequests)
{
  Fixture f(PACKED);
  ZedProject &p = *f.project;
  TempDir packs, cache;
  p.packsFolder = ZePath(packs.path());
  p.cacheFolder = ZePath(cache.path());
  ASSERT_TRUE(f.action->init());
  ZedProject::Download &a = *f.action;
  EXPECT_FALSE(a.addAdditionalFiles(nullptr)) << "nothing requested";
  a.filesOfInterest.clearAll();
  a.filesOfInterest.set(0);
  a.filesOfInterest.set(3);
  p.additionalFiles = {ZePath(std::string("maps/m1.map")), ZePath(std::string("both/x.dat"))};
  LogCapture log;
  ZedBitset marked;
  ASSERT_TRUE(a.addAdditionalFiles(&marked));
  EXPECT_TRUE(marked.test(1) && marked.test(2) && !marked.test(0) && !marked.test(3));
  EXPECT_TRUE(a.filesOfInterest.test(1) && a.filesOfInterest.test(2));
  EXPECT_EQ(p.zep.files[2].extraDownload, 2);
  EXPECT_TRUE(log.contains("Additional download maps/m1.map"));
  EXPECT_TRUE(file_exists(cache / "maps/m1.map")) << "an empty file in the cache";
  EXPECT_EQ(read_file(packs / "maps.rq2"), "1") << "every file of maps is requested now";
  EXPECT_FALSE(file_exists(packs / "maps.rqp")) << "the partial request is deleted";
  EXPECT_TRUE(log.contains("maps.rq2 created because all pack files are requested"));
  EXPECT_EQ(read_file(packs / "hd.rq2"), "1");

  // A pack that stays partly unselected keeps only its partial request.
  Fixture g(PACKED);
  g.project->packsFolder = ZePath(packs.path() + "/2");
  ASSERT_TRUE(g.action->init());
  g.action->filesOfInterest.clearAll();
  g.project->additionalFiles = {ZePath(std::string("maps/m1.map"))};
  ASSERT_TRUE(g.action->addAdditionalFiles(nullptr));
  EXPECT_EQ(read_file(packs / "2/maps.rqp"), "1");
  EXPECT_FALSE(file_exists(packs / "2/maps.rq2"));
}

TEST(DownloadSetUpTest, PreparationMarksUnselectedFilesWithoutProgress)
{
  Fixture f(PACKED);
  ASSERT_TRUE(f.action->init());
  f.action->prepareToDownload();
  EXPECT_EQ(f.project->zep.files[1].status, IZenmo2ZepFile::STATUS_SKIPPED) << "packs are not enabled";
  EXPECT_NE(f.project->zep.files[0].status, IZenmo2ZepFile::STATUS_SKIPPED);
  EXPECT_TRUE(f.events().empty()) << "no progress without a copy";
}

TEST(DownloadSetUpTest, StopBeforeTheLoopOnlyStops)
{
  Fixture f(PACKED);
  ASSERT_TRUE(f.action->init());
  f.action->stopEvent.set();
  f.action->action();
  EXPECT_EQ(f.events(), (std::vector<std::string>{"terminated", "state 0 0"})) << "no state report, no torrent";
  EXPECT_FALSE(f.loader.session) << "no session was made";
}

// The state mapping and the handlers, over events pushed onto the action's queue (no torrent).
TEST(DownloadAlertsTest, StateMapping)
{
  using Steps = std::vector<std::pair<int, int>>; // (new, previous)
  struct Case
  {
    const char *name;
    bool seedOnly;
    Steps steps;
    std::vector<std::string> expected;
  };
  // Packs are not enabled; the files of no pack, complete in the storage, are reported after the seeding state.
  const std::vector<std::string> complete = {"file a.bin", "progress 100", "done"};
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail)
  {
    head.insert(head.end(), complete.begin(), complete.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const Case cases[] = {
      {"checking, then preparing for 7", false, {{1, 7}, {7, 1}}, {"state 1 0", "state 2 1"}},
      {"metadata counts as downloading", false, {{2, 0}}, {"state 4 0"}},
      {"finished without a download completes at once",
       false,
       {{4, 1}},
       with({}, {"state 6 0", "pack -", "state 5 6"})},
      {"a second finished state reports nothing",
       false,
       {{4, 1}, {4, 5}},
       with({}, {"state 6 0", "pack -", "state 5 6"})},
      {"straight to seeding is finished first",
       false,
       {{3, 1}, {5, 3}},
       with({"to download", "size 0 0", "state 4 0", "progress 100"}, {"state 6 4", "pack -", "state 5 6"})},
      {"seeding only: 5 then 6, no completion",
       true,
       {{3, 1}, {4, 3}, {5, 4}},
       {"progress 100", "state 5 0", "state 6 5"}},
  };
  for (const Case &c : cases)
  {
    Fixture f(PACKED);
    ASSERT_TRUE(f.action->init());
    f.placeFiles();
    f.action->seedOnly = c.seedOnly;
    for (auto [state, previous] : c.steps)
    {
      LtEvent event(lt::state_changed_alert::alert_type, state);
      event.previous = previous;
      f.project->ltEvents->push(event);
    }
    f.action->handleLtAlerts();
    EXPECT_EQ(f.events(), c.expected) << c.name;
    EXPECT_FALSE(file_exists(f.game + "/game.zep.update")) << c.name << ": an empty list writes nothing";
  }
}

TEST(DownloadCompletionTest, ErrorMetrics)
{
  Fixture f(PACKED);
  std::atomic<bool> statsd{false};
  ZedDownloadStats stats(statsd);
  f.action->stats = &stats;
  LogCapture log;
  for (int code : {9, -1, 2, 2}) f.action->onError(code);
  EXPECT_TRUE(log.contains("Error code 9 is out of metrics name range"));
  EXPECT_TRUE(log.contains("Error code -1 is out of metrics name range"));
  EXPECT_TRUE(log.contains("Stat error=1, error=metric_lost"));
  EXPECT_TRUE(log.contains("Stat error=1, error=space"));
  EXPECT_EQ(f.events(), (std::vector<std::string>{"error 9", "error -1", "error 2"})) << "a repeated code once";
  f.action->stats = nullptr;
}

TEST(DownloadCompletionTest, PacksAndTheTorrent)
{
  Fixture f(PACKED);
  ZedProject &p = *f.project;
  TempDir packs;
  p.packsFolder = ZePath(packs.path());
  p.enabledPacks = {"maps", "hd", "gone"};
  packs.write("gone.ver", "6");
  packs.write("hd.ver", "6");
  f.dir.write("game/game.zep.update", "le");
  ZedProject::Download &a = *f.action;
  ASSERT_TRUE(a.init());
  f.placeFiles();
  a.filesOfInterest.clear(3); // maps/m2.map

  LogCapture log;
  a.torrentCompletePending = true;
  a.packsAwaitingFlush = {"maps"};
  a.cacheFlushedAction();
  EXPECT_EQ(f.events(), (std::vector<std::string>{"file both/x.dat", "file maps/m1.map", "file maps/m2.map",
                                                  "file a.bin", "progress 100", "done", "state 6 0", "pack maps"}))
      << "the completing pass: pack files, final steps, seeding, then the pack";
  EXPECT_EQ(read_file(packs / "maps.ver"), "7") << "the version with no line end";
  EXPECT_EQ(read_file(packs / "hd.ver"), "7") << "an enabled pack of the manifest";
  EXPECT_FALSE(file_exists(packs / "gone.ver"));
  EXPECT_TRUE(log.contains("Pack gone isn't presented in " + f.game + "/game.zep"));
  EXPECT_FALSE(file_exists(f.game + "/game.zep.update"));
  EXPECT_EQ(a.completedPacks, (std::set<std::string, ZeStrILess>{"maps"}));
  EXPECT_EQ(p.zep.files[3].status, IZenmo2ZepFile::STATUS_SKIPPED) << "reported with its pack, then not of interest";

  f.client.clear();
  EXPECT_TRUE(a.packCompleteAction("-"));
  EXPECT_FALSE(file_exists(packs / "-.ver")) << "no version file for the files of no pack";
  a.packsDoneDuringFlush = {"hd"};
  a.cacheFlushedAction();
  EXPECT_TRUE(log.contains("1 packs was done during cache flush: hd"));
  EXPECT_TRUE(log.contains("Need to flush cache due to pack complete during previous cache flush"));
  EXPECT_EQ(a.packsAwaitingFlush, (std::set<std::string, ZeStrILess>{"hd"})) << "waiting for the second flush";
}

// A finish that finds files complete whose reports have not come yet (their pieces passed at the finish, as after a
// check): they join the final pass, and their packs are reported after the seeding state.
TEST(DownloadCompletionTest, FilesCompletedByTheFinishReportTheirPacks)
{
  Fixture f(PACKED);
  f.project->enablePack("maps");
  ZedProject::Download &a = *f.action;
  ASSERT_TRUE(a.init());
  f.placeFiles();
  LtEvent finished(lt::state_changed_alert::alert_type, lt::torrent_status::finished);
  finished.previous = lt::torrent_status::checking_files;
  f.project->ltEvents->push(finished);
  a.handleLtAlerts();
  std::vector<std::string> events = f.events();
  const auto seeding = std::find(events.begin(), events.end(), "state 6 0");
  ASSERT_NE(seeding, events.end()) << ::testing::PrintToString(events);
  EXPECT_EQ(std::vector<std::string>(seeding + 1, events.end()),
            (std::vector<std::string>{"pack -", "pack hd", "pack maps", "state 5 6"}))
      << ::testing::PrintToString(events);
}

// A finish over a file whose size on disk is not the manifest's (cut, or grown past its last piece after its check)
// ends in the disk error naming it, never done.
TEST(DownloadCompletionTest, AFileOfAnotherSizeIsNeverDone)
{
  for (const char *change : {"-1", "+1"})
  {
    SCOPED_TRACE(change);
    Fixture f(PACKED);
    ZedProject::Download &a = *f.action;
    ASSERT_TRUE(a.init());
    f.placeFiles();
    run_command("truncate -s " + std::string(change) + " " + shell_quote(f.game + "/a.bin"));
    LtEvent finished(lt::state_changed_alert::alert_type, lt::torrent_status::finished);
    finished.previous = lt::torrent_status::checking_files;
    f.project->ltEvents->push(finished);
    LogCapture log;
    a.handleLtAlerts();
    const std::vector<std::string> events = f.events();
    EXPECT_NE(std::find(events.begin(), events.end(), "error 5"), events.end()) << ::testing::PrintToString(events);
    EXPECT_EQ(std::find(events.begin(), events.end(), "done"), events.end());
    EXPECT_EQ(std::string(f.project->getErrorDesc()), f.game + "/a.bin");
    EXPECT_TRUE(log.contains("File a.bin has ")) << "the sizes logged";
  }
}

TEST(DownloadAlertsTest, HandlersAndTheStop)
{
  Fixture f(PACKED);
  ZedProject::Download &a = *f.action;
  ASSERT_TRUE(a.init());
  f.project->ltEvents->push(LtEvent(lt::torrent_resumed_alert::alert_type));
  f.project->ltEvents->push(LtEvent(lt::torrent_paused_alert::alert_type));
  LtEvent rejected(lt::fastresume_rejected_alert::alert_type);
  rejected.text = "mismatching file size";
  f.project->ltEvents->push(rejected);
  LogCapture log;
  a.handleLtAlerts();
  EXPECT_TRUE(a.torrentResumedEvent.check() && a.pauseDoneEvent.check());
  EXPECT_TRUE(a.restartTorrent);
  EXPECT_TRUE(log.contains("Resume info rejected due to: mismatching file size"));
  EXPECT_EQ(f.events(), (std::vector<std::string>{"unpaused", "paused"}));

  // Until the restart, the refused torrent's reports but its removal are ignored.
  f.client.clear();
  f.project->ltEvents->push(LtEvent(lt::state_changed_alert::alert_type, lt::torrent_status::finished));
  f.project->ltEvents->push(LtEvent(lt::torrent_paused_alert::alert_type));
  f.project->ltEvents->push(LtEvent(lt::torrent_removed_alert::alert_type));
  a.handleLtAlerts();
  EXPECT_TRUE(a.torrentRemovedEvent.check());
  EXPECT_EQ(f.client.snapshot(), std::vector<std::string>{});
  a.restartTorrent = false;
  a.torrentRemovedEvent.reset();

  a.stopEvent.set();
  f.project->ltEvents->push(LtEvent(lt::state_changed_alert::alert_type, 3));
  f.project->ltEvents->push(LtEvent(lt::torrent_removed_alert::alert_type));
  f.project->ltEvents->push(LtEvent(lt::torrent_paused_alert::alert_type));
  a.handleLtAlerts();
  EXPECT_TRUE(log.contains("LT message skipped due to action stop"));
  EXPECT_TRUE(a.torrentRemovedEvent.check()) << "handled while stopping";
  EXPECT_EQ(f.client.snapshot(), (std::vector<std::string>{"paused"}));
}

TEST(DownloadAlertsTest, FileErrors)
{
  for (auto [value, code] : {std::pair{28, 2}, std::pair{5, 5}, std::pair{13, 5}})
  {
    Fixture f(PACKED);
    ASSERT_TRUE(f.action->init());
    LtEvent event(lt::file_error_alert::alert_type);
    event.error = value;
    event.text = f.game + "/a.bin";
    f.project->ltEvents->push(event);
    f.action->handleLtAlerts();
    EXPECT_EQ(f.events(), (std::vector<std::string>{"error " + std::to_string(code)})) << value;
    EXPECT_EQ(f.project->errorDesc, f.game + "/a.bin");
    EXPECT_TRUE(f.action->stopEvent.check() && f.action->resumeDataEvent.check() && f.action->pauseDoneEvent.check());
  }
}

TEST(DownloadAlertsTest, WaitsAreBoundedOnlyWhileStopping)
{
  Fixture f(PACKED);
  ZedProject::Download &a = *f.action;
  ZeEvent never;
  a.stopEvent.set();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(a.waitLtAlert(never, a.waitLimit()));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(ms, 5000);
  EXPECT_LT(ms, 5100 + 2000) << "given up within a tick (and a loaded machine's slack)";

  a.stopEvent.reset();
  ZeEvent answer;
  std::atomic<bool> returned{false};
  std::thread waiter([&] { returned = a.waitLtAlert(answer, a.waitLimit()); });
  EXPECT_FALSE(answer.wait(10000)) << "nothing answers";
  EXPECT_FALSE(returned) << "still waiting after 10 s";
  answer.set();
  waiter.join();
  EXPECT_TRUE(returned);
}

TEST(DownloadPeersTest, RecordsFromEnginePeers)
{
  lt::peer_info info;
  lt::address_v6::bytes_type bytes = {0xfe, 0x80, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc,
                                      0xde, 0xf0, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc};
  lt::address_v6 v6(bytes, 4294967295u);
  info.ip = lt::tcp::endpoint(v6, 6881);
  info.client = std::string(600, 'c');
  info.source = lt::peer_source_flags_t(0x1 | 0x8);
  info.flags = lt::peer_flags_t(0x2 | 0x20 | 0x400 | 0x8000);
  info.connection_type = lt::peer_info::standard_bittorrent;
  info.failcount = 3;
  info.send_quota = 100;
  info.download_rate_peak = 200;
  info.rtt = 30;
  Zenmo2DownloaderPeer peer;
  memset(&peer, 0x55, sizeof(peer));
  zed_fill_peer(info, peer);
  const std::string text = v6.to_string();
  ASSERT_GT(text.size(), 31u) << text;
  EXPECT_EQ(std::string(peer.address), text.substr(0, 31)) << "the zone kept, cut to 31";
  EXPECT_EQ(strlen(peer.client), 511u);
  EXPECT_EQ(peer.port, 6881u);
  EXPECT_TRUE(peer.fromTracker && peer.fromLsd && !peer.fromDht && !peer.fromPex && !peer.fromResumeData);
  EXPECT_TRUE(peer.choked && peer.connectedByUs && peer.seed && peer.holePunched);
  EXPECT_FALSE(peer.peerChoked || peer.queued || peer.connecting || peer.handshake || peer.onParole || peer.snubbed);
  EXPECT_EQ(peer.engineCounter, 3);
  EXPECT_EQ(peer.engineCounters[0], 100);
  EXPECT_EQ(peer.engineCounters[1], 200);
  EXPECT_EQ(peer.engineCounters[2], 30);
  const std::pair<lt::connection_type_t, int> kinds[] = {
      {lt::peer_info::standard_bittorrent, 0}, {lt::peer_info::web_seed, 2}, {lt::peer_info::http_seed, 3}};
  for (auto [type, kind] : kinds)
  {
    info.connection_type = type;
    zed_fill_peer(info, peer);
    EXPECT_EQ(peer.kind, kind);
  }
  info.connection_type = lt::peer_info::standard_bittorrent;
  info.flags |= lt::peer_info::utp_socket;
  zed_fill_peer(info, peer);
  EXPECT_EQ(peer.kind, 1);
  ZedPeersInfo list;
  list.add();
  EXPECT_EQ(list.at(list.count()), nullptr);
}

// A loopback swarm: the manifest's files below seedRoot/game seeded by python3-libtorrent, the manifest copied into
// the downloading project's game folder.
struct Swarm
{
  explicit Swarm(const std::string &description)
  {
    write_zep(description, seedRoot / "game.torrent", seedRoot / "game");
    game = dir / "game";
    run_command("mkdir -p " + shell_quote(game) + " && cp " + shell_quote(seedRoot / "game.torrent") + " " +
                shell_quote(game + "/game.zep"));
  }
  TempDir seedRoot, dir, work;
  std::string game;
};

// The log lines of the resume saves and the states, for a failure's message.
std::string resume_lines(LogCapture &log)
{
  std::string text;
  for (const std::string &line : log.redirected())
    if (line.find("esume") != std::string::npos || line.find("state") != std::string::npos ||
        line.find("Waited") != std::string::npos)
      text += line + "\n";
  return text;
}

std::string big_game(int megabytes)
{
  return R"({"project": "game", "zepFileVersion": "3", "pieceLength": 65536, "files": [
      {"path": "big.bin", "size": )" +
         std::to_string(megabytes * 1048576) + R"(, "seed": 9}, {"path": "small.txt", "content": "small"}]})";
}

TEST(DownloadSwarmTest, ManifestGameToCompletion)
{
  SKIP_WITHOUT_NAMESPACE();
  Swarm s(R"({"project": "game", "zepFileVersion": "2", "pieceLength": 32768, "files": [
      {"path": "a.bin", "size": 300000, "seed": 1}, {"path": "data/b.bin", "size": 65536, "seed": 2},
      {"path": "data/c.bin", "size": 77777, "seed": 3}]})");
  PythonSeed seed(s.work, s.seedRoot / "game.torrent", s.seedRoot.path());
  ASSERT_GT(seed.port, 0);
  ZedLoader loader{ZePath()};
  quiet(loader);
  loader.addPeer("127.0.0.1", seed.port);
  const char *trackers[] = {"http://127.0.0.1:1/announce", "http://127.0.0.1:2/announce"};
  loader.setTrackers(trackers, 2);
  RecordingClient client;
  LogCapture log;
  ZedProject project(loader, "game", ZePath(s.game), &client);
  project.download();
  ASSERT_TRUE(client.waitFor("done", 1, 120));
  EXPECT_TRUE(log.contains("Using global tracker http://127.0.0.1:1/announce") &&
              log.contains("Using global tracker http://127.0.0.1:2/announce"))
      << "without local trackers the ordinary ones at start";
  EXPECT_TRUE(same_files(s.seedRoot / "game", s.game));
  std::vector<std::string> events = client.snapshot();
  auto at = [&](const std::string &e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
  EXPECT_LT(at("state 1 2"), at("state 4 1"));
  EXPECT_LT(at("state 4 1"), at("done"));
  EXPECT_EQ(std::count(events.begin(), events.end(), "file data/b.bin"), 1);
  EXPECT_TRUE(log.contains("Forced peer 127.0.0.1:" + std::to_string(seed.port)));
  EXPECT_TRUE(log.contains("Total 3 files to update")) << "listed when the download began";
  EXPECT_FALSE(file_exists(s.game + "/game.zep.update")) << "the update list goes with the completion";
  EXPECT_TRUE(client.waitFor("state 6 5") || client.waitFor("state 6 4")) << "seeding at the end";
  project.connectPeers({{"127.0.0.1", 9}});
  EXPECT_FALSE(log.contains("Forced peer 127.0.0.1:9")) << "not while seeding";
  // A project that still shows downloading over a seeding torrent is completed by force at the sixth status check.
  client.clear();
  project.state = ZE2_STATE_DOWNLOADING;
  ASSERT_TRUE(client.waitFor("state 6 4"));
  EXPECT_TRUE(log.contains("Torrent is finished but we still treat it as downloading"));
  project.stop();
  ASSERT_TRUE(client.waitFor("terminated"));
  EXPECT_TRUE(log.contains("Torrent removed"));
}

TEST(DownloadSwarmTest, StopIsBoundedAndKeepsTheResumeFileAndTheSeeds)
{
  SKIP_WITHOUT_NAMESPACE();
  Swarm s(big_game(64));
  PythonSeed seed(s.work, s.seedRoot / "game.torrent", s.seedRoot.path());
  ASSERT_GT(seed.port, 0);
  ZedLoader loader{ZePath()};
  quiet(loader);
  limit_loopback(loader, 1048576);
  loader.addPeer("127.0.0.1", seed.port);
  loader.addHttpSeed("http://127.0.0.1:1/", 1); // refused: it stays listed and takes nothing
  LogCapture log;
  const uint32_t period = ZedProject::Download::resumeSavePeriodMs;
  ZedProject::Download::resumeSavePeriodMs = 2000;
  RecordingClient client;
  ZedProject project(loader, "game", ZePath(s.game), &client);
  project.download();
  ASSERT_TRUE(client.waitFor("state 4 1", 1, 60));
  EXPECT_EQ(loader.seeds.getFreeSeedId(1), ZedHttpSeeds::NO_SEED) << "the torrent holds the seed";
  // The seed checks its 64 MiB before it sends: the first bytes may take a while on a loaded machine.
  Zenmo2DownloaderNetStatus status;
  ASSERT_TRUE(wait_downloaded(project, 1, 60, status));
  const std::string resume = s.game + "/game.zep.resume";
  EXPECT_TRUE(wait_until(
      "the resume file saved while downloading", 30, [&] { return file_exists(resume); },
      [&] { return client.lastReports() + "; the log's resume lines:\n" + resume_lines(log); }, 50));
  ZedProject::Download::resumeSavePeriodMs = period;

  auto start = std::chrono::steady_clock::now();
  project.stop();
  ASSERT_TRUE(client.waitFor("terminated"));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LE(ms, 5000) << "a stop while downloading";
  int decoded = -1;
  run_command(std::string(SYSTEM_PYTHON) +
                  " -c 'import sys, libtorrent as lt; d = lt.bdecode(open(sys.argv[1], \"rb\").read()); "
                  "sys.exit(0 if d and b\"pieces\" in d else 1)' " +
                  shell_quote(resume),
              &decoded);
  EXPECT_EQ(decoded, 0) << "the resume file decodes; the log:\n" << resume_lines(log);
  EXPECT_NE(loader.seeds.getFreeSeedId(1), ZedHttpSeeds::NO_SEED) << "the seed is offered again";
}

// The peers a client sees, from its own thread while the download runs (under ThreadSanitizer with the label
// threads): a transmission peer over uTP with outgoing TCP off, then a web seed.
TEST(DownloadSwarmTest, PeerKindsFromTheClientThread)
{
  SKIP_WITHOUT_NAMESPACE();
  ASSERT_TRUE(have_program("transmission-cli"));
  struct Case
  {
    const char *name;
    bool utp;
    int kind;
  };
  for (const Case &c : {Case{"transmission over uTP", true, 1}, Case{"web seed", false, 2}})
  {
    Swarm s(big_game(16));
    int port = 0;
    std::unique_ptr<Program> transmission;
    std::unique_ptr<WebSeed> web;
    if (c.utp)
      transmission = start_transmission(s.work, s.seedRoot / "game.torrent", s.seedRoot.path(), port, true);
    else
      web = std::make_unique<WebSeed>(s.work, s.seedRoot.path(), 262144);
    ZedLoader loader{ZePath()};
    quiet(loader);
    limit_loopback(loader, 2097152);
    if (c.utp)
    {
      lt::settings_pack pack;
      pack.set_bool(lt::settings_pack::enable_outgoing_tcp, false);
      loader.getSession().apply_settings(pack);
      loader.addPeer("127.0.0.1", port);
    }
    RecordingClient client;
    ZedProject project(loader, "game", ZePath(s.game), &client);
    project.download();
    ASSERT_TRUE(client.waitFor("state 4 1", 1, 60)) << c.name;
    if (web)
    {
      project.actionManager->lock.lock();
      auto *action = static_cast<ZedProject::Download *>(project.actionManager->cast(ZED_TYPE_DOWNLOAD));
      if (action) action->torrentHandle.add_url_seed(web->url());
      project.actionManager->lock.unlock();
    }
    std::atomic<bool> done{false};
    std::thread other(
        [&]
        {
          while (!done)
          {
            Zenmo2DownloaderNetStatus status;
            project.getNetStatus(&status);
            if (IZenmo2DownloaderPeers *peers = project.getPeersInfo()) peers->free();
            project.isPaused();
            project.connectPeers({{"127.0.0.1", 1}});
            std::this_thread::sleep_for(std::chrono::milliseconds(5)); // only paces the load
          }
        });
    bool seen = false;
    wait_until(
        std::string(c.name) + ": a peer of kind " + std::to_string(c.kind), 20,
        [&]
        {
          if (IZenmo2DownloaderPeers *peers = project.getPeersInfo())
          {
            for (unsigned k = 0; k < peers->count(); k++) seen = seen || peers->at(k)->kind == c.kind;
            peers->free();
          }
          return seen;
        },
        [&] { return net_state(project); }, 50);
    done = true;
    other.join();
    EXPECT_TRUE(seen) << c.name << ": kind " << c.kind;
    project.stop();
    EXPECT_TRUE(client.waitFor("terminated")) << c.name;
  }
}

// A pack over a real swarm: its completion waits for the engine's answer to the flush (alert 58), a priority above 7
// is applied as 7, and a second run over the complete folder completes the pack from the check without a flush.
TEST(DownloadSwarmTest, PackCompletesAfterTheFlush)
{
  SKIP_WITHOUT_NAMESPACE();
  Swarm s(R"({"project": "game", "zepFileVersion": "9", "pieceLength": 16384, "files": [
      {"path": "a.bin", "size": 2000000, "seed": 1}, {"path": "ab/m.dat", "size": 50000, "seed": 2}],
    "tags": {"pack_a.b": {"": ["ab/*"]}}})");
  PythonSeed seed(s.work, s.seedRoot / "game.torrent", s.seedRoot.path());
  ASSERT_GT(seed.port, 0);
  ZedLoader loader{ZePath()};
  quiet(loader);
  limit_loopback(loader, 1048576);
  loader.addPeer("127.0.0.1", seed.port);
  RecordingClient client;
  LogCapture log;
  TempDir packs, cache;
  ZedProject project(loader, "game", ZePath(s.game), &client);
  project.setCacheFolder(cache.path().c_str()); // files complete as they leave the cache
  project.setPacksFolder(packs.path().c_str());
  project.enablePack("a.b");
  project.setPackPriority("a.b", 12);
  project.download();
  ASSERT_TRUE(client.waitFor("done", 1, 120));
  ASSERT_TRUE(client.waitFor("pack a.b"));
  EXPECT_TRUE(log.contains("Setting priority 7 for pack a.b..."));
  project.actionManager->lock.lock();
  auto *action = static_cast<ZedProject::Download *>(project.actionManager->cast(ZED_TYPE_DOWNLOAD));
  std::vector<lt::download_priority_t> priorities;
  unsigned slot = 0;
  if (action)
  {
    priorities = action->torrentHandle.get_file_priorities();
    slot = action->zepIdxToStorageIdx(1);
  }
  project.actionManager->lock.unlock();
  ASSERT_LT(slot, priorities.size());
  EXPECT_EQ(int(static_cast<std::uint8_t>(priorities[slot])), 7) << "read back from the engine";
  EXPECT_EQ(read_file(packs / "a.ver"), "9") << "a.b's version file is a.ver, the version with no line end";
  std::vector<std::string> lines = log.redirected();
  auto first = [&](const std::string &text)
  {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string &line) { return line.find(text) != std::string::npos; }) -
           lines.begin();
  };
  const auto complete = first("Pack a.b complete"), flush = first("Flushing cache..."),
             marked = first("packs was marked as done: "), steps = first("Doing final steps for pack a.b");
  EXPECT_LT(complete, flush);
  EXPECT_LT(flush, marked) << "completed only once the flush was answered";
  EXPECT_LT(marked, steps);
  EXPECT_LT(steps, ptrdiff_t(lines.size()));
  std::vector<std::string> events = client.snapshot();
  EXPECT_EQ(std::count(events.begin(), events.end(), "pack a.b"), 1) << "once per action";

  project.stop();
  ASSERT_TRUE(client.waitFor("terminated"));
  client.clear();
  log.clear();
  ZeFs::removeFile(ZePath(packs / "a.ver"));
  project.download();
  ASSERT_TRUE(client.waitFor("pack a.b", 1, 60));
  EXPECT_TRUE(log.contains("File ab/m.dat checked")); // its pack completes at the finished state
  EXPECT_FALSE(log.contains("Flushing cache...")) << "complete at start: no flush";
  EXPECT_EQ(read_file(packs / "a.ver"), "9");
  project.stop();
  EXPECT_TRUE(client.waitFor("terminated"));
}

// A read-only game folder: run as an unprivileged user by zedDownloadAccessTest (CI runs as root, whom folder
// modes do not stop), it downloads into the folder the parent prepared.
TEST(DownloadAccessTest, ReadOnlyGameFolderChild)
{
  const char *game = getenv("ZELOAD_READ_ONLY_GAME");
  if (!game) GTEST_SKIP() << "run by ReadOnlyGameFolder";
  SKIP_WITHOUT_NAMESPACE();
  ZedLoader loader{ZePath()};
  quiet(loader);
  RecordingClient client;
  LogCapture log;
  ZedProject project(loader, "game", ZePath(std::string(game)), &client);
  project.download();
  ASSERT_TRUE(client.waitFor("terminated", 1, 60));
  EXPECT_TRUE(log.contains(std::string("No write permissions on folder ") + game));
  EXPECT_TRUE(log.contains(std::string("No write permissions on folder ") + game + "/data"));
  EXPECT_TRUE(log.contains("Pausing torrent..."));
  std::vector<std::string> events = client.snapshot();
  EXPECT_NE(std::find(events.begin(), events.end(), "error 1"), events.end());
  EXPECT_TRUE(log.contains("Action \"Files download\" stopped"));
}

// Two projects of two manifests at once from one swarm: opentracker with its whitelist introduces transmission-cli
// and python3-libtorrent seeds of both.
TEST(DownloadSwarmTest, TwoProjectsAtOnce)
{
  SKIP_WITHOUT_NAMESPACE();
  for (const char *tool : {"opentracker", "transmission-cli"})
    ASSERT_TRUE(have_program(tool)) << tool << " is not installed (./dev.sh deps)";
  const int trackerPort = free_tcp_port();
  const std::string announce = "http://127.0.0.1:" + std::to_string(trackerPort) + "/announce";
  Swarm one(
      R"({"project": "one", "pieceLength": 16384, "sections": {"announce": ")" + announce +
      R"("}, "files": [{"path": "x.bin", "size": 200000, "seed": 11}, {"path": "y.bin", "size": 1000, "seed": 12}]})");
  Swarm two(
      R"({"project": "two", "pieceLength": 32768, "sections": {"announce": ")" + announce +
      R"("}, "files": [{"path": "x.bin", "size": 150000, "seed": 21}, {"path": "z/z.bin", "size": 40000, "seed": 22}]})");
  std::vector<std::string> hashes;
  for (Swarm *s : {&one, &two})
  {
    std::ostringstream hex;
    hex << lt::torrent_info(s->seedRoot / "game.torrent").info_hashes().v1;
    hashes.push_back(hex.str());
  }
  TempDir work;
  Tracker tracker(work, hashes, trackerPort);
  PythonSeed pyOne(one.work, one.seedRoot / "game.torrent", one.seedRoot.path());
  int trPort = 0;
  TempDir trDir;
  auto transmission = start_transmission(trDir, two.seedRoot / "game.torrent", two.seedRoot.path(), trPort);
  TempDir pyDir;
  PythonSeed pyTwo(pyDir, two.seedRoot / "game.torrent", two.seedRoot.path());

  ZedLoader loader{ZePath()};
  quiet(loader);
  const char *trackers[] = {announce.c_str()};
  loader.setTrackers(trackers, 1);
  // Forced too: a seed announcing after the project's first announce would otherwise wait for the next interval.
  loader.addPeer("127.0.0.1", pyOne.port);
  loader.addPeer("127.0.0.1", pyTwo.port);
  RecordingClient clientOne, clientTwo;
  LogCapture log;
  ZedProject projectOne(loader, "game", ZePath(one.game), &clientOne);
  ZedProject projectTwo(loader, "game", ZePath(two.game), &clientTwo);
  projectOne.download();
  projectTwo.download();
  ASSERT_TRUE(clientOne.waitFor("done", 1, 180));
  ASSERT_TRUE(clientTwo.waitFor("done", 1, 180));
  EXPECT_TRUE(same_files(one.seedRoot / "game", one.game));
  EXPECT_TRUE(same_files(two.seedRoot / "game", two.game));
  EXPECT_TRUE(log.contains("Using global tracker " + announce));
  for (auto [client, own, other] :
       {std::tuple{&clientOne, "file y.bin", "file z/z.bin"}, std::tuple{&clientTwo, "file z/z.bin", "file y.bin"}})
  {
    std::vector<std::string> events = client->snapshot();
    EXPECT_EQ(std::count(events.begin(), events.end(), own), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), other), 0) << "no events of the other torrent";
    EXPECT_EQ(std::count(events.begin(), events.end(), "done"), 1);
  }
  projectOne.stop();
  projectTwo.stop();
  EXPECT_TRUE(clientOne.waitFor("terminated") && clientTwo.waitFor("terminated"));
}

// One case of the download limit: the source and the player's limits.
struct LimitCase
{
  const char *name;
  bool webSeed;                   // the source: a web seed, else a loopback peer
  uint32_t atStart, whileRunning; // the player's limit, bytes a second
};

// A case shows as its name in the test's listing.
void PrintTo(const LimitCase &c, std::ostream *out)
{
  *out << c.name;
}

// What the sources can send, far above every limit tested.
constexpr int SOURCE_RATE = 8 << 20;
// The engine grants a limit in quotas of up to a second, and pays for what was asked under an earlier limit first:
// the measure begins after this, over a window long enough for a few quotas.
constexpr auto SETTLE = std::chrono::seconds(2);
constexpr auto WINDOW = std::chrono::seconds(6);
// The measured rate may pass the limit by a quota within the window. Below the limit it may fall further: on a loaded
// machine the source itself falls behind; half the limit still tells a limit in force from a stall or from the smaller
// limit of the start (an eighth of the raised one).
constexpr double MOST_OF_LIMIT = 1.25;
constexpr double LEAST_OF_LIMIT = 0.5;

class DownloadLimitTest : public testing::TestWithParam<LimitCase>
{
};

// The torrent's payload bytes so far (0 before it is in the session).
int64_t payload_of(ZedLoader &loader)
{
  const std::vector<lt::torrent_handle> torrents = loader.getSession().get_torrents();
  return torrents.empty() ? 0 : torrents[0].status({}).total_payload_download;
}

// The player's download limit holds for every source: a loopback peer, which the engine's local peer class leaves
// out of the session's limits; a web seed, which reads a whole request at its source's speed before the limit pays
// for it; and a limit the player raises while the torrent runs, which a limit of the torrent's own (the one its
// start's resume data names) would keep from it.
TEST_P(DownloadLimitTest, HoldsWithinATolerance)
{
  SKIP_WITHOUT_NAMESPACE();
  const LimitCase &c = GetParam();
  Swarm s(big_game(48));
  std::unique_ptr<PythonSeed> seed;
  std::unique_ptr<WebSeed> web;
  if (c.webSeed)
    web = std::make_unique<WebSeed>(s.work, s.seedRoot.path(), SOURCE_RATE);
  else
    seed = std::make_unique<PythonSeed>(s.work, s.seedRoot / "game.torrent", s.seedRoot.path(), SOURCE_RATE);
  ZedLoader loader{ZePath()};
  quiet(loader);
  if (seed) loader.addPeer("127.0.0.1", seed->port);
  loader.setDownloadLimit(c.atStart);
  RecordingClient client;
  ZedProject project(loader, "game", ZePath(s.game), &client);
  project.download();
  ASSERT_TRUE(client.waitForPrefix("state 4 ", 60)) << "not downloading in 60 s";
  if (web) loader.getSession().get_torrents().at(0).add_url_seed(web->url());
  ASSERT_TRUE(wait_until(
      "the first payload bytes", 60, [&] { return payload_of(loader) > 0; }, [&] { return client.lastReports(); }, 50));

  loader.setDownloadLimit(c.whileRunning);
  std::this_thread::sleep_for(SETTLE);
  const auto t0 = std::chrono::steady_clock::now();
  const int64_t b0 = payload_of(loader);
  std::this_thread::sleep_for(WINDOW); // the measured interval
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double ratio = double(payload_of(loader) - b0) / seconds / double(c.whileRunning);
  EXPECT_GE(ratio, LEAST_OF_LIMIT) << "of the limit";
  EXPECT_LE(ratio, MOST_OF_LIMIT) << "of the limit";
  project.stop();
  EXPECT_TRUE(client.waitFor("terminated"));
}

INSTANTIATE_TEST_SUITE_P(Sources, DownloadLimitTest,
                         testing::Values(LimitCase{"LoopbackPeer", false, 1 << 20, 1 << 20},
                                         LimitCase{"WebSeed", true, 512 << 10, 512 << 10},
                                         LimitCase{"RaisedWhileRunning", false, 256 << 10, 2 << 20}),
                         [](const testing::TestParamInfo<LimitCase> &info) { return std::string(info.param.name); });
} // namespace
