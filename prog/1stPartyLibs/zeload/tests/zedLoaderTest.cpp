// Tests of the downloader object without a torrent session: the registry, seeds, trackers, balancer values and
// the uptime rule.
#include "zedTestActions.h"

#include <zeload/zedLoader.h>
#include <zeload/zedProjectPoll.h>

#include <kor_testSupport.h>
#include <testUtil.h>

#include <gtest/gtest.h>

namespace
{
// Answers yes to usePoll(), and that alone makes registerProject() build a ZedProjectPoll; for the
// plain RecordingClient the dynamic_cast further down gives null.
class PollingClient : public RecordingClient
{
public:
  bool usePoll() const override { return true; }
};

TEST(LoaderTest, RegistryKeys)
{
  TempDir dir;
  ZedLoader loader{ZePath()}; // without the file database
  RecordingClient client, other;
  PollingClient polling;
  const std::string one = dir / "one", two = dir / "two";
  // Name, folder and callback are all required: an empty or null name or folder, or a null
  // callback, gives null and leaves nothing behind in the registry.
  EXPECT_EQ(loader.registerProject("", one.c_str(), &client), nullptr);
  EXPECT_EQ(loader.registerProject(nullptr, one.c_str(), &client), nullptr);
  EXPECT_EQ(loader.registerProject("game", "", &client), nullptr);
  EXPECT_EQ(loader.registerProject("game", nullptr, &client), nullptr);
  EXPECT_EQ(loader.registerProject("game", one.c_str(), nullptr), nullptr);
  EXPECT_TRUE(loader.projects.empty());

  IZenmo2DownloaderProject *first = loader.registerProject("game", one.c_str(), &client);
  ASSERT_NE(first, nullptr);
  // The trailing slash is not part of the key, so "one" and "one/" meet in one entry. The caller
  // gets the existing project back, still bound to the first client, and the other client hears
  // nothing.
  EXPECT_EQ(loader.registerProject("game", (one + "/").c_str(), &other), first) << "the same key";
  EXPECT_EQ(static_cast<ZedProject *>(first)->cb, &client) << "the second callback is not used";
  EXPECT_EQ(other.snapshot(), std::vector<std::string>{});
  EXPECT_EQ(dynamic_cast<ZedProjectPoll *>(first), nullptr);
  EXPECT_STREQ(first->getZepPath(), (one + "/game.zep").c_str());

  // The key is the name together with the folder, so the same name in another folder makes a
  // second project.
  IZenmo2DownloaderProject *second = loader.registerProject("game", two.c_str(), &polling);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first) << "one name, two folders";
  EXPECT_NE(dynamic_cast<ZedProjectPoll *>(second), nullptr) << "the client polls";
  EXPECT_EQ(loader.projects.size(), 2u);
  EXPECT_EQ(polling.snapshot(), std::vector<std::string>{"state 0 0"}) << "reported during the registration";
}

TEST(LoaderTest, SeedsTrackersAndBalancer)
{
  ZedLoader loader{ZePath()}; // without the file database
  // Tiers 0 and -5 both end up in tier 1. The highband seed goes to tier 0 and the forced one to
  // tier -1, ahead of the rest. The numbers in tierSeeds are positions in seedUrls: a is 0, b is
  // 1, fast is 2, forced is 3. The empty and null URLs take no position.
  loader.addHttpSeed("cdn.example/a", 0);
  loader.addHttpSeed("cdn.example/b", -5);
  loader.addHttpSeed("", 3);
  loader.addHttpSeed(nullptr, 3);
  loader.addHighbandHttpSeed("fast.example/");
  loader.forceHttpSeed("forced.example/");
  std::vector<std::string> urls;
  for (const ZeUrl &url : loader.seeds.seedUrls) urls.push_back(url.str());
  EXPECT_EQ(urls, (std::vector<std::string>{"http://cdn.example/a", "http://cdn.example/b", "http://fast.example/",
                                            "http://forced.example/"}));
  EXPECT_EQ(loader.seeds.tierSeeds, (std::map<int32_t, std::set<uint32_t>>{{-1, {3}}, {0, {2}}, {1, {0, 1}}}));

  const char *first[] = {"udp://a", "udp://b"};
  const char *second[] = {"udp://b", nullptr, "udp://c"};
  loader.setTrackers(first, 2);
  loader.setTrackers(second, 3);
  loader.setTrackers(nullptr, 4);
  loader.setLocalTrackers(first, 0);
  loader.setSeedTrackers(first, 1);
  EXPECT_EQ(loader.trackers(ZedLoader::TRACKERS_GLOBAL), (std::set<std::string>{"udp://a", "udp://b", "udp://c"}));
  EXPECT_TRUE(loader.trackers(ZedLoader::TRACKERS_LOCAL).empty());
  EXPECT_EQ(loader.trackers(ZedLoader::TRACKERS_SEEDER), std::set<std::string>{"udp://a"});

  // Zero selects the default of 60 seconds; other values are taken as given.
  loader.setBalancerFirstForeignCheckTimeout(0);
  EXPECT_EQ(loader.settings.balancerFirstForeignCheckTimeout, 60u);
  loader.setBalancerFirstForeignCheckTimeout(5);
  EXPECT_EQ(loader.settings.balancerFirstForeignCheckTimeout, 5u);
  loader.setBalancerForeignCdnTimeout(9);
  EXPECT_EQ(loader.settings.balancerForeignCdnTimeout, 9u);

  // A limit of 0 means no limit. Otherwise each speed is capped by it: 150 cuts only the desired
  // 200, 50 cuts both 100 and 200, and speeds of 0 stay 0 under a limit of 10.
  struct
  {
    uint32_t minimum, desired, limit, effectiveMinimum, effectiveDesired;
  } speeds[] = {{100, 200, 0, 100, 200}, {100, 200, 150, 100, 150}, {100, 200, 50, 50, 50}, {0, 0, 10, 0, 0}};
  for (const auto &s : speeds)
  {
    loader.setBalancerSpeeds(s.minimum, s.desired);
    loader.settings.downloadLimit = s.limit;
    uint32_t minimum = 0, desired = 0;
    loader.effectiveBalancerSpeeds(minimum, desired);
    EXPECT_EQ(minimum, s.effectiveMinimum) << s.limit;
    EXPECT_EQ(desired, s.effectiveDesired) << s.limit;
  }

  Zenmo2DownloaderStats stats;
  EXPECT_FALSE(loader.getStats(&stats)) << "no session";
  EXPECT_FALSE(loader.getStats(nullptr));

  LogCapture log;
  loader.enableStatsd();
  EXPECT_TRUE(loader.settings.statsd);
  EXPECT_TRUE(log.contains("Enabled statsd in zeload"));
  loader.setSilentMode(true);
  EXPECT_TRUE(log.contains("Silent mode on"));
  // The figure in brackets counts 1048576 bytes to the MB: 1572864 / 1048576 = 1.50.
  loader.setDownloadLimit(1572864);
  EXPECT_TRUE(log.contains("Set download limit to 1572864 (1.50 MB/sec)"));
  loader.setUploadLimit(0);
  EXPECT_TRUE(log.contains("Set upload limit to 0 (0.00 MB/sec)"));
}

TEST(LoaderTest, UptimeAcrossTheClockWrap)
{
  // Clock values are 32-bit milliseconds, so the difference must be taken modulo 2^32 and then
  // rounded down to seconds. From 0xFFFFFFFF - 1000 to 1500 it is 1001 + 1500 = 2501 ms, which
  // gives 2.
  struct
  {
    uint32_t now, start;
    uint64_t seconds;
  } cases[] = {{5000, 1000, 4}, {1000, 1000, 0}, {999, 0, 0}, {1500, 0xFFFFFFFFu - 1000, 2}, {0, 0xFFFFFFFFu, 0}};
  for (const auto &c : cases) EXPECT_EQ(zed_uptime_seconds(c.now, c.start), c.seconds) << c.now << " " << c.start;
}

TEST(LoaderTest, FreedWithItsProjects)
{
  TempDir dir;
  RecordingClient client;
  // Used through the interface, as a client would. free() ends the object, so the pointer must not
  // be used or deleted afterwards.
  IZenmo2Downloader *downloader = new ZedLoader(ZePath(dir / "config"));
  ASSERT_NE(downloader->registerProject("game", dir.path().c_str(), &client), nullptr);
  downloader->free(); // LeakSanitizer: the project goes with it
}
} // namespace
