// The resume builder over scratch game and cache folders, read back by python3-libtorrent; the index maps; the
// network status of a live torrent fed by a web seed.
#include "zedDiskTestUtil.h"

#include <zeload/zedPieceChecker.h>
#include <zeload/zedResume.h>

#include <testUtil.h>

#include <gtest/gtest.h>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/operations.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/write_resume_data.hpp>

#include <functional>
#include <fcntl.h>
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
std::string bencode(const lt::entry &e)
{
  std::string out;
  lt::bencode(std::back_inserter(out), e);
  return out;
}
// The bencoded form's dictionary, bencoded.
std::string bencoded(Game &g, const ZedBitset &checked, const ZePath *cacheFolder)
{
  lt::entry e;
  EXPECT_TRUE(
      zed_create_lt_resume_bencoded(e, g.game, *g.info, g.info->files(), g.wanted, checked, g.stop, cacheFolder));
  return bencode(e);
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
  EXPECT_FALSE(
      zed_create_lt_resume_bencoded(e, g.game, *g.info, g.info->files(), g.wanted, ZedBitset(), g.stop, nullptr));
  ZedResumeLists lists;
  EXPECT_FALSE(zed_bencode_resume_lists(lists, g.info->files(), g.wanted, g.stop));
  EXPECT_FALSE(
      zed_bencode_resume_sizes(lists, g.game, *g.info, g.info->files(), g.wanted, ZedBitset(), g.stop, nullptr));
  EXPECT_FALSE(lists.sizesAhead);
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
    EXPECT_EQ(bencoded(g, c.checked ? *c.checked : ZedBitset(), c.withCache ? &g.cache : nullptr), bencode(e))
        << "the bencoded form";
  }
}

// The bencoded form over a game of many files (several ranges and threads), with some files unwanted, missing
// or known beforehand: the same bytes as the entry form.
TEST(ResumeBuilderTest, BencodedFormWritesTheSameBytes)
{
  TempDir dir;
  std::vector<std::pair<std::string, int64_t>> files;
  for (int i = 0; i < 700; i++)
    files.emplace_back("d" + std::to_string(i % 7) + "/f" + std::to_string(i), 1 + i * 37 % 3000);
  files.emplace_back("empty.bin", 0);
  const std::shared_ptr<const lt::torrent_info> info = make_game(dir.path(), files, P);
  const ZePath game(dir / "game");
  ZedBitset wanted, checked;
  wanted.resize(files.size());
  for (size_t i = 0; i < files.size(); i++)
    if (i % 5 != 0) wanted.set(i);
  checked.resize(size_t(info->num_pieces()));
  for (size_t p = 0; p < checked.size(); p++)
    if (p % 3 != 0) checked.set(p);
  for (int i = 0; i < 700; i += 11) unlink((dir / ("game/" + files[size_t(i)].first)).c_str());
  std::vector<ZedSizeTime> known(files.size());
  for (size_t i = 0; i < files.size(); i += 2) known[i] = {int64_t(i), int64_t(1600000000 + i), true};
  const ZeEvent stop;
  for (const ZedBitset *pieces : std::vector<const ZedBitset *>{&checked, nullptr})
    for (const std::vector<ZedSizeTime> *sizes : std::vector<const std::vector<ZedSizeTime> *>{&known, nullptr})
    {
      SCOPED_TRACE(std::string(pieces ? "checked pieces" : "no pieces") + (sizes ? ", known sizes" : ""));
      const ZedBitset none;
      lt::entry plain, formatted;
      ASSERT_TRUE(zed_create_lt_resume_entry(plain, game, *info, info->files(), wanted, pieces ? *pieces : none, stop,
                                             nullptr, sizes));
      ASSERT_TRUE(zed_create_lt_resume_bencoded(formatted, game, *info, info->files(), wanted, pieces ? *pieces : none,
                                                stop, nullptr, sizes));
      EXPECT_EQ(bencode(formatted), bencode(plain));
      std::vector<char> appended{'x'};
      zed_bencode_append(formatted, appended);
      EXPECT_EQ(std::string(appended.begin() + 1, appended.end()), bencode(plain)) << "appended at once";
      ZedResumeLists lists;
      ASSERT_TRUE(zed_bencode_resume_lists(lists, info->files(), wanted, stop));
      lt::entry prepared;
      ASSERT_TRUE(zed_create_lt_resume_bencoded(prepared, game, *info, info->files(), wanted, pieces ? *pieces : none,
                                                stop, nullptr, sizes, &lists));
      EXPECT_EQ(bencode(prepared), bencode(plain)) << "with the lists made beforehand";
    }
}

// "file sizes" made before a check for the files it does not look at, the others after it: the same bytes and
// entries as a build after the check, whether or not the checked pieces cover the files made before.
TEST(ResumeBuilderTest, SizesMadeBeforehandJoinTheLaterOnes)
{
  TempDir dir;
  std::vector<std::pair<std::string, int64_t>> files;
  for (int i = 0; i < 600; i++)
    files.emplace_back("d" + std::to_string(i % 5) + "/f" + std::to_string(i), 1 + i * 53 % 5000);
  const std::shared_ptr<const lt::torrent_info> info = make_game(dir.path(), files, P);
  const lt::file_storage &fs = info->files();
  const ZePath game(dir / "game");
  ZedZep zep;
  zep_from_torrent(*info, zep);
  ZedBitset wanted, later;
  wanted.resize(files.size());
  later.resize(files.size());
  std::vector<ZedSizeTime> known(files.size());
  for (size_t i = 0; i < files.size(); i++)
  {
    if (i % 7 != 0) wanted.set(i);
    if (i % 3 == 0) later.set(i);
    if (i % 2 == 0) known[i] = {int64_t(i), int64_t(1600000000 + i), true};
  }
  // The check's pieces: all good; some of the later files' missing; and a wanted file's outside `later` too.
  const auto firstPiece = [&](size_t i)
  {
    return size_t(static_cast<int>(fs.map_file(lt::file_index_t(int(zep_idx_to_storage_idx(i, zep, fs))), 0, 1).piece));
  };
  ZedBitset all, covering, uncovering;
  all.resize(size_t(info->num_pieces()));
  for (size_t p = 0; p < all.size(); p++) all.set(p);
  covering = all;
  for (size_t i = 0; i < files.size(); i += 6) covering.clear(firstPiece(i));
  uncovering = covering;
  uncovering.clear(firstPiece(4));

  const ZeEvent stop;
  ZedResumeLists ahead;
  ahead.entries = true;
  ASSERT_TRUE(zed_bencode_resume_lists(ahead, fs, wanted, stop));
  ASSERT_TRUE(zed_bencode_resume_sizes(ahead, game, *info, fs, wanted, later, stop, nullptr, &known));
  EXPECT_TRUE(ahead.sizesAhead);
  // The check shortens a later file after the sizes were made.
  ASSERT_EQ(truncate(ZePath(game, zep.files[3].path).str().c_str(), 7), 0);
  for (const ZedBitset *pieces : {&all, &covering, &uncovering})
  {
    SCOPED_TRACE(pieces == &all        ? "all good"
                 : pieces == &covering ? "later pieces missing"
                                       : "a piece of a file made before missing");
    lt::entry plain;
    ASSERT_TRUE(zed_create_lt_resume_entry(plain, game, *info, fs, wanted, *pieces, stop, nullptr, &known));
    ZedResumeLists lists = ahead;
    lt::entry joined;
    lt::entry::list_type sizes;
    ASSERT_TRUE(
        zed_create_lt_resume_bencoded(joined, game, *info, fs, wanted, *pieces, stop, nullptr, &known, &lists, &sizes));
    EXPECT_EQ(bencode(joined), bencode(plain));
    EXPECT_EQ(lt::entry(sizes), plain["file sizes"]) << "the entries";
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
    session.pump();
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

// A peer and a web seed at once: every figure taken from the peers follows a get_peer_info list that stayed the same
// around the call.
TEST(NetStatusTest, PeerAndWebSeedFollowThePeerList)
{
  TempDir seedRoot, dir, work, seedWork;
  auto info = make_game(seedRoot.path(), {{"a.bin", 4 << 20}, {"b.bin", 1000}}, 16384);
  TestProject project(dir.path(), info);
  WebSeed web(work, seedRoot.path(), 512 << 10);
  PythonSeed seed(seedWork, seedRoot / "game.torrent", seedRoot.path(), 512 << 10);
  ASSERT_GT(seed.port, 0);
  TestSession session;
  lt::torrent_handle h = session.add(project, seed.port, {web.url()});
  // What the record must hold for a peer list.
  struct Figures
  {
    int32_t btPeers = 0, httpSeeds = 0;
    int64_t peerSpeed = 0, httpSpeed = 0, upload = 0;
    bool operator==(const Figures &) const = default;
  };
  auto figures = [](const std::vector<lt::peer_info> &peers)
  {
    Figures f;
    for (const lt::peer_info &p : peers)
    {
      const bool http = p.connection_type & (lt::peer_info::web_seed | lt::peer_info::http_seed);
      (http ? f.httpSeeds : f.btPeers)++;
      (http ? f.httpSpeed : f.peerSpeed) += p.payload_down_speed;
      f.upload += p.payload_up_speed;
    }
    return f;
  };
  bool seen = false;
  for (int i = 0; i < 300 && !seen; i++)
  {
    session.pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<lt::peer_info> before, after;
    h.get_peer_info(before);
    const lt::torrent_status st = h.status();
    Zenmo2DownloaderNetStatus status;
    ASSERT_TRUE(zed_fill_lt_network_status(h, st, status, long(info->total_size())));
    h.get_peer_info(after);
    const Figures f = figures(before);
    if (!(f == figures(after)) || f.btPeers != 1 || f.httpSeeds != 1 || f.peerSpeed == 0 || f.httpSpeed == 0) continue;
    seen = true;
    EXPECT_EQ(status.btPeers, f.btPeers);
    EXPECT_EQ(status.httpSeeds, f.httpSeeds);
    EXPECT_EQ(status.peerDownloadSpeed, f.peerSpeed);
    EXPECT_EQ(status.httpDownloadSpeed, f.httpSpeed);
    EXPECT_EQ(status.uploadSpeed, f.upload);
    EXPECT_EQ(status.peers, st.num_peers);
    EXPECT_EQ(status.bytesLeft, st.total_wanted - st.total_wanted_done);
    EXPECT_EQ(status.secondsLeft, status.bytesLeft / int32_t(f.peerSpeed + f.httpSpeed));
  }
  ASSERT_TRUE(seen) << "the peer and the web seed never sent at once";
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

namespace
{
// A game downloaded whole: a.bin (3 pieces, pad), b.bin (one piece), c.bin (12278 bytes: 3 blocks of 4096 less 10),
// all in the game folder; its storage and the resume data the builder gives for it, loaded as the engine would.
struct Resumed
{
  Resumed()
      : info(make_game(dir.path(), {{"a.bin", 40000}, {"b.bin", P}, {"c.bin", 3 * 4096 - 10}}, P)),
        project(dir.path(), info)
  {
    project.disk.init(4, &project.events);
    ZedBitset wanted;
    wanted.resize(3);
    for (size_t i = 0; i < 3; i++) wanted.set(i);
    lt::entry e;
    ZeEvent stop;
    EXPECT_TRUE(zed_create_lt_resume_entry(e, project.game, *info, info->files(), wanted, ZedBitset(), stop, nullptr));
    std::vector<char> bytes;
    lt::bencode(std::back_inserter(bytes), e);
    EXPECT_TRUE(zed_load_lt_resume(bytes, params, side));
  }
  bool verify() { return project.disk.verifyResume(params, side, error); }

  TempDir dir;
  std::shared_ptr<const lt::torrent_info> info;
  TestProject project;
  lt::add_torrent_params params;
  lt::entry side;
  lt::storage_error error;
};

// Resume bytes with their keys in order are split without decoding the rest; keys out of order take the decoded
// way. Both give the same engine parameters and side keys, without "libtorrent-version".
TEST(ResumeLoadTest, SideKeysSplitTheSameWithKeysInOrderOrNot)
{
  lt::entry e(lt::entry::dictionary_t);
  e["file-format"] = "libtorrent resume file";
  e["file-version"] = 1;
  e["info-hash"] = std::string(20, '\x11');
  e["libtorrent-version"] = "1.1.13.0";
  e["pieces"] = std::string("\x03\x00\x03", 3);
  e["file_priority"] = lt::entry::list_type{lt::entry(1), lt::entry(0)};
  e["file sizes"] = lt::entry::list_type{lt::entry::list_type{lt::entry(5), lt::entry(7), lt::entry(1)},
                                         lt::entry::list_type{lt::entry(0), lt::entry(0), lt::entry(0)}};
  e["mapped_files"] = lt::entry::list_type{lt::entry("game/a.bin"), lt::entry("game/b.bin")};
  e["blocks per piece"] = 4;
  lt::entry piece(lt::entry::dictionary_t);
  piece["piece"] = 1;
  piece["bitmask"] = std::string("\xa0", 1);
  e["unfinished"] = lt::entry::list_type{piece};
  std::vector<char> inOrder;
  lt::bencode(std::back_inserter(inOrder), e);

  // The same dictionary written backwards.
  lt::error_code ec;
  const lt::bdecode_node node = lt::bdecode(inOrder, ec);
  ASSERT_FALSE(ec);
  std::vector<char> backwards{'d'};
  for (int i = node.dict_size() - 1; i >= 0; i--)
    for (const lt::span<const char> part :
         {node.dict_at_node(i).first.data_section(), node.dict_at_node(i).second.data_section()})
      backwards.insert(backwards.end(), part.begin(), part.end());
  backwards.push_back('e');

  lt::entry expectedSide(lt::entry::dictionary_t);
  for (const char *key : {"file sizes", "mapped_files", "blocks per piece"}) expectedSide[key] = e[key];
  std::vector<char> first;
  for (const std::vector<char> *bytes : {&inOrder, &backwards})
  {
    lt::add_torrent_params params;
    lt::entry side;
    ASSERT_TRUE(zed_load_lt_resume(*bytes, params, side));
    EXPECT_EQ(side, expectedSide);
    EXPECT_EQ(params.file_priorities.size(), 2u);
    ASSERT_EQ(params.unfinished_pieces.count(lt::piece_index_t(1)), 1u);
    std::vector<char> written = lt::write_resume_data_buf(params);
    if (first.empty())
      first = written;
    else
      EXPECT_EQ(written, first) << "the same parameters either way";
  }
}

TEST(ResumeCheckTest, GoodResumeRebuildsTheStorage)
{
  Resumed r;
  EXPECT_TRUE(r.side.find_key("file sizes"));
  EXPECT_TRUE(r.side.find_key("mapped_files"));
  LogCapture log;
  ASSERT_TRUE(r.verify()) << r.error.ec.message();
  EXPECT_TRUE(log.contains("Inited LT-storage from resume for "));
  for (unsigned i = 0; i < 3; i++) EXPECT_TRUE(r.project.disk.isFileComplete(i)) << i;
  for (int p = 0; p < 5; p++) EXPECT_TRUE(r.project.disk.isPieceComplete(p)) << p;

  // The storage's keys in the engine's save: every file at its place, every piece 3.
  lt::entry saved;
  r.project.disk.writeResume(saved, r.error);
  ASSERT_EQ(saved["file sizes"].list().size(), 4u);
  EXPECT_EQ(saved["file sizes"].list()[1].list()[0].integer(), 0) << "the pad";
  EXPECT_EQ(saved["file sizes"].list()[3].list()[0].integer(), 3 * 4096 - 10);
  EXPECT_EQ(saved["pieces"].string(), std::string(5, '\3'));
}

// The check's and the rebuild's refusals, one row each over a fresh game.
TEST(ResumeCheckTest, Refusals)
{
  const int none = -1;
  struct Case
  {
    const char *name;
    std::function<void(Resumed &)> change;
    int error, file;
    const char *line;
  } cases[] = {
      {"no mapped files", [](Resumed &r) { r.side.dict().erase("mapped_files"); }, 131, none,
       "No files in resume info"},
      {"no priorities", [](Resumed &r) { r.params.file_priorities.clear(); }, 131, none,
       "No file priorities in resume info"},
      {"no file sizes", [](Resumed &r) { r.side["file sizes"] = lt::entry::list_type(); }, 131, none,
       "No file sizes in resume info"},
      {"one file size less", [](Resumed &r) { r.side["file sizes"].list().pop_back(); }, 133, none, nullptr},
      {"an entry of one integer reads as [0, 0]",
       [](Resumed &r) { r.side["file sizes"].list()[2] = lt::entry::list_type{lt::entry(5)}; }, 134, 2,
       "mismatch with resume info size 0"},
      {"a file of another size", [](Resumed &r) { truncate((r.dir / "game/b.bin").c_str(), 10); }, 134, 2,
       "size 10 mismatch with resume info size 16384"},
      {"a file of another time",
       [](Resumed &r)
       {
         struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
         utimensat(AT_FDCWD, (r.dir / "game/a.bin").c_str(), times, 0);
       },
       135, 0, "time 1600000000 mismatch with resume info time"},
      {"unfinished pieces without blocks per piece",
       [](Resumed &r)
       {
         r.side.dict().erase("blocks per piece");
         r.params.unfinished_pieces[lt::piece_index_t(4)].resize(8);
       },
       137, none, "Block per piece not found in resume"},
      {"an unfinished piece past the map",
       [](Resumed &r)
       {
         r.side["blocks per piece"] = 4;
         r.params.unfinished_pieces[lt::piece_index_t(9)].resize(8);
       },
       141, none, nullptr},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    Resumed r;
    c.change(r);
    LogCapture log;
    EXPECT_FALSE(r.verify());
    EXPECT_EQ(r.error.ec.value(), c.error);
    EXPECT_EQ(&r.error.ec.category(), &lt::libtorrent_category());
    EXPECT_EQ(int(r.error.file()), c.file);
    EXPECT_EQ(r.error.operation, lt::operation_t::check_resume);
    if (c.line)
    {
      EXPECT_TRUE(log.contains(c.line));
    }
  }
}

TEST(ResumeCheckTest, PartialPiecesAndFilesBackToTheCache)
{
  Resumed r;
  // c.bin's piece unfinished: blocks 0 and 2 of 4 written. The engine saves them as the byte 0xa0 (its bit order,
  // the most significant bit first: what python3-libtorrent's write_resume_data_buf gives) and reads that back.
  r.side["blocks per piece"] = 4;
  r.params.have_pieces.clear_bit(lt::piece_index_t(4));
  lt::entry saved(lt::entry::dictionary_t);
  saved["file-format"] = "libtorrent resume file";
  saved["file-version"] = 1;
  saved["info-hash"] = std::string(20, '\0');
  saved["unfinished"].list().emplace_back(lt::entry::dictionary_t);
  saved["unfinished"].list().back()["piece"] = 4;
  saved["unfinished"].list().back()["bitmask"] = std::string("\xa0");
  std::vector<char> savedBytes;
  lt::bencode(std::back_inserter(savedBytes), saved);
  lt::error_code ec;
  const lt::add_torrent_params read = lt::read_resume_data(savedBytes, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(read.unfinished_pieces.count(lt::piece_index_t(4)), 1u);
  r.params.unfinished_pieces[lt::piece_index_t(4)] = read.unfinished_pieces.at(lt::piece_index_t(4));
  // Its time on disk differs from the resume's: a file moved back into the cache is not time-checked.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
  utimensat(AT_FDCWD, (r.dir / "game/c.bin").c_str(), times, 0);
  ASSERT_TRUE(r.verify()) << r.error.ec.message();
  EXPECT_FALSE(r.project.disk.isFileComplete(2));
  EXPECT_TRUE(file_exists(r.dir / "cache/c.bin"));
  EXPECT_FALSE(file_exists(r.dir / "game/c.bin"));
  ASSERT_EQ(r.project.disk.pieceBytes.back().first, 4);
  EXPECT_EQ(r.project.disk.pieceBytes.back().second, 2u * 4096 - 10u);
  EXPECT_TRUE(r.project.disk.isFileComplete(0));
}

// A rebuild that fails half-way keeps what it did: the incomplete file it moved into the cache stays there, and
// the full check that follows finds its pieces there.
TEST(ResumeCheckTest, HalfDoneRebuildIsFoundByTheFullCheck)
{
  Resumed r;
  r.params.have_pieces.clear_bit(lt::piece_index_t(0)); // a.bin incomplete: moved into the cache
  truncate((r.dir / "game/c.bin").c_str(), 10);         // c.bin of another size: the rebuild stops there
  EXPECT_FALSE(r.verify());
  EXPECT_EQ(r.error.ec.value(), 134);
  EXPECT_EQ(int(r.error.file()), 3);
  EXPECT_TRUE(file_exists(r.dir / "cache/a.bin"));
  EXPECT_FALSE(r.project.disk.isFileComplete(0));
  ZedPieceChecker checker(*r.info, r.project.game, r.project.cache);
  std::string verdicts;
  for (unsigned p = 0; p < 5; p++) verdicts += checker.checkPiece(p) ? '1' : '0';
  EXPECT_EQ(verdicts, "11110") << "a.bin's pieces found in the cache, c.bin's short";
}

// Pumps the session's alerts until the torrent seeds, or with `rejected` until the engine rejects its resume data
// (alert 53), for at most 20 seconds; whether it did.
bool settles(TestSession &session, const lt::torrent_handle &h, bool rejected)
{
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until)
  {
    session.pump();
    if (rejected ? session.resumeRejected > 0 : h.status({}).is_seeding) return true;
  }
  return false;
}

// The engine's own save with our keys restarts a real torrent without a hash job; a file of another size then makes
// the engine reject the resume data (alert 53).
TEST(ResumeCheckTest, EngineRestartsFromItsSave)
{
  TempDir seedRoot, dir;
  auto info = make_game(seedRoot.path(), {{"a.bin", 300000}, {"b.bin", 70000}}, P);
  std::vector<char> saved;
  {
    TestProject project(dir.path(), info);
    PythonSeed seed(seedRoot, seedRoot / "game.torrent", seedRoot.path());
    ASSERT_GT(seed.port, 0);
    TestSession session;
    lt::torrent_handle h = session.add(project, seed.port);
    ASSERT_TRUE(session.wait(120));
    h.save_resume_data(lt::torrent_handle::save_info_dict);
    for (int i = 0; i < 200 && saved.empty(); i++)
    {
      session.session->wait_for_alert(std::chrono::milliseconds(50));
      std::vector<lt::alert *> alerts;
      session.session->pop_alerts(&alerts);
      for (lt::alert *a : alerts)
      {
        if (auto *rd = lt::alert_cast<lt::save_resume_data_alert>(a))
          zed_save_lt_resume(rd->params, project.disk, saved);
      }
    }
    ASSERT_FALSE(saved.empty());
  }
  for (bool changed : {false, true})
  {
    SCOPED_TRACE(changed ? "a file of another size" : "as saved");
    if (changed) truncate((dir / "game/b.bin").c_str(), 1000);
    TestProject project(dir.path(), info);
    lt::add_torrent_params params;
    lt::entry side;
    ASSERT_TRUE(zed_load_lt_resume(saved, params, side));
    LogCapture log;
    TestSession session;
    lt::torrent_handle h = session.add(project, std::move(params), std::move(side));
    EXPECT_TRUE(settles(session, h, changed));
    if (changed)
    {
      EXPECT_TRUE(log.contains("mismatch with resume info size"));
      continue;
    }
    EXPECT_TRUE(log.contains("Inited LT-storage from resume for "));
    EXPECT_EQ(session.registry->hashJobs.load(), 0) << "no piece was hashed";
    EXPECT_EQ(session.resumeRejected, 0);
  }
}

// A seed's save can list a piece it has as unfinished: saved after the piece's hash passed but before its block's
// write was reported. Read back, the engine would forget the piece and hash it again. The save drops that record and
// keeps the record of a piece not had; the load drops it from a save that kept it. Either way the restart hashes the
// piece not had alone.
TEST(ResumeCheckTest, HadPieceSavedAsUnfinishedIsNotHashedAgain)
{
  TempDir dir;
  auto info = make_game(dir.path(), {{"a.bin", 300000}, {"b.bin", 70000}}, P);
  const lt::piece_index_t had(4), last(info->num_pieces() - 1); // in a.bin; b.bin's last piece, its block written
  std::vector<char> saved;
  {
    // Our storage with every piece done but the last, from our own resume data: b.bin goes to the cache.
    TestProject project(dir.path(), info);
    project.disk.init(info->files().num_files(), &project.events);
    ZedBitset wanted;
    wanted.resize(project.zep.files.size());
    for (size_t i = 0; i < project.zep.files.size(); i++) wanted.set(i);
    std::vector<char> ours;
    ZeEvent stop;
    ASSERT_TRUE(zed_create_lt_resume(ours, project.game, *info, info->files(), wanted, stop));
    lt::add_torrent_params params;
    lt::entry side;
    lt::storage_error error;
    ASSERT_TRUE(zed_load_lt_resume(ours, params, side));
    params.have_pieces.clear_bit(last);
    ASSERT_TRUE(project.disk.verifyResume(params, side, error)) << error.ec.message();
    // The engine's parameters as such a torrent saved them.
    lt::add_torrent_params engine;
    engine.ti = std::make_shared<lt::torrent_info>(*info);
    engine.info_hashes = info->info_hashes();
    engine.save_path = project.game.str();
    engine.flags = lt::torrent_flags::auto_managed | lt::torrent_flags::apply_ip_filter;
    engine.have_pieces.resize(info->num_pieces(), true);
    engine.have_pieces.clear_bit(last);
    for (const lt::piece_index_t p : {had, last}) engine.unfinished_pieces[p] = lt::bitfield(1, true);
    zed_save_lt_resume(engine, project.disk, saved);
  }
  // What earlier builds saved: the had piece's record as the engine wrote it.
  lt::entry kept = lt::bdecode(saved);
  lt::entry record(lt::entry::dictionary_t);
  record["piece"] = static_cast<int>(had);
  record["bitmask"] = std::string("\x80");
  kept["unfinished"].list().push_back(record);
  std::vector<char> earlier;
  lt::bencode(std::back_inserter(earlier), kept);

  for (const auto &[name, bytes] : {std::pair{"as saved", &saved}, std::pair{"saved by an earlier build", &earlier}})
  {
    SCOPED_TRACE(name);
    TestProject project(dir.path(), info);
    lt::add_torrent_params params;
    lt::entry side;
    ASSERT_TRUE(zed_load_lt_resume(*bytes, params, side));
    EXPECT_EQ(params.unfinished_pieces.count(had), 0u);
    EXPECT_EQ(params.unfinished_pieces.count(last), 1u);
    LogCapture log;
    TestSession session;
    lt::torrent_handle h = session.add(project, std::move(params), std::move(side));
    EXPECT_TRUE(settles(session, h, false)) << "the last piece hashed and found good";
    EXPECT_TRUE(log.contains("Inited LT-storage from resume for "));
    EXPECT_EQ(session.registry->hashJobs.load(), 1) << "the last piece alone was hashed";
    EXPECT_EQ(session.resumeRejected, 0);
  }
  lt::error_code ec;
  const lt::bdecode_node node = lt::bdecode(saved, ec);
  ASSERT_FALSE(ec);
  const lt::bdecode_node unfinished = node.dict_find_list("unfinished");
  ASSERT_EQ(unfinished.list_size(), 1) << "the had piece's record dropped from the save";
  EXPECT_EQ(unfinished.list_at(0).dict_find_int_value("piece"), static_cast<int>(last));
}
} // namespace
