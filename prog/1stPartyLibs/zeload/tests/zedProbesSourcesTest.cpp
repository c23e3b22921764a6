// Probes of the download action against faults a player meets, over loopback swarms in mount and network namespaces
// of their own (see inMountNetns.sh): a completion step that fails, a file changed between two runs, manifests the
// downloader can't serve, errors that must name their file, and sources that go away and come back.
#include "zedDiskTestUtil.h"
#include "zedTestActions.h"
#include "zepTestUtil.h"

#include <zeload/zedDownload.h>
#include <zeload/zedLoader.h>
#include <zenmo2/zeFs.h>

#include <kor_testProcesses.h>
#include <kor_testSupport.h>
#include <testUtil.h>

#include <gtest/gtest.h>

#include <libtorrent/torrent_info.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lt = libtorrent;

// The thread sanitizer's suppressions of libtorrent are defined once per program, in zedProbesFilesTest.cpp.

namespace
{
constexpr int ACTION_SECONDS = 60; // the most an action of these small games may take under load

// The times of the download action that a test lowers, given back when it ends.
struct Times
{
  Times(uint32_t stall, uint32_t lost, uint32_t retry)
      : saved{ZedProject::Download::stallTimeoutMs, ZedProject::Download::sourcesLostTimeoutMs,
              ZedProject::Download::seedRetryFirstMs}
  {
    ZedProject::Download::stallTimeoutMs = stall;
    ZedProject::Download::sourcesLostTimeoutMs = lost;
    ZedProject::Download::seedRetryFirstMs = retry;
  }
  ~Times()
  {
    ZedProject::Download::stallTimeoutMs = saved[0];
    ZedProject::Download::sourcesLostTimeoutMs = saved[1];
    ZedProject::Download::seedRetryFirstMs = saved[2];
  }
  uint32_t saved[3];
};

// The client's reports, each network status as "net SPEED SECONDS_LEFT WAITING", and the ends of the actions in
// order: "done", "check done", "broken ...", "error N".
class EndsClient : public RecordingClient
{
public:
  void onNetworkStatus(const Zenmo2DownloaderNetStatus *status) override
  {
    record("net " + std::to_string(status->peerDownloadSpeed + status->httpDownloadSpeed) + " " +
           std::to_string(status->secondsLeft) + " " + std::to_string(status->waitingTime));
  }
  void onDownloadDone() override
  {
    RecordingClient::onDownloadDone();
    end("done");
  }
  void onFilesCheckDone() override
  {
    RecordingClient::onFilesCheckDone();
    end("check done");
  }
  void onBrokenFiles(IZenmo2Strings *files) override
  {
    RecordingClient::onBrokenFiles(files);
    end("broken" + joined(files));
  }
  void onError(int32_t code) override
  {
    RecordingClient::onError(code);
    end("error " + std::to_string(code));
  }
  // The first end not taken yet, waiting at most `seconds`; "none" when none came.
  std::string next(int seconds = ACTION_SECONDS)
  {
    std::unique_lock<std::mutex> hold(mutex);
    if (!arrived.wait_for(hold, std::chrono::seconds(seconds), [&] { return !ends.empty(); })) return "none";
    std::string first = ends.front();
    ends.pop_front();
    return first;
  }
  void forget()
  {
    std::lock_guard<std::mutex> hold(mutex);
    ends.clear();
    clear();
  }
  bool saw(const std::string &event)
  {
    const std::vector<std::string> events = snapshot();
    return std::find(events.begin(), events.end(), event) != events.end();
  }
  // Whether a network status with a waiting time of at least `seconds` came.
  bool sawWaiting(int seconds)
  {
    for (const std::string &event : snapshot())
    {
      if (event.rfind("net 0 -1 ", 0) == 0 && std::stoi(event.substr(9)) >= seconds) return true;
    }
    return false;
  }

private:
  void end(const std::string &what)
  {
    std::lock_guard<std::mutex> hold(mutex);
    ends.push_back(what);
    arrived.notify_all();
  }
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<std::string> ends;
};

// A game of `description` below `root` (its files, its torrent), the web seeds' tree below `web` (the pool's base
// joined with project and version holds the torrent's own paths), and a python3-libtorrent seed when asked for.
struct Game
{
  explicit Game(const std::string &description, bool seeded = false)
  {
    write_zep(description, root / "game.torrent", root / "game");
    lt::torrent_info info(root / "game.torrent");
    const std::string version = web / "game/1";
    run_command("mkdir -p " + shell_quote(version) + " && ln -s " + shell_quote(root / "game") + " " +
                shell_quote(version + "/" + info.name()));
    if (seeded) seed = std::make_unique<PythonSeed>(work, root / "game.torrent", root.path());
  }
  std::string torrent() const { return root / "game.torrent"; }
  std::string files() const { return root / "game"; }

  TempDir root, work, web;
  std::unique_ptr<PythonSeed> seed;
};

// A project over dir/"installed" (a folder named otherwise than the torrent) holding the game's manifest, with the
// contents cache "game_zepcache" inside it as the launcher gives it (none when `cache` is false); its sources are
// the game's seed and the web seed at `webUrl` (none when empty).
struct Install
{
  Install(const Game &game, bool cache, const std::string &webUrl = std::string()) : folder(dir / "installed")
  {
    run_command("mkdir -p " + shell_quote(folder) + " && cp " + shell_quote(game.torrent()) + " " +
                shell_quote(folder + "/game.zep"));
    quiet(loader);
    if (game.seed) loader.addPeer("127.0.0.1", game.seed->port);
    if (!webUrl.empty()) loader.addHttpSeed(webUrl.c_str(), 1);
    project = std::make_unique<ZedProject>(loader, "game", ZePath(folder), &client);
    if (cache) project->setCacheFolder("game_zepcache");
  }

  // Starts an action after a stop, as the launcher starts each, and returns how it ended; the action is then over.
  std::string run(const std::function<void(ZedProject &)> &start)
  {
    project->stop();
    client.forget();
    start(*project);
    const std::string end = client.next();
    if (end == "done") project->stop();
    // A set-up that fails (error 4) ends the action before it runs.
    if (end == "done" || (end.rfind("error", 0) == 0 && end != "error 4"))
    {
      EXPECT_TRUE(client.waitFor("terminated")) << log();
    }
    return end;
  }
  std::string download()
  {
    return run([](ZedProject &p) { p.download(); });
  }
  // The repair as the page asks for it: the whole game hashed.
  std::string repair()
  {
    return run(
        [](ZedProject &p)
        {
          p.resetFastCheckResult();
          p.download();
        });
  }
  std::string check()
  {
    return run([](ZedProject &p) { p.checkFilesFast(); });
  }
  // Starts a download and stops it once `bytes` of payload arrived (at most 30 s); whether they did.
  bool downloadPart(int64_t bytes)
  {
    project->stop();
    client.forget();
    project->download();
    Zenmo2DownloaderNetStatus status;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((!project->getNetStatus(&status) || status.bytesDownloaded < bytes) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20)); // polls the status
    project->stop();
    EXPECT_TRUE(client.waitFor("terminated")) << log();
    return status.bytesDownloaded >= bytes;
  }
  std::string log()
  {
    std::string text;
    for (const std::string &line : capture.redirected()) text += line + "\n";
    return text;
  }
  std::string path(const std::string &rel) const { return folder + "/" + rel; }
  // Where a file being downloaded lies: in the cache when there is one.
  std::string partPath(const std::string &rel, bool cache) const
  {
    return cache ? path("game_zepcache/" + rel) : path(rel);
  }
  std::string error() const { return project->getErrorDesc(); }

  TempDir dir;
  std::string folder;
  LogCapture capture;
  ZedLoader loader{ZePath()};
  EndsClient client;
  std::unique_ptr<ZedProject> project;
};

const char *mode_name(bool cache)
{
  return cache ? "cache" : "no cache";
}

// A file whose time and bytes can't be changed: immutable, or where the file system refuses that, under a read-only
// bind mount of its own; changeable again when it goes.
class Unchangeable
{
public:
  explicit Unchangeable(const std::string &path) : path(path)
  {
    int status = -1;
    run_command("chattr +i " + shell_quote(path) + " 2>/dev/null", &status);
    if (status == 0) return;
    bound = true;
    run_command("mount --bind " + shell_quote(path) + " " + shell_quote(path) + " && mount -o remount,bind,ro " +
                    shell_quote(path),
                &status);
    EXPECT_EQ(status, 0) << "neither chattr +i nor a read-only bind mount";
  }
  ~Unchangeable() { release(); }
  void release()
  {
    if (path.empty()) return;
    run_command(bound ? "umount " + shell_quote(path) : "chattr -i " + shell_quote(path));
    path.clear();
  }

private:
  std::string path;
  bool bound = false;
};

// data/a.bin and b.bin with their times.
const char *const GAME = R"({"project": "game", "zepFileVersion": "1", "pieceLength": 16384, "files": [
    {"path": "b.bin", "size": 20000, "seed": 2, "mtime": 1600000002},
    {"path": "data/a.bin", "size": 40000, "seed": 1, "mtime": 1600000001}]})";

// A file whose time can't be set when it completes: the action ends in the file error naming it, never done; once
// the time can be set the repair completes and the fast check passes.
TEST(ProbesDoneTest, TimeThatCannotBeSetEndsInTheFileError)
{
  SKIP_WITHOUT_NAMESPACES();
  Game game(GAME, true);
  ASSERT_GT(game.seed->port, 0);
  for (bool cache : {true, false})
  {
    SCOPED_TRACE(mode_name(cache));
    Install i(game, cache);
    ASSERT_EQ(i.download(), "done") << i.log();
    const std::string file = i.path("data/a.bin");
    run_command("touch -d @1500000000 " + shell_quote(file));
    Unchangeable locked(file);
    EXPECT_EQ(i.repair(), "error 5") << i.log();
    EXPECT_EQ(i.error(), file);
    EXPECT_FALSE(i.client.saw("done"));
    locked.release();
    EXPECT_EQ(i.repair(), "done") << i.log();
    EXPECT_EQ(i.check(), "check done") << i.log();
  }
}

// A check that found every file intact is trusted by the next download, yet a file may go after it: deleted by the
// player (the trusted resume is refused and the torrent restarts), or the whole game uninstalled (whose removal
// ends the trust). The download fetches what is gone and completes; a file gone is no disk error.
TEST(ProbesDoneTest, FilesGoneAfterACheckAreFetchedAgain)
{
  SKIP_WITHOUT_NAMESPACES();
  Game game(GAME, true);
  ASSERT_GT(game.seed->port, 0);
  struct Case
  {
    const char *name;
    bool restarts;
    std::function<void(Install &)> change;
  };
  const Case cases[] = {
      {"a file deleted", true, [](Install &i) { ASSERT_EQ(remove(i.path("data/a.bin").c_str()), 0); }},
      {"the game uninstalled", false,
       [](Install &i)
       {
         i.project->stop();
         i.client.forget();
         i.project->uninstall();
         ASSERT_TRUE(i.client.waitFor("uninstall done")) << i.log();
         ASSERT_FALSE(file_exists(i.path("b.bin")));
       }},
  };
  for (bool cache : {true, false})
    for (const Case &c : cases)
    {
      SCOPED_TRACE(std::string(mode_name(cache)) + ": " + c.name);
      Install i(game, cache);
      ASSERT_EQ(i.download(), "done") << i.log();
      ASSERT_EQ(i.check(), "check done") << i.log();
      c.change(i);
      i.capture.clear();
      EXPECT_EQ(i.download(), "done") << i.log();
      EXPECT_TRUE(same_files(game.files(), i.folder)) << i.log();
      EXPECT_EQ(i.capture.contains("Restarting torrent due to resume info fail"), c.restarts) << i.log();
    }
}

// Three files downloaded in order from a web seed alone: stopped in the middle, the first is complete and the second
// partly written. The web seed sends them at WEB_SLOW bytes a second, so that the middle is a second away.
const char *const THREE = R"({"project": "game", "zepFileVersion": "1", "pieceLength": 32768, "files": [
    {"path": "a.bin", "size": 100000, "seed": 1, "mtime": 1600000001},
    {"path": "b.bin", "size": 400000, "seed": 2, "mtime": 1600000002},
    {"path": "c.bin", "size": 50000, "seed": 3, "mtime": 1600000003}]})";
constexpr int WEB_SLOW = 300000;
constexpr int64_t MIDDLE = 150000; // past the first file, a second before the end of the second

// A file changed between two runs (an antivirus, a clean-up tool, a mod) makes the engine refuse the resume data: the
// torrent restarts with every source (here the only one, a web seed) and the install completes with the seed's
// bytes; the refused torrent reports nothing.
TEST(ProbesDoneTest, FileChangedBetweenTwoRunsRestartsWithEverySource)
{
  SKIP_WITHOUT_NAMESPACES();
  Times times(3000, 20000, 1000);
  Game game(THREE);
  TempDir webDir;
  struct Case
  {
    const char *name;
    std::function<void(Install &, bool)> change;
  };
  const Case cases[] = {
      {"a complete file deleted", [](Install &i, bool) { ASSERT_EQ(remove(i.path("a.bin").c_str()), 0); }},
      {"a complete file rewritten",
       [](Install &i, bool)
       {
         std::string bytes = read_file(i.path("a.bin"));
         bytes[1000] ^= 1;
         write_file(i.path("a.bin"), bytes);
       }},
      {"a partly written file cut",
       [](Install &i, bool cache) { run_command("truncate -s 100000 " + shell_quote(i.partPath("b.bin", cache))); }},
      {"a partly written file grown by a byte",
       [](Install &i, bool cache) { run_command("truncate -s +1 " + shell_quote(i.partPath("b.bin", cache))); }},
  };
  for (bool cache : {true, false})
    for (const Case &c : cases)
    {
      SCOPED_TRACE(std::string(mode_name(cache)) + ": " + c.name);
      auto web = std::make_unique<WebSeed>(webDir, game.web.path(), WEB_SLOW);
      const int port = web->port;
      Install i(game, cache, web->url());
      ASSERT_TRUE(i.downloadPart(MIDDLE)) << i.log();
      ASSERT_TRUE(file_exists(i.path("game.zep.resume")));
      ASSERT_TRUE(file_exists(i.path("a.bin")));
      ASSERT_TRUE(file_exists(i.partPath("b.bin", cache))) << i.log();
      c.change(i, cache);
      web = std::make_unique<WebSeed>(webDir, game.web.path(), 0, port);
      i.capture.clear();
      EXPECT_EQ(i.download(), "done") << i.log();
      EXPECT_TRUE(same_files(game.files(), i.folder)) << i.log();
      const std::vector<std::string> events = i.client.snapshot();
      EXPECT_EQ(std::count(events.begin(), events.end(), "done"), 1) << "the refused torrent reports nothing";
      EXPECT_TRUE(i.capture.contains("Restarting torrent due to resume info fail")) << i.log();
    }
}

// A manifest entry that takes a name the downloader keeps in the game folder for itself is refused as the manifest
// is read, before anything is written, the entry named; the names follow the project's name and cache folder.
TEST(ProbesManifestTest, TheDownloadersOwnNamesAreRefused)
{
  SKIP_WITHOUT_NAMESPACES();
  struct Case
  {
    const char *entry;
    bool cache; // the name is the downloader's in this mode only
  };
  const Case cases[] = {{"game.zep", false},          {"game.zep.resume", false}, {"game.zep.update", false},
                        {"game_old.zep", false},      {".obsolete", false},       {".obsolete/x.bin", false},
                        {"game_zepcache/x.bin", true}};
  for (const Case &c : cases)
  {
    Game game(std::string(R"({"project": "game", "zepFileVersion": "1", "files": [
        {"path": "a.bin", "size": 20000, "seed": 1}, {"path": ")") +
                  c.entry + R"(", "size": 3000, "seed": 2}]})",
              true);
    for (bool cache : {true, false})
    {
      SCOPED_TRACE(std::string(mode_name(cache)) + ": " + c.entry);
      Install i(game, cache);
      const std::string end = i.download();
      if (c.cache && !cache)
      {
        EXPECT_EQ(end, "done") << "not a name of the downloader without a cache\n" << i.log();
        EXPECT_TRUE(same_files(game.files(), i.folder));
        continue;
      }
      EXPECT_EQ(end, "error 4") << i.log();
      EXPECT_TRUE(i.capture.contains("file " + std::string(c.entry) + " takes a name the downloader keeps")) << i.log();
      EXPECT_EQ(i.error(), i.path(c.entry));
      EXPECT_EQ(files_below(i.folder), std::vector<std::string>{"./game.zep"}) << "nothing written";
    }
  }
}

// Entries the torrent engine names otherwise than the manifest (a name of 245 to 255 bytes is cut to 244, a line
// feed or a tab becomes "_") can't be fetched from a web seed, and two entries of one path can't both be stored:
// each is refused as the manifest is read, the entry named; a name of 244 bytes is fetched whole.
TEST(ProbesManifestTest, EntriesTheDownloadCannotServeAreRefused)
{
  SKIP_WITHOUT_NAMESPACES();
  Times times(3000, 20000, 1000);
  struct Case
  {
    const char *name;
    std::string json, path; // the entry as JSON writes it, and its path
    bool twice, refused;    // listed twice; refused as the manifest is read
    const char *why;        // the log's reason
  };
  const Case cases[] = {
      {"a name of 244 bytes", std::string(240, 'n') + ".bin", std::string(240, 'n') + ".bin", false, false, ""},
      {"a name of 245 bytes", std::string(241, 'n') + ".bin", std::string(241, 'n') + ".bin", false, true,
       " by the torrent engine"},
      {"a name of 255 bytes", "d/" + std::string(251, 'n') + ".bin", "d/" + std::string(251, 'n') + ".bin", false, true,
       " by the torrent engine"},
      {"a line feed", "x\\ny.bin", "x\ny.bin", false, true, " by the torrent engine"},
      {"a tab", "x\\ty.bin", "x\ty.bin", false, true, " by the torrent engine"},
      {"a path listed twice", "twice.bin", "twice.bin", true, true, " is listed twice"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    std::string files =
        R"({"path": "a.bin", "size": 20000, "seed": 1}, {"path": ")" + c.json + R"(", "size": 3000, "seed": 2})";
    if (c.twice) files += R"(, {"path": ")" + c.json + R"(", "size": 3000, "seed": 2})";
    Game game(R"({"project": "game", "zepFileVersion": "1", "files": [)" + files + "]}");
    TempDir webDir;
    WebSeed web(webDir, game.web.path());
    Install i(game, true, web.url());
    const std::string end = i.download();
    if (!c.refused)
    {
      EXPECT_EQ(end, "done") << i.log();
      EXPECT_TRUE(same_files(game.files(), i.folder));
      continue;
    }
    EXPECT_EQ(end, "error 4") << i.log();
    EXPECT_TRUE(i.capture.contains("The manifest's file " + c.path)) << i.log();
    EXPECT_TRUE(i.capture.contains(c.why)) << i.log();
    EXPECT_EQ(i.error(), i.path(c.path));
    EXPECT_EQ(files_below(i.folder), std::vector<std::string>{"./game.zep"}) << "nothing written";
  }
}

// The errors of the storage name the file where it lies below the game folder (the cache or the game folder), not
// the engine's own path for it; the check of the folders before the download names the folder it refused.
TEST(ProbesErrorsTest, ErrorsNameTheRealPath)
{
  SKIP_WITHOUT_NAMESPACES();
  Game game(THREE);
  TempDir webDir;
  for (bool cache : {true, false})
  {
    SCOPED_TRACE(mode_name(cache));
    auto web = std::make_unique<WebSeed>(webDir, game.web.path(), WEB_SLOW);
    const int port = web->port;
    Install i(game, cache, web->url());
    ASSERT_TRUE(i.downloadPart(MIDDLE)) << i.log();
    const std::string part = i.partPath("b.bin", cache);
    Unchangeable locked(part);
    const std::string end = i.download();
    EXPECT_TRUE(end == "error 5" || end == "error 1") << end << "\n" << i.log();
    EXPECT_EQ(i.error(), part);
    EXPECT_FALSE(i.client.saw("done"));
    locked.release();
    web = std::make_unique<WebSeed>(webDir, game.web.path(), 0, port);
    EXPECT_EQ(i.download(), "done") << i.log();
    EXPECT_TRUE(same_files(game.files(), i.folder));
  }

  // A read-only folder ends the action in one error and its path: the folder refused (error 1), or the file whose
  // write failed there first (error 5). The writes that fail meanwhile add no error, nor another path.
  Game flat(R"({"project": "game", "zepFileVersion": "1", "files": [
      {"path": "a.bin", "size": 20000, "seed": 1}, {"path": "content/b.bin", "size": 3000, "seed": 2}]})",
            true);
  const int ROUNDS = 3; // the folder's refusal and the failed writes race: each round may meet another order
  for (bool cache : {true, false})
    for (int round = 0; round < ROUNDS; round++)
    {
      SCOPED_TRACE(std::string(mode_name(cache)) + ", read-only folder, round " + std::to_string(round));
      Install i(flat, cache);
      const std::string folder = i.path(cache ? "game_zepcache" : "content");
      int status = -1;
      run_command("mkdir -p " + shell_quote(folder) + " && mount -t tmpfs -o ro,size=1m tmpfs " + shell_quote(folder),
                  &status);
      ASSERT_EQ(status, 0) << "tmpfs refused";
      const std::string end = i.download();
      if (end == "error 1")
        EXPECT_EQ(i.error(), folder);
      else
      {
        EXPECT_EQ(end, "error 5") << i.log();
        EXPECT_EQ(i.error().rfind(folder + "/", 0), 0u) << i.error();
      }
      const std::vector<std::string> events = i.client.snapshot();
      EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string &e) { return e.rfind("error ", 0) == 0; }),
                1)
          << i.log();
      run_command("umount " + shell_quote(folder));
    }
}

// A game of two files that the web seed alone serves, at about 1 MB a second.
const char *const TWO = R"({"project": "game", "zepFileVersion": "1", "pieceLength": 32768, "files": [
    {"path": "a.bin", "size": 1500000, "seed": 1}, {"path": "b.bin", "size": 1500000, "seed": 2}]})";
constexpr int WEB_RATE = 1000000;

// The only web seed goes away mid-download for longer than the stall time (its port refusing connections, or its
// host silent) and comes back: the network status says at once that the download waits for its sources, the seed is
// tried again at growing intervals, and the same install completes.
TEST(ProbesSourcesTest, OutageOfTheOnlyWebSeedEndsInTheFiles)
{
  SKIP_WITHOUT_NAMESPACES();
  // The outage is four times the stall time, and its tries reach the longest step of the back-off.
  constexpr uint32_t STALL_MS = 1500, RETRY_MS = 250;
  constexpr auto OUTAGE = std::chrono::milliseconds(4 * STALL_MS + 1000);
  Times times(STALL_MS, 60000, RETRY_MS);
  Game game(TWO);
  for (bool refused : {true, false})
  {
    const bool cache = refused;
    SCOPED_TRACE(std::string(refused ? "its port refuses" : "its host is silent") + ", " + mode_name(cache));
    TempDir webDir;
    auto web = std::make_unique<WebSeed>(webDir, game.web.path(), WEB_RATE);
    const int port = web->port;
    Install i(game, cache, web->url());
    i.project->stop();
    i.project->download();
    Zenmo2DownloaderNetStatus status;
    for (int k = 0; k < 1500 && (!i.project->getNetStatus(&status) || status.bytesDownloaded < 500000); k++)
      std::this_thread::sleep_for(std::chrono::milliseconds(20)); // polls, at most 30 s
    ASSERT_GE(status.bytesDownloaded, 500000) << i.log();
    if (refused)
      web.reset();
    else
      ASSERT_EQ(kill(-web->group(), SIGSTOP), 0);
    const auto gone = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(OUTAGE); // the outage itself
    EXPECT_TRUE(i.client.sawWaiting(int(STALL_MS / 1000))) << i.log();
    EXPECT_FALSE(i.client.saw("error 8")) << i.log();
    if (refused)
      web = std::make_unique<WebSeed>(webDir, game.web.path(), WEB_RATE, port);
    else
      kill(-web->group(), SIGCONT);
    EXPECT_EQ(i.client.next(), "done") << i.log();
    EXPECT_GE(std::chrono::steady_clock::now() - gone, OUTAGE);
    EXPECT_TRUE(same_files(game.files(), i.folder));
    const std::string longest = "the next try in " + std::to_string(RETRY_MS * 16) + " ms";
    EXPECT_TRUE(i.capture.contains(longest)) << "the back-off reached its later steps\n" << i.log();
    EXPECT_FALSE(i.client.saw("error 8"));
    i.project->stop();
    EXPECT_TRUE(i.client.waitFor("terminated"));
  }
}

// The only web seed sends wrong bytes for a while (a proxy's fault, say), then good ones: the engine bans it again and
// again, the download waits for its sources, and the seed, tried again at growing intervals, completes it with its
// bad pieces fetched and checked again.
TEST(ProbesSourcesTest, WebSeedThatSentBadBytesOnceEndsInTheFiles)
{
  SKIP_WITHOUT_NAMESPACES();
  Times times(2000, 60000, 250);
  Game game(THREE);
  for (bool cache : {true, false})
  {
    SCOPED_TRACE(mode_name(cache));
    TempDir webDir;
    WebSeed web(webDir, game.web.path());
    web.setMode("wrong:6");
    Install i(game, cache, web.url());
    EXPECT_EQ(i.download(), "done") << i.log();
    EXPECT_TRUE(same_files(game.files(), i.folder));
    EXPECT_TRUE(i.capture.contains("hash for piece")) << "the seed's bad piece was refused\n" << i.log();
  }
}

// A source that never comes back: the download waits, Pause holds it without an error for longer than the limit,
// and once resumed it ends in the network error after the limit without a byte, its message naming the limit, the
// resume data kept; a later install with the source back completes from there.
TEST(ProbesSourcesTest, SourceThatNeverReturnsEndsInTheErrorAfterTheLimit)
{
  SKIP_WITHOUT_NAMESPACES();
  constexpr uint32_t STALL_MS = 1500, LIMIT_MS = 5000;
  Times times(STALL_MS, LIMIT_MS, 250);
  Game game(TWO);
  TempDir webDir;
  auto web = std::make_unique<WebSeed>(webDir, game.web.path(), WEB_RATE);
  const int port = web->port;
  Install i(game, true, web->url());
  i.project->stop();
  i.project->download();
  Zenmo2DownloaderNetStatus status;
  for (int k = 0; k < 1500 && (!i.project->getNetStatus(&status) || status.bytesDownloaded < 500000); k++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // polls, at most 30 s
  ASSERT_GE(status.bytesDownloaded, 500000) << i.log();
  web.reset();
  for (int k = 0; k < 500 && !i.client.sawWaiting(1); k++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // at most 10 s
  ASSERT_TRUE(i.client.sawWaiting(1)) << i.log();
  ASSERT_TRUE(i.project->pause());
  ASSERT_TRUE(i.client.waitFor("paused")) << i.log();
  EXPECT_EQ(i.client.next(int(LIMIT_MS / 1000) + 2), "none") << "no error while paused\n" << i.log();
  ASSERT_TRUE(i.project->resume());
  const auto resumed = std::chrono::steady_clock::now();
  EXPECT_EQ(i.client.next(), "error 8") << i.log();
  const auto waited = std::chrono::steady_clock::now() - resumed;
  EXPECT_GE(waited, std::chrono::milliseconds(LIMIT_MS - 500)) << "not before the limit";
  EXPECT_LT(waited, std::chrono::milliseconds(LIMIT_MS + 10000));
  EXPECT_TRUE(i.client.waitFor("terminated"));
  EXPECT_EQ(i.error().rfind("No data arrived for 5 s from any peer or web seed", 0), 0u) << i.error();
  EXPECT_TRUE(file_exists(i.path("game.zep.resume"))) << "what arrived is kept for the next install";

  web = std::make_unique<WebSeed>(webDir, game.web.path(), 0, port);
  i.capture.clear();
  EXPECT_EQ(i.download(), "done") << i.log();
  EXPECT_TRUE(i.capture.contains("Resume data used")) << i.log();
  EXPECT_TRUE(same_files(game.files(), i.folder));
}
} // namespace
