// memalloc/memfree_anywhere (and the virtual path through defaultmem) against C malloc/free, for block sizes
// from 16 B to 4 KiB on 1 and 8 threads. Ends with a table of time ratios against malloc; the goal is 1.2x or less.
// The "usable" rows are malloc/free with one malloc_usable_size call beside each: the least that counting by
// usable size costs. On a busy machine run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving.
#include <memory/kor_memBase.h>

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace
{
enum Kind
{
  MALLOC,
  MEMALLOC,
  DEFAULTMEM,
  USABLE,
  KINDS
};
const char *kind_names[] = {"malloc", "memalloc", "defaultmem", "usable"};

template <Kind K> inline void *alloc_of(size_t sz)
{
  if constexpr (K == MALLOC)
    return malloc(sz);
  else if constexpr (K == MEMALLOC)
    return memalloc(sz);
  else if constexpr (K == DEFAULTMEM)
    return defaultmem->alloc(sz);
  else
  {
    void *p = malloc(sz);
    benchmark::DoNotOptimize(malloc_usable_size(p));
    return p;
  }
}
template <Kind K> inline void free_of(void *p)
{
  if constexpr (K == MALLOC)
    free(p);
  else if constexpr (K == MEMALLOC)
    memfree_anywhere(p);
  else if constexpr (K == DEFAULTMEM)
    defaultmem->free(p);
  else
  {
    benchmark::DoNotOptimize(malloc_usable_size(p));
    free(p);
  }
}

// One allocation and its free per iteration.
template <Kind K> void bm_pair(benchmark::State &st)
{
  size_t sz = size_t(st.range(0));
  for (auto _ : st)
  {
    void *p = alloc_of<K>(sz);
    benchmark::DoNotOptimize(p);
    free_of<K>(p);
  }
  st.SetItemsProcessed(int64_t(st.iterations()));
}

// 64 allocations, then their frees, per iteration: the heap holds a working set.
template <Kind K> void bm_batch(benchmark::State &st)
{
  constexpr int N = 64;
  size_t sz = size_t(st.range(0));
  void *p[N];
  for (auto _ : st)
  {
    for (int i = 0; i < N; i++) p[i] = alloc_of<K>(sz);
    benchmark::DoNotOptimize(p);
    for (int i = 0; i < N; i++) free_of<K>(p[i]);
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * N);
}

const int sizes[] = {16, 64, 256, 1024, 4096};
const int thread_counts[] = {1, 8};

template <Kind K> void register_kind(int threads, int sz)
{
  std::string n = std::string("/") + kind_names[K] + "/" + std::to_string(sz);
  benchmark::RegisterBenchmark(("pair" + n).c_str(), bm_pair<K>)->Arg(sz)->Threads(threads)->UseRealTime();
  benchmark::RegisterBenchmark(("batch" + n).c_str(), bm_batch<K>)->Arg(sz)->Threads(threads)->UseRealTime();
}

// The kinds of one size and thread count run next to each other, so that a change of load hits them alike.
void register_all()
{
  for (int threads : thread_counts)
    for (int sz : sizes)
    {
      register_kind<MALLOC>(threads, sz);
      register_kind<MEMALLOC>(threads, sz);
      register_kind<DEFAULTMEM>(threads, sz);
      register_kind<USABLE>(threads, sz);
    }
}

// Keeps every run's time per item beside the console output; with --benchmark_repetitions, the median's.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
  std::map<std::string, double> nsPerItem; // "pair/malloc/16/threads:8" -> ns

  void ReportRuns(const std::vector<Run> &runs) override
  {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs)
    {
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if ((r.run_type != Run::RT_Iteration && !median) || r.error_occurred) continue;
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end() || it->second.value <= 0) continue;
      std::string name = r.run_name.function_name + "/threads:" + std::to_string(r.threads);
      nsPerItem[name] = 1e9 / it->second.value;
    }
  }
};

void print_summary(const RatioReporter &rep)
{
  printf("\nTime per allocation+free against C malloc/free (ratio = engine / malloc; goal <= 1.20)\n");
  printf("%-7s %6s %7s %10s %12s %6s %14s %6s %10s %6s\n", "pattern", "bytes", "threads", "malloc ns", "memalloc ns",
         "ratio", "defaultmem ns", "ratio", "usable ns", "ratio");
  double logSum[KINDS] = {};
  int n = 0;
  for (const char *pattern : {"pair", "batch"})
    for (int threads : thread_counts)
      for (int sz : sizes)
      {
        double ns[KINDS];
        bool all = true;
        for (int k = 0; k < KINDS; k++)
        {
          auto it = rep.nsPerItem.find(std::string(pattern) + "/" + kind_names[k] + "/" + std::to_string(sz) +
                                       "/threads:" + std::to_string(threads));
          all = all && it != rep.nsPerItem.end();
          ns[k] = all ? it->second : 0;
        }
        if (!all) continue;
        printf("%-7s %6d %7d %10.2f", pattern, sz, threads, ns[MALLOC]);
        for (Kind k : {MEMALLOC, DEFAULTMEM, USABLE})
        {
          printf(" %*.2f %5.2fx", k == MEMALLOC ? 12 : k == DEFAULTMEM ? 14 : 10, ns[k], ns[k] / ns[MALLOC]);
          logSum[k] += std::log(ns[k] / ns[MALLOC]);
        }
        printf("\n");
        n++;
      }
  if (n)
    printf("geometric mean ratio: memalloc %.2fx, defaultmem %.2fx, usable %.2fx\n", std::exp(logSum[MEMALLOC] / n),
           std::exp(logSum[DEFAULTMEM] / n), std::exp(logSum[USABLE] / n));
}
} // namespace

int main(int argc, char **argv)
{
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  print_summary(rep);
  benchmark::Shutdown();
  return 0;
}
