// Probes of the download action against sources that drop, stall or lie, over loopback swarms in a network namespace
// of their own (see inNetns.sh): web seeds that answer wrong bytes once, answer a Range request with the whole file
// or send more than asked (the web seed stand-in's modes), a manifest of one file, and a peer and a web seed that
// stop answering mid-download and go on.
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
#include <csignal>
#include <mutex>
#include <thread>

namespace lt = libtorrent;

// The thread sanitizer's suppressions of libtorrent are defined once per program, in zedProbesFilesTest.cpp.

namespace
{
// The stall time of these probes, and the time without data from any source that ends a download: long enough for
// a loaded machine's start, short enough for a bounded test.
constexpr uint32_t STALL_MS = 2000, LIMIT_MS = 6000;

// A manifest's game and torrent below `seedRoot`, its manifest as `game`/game.zep, and the web seeds' tree: the
// pool's base joined with project and version holds the torrent's own paths.
struct Swarm
{
  explicit Swarm(const std::string &description)
  {
    write_zep(description, seedRoot / "game.torrent", seedRoot / "game");
    game = dir / "game";
    run_command("mkdir -p " + shell_quote(game) + " && cp " + shell_quote(seedRoot / "game.torrent") + " " +
                shell_quote(game + "/game.zep"));
    lt::torrent_info info(seedRoot / "game.torrent");
    const std::string version = webRoot / "game/1";
    run_command("mkdir -p " + shell_quote(version) + " && ln -s " + shell_quote(seedRoot / "game") + " " +
                shell_quote(version + "/" + info.name()));
  }
  TempDir seedRoot, dir, work, webRoot;
  std::string game;
};

std::string files_json(const std::vector<std::pair<std::string, int64_t>> &files)
{
  std::string json = R"({"project": "game", "zepFileVersion": "1", "pieceLength": 32768, "files": [)";
  for (size_t i = 0; i < files.size(); i++)
    json += (i ? ", " : "") + std::string(R"({"path": ")") + files[i].first + R"(", "size": )" +
            std::to_string(files[i].second) + R"(, "seed": )" + std::to_string(i + 1) + "}";
  return json + "]}";
}

// The client's reports, with the speeds and the time left of each network status.
class StatusClient : public RecordingClient
{
public:
  void onNetworkStatus(const Zenmo2DownloaderNetStatus *status) override
  {
    record("net " + std::to_string(status->peerDownloadSpeed + status->httpDownloadSpeed) + " " +
           std::to_string(status->secondsLeft));
  }
};

// The stall time and the limit without data lowered for one test.
struct StallTime
{
  StallTime() : saved{ZedProject::Download::stallTimeoutMs, ZedProject::Download::sourcesLostTimeoutMs}
  {
    ZedProject::Download::stallTimeoutMs = STALL_MS;
    ZedProject::Download::sourcesLostTimeoutMs = LIMIT_MS;
  }
  ~StallTime()
  {
    ZedProject::Download::stallTimeoutMs = saved[0];
    ZedProject::Download::sourcesLostTimeoutMs = saved[1];
  }
  uint32_t saved[2];
};

std::string log_text(LogCapture &log)
{
  std::string text;
  for (const std::string &line : log.redirected()) text += line + "\n";
  return text;
}

// Web seeds the engine drops, and a manifest of one file: each install either completes from the seed, tried again
// after its back-off where it dropped, or ends in the network error (after the limit without data) that a later
// install resumes from.
TEST(ProbeSeedsTest, HostileWebSeedsEndInTheFilesOrAResumableError)
{
  SKIP_WITHOUT_NAMESPACES();
  StallTime stall;
  struct Case
  {
    const char *name, *mode;
    std::vector<std::pair<std::string, int64_t>> files;
    bool completes;  // the first install completes; else it ends in error 8 and a good seed completes the next
    const char *log; // a line of the first install; "URL" stands for the seed's base URL
  };
  const Case cases[] = {
      {"one file: the seed's URL names its file",
       "good",
       {{"data/only.bin", 300000}},
       true,
       "HTTP seed URLgame/1/game/data/only.bin added"},
      {"wrong bytes once", "wrong-once", {{"a.bin", 200000}, {"b/c.bin", 70001}}, true, "tried again"},
      {"more bytes than asked", "more", {{"a.bin", 100000}, {"b.bin", 50000}}, true, "tried again"},
      // A file past the engine's largest web-seed request (16 MiB) is asked for in parts.
      {"200 and the whole file to a Range request",
       "whole",
       {{"big.bin", 17 << 20}, {"s.bin", 5000}},
       false,
       "Download stalled: No data arrived for 6 s from any peer or web seed"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    Swarm s(files_json(c.files));
    WebSeed web(s.work, s.webRoot.path());
    web.setMode(c.mode);
    ZedLoader loader{ZePath()};
    quiet(loader);
    loader.addHttpSeed(web.url().c_str(), 1);
    StatusClient client;
    LogCapture log;
    ZedProject project(loader, "game", ZePath(s.game), &client);
    const auto start = std::chrono::steady_clock::now();
    project.download();
    if (c.completes)
    {
      EXPECT_TRUE(client.waitFor("done", 1, 40)) << log_text(log);
      EXPECT_TRUE(same_files(s.seedRoot / "game", s.game));
    }
    else
    {
      ASSERT_TRUE(client.waitFor("error 8", 1, 40)) << log_text(log);
      EXPECT_TRUE(client.waitFor("terminated"));
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
      EXPECT_LT(seconds, 30) << "ended within a bounded time";
      EXPECT_GE(seconds, LIMIT_MS / 1000 - 1) << "not before the limit";
      EXPECT_NE(std::string(project.getErrorDesc()).find("No data arrived for 6 s"), std::string::npos)
          << project.getErrorDesc();
      std::vector<std::string> events = client.snapshot();
      auto error = std::find(events.begin(), events.end(), "error 8");
      ASSERT_NE(error, events.begin());
      EXPECT_EQ(*(error - 1), "net 0 -1") << "the last status shows nothing arriving";
      EXPECT_TRUE(file_exists(s.game + "/game.zep.resume")) << "what arrived is kept for the next install";
      web.setMode("good");
      client.clear();
      project.download();
      EXPECT_TRUE(client.waitFor("done", 1, 40)) << log_text(log);
      EXPECT_TRUE(same_files(s.seedRoot / "game", s.game));
    }
    std::string line = c.log;
    if (size_t at = line.find("URL"); at != std::string::npos) line.replace(at, 3, web.url());
    EXPECT_TRUE(log.contains(line)) << log_text(log);
    project.stop();
    EXPECT_TRUE(client.waitFor("terminated"));
  }
}

// A peer and a web seed that stop sending mid-download (both stopped, their connections open) for longer than the
// stall time: the network status says that the download waits for its sources, and once they send again the same
// install completes.
TEST(ProbeSeedsTest, PausedPeerAndWebSeedAreUsedAgain)
{
  SKIP_WITHOUT_NAMESPACES();
  StallTime stall;
  Swarm s(files_json({{"big.bin", 8 << 20}, {"small.bin", 3000}}));
  PythonSeed peer(s.work, s.seedRoot / "game.torrent", s.seedRoot.path(), 512 << 10);
  ASSERT_GT(peer.port, 0);
  TempDir webDir;
  WebSeed web(webDir, s.webRoot.path(), 256 << 10);
  ZedLoader loader{ZePath()};
  quiet(loader);
  loader.addPeer("127.0.0.1", peer.port);
  loader.addHttpSeed(web.url().c_str(), 1);
  StatusClient client;
  LogCapture log;
  ZedProject project(loader, "game", ZePath(s.game), &client);
  project.download();
  Zenmo2DownloaderNetStatus status;
  ASSERT_TRUE(wait_downloaded(project, 1 << 20, 30, status)) << log_text(log);
  ASSERT_EQ(kill(-peer.group(), SIGSTOP), 0);
  ASSERT_EQ(kill(-web.group(), SIGSTOP), 0);
  const bool waited = wait_until(
      "the network status of a download waiting for its sources", 6,
      [&] { return project.getNetStatus(&status) && status.waitingTime > 0; }, [&] { return client.lastReports(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(STALL_MS)); // a few tries of every source
  kill(-peer.group(), SIGCONT);
  kill(-web.group(), SIGCONT);
  ASSERT_TRUE(waited) << log_text(log);
  EXPECT_EQ(status.peerDownloadSpeed + status.httpDownloadSpeed, 0);
  EXPECT_EQ(status.secondsLeft, -1);
  EXPECT_TRUE(client.waitForDone(60)) << log_text(log);
  EXPECT_TRUE(log.contains("Data arrives again after ")) << log_text(log);
  const std::vector<std::string> events = client.snapshot();
  EXPECT_EQ(std::find(events.begin(), events.end(), "error 8"), events.end());
  EXPECT_TRUE(same_files(s.seedRoot / "game", s.game));
  project.stop();
  EXPECT_TRUE(client.waitFor("terminated"));
}

} // namespace
