// Tests of the forced-seeding and partial-download actions, run in a network namespace of their own (see
// inNetns.sh): aria2c downloading from a forced seed, refused seeding resume data, partial downloads from a loopback
// swarm and from another project's copies, and their stops.
#include "zedDiskTestUtil.h"
#include "zedTestActions.h"
#include "zepTestUtil.h"

#include <zeload/zedDownload.h>
#include <zeload/zedLoader.h>
#include <zeload/zedUtils.h>

#include <kor_testProcesses.h>
#include <kor_testSupport.h>
#include <testUtil.h>

#include <gtest/gtest.h>

#include <libtorrent/torrent_info.hpp>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace lt = libtorrent;

extern "C" const char *__tsan_default_suppressions()
{
  return "called_from_lib:libtorrent-rasterbar.so\nrace:libtorrent\n";
}

namespace
{
#define SKIP_WITHOUT_NAMESPACE()                                                                                       \
  if (const std::string why = network_beyond_loopback(); !why.empty()) GTEST_SKIP() << why

std::string log_text(LogCapture &log)
{
  std::string text;
  for (const std::string &line : log.redirected()) text += line + "\n";
  return text;
}

size_t count_lines(LogCapture &log, const std::string &text)
{
  std::vector<std::string> lines = log.redirected();
  return size_t(std::count_if(lines.begin(), lines.end(),
                              [&](const std::string &line) { return line.find(text) != std::string::npos; }));
}

// Waits at most `seconds` for a log line containing `text` (wait_until, which names the last line on a time-out).
bool wait_log(LogCapture &log, const std::string &text, int seconds)
{
  return wait_until(
      "the log line \"" + text + "\"", seconds, [&] { return log.contains(text); },
      [&]
      {
        const std::vector<std::string> lines = log.redirected();
        return lines.empty() ? std::string("no log line") : "the last log line \"" + lines.back() + "\"";
      },
      50);
}

// The position of the first event starting with `prefix`, or the count of events.
long position(const std::vector<std::string> &events, const std::string &prefix)
{
  return std::find_if(events.begin(), events.end(), [&](const std::string &e) { return e.rfind(prefix, 0) == 0; }) -
         events.begin();
}

bool has_prefix(const std::vector<std::string> &events, const std::string &prefix)
{
  return position(events, prefix) < long(events.size());
}

// An installed game: the manifest's files written below seedRoot/"game" with the manifest beside them as
// "game.torrent", and copied (times kept) into dir/"game" with the manifest as "game.zep".
struct Installed
{
  explicit Installed(const std::string &description)
  {
    write_zep(description, seedRoot / "game.torrent", seedRoot / "game");
    game = dir / "game";
    run_command("cp -a " + shell_quote(seedRoot / "game") + " " + shell_quote(game) + " && cp " +
                shell_quote(seedRoot / "game.torrent") + " " + shell_quote(game + "/game.zep"));
    std::ostringstream hex;
    lt::torrent_info info(seedRoot / "game.torrent");
    hex << info.info_hashes().v1;
    hash = hex.str();
    name = info.name();
  }
  TempDir seedRoot, dir, work;
  std::string game, hash, name;
};

// A manifest of three files announcing to `announce` (none when empty): two random ones and a text.
std::string seeded_game(const std::string &announce)
{
  return R"({"project": "game", "zepFileVersion": "2", "pieceLength": 65536, )" +
         (announce.empty() ? std::string() : R"("sections": {"announce": ")" + announce + R"("}, )") +
         R"("files": [{"path": "data/big.bin", "size": 3145728, "seed": 1, "mtime": 1600000000},
                      {"path": "data/mid.bin", "size": 1000001, "seed": 2, "mtime": 1600000000},
                      {"path": "readme.txt", "content": "read me", "mtime": 1600000000}]})";
}

// aria2c downloading the torrent (its peers from the torrent's tracker) into `target`, given `seconds`; its exit
// status, its output in `out`. It talks from 127.0.0.2: the tracker hands our seed its own address too, and the
// engine then bans the address it connected to itself on.
int run_aria2c(const std::string &torrent, const std::string &target, const std::string &out, int seconds,
               const std::string &extra = "")
{
  int status = -1;
  run_command("timeout " + std::to_string(seconds) + " aria2c --seed-time=0 --enable-dht=false --enable-dht6=false " +
                  "--bt-enable-lpd=false --enable-peer-exchange=false --file-allocation=none " +
                  "--console-log-level=warn --summary-interval=0 --interface=127.0.0.2 --listen-port=" +
                  std::to_string(free_tcp_port()) + " --dir=" + shell_quote(target) + " " + extra + " " +
                  shell_quote(torrent) + " > " + shell_quote(out) + " 2>&1",
              &status);
  return status;
}

// Forced seeding with a cache folder set serves the game folder: aria2c downloads the game from it through a
// tracker, and its integrity check of the download passes. Nothing is hashed or prepared at the start (a file
// another project could replace stays as it is), the cache's stale copy is never read, and the states run 1, then 6.
TEST(SeedTest, ServesTheGameFolderToAria2c)
{
  SKIP_WITHOUT_NAMESPACE();
  ASSERT_TRUE(have_program("opentracker")) << "opentracker is not installed (./dev.sh deps)";
  ASSERT_TRUE(have_program("aria2c")) << "aria2c is not installed (./dev.sh deps)";
  const int trackerPort = free_tcp_port();
  const std::string announce = "http://127.0.0.1:" + std::to_string(trackerPort) + "/announce";
  Installed g(seeded_game(announce));
  Tracker tracker(g.work, {g.hash}, trackerPort);
  // A stale copy in the cache folder: served from there, aria2c's pieces would fail.
  const std::string cache = g.dir / "cache";
  write_file(cache + "/data/mid.bin", std::string(1000001, 'x'));
  // Another project holds readme.txt as the manifest gives it; ours has another time. The preparation of a download
  // would copy it over ours.
  TempDir config, other;
  run_command("cp -a " + shell_quote(g.seedRoot / "game") + "/. " + shell_quote(other.path()) + " && cp " +
              shell_quote(g.seedRoot / "game.torrent") + " " + shell_quote(other / "game.zep") +
              " && touch -d @1700000000 " + shell_quote(g.game + "/readme.txt"));
  ZedLoader loader{ZePath(config.path())};
  quiet(loader);
  loader.storage.registerFolder(ZePath(other.path()), "game");
  loader.storage.loadProjectZeps("game");
  ASSERT_GT(loader.storage.getDbSize(), 0u);
  const char *trackers[] = {announce.c_str()};
  loader.setTrackers(trackers, 1);
  RecordingClient client;
  LogCapture log;
  ZedProject project(loader, "game", ZePath(g.game), &client);
  project.setCacheFolder(cache.c_str());
  project.seed();
  ASSERT_TRUE(client.waitForPrefix("state 6 ", 60)) << log_text(log);

  const std::string target = g.work / "aria2";
  EXPECT_EQ(run_aria2c(g.seedRoot / "game.torrent", target, g.work / "aria2.out", 90), 0)
      << read_file(g.work / "aria2.out") << log_text(log);
  EXPECT_TRUE(same_files(target + "/" + g.name, g.game)) << "the game folder's bytes";
  project.stop();
  ASSERT_TRUE(client.waitFor("terminated"));
  // Checked with no seed left: pieces it lacked could not be fetched again.
  EXPECT_EQ(run_aria2c(g.seedRoot / "game.torrent", target, g.work / "check.out", 60,
                       "--check-integrity=true --bt-stop-timeout=10"),
            0)
      << read_file(g.work / "check.out");

  EXPECT_TRUE(log.contains("Creating resume info for forced seeding..."));
  EXPECT_TRUE(log.contains("Resume data used"));
  EXPECT_FALSE(log.contains("Checking ")) << "no file hashed\n" << log_text(log);
  EXPECT_FALSE(log.contains("Copied ")) << "no preparation";
  EXPECT_EQ(read_file(cache + "/data/mid.bin"), std::string(1000001, 'x')) << "the cache left alone";
  const std::vector<std::string> events = client.snapshot();
  EXPECT_LT(position(events, "state 1 0"), position(events, "progress 0"));
  EXPECT_LT(position(events, "progress 0"), position(events, "state 6 "));
  for (const char *never : {"state 3 ", "state 4 ", "done", "error "}) EXPECT_FALSE(has_prefix(events, never)) << never;
}

// A seed whose manifest file changes size after its resume data was built, as a file replaced meanwhile: the
// storage refuses the data.
class ShrinkingSeed : public ZedProject::Seed
{
public:
  ShrinkingSeed(ZedProject &project, ZedStorage &storage, std::string file)
      : Seed(project, storage), file(std::move(file))
  {
  }
  bool getResumeInfo(std::vector<char> &out) override
  {
    const bool prepared = Update::getResumeInfo(out);
    if (prepared && !shrunk) shrunk = truncate(file.c_str(), 4096) == 0;
    return prepared;
  }
  std::string file;
  bool shrunk = false;
};

// Refused seeding resume data: the action goes on as an ordinary download, checks the files, fetches the changed
// one and completes.
TEST(SeedTest, RefusedResumeDataGoesOnAsADownload)
{
  SKIP_WITHOUT_NAMESPACE();
  Installed g(seeded_game(""));
  PythonSeed seed(g.work, g.seedRoot / "game.torrent", g.seedRoot.path());
  ASSERT_GT(seed.port, 0);
  ZedLoader loader{ZePath()};
  quiet(loader);
  loader.addPeer("127.0.0.1", seed.port);
  RecordingClient client;
  LogCapture log;
  ZedProject project(loader, "game", ZePath(g.game), &client);
  auto *action = new ShrinkingSeed(project, loader.storage, g.game + "/data/big.bin");
  project.actionManager->add(action);
  ASSERT_TRUE(client.waitFor("done", 1, 120)) << log_text(log);
  EXPECT_TRUE(log.contains("Resume info rejected due to: "));
  EXPECT_TRUE(log.contains("Restarting torrent due to resume info fail"));
  EXPECT_TRUE(log.contains("Checking 3 of 3 files...")) << "the restart checks the files";
  EXPECT_TRUE(same_files(g.seedRoot / "game", g.game));
  const std::vector<std::string> events = client.snapshot();
  EXPECT_LT(position(events, "state 4 "), position(events, "done")) << "downloaded";
  project.stop();
  EXPECT_TRUE(client.waitFor("terminated"));
}

// Seeding resume data that can't be built (the stop came first) ends with the terminated report: no torrent, and
// not the stop's own line.
TEST(SeedTest, UnbuiltResumeDataTerminates)
{
  Installed g(seeded_game(""));
  ZedLoader loader{ZePath()};
  quiet(loader);
  RecordingClient client;
  LogCapture log;
  ZedProject project(loader, "game", ZePath(g.game), &client);
  ZedProject::Seed seed(project, loader.storage);
  EXPECT_EQ(seed.name, "Forced seeding");
  EXPECT_TRUE(seed.seedOnly);
  EXPECT_EQ(seed.getResumeStatus(), 3);
  ASSERT_TRUE(seed.init());
  seed.stopEvent.set();
  seed.action();
  EXPECT_EQ(client.snapshot(),
            (std::vector<std::string>{"state 0 0", "state 1 0", "progress 0", "terminated", "state 0 1"}));
  EXPECT_FALSE(seed.torrentHandle.is_valid());
  EXPECT_FALSE(log.contains("Action \"Forced seeding\" stopped"));
}

// Files in path order: a.bin outside the packs, maps/m1.map and maps/m2.map in the pack "maps" nobody enabled.
const char *const PACKED = R"({"project": "game", "zepFileVersion": "3", "files": [
    {"path": "a.bin", "size": 200000, "seed": 1, "mtime": 1600000000},
    {"path": "maps/m1.map", "size": 300000, "seed": 2, "mtime": 1600000000},
    {"path": "maps/m2.map", "size": 5000, "seed": 3, "mtime": 1600000000}],
  "tags": {"pack_maps": {"": ["maps/*"]}}})";

// The client's requests: refused without a path; paths already selected or unlisted give nothing to fetch, and the
// action ends with its line and no report, the resume file deleted all the same.
TEST(PartialDownloadTest, NothingNewToFetch)
{
  Installed g(PACKED);
  write_file(g.game + "/game.zep.resume", "d4:infoi1ee");
  ZedLoader loader{ZePath()};
  quiet(loader);
  RecordingClient client;
  LogCapture log;
  ZedProject project(loader, "game", ZePath(g.game), &client);
  const char *none[] = {"", nullptr};
  EXPECT_FALSE(project.downloadFiles(nullptr, 0));
  EXPECT_FALSE(project.downloadFiles(none, 2)) << "only empty entries";
  const char *paths[] = {"a.bin", "gone.bin", ""};
  ASSERT_TRUE(project.downloadFiles(paths, 3));
  ASSERT_TRUE(wait_log(log, "Delete complete action \"Partial download\"", 20)) << log_text(log);
  EXPECT_TRUE(log.contains("Nothing to partial download"));
  EXPECT_TRUE(log.contains("Obsolete resume info has been removed"));
  EXPECT_TRUE(log.contains("File gone.bin not found in "));
  EXPECT_FALSE(log.contains("Creating resume info"));
  EXPECT_FALSE(file_exists(g.game + "/game.zep.resume"));
  EXPECT_EQ(client.snapshot(), std::vector<std::string>{"state 0 0"}) << "no report";
}

// A requested file of a pack nobody enabled is fetched from the swarm; the installed file is trusted (its wrong
// bytes at the right size and time stay), the other pack file stays away; the completion reports done.
TEST(PartialDownloadTest, FetchesTheRequestedFileTrustingTheRest)
{
  SKIP_WITHOUT_NAMESPACE();
  Installed g(PACKED);
  PythonSeed seed(g.work, g.seedRoot / "game.torrent", g.seedRoot.path());
  ASSERT_GT(seed.port, 0);
  run_command("rm -r " + shell_quote(g.game + "/maps"));
  const std::string trusted = g.game + "/a.bin";
  run_command("printf XYZ | dd of=" + shell_quote(trusted) +
              " bs=1 seek=1000 conv=notrunc 2>/dev/null && touch -d @1600000000 " + shell_quote(trusted));
  const std::string wrong = read_file(trusted);
  ZedLoader loader{ZePath()};
  quiet(loader);
  loader.addPeer("127.0.0.1", seed.port);
  RecordingClient client;
  LogCapture log;
  ZedProject project(loader, "game", ZePath(g.game), &client);
  const char *paths[] = {"maps/m1.map"};
  ASSERT_TRUE(project.downloadFiles(paths, 1));
  ASSERT_TRUE(client.waitFor("done", 1, 120)) << log_text(log);
  EXPECT_TRUE(read_file(g.game + "/maps/m1.map") == read_file(g.seedRoot / "game/maps/m1.map"));
  EXPECT_FALSE(file_exists(g.game + "/maps/m2.map"));
  EXPECT_TRUE(read_file(trusted) == wrong) << "trusted, never hashed";
  EXPECT_TRUE(log.contains("Additional download maps/m1.map"));
  EXPECT_TRUE(log.contains("Creating resume info for partial download..."));
  EXPECT_EQ(count_lines(log, "Checking "), 1u) << log_text(log);
  EXPECT_TRUE(log.contains("Checking 1 of 3 files...")) << "only the requested file";
  const std::vector<std::string> events = client.snapshot();
  EXPECT_LT(position(events, "state 1 0"), position(events, "state 4 "));
  EXPECT_LT(position(events, "state 4 "), position(events, "done"));
  EXPECT_FALSE(has_prefix(events, "state 3 ")) << "nothing to copy";
  project.stop();
  EXPECT_TRUE(client.waitFor("terminated"));
}

// A project with the same manifest in `other` (its files installed), registered in a database under `config`.
struct TwoProjects
{
  TwoProjects() : loader(ZePath(config.path()))
  {
    write_zep(PACKED, other / "game.zep", other.path());
    write_zep(PACKED, game / "game.zep", game.path());
    run_command("rm -r " + shell_quote(game / "maps"));
    quiet(loader);
    loader.storage.registerFolder(ZePath(other.path()), "game");
    loader.storage.loadProjectZeps("game");
  }
  TempDir config, other, game;
  ZedLoader loader;
};

// A requested file that another project holds is copied, then hashed with the resume data: a good copy completes
// the torrent with no peer at all; a copy whose bytes changed behind its unchanged size and time fails its hash and
// is left to download.
TEST(PartialDownloadTest, CopiesFromAnotherProjectThenHashes)
{
  for (bool good : {true, false})
  {
    TwoProjects p;
    ASSERT_EQ(p.loader.storage.getDbSize(), 3u);
    const std::string source = p.other / "maps/m1.map", copy = p.game / "maps/m1.map";
    if (!good)
      run_command("printf XYZ | dd of=" + shell_quote(source) +
                  " bs=1 seek=5 conv=notrunc 2>/dev/null && touch -d @1600000000 " + shell_quote(source));
    RecordingClient client;
    LogCapture log;
    ZedProject project(p.loader, "game", ZePath(p.game.path()), &client);
    const char *paths[] = {"maps/m1.map"};
    ASSERT_TRUE(project.downloadFiles(paths, 1));
    ASSERT_TRUE(client.waitForPrefix(good ? "done" : "state 4 ", 60)) << good << "\n" << log_text(log);
    EXPECT_TRUE(log.contains("Copied " + source + " to " + copy)) << good;
    EXPECT_TRUE(read_file(copy) == read_file(source)) << good;
    EXPECT_TRUE(log.contains("Checking 1 of 3 files...")) << good << ": the copy hashed";
    std::vector<std::string> events = client.snapshot();
    const long copying = position(events, "state 3 1");
    ASSERT_LT(copying, long(events.size())) << good;
    ASSERT_GE(events.size(), size_t(copying + 5)) << good;
    const std::vector<std::string> after(events.begin() + copying, events.begin() + copying + 5);
    EXPECT_EQ(after, (std::vector<std::string>{"state 3 1", "progress 33", "progress 100", "state 1 3", "progress 0"}))
        << good << ": the copy at index 1 of 3, then the check";
    if (good)
    {
      EXPECT_FALSE(has_prefix(events, "state 4 ")) << "nothing downloaded";
    }
    else
    {
      EXPECT_FALSE(has_prefix(events, "done")) << "the failed piece is missing";
    }
    project.stop();
    EXPECT_TRUE(client.waitFor("terminated")) << good;
  }
}

// Sets `stop` once the event `at` is recorded.
class StoppingClient : public RecordingClient
{
public:
  void onProjectState(int32_t state, int32_t previous) override
  {
    RecordingClient::onProjectState(state, previous);
    check();
  }
  void onProgress(float percent) override
  {
    RecordingClient::onProgress(percent);
    check();
  }
  void check()
  {
    if (stop && snapshot().back() == at) stop->set();
  }
  std::string at;
  ZeEvent *stop = nullptr;
};

// A stop at each of the action's points ends it through the stop report, before any torrent.
TEST(PartialDownloadTest, StopPoints)
{
  struct Case
  {
    const char *name;
    const char *at; // empty: set before the action
    const char *lastLine;
  };
  const Case cases[] = {
      {"after the resume file's removal", "", "Obsolete resume info has been removed"},
      {"during the copies", "state 3 1", "Creating resume info for partial download..."},
      {"before the resume data", "progress 100", "Copied "},
  };
  for (const Case &c : cases)
  {
    TwoProjects p;
    write_file(p.game / "game.zep.resume", "de");
    StoppingClient client;
    LogCapture log;
    ZedProject project(p.loader, "game", ZePath(p.game.path()), &client);
    project.additionalFiles.insert(ZePath(std::string("maps/m1.map")));
    ZedProject::PartialDownload action(project, p.loader.storage);
    EXPECT_EQ(action.name, "Partial download");
    ASSERT_TRUE(action.init()) << c.name;
    if (c.at[0])
    {
      client.at = c.at;
      client.stop = &action.stopEvent;
    }
    else
      action.stopEvent.set();
    action.action();
    EXPECT_TRUE(log.contains(c.lastLine)) << c.name << "\n" << log_text(log);
    EXPECT_EQ(count_lines(log, "Action \"Partial download\" stopped"), 1u) << c.name;
    EXPECT_FALSE(file_exists(p.game / "game.zep.resume")) << c.name;
    EXPECT_FALSE(log.contains("Checking ")) << c.name << ": no resume data built";
    const std::vector<std::string> events = client.snapshot();
    EXPECT_FALSE(has_prefix(events, "state 2 ")) << c.name << ": no torrent";
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "terminated") << c.name;
  }
}
} // namespace
