// print_fmt against glibc's snprintf on common log formats; prints the time ratio of each pair.
#include <util/kor_safeArg.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace
{
// Measures each format with two benchmarks, one calling print_fmt and one calling snprintf with
// the same arguments. main registers both sides of every entry in PAIRS, runs them through
// RatioReporter, which stores the CPU times by name, and then looks the same names up again to
// print the ratios.
const char *const TEXT = "loaded config.blk from the game folder";

// Hides a literal format from the compiler, which would otherwise turn snprintf(buf, n, "%s", s) into a copy.
const char *opaque(const char *fmt)
{
  benchmark::DoNotOptimize(fmt);
  return fmt;
}

void print_fmt_mixed(benchmark::State &state)
{
  char buf[128];
  int i = 0;
  for (auto _ : state)
  {
    // The value changes on each pass, so the result can't be reused: the first pass formats "1
    // item 4.142".
    i++;
    // Built inside the loop, so packing the arguments counts towards the time, as passing them
    // does for snprintf.
    KorvoSafeArgArray<int, const char *, double> args(i, "item", 3.14159 + i);
    benchmark::DoNotOptimize(KorvoSafeArg::print_fmt(buf, sizeof(buf), "%d %s %.3f", args.a, args.count));
    benchmark::ClobberMemory();
  }
}

void snprintf_mixed(benchmark::State &state)
{
  char buf[128];
  int i = 0;
  const char *fmt = opaque("%d %s %.3f");
  for (auto _ : state)
  {
    i++;
    benchmark::DoNotOptimize(snprintf(buf, sizeof(buf), fmt, i, "item", 3.14159 + i));
    benchmark::ClobberMemory();
  }
}

void print_fmt_text(benchmark::State &state)
{
  char buf[128];
  for (auto _ : state)
  {
    KorvoSafeArgArray<const char *> args(TEXT);
    benchmark::DoNotOptimize(KorvoSafeArg::print_fmt(buf, sizeof(buf), "%s", args.a, args.count));
    benchmark::ClobberMemory();
  }
}

void snprintf_text(benchmark::State &state)
{
  char buf[128];
  const char *fmt = opaque("%s");
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(snprintf(buf, sizeof(buf), fmt, TEXT));
    benchmark::ClobberMemory();
  }
}

void print_fmt_hex(benchmark::State &state)
{
  char buf[128];
  unsigned v = 0xbeef;
  for (auto _ : state)
  {
    // The first pass adds 0x1001 to 0xbeef and prints "0000cef0"; snprintf_hex steps through the
    // same values.
    KorvoSafeArgArray<unsigned> args(v += 0x1001);
    benchmark::DoNotOptimize(KorvoSafeArg::print_fmt(buf, sizeof(buf), "%08x", args.a, args.count));
    benchmark::ClobberMemory();
  }
}

void snprintf_hex(benchmark::State &state)
{
  char buf[128];
  unsigned v = 0xbeef;
  const char *fmt = opaque("%08x");
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(snprintf(buf, sizeof(buf), fmt, v += 0x1001));
    benchmark::ClobberMemory();
  }
}

struct Pair
{
  // Used for the benchmark names and the printed line only. The functions hold their own copy of
  // the format, so the two must be changed together.
  const char *format;
  void (*ours)(benchmark::State &);
  void (*libc)(benchmark::State &);
};
const Pair PAIRS[] = {
    {"%d %s %.3f", print_fmt_mixed, snprintf_mixed},
    {"%s", print_fmt_text, snprintf_text},
    {"%08x", print_fmt_hex, snprintf_hex},
};

// Keeps each benchmark's time per iteration beside the usual console output.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
  std::map<std::string, double> time;

  void ReportRuns(const std::vector<Run> &runs) override
  {
    // Aggregate rows such as a mean are left out. When a benchmark is repeated, each run
    // overwrites the one before, so the last time is kept.
    for (const Run &r : runs)
      if (r.run_type == Run::RT_Iteration) time[r.benchmark_name()] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
};
} // namespace

int main(int argc, char **argv)
{
  benchmark::Initialize(&argc, argv);
  for (const Pair &p : PAIRS)
  {
    // These names are the keys of the lookup after the run and must match it exactly, including
    // the two spaces after snprintf.
    benchmark::RegisterBenchmark((std::string("print_fmt ") + p.format).c_str(), p.ours);
    benchmark::RegisterBenchmark((std::string("snprintf  ") + p.format).c_str(), p.libc);
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const Pair &p : PAIRS)
  {
    // A benchmark that did not run, for example one excluded by a filter, has no entry; operator[]
    // then gives 0 and the pair is not printed.
    double ours = reporter.time[std::string("print_fmt ") + p.format];
    double libc = reporter.time[std::string("snprintf  ") + p.format];
    if (ours > 0 && libc > 0) printf("print_fmt / snprintf  %-12s %.2fx\n", p.format, ours / libc);
  }
  benchmark::Shutdown();
  return 0;
}
