// Download speed statistics: the edge cases, the 43200-sample bound, and a python3 deque model as the oracle over
// 10^5 random operations.
#include <downloadStats.h>

#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>

namespace
{
// Checks the speed statistics first with sums small enough to do by hand, then at the sample
// bound, then against a second implementation. Samples go in through push as a p2p and an http
// value, and the total queries work on their sums. A query's argument is how many of the newest
// samples to look at, with 0 for all that are kept.
TEST(DownloadStats, EdgeCases)
{
  DownloadStats s;
  for (uint64_t n : {0, 1, 5})
  {
    EXPECT_EQ(s.p2pAvg(n), 0u);
    EXPECT_EQ(s.totalAvg(n), 0u);
    EXPECT_EQ(s.httpMin(n), 0u);
    EXPECT_EQ(s.totalMax(n), 0u);
  }
  s.push(10, 0);
  s.push(20, 0);
  s.push(30, 0);
  EXPECT_EQ(s.p2pAvg(2), 25u);
  EXPECT_EQ(s.p2pAvg(0), 20u);
  // An average divides by the count asked for, even when fewer samples exist: 60 / 6 is 10, while
  // 0 divides by the three present and gives 20.
  EXPECT_EQ(s.p2pAvg(6), 10u);
  EXPECT_EQ(s.p2pMax(2), 30u);
  EXPECT_EQ(s.p2pMin(2), 20u);
  EXPECT_EQ(s.p2pMin(1), 30u);
  EXPECT_EQ(s.totalMax(10), 30u);

  DownloadStats h;
  h.push(0, 1);
  h.push(0, 2);
  // Division drops the fraction: (1 + 2) / 2 is 1.
  EXPECT_EQ(h.httpAvg(0), 1u);
  EXPECT_EQ(h.totalMin(0), 1u);
  h.push(7, 5);
  EXPECT_EQ(h.totalMax(0), 12u);
  // The totals are 1, 2 and 12, so 15 / 3 is 5.
  EXPECT_EQ(h.totalAvg(3), 5u);
}

TEST(DownloadStats, KeepsTheNewest43200)
{
  DownloadStats s;
  for (uint64_t i = 1; i <= 43201; i++) s.push(i, 2 * i);
  EXPECT_EQ(s.size(), 43200u);
  EXPECT_EQ(s.p2pMin(0), 2u); // the first sample is gone
  EXPECT_EQ(s.p2pMax(0), 43201u);
  EXPECT_EQ(s.httpMax(1), 86402u);
  EXPECT_EQ(s.p2pAvg(0), (2u + 43201u) * 43200u / 2 / 43200u);
  // The 43200 kept samples sum to 933184800; divided by the 50000 asked for, that gives 18663.
  EXPECT_EQ(s.p2pAvg(50000), (2u + 43201u) * 43200u / 2 / 50000u);
}

TEST(DownloadStats, AgreesWithADequeModel)
{
  std::mt19937_64 rng(104);
  std::ostringstream ops;
  std::string got;
  DownloadStats s;
  const char *names[] = {"p2pAvg",   "httpAvg", "totalAvg", "p2pMin",  "httpMin",
                         "totalMin", "p2pMax",  "httpMax",  "totalMax"};
  uint64_t (DownloadStats::*queries[])(uint64_t) const = {
      &DownloadStats::p2pAvg, &DownloadStats::httpAvg, &DownloadStats::totalAvg,
      &DownloadStats::p2pMin, &DownloadStats::httpMin, &DownloadStats::totalMin,
      &DownloadStats::p2pMax, &DownloadStats::httpMax, &DownloadStats::totalMax,
  };
  for (int i = 0; i < 100000; i++)
  {
    if (rng() % 10 < 8)
    {
      uint64_t p = rng() % 1000000, h = rng() % (rng() % 2 ? 1000 : 100000000);
      s.push(p, h);
      ops << "push " << p << " " << h << "\n";
      continue;
    }
    int q = int(rng() % 9);
    // About a tenth of the queries ask for everything, and a few ask for more than 43200 samples,
    // past the bound.
    uint64_t r = rng() % 100, n = r < 10 ? 0 : r < 75 ? rng() % 64 : r < 98 ? rng() % 5000 : rng() % 50000;
    ops << names[q] << " " << n << "\n";
    got += std::to_string((s.*queries[q])(n)) + "\n";
  }
  const std::string model = R"PY(
import collections, itertools, sys
parts = {k: collections.deque(maxlen=43200) for k in ("p2p", "http", "total")}
out = []
for line in sys.stdin:
    w = line.split()
    if w[0] == "push":
        p, h = int(w[1]), int(w[2])
        parts["p2p"].appendleft(p)
        parts["http"].appendleft(h)
        parts["total"].appendleft(p + h)
        continue
    kind, op, n = w[0][:-3], w[0][-3:], int(w[1])
    d = parts[kind]
    if not d:
        out.append(0)
        continue
    m = n if n else len(d)
    vals = itertools.islice(d, m)
    out.append(sum(vals) // m if op == "Avg" else min(vals) if op == "Min" else max(vals))
sys.stdout.write("".join("%d\n" % v for v in out))
)PY";
  std::string expected = run_python(model, ops.str());
  // A plain comparison keeps a failure from printing thousands of lines.
  EXPECT_TRUE(expected == got) << "the model and the statistics differ";
}
} // namespace
