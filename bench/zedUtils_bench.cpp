// The downloader's hashing and copying: zed_sha1_file over a tree from 1, 2, 4 and 8 threads against sha1sum on
// one core and `xargs -P8 sha1sum`; zero tails against plain SHA-1; zed_copy_file_async against cp. The tree
// (4 GiB by default: 48 files of 64 MiB, 1,000 of 1 MiB and odd sizes) is made in TMPDIR; ZED_BENCH_SCALE=N
// divides its sizes by N for a quick run.
#include <zeload/zedUtils.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace
{
std::string treeDir;
std::vector<std::string> treeFiles;
// Summed by makeFile as the tree is built and left alone afterwards; the tree benchmarks use it as
// the bytes handled per iteration. The copy source is not counted in it.
int64_t treeBytes = 0;
std::string copySource;

// Unset, non-numeric, zero or negative values all give 1, so callers can divide by the result.
long scale()
{
  const char *s = getenv("ZED_BENCH_SCALE");
  return s && atol(s) > 0 ? atol(s) : 1;
}

bool run(const std::string &cmd)
{
  return system(cmd.c_str()) == 0;
}

bool makeFile(const std::string &path, int64_t size)
{
  treeFiles.push_back(path);
  treeBytes += size;
  return run("head -c " + std::to_string(size) + " /dev/urandom > " + path);
}

bool makeTree()
{
  // An unset or empty TMPDIR falls back to /tmp. A path too long for the buffer loses the end of
  // the XXXXXX suffix, and mkdtemp then refuses it.
  const char *tmp = getenv("TMPDIR");
  char dir[256];
  snprintf(dir, sizeof(dir), "%s/zed_bench.XXXXXX", tmp && *tmp ? tmp : "/tmp");
  if (!mkdtemp(dir)) return false;
  treeDir = dir;
  // At scale 1 the tree is 48 x 64 MiB + 1,000 x 1 MiB + about 367 MiB of odd sizes, some 4.3 GiB;
  // at scale 4, mib is 262,144 bytes.
  const int64_t mib = 1048576 / scale();
  for (int i = 0; i < 48; i++)
    if (!makeFile(treeDir + "/big" + std::to_string(i), 64 * mib)) return false;
  for (int i = 0; i < 1000; i++)
    if (!makeFile(treeDir + "/mid" + std::to_string(i), mib)) return false;
  // The leading 1 keeps every file non-empty: at scale 1 the sizes run from 1 byte (i = 0) through
  // 77,778 (i = 1) to 7,699,924 (i = 99).
  for (int i = 0; i < 100; i++)
    if (!makeFile(treeDir + "/odd" + std::to_string(i), 1 + int64_t(i) * 77777 / scale())) return false;
  copySource = "/dev/shm/zed_bench_copy_source";
  return run("head -c " + std::to_string(1024 * mib) + " /dev/urandom > " + copySource);
}

// Hashes the whole tree from `threads` threads, each taking the next file.
void BM_zed_sha1_file_tree(benchmark::State &state)
{
  const int threads = int(state.range(0));
  for (auto _ : state)
  {
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
      pool.emplace_back(
          [&]
          {
            // The atomic increment hands each index to one thread only, so the list needs no lock.
            // Each thread stops at its first index past the end: with 1,148 files and 8 threads,
            // next finishes at 1,156.
            for (size_t i; (i = next++) < treeFiles.size();)
              benchmark::DoNotOptimize(zed_sha1_file(ZePath(treeFiles[i])));
          });
    // Joining inside the iteration puts thread start and finish in the measured time, and keeps
    // next alive while the threads refer to it.
    for (std::thread &t : pool) t.join();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * treeBytes);
}

// An outside command over the tree, timed by hand.
void outside(benchmark::State &state, const std::string &cmd)
{
  for (auto _ : state)
  {
    auto start = std::chrono::steady_clock::now();
    if (!run(cmd)) state.SkipWithError("the command failed");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * treeBytes);
}

void BM_sha1sum_one_core(benchmark::State &state)
{
  outside(state, "find " + treeDir + " -type f -print0 | xargs -0 taskset -c 0 sha1sum > /dev/null");
}

void BM_sha1sum_xargs_P8(benchmark::State &state)
{
  // Without -n8, xargs would pack as many names as fit into one command, leaving -P8 little to run
  // in parallel. Batches of 8 make 144 processes for 1,148 files.
  outside(state, "find " + treeDir + " -type f -print0 | xargs -0 -P8 -n8 sha1sum > /dev/null");
}

void BM_zed_sha1(benchmark::State &state)
{
  std::vector<char> data(4 << 20, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(zed_sha1(data.data(), data.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_zed_zero_filled_sha1(benchmark::State &state)
{
  const char piece[] = "x";
  // One byte of data in a length of 4 MiB; the full length is counted below, so the rate compares
  // with BM_zed_sha1.
  for (auto _ : state) benchmark::DoNotOptimize(zed_zero_filled_sha1(piece, 1, 4 << 20));
  state.SetBytesProcessed(int64_t(state.iterations()) * (4 << 20));
}

void BM_zed_copy_file_async(benchmark::State &state)
{
  ZeEvent stop;
  const std::string target = "/dev/shm/zed_bench_copy_target";
  for (auto _ : state)
  {
    // Each iteration creates the target anew; the removal is timed, as the rm in BM_cp is.
    unlink(target.c_str());
    if (!zed_copy_file_async(ZePath(copySource), ZePath(target), stop, false)) state.SkipWithError("copy failed");
  }
  struct stat st;
  stat(copySource.c_str(), &st);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(st.st_size));
  unlink(target.c_str());
}

void BM_cp(benchmark::State &state)
{
  struct stat st;
  stat(copySource.c_str(), &st);
  for (auto _ : state)
  {
    auto start = std::chrono::steady_clock::now();
    if (!run("rm -f /dev/shm/zed_bench_cp_target && cp " + copySource + " /dev/shm/zed_bench_cp_target"))
      state.SkipWithError("cp failed");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(st.st_size));
  run("rm -f /dev/shm/zed_bench_cp_target");
}

// Wall time, because the hashing runs in pool threads, which the main thread's CPU time would
// miss.
BENCHMARK(BM_zed_sha1_file_tree)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_sha1sum_one_core)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_sha1sum_xargs_P8)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_zed_sha1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_zed_zero_filled_sha1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_zed_copy_file_async)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_cp)->Unit(benchmark::kMillisecond)->UseManualTime();
} // namespace

int main(int argc, char **argv)
{
  if (!makeTree())
  {
    fprintf(stderr, "zedUtils_bench: could not make the file tree\n");
    return 1;
  }
  // A warm page cache for every run.
  run("cat " + treeDir + "/* > /dev/null");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The copy source lies outside treeDir, so it is removed by name.
  run("rm -rf " + treeDir + " " + copySource);
  return 0;
}
