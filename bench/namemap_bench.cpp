// Name-map lookups, hits and misses, against std::unordered_map<std::string_view, int> over the same names.
#include <util/kor_oaHashNameMap.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace
{
using NameMap = OAHashNameMap<false, DefaultOAHasher<false, unsigned int>>;

// Identifiers of 4 to 24 characters, like the names of data blocks and their parameters.
std::string randomIdentifier(std::mt19937 &rng)
{
  static const char chars[] = "abcdefghijklmnopqrstuvwxyz_0123456789";
  // The alphabet has 26 letters, the underscore and 10 digits, 37 characters in all. Index 36 is
  // thus the last one, and the terminating zero is never drawn.
  std::uniform_int_distribution<int> len(4, 24), ch(0, 36);
  std::string s;
  for (int n = len(rng); n > 0; n--) s += chars[ch(rng)];
  return s;
}

struct Names
{
  std::vector<std::string> present, absent;
  // These views point into the strings of present and absent, so those vectors must not change
  // once the views are taken.
  std::vector<std::string_view> hits, misses; // queries in random order
  NameMap nameMap;
  std::unordered_map<std::string_view, int> stdMap;
};

const Names &names(size_t count)
{
  // Each count gets one set, shared by the hit and miss benchmarks of both maps. The unique_ptr
  // keeps its address fixed, so returned references stay valid when other counts are added.
  static std::map<size_t, std::unique_ptr<Names>> cache;
  std::unique_ptr<Names> &slot = cache[count];
  if (slot) return *slot;
  slot = std::make_unique<Names>();
  Names &n = *slot;
  std::mt19937 rng{uint32_t(count)};
  while (n.present.size() < count)
  {
    std::string s = randomIdentifier(rng);
    // A new name gets the next id, which equals the number of names so far. With 5 names present,
    // a new one gets 5, while a repeated one returns its old id from 0 to 4 and is dropped.
    if (n.nameMap.addNameId(s.data(), s.size()) == int(n.present.size())) n.present.push_back(std::move(s));
  }
  while (n.absent.size() < count)
  {
    std::string s = randomIdentifier(rng);
    if (n.nameMap.getNameId(s.data(), s.size()) < 0) n.absent.push_back(std::move(s));
  }
  // The keys are views, so this must wait until present is full. Growing the vector moves its
  // strings, and a short string keeps its characters inside the object, which would leave earlier
  // views dangling.
  for (size_t i = 0; i < count; i++) n.stdMap.emplace(n.present[i], int(i));
  n.hits.assign(n.present.begin(), n.present.end());
  n.misses.assign(n.absent.begin(), n.absent.end());
  std::shuffle(n.hits.begin(), n.hits.end(), rng);
  std::shuffle(n.misses.begin(), n.misses.end(), rng);
  return n;
}

template <bool Hits> void BM_NameMap(benchmark::State &state)
{
  const Names &n = names(size_t(state.range(0)));
  const std::vector<std::string_view> &queries = Hits ? n.hits : n.misses;
  size_t i = 0;
  for (auto _ : state)
  {
    std::string_view q = queries[i];
    benchmark::DoNotOptimize(n.nameMap.getNameId(q.data(), q.size()));
    // Wrapping with a compare avoids a division in the timed loop. The loop in BM_UnorderedMap
    // does the same, so the overhead is equal.
    if (++i == queries.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

template <bool Hits> void BM_UnorderedMap(benchmark::State &state)
{
  const Names &n = names(size_t(state.range(0)));
  const std::vector<std::string_view> &queries = Hits ? n.hits : n.misses;
  size_t i = 0;
  for (auto _ : state)
  {
    auto it = n.stdMap.find(queries[i]);
    benchmark::DoNotOptimize(it == n.stdMap.end() ? -1 : it->second);
    if (++i == queries.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
} // namespace

BENCHMARK(BM_NameMap<true>)->Name("NameMap/hit")->Arg(10000)->Arg(100000);
BENCHMARK(BM_UnorderedMap<true>)->Name("UnorderedMap/hit")->Arg(10000)->Arg(100000);
BENCHMARK(BM_NameMap<false>)->Name("NameMap/miss")->Arg(10000)->Arg(100000);
BENCHMARK(BM_UnorderedMap<false>)->Name("UnorderedMap/miss")->Arg(10000)->Arg(100000);

BENCHMARK_MAIN();
