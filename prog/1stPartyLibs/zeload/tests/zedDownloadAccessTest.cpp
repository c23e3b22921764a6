// The download into a read-only game folder: the download test's child case run as an unprivileged user, in a
// network namespace of its own.
#include "zepTestUtil.h"

#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <string>

namespace
{
// Prepares a game folder that holds just its manifest, removes the write permission and runs the
// child case on it through setpriv, then judges the child by its exit status and printed gtest
// summary.
TEST(DownloadAccessTest, ReadOnlyGameFolder)
{
  ASSERT_TRUE(have_program("setpriv"));
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  TempDir dir;
  const std::string game = dir / "game";
  write_zep(R"({"project": "game", "zepFileVersion": "2", "files": [
      {"path": "a.bin", "size": 30000, "seed": 1}, {"path": "data/b.bin", "size": 3000, "seed": 2}]})",
            dir / "game.zep");
  // Root owns these folders, so 0555 leaves the other user able to read and enter them but not to
  // create files there.
  run_command("mkdir -p " + shell_quote(game + "/data") + " && cp " + shell_quote(dir / "game.zep") + " " +
              shell_quote(game + "/game.zep") + " && chmod 0755 " + shell_quote(dir.path()) + " && chmod 0555 " +
              shell_quote(game) + " " + shell_quote(game + "/data"));
  UnprivilegedCopies copies;
  int status = -1;
  const std::string out = run_command(
      "cd " + shell_quote(copies.folder()) + " && ZELOAD_READ_ONLY_GAME=" + shell_quote(game) + " " +
          UNPRIVILEGED_SETPRIV + " " + shell_quote(copies.of(IN_NETNS)) + " " + shell_quote(copies.of(DOWNLOAD_TEST)) +
          " --gtest_filter=DownloadAccessTest.ReadOnlyGameFolderChild 2>&1",
      &status);
  // Comes before the skip below can return, so the folders are writable again on either path.
  run_command("chmod -R u+w " + shell_quote(dir.path()));
  if (out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << out;
  EXPECT_EQ(status, 0) << out;
  // A filter that matches no test also exits with 0, but prints "0 tests" here.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}
} // namespace
