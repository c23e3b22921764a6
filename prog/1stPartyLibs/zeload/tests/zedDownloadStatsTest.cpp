// Tests of the download statistics: the sample windows, and the plug-in's minute and seeding rules driven through
// a fake torrent, with the statsd datagrams that socat receives.
#include "zedSeedsTestUtil.h"

#include <zeload/zedDownloadStats.h>

#include <testUtil.h>

#include <gtest/gtest.h>

namespace
{
using Samples = std::vector<SpeedStats::Sample>;

// A window holding `newestFirst`.
SpeedStats window_of(const Samples &newestFirst, int32_t window = 60)
{
  SpeedStats s(window);
  // The list is written newest first but `push` takes samples in time order, so it is walked
  // backwards. With a window of 2, {4,4}, {2,2}, {900,900} pushes 900 first, and that one falls
  // out when {4,4} arrives, leaving a mean of {3,3}.
  for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it) s.push(it->first, it->second);
  return s;
}

TEST(SpeedStatsTest, MeansAndMaxima)
{
  // Each row names its query by member pointer, so one loop covers the mean and both maxima. A
  // sample is the pair (P2P rate, HTTP rate), and a maximum returns the whole sample it was found
  // in, not the best of each half.
  struct Case
  {
    const char *name;
    SpeedStats stats;
    SpeedStats::Sample (SpeedStats::*query)(uint64_t) const;
    // How many of the newest samples to look at; 0 takes the whole window.
    uint64_t n;
    SpeedStats::Sample expected;
  } cases[] = {
      {"maxHttp: the newest of equal maxima", window_of({{5, 10}, {7, 10}, {1, 3}}), &SpeedStats::maxHttp, 0, {5, 10}},
      {"maxHttp over zero HTTP rates", window_of({{5, 0}, {7, 0}}), &SpeedStats::maxHttp, 0, {0, 0}},
      {"maxHttp of the newest 1", window_of({{5, 1}, {7, 10}}), &SpeedStats::maxHttp, 1, {5, 1}},
      {"maxP2p: the newest of equal maxima", window_of({{9, 1}, {9, 2}, {3, 7}}), &SpeedStats::maxP2p, 0, {9, 1}},
      {"avg(2) rounds down", window_of({{10, 1}, {20, 2}, {30, 3}}), &SpeedStats::avg, 2, {15, 1}},
      {"avg(n) beyond the samples takes them all", window_of({{10, 1}, {21, 2}}), &SpeedStats::avg, 9, {15, 1}},
      {"avg without samples", SpeedStats(60), &SpeedStats::avg, 0, {0, 0}},
      {"a full window drops its oldest", window_of({{4, 4}, {2, 2}, {900, 900}}, 2), &SpeedStats::avg, 0, {3, 3}},
      {"a window below 1 holds 1", window_of({{4, 4}, {2, 2}}, 0), &SpeedStats::avg, 0, {4, 4}},
  };
  for (const Case &c : cases) EXPECT_EQ((c.stats.*c.query)(c.n), c.expected) << c.name;
}

// Drives the statistics without real time: one tick stands for one second. `stats` is declared
// last because it is built from `torrent` and `enabled`, and so it is also destroyed before them.
class StatsTest : public testing::Test
{
protected:
  // `count` ticks in `state` with these connections.
  void ticks(int count, const std::vector<int32_t> &p2p = {},
             const std::vector<std::pair<std::string, int32_t>> &urlSeeds = {},
             ZedTorrentView::State state = libtorrent::torrent_status::downloading)
  {
    // State and connections are set once and hold for all `count` ticks. They replace those of the
    // previous call, so a test must name again every connection it wants to keep.
    torrent->current = state;
    torrent->connect(p2p, urlSeeds);
    for (int i = 0; i < count; i++) stats.tick();
  }

  StatsdSink sink;
  LogCapture log;
  std::atomic<bool> enabled{true};
  std::shared_ptr<FakeTorrent> torrent = std::make_shared<FakeTorrent>();
  ZedDownloadStatsLt stats{torrent, {"udp://t2.example", "udp://t1.example"}, enabled};
};

TEST_F(StatsTest, StuckDownloadSendsTheErrorAndZeroGauges)
{
  // 500 bytes a second is less than 1024, so the gauges round down to 0.
  ticks(59, {500});
  EXPECT_TRUE(sink.take().empty()) << "nothing before the 60th second";
  ticks(1, {500});
  EXPECT_EQ(sink.take(), (std::vector<std::string>{"error,error=stuck:1|c", "download_kbs:+0|g",
                                                   "download_p2p_kbs:+0|g", "download_http_kbs:+0|g"}));
  EXPECT_EQ(log_lines(log), (std::vector<std::string>{"Stat error=1, error=stuck", "Stat download_kbs=0",
                                                      "Stat download_p2p_kbs=0", "Stat download_http_kbs=0"}));
}

TEST_F(StatsTest, SwitchOffLeavesOnlyTheSeederAndTheCallersMetrics)
{
  enabled = false;
  ticks(120, {500}, {{"http://a-b.c/P/V", 300}});
  stats.counter("download_start");
  stats.counter("error", "error", "network");
  // The characters of the host that do not fit a metric name become underscores: a-b.c gives
  // slowest_a_b_c.
  stats.gauge(ZedDownloadStats::hostMetric("slowest_%s", "a-b.c").c_str(), 3);
  ticks(300, {}, {}, libtorrent::torrent_status::seeding);
  EXPECT_EQ(sink.take(), (std::vector<std::string>{"download_start:1|c", "error,error=network:1|c",
                                                   "slowest_a_b_c:+3|g", "seeder:1|c"}));
  enabled = true; // read through the reference
  // 5000 / 1024 is 4.88, sent as 4.
  ticks(60, {5000});
  EXPECT_EQ(sink.take(),
            (std::vector<std::string>{"download_kbs:+4|g", "download_p2p_kbs:+4|g", "download_http_kbs:+0|g"}));
}

TEST_F(StatsTest, AnotherStateRestartsTheMinute)
{
  ticks(59, {2048});
  ticks(1, {2048}, {}, libtorrent::torrent_status::checking_files);
  // One tick in another state clears the count. Had it only paused at 59, the first tick of the
  // next run would have sent the gauges.
  EXPECT_EQ(stats.downloadTicks, 0u);
  ticks(59, {2048});
  EXPECT_TRUE(sink.take().empty());
  ticks(1, {2048});
  EXPECT_EQ(sink.take(),
            (std::vector<std::string>{"download_kbs:+2|g", "download_p2p_kbs:+2|g", "download_http_kbs:+0|g"}));
}

TEST_F(StatsTest, HostsSummedNamedSafelyAndPrunedAfterASilentMinute)
{
  // Port and path are not part of the host key, so the two a-b.c seeds add up: 2048 + 1024 gives
  // 3. With 4 from the other host that makes 7 over HTTP, and 8 with the peer's 1.
  const std::vector<std::pair<std::string, int32_t>> both = {
      {"http://a-b.c/x/P/V", 2048}, {"http://a-b.c:8080/y/P/V", 1024}, {"http://other.example/P/V", 4096}};
  ticks(60, {1024}, both);
  EXPECT_EQ(sink.take(),
            (std::vector<std::string>{"download_kbs:+8|g", "download_p2p_kbs:+1|g", "download_http_kbs:+7|g",
                                      "http_a_b_c:+3|g", "http_other_example:+4|g"}));
  ticks(59, {1024}, {{"http://a-b.c/x/P/V", 2048}});
  EXPECT_EQ(stats.hostSpeeds.count("other.example"), 1u) << "59 silent seconds";
  ticks(1, {1024}, {{"http://a-b.c/x/P/V", 2048}});
  EXPECT_EQ(stats.hostSpeeds.count("other.example"), 0u) << "pruned at the 60th";
  EXPECT_EQ(sink.take(), (std::vector<std::string>{"download_kbs:+3|g", "download_p2p_kbs:+1|g",
                                                   "download_http_kbs:+2|g", "http_a_b_c:+2|g"}));
  // A count of 1 proves that the host's earlier samples went with its pruned entry and cannot
  // weigh on the new mean.
  ticks(1, {}, {{"http://other.example/P/V", 4096}});
  EXPECT_EQ(stats.hostSpeeds.at("other.example").sampleCount, 1u) << "a new, empty window";
}

TEST_F(StatsTest, SeedTrackersOnceAndSeederEveryMinuteFrom300)
{
  // Finished and seeding share one count: 299 ticks of the first and 1 of the second reach 300.
  ticks(299, {}, {}, libtorrent::torrent_status::finished);
  EXPECT_TRUE(torrent->calls.empty());
  ticks(1, {}, {}, libtorrent::torrent_status::seeding);
  EXPECT_EQ(torrent->calls, (std::vector<std::string>{"tracker udp://t1.example", "tracker udp://t2.example"}));
  // Ticks 301 to 420 add reports at 360 and 420 to the one at 300, hence three.
  ticks(120, {}, {}, libtorrent::torrent_status::seeding);
  EXPECT_EQ(sink.take(), (std::vector<std::string>{"seeder:1|c", "seeder:1|c", "seeder:1|c"}));
  ticks(1, {100});
  EXPECT_EQ(stats.seedTicks, 0u);
  // Stops one tick short of 360, so only the report at 300 is due.
  ticks(359, {}, {}, libtorrent::torrent_status::seeding);
  EXPECT_EQ(sink.take(), (std::vector<std::string>{"seeder:1|c"})) << "the wait restarted; seeder at 300 again";
  EXPECT_EQ(torrent->calls.size(), 2u) << "the trackers are not added again";
  EXPECT_EQ(log_lines(log),
            (std::vector<std::string>{"Using seed tracker udp://t1.example", "Using seed tracker udp://t2.example",
                                      "Stat seeder=1", "Stat seeder=1", "Stat seeder=1", "Stat seeder=1"}));
}
} // namespace
