// Tests of the peer balancer's minute and 300-second rules, driven second by second through a fake torrent with
// chosen rates; its log lines are compared in order.
#include "zedSeedsTestUtil.h"

#include <zeload/zedPeerBalancer.h>

#include <testUtil.h>

#include <gtest/gtest.h>

namespace
{
using Balancer = ZedProject::Download::PeerBalancer;
using Lines = std::vector<std::string>;
using UrlRates = std::vector<std::pair<std::string, int32_t>>;

constexpr uint64_t MB = 1048576;

// Builds the line the balancer logs at each full minute. The speeds are passed as formatted text,
// so the tests also pin the rounding; "n/a" stands for a desired speed of 0.
std::string avg_line(const char *p2p, const char *http, const char *total, const char *desired)
{
  return std::string("Avg speed: p2p: ") + p2p + "; http: " + http + "; total: " + total +
         ". Desired speed: " + desired;
}

// The balancers work on the fixture's pool and stats, so a Rig must not outlive the test. Rigs
// made in one test share that pool and the log.
class BalancerTest : public testing::Test
{
protected:
  struct Rig
  {
    std::shared_ptr<FakeTorrent> torrent = std::make_shared<FakeTorrent>();
    std::unique_ptr<Balancer> balancer;

    // Sets the connected peers and URL seeds, replacing those of the previous call, then lets that
    // many seconds pass at constant rates. Counts add up over calls, so 359 followed by 1 ends
    // exactly on second 360.
    void ticks(int count, const std::vector<int32_t> &p2p, const UrlRates &urlSeeds = {})
    {
      torrent->connect(p2p, urlSeeds);
      for (int i = 0; i < count; i++) balancer->tick();
    }
  };

  Rig rig(uint64_t minSpeed, uint64_t desiredSpeed, uint64_t foreignCdnTimeout = 300,
          uint64_t firstForeignCheckTimeout = 60)
  {
    Rig r;
    r.balancer = std::make_unique<Balancer>(r.torrent, "P", "V", pool, minSpeed, desiredSpeed, foreignCdnTimeout,
                                            firstForeignCheckTimeout, &stats);
    return r;
  }

  LogCapture log;
  ZedHttpSeeds pool;
  std::atomic<bool> enabled{false};
  ZedDownloadStats stats{enabled};
};

TEST_F(BalancerTest, WithoutThresholdsItOnlyMeasures)
{
  // With both thresholds at 0 no speed is too low and no seed is touched. The early check still
  // logs once at second 30, then come the averages at 60 and 120.
  Rig r = rig(0, 0, 300, 30);
  r.ticks(120, {100});
  // While the torrent checks files, tick() returns without counting, so the 500 seconds neither
  // move tickCount past 120 nor log a minute.
  r.torrent->current = libtorrent::torrent_status::checking_files;
  r.ticks(500, {100}); // skipped without counting
  EXPECT_EQ(r.balancer->tickCount, 120u);
  EXPECT_TRUE(r.torrent->calls.empty());
  EXPECT_FALSE(r.balancer->slow);
  EXPECT_EQ(log_lines(log),
            (Lines{"After 30 sec downloading max p2p: 100B/s; http: 0B/s; total: 100B/s that is "
                   "more than minimal 0B/s",
                   avg_line("100B/s", "0B/s", "100B/s", "n/a"), avg_line("100B/s", "0B/s", "100B/s", "n/a")}));
}

// Slow at 60, highband at 360 (300 slow seconds from 61), back to normal at 420, the seed gone at 660.
TEST_F(BalancerTest, DefaultTimeoutsSwitchTheHighbandSeedOnAndOff)
{
  pool.addHigh("http://h.example");
  const std::string high = "http://h.example/P/V/";
  Rig r = rig(1000, 0);
  // Stops one second short of the switch: the download has been slow since second 60, but the
  // highband seed has to wait for second 360.
  r.ticks(359, {500});
  EXPECT_TRUE(r.balancer->slow);
  EXPECT_FALSE(r.balancer->highbandOn);
  r.ticks(1, {500});
  EXPECT_TRUE(r.balancer->highbandOn);
  EXPECT_EQ(r.torrent->calls, Lines{"add " + high});
  // The seed is connected at rate 0, so the 5000 B/s come from peers alone. The minute at 420 ends
  // the slow state, and the seed stays until 660, which is 300 seconds after it was turned on.
  r.ticks(299, {5000}, {{high, 0}});
  EXPECT_FALSE(r.balancer->slow);
  EXPECT_TRUE(r.balancer->highbandOn) << "until the next multiple of 300";
  r.ticks(1, {5000}, {{high, 0}});
  EXPECT_FALSE(r.balancer->highbandOn);
  EXPECT_EQ(r.torrent->calls, (Lines{"add " + high, "remove " + high}));
  EXPECT_TRUE(pool.usedSeeds[0].empty()) << "released in the pool";
  EXPECT_TRUE(r.balancer->seedSpeeds.empty()) << "a highband seed has no entry";

  // Averages at 60 to 300, then the switch at 360, whose messages come before that minute's
  // average. Four more averages follow at 420 to 600, and at 660 the removal again precedes the
  // average.
  Lines expected;
  for (int i = 0; i < 5; i++) expected.push_back(avg_line("500B/s", "0B/s", "500B/s", "n/a"));
  expected.push_back("Couldn't reach average 1.0KB/s and turned on highband HTTP seed");
  expected.push_back("Current highband HTTP seed changed from  to " + high);
  expected.push_back(avg_line("500B/s", "0B/s", "500B/s", "n/a"));
  for (int i = 0; i < 4; i++) expected.push_back(avg_line("4.9KB/s", "0B/s", "4.9KB/s", "n/a"));
  expected.push_back("Highband HTTP seed " + high + " removed");
  expected.push_back(avg_line("4.9KB/s", "0B/s", "4.9KB/s", "n/a"));
  EXPECT_EQ(log_lines(log), expected);
}

TEST_F(BalancerTest, EarlyCheckTurnsTheHighbandSeedOnAtOnce)
{
  pool.addHigh("http://h.example");
  // With the first check at second 30, a download at 800 B/s against a minimum of 1000 gets the
  // highband seed there and then, not at 360. No average is logged, because the first full minute
  // is never reached.
  Rig r = rig(1000, 0, 300, 30);
  r.ticks(29, {800});
  EXPECT_TRUE(r.torrent->calls.empty());
  r.ticks(1, {800});
  EXPECT_TRUE(r.balancer->slow);
  EXPECT_TRUE(r.balancer->highbandOn);
  EXPECT_EQ(r.balancer->rotationTicks, 1u);
  EXPECT_EQ(r.torrent->calls, Lines{"add http://h.example/P/V/"});
  EXPECT_EQ(log_lines(log), (Lines{"After 30 sec downloading max p2p: 0.8KB/s; http: 0B/s; total: 0.8KB/s that is "
                                   "less than minimal 1.0KB/s",
                                   "Turned on highband HTTP seed usage",
                                   "Current highband HTTP seed changed from  to http://h.example/P/V/"}));
}

TEST_F(BalancerTest, HysteresisAndEqualityAtBothThresholds)
{
  // 1.5 MB/s lies between the minimum of 1 and the desired 2. In that band the state does not
  // change, so the first two rigs, at the same speed, end up slow and normal.
  const int32_t between = int32_t(3 * MB / 2);
  Rig slow = rig(MB, 2 * MB);
  slow.ticks(60, {int32_t(MB / 2)});
  ASSERT_TRUE(slow.balancer->slow);
  slow.ticks(60, {between});
  EXPECT_TRUE(slow.balancer->slow) << "a slow download stays slow below the desired speed";

  Rig normal = rig(MB, 2 * MB);
  normal.ticks(60, {between});
  EXPECT_FALSE(normal.balancer->slow) << "a normal download stays normal above the minimum";

  Rig atMinimum = rig(MB, 2 * MB);
  atMinimum.ticks(60, {int32_t(MB)});
  EXPECT_TRUE(atMinimum.balancer->slow) << "exactly the minimum is slow";

  // Taken through getSeed() so that the pool knows the seed as used, and put on the torrent by
  // hand, since the balancer did not add it itself.
  pool.add("http://a.example", 1);
  std::string url = pool.getSeed("P", "V");
  Rig atDesired = rig(MB, 2 * MB);
  atDesired.torrent->seeds = {url};
  log.clear();
  // Peers and seed add up to exactly 2 MB/s: 2097152 - 1000 + 1000. Peers are then preferred: the
  // slowest HTTP seed leaves the torrent and moves back in the pool.
  atDesired.ticks(60, {int32_t(2 * MB) - 1000}, {{url, 1000}});
  EXPECT_FALSE(atDesired.balancer->slow);
  EXPECT_EQ(atDesired.torrent->calls, Lines{"remove " + url}) << "exactly the desired speed is fast enough";
  EXPECT_EQ(pool.tierSeeds[2], std::set<uint32_t>{0}) << "demoted behind tier 1";
  // The stat is named after the host, with its punctuation turned into underscores, and holds
  // whole KB/s rounded down: 1000 B/s gives 0, and 1500 B/s in the last test gives 1.
  EXPECT_EQ(log_lines(log), (Lines{avg_line("2.0MB/s", "1.0KB/s", "2.0MB/s", "2.0MB/s"),
                                   "Slowest HTTP seed " + url + " with average speed 1.0KB/s",
                                   "HTTP seed " + url + " removed", "Stat slowest_a_example=0"}));
}

// Seeds s1 to s9 in tiers 1 to 9; the torrent has the first `onTorrent` of them, s2 the slowest.
TEST_F(BalancerTest, EightSeedsReplaceTheSlowestSevenOnlyAdd)
{
  for (int onTorrent : {8, 7})
  {
    SCOPED_TRACE(onTorrent);
    // A pool of its own for each pass, because seeds handed out or demoted in the first would
    // change the second. For the same reason the balancer is built here and not by rig(), which
    // uses the fixture's pool.
    ZedHttpSeeds seeds;
    for (int n = 1; n <= 9; n++) seeds.add("http://s" + std::to_string(n) + ".example", n);
    UrlRates rates;
    // The pool hands out the lowest free tier first, so the n-th call returns s<n>. The sums are
    // 100 + 7 * 700 = 5000 B/s for eight seeds and 100 + 6 * 700 = 4300 B/s for seven, both far
    // below the desired 10 MB/s.
    for (int n = 1; n <= onTorrent; n++) rates.emplace_back(seeds.getSeed("P", "V"), n == 2 ? 100 : 700);
    Rig r;
    r.balancer = std::make_unique<Balancer>(r.torrent, "P", "V", seeds, 0, 10 * MB, 300, 60, &stats);
    for (const auto &[url, rate] : rates) r.torrent->seeds.insert(url);
    log.clear();
    r.ticks(50, {}, rates);
    UrlRates withoutS2 = rates;
    withoutS2.erase(withoutS2.begin() + 1);
    r.ticks(10, {}, withoutS2); // s2 gone: its entry keeps its last rate
    const std::string s2 = "http://s2.example/P/V/",
                      next = "http://s" + std::to_string(onTorrent + 1) + ".example/P/V/";
    // Eight seeds are the most a torrent gets: at that number the slowest has to go before s9
    // comes in. With seven there is room, so s8 is added and s2 stays.
    if (onTorrent == 8)
    {
      EXPECT_EQ(r.torrent->calls, (Lines{"remove " + s2, "add " + next}));
      // Index 1 is s2, the second seed added. Its new tier 11 is its old tier 2 plus the highest
      // tier 9, which keeps the order among demoted seeds.
      EXPECT_EQ(seeds.tierSeeds[11], std::set<uint32_t>{1}) << "s2 from tier 2 behind tier 9";
      EXPECT_EQ(log_lines(log),
                (Lines{avg_line("0B/s", "4.9KB/s", "4.9KB/s", "10.0MB/s"),
                       "Slowest HTTP seed " + s2 + " with average speed 100B/s", "HTTP seed " + s2 + " removed",
                       "Stat slowest_s2_example=0", "HTTP seed " + next + " added"}));
    }
    else
    {
      EXPECT_EQ(r.torrent->calls, Lines{"add " + next});
      EXPECT_EQ(log_lines(log),
                (Lines{avg_line("0B/s", "4.2KB/s", "4.2KB/s", "10.0MB/s"), "HTTP seed " + next + " added"}));
    }
  }
}

TEST_F(BalancerTest, HighbandSeedsCountButAreNeverTheSlowest)
{
  pool.addHigh("http://h.example");
  pool.add("http://a-b.c", 1);
  std::string high = pool.getHighSeed("P", "V"), ordinary = pool.getSeed("P", "V");
  Rig r = rig(0, 500);
  r.torrent->seeds = {high, ordinary};
  const UrlRates rates = {{high, 50}, {ordinary, 1500}, {"", 30}}; // the last: a URL seed not yet known
  // One second short of the minute, so that seedSpeeds can be inspected before the check removes
  // the entry.
  r.ticks(59, {}, rates);
  ASSERT_EQ(r.balancer->seedSpeeds.size(), 1u);
  EXPECT_EQ(r.balancer->seedSpeeds.begin()->first, ordinary);
  log.clear();
  r.ticks(1, {}, rates);
  // The total of 50 + 1500 + 30 = 1580 B/s is above the desired 500, so a seed has to go. It is
  // the ordinary one, although the highband seed is far slower.
  EXPECT_EQ(r.torrent->calls, Lines{"remove " + ordinary});
  EXPECT_EQ(log_lines(log), (Lines{avg_line("0B/s", "1.5KB/s", "1.5KB/s", "500B/s"),
                                   "Slowest HTTP seed " + ordinary + " with average speed 1.5KB/s",
                                   "HTTP seed " + ordinary + " removed", "Stat slowest_a_b_c=1"}));
}
} // namespace
