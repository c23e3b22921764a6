// The resume builder over scratch game and cache folders, read back by python3-libtorrent; the index maps; the
// network status of a live torrent fed by a web seed.
#include "zedDiskTestUtil.h"

#include <zeload/zedResume.h>

#include <testUtil.h>

#include <gtest/gtest.h>

#include <libtorrent/bencode.hpp>
#include <libtorrent/peer_info.hpp>

#include <functional>
#include <sys/stat.h>
#include <thread>

namespace lt = libtorrent;

namespace
{
constexpr int P = 16384;

// a.bin (3 pieces, a pad after it), b.bin (one piece), c.bin (the last, 5000 bytes): storage files a, pad, b, c.
struct Game
{
  Game() : info(make_game(dir.path(), {{"a.bin", 40000}, {"b.bin", P}, {"c.bin", 5000}}, P))
  {
    wanted.resize(3);
    for (size_t i = 0; i < 3; i++) wanted.set(i);
  }
  lt::entry build(const ZedBitset &checked, const ZePath *cacheFolder = nullptr)
  {
    lt::entry e;
    EXPECT_TRUE(zed_create_lt_resume_entry(e, game, *info, info->files(), wanted, checked, stop, cacheFolder));
    return e;
  }

  TempDir dir;
  std::shared_ptr<const lt::torrent_info> info;
  ZePath game{dir / "game"}, cache{dir / "cache"};
  ZedBitset wanted;
  ZeEvent stop;
};

// "file sizes" as "[size time complete]..." with a real modification time shown as "t".
std::string sizes(lt::entry &e)
{
  std::string out;
  for (const lt::entry &f : e["file sizes"].list())
  {
    const lt::entry::list_type &l = f.list();
    out += "[" + std::to_string(l[0].integer()) + " " +
           (l[1].integer() > 1000 ? std::string("t") : std::to_string(l[1].integer())) + " " +
           std::to_string(l[2].integer()) + "]";
  }
  return out;
}
std::string priorities(lt::entry &e)
{
  std::string out;
  for (const lt::entry &p : e["file_priority"].list()) out += std::to_string(p.integer());
  return out;
}
std::string pieces(lt::entry &e)
{
  std::string out;
  for (char c : e["pieces"].string()) out += char('0' + c);
  return out;
}

TEST(ResumeBuilderTest, FixedKeysAndEveryFile)
{
  Game g;
  lt::entry e = g.build(ZedBitset());
  EXPECT_EQ(e["file-format"].string(), "libtorrent resume file");
  EXPECT_EQ(e["file-version"].integer(), 1);
  EXPECT_EQ(e["info-hash"].string(), g.info->info_hashes().v1.to_string());
  EXPECT_EQ(e["libtorrent-version"].string(), "1.1.13.0");
  EXPECT_EQ(e["max_connections"].integer(), 2147483647);
  EXPECT_EQ(e["max_uploads"].integer(), 2147483647);
  EXPECT_EQ(e["blocks per piece"].integer(), 1);
  EXPECT_EQ(e["seed_mode"].integer(), 0);
  EXPECT_TRUE(e["trackers"].list().empty());
  ASSERT_EQ(e["mapped_files"].list().size(), 4u);
  EXPECT_EQ(e["mapped_files"].list()[0].string(), "game/a.bin");
  EXPECT_EQ(priorities(e), "1011");
  const std::string pad = std::to_string(3 * P - 40000);
  EXPECT_EQ(sizes(e), "[40000 t 1][" + pad + " 0 0][16384 t 1][5000 t 1]") << "the pad as the torrent gives it";
  EXPECT_EQ(pieces(e), "33333");

  // python3-libtorrent decodes the bytes and takes them as resume data with the same pieces.
  std::vector<char> bytes;
  ASSERT_TRUE(zed_create_lt_resume(bytes, g.game, *g.info, g.info->files(), g.wanted, g.stop));
  const std::string file = g.dir.write("resume", std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(run_python("import libtorrent as lt, sys\n"
                       "data = open(sys.stdin.read(), 'rb').read()\n"
                       "assert lt.bdecode(data)[b'file-format'] == b'libtorrent resume file'\n"
                       "p = lt.read_resume_data(data)\n"
                       "print(''.join('1' if b else '0' for b in p.have_pieces))\n",
                       file),
            "11111\n");
}

TEST(ResumeBuilderTest, StopEndsTheBuild)
{
  Game g;
  g.stop.set();
  lt::entry e;
  EXPECT_FALSE(zed_create_lt_resume_entry(e, g.game, *g.info, g.info->files(), g.wanted, ZedBitset(), g.stop, nullptr));
  std::vector<char> bytes;
  EXPECT_FALSE(zed_create_lt_resume(bytes, g.game, *g.info, g.info->files(), g.wanted, g.stop));
}

// The builder's cases, each over a fresh game.
TEST(ResumeBuilderTest, Cases)
{
  const std::string pad = "[" + std::to_string(3 * P - 40000) + " 0 0]";
  ZedBitset allButTwo, allButC;
  allButTwo.resize(5);
  allButC.resize(5);
  for (size_t p : {0, 1, 3, 4}) allButTwo.set(p);
  for (size_t p : {0, 1, 2, 3}) allButC.set(p);
  struct Case
  {
    const char *name;
    std::function<void(Game &)> prepare;
    const ZedBitset *checked;
    bool withCache;
    const char *priorities, *pieces;
    std::string sizes;
  } cases[] = {
      {"b not wanted", [](Game &g) { g.wanted.clear(1); }, nullptr, false, "1001", "33303",
       "[40000 t 1]" + pad + "[16384 t 0][5000 t 1]"},
      {"one clear piece, found in the game folder", [](Game &) {}, &allButTwo, true, "1011", "33033",
       "[40000 t 0]" + pad + "[16384 t 1][5000 t 1]"},
      {"one clear piece, found in the cache folder",
       [](Game &g)
       {
         run_command("mkdir -p " + shell_quote(g.dir / "cache") + " && mv " + shell_quote(g.dir / "game/a.bin") + " " +
                     shell_quote(g.dir / "cache/a.bin"));
       },
       &allButTwo, true, "1011", "33033", "[40000 t 0]" + pad + "[16384 t 1][5000 t 1]"},
      {"a complete file is looked for in the game folder only",
       [](Game &g)
       {
         run_command("mkdir -p " + shell_quote(g.dir / "cache") + " && mv " + shell_quote(g.dir / "game/b.bin") + " " +
                     shell_quote(g.dir / "cache/b.bin"));
       },
       &allButTwo, true, "1011", "33033", "[40000 t 0]" + pad + "[0 0 1][5000 t 1]"},
      {"a missing wanted file, no pieces checked", [](Game &g) { unlink((g.dir / "game/c.bin").c_str()); }, nullptr,
       false, "1011", "33333", "[40000 t 1]" + pad + "[16384 t 1][0 0 1]"},
      {"a missing wanted file with a clear piece", [](Game &g) { unlink((g.dir / "game/c.bin").c_str()); }, &allButC,
       false, "1011", "33330", "[40000 t 1]" + pad + "[16384 t 1][0 0 0]"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    Game g;
    c.prepare(g);
    lt::entry e = g.build(c.checked ? *c.checked : ZedBitset(), c.withCache ? &g.cache : nullptr);
    EXPECT_EQ(priorities(e), c.priorities);
    EXPECT_EQ(pieces(e), c.pieces);
    EXPECT_EQ(sizes(e), c.sizes);
  }
}

TEST(IndexMapTest, BothWaysAndTheirEnds)
{
  Game g;
  const lt::file_storage &fs = g.info->files();
  ZedZep zep;
  zep_from_torrent(*g.info, zep);
  LogCapture log;
  const unsigned toZep[] = {0, 1, 1, 2, 3}; // a, pad (the next file's), b, c, the end
  for (int j = 0; j <= 4; j++) EXPECT_EQ(storage_idx_to_zep_idx(j, fs), toZep[j]) << j;
  EXPECT_FALSE(log.contains("Wrong"));
  EXPECT_EQ(storage_idx_to_zep_idx(5, fs), 0u);
  EXPECT_TRUE(log.contains("Wrong torrent file index 5"));
  EXPECT_EQ(storage_idx_to_zep_idx(-1, fs), 0u);
  EXPECT_TRUE(log.contains("Wrong torrent file index -1"));

  const unsigned toStorage[] = {0, 2, 3};
  for (unsigned i = 0; i < 3; i++) EXPECT_EQ(zep_idx_to_storage_idx(i, zep, fs), toStorage[i]) << i;
  EXPECT_EQ(zep_idx_to_storage_idx(3, zep, fs), 0u);
  EXPECT_TRUE(log.contains("End of storage files list reached"));
  EXPECT_EQ(zep_idx_to_storage_idx(4, zep, fs), 0u);
  EXPECT_TRUE(log.contains("Wrong torrent file index 4"));
}

// A live torrent fed by a web seed: the record's HTTP figures and counts follow get_peer_info.
TEST(NetStatusTest, LiveTorrentWithAWebSeed)
{
  TempDir seedRoot, dir, work;
  // Two files: a multi-file torrent, whose web seed URL names the folder above the torrent's.
  auto info = make_game(seedRoot.path(), {{"a.bin", 4 << 20}, {"b.bin", 1000}}, 16384);
  TestProject project(dir.path(), info);
  WebSeed web(work, seedRoot.path(), 512 << 10); // a few seconds of downloading
  TestSession session;
  lt::torrent_handle h = session.add(project, 0, {web.url()});
  Zenmo2DownloaderNetStatus status;
  bool seen = false;
  for (int i = 0; i < 300 && !seen; i++)
  {
    session.wait(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lt::torrent_status st = h.status();
    ASSERT_TRUE(zed_fill_lt_network_status(h, st, status, long(info->total_size())));
    seen = status.httpSeeds == 1 && status.httpDownloadSpeed > 0;
  }
  ASSERT_TRUE(seen) << "the web seed never showed";
  EXPECT_EQ(status.btPeers, 0);
  EXPECT_EQ(status.peerDownloadSpeed, 0);
  EXPECT_EQ(status.torrentSize, info->total_size());
  EXPECT_GT(status.secondsLeft, 0);
  EXPECT_GT(status.progress, 0.0f);
  EXPECT_LE(status.progress, 1.0f);
  std::vector<lt::peer_info> peers;
  h.get_peer_info(peers);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_TRUE(peers[0].connection_type & lt::peer_info::web_seed);
}

// Without metadata there is nothing to report; downloading with a total of 0 is complete.
TEST(NetStatusTest, NoMetadataAndZeroTotal)
{
  lt::torrent_handle none;
  lt::torrent_status st;
  Zenmo2DownloaderNetStatus status;
  LogCapture log;
  EXPECT_FALSE(zed_fill_lt_network_status(none, st, status, 0));
  EXPECT_TRUE(log.contains("No torrent info found"));

  Game g;
  TestProject project(g.dir / "p", g.info);
  TestSession session;
  lt::torrent_handle h = session.add(project, 0);
  st = h.status();
  st.state = lt::torrent_status::downloading;
  ASSERT_TRUE(zed_fill_lt_network_status(h, st, status, 0));
  EXPECT_EQ(status.progress, 1.0f);
  EXPECT_EQ(status.secondsLeft, -1) << "all ones: no speed";
}
} // namespace
