// The storage on file systems that refuse writes: a read-only cache folder and a full disk, each a tmpfs mounted in
// the test's own mount namespace.
#include "zedDiskTestUtil.h"

#include <gtest/gtest.h>

#include <libtorrent/operations.hpp>

#include <cstdlib>

namespace lt = libtorrent;

namespace
{
// GTEST_SKIP returns from the function it expands in, so this has to stand in the test body
// itself: in a helper it would end only the helper. The variable's text becomes the skip reason.
#define SKIP_WITHOUT_MOUNTS()                                                                                          \
  do                                                                                                                   \
  {                                                                                                                    \
    if (const char *why = getenv("ZELOAD_MOUNTNS_REFUSED")) GTEST_SKIP() << why;                                       \
  } while (0)

// Mounts a tmpfs of `size` at the folder; false when the mount is refused.
bool mount_tmpfs(const std::string &folder, const std::string &size)
{
  int status = -1;
  // The && gives one status for both steps, so a failed mkdir also returns false.
  run_command("mkdir -p " + shell_quote(folder) + " && mount -t tmpfs -o size=" + size + " tmpfs " +
                  shell_quote(folder),
              &status);
  return status == 0;
}

TEST(DiskFsTest, ReadOnlyCacheFolderGivesTheFileError)
{
  SKIP_WITHOUT_MOUNTS();
  TempDir dir;
  ASSERT_TRUE(mount_tmpfs(dir / "cache", "1m"));
  int status = -1;
  run_command("mount -o remount,ro " + shell_quote(dir / "cache"), &status);
  ASSERT_EQ(status, 0);
  ZedZep zep;
  zep.pieceLength = 16384;
  // Each file starts a new piece, so a.bin is piece 0 and b.bin piece 1. The 100 bytes of a.bin
  // don't fill its piece, hence the pad at storage index 1.
  for (auto [path, size] : {std::pair{"a.bin", 100}, std::pair{"b.bin", 200}})
  {
    ZedZep::File &f = zep.files.emplace_back();
    f.path = ZePath(path);
    f.size = size;
  }
  ZePath game(dir / "game"), cache(dir / "cache");
  bool sparse = true, tolerance = false;
  LtDisk disk(zep, game, cache, sparse, tolerance);
  disk.init(2, nullptr);
  std::string bytes(200, 'b');
  iovec v{bytes.data(), bytes.size()};
  lt::storage_error error;
  EXPECT_EQ(disk.writev(&v, 1, 1, 0, 0, error), -1);
  EXPECT_EQ(error.ec, lt::error_code(EROFS, lt::system_category())) << "root ignores mode bits, not a read-only mount";
  EXPECT_EQ(error.operation, lt::operation_t::partfile_write);
  EXPECT_EQ(int(error.file()), 2) << "b.bin's storage index, after a.bin's pad";
  // A folder can't be removed while something is mounted on it, so the unmount comes before dir
  // goes out of scope.
  run_command("umount " + shell_quote(dir / "cache"));
}

TEST(DiskFsTest, FullDiskReachesTheEngine)
{
  SKIP_WITHOUT_MOUNTS();
  TempDir seedRoot, dir;
  // 24 MiB in 256 KiB pieces makes 96 pieces, of which the 16 MiB tmpfs can hold at most 64. The
  // seed's copy lies outside that mount.
  std::shared_ptr<const lt::torrent_info> info = make_game(seedRoot.path(), {{"big.bin", 24 << 20}}, 262144);
  ASSERT_TRUE(mount_tmpfs(dir / "disk", "16m"));
  TestProject project(dir / "disk", info);
  PythonSeed seed(seedRoot, seedRoot / "game.torrent", seedRoot.path());
  ASSERT_GT(seed.port, 0);
  {
    // The inner scope destroys the session before the unmount, which fails with EBUSY while files
    // on the mount are open.
    TestSession session;
    session.add(project, seed.port);
    EXPECT_FALSE(session.wait(120));
    ASSERT_FALSE(session.fileErrors.empty());
    // 28 is ENOSPC on Linux; the space after it keeps a longer number from matching.
    EXPECT_EQ(session.fileErrors[0].substr(0, 3), "28 ") << session.fileErrors[0];
  }
  run_command("umount " + shell_quote(dir / "disk"));
}
} // namespace
