// getInt by name and by name id on a block of 1000 int parameters, against std::unordered_map<std::string, int>.
#include <ioSys/kor_dataBlock.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace
{
// Names run from param_0 to param_999 and each value equals its number, so the -1 default used in
// the lookups can never be a stored value.
constexpr int PARAMS = 1000;

struct Params
{
  DataBlock blk;
  std::unordered_map<std::string, int> stdMap;
  std::vector<std::string> queries; // every name once, in random order
  std::vector<int> ids;             // their name ids, in the same order

  // Both containers get the same pairs. The ids are looked up only after the shuffle, so ids[i]
  // belongs to queries[i].
  Params()
  {
    for (int i = 0; i < PARAMS; i++)
    {
      std::string name = "param_" + std::to_string(i);
      blk.addInt(name.c_str(), i);
      stdMap.emplace(name, i);
      queries.push_back(name);
    }
    // The fixed seed repeats the same query order from run to run.
    std::shuffle(queries.begin(), queries.end(), std::mt19937{1});
    for (const std::string &q : queries) ids.push_back(blk.getNameId(q.c_str()));
  }
};

// Built on the first call and then shared. Each benchmark calls it ahead of its loop, so filling
// the containers is not timed.
const Params &params()
{
  static Params p;
  return p;
}

void BM_GetIntByName(benchmark::State &state)
{
  const Params &p = params();
  size_t i = 0;
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(p.blk.getInt(p.queries[i].c_str(), -1));
    // Wrapping by comparison keeps a division out of the timed loop.
    if (++i == p.queries.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GetIntByNameId(benchmark::State &state)
{
  const Params &p = params();
  size_t i = 0;
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(p.blk.getIntByNameId(p.ids[i], -1));
    if (++i == p.ids.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_UnorderedMapFind(benchmark::State &state)
{
  const Params &p = params();
  size_t i = 0;
  for (auto _ : state)
  {
    // The key is already a std::string, so the search builds no temporary string.
    auto it = p.stdMap.find(p.queries[i]);
    benchmark::DoNotOptimize(it == p.stdMap.end() ? -1 : it->second);
    if (++i == p.queries.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
} // namespace

BENCHMARK(BM_GetIntByName)->Name("DataBlock/getInt(name)");
BENCHMARK(BM_GetIntByNameId)->Name("DataBlock/getIntByNameId");
BENCHMARK(BM_UnorderedMapFind)->Name("UnorderedMap/find");

BENCHMARK_MAIN();
