// The image mount table: lookups through mount paths and strip prefixes, priority over real files, limits, and
// mounting while other threads look files up.
#include "vromfsTestUtil.h"

#include <osApiWrappers/kor_files.h>
#include <osApiWrappers/kor_folderListing.h>
#include <osApiWrappers/kor_vromfs.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace
{
// Tests the image mount table through this fixture, which builds dumps, loads them and owns the
// resulting images while the tests mount and unmount them by raw pointer. Names are then looked up
// either through kf_open or straight in the table, and folder listings are read from it too. The
// table and the base paths are shared by the whole process, so the destructor unmounts what is
// still mounted before the images are freed. It repeats the removal for each image because one
// image can hold several slots.
struct Mounted
{
  DumpMaker m;
  std::vector<Image> images;
  BasePaths paths;
  AssertCapture asserts;

  Mounted() { kd_add_base_path(""); }
  ~Mounted()
  {
    for (Image &fs : images)
      while (find(fs.get())) remove_vromfs(fs.get());
  }
  static bool find(VirtualRomFsData *fs)
  {
    for (VirtualRomFsData *e : vromfs_get_entries_unsafe())
      if (e == fs) return true;
    return false;
  }
  // Dumps are named after the number of images so far (d0, d1 and so on), so they do not overwrite
  // each other. The fixture keeps ownership; callers must not free the returned pointer.
  VirtualRomFsData *load(const std::map<std::string, std::string> &files)
  {
    std::string dump = m.make("d" + std::to_string(images.size()), files);
    images.emplace_back(load_vromfs_dump(dump.c_str(), stdmem));
    EXPECT_TRUE(images.back());
    return images.back().get();
  }
};

// A file that cannot be opened yields a marker text, so a test can tell it from an empty file.
// Missing names are asked for quietly because many tests expect them.
std::string read_kf(const char *name, int flags = KF_READ)
{
  file_ptr_t fp = kf_open(name, flags | KF_QUIET_MISSING);
  if (!fp) return "<missing>";
  std::string out(size_t(kf_length(fp)), '\0');
  EXPECT_EQ(kf_read(fp, out.data(), int(out.size())), int(out.size()));
  kf_close(fp);
  return out;
}

// Looks a name up in the table without opening a file. A hit comes back with the read lock held,
// so the bytes are copied out before unlockRead; unlocking earlier would let another thread
// unmount the image during the copy. A miss returns without unlocking.
std::string lookup(const char *name)
{
  VirtualRomFsData *fs = nullptr;
  kor::Span<const char> d = vromfs_get_file_data(name, &fs);
  if (!d.data()) return "<missing>";
  std::string out(d.data(), d.size());
  VromReadHandle::lock.unlockRead();
  return out;
}

TEST(VromfsMount, MountPathAndKfOpen)
{
  Mounted t;
  // A writable array, not a literal, because mounting rewrites the path in the caller's buffer.
  char mp[] = "data//./";
  add_vromfs(t.load({{"x.blk", "X"}, {"sub/y", "Y"}}), false, mp);
  EXPECT_STREQ(mp, "data/") << "normalised in place";
  EXPECT_EQ(read_kf("data/x.blk"), "X");
  // Lookups ignore case and drop doubled slashes and "." parts, so this reaches the entry "sub/y".
  EXPECT_EQ(read_kf("DATA//sub/./Y"), "Y");
  EXPECT_EQ(read_kf("x.blk"), "<missing>");
  // The mount path matches up to and including its slash, so a folder name that merely starts with
  // "data" is not covered.
  EXPECT_EQ(read_kf("datax/x.blk"), "<missing>");
  EXPECT_EQ(read_kf("data/x.blk", KF_READ | KF_REAL_FILES_ONLY), "<missing>");
  EXPECT_EQ(read_kf("data/x.blk", KF_READ | KF_IMAGES_ONLY), "X");
  FileStat st;
  ASSERT_EQ(kf_stat("data/sub/y", &st), 0);
  EXPECT_EQ(st.size, 1);
}

TEST(VromfsMount, ImagesWinOverRealFilesAndEarlierSlotsWin)
{
  Mounted t;
  write_file(t.m.dir / "f.txt", "real");
  kd_add_base_path((t.m.dir.path() + "/").c_str(), true);
  EXPECT_EQ(read_kf("f.txt"), "real");
  VirtualRomFsData *a = t.load({{"f.txt", "A"}});
  VirtualRomFsData *b = t.load({{"f.txt", "B"}});
  add_vromfs(a);
  add_vromfs(b);
  EXPECT_EQ(read_kf("f.txt"), "A");
  EXPECT_EQ(read_kf("f.txt", KF_READ | KF_REAL_FILES_ONLY), "real");
  VirtualRomFsData *c = t.load({{"f.txt", "C"}});
  // With true the image goes in front of the slots already taken, so C now hides A. The plain
  // calls above append, which is why A hides B.
  add_vromfs(c, true);
  EXPECT_EQ(read_kf("f.txt"), "C");

  // The flag is changed on an image that is already mounted, and the next lookup obeys it without
  // a remount.
  c->firstPriority = 0;
  EXPECT_EQ(read_kf("f.txt"), "real") << "an image without first priority loses to a real file";
  c->firstPriority = 1;
  remove_vromfs(c);
  EXPECT_EQ(read_kf("f.txt"), "A");
}

TEST(VromfsMount, StripPrefixes)
{
  Mounted t;
  VirtualRomFsData *fs = t.load({{"x", "1"}, {"b/x", "2"}});
  add_vromfs(fs);
  ASSERT_TRUE(set_vromfs_strip_prefixes_str(fs, "a/;b/"));
  // The prefix "b/" is removed first, so the name becomes "x" and finds "1", although the image
  // also has an entry "b/x". That entry is reached as "a/b/x", where just the "a/" goes.
  EXPECT_EQ(lookup("b/x"), "1");
  EXPECT_EQ(lookup("a/b/x"), "2") << "only one prefix is removed";

  EXPECT_FALSE(set_vromfs_strip_prefixes_str(fs, "A/"));
  EXPECT_EQ(t.asserts.calls, 1);
  EXPECT_EQ(lookup("a/x"), "1") << "a refused list leaves the old prefixes";
  EXPECT_FALSE(set_vromfs_strip_prefixes_str(fs, "c\\"));

  std::string many;
  // Builds 17 prefixes, p0/ to p16/, one more than the limit. The call returns false, yet p0/ to
  // p15/ take effect, unlike the refused lists above, which change nothing.
  for (int i = 0; i < 17; i++) many += "p" + std::to_string(i) + "/;";
  EXPECT_FALSE(set_vromfs_strip_prefixes_str(fs, many.c_str()));
  EXPECT_EQ(lookup("p15/x"), "1") << "the first 16 stay set";
  EXPECT_FALSE(set_vromfs_strip_prefixes_str(t.load({{"q", "q"}}), "a/")) << "not mounted";
}

TEST(VromfsMount, LimitsAndRemovalReport)
{
  Mounted t;
  VirtualRomFsData *fs = t.load({{"x", "1"}});
  EXPECT_EQ(remove_vromfs(fs), nullptr);
  EXPECT_EQ(t.asserts.cond, "0 && \"try to remove fs which not added\"");

  // Mounting an image again takes another slot each time, so one image is enough to fill the
  // table.
  for (int i = 0; i < MAX_VROMFS_COUNT; i++) add_vromfs(fs);
  // The removal of an unmounted image above has already counted one assertion, so the count
  // restarts before the refused mount.
  t.asserts.calls = 0;
  add_vromfs(t.load({{"y", "2"}}));
  EXPECT_EQ(t.asserts.calls, 1);
  EXPECT_EQ(t.asserts.cond, "0 && \"all vromfs are used, cannot add\"");
  EXPECT_EQ(vromfs_get_entries_unsafe().size(), size_t(MAX_VROMFS_COUNT));
  EXPECT_EQ(lookup("y"), "<missing>");
  for (int i = 0; i < MAX_VROMFS_COUNT; i++) remove_vromfs(fs);
  EXPECT_EQ(vromfs_get_entries_unsafe().size(), 0u);
}

TEST(VromfsMount, MountPathChangesUpdateBasePathFlags)
{
  Mounted t;
  // The fixture has registered an empty base path. Clearing it makes "game/" entry 0, the one
  // whose flag is read below.
  kd_clear_base_paths();
  kd_add_base_path("game/");
  VirtualRomFsData *fs = t.load({{"x", "1"}});
  char mp1[] = "other/", mp2[] = "game/res/";
  add_vromfs(fs, false, mp1);
  EXPECT_FALSE(kf_base_path_vrom_mounted[0]);
  // Changing the mount path returns the previous one, and the comparison is of pointers: the table
  // hands back the caller's own buffer. The new path lies under "game/", so the base path's flag
  // turns on.
  EXPECT_EQ(set_vromfs_mount_path(fs, mp2), mp1);
  EXPECT_TRUE(kf_base_path_vrom_mounted[0]);
  EXPECT_EQ(lookup("res/x"), "1") << "found through the base path";
  EXPECT_EQ(lookup("game/res/x"), "1") << "the final lookup of the name itself";
  EXPECT_EQ(remove_vromfs(fs), mp2);

  // Mount paths are kept in lower case, so a base path with capitals still covers an image mounted under it.
  kd_clear_base_paths();
  kd_add_base_path("Game/");
  char mp3[] = "Game/Res/";
  add_vromfs(fs, false, mp3);
  EXPECT_TRUE(kf_base_path_vrom_mounted[0]);
  EXPECT_EQ(lookup("Res/X"), "1");
  EXPECT_EQ(remove_vromfs(fs), mp3);
}

// A mount waits for the lookups in progress, not for a gap in a steady stream of them: with 8 threads opening,
// reading and looking files up in a loop, mount and unmount cycles still go through at a steady pace.
TEST(VromfsMount, MountsKeepPaceWhileEightThreadsLookUp)
{
  constexpr int CYCLES = 1000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  Mounted t;
  // Image a stays mounted throughout, so reading it must always succeed. Image b comes and goes,
  // so a lookup may find it whole or not at all; anything else counts as bad.
  VirtualRomFsData *a = t.load({{"a", "AAAA"}});
  VirtualRomFsData *b = t.load({{"b", "BBBB"}});
  add_vromfs(a);
  std::atomic<bool> stop = false;
  std::atomic<int> bad = 0;
  std::atomic<long> reads = 0;
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; i++)
    readers.emplace_back(
        [&]
        {
          while (!stop)
          {
            if (read_kf("a") != "AAAA") bad++;
            std::string s = lookup("b");
            if (s != "BBBB" && s != "<missing>") bad++;
            reads++;
          }
        });
  while (reads < 8 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  int cycles = 0;
  while (cycles < CYCLES && std::chrono::steady_clock::now() < deadline)
  {
    // Even cycles append the image and odd ones put it in front, so readers of "a" also see their
    // image's slot shift.
    add_vromfs(b, cycles % 2);
    remove_vromfs(b);
    cycles++;
  }
  // The readers have to be stopped and joined before the checks, and before the fixture frees the
  // images they read.
  stop = true;
  for (std::thread &r : readers) r.join();
  EXPECT_EQ(cycles, CYCLES) << "mount cycles done before the deadline, with " << reads << " reads beside them";
  EXPECT_GT(reads, 0);
  EXPECT_EQ(bad, 0);
}
} // namespace

// Turns the engine's string list into standard strings, so that a whole listing can be compared at
// once, order included.
std::vector<std::string> names_of(const kor::Vector<SimpleString> &v)
{
  std::vector<std::string> out;
  for (const SimpleString &s : v) out.push_back(s.str());
  return out;
}

// Listings return full names with the mount path in front. The flat search skips "sub/", the deep
// one enters it, and the search by file name finds "c.txt" in whatever folder it lies.
TEST(VromfsMount, FolderListingsReadMountedImages)
{
  Mounted t;
  char mp[] = "data/";
  add_vromfs(t.load({{"a.blk", "A"}, {"sub/b.blk", "B"}, {"sub/c.txt", "C"}}), false, mp);

  kor::Vector<SimpleString> flat, deep, byName;
  EXPECT_EQ(find_vromfs_files_in_folder(flat, "data", ".blk", false), 1);
  EXPECT_EQ(names_of(flat), (std::vector<std::string>{"data/a.blk"}));
  EXPECT_EQ(find_vromfs_files_in_folder(deep, "data", ".blk", true), 2);
  EXPECT_EQ(names_of(deep), (std::vector<std::string>{"data/a.blk", "data/sub/b.blk"}));
  EXPECT_EQ(find_file_in_vromfs(byName, "c.txt"), 1);
  EXPECT_EQ(names_of(byName), (std::vector<std::string>{"data/sub/c.txt"}));
}
