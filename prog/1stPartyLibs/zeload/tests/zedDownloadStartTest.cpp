// Tests of the torrent's start, run in a network namespace of their own (see inNetns.sh): the resume file's rows,
// the priorities of the layout, installs from loopback swarms, restarts over the resume file, URL seeds, trackers
// and the storage mode.
#include "zedDiskTestUtil.h"
#include "zedTestActions.h"
#include "zepTestUtil.h"

#include <zeload/zedDownload.h>
#include <zeload/zedDownloadStats.h>
#include <zeload/zedPeerBalancer.h>
#include <zeload/zedLoader.h>
#include <zeload/zedUtils.h>

#include <kor_testProcesses.h>
#include <kor_testSupport.h>
#include <testUtil.h>

#include <gtest/gtest.h>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <map>
#include <random>
#include <chrono>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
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

// Files in path order: a.bin, maps/m1.map, maps/m2.map; pads after a.bin and m1.map.
const char *const GAME = R"({"project": "game", "zepFileVersion": "7", "pieceLength": 16384, "files": [
    {"path": "a.bin", "size": 20000, "seed": 1},
    {"path": "maps/m1.map", "size": 3000, "seed": 2},
    {"path": "maps/m2.map", "size": 4000, "seed": 3}],
  "tags": {"pack_maps": {"": ["maps/*"]}}})";

std::string bencoded(const lt::entry &e)
{
  std::string out;
  lt::bencode(std::back_inserter(out), e);
  return out;
}

// A resume dictionary naming the three files of GAME under the torrent's folder "game", with these priorities.
lt::entry resume_with(std::vector<int> priorities, const std::string &savePath = "")
{
  lt::entry e(lt::entry::dictionary_t);
  if (!savePath.empty()) e["save_path"] = savePath;
  lt::entry::list_type &mapped = e["mapped_files"].list();
  for (const char *path : {"game/a.bin", "game/maps/m1.map", "game/maps/m2.map"}) mapped.emplace_back(path);
  lt::entry::list_type &list = e["file_priority"].list();
  for (int p : priorities) list.emplace_back(p);
  return e;
}

TEST(StartResumeTest, ResumeFileRows)
{
  struct Case
  {
    const char *name;
    std::string bytes; // empty: no resume file
    bool used;
    std::string log;
    int unwanted = -1; // a manifest file not of interest
  };
  lt::entry wrongType = resume_with({1, 1, 1});
  wrongType["file_priority"] = "1";
  lt::entry unknownPath = resume_with({1, 1, 1});
  unknownPath["mapped_files"].list()[2] = "game/gone.bin";
  unknownPath["file_priority"].list()[2] = 0;
  const Case cases[] = {
      {"no file", "", false, ""},
      {"one priority more than paths", bencoded(resume_with({1, 1, 1, 1})), false,
       "Wrong resume: file priority and path arrays size mismatch"},
      {"a wanted file skipped in the resume", bencoded(resume_with({1, 0, 1})), false,
       "File maps/m1.map resume info priority mismatch (download vs skip in resume)"},
      {"an unwanted file downloaded in the resume", bencoded(resume_with({1, 1, 1})), false,
       "File maps/m2.map resume info priority mismatch (skip vs download in resume)", 2},
      {"an unwanted file skipped in the resume", bencoded(resume_with({1, 1, 0})), true, "", 2},
      {"a path not in the manifest is skipped", bencoded(unknownPath), true, ""},
      {"lists of the wrong type", bencoded(wrongType), false, "LT error: "},
      {"not bencoded", "not bencoded", true, ""},
      {"another save_path", bencoded(resume_with({1, 1, 1}, "/elsewhere")), true, ""},
  };
  for (const Case &c : cases)
  {
    TempDir dir;
    const std::string game = dir / "game";
    dir.write("game/.keep", "");
    write_zep(GAME, game + "/game.zep");
    if (!c.bytes.empty()) dir.write("game/game.zep.resume", c.bytes);
    ZedLoader loader{ZePath()};
    RecordingClient client;
    ZedProject project(loader, "game", ZePath(game), &client);
    ZedProject::Download action(project, loader.storage);
    ASSERT_TRUE(action.init()) << c.name;
    action.filesOfInterest.resize(3);
    for (size_t i = 0; i < 3; i++) action.filesOfInterest.set(i);
    if (c.unwanted >= 0) action.filesOfInterest.clear(size_t(c.unwanted));
    LogCapture log;
    std::vector<char> out;
    EXPECT_EQ(action.getResumeInfo(out), c.used) << c.name;
    if (!c.log.empty())
    {
      EXPECT_TRUE(log.contains(c.log)) << c.name;
    }
    if (!c.used) continue;
    lt::error_code ec;
    lt::bdecode_node node = lt::bdecode(lt::span<const char>(out.data(), long(out.size())), ec);
    ASSERT_FALSE(ec) << c.name;
    ASSERT_EQ(node.type(), lt::bdecode_node::dict_t) << c.name;
    if (c.bytes == "not bencoded")
    {
      EXPECT_EQ(std::string(out.begin(), out.end()), "de") << "an empty dictionary";
    }
    if (std::string(c.name) == "another save_path")
    {
      EXPECT_EQ(node.dict_find_string_value("save_path"), dir.path()) << "the parent of the game folder";
    }
  }
}

TEST(StartResumeTest, LayoutPriorities)
{
  TempDir dir;
  dir.write("game/.keep", "");
  write_zep(GAME, dir / "game/game.zep");
  ZedLoader loader{ZePath()};
  RecordingClient client;
  ZedProject project(loader, "game", ZePath(dir / "game"), &client);
  ZedProject::Download action(project, loader.storage);
  ASSERT_TRUE(action.init());
  ASSERT_EQ(action.fileStorage.num_files(), 5) << "a.bin, pad, m1.map, pad, m2.map";
  action.filesOfInterest.clearAll();
  action.filesOfInterest.set(0);
  action.filesOfInterest.set(2);
  std::vector<lt::download_priority_t> out;
  action.filePrioToStartTorrent(out);
  const std::vector<lt::download_priority_t> expected = {lt::default_priority, lt::dont_download, lt::dont_download,
                                                         lt::dont_download, lt::default_priority};
  EXPECT_EQ(out, expected) << "pads and files not of interest 0";
}

// The layout's paths: the torrent's first part replaced by the folder name under the path rules, for plain paths
// and for the parts those rules change ("~" first, a folder name of "." or none).
TEST(StartResumeTest, LayoutPathsFollowThePathRules)
{
  lt::entry info(lt::entry::dictionary_t);
  info["name"] = "tor";
  info["piece length"] = 16384;
  info["pieces"] = std::string(20, '\0');
  lt::entry::list_type &files = info["files"].list();
  for (const std::vector<std::string> &parts :
       std::vector<std::vector<std::string>>{{"a.bin"}, {"d", "~b.bin"}, {"~c"}, {"d", "e f.bin"}, {"x.", "y"}})
  {
    lt::entry file(lt::entry::dictionary_t);
    file["length"] = 1;
    for (const std::string &part : parts) file["path"].list().emplace_back(part);
    files.push_back(file);
  }
  lt::entry torrent(lt::entry::dictionary_t);
  torrent["info"] = info;
  std::vector<char> bytes;
  lt::bencode(std::back_inserter(bytes), torrent);
  const auto metadata = std::make_shared<const lt::torrent_info>(bytes, lt::from_span);
  for (const std::string root : {"game", "My Game", "~x", ".", "", ".hidden"})
  {
    ZedTorrentLayout layout;
    layout.init(metadata, root);
    for (lt::file_index_t f : layout.file_range())
    {
      const std::string original = metadata->orig_files().file_path(f);
      EXPECT_EQ(layout.file_path(f), ZePath(ZePath(root), ZePath(original).shift()).str()) << root << " " << original;
    }
  }
}

// The plug-in factories: the statistics kept by the action, the balancer's speeds capped by the download limit.
TEST(StartResumeTest, PluginFactories)
{
  TempDir dir;
  dir.write("game/.keep", "");
  write_zep(GAME, dir / "game/game.zep");
  ZedLoader loader{ZePath()};
  loader.settings.balancerMinSpeed = 5000;
  loader.settings.balancerDesiredSpeed = 500;
  loader.settings.downloadLimit = 1000;
  RecordingClient client;
  ZedProject project(loader, "game", ZePath(dir / "game"), &client);
  ZedProject::Download action(project, loader.storage);
  ASSERT_TRUE(action.init());
  const lt::torrent_handle none;
  EXPECT_FALSE(ZedProject::Download::getStats(none, lt::client_data_t())) << "no action as user data";
  auto stats = ZedProject::Download::getStats(none, lt::client_data_t(&action));
  ASSERT_TRUE(stats);
  EXPECT_EQ(action.stats.load(), dynamic_cast<ZedDownloadStats *>(stats.get()));
  auto plugin = ZedProject::Download::getPeerBalancer(none, lt::client_data_t(&action));
  auto *balancer = dynamic_cast<ZedProject::Download::PeerBalancer *>(plugin.get());
  ASSERT_TRUE(balancer);
  EXPECT_EQ(balancer->minSpeed, 1000u) << "capped by the limit";
  EXPECT_EQ(balancer->desiredSpeed, 500u) << "already below it";
  EXPECT_EQ(balancer->stats, action.stats.load());
  EXPECT_EQ(balancer->torrent, action.pluginView) << "one view for both";
}

// A loopback swarm: the manifest's files below seedRoot/<torrent name> seeded by python3-libtorrent on demand, the
// manifest copied into the downloading project's game folder.
struct Swarm
{
  explicit Swarm(const std::string &description)
  {
    write_zep(description, seedRoot / "game.torrent", seedRoot / "game");
    game = dir / "game";
    run_command("mkdir -p " + shell_quote(game) + " && cp " + shell_quote(seedRoot / "game.torrent") + " " +
                shell_quote(game + "/game.zep"));
    std::ostringstream hex;
    lt::torrent_info info(seedRoot / "game.torrent");
    hex << info.info_hashes().v1;
    hash = hex.str();
  }
  TempDir seedRoot, dir, work;
  std::string game, hash;
};

// The log lines that contain `text`, in order.
std::vector<std::string> lines_with(LogCapture &log, const std::string &text)
{
  std::vector<std::string> out;
  for (const std::string &line : log.redirected())
    if (line.find(text) != std::string::npos) out.push_back(line);
  return out;
}

// The whole log, for a failure's message.
std::string log_text(LogCapture &log)
{
  std::string text;
  for (const std::string &line : log.redirected()) text += line + "\n";
  return text;
}

// Index of the first log line containing `text`, or -1.
long first_line(LogCapture &log, const std::string &text)
{
  std::vector<std::string> all = log.redirected();
  for (size_t i = 0; i < all.size(); i++)
    if (all[i].find(text) != std::string::npos) return long(i);
  return -1;
}

// Runs `check` on the project's download action under the action lock; false when there is none.
template <typename F> bool with_action(ZedProject &project, F check)
{
  std::lock_guard<decltype(project.actionManager->lock)> hold(project.actionManager->lock);
  auto *action = static_cast<ZedProject::Download *>(project.actionManager->cast(ZED_TYPE_DOWNLOAD));
  if (!action) return false;
  check(*action);
  return true;
}

// An install through tracker, peer and web seed, with a contents cache and a requested pack: the files are the
// seed's, the cache ends empty, the pack's version file holds the version, and the states run 2, 4, 5, 6.
TEST(StartSwarmTest, InstallFromTrackerPeerAndWebSeed)
{
  SKIP_WITHOUT_NAMESPACE();
  ASSERT_TRUE(have_program("opentracker")) << "opentracker is not installed (./dev.sh deps)";
  const int trackerPort = free_tcp_port();
  const std::string announce = "http://127.0.0.1:" + std::to_string(trackerPort) + "/announce";
  Swarm s(R"({"project": "game", "zepFileVersion": "5", "pieceLength": 32768, "sections": {"announce": ")" + announce +
          R"("}, "files": [{"path": "a.bin", "size": 300000, "seed": 1},
      {"path": "maps/m1.map", "size": 65536, "seed": 2}, {"path": "maps/m2.map", "size": 77777, "seed": 3}],
      "tags": {"pack_maps": {"": ["maps/*"]}}})");
  Tracker tracker(s.work, {s.hash}, trackerPort);
  PythonSeed seed(s.work, s.seedRoot / "game.torrent", s.seedRoot.path());
  ASSERT_GT(seed.port, 0);
  TempDir webRoot, packs;
  packs.write("maps.rq2", "1");
  ZedLoader loader{ZePath()};
  quiet(loader);
  const char *trackers[] = {announce.c_str()};
  loader.setTrackers(trackers, 1);
  loader.addPeer("127.0.0.1", seed.port);
  WebSeed web(s.work, webRoot.path(), 65536);
  loader.addHttpSeed(web.url().c_str(), 1);
  RecordingClient client;
  LogCapture log;
  ZedProject project(loader, "game", ZePath(s.game), &client);
  project.setCacheFolder((s.dir / "cache").c_str());
  project.setPacksFolder(packs.path().c_str());
  // The seed's URL is the base joined with project and version; the torrent's folder follows.
  const std::string name = lt::torrent_info(s.seedRoot / "game.torrent").name();
  run_command("mkdir -p " + shell_quote(webRoot / project.zep.project + "/" + project.zep.version) + " && ln -s " +
              shell_quote(s.seedRoot / "game") + " " +
              shell_quote(webRoot / project.zep.project + "/" + project.zep.version + "/" + name));
  project.download();
  ASSERT_TRUE(client.waitFor("done", 1, 180));
  EXPECT_TRUE(same_files(s.seedRoot / "game", s.game));
  EXPECT_EQ(files_below(s.dir / "cache"), std::vector<std::string>{}) << "every file moved out of the cache";
  EXPECT_EQ(read_file(packs / "maps.ver"), "5");
  EXPECT_TRUE(log.contains("HTTP seed " + web.url() + "game/5/ added"));
  EXPECT_TRUE(log.contains("Using global tracker " + announce));
  ASSERT_TRUE(client.waitFor("state 6 5") || client.waitFor("state 6 4"));
  std::vector<std::string> events = client.snapshot();
  auto at = [&](const std::string &e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
  EXPECT_LT(at("state 2 0"), at("state 1 2")) << "preparing, then the check of the files";
  EXPECT_LT(at("state 1 2"), at("state 4 1"));
  EXPECT_LT(at("state 4 1"), at("state 5 4"));
  EXPECT_LT(at("state 5 4"), at("done"));
  EXPECT_NE(std::find(events.begin() + at("state 4 1"), events.end(), "progress 100"), events.end());
  project.stop();
  EXPECT_TRUE(client.waitFor("terminated"));
}

std::string big_game(int megabytes)
{
  return R"({"project": "game", "zepFileVersion": "3", "pieceLength": 65536, "files": [
      {"path": "big.bin", "size": )" +
         std::to_string(megabytes * 1048576) + R"(, "seed": 9}, {"path": "small.txt", "content": "small"}]})";
}

// A client that asks for its peers while the project prepares, before the torrent exists.
class AskingClient : public RecordingClient
{
public:
  void onProjectState(int32_t state, int32_t previous) override
  {
    RecordingClient::onProjectState(state, previous);
    if (state == ZE2_STATE_PREPARING && project) project->connectPeers(peers);
  }
  ZedProject *project = nullptr;
  ZedEndpoints peers;
};

// Replaces the resume file's saved peers with these compact IPv4 endpoints.
void set_saved_peers(const std::string &resume, const std::vector<std::pair<std::string, uint16_t>> &peers)
{
  const std::string bytes = read_file(resume);
  lt::error_code ec;
  const lt::bdecode_node node = lt::bdecode(lt::span<const char>(bytes.data(), long(bytes.size())), ec);
  ASSERT_FALSE(ec) << ec.message();
  lt::entry e;
  e = node;
  std::string compact;
  for (const auto &[address, port] : peers)
  {
    const auto ip = lt::make_address_v4(address).to_bytes();
    compact.append(ip.begin(), ip.end());
    compact += char(port >> 8);
    compact += char(port & 0xff);
  }
  e["peers"] = compact;
  write_file(resume, bencoded(e));
}

// Whether the project has a peer within `seconds` (wait_until).
bool wait_peer(ZedProject &project, int seconds)
{
  Zenmo2DownloaderNetStatus status{};
  return wait_until(
      "a peer", seconds, [&] { return project.getNetStatus(&status) && status.peers > 0; },
      [&] { return net_state(project); }, 50);
}

// A download stopped midway restarts from its resume file without hashing; a file with a new time (as after a kill)
// has only its present pieces hashed again; a file whose size changed while stopped makes the engine refuse the
// resume data, and the restarted torrent checks the files and completes.
TEST(StartSwarmTest, RestartsOverTheResumeFile)
{
  SKIP_WITHOUT_NAMESPACE();
  Swarm s(big_game(16));
  PythonSeed seed(s.work, s.seedRoot / "game.torrent", s.seedRoot.path());
  ASSERT_GT(seed.port, 0);
  const std::string resume = s.game + "/game.zep.resume";
  const uint32_t period = ZedProject::Download::resumeSavePeriodMs;
  ZedProject::Download::resumeSavePeriodMs = 1000;
  {
    ZedLoader loader{ZePath()};
    quiet(loader);
    limit_loopback(loader, 2 << 20);
    loader.addPeer("127.0.0.1", seed.port);
    RecordingClient client;
    ZedProject project(loader, "game", ZePath(s.game), &client);
    project.download();
    ASSERT_TRUE(client.waitForPrefix("state 4 ", 60));
    Zenmo2DownloaderNetStatus status;
    ASSERT_TRUE(wait_downloaded(project, 1 << 20, 60, status));
    project.stop();
    ASSERT_TRUE(client.waitFor("terminated"));
  }
  ZedProject::Download::resumeSavePeriodMs = period;
  ASSERT_TRUE(file_exists(resume)) << "saved by the stop";

  int64_t unfinished = 0;
  {
    const std::string bytes = read_file(resume);
    lt::error_code ec;
    const lt::bdecode_node saved = lt::bdecode(lt::span<const char>(bytes.data(), long(bytes.size())), ec);
    ASSERT_FALSE(ec) << ec.message();
    if (const lt::bdecode_node list = saved.dict_find_list("unfinished")) unfinished = list.list_size();
  }
  {
    // No peers (the stop saved the seed's endpoint): what the torrent has is what the resume file told it.
    set_saved_peers(resume, {});
    ZedLoader loader{ZePath()};
    quiet(loader);
    RecordingClient client;
    LogCapture log;
    ZedProject project(loader, "game", ZePath(s.game), &client);
    project.download();
    ASSERT_TRUE(client.waitForPrefix("state 4 ", 60)) << log_text(log);
    EXPECT_TRUE(log.contains("Resume data used"));
    EXPECT_TRUE(log.contains("Inited LT-storage from resume"));
    // The engine hashes only the pieces saved as unfinished with every block in (a loaded machine stops before
    // their hash came back); none of those is the rule.
    EXPECT_LE(loader.disks->hashJobs.load(), unfinished) << "no piece hashed but unfinished ones\n" << log_text(log);
    EXPECT_FALSE(log.contains("Resume info: ")) << "no file written after the save\n" << log_text(log);
    // The engine's state alert and the action's own look at the first state: the update list goes out once.
    ASSERT_TRUE(client.waitFor("net 0", 2)) << "two status rounds after the start";
    const std::vector<std::string> events = client.snapshot();
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string &e) { return e.rfind("to download", 0) == 0; }),
              1);
    EXPECT_EQ(lines_with(log, " files to update").size(), 1u) << log_text(log);
    EXPECT_FALSE(log.contains("Checking ")) << "no full check\n" << log_text(log);
    EXPECT_FALSE(log.contains("Restarting torrent due to resume info fail"));
    project.stop();
    ASSERT_TRUE(client.waitFor("terminated"));
  }
  ASSERT_TRUE(file_exists(resume));

  {
    // As after a kill: the file being written has a newer time than the last save gave it, and one of its pieces
    // the save called present is wrong. Only that file is hashed, the wrong piece is cleared, the rest is kept.
    const std::string big = s.game + "/big.bin";
    run_command("printf X | dd of=" + shell_quote(big) +
                " bs=1 seek=100 conv=notrunc 2>/dev/null && touch -d @$(( $(stat -c %Y " + shell_quote(big) +
                ") + 100 )) " + shell_quote(big));
    ZedLoader loader{ZePath()};
    quiet(loader);
    RecordingClient client;
    LogCapture log;
    ZedProject project(loader, "game", ZePath(s.game), &client);
    project.download();
    ASSERT_TRUE(client.waitForPrefix("state 4 ", 60)) << log_text(log);
    EXPECT_EQ(lines_with(log, "Resume info: 1 changed files checked, 1 of ").size(), 1u) << log_text(log);
    EXPECT_TRUE(log.contains("Inited LT-storage from resume"));
    EXPECT_FALSE(log.contains("Restarting torrent due to resume info fail"));
    EXPECT_FALSE(log.contains("Checking ")) << "no full check";
    project.stop();
    ASSERT_TRUE(client.waitFor("terminated"));
  }

  {
    // As after a kill while a block further on was being written: the sparse file being written has grown since
    // the save, which recorded it shorter. It is checked as a file written since the save, not refused for its size.
    int status = -1;
    run_command(std::string(SYSTEM_PYTHON) + " -c " +
                    shell_quote("import sys, libtorrent as lt\n"
                                "d = lt.bdecode(open(sys.argv[1], 'rb').read())\n"
                                "for e in d[b'file sizes']:\n"
                                "    if e[0] == 16 << 20: e[0] -= 65536\n"
                                "open(sys.argv[1], 'wb').write(lt.bencode(d))\n") +
                    " " + shell_quote(resume),
                &status);
    ASSERT_EQ(status, 0);
    ZedLoader loader{ZePath()};
    quiet(loader);
    RecordingClient client;
    LogCapture log;
    ZedProject project(loader, "game", ZePath(s.game), &client);
    project.download();
    ASSERT_TRUE(client.waitForPrefix("state 4 ", 60)) << log_text(log);
    EXPECT_EQ(lines_with(log, "Resume info: 1 changed files checked, ").size(), 1u) << log_text(log);
    EXPECT_FALSE(log.contains("Restarting torrent due to resume info fail")) << log_text(log);
    EXPECT_FALSE(log.contains("Checking ")) << "no full check";
    project.stop();
    ASSERT_TRUE(client.waitFor("terminated"));
  }

  ASSERT_EQ(truncate((s.game + "/big.bin").c_str(), 4096), 0);
  ZedLoader loader{ZePath()};
  quiet(loader);
  loader.addPeer("127.0.0.1", seed.port);
  RecordingClient client;
  LogCapture log;
  ZedProject project(loader, "game", ZePath(s.game), &client);
  project.download();
  ASSERT_TRUE(client.waitFor("done", 1, 180));
  EXPECT_TRUE(log.contains("Resume info rejected due to: "));
  // The engine's own check of the refused torrent reads the short file: what is there, then zeros, never an error.
  EXPECT_FALSE(log.contains("Couldn't read file")) << log_text(log);
  EXPECT_FALSE(log.contains("File system error")) << log_text(log);
  const long restart = first_line(log, "Restarting torrent due to resume info fail");
  EXPECT_GE(restart, 0);
  EXPECT_GT(first_line(log, "Files checked for "), restart) << "the files checked after the refusal";
  EXPECT_TRUE(same_files(s.seedRoot / "game", s.game));
  project.stop();
  EXPECT_TRUE(client.waitFor("terminated"));
}

// Forced peers reach a torrent that starts from its resume file: a saved endpoint of the forced host with a stale
// port (a killed run's seed) does not replace the forced one, and a peer asked for before the torrent exists is
// connected once it downloads.
TEST(StartSwarmTest, ForcedPeersReachATorrentStartedFromResume)
{
  SKIP_WITHOUT_NAMESPACE();
  Swarm s(big_game(16));
  PythonSeed seed(s.work, s.seedRoot / "game.torrent", s.seedRoot.path());
  ASSERT_GT(seed.port, 0);
  const std::string resume = s.game + "/game.zep.resume";
  {
    ZedLoader loader{ZePath()};
    quiet(loader);
    limit_loopback(loader, 2 << 20);
    loader.addPeer("127.0.0.1", seed.port);
    RecordingClient client;
    ZedProject project(loader, "game", ZePath(s.game), &client);
    project.download();
    ASSERT_TRUE(client.waitForPrefix("state 4 ", 60));
    ASSERT_TRUE(wait_peer(project, 30));
    project.stop();
    ASSERT_TRUE(client.waitFor("terminated"));
  }
  ASSERT_TRUE(file_exists(resume));
  const uint16_t stale = uint16_t(free_tcp_port());
  const uint16_t port = uint16_t(seed.port);
  struct Case
  {
    const char *name;
    std::vector<std::pair<std::string, uint16_t>> saved;
    bool forced; // by the downloader, else asked by the client while preparing
  } cases[] = {{"a saved stale port of the forced host", {{"127.0.0.1", stale}}, true},
               {"asked for before the torrent exists", {}, false}};
  for (const Case &c : cases)
  {
    set_saved_peers(resume, c.saved);
    ZedLoader loader{ZePath()};
    quiet(loader);
    limit_loopback(loader, 256 << 10);
    if (c.forced) loader.addPeer("127.0.0.1", port);
    AskingClient client;
    if (!c.forced) client.peers = {{"127.0.0.1", port}};
    LogCapture log;
    ZedProject project(loader, "game", ZePath(s.game), &client);
    client.project = &project;
    project.download();
    ASSERT_TRUE(client.waitForPrefix("state 4 ", 60)) << c.name;
    EXPECT_TRUE(log.contains("Resume data used")) << c.name;
    EXPECT_TRUE(wait_peer(project, 30)) << c.name << "\n" << log_text(log);
    project.stop();
    ASSERT_TRUE(client.waitFor("terminated")) << c.name;
  }
}

// A resume save killed before its rename leaves its temporary file beside the manifest: the next start removes what
// saves of its resume file and update list left, and nothing else in that folder or below it.
TEST(StartSwarmTest, AStartRemovesWhatKilledSavesLeft)
{
  SKIP_WITHOUT_NAMESPACE();
  Swarm s(GAME);
  const std::string resume = s.game + "/game.zep.resume";
  auto leftovers = [&]
  {
    std::vector<std::string> names;
    for (const std::string &name : files_below(s.game))
      if (name.rfind("./.zesave-game.zep.resume-", 0) == 0) names.push_back(name);
    return names;
  };
  // strace kills the saving child at its first rename, the temporary file written and not yet renamed.
  ASSERT_TRUE(have_program("strace"));
  const char *const renames = "rename,renameat,renameat2";
  run_command("strace -f -qq -o /dev/null -e trace=" + std::string(renames) + " -e inject=" + renames +
              ":error=EIO:signal=SIGKILL " + shell_quote(CRASH_CHILD) + " save " + shell_quote(resume) +
              " >/dev/null 2>&1");
  ASSERT_FALSE(leftovers().empty()) << "the save was not interrupted";
  unlink(resume.c_str()); // a save that completed holds no resume data
  const std::vector<std::string> kept = {"./.zesave-abcdefgh", "./.zesave-game.zep.resume-abc",
                                         "./.zesave-other.zep.resume-abcdefgh",
                                         "./maps/.zesave-game.zep.resume-abcdefgh"};
  for (const std::string &name : kept) write_file(s.game + "/" + name.substr(2), "kept");
  write_file(s.game + "/.zesave-game.zep.update-qwertyui", "left");

  ZedLoader loader{ZePath()};
  quiet(loader);
  RecordingClient client;
  LogCapture log;
  ZedProject project(loader, "game", ZePath(s.game), &client);
  project.download();
  ASSERT_TRUE(client.waitForPrefix("state 4 ", 60)) << log_text(log);
  std::vector<std::string> after;
  for (const std::string &name : files_below(s.game))
    if (name.find(".zesave-") != std::string::npos) after.push_back(name);
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, kept);
  EXPECT_GE(lines_with(log, "left by an interrupted save").size(), 2u) << log_text(log);
  project.stop();
  ASSERT_TRUE(client.waitFor("terminated"));
}

// The URL seeds and trackers a start adds, over a torrent without peers (refused ports take nothing).
TEST(StartSwarmTest, SeedsTrackersAndStorageMode)
{
  SKIP_WITHOUT_NAMESPACE();
  struct Case
  {
    const char *name;
    int ordinary, high;
    bool local, sparse;
    size_t added, highband;
  };
  const Case cases[] = {
      {"five free: four, no highband", 5, 1, false, true, 4, 0},
      {"none free: one highband", 0, 2, false, true, 0, 1},
      {"neither: peers alone", 0, 0, false, true, 0, 0},
      {"local trackers first, allocate mode", 1, 0, true, false, 1, 0},
  };
  for (const Case &c : cases)
  {
    Swarm s(GAME);
    ZedLoader loader{ZePath()};
    quiet(loader);
    for (int i = 0; i < c.ordinary; i++) loader.addHttpSeed(("http://127.0.0.1:" + std::to_string(i + 1)).c_str(), 1);
    for (int i = 0; i < c.high; i++) loader.addHighbandHttpSeed(("http://127.0.0.1:" + std::to_string(i + 11)).c_str());
    const char *global[] = {"http://127.0.0.1:21/announce"};
    loader.setTrackers(global, 1);
    const char *local[] = {"http://127.0.0.1:22/announce"};
    if (c.local) loader.setLocalTrackers(local, 1);
    RecordingClient client;
    LogCapture log;
    ZedProject project(loader, "game", ZePath(s.game), &client);
    if (!c.sparse) project.disableSparseMode();
    project.download();
    ASSERT_TRUE(client.waitForPrefix("state 4 ", 60)) << c.name;
    EXPECT_EQ(lines_with(log, "Highband HTTP seed ").size(), c.highband) << c.name;
    EXPECT_EQ(lines_with(log, "HTTP seed ").size(), c.added + c.highband) << c.name;
    if (c.highband)
    {
      EXPECT_TRUE(log.contains("Highband HTTP seed http://127.0.0.1:1")) << c.name;
    }
    std::set<std::string> urls;
    lt::storage_mode_t mode = lt::storage_mode_sparse;
    bool plugins = false;
    ASSERT_TRUE(with_action(project,
                            [&](ZedProject::Download &a)
                            {
                              urls = a.torrentHandle.url_seeds();
                              mode = a.torrentHandle.status({}).storage_mode;
                              plugins = a.stats.load() != nullptr && a.statsPlugin && a.pluginView;
                            }))
        << c.name;
    EXPECT_EQ(urls.size(), c.added + c.highband) << c.name;
    EXPECT_TRUE(plugins) << c.name << ": the statistics plug-in attached, its view shared";
    EXPECT_EQ(mode, c.sparse ? lt::storage_mode_sparse : lt::storage_mode_allocate) << c.name;
    if (c.local)
    {
      // The refused local tracker's error is its first answer; the ordinary trackers follow it.
      EXPECT_TRUE(wait_until(
          "the log line \"Using global tracker\"", 30, [&] { return first_line(log, "Using global tracker") >= 0; },
          [&] { return client.lastReports(); }, 50));
      const long localLine = first_line(log, "Using local tracker http://127.0.0.1:22/announce");
      EXPECT_GE(localLine, 0);
      EXPECT_GT(first_line(log, "Using global tracker http://127.0.0.1:21/announce"), localLine);
    }
    else
      EXPECT_GE(first_line(log, "Using global tracker http://127.0.0.1:21/announce"), 0) << c.name;
    project.stop();
    EXPECT_TRUE(client.waitFor("terminated")) << c.name;
  }
}

// The stop gives the seeds back: a second download of the same process gets the one ordinary seed again.
TEST(StartSwarmTest, TwoDownloadsInARowBothGetOrdinarySeeds)
{
  SKIP_WITHOUT_NAMESPACE();
  Swarm s(GAME);
  ZedLoader loader{ZePath()};
  quiet(loader);
  loader.addHttpSeed("http://127.0.0.1:1", 1);
  loader.addHighbandHttpSeed("http://127.0.0.1:2");
  LogCapture log;
  for (int run = 0; run < 2; run++)
  {
    RecordingClient client;
    ZedProject project(loader, "game", ZePath(s.game), &client);
    project.download();
    ASSERT_TRUE(client.waitForPrefix("state 4 ", 60)) << run << "\n" << log_text(log);
    project.stop();
    ASSERT_TRUE(client.waitFor("terminated")) << run;
  }
  EXPECT_EQ(lines_with(log, "HTTP seed http://127.0.0.1:1/game/7/ added").size(), 2u);
  EXPECT_TRUE(lines_with(log, "Highband").empty());
}
// The last "progress N" a child printed, or -1.
int last_progress(const std::string &text)
{
  const size_t at = text.rfind("\nprogress ");
  return at == std::string::npos ? -1 : atoi(text.c_str() + at + 10);
}

// Where a child's run stands, from its output: its last progress and its last line.
std::string run_state(std::string text)
{
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return "progress " + std::to_string(last_progress(text + "\n")) + ", the last line \"" +
         text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1) + "\"";
}

// SHA-1 of every file below `folder`, by relative path (sha1sum).
std::map<std::string, std::string> sums_below(const std::string &folder)
{
  std::map<std::string, std::string> sums;
  std::istringstream lines(
      run_command("cd " + shell_quote(folder) + " && find . -type f -print0 | xargs -0 -r sha1sum"));
  std::string hash, path;
  while (lines >> hash >> path) sums[path.substr(2)] = hash;
  return sums;
}

// Downloads killed with SIGKILL at 20 progress points (a fixed seed), each after at least one resume save: the game
// folder never holds a partial file, every restart takes its resume file without a full check, and the last run
// completes.
TEST(StartCrashTest, KilledDownloadsLoseNothingInstalled)
{
  SKIP_WITHOUT_NAMESPACE();
  std::string files;
  for (int i = 0; i < 8; i++)
    files += std::string(i ? ", " : "") + R"({"path": "f)" + std::to_string(i) + R"(.bin", "size": 2097152, "seed": )" +
             std::to_string(i + 1) + "}";
  Swarm s(R"({"project": "game", "zepFileVersion": "4", "pieceLength": 65536, "files": [)" + files + "]}");
  const std::map<std::string, std::string> expected = sums_below(s.seedRoot / "game");
  ASSERT_EQ(expected.size(), 8u);
  const unsigned seedValue = 20261218;
  std::cout << "kill points from seed " << seedValue << std::endl;
  std::mt19937 random(seedValue);
  std::uniform_int_distribution<int> pick(2, 97);
  std::vector<int> points(20);
  for (int &p : points) p = pick(random);
  std::sort(points.begin(), points.end());
  const std::string cache = s.dir / "cache";
  const std::string rate = std::to_string(1 << 20);
  auto run = [&](int n) { return s.work / ("run" + std::to_string(n) + ".log"); };
  // A fresh seed and a port of its own each run: the seed would keep the killed run's uTP connection and choke
  // the next one.
  std::unique_ptr<PythonSeed> seed;
  auto start = [&](int n)
  {
    seed.reset();
    seed = std::make_unique<PythonSeed>(s.work, s.seedRoot / "game.torrent", s.seedRoot.path());
    return spawn_group({START_CHILD, s.game, cache, std::to_string(seed->port), rate, std::to_string(free_tcp_port())},
                       run(n));
  };
  auto check_installed = [&](const std::string &when)
  {
    for (const auto &[path, hash] : sums_below(s.game))
    {
      if (path.rfind("game.zep", 0) == 0 || path.rfind(".zesave-", 0) == 0) continue; // the manifest's files
      auto it = expected.find(path);
      EXPECT_TRUE(it != expected.end() && it->second == hash) << when << ": " << path << " in the game folder";
    }
  };
  int killed = 0;
  for (size_t k = 0; k < points.size(); k++)
  {
    const int pid = start(int(k));
    ASSERT_GT(pid, 0);
    std::string text;
    bool done = false, due = false;
    wait_until(
        "run " + std::to_string(k) + "'s resume save past " + std::to_string(points[k]) + " % or its end", 120,
        [&]
        {
          text = read_file(run(int(k)));
          done = text.find("\ndone\n") != std::string::npos;
          due = text.find("Resume info has been saved") != std::string::npos && last_progress(text) >= points[k];
          return done || due;
        },
        [&] { return run_state(text); }, 50);
    if (done)
    {
      stop_group(pid);
      break;
    }
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(due) << "run " << k << " neither saved nor reached " << points[k] << "\n" << text;
    killed++;
    const std::string when = "after kill " + std::to_string(k) + " at " + std::to_string(last_progress(text));
    std::cout << when << std::endl;
    check_installed(when);
    if (k == 0) continue;
    EXPECT_NE(text.find("Resume data used"), std::string::npos) << when << "\n" << text;
    EXPECT_EQ(text.find("Restarting torrent due to resume info fail"), std::string::npos) << when << "\n" << text;
    EXPECT_EQ(text.find("Checking "), std::string::npos) << when << ": no full check\n" << text;
  }
  EXPECT_GE(killed, 5) << "the download ended before most kill points";
  const int last = int(points.size());
  const int pid = start(last);
  std::string text;
  wait_until(
      "the last run's \"done\"", 180,
      [&] { return (text = read_file(run(last))).find("\ndone\n") != std::string::npos; },
      [&] { return run_state(text); }, 50);
  stop_group(pid);
  ASSERT_NE(text.find("\ndone\n"), std::string::npos) << text;
  EXPECT_TRUE(same_files(s.seedRoot / "game", s.game));
  check_installed("the end");
}
} // namespace
