// Tests of the file checks at start, run in a network namespace of their own (see inNetns.sh): the three result
// sets against python3 hashlib over the same bytes, the file steps (missing, longer, cache-only files), the pool's
// worker counts, the fast-check result's use, the stop, and the resume data built from a check.
#include "zedDiskTestUtil.h"
#include "zedTestActions.h"
#include "zepTestUtil.h"

#include <zeload/zedDownload.h>
#include <zeload/zedLoader.h>
#include <zeload/zedUtils.h>
#include <zenmo2/zeFs.h>

#include <kor_testSupport.h>
#include <testUtil.h>

#include <gtest/gtest.h>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/write_resume_data.hpp>

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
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

// Pieces of 16 KiB: a.bin 0-2 (a pad after it), b.bin 3, c.bin 4 (short, last).
const char *const SMALL = R"({"project": "game", "zepFileVersion": "3", "pieceLength": 16384, "files": [
    {"path": "a.bin", "size": 40000, "seed": 1, "mtime": 1600000000},
    {"path": "b.bin", "size": 16384, "seed": 2, "mtime": 1600000001},
    {"path": "sub/c.bin", "size": 5000, "seed": 3, "mtime": 1600000002}]})";

// A game made by the manifest writer in `seed`/"game", copied into `dir`/"game" with the manifest as "game.zep",
// and a download action set up on a project over it, with a cache folder.
struct Check
{
  explicit Check(const std::string &description) : game(dir / "game"), cache(dir / "cache")
  {
    write_zep(description, seed / "game.torrent", seed / "game");
    run_command("mkdir -p " + shell_quote(cache) + " && cp -a " + shell_quote(seed / "game") + " " + shell_quote(game) +
                " && cp " + shell_quote(seed / "game.torrent") + " " + shell_quote(game + "/game.zep"));
    const uint16_t port = uint16_t(free_tcp_port());
    loader.setLookupPorts(port, uint16_t(port + 5));
    loader.setDHT(false);
    loader.setLSD(false);
    project = std::make_unique<ZedProject>(loader, "game", ZePath(game), &client);
    project->setCacheFolder(cache.c_str());
    action = std::make_unique<ZedProject::Download>(*project, loader.storage);
    EXPECT_TRUE(action->init());
  }
  ~Check()
  {
    action.reset();
    project.reset();
  }
  // Three sets sized for the check, the result of checkFiles over `files` (all of interest when null).
  bool run(const ZedBitset *files = nullptr)
  {
    complete.resize(project->zep.files.size());
    partlyGood.resize(project->zep.files.size());
    good.resize(size_t(action->torrentInfo->num_pieces()));
    return action->checkFiles(files ? *files : action->filesOfInterest, *action->torrentInfo, complete, good,
                              partlyGood);
  }
  // What python3 says of the game and cache folders now, one digit per piece.
  std::string verdicts() { return python_verdicts(seed / "game.torrent", game, cache); }
  void corrupt(const std::string &rel, long at)
  {
    std::string bytes = read_file(game + "/" + rel);
    bytes[size_t(at)] ^= 1;
    write_file(game + "/" + rel, bytes);
  }

  TempDir seed, dir;
  std::string game, cache;
  ZedLoader loader{ZePath()}; // without the file database
  RecordingClient client;
  std::unique_ptr<ZedProject> project;
  std::unique_ptr<ZedProject::Download> action;
  ZedBitset complete, partlyGood, good;
};

std::string bits(const ZedBitset &set)
{
  std::string out;
  for (size_t i = 0; i < set.size(); i++) out += set.test(i) ? '1' : '0';
  return out;
}

// The "pieces" of resume bytes, "1" for a piece on disk.
std::string resume_pieces(const std::vector<char> &resume)
{
  lt::error_code ec;
  const lt::bdecode_node root = lt::bdecode(resume, ec);
  if (ec || root.type() != lt::bdecode_node::dict_t) return "not a dictionary";
  std::string out;
  for (char c : root.dict_find_string_value("pieces")) out += c == 3 ? '1' : '0';
  return out;
}

TEST(DownloadCheckTest, FileCases)
{
  SKIP_WITHOUT_NAMESPACE();
  struct Case
  {
    const char *name;
    std::function<void(Check &)> change, after;
    const char *complete, *partlyGood, *good;
  };
  const auto nothing = [](Check &) {};
  const Case cases[] = {
      {"all good", nothing, nothing, "111", "111", "11111"},
      {"a corrupted byte fails exactly its piece", [](Check &c) { c.corrupt("a.bin", 20000); }, nothing, "011", "111",
       "10111"},
      {"a missing file clears its bits in all three sets",
       [](Check &c) { ASSERT_EQ(unlink((c.game + "/b.bin").c_str()), 0); }, nothing, "101", "101", "11101"},
      {"a short file keeps its good pieces",
       [](Check &c) { ASSERT_EQ(truncate((c.game + "/a.bin").c_str(), 20000), 0); }, nothing, "011", "111", "10011"},
      {"a longer file is truncated and complete",
       [](Check &c) { write_file(c.game + "/b.bin", read_file(c.game + "/b.bin") + "tail"); },
       [](Check &c) { EXPECT_EQ(read_file(c.game + "/b.bin"), read_file(c.seed / "game/b.bin")); }, "111", "111",
       "11111"},
      {"a cache-only good file moves into the game folder",
       [](Check &c)
       { run_command("mkdir -p " + c.cache + "/sub && mv " + c.game + "/sub/c.bin " + c.cache + "/sub/"); },
       [](Check &c)
       {
         EXPECT_FALSE(file_exists(c.cache + "/sub/c.bin"));
         EXPECT_EQ(read_file(c.game + "/sub/c.bin"), read_file(c.seed / "game/sub/c.bin"));
         EXPECT_EQ(ZeFs::getFileTime(ZePath(c.game + "/sub/c.bin")), 1600000002) << "the manifest's time";
       },
       "111", "111", "11111"},
      {"a cache-only good file that can't move is not complete",
       [](Check &c)
       {
         run_command("mkdir -p " + c.cache + "/sub && mv " + c.game + "/sub/c.bin " + c.cache + "/sub/ && rmdir " +
                     c.game + "/sub");
         write_file(c.game + "/sub", "a file where the folder goes");
       },
       [](Check &c) { EXPECT_TRUE(file_exists(c.cache + "/sub/c.bin")); }, "110", "111", "11111"},
      {"a cache-only broken file stays there",
       [](Check &c)
       {
         c.corrupt("sub/c.bin", 0);
         run_command("mkdir -p " + c.cache + "/sub && mv " + c.game + "/sub/c.bin " + c.cache + "/sub/");
       },
       [](Check &c) { EXPECT_TRUE(file_exists(c.cache + "/sub/c.bin")); }, "110", "110", "11110"},
  };
  for (const Case &k : cases)
  {
    Check c(SMALL);
    k.change(c);
    const std::string expected = c.verdicts();
    // Every bit set beforehand: what the check leaves set, it found.
    c.complete.resize(3);
    c.partlyGood.resize(3);
    c.good.resize(5);
    for (ZedBitset *set : {&c.complete, &c.partlyGood, &c.good})
      for (size_t i = 0; i < set->size(); i++) set->set(i);
    LogCapture log;
    ASSERT_TRUE(
        c.action->checkFiles(c.action->filesOfInterest, *c.action->torrentInfo, c.complete, c.good, c.partlyGood))
        << k.name;
    EXPECT_EQ(bits(c.complete), k.complete) << k.name;
    EXPECT_EQ(bits(c.partlyGood), k.partlyGood) << k.name;
    EXPECT_EQ(bits(c.good), k.good) << k.name;
    EXPECT_EQ(bits(c.good) + "\n", expected) << k.name << ": hashlib over the bytes before the check";
    k.after(c);
    EXPECT_TRUE(log.contains("Checking 3 of 3 files...")) << k.name;
    EXPECT_TRUE(log.contains("Files checked for ")) << k.name;
    EXPECT_EQ(c.client.snapshot().back(), "progress 100") << k.name;
  }
}

// An immutable file (chattr +i) can't be truncated, even by root.
TEST(DownloadCheckTest, LongerFileThatStaysLongerIsNeverComplete)
{
  SKIP_WITHOUT_NAMESPACE();
  Check c(SMALL);
  const std::string a = c.game + "/a.bin";
  write_file(a, read_file(a) + "tail");
  int status = 0;
  run_command("chattr +i " + shell_quote(a) + " 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "no immutable files on this file system";
  struct Mutable
  {
    std::string path;
    ~Mutable() { run_command("chattr -i " + shell_quote(path)); }
  } undo{a};
  ASSERT_TRUE(c.run());
  EXPECT_EQ(bits(c.complete), "011");
  EXPECT_EQ(bits(c.partlyGood), "111") << "more than one piece: partly good";
  EXPECT_EQ(bits(c.good), "11011") << "its last piece not trusted";
  EXPECT_EQ(ZeFs::getFileSize(ZePath(a)), 40004);
}

TEST(DownloadCheckTest, ChosenFilesAndSmallSets)
{
  SKIP_WITHOUT_NAMESPACE();
  Check c(SMALL);
  c.corrupt("a.bin", 0);
  ZedBitset onlyB;
  onlyB.resize(3);
  onlyB.set(1);
  LogCapture log;
  ASSERT_TRUE(c.run(&onlyB));
  EXPECT_TRUE(log.contains("Checking 1 of 3 files..."));
  EXPECT_EQ(bits(c.complete), "010");
  EXPECT_EQ(bits(c.good), "00010") << "only b.bin's piece hashed";
  std::vector<std::string> events = c.client.snapshot();
  EXPECT_EQ(std::count(events.begin(), events.end(), "progress 100"), 2) << "its one piece, then the end";

  // Sets smaller than the manifest and the torrent: no bit past their sizes.
  ZedBitset complete, good, partly;
  complete.resize(1);
  partly.resize(2);
  good.resize(3);
  ASSERT_TRUE(c.action->checkFiles(c.action->filesOfInterest, *c.action->torrentInfo, complete, good, partly));
  EXPECT_EQ(complete.words, std::vector<uint64_t>{0b0}) << "a.bin is broken";
  EXPECT_EQ(partly.words, std::vector<uint64_t>{0b11});
  EXPECT_EQ(good.words, std::vector<uint64_t>{0b110});
}

// Eight files of 1 to 9 pieces and a short last one, three bytes corrupted in three files.
TEST(DownloadCheckTest, WorkerCountsAgreeWithHashlib)
{
  SKIP_WITHOUT_NAMESPACE();
  std::string description = R"({"project": "game", "zepFileVersion": "3", "pieceLength": 16384, "files": [)";
  for (int i = 0; i < 8; i++)
    description += R"({"path": "d/f)" + std::to_string(i) + R"(.bin", "size": )" + std::to_string(16384 * i + 777) +
                   R"(, "seed": )" + std::to_string(10 + i) + "},";
  description += R"({"path": "z.bin", "size": 100, "seed": 99}]})";
  Check c(description);
  c.corrupt("d/f2.bin", 16384);
  c.corrupt("d/f5.bin", 5 * 16384 + 776);
  c.corrupt("d/f7.bin", 3);
  const std::string expected = c.verdicts();
  ASSERT_EQ(std::count(expected.begin(), expected.end(), '0'), 3) << expected;
  for (int workers : {1, 2, 4, 8, 0})
  {
    ZedWorkPool pool;
    if (workers)
    {
      pool.start(workers, "check-test");
      c.loader.disks->hashPool = &pool;
    }
    else
    {
      c.loader.getSession();
      ASSERT_NE(c.loader.disks->hashPool.load(), nullptr) << "the session's disk object lends its pool";
    }
    ASSERT_TRUE(c.run()) << workers;
    EXPECT_EQ(bits(c.good) + "\n", expected) << workers << " workers";
    EXPECT_EQ(bits(c.complete), "110110101") << workers << " workers";
    EXPECT_EQ(bits(c.partlyGood), "111111111") << workers << " workers";
    if (workers) c.loader.disks->hashPool = nullptr;
  }
}

TEST(DownloadCheckTest, FastCheckResultAndResumeData)
{
  SKIP_WITHOUT_NAMESPACE();
  struct Case
  {
    const char *name;
    size_t resultSize;
    std::vector<size_t> flagged;
    const char *log, *pieces;
  };
  // a.bin and b.bin are corrupted in every case: only what is hashed can show it.
  const Case cases[] = {
      {"a valid result without a flag: nothing hashed",
       3,
       {},
       "Resume info with 0 manually checked files used",
       "11111"},
      {"a valid result: only the flagged file hashed",
       3,
       {1},
       "Resume info with 1 manually checked files used",
       "11101"},
      {"a result of the wrong size is ignored", 2, {1}, "Resume info with 3 manually checked files used", "01101"},
      {"no result", 0, {}, "Resume info with 3 manually checked files used", "01101"},
  };
  for (const Case &k : cases)
  {
    Check c(SMALL);
    c.corrupt("a.bin", 1);
    c.corrupt("b.bin", 2);
    c.loader.setDownloadLimit(300000);
    c.loader.setUploadLimit(200000);
    c.project->fastCheckResult.resize(k.resultSize);
    for (size_t i : k.flagged) c.project->fastCheckResult.set(i);
    LogCapture log;
    std::vector<char> resume;
    ASSERT_TRUE(c.action->doFullFilesCheck(resume)) << k.name;
    EXPECT_TRUE(log.contains(k.log)) << k.name;
    EXPECT_EQ(log.contains("Checking "), k.resultSize != 3 || !k.flagged.empty()) << k.name;
    EXPECT_EQ(resume_pieces(resume), k.pieces) << k.name;
    EXPECT_EQ(c.client.snapshot().at(1), "state 1 0") << k.name;
    lt::error_code ec;
    const lt::bdecode_node root = lt::bdecode(resume, ec);
    EXPECT_EQ(root.dict_find_int_value("download_rate_limit"), 300000) << k.name;
    EXPECT_EQ(root.dict_find_int_value("upload_rate_limit"), 200000) << k.name;
    EXPECT_EQ(root.dict_find_int_value("max_connections"),
              c.loader.getSession().get_settings().get_int(lt::settings_pack::connections_limit))
        << k.name;
  }
}

// The project's own fast check first: it flags the file whose time changed, and only that file is hashed.
TEST(DownloadCheckTest, AfterTheProjectsFastCheckOnlyTheFlaggedFileIsHashed)
{
  SKIP_WITHOUT_NAMESPACE();
  Check c(SMALL);
  c.corrupt("b.bin", 7); // a new time
  c.project->checkFilesFast();
  ASSERT_TRUE(c.client.waitFor("broken b.bin"));
  c.project->shutdownActions(); // the fast check's thread has ended: the test thread acts for the download
  LogCapture log;
  std::vector<char> resume;
  ASSERT_TRUE(c.action->doFullFilesCheck(resume));
  EXPECT_TRUE(log.contains("Checking 1 of 3 files..."));
  EXPECT_TRUE(log.contains("Resume info with 1 manually checked files used"));
  EXPECT_EQ(resume_pieces(resume), "11101") << "b.bin's piece alone missing";
}

TEST(DownloadCheckTest, UpdatedFilesAndSeeding)
{
  SKIP_WITHOUT_NAMESPACE();
  Check c(SMALL);
  c.corrupt("a.bin", 1);
  c.corrupt("b.bin", 2);
  ZedBitset changed;
  changed.resize(3);
  changed.set(1);
  LogCapture log;
  std::vector<char> resume;
  ASSERT_TRUE(c.action->checkFilesResume(changed, resume));
  EXPECT_TRUE(log.contains("Checking 1 of 3 files..."));
  EXPECT_TRUE(log.contains("Calculated resume info for updated files"));
  EXPECT_EQ(resume_pieces(resume), "11101") << "the unchanged files trusted, the changed one checked";
  std::vector<std::string> events = c.client.snapshot();
  EXPECT_EQ(std::count(events.begin(), events.end(), "state 1 0"), 0) << "no state change";

  ASSERT_EQ(unlink((c.game + "/sub/c.bin").c_str()), 0);
  ASSERT_TRUE(c.action->getSeedingResumeInfo(resume, *c.action->torrentInfo, c.action->filesOfInterest));
  EXPECT_EQ(resume_pieces(resume), "11111") << "every wanted file complete";
  c.action->stopEvent.set();
  EXPECT_FALSE(c.action->getSeedingResumeInfo(resume, *c.action->torrentInfo, c.action->filesOfInterest));
}

// The update's split of its resume data (no bytes decoded) against the bytes loaded as the torrent start loads
// them: the same engine parameters and side keys, and the bytes themselves as without the split.
TEST(DownloadCheckTest, UpdatedFilesSplitAsTheirBytesLoad)
{
  SKIP_WITHOUT_NAMESPACE();
  Check c(SMALL);
  c.corrupt("a.bin", 1);
  ASSERT_EQ(unlink((c.game + "/b.bin").c_str()), 0);
  ZedBitset changed;
  changed.resize(3);
  changed.set(0);
  changed.set(1);
  std::vector<char> plain, resume;
  ASSERT_TRUE(c.action->checkFilesResume(changed, plain));
  ZedSplitResume split;
  ASSERT_TRUE(c.action->checkFilesResume(changed, resume, &split));
  EXPECT_EQ(resume, plain);
  lt::add_torrent_params loaded;
  lt::entry side;
  ASSERT_TRUE(zed_load_lt_resume(resume, loaded, side));
  EXPECT_EQ(split.sideKeys, side);
  lt::error_code ec;
  const lt::add_torrent_params read = lt::read_resume_data(split.engine, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(lt::write_resume_data_buf(read), lt::write_resume_data_buf(loaded));
  EXPECT_EQ(read.have_pieces.count(), 3) << "a.bin's first piece and b.bin's piece missing";
}

// b.bin is a named pipe: its worker waits in the open until the test has set the stop.
TEST(DownloadCheckTest, StopMidCheckGivesNoResumeData)
{
  SKIP_WITHOUT_NAMESPACE();
  Check c(R"({"project": "game", "zepFileVersion": "3", "pieceLength": 16384, "files": [
      {"path": "a.bin", "size": 49152, "seed": 1}, {"path": "b.bin", "size": 32768, "seed": 2}]})");
  const std::string pipe = c.game + "/b.bin";
  ASSERT_EQ(unlink(pipe.c_str()), 0);
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  ZedWorkPool pool;
  pool.start(1, "check-test");
  c.loader.disks->hashPool = &pool;
  LogCapture log;
  std::vector<char> resume;
  bool result = true;
  std::thread check([&] { result = c.action->doFullFilesCheck(resume); });
  const bool aChecked = c.client.waitFor("progress 60");
  c.action->stopEvent.set();
  const int end = open(pipe.c_str(), O_RDWR); // never blocks: the worker's open returns
  check.join();
  close(end);
  c.loader.disks->hashPool = nullptr;
  ASSERT_TRUE(aChecked) << "a.bin's three pieces";
  EXPECT_FALSE(result);
  EXPECT_TRUE(resume.empty());
  EXPECT_TRUE(log.contains("Couldn't check files"));
  EXPECT_FALSE(log.contains("Files checked for"));
  EXPECT_FALSE(log.contains("Resume info with"));
}

// An installed game with one corrupted byte, started again with a python3-libtorrent seed as a forced peer: the
// start's check finds that piece, and only it is fetched again (one piece hashed by the engine).
TEST(DownloadCheckTest, CorruptedByteInAnInstalledFileIsFetchedAlone)
{
  SKIP_WITHOUT_NAMESPACE();
  struct Case
  {
    const char *name;
    bool fastCheckFirst;
    const char *checking;
  };
  const Case cases[] = {
      {"its time restored, without a fast-check result: the full check", false, "Checking 2 of 2 files..."},
      {"its time changed, a fast check first: only that file hashed", true, "Checking 1 of 2 files..."},
  };
  for (const Case &k : cases)
  {
    Check c(R"({"project": "game", "zepFileVersion": "3", "pieceLength": 65536, "files": [
        {"path": "big.bin", "size": 1048576, "seed": 9, "mtime": 1600000000},
        {"path": "small.txt", "content": "small", "mtime": 1600000001}]})");
    TempDir work;
    PythonSeed seed(work, c.seed / "game.torrent", c.seed.path());
    ASSERT_GT(seed.port, 0);
    c.loader.addPeer("127.0.0.1", seed.port);
    c.corrupt("big.bin", 5 * 65536 + 3);
    if (k.fastCheckFirst)
    {
      c.project->checkFilesFast();
      ASSERT_TRUE(c.client.waitFor("broken big.bin")) << k.name;
    }
    else
      run_command("touch -r " + shell_quote(c.seed / "game/big.bin") + " " + shell_quote(c.game + "/big.bin"));
    LogCapture log;
    c.project->download();
    bool done = false;
    for (int i = 0; i < 6 && !done; i++) done = c.client.waitFor("done");
    ASSERT_TRUE(done) << k.name;
    EXPECT_TRUE(log.contains(k.checking)) << k.name;
    EXPECT_TRUE(same_files(c.seed / "game", c.game)) << k.name;
    EXPECT_EQ(c.loader.disks->hashJobs.load(), 1) << k.name << ": one piece downloaded";
    // The session's payload counter follows once a second.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (c.loader.downloadedPayload < 65536 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(c.loader.downloadedPayload.load(), 65536) << k.name;
    EXPECT_LE(c.loader.downloadedPayload.load(), 65536 + 65536 / 100) << k.name << ": within the piece and 1 %";
    c.project->stop();
    EXPECT_TRUE(c.client.waitFor("terminated")) << k.name;
  }
}

} // namespace
