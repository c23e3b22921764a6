// The piece checker over scratch game and cache folders, its verdicts held against python3 hashlib over the same
// bytes, and its runs on a pool of workers.
#include "zedDiskTestUtil.h"

#include <zeload/zedPieceChecker.h>
#include <zeload/zedUtils.h>

#include <testUtil.h>

#include <gtest/gtest.h>
#include <libtorrent/create_torrent.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace lt = libtorrent;

namespace
{
constexpr int P = 16384;

std::string our_verdicts(const lt::torrent_info &info, const ZePath &game, const ZePath &cache)
{
  ZedPieceChecker checker(info, game, cache);
  std::string out;
  for (int p = 0; p < info.num_pieces(); p++) out += checker.checkPiece(unsigned(p)) ? '1' : '0';
  return out + "\n";
}

void corrupt(const std::string &path, long at)
{
  std::string bytes = read_file(path);
  bytes[size_t(at)] ^= 1;
  write_file(path, bytes);
}

// The cases, each over a fresh game of a.bin (2.5 pieces, a pad after it), b.bin (one piece) and c.bin (the short
// last piece): pieces a a a|pad b c.
TEST(PieceCheckerTest, VerdictsMatchHashlib)
{
  struct Case
  {
    const char *name;
    std::function<void(const std::string &root)> prepare;
    const char *verdicts;
  } cases[] = {
      {"all good: the short last piece, the file end with its pad", [](const std::string &) {}, "11111"},
      {"a file shorter on disk fails only its later pieces",
       [](const std::string &root) { truncate((root + "/game/a.bin").c_str(), P + 100); }, "10011"},
      {"a byte changed", [](const std::string &root) { corrupt(root + "/game/b.bin", 5); }, "11101"},
      {"a file only in the cache folder",
       [](const std::string &root)
       { run_command("mkdir -p " + root + "/cache && mv " + root + "/game/c.bin " + root + "/cache/c.bin"); },
       "11111"},
      {"a file in both folders is read from the game folder",
       [](const std::string &root)
       {
         run_command("mkdir -p " + root + "/cache && cp " + root + "/game/b.bin " + root + "/cache/b.bin");
         corrupt(root + "/cache/b.bin", 0);
       },
       "11111"},
      {"a missing file", [](const std::string &root) { unlink((root + "/game/b.bin").c_str()); }, "11101"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto info = make_game(dir.path(), {{"a.bin", 2 * P + P / 2}, {"b.bin", P}, {"c.bin", 1000}}, P);
    ASSERT_EQ(info->num_pieces(), 5);
    c.prepare(dir.path());
    ZePath game(dir / "game"), cache(dir / "cache");
    const std::string ours = our_verdicts(*info, game, cache);
    EXPECT_EQ(ours, std::string(c.verdicts) + "\n");
    EXPECT_EQ(ours, python_verdicts(dir / "game.torrent", dir / "game", dir / "cache"));
  }
}

// A hybrid torrent's info section holds its v2 file tree beside the v1 digests: the checker reads the v1 ones.
TEST(PieceCheckerTest, HybridTorrentChecksItsV1Digests)
{
  TempDir dir;
  auto info = make_game(dir.path(), {{"a.bin", 2 * P + P / 2}, {"b.bin", P}, {"c.bin", 1000}}, P, true);
  ASSERT_TRUE(info->info_hashes().has_v1() && info->info_hashes().has_v2());
  ZePath game(dir / "game"), cache(dir / "cache");
  EXPECT_EQ(our_verdicts(*info, game, cache), "11111\n");
  corrupt(dir / "game/b.bin", 5);
  EXPECT_EQ(our_verdicts(*info, game, cache), "11101\n");
}

// mktorrent lays files end to end: pieces span several files and take the multi-file check.
TEST(PieceCheckerTest, PiecesOverSeveralFiles)
{
  ASSERT_TRUE(have_program("mktorrent"));
  TempDir dir;
  make_game(dir.path(), {{"a.bin", 40000}, {"b.bin", 3000}, {"c.bin", 70000}, {"d.bin", 7}}, P);
  run_command("cd " + shell_quote(dir.path()) + " && mktorrent -l 15 -a http://127.0.0.1:1/a -o m.torrent game");
  lt::torrent_info info(dir / "m.torrent");
  ASSERT_EQ(info.num_pieces(), 4);
  ZePath game(dir / "game"), cache(dir / "cache");
  EXPECT_EQ(our_verdicts(info, game, cache), "1111\n");
  corrupt(dir / "game/b.bin", 2999); // piece 1: the end of a.bin, b.bin and the start of c.bin
  EXPECT_EQ(our_verdicts(info, game, cache), "1011\n");
  EXPECT_EQ(our_verdicts(info, game, cache), python_verdicts(dir / "m.torrent", dir / "game", dir / "cache"));
}

// A pad that starts a piece is hashed as zeros, whatever piece the checker read before it.
TEST(PieceCheckerTest, PadStartingAPieceIsZeros)
{
  TempDir dir;
  lt::file_storage fs;
  fs.add_file("game/a.bin", P);
  fs.add_file("game/.pad/100", 100, lt::file_storage::flag_pad_file);
  fs.add_file("game/b.bin", P - 100);
  write_file(dir / "game/a.bin", std::string(size_t(P), 'a'));
  write_file(dir / "game/b.bin", std::string(size_t(P - 100), 'b'));
  lt::create_torrent creator(fs, P, lt::create_torrent::v1_only);
  lt::set_piece_hashes(creator, dir.path());
  const std::vector<char> bytes = creator.generate_buf();
  write_file(dir / "game.torrent", std::string(bytes.begin(), bytes.end()));
  const lt::torrent_info info(bytes, lt::from_span);
  ASSERT_TRUE(info.files().pad_file_at(lt::file_index_t(1)));
  EXPECT_EQ(our_verdicts(info, ZePath(dir / "game"), ZePath(dir / "cache")), "11\n") << "piece 0 read first";
  EXPECT_EQ(python_verdicts(dir / "game.torrent", dir / "game", dir / "cache"), "11\n");
}

TEST(PieceCheckerTest, ComparisonAndFileHandling)
{
  TempDir dir;
  auto info = make_game(dir.path(), {{"a.bin", 2 * P + P / 2}, {"b.bin", P}, {"c.bin", 1000}}, P);
  ZePath game(dir / "game");
  ZedPieceChecker checker(*info, game);
  LogCapture log;
  EXPECT_FALSE(checker.checkPiece(5));
  EXPECT_TRUE(log.contains("Wrong piece id 5"));
  std::vector<char> data(100);
  EXPECT_FALSE(checker.checkPiece(checker.hashes, 0, data, 100, 50));
  EXPECT_TRUE(log.contains("Attempt to check 100 bytes of piece #0 only 50 bytes length"));
  EXPECT_FALSE(checker.checkPiece(std::vector<char>(20), 1, data, 10, 100));
  EXPECT_TRUE(log.contains("Piece #1 lays out of 20 bytes piece hash"));
  EXPECT_EQ(checker.getInTorrentPath(2).str(), "b.bin");
  EXPECT_EQ(checker.getFileSize(0), 2 * P + P / 2);

  ASSERT_TRUE(checker.openFileToCheck(0));
  EXPECT_EQ(checker.closeLastFile(2), 0);
  EXPECT_EQ(checker.openFile, 0) << "another index leaves the open file alone";
  checker.closeLastFile(0);
  EXPECT_EQ(checker.openFile, -1);
  ASSERT_TRUE(checker.openFileToCheck(2));
  checker.closeLastFile(~0u);
  EXPECT_EQ(checker.openFile, -1);
}

// The pad file is never opened: strace, attached to this process, sees a.bin opened and no path of a pad.
TEST(PieceCheckerTest, PadFilesAreNeverOpened)
{
  ASSERT_TRUE(have_program("strace"));
  TempDir dir;
  auto info = make_game(dir.path(), {{"a.bin", P + 5}, {"b.bin", P}}, P);
  ASSERT_TRUE(info->files().pad_file_at(lt::file_index_t(1)));
  ZePath game(dir / "game");
  ZedPieceChecker checker(*info, game);
  const std::string trace = dir / "trace";
  int tracer = spawn_group({"strace", "-f", "-e", "trace=openat", "-o", trace, "-p", std::to_string(getpid())});
  bool attached = false;
  for (int i = 0; i < 400 && !attached; i++)
  {
    attached = read_file("/proc/self/status").find("TracerPid:\t0\n") == std::string::npos;
    if (!attached) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(attached) << "strace did not attach";
  const bool good = checker.checkPiece(1); // a's end and its pad
  stop_group(tracer);
  EXPECT_TRUE(good);
  const std::string opens = read_file(trace);
  EXPECT_NE(opens.find("a.bin"), std::string::npos) << opens;
  EXPECT_EQ(opens.find(".pad"), std::string::npos) << opens;
}

TEST(PieceCheckerTest, PoolGivesTheSameBitsAtEveryWidth)
{
  TempDir dir;
  auto info = make_game(dir.path(), {{"a.bin", 40 * P + 7}, {"b.bin", 9 * P}, {"c.bin", 33 * P + 1}}, P);
  corrupt(dir / "game/a.bin", 3 * P);
  corrupt(dir / "game/c.bin", 20 * P + 5);
  ZePath game(dir / "game"), cache(dir / "cache");
  std::vector<unsigned> all;
  for (int p = 0; p < info->num_pieces(); p++) all.push_back(unsigned(p));
  ZeEvent stop;
  std::vector<uint64_t> first;
  for (int workers : {1, 2, 4, 8})
  {
    ZedWorkPool pool;
    pool.start(workers, "zed-test-hash");
    ZedBitset good;
    good.resize(all.size());
    ASSERT_TRUE(zed_check_pieces(pool, *info, game, cache, all, good, stop));
    if (first.empty()) first = good.words;
    EXPECT_EQ(good.words, first) << workers << " workers";
  }
  ZedBitset expected;
  expected.resize(all.size());
  for (size_t p = 0; p < all.size(); p++)
    if (p != 3 && p != 41 + 9 + 20) expected.set(p);
  EXPECT_EQ(first, expected.words);

  // Stopped before it begins: no piece is checked.
  stop.set();
  ZedWorkPool pool;
  pool.start(4, "zed-test-hash");
  ZedBitset none;
  none.resize(all.size());
  EXPECT_FALSE(zed_check_pieces(pool, *info, game, cache, all, none, stop));
  EXPECT_EQ(none.words, std::vector<uint64_t>(none.words.size(), 0));
}
// The gate of the stop test: a worker's first read of a gated file waits in its seek until the event is set.
std::atomic<int> gateArrivals{0};
std::vector<ino_t> gatedFiles;
const ZeEvent *gate = nullptr;

int gatedSeek(FILE *file, off_t offset, int whence)
{
  struct stat st;
  if (fstat(fileno(file), &st) == 0 && std::find(gatedFiles.begin(), gatedFiles.end(), st.st_ino) != gatedFiles.end())
  {
    gateArrivals++;
    gate->wait(30000);
  }
  return fseeko(file, offset, whence);
}

// Stopped mid-run: each worker ends with the piece it is on, and no later piece of its share is checked.
TEST(PieceCheckerTest, StopMidRunEndsWithinAPiecePerWorker)
{
  TempDir dir;
  // Two workers' shares of 8 pieces: a b c c c c c c | d e f f f f f f; each waits in its second piece.
  auto info = make_game(
      dir.path(), {{"a.bin", P}, {"b.bin", P}, {"c.bin", 6 * P}, {"d.bin", P}, {"e.bin", P}, {"f.bin", 6 * P}}, P);
  ZePath game(dir / "game"), cache(dir / "cache");
  gatedFiles.clear();
  for (const char *name : {"b.bin", "e.bin"})
  {
    struct stat st;
    ASSERT_EQ(stat((dir / ("game/" + std::string(name))).c_str(), &st), 0);
    gatedFiles.push_back(st.st_ino);
  }
  std::vector<unsigned> all;
  for (int p = 0; p < info->num_pieces(); p++) all.push_back(unsigned(p));
  ASSERT_EQ(all.size(), 16u);
  ZeEvent stop;
  gate = &stop;
  gateArrivals = 0;
  const ZedFileCalls saved = zed_file_calls;
  zed_file_calls.seek = gatedSeek;
  ZedWorkPool pool;
  pool.start(2, "zed-test-hash");
  ZedBitset good;
  good.resize(all.size());
  bool finished = true;
  std::thread run([&] { finished = zed_check_pieces(pool, *info, game, cache, all, good, stop); });
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       gateArrivals < 2 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int arrived = gateArrivals;
  stop.set();
  run.join();
  zed_file_calls = saved;
  EXPECT_EQ(arrived, 2) << "both workers reached their second piece";
  EXPECT_FALSE(finished);
  ZedBitset expected;
  expected.resize(all.size());
  for (unsigned p : {0u, 1u, 8u, 9u}) expected.set(p);
  EXPECT_EQ(good.words, expected.words) << "the pieces begun before the stop, and no other";
}
} // namespace
