// "korvo.http" downloads of large files from nginx: a 200 MiB file checked by sha256sum, and a sparse 3 GiB file
// whose count needs 64 bits. Run alone: they move gigabytes through the disk.
#include "downloadFixture.h"

namespace
{
TEST_F(HttpDownload, LargeFileMatchesItsDigest)
{
  TempDir served;
  int status = -1;
  run_command("head -c 209715200 /dev/urandom > " + shell_quote(served / "big.bin"), &status);
  ASSERT_EQ(status, 0);
  Nginx nginx(served.path());
  ASSERT_TRUE(download(nginx.url("/big.bin"), dir / "big.bin", ", progressEventId = \"progress\"")) << err;
  EXPECT_EQ(finish(), "done 0 200 d1 209715200");
  EXPECT_EQ(run_command("sha256sum < " + shell_quote(dir / "big.bin")),
            run_command("sha256sum < " + shell_quote(served / "big.bin")));
  EXPECT_EQ(others(dir.path(), {"big.bin"}), std::vector<std::string>());
  // With the default period, a few progress events; their counts only grow.
  ASSERT_TRUE(pump([&] { return progressCount() > 0; }));
  EXPECT_TRUE(run("foreach (i, n in ::progress) if (i > 0 && n < ::progress[i - 1]) throw \"order\"")) << err;
}

TEST_F(HttpDownload, ThreeGibibytesCountIn64Bits)
{
  TempDir served;
  int status = -1;
  run_command("truncate -s 3G " + shell_quote(served / "sparse.bin"), &status);
  ASSERT_EQ(status, 0);
  Nginx nginx(served.path());
  ASSERT_TRUE(download(nginx.url("/sparse.bin"), dir / "sparse.bin", ", preallocateFile = false")) << err;
  ASSERT_TRUE(pump([&] { return !log().empty(); }, 100000));
  EXPECT_EQ(log(), "done 0 200 d1 3221225472");
  EXPECT_EQ(size_of(dir / "sparse.bin"), int64_t(3) << 30);
  unlink((dir / "sparse.bin").c_str());
}

} // namespace
