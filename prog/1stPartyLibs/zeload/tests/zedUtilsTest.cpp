// Tests of the downloader's file utilities: the edge cases as tables, hashes against sha1sum, exact copies with
// stops and injected errors, ".obsolete" with links, the cache moves and the update list.
#include "testUtil.h"

#include <zeload/zedFileReader.h>
#include <zeload/zedUtils.h>
#include <zenmo2/zeFs.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
// Turns raw digest bytes into the hex form that sha1sum prints, so that the two can be compared as
// strings.
std::string hexOf(const std::vector<char> &digest)
{
  return zed_hex_string(digest);
}

// Pipes the output of a shell command into sha1sum and keeps the first 40 characters, the hex
// digest, without the name column after it. A pipe binds only to the last command, so a caller
// with several must put them in parentheses.
std::string sha1sum(const std::string &shell)
{
  return run_command(shell + " | sha1sum").substr(0, 40);
}

// Follows links, as stat does. The -1 on failure matches none of the times the tests expect, so a
// missing file shows up as a mismatch.
int64_t mtimeOf(const std::string &path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? int64_t(st.st_mtime) : -1;
}

// zed_file_calls is shared by the whole process, and some tests put failing or stopping functions
// into it. TearDown puts the original table back even when an ASSERT leaves a test early, so no
// hook reaches the next test.
class UtilsTest : public ::testing::Test
{
protected:
  void TearDown() override { zed_file_calls = saved; }
  // Copied while the fixture is built, before a test body can change the table. Tests that go
  // through several hooks also reset from it between turns.
  ZedFileCalls saved = zed_file_calls;
  TempDir dir;
};

TEST_F(UtilsTest, FileTimesAndTheFat32Rule)
{
  // With the FAT32 rule an even wanted time matches only itself, while an odd one matches either
  // even neighbour: 5 matches 4 and 6, but not 5, because FAT32 keeps modification times in steps
  // of two seconds. Without the rule only equal times match.
  struct Row
  {
    int64_t wanted, actual;
    bool fat32, equal;
  } rows[] = {{5, 5, true, false}, {5, 6, true, true},  {5, 4, true, true},  {4, 5, true, false},
              {4, 4, true, true},  {5, 5, false, true}, {5, 6, false, false}};
  for (const Row &r : rows)
    EXPECT_EQ(zed_compare_file_time(r.wanted, r.actual, r.fat32), r.equal) << r.wanted << " " << r.actual;

  std::string file = dir.write("t", "x");
  // Starts from a known even time, so that 1600000001 below is an odd wanted time with its even
  // neighbour already on the file.
  run_command("touch -d @1600000000 " + shell_quote(file));
  LogCapture log;
  // A time of 0 means that none is known: the call returns false, logs it and leaves the file's
  // time alone.
  EXPECT_FALSE(zed_set_file_time(ZePath(file), 0, false));
  EXPECT_TRUE(log.contains("File " + file + " time is 0, nothing to set"));
  EXPECT_EQ(mtimeOf(file), 1600000000);
  EXPECT_TRUE(zed_set_file_time(ZePath(file), 1600000001, true)) << "one second away counts as set";
  EXPECT_EQ(mtimeOf(file), 1600000000);
  EXPECT_TRUE(zed_set_file_time(ZePath(file), 1234567890, false));
  EXPECT_EQ(mtimeOf(file), 1234567890);
  EXPECT_TRUE(log.contains("Set file " + file + " time 1234567890"));
  // Needs the temporary folder to lie on a volume that is not FAT32.
  EXPECT_FALSE(zed_is_fat32(ZePath(dir.path())));
}

TEST_F(UtilsTest, ParallelPassRunsEveryIndexOnce)
{
  // An empty pass, a single index, the counts on both sides of 256, and one large enough to be
  // shared out among threads.
  for (size_t count : {size_t(0), size_t(1), size_t(255), size_t(256), size_t(257), size_t(20000)})
  {
    // On the default threads, on one, and on more than the machine has.
    for (size_t threads : {size_t(0), size_t(1), size_t(1000)})
    {
      // One counter for each index, so an index run twice and another skipped can't cancel out as
      // they would in a plain total.
      std::vector<std::atomic<int>> runs(count);
      if (threads)
        zed_for_each_parallel(
            count, [&](size_t i) { runs[i]++; }, threads);
      else
        zed_for_each_parallel(count, [&](size_t i) { runs[i]++; });
      size_t wrong = 0;
      for (const std::atomic<int> &n : runs) wrong += n != 1;
      EXPECT_EQ(wrong, 0u) << count << " on " << threads;
    }

    // Ranges: each starts at a multiple of the chunk and none runs past the end or the next chunk.
    std::vector<std::atomic<int>> ranged(count);
    std::atomic<size_t> misplaced{0};
    // With count 257 and a chunk of 64 the ranges start at 0, 64, 128, 192 and 256, and the last
    // one is just 256 to 257.
    zed_for_each_range(count, 64,
                       [&](size_t from, size_t to)
                       {
                         // An empty range counts as misplaced too, so for count 0 any call at all
                         // is an error: its end is either past 0 or not past its start.
                         if (from % 64 != 0 || to > count || to > from + 64 || to <= from) misplaced++;
                         // The test against count keeps a bad range from writing beyond the
                         // vector; the line above has already counted it.
                         for (size_t i = from; i < to && i < count; i++) ranged[i]++;
                       });
    size_t wrong = 0;
    for (const std::atomic<int> &n : ranged) wrong += n != 1;
    // Neither number can be negative, so a sum of 0 means that both are 0.
    EXPECT_EQ(wrong + misplaced, 0u) << count;
  }
}

// The passes share helpers kept for the process: passes inside passes and passes from many threads at once all
// end with every index run once, and 40 passes are served by no more helper threads than the machine has cores.
TEST_F(UtilsTest, KeptHelpersServeNestedAndConcurrentPasses)
{
  // Runs on a thread of its own and returns its finding as text, where an empty string means that
  // all three parts held. A later finding replaces an earlier one.
  auto scenario = []
  {
    std::string wrong;
    // A pass whose every range runs a pass of its own.
    std::vector<std::atomic<int>> inner(64 * 1000);
    // With a chunk of 1, from is the number of the outer index, and its inner pass owns the 1000
    // counters from from * 1000 on: outer 3 with inner 7 counts in slot 3007.
    zed_for_each_range(
        64, 1, [&](size_t from, size_t) { zed_for_each_parallel(1000, [&](size_t i) { inner[from * 1000 + i]++; }); });
    for (const std::atomic<int> &n : inner)
      if (n != 1) wrong = "a nested pass ran an index " + std::to_string(n.load()) + " times";

    // Eight threads running passes at once.
    std::vector<std::atomic<int>> shared(8 * 20000);
    // Each caller counts in its own block of 20000 slots, so a slot above 1 means that an index
    // was run twice within one pass, not that two passes met.
    std::vector<std::thread> callers;
    for (size_t t = 0; t < 8; t++)
      callers.emplace_back([&, t] { zed_for_each_parallel(20000, [&](size_t i) { shared[t * 20000 + i]++; }); });
    // The counters are read only after every caller has ended.
    for (std::thread &c : callers) c.join();
    for (const std::atomic<int> &n : shared)
      if (n != 1) wrong = "concurrent passes ran an index " + std::to_string(n.load()) + " times";

    // The threads beside the caller over 40 passes whose ranges take a while each.
    const pid_t caller = gettid();
    // Guards helpers, which the ranges fill from several threads at once.
    std::mutex mutex;
    std::set<pid_t> helpers;
    for (int pass = 0; pass < 40; pass++)
      zed_for_each_range(64, 1,
                         [&](size_t, size_t)
                         {
                           // The volatile variable keeps the compiler from dropping the loop, so a
                           // range lasts long enough for other threads to take part.
                           volatile uint64_t spin = 0;
                           for (int i = 0; i < 20000; i++) spin = spin + uint64_t(i);
                           std::lock_guard<std::mutex> hold(mutex);
                           if (gettid() != caller) helpers.insert(gettid());
                         });
    // Kept helpers show the same thread ids in every pass, while threads started anew for each
    // pass would pile up ids over the 40 passes. With 8 cores at most 7 helpers may appear beside
    // the caller; an unknown core count of 0 is taken as 1 and allows none.
    if (helpers.size() > std::max(1u, std::thread::hardware_concurrency()) - 1)
      wrong = std::to_string(helpers.size()) + " helper threads served the passes";
    return wrong;
  };
  // A pass that waited on a helper forever would hang here: bounded instead.
  std::future<std::string> done = std::async(std::launch::async, scenario);
  if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
  {
    ADD_FAILURE() << "the passes did not end within 120 s";
    // Returning would not help: the destructor of a future from std::async waits for its task, so
    // the test would hang there instead. _Exit ends the whole test program at once and runs no
    // destructors.
    std::_Exit(1);
  }
  EXPECT_EQ(done.get(), "");
}

TEST_F(UtilsTest, NamesMasksPacksAndPlatforms)
{
  // "_old" goes before the .zep extension, and a name without the extension gets it added. The
  // update and resume names are instead appended to the full file name.
  EXPECT_EQ(zed_get_old_zep_path(ZePath(std::string("/g/main.zep"))).str(), "/g/main_old.zep");
  EXPECT_EQ(zed_get_old_zep_path(ZePath(std::string("/g/main"))).str(), "/g/main_old.zep");
  EXPECT_EQ(zed_get_update_file_path(ZePath(std::string("/g/main.zep"))).str(), "/g/main.zep.update");
  EXPECT_EQ(zed_get_resume_file_path(ZePath(std::string("/g/main.zep"))).str(), "/g/main.zep.resume");

  EXPECT_TRUE(zed_mask_match(ZePath(std::string("bin/x.dll")), {"*.exe", "x.dll"}));
  EXPECT_TRUE(zed_mask_match(ZePath(std::string("bin/x.dll")), {"bin/*"}));
  EXPECT_FALSE(zed_mask_match(ZePath(std::string("bin/x.dll")), {"X.dll"}));
  EXPECT_FALSE(zed_mask_match(ZePath(std::string("bin/x.dll")), {}));

  // The pack prefix is accepted in either case, but a tag with nothing after it has no name and
  // gives null. The tag built from a name has the prefix in lower case.
  EXPECT_STREQ(get_pack_name("PACK_hq"), "hq");
  EXPECT_EQ(get_pack_name("pack_"), nullptr);
  EXPECT_EQ(get_pack_tag("hq"), "pack_hq");
  // Unlike the pack prefix, platform names are compared with their case, and null counts as
  // unsupported.
  EXPECT_FALSE(zed_supported_platform("Linux"));
  EXPECT_TRUE(zed_supported_platform("linux"));
  EXPECT_TRUE(zed_supported_platform("pc"));
  EXPECT_FALSE(zed_supported_platform(nullptr));

  int soft = 0, hard = 0, third = 0;
  zed_get_file_limits(soft, hard, third);
  EXPECT_EQ(third, 1024);
  EXPECT_GT(soft, 0);
}

TEST_F(UtilsTest, UpdateList)
{
  ZePath zep(dir / "main.zep");
  ZedStrings list({"a/b.bin", "c"});
  ASSERT_TRUE(zed_save_file_list(zep, list));
  // The list is stored as bencode: l and e enclose it, and each string has its length in front, so
  // the 7 characters of a/b.bin become 7:a/b.bin.
  EXPECT_EQ(read_file(dir / "main.zep.update"), "l7:a/b.bin1:ce");
  ZedStrings *loaded = zed_load_file_list(zep);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->strings, list.strings);
  // Reading past the last entry gives null, so a caller can walk the list until then.
  EXPECT_EQ(loaded->get(2), nullptr);
  // The loaded list belongs to the caller, who gives it back through its own free().
  loaded->free();

  ZedStrings empty;
  // Saving an empty list succeeds without touching the disk, so a caller that wants no list left
  // behind has to call zed_remove_file_list.
  EXPECT_TRUE(zed_save_file_list(zep, empty));
  EXPECT_EQ(read_file(dir / "main.zep.update"), "l7:a/b.bin1:ce") << "an empty list leaves the old file";

  EXPECT_TRUE(zed_remove_file_list(zep));
  EXPECT_FALSE(file_exists(dir / "main.zep.update"));
  EXPECT_TRUE(zed_remove_file_list(zep)) << "no list is no error";
  EXPECT_EQ(zed_load_file_list(zep), nullptr);
  // A file that can't be parsed is reported like an absent one, with null, so a caller can't tell
  // the two apart by the result.
  write_file(dir / "main.zep.update", "not bencode");
  EXPECT_EQ(zed_load_file_list(zep), nullptr);
}

TEST_F(UtilsTest, ObsoleteIsFlatAndNumbered)
{
  // Two files of the same name from different depths: they land in the same flat folder, and only
  // the number added to the name keeps them apart.
  std::string a = dir.write("game/sub/deep/a.txt", "1"), b = dir.write("game/a.txt", "2");
  LogCapture log;
  ZePath outA, outB;
  ASSERT_TRUE(zed_move_to_obsolete(ZePath(a), ZePath(dir / "game"), outA));
  ASSERT_TRUE(zed_move_to_obsolete(ZePath(b), ZePath(dir / "game"), outB));
  for (const ZePath &out : {outA, outB})
  {
    EXPECT_EQ(out.base().str(), dir / "game/.obsolete") << "only the file name survives";
    std::string name = out.file().str();
    // rfind with position 0 tests for a prefix. "a.txt." is 6 characters long, so the next check
    // looks from index 6 on for anything but digits.
    ASSERT_EQ(name.rfind("a.txt.", 0), 0u) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789", 6), std::string::npos) << name;
  }
  EXPECT_NE(outA, outB);
  EXPECT_EQ(read_file(outA.str()), "1");
  EXPECT_TRUE(log.contains(a + " renamed to " + outA.str()));

  ZeEvent stop;
  // The stop is set before the call, so clearing has to look at it before the first removal, and
  // it reports the interruption as false. The null passed further down means that nothing can stop
  // it.
  stop.set();
  EXPECT_FALSE(zed_clear_obsolete(ZePath(dir / "game"), &stop));
  EXPECT_TRUE(file_exists(outA.str())) << "a set stop removes nothing";
  EXPECT_TRUE(zed_clear_obsolete(ZePath(dir / "game"), nullptr));
  EXPECT_FALSE(file_exists(outA.str()));
  EXPECT_FALSE(file_exists(outB.str()));
  EXPECT_TRUE(log.contains("Obsolete " + outA.str() + " removed"));
  EXPECT_TRUE(ZeFs::dirExists(ZePath(dir / "game/.obsolete"))) << "the folder stays";
}

TEST_F(UtilsTest, ClearingObsoleteNeverFollowsLinks)
{
  std::string outside = dir.write("outside/keep.txt", "precious");
  dir.write("outside/sub/keep2.txt", "precious");
  std::string parked = dir.write("game/.obsolete/old.1", "x");
  // The link to a folder is the dangerous one: a recursive removal that went through it would
  // empty the outside folder.
  ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "game/.obsolete/folder.2").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (dir / "game/.obsolete/file.3").c_str()), 0);
  EXPECT_TRUE(zed_clear_obsolete(ZePath(dir / "game"), nullptr));
  EXPECT_EQ(read_file(outside), "precious");
  EXPECT_EQ(read_file(dir / "outside/sub/keep2.txt"), "precious");
  EXPECT_FALSE(file_exists(parked));
  struct stat st;
  // lstat looks at the link and not at its target. The target still exists, so a check that
  // followed the link would not speak about the link itself.
  EXPECT_NE(lstat((dir / "game/.obsolete/folder.2").c_str(), &st), 0) << "the link itself is removed";
  EXPECT_NE(lstat((dir / "game/.obsolete/file.3").c_str(), &st), 0);
}

TEST_F(UtilsTest, SizesAndRemoval)
{
  ZePath missing(dir / "none/x.bin");
  // The two calls differ on a missing file: truncating has nothing to cut and succeeds without
  // creating it, while forcing a size creates the file along with its folder.
  EXPECT_TRUE(zed_truncate_bigger_file(missing, 10));
  EXPECT_FALSE(file_exists(missing.str())) << "a missing file is not created";
  EXPECT_TRUE(zed_force_file_size(missing, 4096));
  EXPECT_EQ(ZeFs::getFileSize(missing), 4096);
  std::string big = dir.write("big", std::string(100, 'b'));
  EXPECT_TRUE(zed_truncate_bigger_file(ZePath(big), 40));
  EXPECT_EQ(read_file(big), std::string(40, 'b'));

  EXPECT_TRUE(zed_remove_file_not_exist_not_error(ZePath(big), true));
  EXPECT_TRUE(zed_remove_file_not_exist_not_error(ZePath(big), true)) << "already gone";
  std::string folder = dir / "afolder";
  mkdir(folder.c_str(), 0755);
  // The return value tells whether the path is free now. A file already gone is therefore a
  // success, and a folder, which is not removed, is a failure.
  EXPECT_FALSE(zed_remove_file_not_exist_not_error(ZePath(folder), false)) << "something is still there";

  std::string script = dir.write("run.sh", "#!/bin/sh\n");
  // Starts without any execute bit. Marking adds it for owner, group and others and leaves the
  // rest alone: 0600 becomes 0711.
  chmod(script.c_str(), 0600);
  EXPECT_TRUE(zed_mark_executable(ZePath(script)));
  struct stat st;
  stat(script.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0711u);
  EXPECT_FALSE(zed_mark_executable(ZePath(dir / "absent")));
}

TEST_F(UtilsTest, OpenWriteReadAndPositions)
{
  ZeFileHandle h;
  ZePath path(dir / "new/dir/f.bin");
  ASSERT_TRUE(zed_open_file(h, path, true, 0)) << "the folder is made";
  EXPECT_TRUE(zed_write_file(h, {'a', 'b', 'c', 'd'}));
  // Four bytes are written and the file is then cut to 2, which leaves "ab".
  EXPECT_TRUE(zed_set_file_size(h, 2));
  // The handle is given up before the file is read back by its path.
  h.reset();
  EXPECT_EQ(read_file(path.str()), "ab");
  // The last argument is the start position. Opening for writing doesn't empty the file, so an X
  // written at position 1 turns "ab" into "aX".
  ASSERT_TRUE(zed_open_file(h, path, true, 1)) << "an existing file keeps its content";
  EXPECT_TRUE(zed_write_file(h, {'X'}));
  h.reset();
  EXPECT_EQ(read_file(path.str()), "aX");
  ASSERT_TRUE(zed_open_file(h, path, false, 1));
  std::vector<char> out(1);
  EXPECT_TRUE(zed_read_file(h, 1, out));
  EXPECT_EQ(out[0], 'X');
  EXPECT_FALSE(zed_read_file(h, 1, out)) << "end of file";
  EXPECT_TRUE(zed_set_file_pos(h, 0));

  ZeFileHandle none;
  EXPECT_FALSE(zed_set_file_pos(none, 0));
  EXPECT_FALSE(zed_set_file_size(none, 0));
  LogCapture log;
  // h still holds the file from above. A failed open must leave it invalid, so that later calls
  // can't go on with the earlier file. The errno 2 in the log is ENOENT on Linux.
  EXPECT_FALSE(zed_open_file(h, ZePath(dir / "absent"), false, 0));
  EXPECT_FALSE(h.valid());
  EXPECT_TRUE(log.contains("Couldn't open file " + dir / "absent" + " for reading, errno 2"));
}

TEST_F(UtilsTest, HashesMatchSha1sum)
{
  // The empty file, a single byte, and one byte below, at and above 1 MiB (1048576), where an
  // error in reading by blocks would show.
  const int64_t sizes[] = {0, 1, 1048575, 1048576, 1048577};
  for (int64_t size : sizes)
  {
    std::string path = dir / ("h" + std::to_string(size));
    run_command("head -c " + std::to_string(size) + " /dev/urandom > " + shell_quote(path));
    EXPECT_EQ(zed_sha1_file(ZePath(path)), sha1sum("cat " + shell_quote(path))) << size;
  }
  std::string sparse = dir / "sparse";
  // 3 GiB is 3221225472 bytes, more than a signed 32-bit offset can hold. The file is sparse, so
  // it takes next to no disk space.
  run_command("truncate -s 3G " + shell_quote(sparse));
  EXPECT_EQ(zed_sha1_file(ZePath(sparse)), run_command("sha1sum " + shell_quote(sparse)).substr(0, 40));
  // Failure is an empty string, which can't be mistaken for a digest of 40 characters.
  EXPECT_EQ(zed_sha1_file(ZePath(dir / "missing")), "");
  EXPECT_EQ(zed_sha1_string("abc", 3), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST_F(UtilsTest, ZeroFilledSha1MatchesAShellTail)
{
  std::string data = "some piece data";
  std::string file = dir.write("d", data);
  // The third argument is the total length, zeros included: the 15 bytes of data with k of 4095
  // make 4110. The shell builds the same bytes with head from /dev/zero.
  for (size_t k : {size_t(0), size_t(1), size_t(4095), size_t(4 << 20)})
    EXPECT_EQ(hexOf(zed_zero_filled_sha1(data.data(), data.size(), data.size() + k)),
              sha1sum("(cat " + shell_quote(file) + "; head -c " + std::to_string(k) + " /dev/zero)"))
        << k;
  EXPECT_EQ(zed_zero_filled_sha1(data.data(), data.size(), data.size()), zed_sha1(data.data(), data.size()));
  zed_clear_zero_filled_sha1_buf();
  // After the buffer has been cleared the next call must work again, and null data is accepted
  // when its size is 0.
  EXPECT_EQ(hexOf(zed_zero_filled_sha1(nullptr, 0, 3)), sha1sum("head -c 3 /dev/zero"));
}

TEST_F(UtilsTest, ZeroFilledSha1OnEightThreads)
{
  std::vector<std::string> results(8), expected(8);
  std::string data = "piece";
  for (int t = 0; t < 8; t++)
  {
    // The expected digests come from strings that really contain the zeros, and they are made
    // before any thread starts. Thread t asks for t * 100000 + 1 zeros, from 1 up to 700001, so
    // the threads need different amounts at the same time.
    std::string full = data + std::string(size_t(t) * 100000 + 1, '\0');
    expected[t] = hexOf(zed_sha1(full.data(), full.size()));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back(
        [&, t]
        {
          for (int round = 0; round < 20; round++)
          {
            // Each thread writes only its own element of results, so no lock is needed here.
            results[t] = hexOf(zed_zero_filled_sha1(data.data(), data.size(), data.size() + size_t(t) * 100000 + 1));
            // Clears the buffer in rounds 4, 9, 14 and 19 while other threads may be in the middle
            // of a hash.
            if (round % 5 == 4) zed_clear_zero_filled_sha1_buf();
          }
        });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(results, expected);
}

// The hooks below have only the parameters of the calls they replace, so the event reaches them
// through this pointer. It must point to a living event before a hook that uses it is installed.
ZeEvent *stopAfterFirst = nullptr;
// Writes for real and then sets the stop, so the first chunk is in the file and the copy has to
// notice the stop before the next one.
size_t writeThenStop(const void *data, size_t size, size_t count, FILE *file)
{
  size_t n = fwrite(data, size, count, file);
  stopAfterFirst->set();
  return n;
}
ssize_t copyThenStop(int in, off_t *inOffset, int out, off_t *outOffset, size_t count, unsigned flags)
{
  ssize_t n = copy_file_range(in, inOffset, out, outOffset, count, flags);
  stopAfterFirst->set();
  return n;
}
// EXDEV is a refusal and not an I/O error: it makes the copy fall back to reading and writing
// through its buffer.
ssize_t refuseCopyRange(int, off_t *, int, off_t *, size_t, unsigned)
{
  errno = EXDEV;
  return -1;
}

TEST_F(UtilsTest, CopiesAreExact)
{
  std::string source = dir / "src.bin";
  run_command("head -c 3500000 /dev/urandom > " + shell_quote(source));
  ZeEvent stop;
  // The old destination is 1500000 bytes longer than the source, so a copy that only overwrote the
  // start would leave x bytes at the end.
  std::string longer = dir.write("dst/longer.bin", std::string(5000000, 'x'));
  ASSERT_TRUE(zed_copy_file_async(ZePath(source), ZePath(longer), stop, false));
  EXPECT_EQ(sha1sum("cat " + shell_quote(longer)), sha1sum("cat " + shell_quote(source)))
      << "a longer old destination loses its tail";

  std::string empty = dir.write("empty", "");
  // The last argument decides about the folder: true creates a missing one, false makes the copy
  // fail, as with nofolder below.
  EXPECT_TRUE(zed_copy_file_async(ZePath(empty), ZePath(dir / "new/empty.copy"), stop, true));
  EXPECT_TRUE(file_exists(dir / "new/empty.copy"));

  LogCapture log;
  EXPECT_FALSE(zed_copy_file_async(ZePath(source), ZePath(dir / "nofolder/x"), stop, false));
  EXPECT_TRUE(log.contains("Couldn't copy " + source + ", folder " + dir / "nofolder" + " doesn't exist"));
  EXPECT_FALSE(zed_copy_file_async(ZePath(dir / "nothing"), ZePath(dir / "y"), stop, true));
  EXPECT_TRUE(log.contains("Couldn't copy " + dir / "nothing" + ", file doesn't exist"));
}

// Both ways of copying: in the kernel, and through the buffer where the kernel refuses the files.
TEST_F(UtilsTest, CopyStopsWithinOneChunk)
{
  std::string source = dir / "src.bin";
  // More than three chunks of 1 MiB, so a stop after the first leaves plenty uncopied.
  run_command("head -c 3500000 /dev/urandom > " + shell_quote(source));
  for (bool inKernel : {true, false})
  {
    SCOPED_TRACE(inKernel ? "copy_file_range" : "read and write");
    ZeEvent stop;
    stopAfterFirst = &stop;
    // Begins each turn with the real calls, so the hooks of the first turn don't stay for the
    // second.
    zed_file_calls = saved;
    if (inKernel)
      zed_file_calls.copyRange = copyThenStop;
    else
    {
      zed_file_calls.copyRange = refuseCopyRange;
      zed_file_calls.write = writeThenStop;
    }
    LogCapture log;
    std::string target = dir / (inKernel ? "part1.bin" : "part2.bin");
    EXPECT_FALSE(zed_copy_file_async(ZePath(source), ZePath(target), stop, false));
    EXPECT_TRUE(log.contains("Copying of " + source + " terminated"));
    // Exactly one chunk: less would mean that written data was lost, more that the stop was
    // noticed too late.
    EXPECT_EQ(ZeFs::getFileSize(ZePath(target)), 1048576) << "what was copied stays";
    int status = -1;
    run_command("cmp -n 1048576 " + shell_quote(source) + " " + shell_quote(target), &status);
    EXPECT_EQ(status, 0);
    // The same copy must now complete over the partial file. The event is reset and the stopping
    // hooks are taken out, or the copy would end after one chunk again.
    stop.reset();
    // In the buffered turn refuseCopyRange stays installed, so the complete copy goes through the
    // buffer as well.
    if (inKernel) zed_file_calls.copyRange = saved.copyRange;
    zed_file_calls.write = saved.write;
    EXPECT_TRUE(zed_copy_file_async(ZePath(source), ZePath(target), stop, false));
    EXPECT_EQ(sha1sum("cat " + shell_quote(target)), sha1sum("cat " + shell_quote(source)));
  }
}

TEST_F(UtilsTest, CopyWriteAndCloseErrorsAreFailures)
{
  std::string source = dir / "src.bin";
  run_command("head -c 100000 /dev/urandom > " + shell_quote(source));
  ZeEvent stop;
  // Each row breaks one call of the copy, starting from the real table, and the copy has to return
  // false whichever call it is.
  struct Injection
  {
    const char *name;
    void (*apply)(ZedFileCalls &);
  } injections[] = {
      {"copy range",
       [](ZedFileCalls &c)
       {
         // EIO is a real error, unlike EXDEV. The write call still works here, so a copy that fell
         // back to the buffer would succeed and fail the test.
         c.copyRange = [](int, off_t *, int, off_t *, size_t, unsigned) -> ssize_t
         {
           errno = EIO;
           return -1;
         };
       }},
      {"write",
       [](ZedFileCalls &c)
       {
         // The kernel copy has to be refused first, as the write hook is only reached through the
         // buffer.
         c.copyRange = refuseCopyRange;
         c.write = [](const void *, size_t, size_t, FILE *) -> size_t { return 0; };
       }},
      {"flush",
       [](ZedFileCalls &c)
       {
         c.flush = [](FILE *)
         {
           errno = EIO;
           return EOF;
         };
       }},
      {"close",
       [](ZedFileCalls &c)
       {
         // Closes the file for real, so no handle leaks, and then reports an error. Data can still
         // be lost at this point, so the result of closing counts too.
         c.close = [](FILE *f)
         {
           fclose(f);
           errno = ENOSPC;
           return EOF;
         };
       }},
  };
  for (const Injection &injection : injections)
  {
    zed_file_calls = saved;
    injection.apply(zed_file_calls);
    EXPECT_FALSE(zed_copy_file_async(ZePath(source), ZePath(dir / "out.bin"), stop, false)) << injection.name;
  }
}

// The rule of every write below a folder, over links that stay in it, lead out of it, dangle or loop, and the
// writes that keep it: nothing outside changes, and what they refused is logged.
TEST_F(UtilsTest, WritesKeepToTheirFolder)
{
  const std::string game = dir / "game", outside = dir / "outside";
  write_file(outside + "/x", "mine");
  // Gives the outside file an old, known time, so a write to it or a new time shows in the
  // listings compared below.
  run_command("touch -d @1500000000 " + shell_quote(outside + "/x") + " && mkdir -p " + shell_quote(game + "/real"));
  // Each pair is a link name below the game folder and its target. Relative targets are resolved
  // from the game folder. "dangling" and "danglingIn" point to files that don't exist yet, one
  // outside and one inside, and "loop" points to itself.
  const std::pair<std::string, std::string> links[] = {
      {"in", "real"},        {"abs", game + "/real"},        {"out", outside},
      {"f", outside + "/x"}, {"dangling", outside + "/new"}, {"danglingIn", "real/new"},
      {"loop", "loop"}};
  for (const auto &[name, target] : links) ASSERT_EQ(symlink(target.c_str(), (game + "/" + name).c_str()), 0) << name;
  ASSERT_EQ(symlink(game.c_str(), (dir / "gameLink").c_str()), 0);
  struct Case
  {
    const char *path; // below the game folder
    bool outside;
  };
  // What counts is where a path ends up after its links, even if the end doesn't exist. For
  // in/../../outside/x, "in" leads to game/real, the two steps up lead to game and then to its
  // parent, and outside/x lies beyond the folder. A loop never resolves and is treated as leading
  // out.
  const Case cases[] = {
      {"real/missing", false},
      {"new/deep/a", false},
      {"in/a", false},
      {"abs/a", false},
      {"danglingIn", false},
      {"out/a", true},
      {"out/new/a", true},
      {"f", true},
      {"dangling", true},
      {"loop/a", true},
      {"in/../../outside/x", true},
  };
  const ZePath root(game);
  for (const Case &c : cases)
  {
    EXPECT_EQ(zed_leads_outside(ZePath(game + "/" + c.path), root), c.outside) << c.path;
  }
  // The root is resolved too, so a game folder that is itself reached by a link doesn't make
  // everything in it look outside.
  EXPECT_FALSE(zed_leads_outside(ZePath(dir / "gameLink/in/a"), ZePath(dir / "gameLink"))) << "a linked root";

  const ZedFolder folder(root);
  LogCapture log;
  // Records names, sizes, modes and times in seconds of everything outside. The same command after
  // the refused writes must give the same text, which also catches a folder that was created
  // before the refusal.
  const std::string before = run_command("cd " + shell_quote(dir.path()) + " && ls -lR --time-style=+%s outside");
  const ZeEvent stop;
  EXPECT_LT(zed_open_fd(ZePath(game + "/out/new/a"), true, &folder), 0);
  EXPECT_EQ(errno, ZED_LEADS_OUT);
  EXPECT_TRUE(log.contains(game + "/out/new/a leads out of " + game + ", not written"));
  // Reading the source from outside is allowed, since the rule covers only writes; the refusal
  // comes from the target f, which leads to the outside file.
  EXPECT_FALSE(zed_copy_file_async(ZePath(outside + "/x"), ZePath(game + "/f"), stop, true, &folder));
  EXPECT_FALSE(zed_set_file_time(ZePath(game + "/f"), 1600000000, false, &folder));
  EXPECT_FALSE(zed_force_file_size(ZePath(game + "/f"), 1, &folder));
  write_file(dir / "cache/out/x", "cached");
  EXPECT_FALSE(zed_pop_file_from_cache(ZePath(game), ZePath(dir / "cache"), ZePath(std::string("out/x")), 1, false));
  EXPECT_EQ(read_file(dir / "cache/out/x"), "cached") << "left in the cache";
  // A push takes the file away from the game folder, which here would mean moving the outside
  // file, so it falls under the rule as well.
  EXPECT_FALSE(zed_push_file_to_cache(ZePath(game), ZePath(dir / "cache"), ZePath(std::string("f"))));
  EXPECT_EQ(run_command("cd " + shell_quote(dir.path()) + " && ls -lR --time-style=+%s outside"), before);
  EXPECT_FALSE(file_exists(outside + "/new"));

  // Through links that stay inside, the writes are made where the links lead.
  const int fd = zed_open_fd(ZePath(game + "/abs/deep/a"), true, &folder);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(file_exists(game + "/real/deep/a"));
  // The target is a dangling link that stays inside, so the copy creates the file it names,
  // real/new.
  EXPECT_TRUE(zed_copy_file_async(ZePath(outside + "/x"), ZePath(game + "/danglingIn"), stop, false, &folder));
  EXPECT_EQ(read_file(game + "/real/new"), "mine");
  EXPECT_TRUE(zed_set_file_time(ZePath(game + "/in/new"), 1600000000, false, &folder));
  EXPECT_EQ(mtimeOf(game + "/real/new"), 1600000000);
}

TEST_F(UtilsTest, CacheMoves)
{
  ZePath game(dir / "game"), cache(dir / "cache"), rel(std::string("sub/f.bin"));
  std::string inGame = dir.write("game/sub/f.bin", "data");
  run_command("touch -d @1500000000 " + shell_quote(inGame));

  // Starts as true, so the false expected below must have been written by the call.
  bool inCache = true;
  EXPECT_EQ(get_file_path_in_game_or_cache(game, cache, rel, &inCache).str(), inGame);
  EXPECT_FALSE(inCache);
  bool moved = false;
  // moved tells a real move from a push that had nothing to do, because both return true.
  ASSERT_TRUE(zed_push_file_to_cache(game, cache, rel, moved));
  EXPECT_TRUE(moved);
  EXPECT_EQ(read_file(dir / "cache/sub/f.bin"), "data");
  EXPECT_EQ(mtimeOf(dir / "cache/sub/f.bin"), 1500000000) << "the time moves with the file";
  EXPECT_EQ(get_file_path_in_game_or_cache(game, cache, rel, &inCache).str(), dir / "cache/sub/f.bin");
  EXPECT_TRUE(inCache);
  // An empty cache path means that there is no cache: the answer is the game path, although the
  // file has just been moved away from there.
  EXPECT_EQ(get_file_path_in_game_or_cache(game, ZePath(), rel, &inCache).str(), inGame) << "no cache";
  ASSERT_TRUE(zed_push_file_to_cache(game, cache, rel, moved));
  EXPECT_FALSE(moved) << "nothing left to push";

  // A pop gives the file the time passed in and not the one it had in the cache.
  ASSERT_TRUE(zed_pop_file_from_cache(game, cache, rel, 1600000000, false));
  EXPECT_EQ(read_file(inGame), "data");
  EXPECT_EQ(mtimeOf(inGame), 1600000000);
  EXPECT_FALSE(file_exists(dir / "cache/sub/f.bin"));

  LogCapture log;
  // With time 0 and nothing cached there is nothing to do, which is a success and leaves the game
  // file's time alone.
  EXPECT_TRUE(zed_pop_file_from_cache(game, cache, rel, 0, false)) << "nothing cached, time 0";
  EXPECT_EQ(mtimeOf(inGame), 1600000000);
  EXPECT_TRUE(zed_pop_file_from_cache(game, cache, rel, 1700000000, false));
  EXPECT_EQ(mtimeOf(inGame), 1700000000) << "nothing cached: the game file gets the time";
}

// The folder seam beyond the rule of the paths: a file with another hard link is written as a copy of its own (its
// mode and time kept, the other name untouched); a cache that lies in the game folder as written is reached from
// it, so a cache that is a link out refuses, while one elsewhere is its own root; the cache moves take a file link
// that stays inside to the file it leads to and leave the link; a removal takes a link as itself.
TEST_F(UtilsTest, FolderSeam)
{
  const std::string game = dir / "game", outside = dir / "outside";
  const ZedFolder folder{ZePath(game)};
  write_file(outside + "/backup.bin", "old bytes");
  // ln makes shared.bin a second name of backup.bin, so both share content, mode 0640 and time
  // until one of them is replaced.
  run_command("mkdir -p " + shell_quote(game) + " && chmod 640 " + shell_quote(outside + "/backup.bin") +
              " && touch -d @1500000000 " + shell_quote(outside + "/backup.bin") + " && ln " +
              shell_quote(outside + "/backup.bin") + " " + shell_quote(game + "/shared.bin"));
  LogCapture log;
  int fd = folder.openForWriting(ZePath(game + "/shared.bin"));
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  // A link count of 1 shows that the handle refers to a new file and no longer to the one shared
  // with backup.bin.
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(int64_t(st.st_mtime), 1500000000);
  // Replaces only the first 3 bytes. The result "new bytes" shows that the copy took over the old
  // content before the write.
  ASSERT_EQ(pwrite(fd, "new", 3, 0), 3);
  close(fd);
  EXPECT_EQ(read_file(game + "/shared.bin"), "new bytes");
  EXPECT_EQ(read_file(outside + "/backup.bin"), "old bytes");
  EXPECT_TRUE(log.contains("File " + game + "/shared.bin has other hard links: written as a copy of its own"));

  ASSERT_EQ(symlink(outside.c_str(), (game + "/cache").c_str()), 0);
  // The first path is the folder to write in, the second the one it must be reached from if it
  // lies below it as written. game/cache does, so its link is checked against the game folder; the
  // outside folder doesn't, so it stands for itself.
  const ZedFolder linked{ZePath(game + "/cache"), ZePath(game)}, elsewhere{ZePath(outside), ZePath(game)};
  EXPECT_LT(linked.openForWriting(ZePath(game + "/cache/new.bin")), 0);
  EXPECT_EQ(errno, ZED_LEADS_OUT);
  EXPECT_TRUE(log.contains(game + "/cache leads out of " + game + ", not written"));
  EXPECT_FALSE(linked.makeFolder(ZePath(game + "/cache/sub")));
  EXPECT_FALSE(file_exists(outside + "/new.bin") || file_exists(outside + "/sub"));
  fd = elsewhere.openForWriting(ZePath(outside + "/own.bin"));
  EXPECT_GE(fd, 0) << "a cache outside the game folder as written is its own root";
  if (fd >= 0) close(fd);

  write_file(game + "/real/a.bin", "a");
  run_command("mkdir -p " + shell_quote(game + "/data"));
  // The target is relative to game/data, where the link lies, so it leads to game/real/a.bin.
  ASSERT_EQ(symlink("../real/a.bin", (game + "/data/a.bin").c_str()), 0);
  const ZePath rel(std::string("data/a.bin"));
  // The cached copy is filed under the path of the link, data/a.bin, while the file removed from
  // the game is the one the link leads to. The link dangles until the pop puts the file back
  // through it.
  ASSERT_TRUE(zed_push_file_to_cache(ZePath(game), ZePath(dir / "zepcache"), rel));
  EXPECT_EQ(read_file(dir / "zepcache/data/a.bin"), "a");
  EXPECT_FALSE(file_exists(game + "/real/a.bin"));
  ASSERT_TRUE(zed_pop_file_from_cache(ZePath(game), ZePath(dir / "zepcache"), rel, 1600000000, false));
  EXPECT_EQ(read_file(game + "/real/a.bin"), "a");
  EXPECT_EQ(mtimeOf(game + "/real/a.bin"), 1600000000);
  ASSERT_EQ(lstat((game + "/data/a.bin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays";

  EXPECT_TRUE(folder.remove(ZePath(game + "/data/a.bin")));
  EXPECT_EQ(read_file(game + "/real/a.bin"), "a") << "a link goes as itself";
  // Only the link was removed before, so a second removal finds nothing. Here that is a failure
  // with ENOENT, unlike in zed_remove_file_not_exist_not_error.
  EXPECT_FALSE(folder.remove(ZePath(game + "/data/a.bin")));
  EXPECT_EQ(errno, ENOENT);
}
} // namespace
