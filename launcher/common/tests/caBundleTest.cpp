// CA bundles registered with the SDK HTTP client through launcher_add_ca, against a TLS server of a test CA.
#include "launcherTestUtil.h"

#include "launcherLog.h"

#include <zenmo2/zeFs.h>
#include <zenmo2/zeHttp.h>

#include "../../../prog/1stPartyLibs/zenmo2/tests/httpTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{
// A TLS server whose certificate only the test CA vouches for.
class CaBundles : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    dir = new TempDir;
    makeTestCertificates(dir->path());
    server = new LoopbackServer(R"([{"host": "127.0.0.1", "tls": {"cert": ")" + dir->file("srv.crt") +
                                R"(", "key": ")" + dir->file("srv.key") + "\"}}]");
  }
  static void TearDownTestSuite()
  {
    delete server;
    delete dir;
    zenmo2_shutdown_http();
  }
  static bool answers()
  {
    std::string body;
    return ZeHttp::self()->getSync(server->url(0, "/echo"), body);
  }
  static inline TempDir *dir = nullptr;
  static inline LoopbackServer *server = nullptr;
};

TEST_F(CaBundles, RegisteredBundleIsUsedAndTheWorkingFolderIsNot)
{
  ASSERT_TRUE(server->ok());
  const char *host[] = {"127.0.0.1"};
  EXPECT_FALSE(answers());
  // A bundle planted in the working folder is not taken.
  std::string cwd = ZeFs::getCurrentDir().str();
  TempDir work;
  work.write("ca-bundle.crt", read_file(dir->file("caA.crt")));
  ASSERT_TRUE(ZeFs::setCurrentDir(ZePath(work.path())));
  {
    LogCapture log;
    EXPECT_FALSE(launcher_add_ca(host, 1, "ca-bundle.crt"));
    EXPECT_EQ(log.count("CA file " + ZeFs::getCurrentExePath().base().str() + "/ca-bundle.crt doesn't exist"), 1u)
        << log.all();
  }
  EXPECT_FALSE(launcher_add_ca(host, 1, nullptr));
  ZeFs::setCurrentDir(ZePath(cwd));
  EXPECT_FALSE(answers());
  // A relative name beside the executable, and an absolute one.
  TempDir beside(ZeFs::getCurrentExeDir().str().c_str());
  beside.write("ca.crt", read_file(dir->file("caA.crt")));
  std::string rel = ZePath::relative(ZePath(beside.path()), ZeFs::getCurrentExePath().base()).str() + "/ca.crt";
  EXPECT_TRUE(launcher_add_ca(host, 0, rel.c_str())); // count 0 registers nothing
  EXPECT_FALSE(answers());
  EXPECT_TRUE(launcher_add_ca(host, 1, rel.c_str()));
  EXPECT_TRUE(answers());
  // The second registration replaces the first.
  EXPECT_TRUE(launcher_add_ca(host, 1, dir->file("caB.crt").c_str()));
  EXPECT_FALSE(answers());
  EXPECT_TRUE(launcher_add_ca(host, 1, dir->file("caA.crt").c_str()));
  EXPECT_TRUE(answers());
  // No host array: the 4 built-in hosts.
  size_t n = 0;
  const char *const *builtIn = launcher_get_default_cdn_ca_hosts(n);
  ASSERT_EQ(n, 4u);
  EXPECT_TRUE(launcher_add_ca(nullptr, 0, dir->file("caB.crt").c_str()));
  for (size_t i = 0; i < n; i++) EXPECT_EQ(ZeHttp::self()->caBundleFor(builtIn[i]).str(), dir->file("caB.crt"));
}

TEST_F(CaBundles, ReplacingWhileRequestsRun)
{
  ASSERT_TRUE(server->ok());
  const char *host[] = {"127.0.0.1"};
  ASSERT_TRUE(launcher_add_ca(host, 1, dir->file("caA.crt").c_str()));
  std::atomic<bool> stop{false};
  std::atomic<int> made{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back(
        [&]
        {
          while (!stop.load() && made.load() < 200)
          {
            answers();
            made++;
          }
        });
  for (int i = 0; i < 200 && made.load() < 100; i++)
    launcher_add_ca(host, 1, dir->file(i % 2 ? "caA.crt" : "caB.crt").c_str());
  stop = true;
  for (std::thread &t : threads) t.join();
  ASSERT_TRUE(launcher_add_ca(host, 1, dir->file("caA.crt").c_str()));
  EXPECT_TRUE(answers());
}
} // namespace
