// Tests of the HTTP seed pool: its edge cases as one table of steps and the state they leave, and 8 threads
// racing on it.
#include "zedSeedsTestUtil.h"

#include <zeload/zedHttpSeeds.h>

#include <testUtil.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

namespace
{
// "urls: ... tiers: t=[ids] ... used: t=[ids] ... highest: n".
std::string describe(const ZedHttpSeeds &pool)
{
  // Seeds print in id order, since an id is the index into seedUrls, and the maps and sets print
  // ascending, so equal pools give equal text. An emptied tier shows as "1=[]", which differs from
  // a tier that was never made.
  std::ostringstream out;
  out << "urls:";
  for (const ZeUrl &url : pool.seedUrls) out << " " << url.str();
  auto sets = [&](const char *name, const std::map<int32_t, std::set<uint32_t>> &tiers)
  {
    out << " " << name << ":";
    for (const auto &[tier, ids] : tiers)
    {
      out << " " << tier << "=[";
      const char *sep = "";
      for (uint32_t id : ids) out << sep << id, sep = ",";
      out << "]";
    }
  };
  sets("tiers", pool.tierSeeds);
  sets("used", pool.usedSeeds);
  out << " highest: " << pool.highestTier;
  return out.str();
}

std::string id_text(uint32_t id)
{
  return id == ZedHttpSeeds::NO_SEED ? "none" : std::to_string(id);
}

// One row of the table: steps runs on a fresh pool, its return value is compared with answers, and
// the pool it leaves, as described above, with state.
struct Case
{
  const char *name;
  // Acts on the pool and returns what its calls answered.
  std::function<std::string(ZedHttpSeeds &)> steps;
  std::string answers, state;
  // A row that leaves this out demands that nothing is logged.
  std::vector<std::string> log = {};
};

TEST(HttpSeedsTest, EdgeCases)
{
  const Case cases[] = {
      {"tiers 0 and -1 of an ordinary seed become 1; highband 0; forced -1 comes first",
       [](ZedHttpSeeds &p)
       {
         p.add("a.example", 0);
         p.add("b.example", -1);
         p.addHigh("h.example");
         // addSeed files under the tier as given, whereas add turned 0 and -1 into 1 for the two
         // seeds above. The ids 0 to 3 follow the order of these calls.
         p.addSeed("f.example", -1);
         return p.getSeed("P", "V");
       },
       "http://f.example/P/V/",
       "urls: http://a.example http://b.example http://h.example http://f.example "
       "tiers: -1=[3] 0=[2] 1=[0,1] used: -1=[3] highest: 1"},
      {"without a scheme, then with it: one seed; host:port/path is kept as it is",
       [](ZedHttpSeeds &p)
       {
         p.add("cdn.example/x", 1);
         p.add("http://cdn.example/x", 2);
         p.add("cdn.example:8080/path", 1);
         // An empty base is ignored: the state has neither a third URL nor a tier 7.
         p.addSeed("", 7);
         return std::string();
       },
       "", "urls: http://cdn.example/x cdn.example:8080/path tiers: 1=[1] 2=[0] used: highest: 2"},
      {"refiling keeps the id and the used mark; the emptied tier stays",
       [](ZedHttpSeeds &p)
       {
         p.add("a.example", 1);
         std::string got = p.getSeed("P", "V");
         p.add("http://a.example", 3);
         return got + " " + p.getSeed("P", "V"); // marked under 1, so free under 3
       },
       "http://a.example/P/V/ http://a.example/P/V/",
       "urls: http://a.example tiers: 1=[] 3=[0] used: 1=[0] 3=[0] highest: 3"},
      {"forced and highband seeds leave highestTier 0",
       [](ZedHttpSeeds &p)
       {
         p.addSeed("f.example", -1);
         p.addHigh("h.example");
         return std::string();
       },
       "", "urls: http://f.example http://h.example tiers: -1=[0] 0=[1] used: highest: 0"},
      {"a highband-only pool gives nothing to getSeed, one seed to getHighSeed",
       [](ZedHttpSeeds &p)
       {
         p.addHigh("h.example");
         // getSeed passes over tier 0 and marks nothing, so the seed is still free for
         // getHighSeed. The second getHighSeed below finds it marked and returns an empty string.
         std::string ordinary = p.getSeed("P", "V"), high = p.getHighSeed("P", "V");
         return "[" + ordinary + "] " + high + " [" + p.getHighSeed("P", "V") + "]";
       },
       "[] http://h.example/P/V/ []", "urls: http://h.example tiers: 0=[0] used: 0=[0] highest: 0"},
      {"exhausted by size alone after a move; a missing tier",
       [](ZedHttpSeeds &p)
       {
         p.add("a.example", 1);
         p.add("b.example", 1);
         p.add("c.example", 1);
         p.usedSeeds[1] = {0, 1};
         // Moving seed 0 leaves two ids filed and two marked in tier 1. The sizes are equal, so
         // the tier counts as exhausted although id 2 carries no mark.
         p.add("a.example", 2); // tier 1 keeps 1 and 2, its used set 0 and 1
         // Asking for tier 9 must not create it; the state lists only tiers 1 and 2.
         std::string exhausted = id_text(p.getFreeSeedId(1)), missing = id_text(p.getFreeSeedId(9));
         return exhausted + " " + missing + " [" + p.getFreeSeed(9, "P", "V") + "]";
       },
       "none none []",
       "urls: http://a.example http://b.example http://c.example tiers: 1=[1,2] 2=[0] "
       "used: 1=[0,1] highest: 2"},
      {"prefix matches: B/P/V and anything beginning with B are highband; shorter is not",
       [](ZedHttpSeeds &p)
       {
         std::string before = p.isHighSeed("http://fast.example/P/V/") ? "yes" : "no";
         p.addHigh("http://fast.example");
         p.add("http://slow.example", 1);
         std::string out = before;
         for (const char *url : {"http://fast.example/P/V/", "http://fast.example.other/x", "http://fast.exampl",
                                 "http://slow.example/P/V/"})
           out += p.isHighSeed(url) ? " yes" : " no";
         return out;
       },
       "no yes yes no no", "urls: http://fast.example http://slow.example tiers: 0=[0] 1=[1] used: highest: 1"},
      {"recall: the lowest matching id, a seed never handed out, the first used set only, no match",
       [](ZedHttpSeeds &p)
       {
         p.add("a.example", 1);
         p.add("a.example/deeper", 1);
         // Seed 0 is marked under two tiers, and each of the two recalls clears one mark. Both
         // URLs also begin with seed 1's base, but the lower id wins.
         p.usedSeeds[1] = {0};
         p.usedSeeds[2] = {0};
         std::string out = id_text(p.recall("http://a.example/deeper/P/V"));
         out += " " + id_text(p.recall("http://a.example/deeper"));
         return out + " " + id_text(p.recall("http://zzz/"));
       },
       "0 0 none", "urls: http://a.example http://a.example/deeper tiers: 1=[0,1] used: 1=[] 2=[] highest: 1"},
      {"used: by the lowest matching id, from its handing out to its recall, under any tier",
       [](ZedHttpSeeds &p)
       {
         p.add("a.example", 1);
         p.add("a.example/deeper", 1);
         std::string out = p.isUsed("http://a.example/deeper/P/V/") ? "yes" : "no";
         // Seed 0 is filed in tier 1 but marked under 2, and the mark still counts.
         p.usedSeeds[2] = {0};
         out += p.isUsed("http://a.example/deeper/P/V/") ? " yes" : " no";
         p.recall("http://a.example/P/V/");
         out += p.isUsed("http://a.example/P/V/") ? " yes" : " no";
         return out + (p.isUsed("http://zzz/") ? " yes" : " no");
       },
       "no yes no no", "urls: http://a.example http://a.example/deeper tiers: 1=[0,1] used: 2=[] highest: 1"},
      {"demotion: tier 2 with highest 3 to 5, then 8; a forced seed with highest 3 to 2",
       [](ZedHttpSeeds &p)
       {
         p.add("a.example", 2);
         p.add("b.example", 3);
         p.addSeed("f.example", -1);
         p.usedSeeds[2] = {0};
         // The new tier is the old one plus highestTier: 2 + 3 = 5, then 5 + 3 = 8, and -1 + 3 = 2
         // for the forced seed. highestTier itself stays 3, otherwise the second step would give
         // 10. The first call also clears the mark under tier 2.
         p.recallLowerTier("http://a.example/P/V/");
         p.recallLowerTier("http://a.example/P/V/");
         p.recallLowerTier("http://f.example/P/V/");
         return std::string();
       },
       "",
       "urls: http://a.example http://b.example http://f.example tiers: -1=[] 2=[2] 3=[1] 5=[] 8=[0] "
       "used: 2=[] highest: 3"},
      {"a highband seed is not demoted, an unknown URL is logged; retierSeed to its own tier changes nothing",
       [](ZedHttpSeeds &p)
       {
         p.addHigh("h.example");
         p.usedSeeds[0] = {0};
         // The mark is cleared and the line logged, but the seed stays in tier 0.
         p.recallLowerTier("http://h.example/P/V/");
         p.recallLowerTier("http://nowhere.example/");
         p.retierSeed(0, 0);
         // Only id 0 has a URL here, so retierSeed does not check the id against seedUrls, and
         // filing under 4 leaves highestTier at 0.
         p.retierSeed(5, 4); // an id in no tier is simply filed
         return std::string();
       },
       "",
       "urls: http://h.example tiers: 0=[0] 4=[5] used: 0=[] highest: 0",
       {"Error: try to reall highband seed http://h.example/P/V/", "Unknown HTTP seed http://nowhere.example/"}},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    // Made anew for each row, as is the pool, so that no line or seed carries over to the next
    // one.
    LogCapture log;
    ZedHttpSeeds pool;
    EXPECT_EQ(c.steps(pool), c.answers);
    EXPECT_EQ(describe(pool), c.state);
    EXPECT_EQ(log_lines(log), c.log);
  }
}

// With seeds 0, 1 and 2 in tier 1 and 1 handed out, the pick is (0, 2)[rand() % 2], and nothing is marked.
TEST(HttpSeedsTest, FreeSeedDrawnByRandModuloTheFreeList)
{
  ZedHttpSeeds pool;
  for (const char *url : {"a.example", "b.example", "c.example"}) pool.add(url, 1);
  // Marked directly, without a draw, so the free list is known to be (0, 2).
  pool.usedSeeds[1] = {1};
  std::set<uint32_t> seen;
  for (unsigned seed = 1; seed <= 16; seed++)
  {
    srand(seed);
    uint32_t expected = rand() % 2 == 0 ? 0 : 2;
    // Seeded again so that the pool's draw sees the same first number as the expectation above.
    srand(seed);
    // getFreeSeedId only picks and leaves the marking to others, so all 16 rounds draw from the
    // same free list.
    uint32_t got = pool.getFreeSeedId(1);
    EXPECT_EQ(got, expected) << "srand(" << seed << ")";
    seen.insert(got);
  }
  EXPECT_EQ(seen, (std::set<uint32_t>{0, 2}));
  EXPECT_EQ(pool.usedSeeds[1], std::set<uint32_t>{1});
}

// 8 threads hand seeds out, recall them and refile them at once; afterwards every id is in exactly one tier and
// every used mark belongs to a seed some thread still holds.
TEST(HttpSeedsTest, ThreadsKeepTheInvariants)
{
  constexpr uint32_t SEEDS = 24;
  ZedHttpSeeds pool;
  // The number equals the id because seeds are added in order. The dot after it matters to the
  // prefix matching: s1 would otherwise also match the URLs of s10 to s19.
  auto base = [](uint32_t id) { return "http://s" + std::to_string(id) + ".example/"; };
  for (uint32_t id = 0; id < SEEDS; id++) pool.add(base(id), 1 + int32_t(id % 4));
  std::mutex heldLock;
  // A multiset because a seed refiled while marked is free again in its new tier, so two threads
  // can hold it at once.
  std::multiset<uint32_t> held;
  std::vector<std::thread> threads;
  std::atomic<int> wrongRecalls{0};
  for (int t = 0; t < 8; t++)
    threads.emplace_back(
        [&, t]
        {
          std::vector<std::pair<std::string, uint32_t>> mine;
          // Each thread has its own generator and start value; next drops the low 16 bits, which
          // repeat after short periods in such a generator.
          unsigned state = unsigned(t) * 2654435761u + 1;
          auto next = [&] { return (state = state * 1103515245u + 12345u) >> 16; };
          for (int i = 0; i < 3000; i++)
          {
            // 0 takes a seed, 1 gives the latest one back, and 2 refiles a random one. A 1 with
            // nothing held refiles as well.
            unsigned op = next() % 3;
            if (op == 0)
            {
              std::string url = pool.getSeed("P", "V");
              // No seed was free at that moment, so there is nothing to hold.
              if (url.empty()) continue;
              uint32_t id = uint32_t(std::stoul(url.substr(8)));
              mine.emplace_back(url, id);
              std::lock_guard<std::mutex> guard(heldLock);
              held.insert(id);
            }
            else if (op == 1 && !mine.empty())
            {
              // Copies the pair, so url and id outlive the pop_back.
              auto [url, id] = mine.back();
              mine.pop_back();
              if (pool.recall(url) != id) wrongRecalls++;
              std::lock_guard<std::mutex> guard(heldLock);
              // Erases a single entry by iterator; erasing by value would also drop the entries of
              // other threads holding the same seed.
              held.erase(held.find(id));
            }
            else
              pool.addSeed(base(next() % SEEDS), 1 + int32_t(next() % 5));
          }
        });
  // Only after the joins may the pool's fields and held be read without a lock.
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(wrongRecalls, 0);
  // Refiling uses the bases already added, so it must not create new seeds.
  ASSERT_EQ(pool.seedUrls.size(), SEEDS);
  for (uint32_t id = 0; id < SEEDS; id++)
  {
    int tiers = 0;
    for (const auto &[tier, ids] : pool.tierSeeds) tiers += int(ids.count(id));
    EXPECT_EQ(tiers, 1) << "seed " << id;
  }
  size_t marks = 0;
  for (const auto &[tier, ids] : pool.usedSeeds)
    for (uint32_t id : ids)
    {
      marks++;
      EXPECT_TRUE(held.count(id)) << "seed " << id << " marked in tier " << tier << " but held by no thread";
    }
  // Covers what the loop cannot: a seed marked under two tiers must also be held twice.
  EXPECT_LE(marks, held.size());
}
} // namespace
