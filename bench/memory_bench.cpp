// memalloc/memfree_anywhere (and the virtual path through defaultmem) against C malloc/free, for block sizes
// from 16 B to 4 KiB on 1 and 8 threads. Ends with a table of time ratios against malloc; the goal is 1.2x or less.
#include <memory/kor_memBase.h>

#include <benchmark/benchmark.h>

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
};
const char *kind_names[] = {"malloc", "memalloc", "defaultmem"};

template <Kind K> inline void *alloc_of(size_t sz)
{
  if constexpr (K == MALLOC)
    return malloc(sz);
  else if constexpr (K == MEMALLOC)
    return memalloc(sz);
  else
    return defaultmem->alloc(sz);
}
template <Kind K> inline void free_of(void *p)
{
  if constexpr (K == MALLOC)
    free(p);
  else if constexpr (K == MEMALLOC)
    memfree_anywhere(p);
  else
    defaultmem->free(p);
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

template <Kind K> void register_kind()
{
  for (int threads : thread_counts)
    for (int sz : sizes)
    {
      std::string n = std::string("/") + kind_names[K] + "/" + std::to_string(sz);
      benchmark::RegisterBenchmark(("pair" + n).c_str(), bm_pair<K>)->Arg(sz)->Threads(threads)->UseRealTime();
      benchmark::RegisterBenchmark(("batch" + n).c_str(), bm_batch<K>)->Arg(sz)->Threads(threads)->UseRealTime();
    }
}

// Keeps every run's time per item beside the console output.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
  std::map<std::string, double> nsPerItem; // "pair/malloc/16/threads:8" -> ns

  void ReportRuns(const std::vector<Run> &runs) override
  {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs)
    {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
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
  printf("%-7s %6s %7s %11s %11s %7s %13s %7s\n", "pattern", "bytes", "threads", "malloc ns", "memalloc ns", "ratio",
         "defaultmem ns", "ratio");
  double logSum[2] = {0, 0};
  int n = 0;
  for (const char *pattern : {"pair", "batch"})
    for (int threads : thread_counts)
      for (int sz : sizes)
      {
        auto key = [&](Kind k)
        {
          return std::string(pattern) + "/" + kind_names[k] + "/" + std::to_string(sz) +
                 "/threads:" + std::to_string(threads);
        };
        auto m = rep.nsPerItem.find(key(MALLOC));
        auto e = rep.nsPerItem.find(key(MEMALLOC));
        auto d = rep.nsPerItem.find(key(DEFAULTMEM));
        if (m == rep.nsPerItem.end() || e == rep.nsPerItem.end() || d == rep.nsPerItem.end()) continue;
        double r1 = e->second / m->second, r2 = d->second / m->second;
        printf("%-7s %6d %7d %11.2f %11.2f %6.2fx %13.2f %6.2fx\n", pattern, sz, threads, m->second, e->second, r1,
               d->second, r2);
        logSum[0] += std::log(r1);
        logSum[1] += std::log(r2);
        n++;
      }
  if (n)
    printf("geometric mean ratio: memalloc %.2fx, defaultmem %.2fx\n", std::exp(logSum[0] / n),
           std::exp(logSum[1] / n));
}
} // namespace

int main(int argc, char **argv)
{
  register_kind<MALLOC>();
  register_kind<MEMALLOC>();
  register_kind<DEFAULTMEM>();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  print_summary(rep);
  benchmark::Shutdown();
  return 0;
}
