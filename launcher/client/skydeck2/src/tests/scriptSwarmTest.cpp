// A script in the launcher's script host downloads a game with the real downloader from a loopback swarm:
// opentracker introduces a transmission-cli seed; and the demo's own swarm serves the demo game. Run in a network
// namespace of its own (see inNetns.sh).
#include "zedDiskTestUtil.h"
#include "zepTestUtil.h"

#include <kor_testProcesses.h>
#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <libtorrent/torrent_info.hpp>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using Lines = std::vector<std::string>;

// The tracker's scrape of the info-hash (40 hex digits) counts a complete peer; waits at most 90 s (a loaded
// machine's seed verifies its files before it announces). `reply` is the last scrape's answer.
bool tracker_lists_seed(const Tracker &tracker, const std::string &hash, std::string &reply)
{
  std::string query;
  for (size_t i = 0; i < hash.size(); i += 2) query += "%" + hash.substr(i, 2);
  const std::string command =
      "curl -s 'http://127.0.0.1:" + std::to_string(tracker.port) + "/scrape?info_hash=" + query + "'";
  return wait_until(
      "the tracker to count a complete peer", 90,
      [&]
      {
        reply = run_command(command);
        const size_t at = reply.find("8:completei");
        return at != std::string::npos && atoi(reply.c_str() + at + 11) > 0;
      },
      [&] { return "the last scrape \"" + reply + "\""; }, 100);
}

// The text after "T: " of the lines that have it.
Lines script_lines(const std::string &out)
{
  Lines lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("T: ", 0) == 0) lines.push_back(line.substr(3));
  return lines;
}

Lines with_prefix(const Lines &lines, const std::string &prefix)
{
  Lines out;
  for (const std::string &l : lines)
    if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
  return out;
}
} // namespace

TEST(ScriptDownloadSwarm, DownloadFilesFromTrackerAndTransmission)
{
  if (const std::string why = network_beyond_loopback(); !why.empty()) GTEST_SKIP() << why;
  for (const char *tool : {"opentracker", "transmission-cli", "curl"})
    ASSERT_TRUE(have_program(tool)) << tool << " is not installed (./dev.sh deps)";
  const int trackerPort = free_tcp_port();
  const std::string announce = "http://127.0.0.1:" + std::to_string(trackerPort) + "/announce";
  // A file outside the packs first, then one file per pack, several pieces each; the masks under "linux", as
  // transmission refuses a torrent with an empty dictionary key.
  TempDir seedRoot, work, config, trDir, host;
  write_zep(R"({"project": "game", "zepFileVersion": "4", "pieceLength": 16384, "sections": {"announce": ")" +
                announce + R"("}, "files": [{"path": "a.bin", "size": 300000, "seed": 1},
                {"path": "hq/t.bin", "size": 120000, "seed": 2}, {"path": "voice/v.bin", "size": 80000, "seed": 3}],
             "tags": {"pack_hq": {"linux": ["hq/*"]}, "pack_voice": {"linux": ["voice/*"]}}})",
            seedRoot / "game.torrent", seedRoot / "game");
  const std::string game = work / "game";
  run_command("mkdir -p " + shell_quote(game) + " && cp " + shell_quote(seedRoot / "game.torrent") + " " +
              shell_quote(game + "/game.zep"));
  const libtorrent::torrent_info info(seedRoot / "game.torrent");
  std::ostringstream hash;
  hash << info.info_hashes().v1;
  // transmission has no notion of pad files: it seeds only with them on disk.
  const libtorrent::file_storage &files = info.files();
  for (libtorrent::file_index_t i : files.file_range())
    if (files.pad_file_at(i)) write_file(seedRoot / files.file_path(i), std::string(size_t(files.file_size(i)), '\0'));

  Tracker tracker(work, {hash.str()}, trackerPort);
  int trPort = 0;
  auto transmission = start_transmission(trDir, seedRoot / "game.torrent", seedRoot.path(), trPort);
  // The downloader announces once at its start: the seed must be known by then.
  std::string scrape;
  ASSERT_TRUE(tracker_lists_seed(tracker, hash.str(), scrape))
      << "last scrape: " << scrape << "\n" << read_file(trDir / "transmission.out");

  write_file(host / "s/script.nut", "let G = \"" + game + "\"\n" + read_file(SWARM_SCRIPT));
  int status = -1;
  const std::string out = run_command(std::string(LAUNCHER_SCRIPT_HOST) + " " + shell_quote(host / "s") +
                                          " --sdk-log --downloader " + shell_quote(config.path()) + " 2>&1",
                                      &status);
  ASSERT_EQ(status, 0) << out;
  const Lines lines = script_lines(out);
  SCOPED_TRACE(::testing::PrintToString(lines));

  EXPECT_TRUE(same_files(seedRoot / "game", game));
  EXPECT_EQ(with_prefix(lines, "error "), Lines{});
  // The states in order: the start checks the files (1) before downloading; the stop at the end gives 0.
  EXPECT_EQ(with_prefix(lines, "state "), (Lines{"2", "1", "4", "5", "6", "0"}));
  // Whole percents of the download, rising, up to 100.
  const auto downloading = std::find(lines.begin(), lines.end(), "state 4");
  ASSERT_NE(downloading, lines.end());
  const Lines progress = with_prefix(Lines(downloading, lines.end()), "progress ");
  ASSERT_FALSE(progress.empty());
  std::vector<int> percents;
  for (const std::string &p : progress) percents.push_back(std::stoi(p));
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(std::adjacent_find(percents.begin(), percents.end()), percents.end()) << "each percent once";
  EXPECT_EQ(percents.back(), 100);
  // Each pack once, one done after the last percent.
  Lines packs = with_prefix(lines, "pack ");
  std::sort(packs.begin(), packs.end());
  EXPECT_EQ(packs, (Lines{"-", "hq", "voice"})) << "\"-\": the files of no pack";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "done"), 1);
  EXPECT_GT(std::find(lines.begin(), lines.end(), "done") - lines.begin(),
            std::find(downloading, lines.end(), "progress 100") - lines.begin());
  // The network tables: all 19 members, and the transmission seed counted in one of them.
  EXPECT_EQ(with_prefix(lines, "net keys "), Lines{"19"});
  EXPECT_EQ(lines.back(), "net tables true seed seen true");
  if (::testing::Test::HasFailure()) std::cerr << out;
}

// The demo game and its swarm (made by the demo's own scripts, as `./dev.sh run` uses them): the host's download
// script installs version 1 through the tracker and the seed, with its packs and its zip unpacked.
TEST(ScriptDownloadSwarm, DemoSwarmServesTheDemoGame)
{
  if (const std::string why = network_beyond_loopback(); !why.empty()) GTEST_SKIP() << why;
  for (const char *tool : {"opentracker", "nginx"})
    ASSERT_TRUE(have_program(tool)) << tool << " is not installed (./dev.sh deps)";
  TempDir cache, run, work, config, host;
  int status = -1;
  std::string made = run_command(std::string(SYSTEM_PYTHON) + " " DEMO_SWARM_DIR "/demoGame.py " +
                                     shell_quote(cache.path()) + " --size-mib 6 --files 80",
                                 &status);
  ASSERT_EQ(status, 0) << made;
  made.erase(made.find_last_not_of('\n') + 1);

  Program swarm({SYSTEM_PYTHON, DEMO_SWARM_DIR "/demoSwarm.py", made, run.path()}, run / "swarm.out");
  std::string ready;
  ASSERT_TRUE(wait_until(
      "the swarm's first line", 60,
      [&] { return (ready = read_file(run / "swarm.out")).find('\n') != std::string::npos; },
      [&] { return "its output \"" + ready + "\""; }, 50));
  ASSERT_EQ(ready.rfind("READY ", 0), 0u) << ready;

  const std::string game = work / "demo";
  run_command("mkdir -p " + shell_quote(game) + " && cp " + shell_quote(run / "v1.zep") + " " +
              shell_quote(game + "/demo.zep"));
  std::string script = read_file(SWARM_SCRIPT);
  for (size_t at; (at = script.find("\"game\"")) != std::string::npos;) script.replace(at, 6, "\"demo\"");
  write_file(host / "s/script.nut", "let G = \"" + game + "\"\n" + script);
  const std::string out = run_command(std::string(LAUNCHER_SCRIPT_HOST) + " " + shell_quote(host / "s") +
                                          " --sdk-log --downloader " + shell_quote(config.path()) + " 2>&1",
                                      &status);
  ASSERT_EQ(status, 0) << out;
  const Lines lines = script_lines(out);
  EXPECT_EQ(with_prefix(lines, "error "), Lines{}) << ::testing::PrintToString(lines);
  EXPECT_TRUE(same_files(made + "/v1/demo", game)) << "every file the manifest lists, as the seed has it";
  EXPECT_EQ(read_file(game + "/ui/menu.txt"), "Install Check Repair Update Remove\n") << "the zip unpacked";
  Lines packs = with_prefix(lines, "pack ");
  std::sort(packs.begin(), packs.end());
  EXPECT_EQ(packs, (Lines{"-", "hq", "voice"}));
  if (::testing::Test::HasFailure()) std::cerr << out << read_file(run / "swarm.out");
}
