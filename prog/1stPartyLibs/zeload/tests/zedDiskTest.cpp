// The torrent storage: the piece map, LtDisk's reads, writes and completion over scratch folders, and downloads
// through the session's disk object from real peers on loopback.
#include "zedDiskTestUtil.h"
#include "zepTestUtil.h"

#include <testUtil.h>

#include <zenmo2/zeFs.h>

#include <gtest/gtest.h>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/disk_buffer_holder.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/operations.hpp>

#include <boost/asio/executor_work_guard.hpp>

#include <chrono>
#include <map>
#include <sstream>
#include <sys/stat.h>

namespace lt = libtorrent;

// Under ThreadSanitizer: Debian's libtorrent is not instrumented, so its own locking is invisible.
extern "C" const char *__tsan_default_suppressions()
{
  return "called_from_lib:libtorrent-rasterbar.so\nrace:libtorrent\n";
}

namespace
{
constexpr int P = 16384;
constexpr uint32_t NONE = ~0u;

// A manifest of the files (path, size) with 16 KiB pieces.
void make_zep(ZedZep &zep, const std::vector<std::pair<std::string, int64_t>> &files)
{
  zep.pieceLength = P;
  for (const auto &[path, size] : files)
  {
    ZedZep::File &f = zep.files.emplace_back();
    f.path = ZePath(path);
    f.size = size;
    f.mtime = 1700000000;
  }
}

TEST(PieceMapTest, EntriesPerFileAndEnds)
{
  ZedZep zep;
  make_zep(zep, {{"empty0", 0}, {"a", 20000}, {"mid", 0}, {"b", P}, {"c", 1}, {"last", 0}});
  ZedPieceMap map;
  map.init(zep);
  ASSERT_EQ(map.size(), 4u) << "empty files get no piece";
  struct
  {
    unsigned piece;
    uint32_t file;
    int64_t offset;
    uint32_t size;
  } pieces[] = {{0, 1, 0, P}, {1, 1, P, 20000 - P}, {2, 3, 0, P}, {3, 4, 0, 1}, {4, NONE, 0, 0}, {99, NONE, 0, 0}};
  for (const auto &c : pieces)
  {
    const ZedPiecePos &pos = map.mapPiece(c.piece);
    EXPECT_EQ(pos.file, c.file) << c.piece;
    if (c.file == NONE) continue;
    EXPECT_EQ(pos.offset, c.offset) << c.piece;
    EXPECT_EQ(pos.size, c.size) << c.piece;
  }
  struct
  {
    unsigned long file;
    unsigned first, last;
  } files[] = {{0, NONE, NONE}, {1, 0, 1}, {2, NONE, NONE}, {3, 2, 2}, {4, 3, 3}, {6, NONE, NONE}};
  for (const auto &c : files)
  {
    unsigned first = 0, last = 0;
    map.mapFile(c.file, first, last);
    EXPECT_EQ(first, c.first) << c.file;
    EXPECT_EQ(last, c.last) << c.file;
  }
  map.clear();
  EXPECT_EQ(map.size(), 0u);
}

// A storage over scratch game and cache folders: a.bin (20000 bytes, pad after), b.bin (one piece), c/d.bin (5000
// bytes, last, no pad).
class LtDiskTest : public ::testing::Test
{
protected:
  LtDiskTest()
  {
    make_zep(zep, {{"a.bin", 20000}, {"b.bin", P}, {"c/d.bin", 5000}});
    disk.init(2, &events);
  }

  int write(int piece, int offset, const std::string &bytes, lt::storage_error &error)
  {
    iovec v{const_cast<char *>(bytes.data()), bytes.size()};
    return disk.writev(&v, 1, piece, offset, 0, error);
  }
  int read(int piece, int offset, std::string &bytes, lt::storage_error &error, int flags = 0)
  {
    iovec v{bytes.data(), bytes.size()};
    return disk.readv(&v, 1, piece, offset, flags, error);
  }
  // Writes a.bin whole (pieces 0 and 1) from `data`.
  void writeA(const std::string &data)
  {
    lt::storage_error error;
    ASSERT_EQ(write(0, 0, data.substr(0, P), error), P);
    ASSERT_EQ(write(1, 0, data.substr(P) + std::string(P - (20000 - P), '\0'), error), P);
    ASSERT_FALSE(error);
  }
  std::string gamePath(const std::string &rel) { return dir / ("game/" + rel); }
  std::string cachePath(const std::string &rel) { return dir / ("cache/" + rel); }

  TempDir dir;
  ZedZep zep;
  ZePath game{dir / "game"}, cache{dir / "cache"};
  bool sparse = true, tolerance = false;
  LtDisk disk{zep, game, cache, sparse, tolerance};
  EventQueue events;
  std::string a = std::string(20000, 'a');
};

TEST_F(LtDiskTest, LayoutHasNoTrailingPad)
{
  EXPECT_EQ(disk.storageToZep, (std::vector<uint32_t>{0, NONE, 1, 2}));
  EXPECT_EQ(disk.getLtFileId(2), 3u);
  EXPECT_EQ(disk.getLtFileId(7), NONE);
  EXPECT_FALSE(disk.hasAnyFile);
  EXPECT_EQ(disk.fileSlots.size(), 2u);
}

TEST_F(LtDiskTest, TailReadGivesZerosAndPadWritesAreDropped)
{
  std::string data = a;
  data[16384] = 'T';
  write_file(cachePath("a.bin"), data);
  lt::storage_error error;
  std::string bytes(P, 'x');
  ASSERT_EQ(read(1, 0, bytes, error), P);
  EXPECT_EQ(bytes, "T" + std::string(20000 - P - 1, 'a') + std::string(P - (20000 - P), '\0'));

  // Only in the pad: nothing opened, the whole length accepted, no completion attempt.
  disk.closeFiles();
  EXPECT_EQ(write(1, 20000 - P + 10, std::string(100, 'p'), error), 100);
  EXPECT_FALSE(error);
  EXPECT_EQ(disk.fileSlots[0]->file, NONE);
  EXPECT_EQ(disk.fileSlots[1]->file, NONE);
  EXPECT_TRUE(disk.pieceBytes.empty());
  EXPECT_EQ(read_file(cachePath("a.bin")), data);
}

TEST_F(LtDiskTest, PiecesOutsideTheMap)
{
  lt::storage_error error;
  std::string bytes(10, 'x');
  EXPECT_EQ(read(4, 0, bytes, error), -1);
  EXPECT_EQ(error.ec, lt::error_code(lt::errors::invalid_piece_index));
  EXPECT_EQ(int(error.file()), -1);
  EXPECT_EQ(error.operation, lt::operation_t::partfile_read);
  error = lt::storage_error();
  EXPECT_EQ(write(-1, 0, bytes, error), 0);
  EXPECT_EQ(error.ec.value(), 141);
  EXPECT_EQ(error.operation, lt::operation_t::partfile_write);
}

TEST_F(LtDiskTest, SizeIsSetOnTheFirstWriteOnly)
{
  write_file(cachePath("b.bin"), "old");
  lt::storage_error error;
  EXPECT_EQ(write(2, 0, "new", error), 3);
  EXPECT_EQ(ZeFs::getFileSize(ZePath(cachePath("b.bin"))), P);
  EXPECT_EQ(read_file(cachePath("b.bin")).substr(0, 3), "new");

  // A file opened by a read keeps its size when written later. Shorter than the manifest says, a peer's read fails;
  // a hash job's reads what is there and zeros, as a sparse file would.
  write_file(cachePath("c/d.bin"), "0123456789");
  std::string bytes(100, 'x');
  EXPECT_EQ(read(3, 0, bytes, error), -1) << "shorter than the manifest says";
  EXPECT_EQ(error.ec.value(), EIO);
  error = lt::storage_error();
  EXPECT_EQ(read(3, 5, bytes, error, LtDisk::READ_ZEROS_PAST_END), 100);
  EXPECT_FALSE(error);
  EXPECT_EQ(bytes, "56789" + std::string(95, '\0'));
  EXPECT_EQ(write(3, 0, std::string(20, 'w'), error), 20);
  EXPECT_EQ(ZeFs::getFileSize(ZePath(cachePath("c/d.bin"))), 20);
  bytes.assign(100, 'x');
  EXPECT_EQ(read(3, 30, bytes, error, LtDisk::READ_ZEROS_PAST_END), 100) << "wholly past the end";
  EXPECT_EQ(bytes, std::string(100, '\0'));
}

TEST_F(LtDiskTest, ReadOfAMissingFileCreatesItAndFailsShort)
{
  lt::storage_error error;
  std::string bytes(100, 'x');
  EXPECT_EQ(read(3, 0, bytes, error), -1);
  EXPECT_EQ(error.ec, lt::error_code(EIO, lt::system_category())) << "never an error of value 0";
  EXPECT_EQ(int(error.file()), 3);
  EXPECT_EQ(error.operation, lt::operation_t::partfile_read);
  EXPECT_TRUE(file_exists(cachePath("c/d.bin")));
  EXPECT_EQ(ZeFs::getFileSize(ZePath(cachePath("c/d.bin"))), 0);
  error = lt::storage_error();
  bytes.assign(100, 'x');
  EXPECT_EQ(read(3, 0, bytes, error, LtDisk::READ_ZEROS_PAST_END), 100) << "a hash job's read";
  EXPECT_FALSE(error);
  EXPECT_EQ(bytes, std::string(100, '\0'));
}

TEST_F(LtDiskTest, SlotsGoToTheOldestOpen)
{
  lt::storage_error error;
  std::string bytes(1, 'x');
  for (int piece : {0, 2, 3}) write(piece, 0, bytes, error); // A, B, C: C takes A's slot
  EXPECT_EQ(disk.fileSlots[0]->file, 2u);
  EXPECT_EQ(disk.fileSlots[1]->file, 1u);
  const int64_t opened = disk.fileSlots[1]->openTime;
  write(2, 1, bytes, error); // B again: kept, its open time unchanged
  EXPECT_EQ(disk.fileSlots[0]->file, 2u);
  EXPECT_EQ(disk.fileSlots[1]->file, 1u);
  EXPECT_EQ(disk.fileSlots[1]->openTime, opened);
}

TEST_F(LtDiskTest, CompletionMovesTheFileAndReportsIt)
{
  writeA(a);
  EXPECT_FALSE(disk.pieceComplete(0));
  EXPECT_TRUE(disk.events->drain().empty());
  EXPECT_TRUE(disk.pieceComplete(1));
  EXPECT_TRUE(disk.isFileComplete(0));
  EXPECT_EQ(read_file(gamePath("a.bin")), a);
  EXPECT_FALSE(file_exists(cachePath("a.bin")));
  struct stat st;
  ASSERT_EQ(stat(gamePath("a.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1700000000);
  std::vector<LtEvent> got = events.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, LT_EVENT_FILE_COMPLETE);
  EXPECT_EQ(got[0].index, 0);

  // Fully complete already: true, no second event.
  EXPECT_TRUE(disk.pieceComplete(1));
  EXPECT_TRUE(events.drain().empty());

  // A write is refused with a real error; the read comes from the game folder.
  lt::storage_error error;
  EXPECT_EQ(write(0, 0, "x", error), -1);
  EXPECT_EQ(error.ec, lt::error_code(EPERM, lt::system_category()));
  EXPECT_EQ(int(error.file()), 0);
  EXPECT_EQ(error.operation, lt::operation_t::partfile_write);
  std::string bytes(P, 'x');
  error = lt::storage_error();
  EXPECT_EQ(read(0, 0, bytes, error), P);
  EXPECT_FALSE(error);
  EXPECT_EQ(bytes, a.substr(0, P));

  // Failed, then passed again: every piece is fully complete, so the event comes a second time; nothing moves.
  disk.pieceFailed(1);
  EXPECT_FALSE(disk.isPieceComplete(1));
  EXPECT_TRUE(disk.pieceComplete(1));
  got = events.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].index, 0);
  EXPECT_EQ(read_file(gamePath("a.bin")), a);
}

TEST_F(LtDiskTest, CompletionOverAnOldGameFile)
{
  write_file(gamePath("a.bin"), "old");
  writeA(a);
  disk.pieceComplete(0);
  EXPECT_TRUE(disk.pieceComplete(1));
  EXPECT_EQ(read_file(gamePath("a.bin")), a);
}

// Without a cache folder the file stays where it was written and gets the manifest's time; nothing is reported.
TEST_F(LtDiskTest, NoCacheFolderMeansNoMoveButTheTime)
{
  ZePath none;
  LtDisk plain(zep, game, none, sparse, tolerance);
  plain.init(2, &events);
  // Both pieces of a.bin known to be on disk and good, without writing through the storage.
  write_file(gamePath("a.bin"), a);
  plain.pieceBytes = {{0, P}, {1, 20000 - P}};
  plain.piecesDone.set(0);
  EXPECT_TRUE(plain.pieceComplete(1));
  EXPECT_TRUE(plain.isFileComplete(0));
  EXPECT_EQ(ZeFs::getFileTime(ZePath(gamePath("a.bin"))), 1700000000);
  EXPECT_TRUE(events.drain().empty());
}

// A completion that fails leaves the file where it was, incomplete, and tells the action why; the next attempt
// after the fault is gone completes it.
TEST_F(LtDiskTest, FailedCompletionIsReportedAndRetried)
{
  writeA(a);
  disk.pieceComplete(0);
  // A folder in the way of the game file: the rename fails.
  run_command("mkdir -p " + shell_quote(gamePath("a.bin/x")));
  EXPECT_FALSE(disk.pieceComplete(1));
  EXPECT_FALSE(disk.isFileComplete(0));
  EXPECT_EQ(read_file(cachePath("a.bin")), a);
  std::vector<LtEvent> got = events.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, LT_EVENT_FILE_FAILED);
  EXPECT_EQ(got[0].index, 0);
  EXPECT_EQ(got[0].error, EISDIR);
  EXPECT_EQ(got[0].text, gamePath("a.bin"));
  EXPECT_EQ(disk.completionError(0), EISDIR);

  run_command("rm -r " + shell_quote(gamePath("a.bin")));
  disk.pieceFailed(1);
  EXPECT_TRUE(disk.pieceComplete(1));
  EXPECT_TRUE(disk.isFileComplete(0));
  EXPECT_EQ(disk.completionError(0), 0);
  EXPECT_EQ(read_file(gamePath("a.bin")), a);
  EXPECT_EQ(ZeFs::getFileTime(ZePath(gamePath("a.bin"))), 1700000000);
  got = events.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, LT_EVENT_FILE_COMPLETE);
}

TEST(LtDiskEmptyFilesTest, EmptyFilesAreMadeCompleteAtOnce)
{
  TempDir dir;
  ZedZep zep;
  make_zep(zep, {{"e0", 0}, {"a", 100}, {"sub/e1", 0}, {"b", 100}, {"sub/e2", 0}});
  ZePath game(dir / "game"), cache(dir / "cache");
  bool sparse = true, tolerance = false;
  LtDisk disk(zep, game, cache, sparse, tolerance);
  disk.init(4, nullptr);
  EXPECT_EQ(disk.storageToZep, (std::vector<uint32_t>{0, 1, NONE, 2, 3, 4})) << "no pad before trailing empty files";
  EXPECT_TRUE(disk.isFileComplete(0));
  EXPECT_FALSE(disk.isFileComplete(1));
  EXPECT_TRUE(disk.isFileComplete(2));
  EXPECT_TRUE(file_exists(dir / "game/sub/e1"));
  EXPECT_EQ(disk.pieceMap.size(), 2u);
}

// The python3-libtorrent seed of a fresh game, and a project downloading it into its own folders.
struct Swarm
{
  Swarm(const std::vector<std::pair<std::string, int64_t>> &files, int pieceLength, bool hybrid = false)
      : info(make_game(seedRoot.path(), files, pieceLength, hybrid)), project(dir.path(), info)
  {
  }
  TempDir seedRoot, dir;
  std::shared_ptr<const lt::torrent_info> info;
  TestProject project;
};

void expect_downloaded(Swarm &s)
{
  EXPECT_TRUE(same_files(s.seedRoot / "game", s.dir / "game"));
  EXPECT_TRUE(files_below(s.dir / "cache").empty()) << "the cache folder ends empty";
  std::vector<LtEvent> got = s.project.events.drain();
  std::vector<int32_t> indices;
  for (const LtEvent &e : got) indices.push_back(e.index);
  std::sort(indices.begin(), indices.end());
  std::vector<int32_t> wanted;
  for (size_t i = 0; i < s.project.zep.files.size(); i++)
    if (s.project.zep.files[i].size > 0) wanted.push_back(int32_t(s.project.disk.getLtFileId(unsigned(i))));
  EXPECT_EQ(indices, wanted) << "one event per file with pieces";
}

TEST(DiskSwarmTest, PythonSeedWithEmptyFiles)
{
  Swarm s({{"0empty", 0}, {"a.bin", 300000}, {"b/c.bin", 65536}, {"b/empty", 0}, {"d.bin", 70001}, {"zempty", 0}},
          32768);
  PythonSeed seed(s.seedRoot, s.seedRoot / "game.torrent", s.seedRoot.path());
  ASSERT_GT(seed.port, 0);
  TestSession session;
  session.add(s.project, seed.port);
  ASSERT_TRUE(session.wait(120)) << (session.fileErrors.empty() ? "" : session.fileErrors[0]);
  expect_downloaded(s);
}

// A manifest from the writer script (libtorrent's canonical v1 layout plus the "zep" dictionary) read by the
// manifest reader; opentracker introduces transmission-cli, aria2c and python3-libtorrent seeds, and a web seed
// serves the same files.
TEST(DiskSwarmTest, SeedsOfEveryKindThroughTheTracker)
{
  for (const char *tool : {"opentracker", "transmission-cli", "transmission-show", "aria2c"})
    ASSERT_TRUE(have_program(tool)) << tool << " is not installed (./dev.sh deps)";
  TempDir seedRoot, dir, work;
  const int trackerPort = free_tcp_port();
  const std::string manifest = seedRoot / "game.torrent";
  const std::string announce = "http://127.0.0.1:" + std::to_string(trackerPort) + "/announce";
  write_zep(R"({"pieceLength": 32768, "sections": {"announce": ")" + announce + R"("}, "files": [
      {"path": "a.bin", "size": 1500000, "seed": 1, "mtime": 1700000100},
      {"path": "data/b.bin", "size": 65536, "seed": 2, "mtime": 1700000200},
      {"path": "data/c.bin", "size": 777777, "seed": 3, "mtime": 1700000300},
      {"path": "z.bin", "size": 12345, "seed": 4, "mtime": 1700000400}]})",
            manifest, seedRoot / "game");
  TestProject project(dir.path(), manifest);
  ASSERT_EQ(project.zep.files.size(), 4u);
  std::ostringstream hex;
  hex << project.info->info_hashes().v1;
  EXPECT_NE(run_command("transmission-show " + shell_quote(manifest)).find("Hash: " + hex.str()), std::string::npos)
      << "transmission-show reads the same info-hash";

  Tracker tracker(work, {hex.str()}, trackerPort);
  TempDir pyDir, trDir, ariaDir;
  PythonSeed python(pyDir, manifest, seedRoot.path());
  int transmissionPort = 0, aria2Port = 0;
  auto transmission = start_transmission(trDir, manifest, seedRoot.path(), transmissionPort);
  auto aria2 = start_aria2(ariaDir, manifest, seedRoot.path(), aria2Port);
  WebSeed web(work, seedRoot.path());

  TestSession session;
  session.add(project, 0, {web.url()});
  ASSERT_TRUE(session.wait(180)) << (session.fileErrors.empty() ? "" : session.fileErrors[0]);
  EXPECT_TRUE(same_files(seedRoot / "game", dir / "game"));
  EXPECT_TRUE(files_below(dir / "cache").empty());
  std::vector<LtEvent> got = project.events.drain();
  EXPECT_EQ(got.size(), 4u) << "one event per file";
  struct stat st;
  ASSERT_EQ(stat((dir / "game/data/c.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1700000300) << "the manifest's time";
}

// A web seed alone: every piece arrives over HTTP ranges.
TEST(DiskSwarmTest, WebSeedAlone)
{
  Swarm s({{"a.bin", 400000}, {"b.bin", 100}, {"c.bin", 50000}}, 16384);
  TempDir work;
  WebSeed web(work, s.seedRoot.path());
  TestSession session;
  session.add(s.project, 0, {web.url()});
  ASSERT_TRUE(session.wait(120));
  expect_downloaded(s);
}

// mktorrent's layout has no pad files: with every file but the last a whole number of pieces it is the manifest's.
TEST(DiskSwarmTest, MktorrentTorrent)
{
  ASSERT_TRUE(have_program("mktorrent"));
  TempDir seedRoot, dir;
  std::shared_ptr<const lt::torrent_info> made = make_game(seedRoot.path(), {{"a.bin", 65536}, {"b.bin", 3000}}, 32768);
  run_command("cd " + shell_quote(seedRoot.path()) +
              " && mktorrent -l 15 -a http://127.0.0.1:1/announce -o m.torrent game");
  auto info = std::make_shared<lt::torrent_info>(seedRoot / "m.torrent");
  ASSERT_EQ(info->files().num_files(), 2);
  TestProject project(dir.path(), info);
  PythonSeed seed(seedRoot, seedRoot / "m.torrent", seedRoot.path());
  ASSERT_GT(seed.port, 0);
  TestSession session;
  session.add(project, seed.port);
  ASSERT_TRUE(session.wait(120));
  EXPECT_TRUE(same_files(seedRoot / "game", dir / "game"));
  EXPECT_EQ(project.events.drain().size(), 2u);
}

TEST(DiskSwarmTest, TwoProjectsInOneSession)
{
  Swarm one({{"x.bin", 200000}, {"y.bin", 1000}}, 16384), two({{"x.bin", 150000}, {"z.bin", 40000}}, 32768);
  PythonSeed seedOne(one.seedRoot, one.seedRoot / "game.torrent", one.seedRoot.path());
  PythonSeed seedTwo(two.seedRoot, two.seedRoot / "game.torrent", two.seedRoot.path());
  ASSERT_GT(seedOne.port, 0);
  ASSERT_GT(seedTwo.port, 0);
  // Eight I/O and eight hash workers: the ThreadSanitizer run (label threads) watches them share the storages.
  lt::settings_pack pack;
  pack.set_int(lt::settings_pack::aio_threads, 8);
  pack.set_int(lt::settings_pack::hashing_threads, 8);
  TestSession session(pack);
  session.add(one.project, seedOne.port);
  session.add(two.project, seedTwo.port);
  ASSERT_TRUE(session.wait(120));
  expect_downloaded(one);
  expect_downloaded(two);
}

TEST(DiskSwarmTest, HybridDownloadsAndV2OnlyIsRefused)
{
  Swarm s({{"a.bin", 100000}, {"b.bin", 50000}}, 16384, true);
  ASSERT_TRUE(s.info->info_hashes().has_v2());
  PythonSeed seed(s.seedRoot, s.seedRoot / "game.torrent", s.seedRoot.path());
  ASSERT_GT(seed.port, 0);
  TestSession session;
  session.add(s.project, seed.port);
  ASSERT_TRUE(session.wait(120));
  expect_downloaded(s);

  TempDir v2dir;
  write_file(v2dir / "game/f", std::string(1000, 'f'));
  lt::file_storage fs;
  fs.add_file("game/f", 1000);
  lt::create_torrent creator(fs, 16384, lt::create_torrent::v2_only);
  lt::set_piece_hashes(creator, v2dir.path());
  std::vector<char> bytes = creator.generate_buf();
  TestProject v2(v2dir.path(), std::make_shared<lt::torrent_info>(bytes, lt::from_span));
  LogCapture log;
  EXPECT_FALSE(session.registry->expect({&v2.disk, &v2.events, v2.info, {}}));
  EXPECT_TRUE(log.contains("LT error: "));
}

TEST(DiskSwarmTest, UnknownTorrentFailsItsJobs)
{
  Swarm s({{"a.bin", 50000}}, 16384);
  TestSession session;
  lt::add_torrent_params params;
  params.ti = std::make_shared<lt::torrent_info>(*s.info);
  params.save_path = s.dir / "game";
  lt::torrent_handle handle = session.session->add_torrent(std::move(params));
  bool errored = false;
  for (int i = 0; i < 200 && !errored; i++)
  {
    session.session->wait_for_alert(std::chrono::milliseconds(50));
    std::vector<lt::alert *> alerts;
    session.session->pop_alerts(&alerts);
    for (lt::alert *a : alerts) errored = errored || lt::alert_cast<lt::file_error_alert>(a) != nullptr;
    errored = errored || bool(handle.status({}).errc);
  }
  EXPECT_TRUE(errored);
  EXPECT_TRUE(files_below(s.dir.path()).empty());
  session.session->remove_torrent(handle);
}

// The disk object of a swarm's project driven directly, with `writers` I/O threads and four hashers; the test runs
// its io context.
struct DiskObject
{
  DiskObject(Swarm &s, int writers) : pack(settings(writers)), disk(io, pack, registry)
  {
    EXPECT_TRUE(registry->expect({&s.project.disk, &s.project.events, s.info, {}}));
    lt::storage_params params(s.info->files(), nullptr, s.dir / "game", lt::storage_mode_sparse, priorities,
                              s.info->info_hashes().v1);
    holder = disk.new_torrent(params, nullptr);
    storage = holder;
  }
  static lt::settings_pack settings(int writers)
  {
    lt::settings_pack pack = lt::default_settings();
    pack.set_int(lt::settings_pack::aio_threads, writers);
    pack.set_int(lt::settings_pack::hashing_threads, 4);
    return pack;
  }

  lt::io_context io;
  boost::asio::executor_work_guard<lt::io_context::executor_type> busy = boost::asio::make_work_guard(io);
  std::shared_ptr<ZedDiskRegistry> registry = std::make_shared<ZedDiskRegistry>();
  lt::settings_pack pack; // the disk object keeps a reference
  ZedDisk disk;
  lt::aux::vector<lt::download_priority_t, lt::file_index_t> priorities;
  lt::storage_holder holder;
  lt::storage_index_t storage{};
};

// The disk object driven directly: a piece's blocks written in any order, one of them on disk from before, a block
// written again after a failed hash, and the short last piece all hash as the torrent says.
TEST(DiskObjectTest, BlocksInAnyOrderHashAsTheTorrentSays)
{
  constexpr int B = lt::default_block_size;
  Swarm s({{"a.bin", 3 * 4 * B + 1000}}, 4 * B);
  const std::string data = read_file(s.seedRoot / "game/a.bin");
  DiskObject o(s, 4);
  ZedDisk &disk = o.disk;
  lt::io_context &io = o.io;
  const lt::storage_index_t storage = o.storage;

  int pending = 0;
  std::vector<std::string> errors;
  std::map<int, lt::sha1_hash> hashes;
  auto block = [&](int piece, int b) { return data.substr(size_t(piece * 4 + b) * B, B); };
  auto write = [&](int piece, int b, const std::string &bytes)
  {
    pending++;
    disk.async_write(storage, {lt::piece_index_t(piece), b * B, int(bytes.size())}, bytes.data(), nullptr,
                     [&](const lt::storage_error &e)
                     {
                       pending--;
                       if (e) errors.push_back(e.ec.message());
                     });
  };
  auto hash = [&](int piece)
  {
    pending++;
    disk.async_hash(storage, lt::piece_index_t(piece), {}, lt::disk_interface::v1_hash,
                    [&](lt::piece_index_t p, const lt::sha1_hash &h, const lt::storage_error &e)
                    {
                      pending--;
                      hashes[static_cast<int>(p)] = h;
                      if (e) errors.push_back(e.ec.message());
                    });
  };
  auto settle = [&]
  {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         pending > 0 && std::chrono::steady_clock::now() < until;)
      io.run_for(std::chrono::milliseconds(10));
    ASSERT_EQ(pending, 0);
  };
  auto expected = [&](int piece) { return s.info->hash_for_piece(lt::piece_index_t(piece)); };

  for (int b : {3, 1, 0, 2}) write(0, b, block(0, b));
  hash(0);
  // Piece 1's first block was written in an earlier run.
  lt::storage_error error;
  std::string first = block(1, 0);
  iovec v{first.data(), first.size()};
  ASSERT_EQ(s.project.disk.writev(&v, 1, 1, 0, 0, error), B);
  for (int b : {2, 3, 1}) write(1, b, block(1, b));
  hash(1);
  for (int b : {0, 1, 2, 3}) write(2, b, b == 2 ? std::string(B, 'x') : block(2, b));
  hash(2);
  write(3, 0, block(3, 0));
  hash(3);
  settle();
  EXPECT_EQ(hashes[0], expected(0));
  EXPECT_EQ(hashes[1], expected(1));
  EXPECT_NE(hashes[2], expected(2));
  EXPECT_EQ(hashes[3], expected(3));

  disk.async_clear_piece(storage, lt::piece_index_t(2), [](lt::piece_index_t) {});
  write(2, 2, block(2, 2));
  hash(2);
  settle();
  EXPECT_EQ(hashes[2], expected(2));
  EXPECT_TRUE(errors.empty()) << errors.front();

  std::string got;
  pending++;
  disk.async_read(storage, {lt::piece_index_t(0), B, B},
                  [&](lt::disk_buffer_holder buffer, const lt::storage_error &e)
                  {
                    pending--;
                    if (!e) got.assign(buffer.data(), size_t(buffer.size()));
                  });
  settle();
  EXPECT_EQ(got, block(0, 1));
  for (int p = 0; p < 4; p++) s.project.disk.pieceComplete(p);
  EXPECT_EQ(read_file(s.dir / "game/a.bin"), data);
  EXPECT_EQ(s.project.events.drain().size(), 1u);
}

// A piece's hash verdict reaches the engine after the completions of its blocks' writes: the engine restores a
// failed piece from the blocks it has seen written, so a verdict ahead of a write left a bad block counted as good.
// One writer and four hashers: the hashes, fed from memory, are done long before the writes.
TEST(DiskObjectTest, HashVerdictsFollowTheirPiecesWrites)
{
  constexpr int B = lt::default_block_size;
  constexpr int PIECES = 64;
  Swarm s({{"a.bin", PIECES * 4 * B}}, 4 * B);
  const std::string data = read_file(s.seedRoot / "game/a.bin");
  DiskObject o(s, 1);
  ZedDisk &disk = o.disk;
  lt::io_context &io = o.io;
  const lt::storage_index_t storage = o.storage;

  int pending = 0;
  std::vector<int> written(PIECES, 0);
  std::vector<std::string> early;
  for (int piece = 0; piece < PIECES; piece++)
  {
    for (int b = 0; b < 4; b++)
    {
      pending++;
      disk.async_write(storage, {lt::piece_index_t(piece), b * B, B}, data.data() + (piece * 4 + b) * B, nullptr,
                       [&, piece](const lt::storage_error &)
                       {
                         pending--;
                         written[size_t(piece)]++;
                       });
    }
    pending++;
    disk.async_hash(storage, lt::piece_index_t(piece), {}, lt::disk_interface::v1_hash,
                    [&](lt::piece_index_t p, const lt::sha1_hash &h, const lt::storage_error &)
                    {
                      pending--;
                      const int i = static_cast<int>(p);
                      if (written[size_t(i)] != 4) early.push_back(std::to_string(i));
                      EXPECT_EQ(h, s.info->hash_for_piece(p));
                    });
  }
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       pending > 0 && std::chrono::steady_clock::now() < until;)
    io.run_for(std::chrono::milliseconds(10));
  ASSERT_EQ(pending, 0);
  EXPECT_TRUE(early.empty()) << early.size() << " verdicts came before their writes, the first for piece "
                             << early.front();
}

TEST(DiskSwarmTest, BackPressureKeepsTheQueueBounded)
{
  Swarm s({{"big.bin", 6 << 20}}, 65536);
  PythonSeed seed(s.seedRoot, s.seedRoot / "game.torrent", s.seedRoot.path());
  ASSERT_GT(seed.port, 0);
  lt::settings_pack pack;
  pack.set_int(lt::settings_pack::max_queued_disk_bytes, 256 << 10);
  // The engine still hands over the blocks its socket reads already hold when it is told the queue is full
  // (a burst of up to 20 receive buffers), so the bound is the limit plus one block plus that burst.
  int const receiveBuffer = 64 << 10;
  pack.set_int(lt::settings_pack::max_peer_recv_buffer_size, receiveBuffer);
  TestSession session(pack);
  session.add(s.project, seed.port);
  ASSERT_TRUE(session.wait(120));
  expect_downloaded(s);
  EXPECT_LE(session.registry->peakQueuedBytes.load(), (256 << 10) + lt::default_block_size + 20 * receiveBuffer);
  EXPECT_GT(session.registry->peakQueuedBytes.load(), 0);
}
} // namespace
