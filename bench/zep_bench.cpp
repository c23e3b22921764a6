// The manifest reader on a 100,000-file manifest made by the test writer, against libtorrent's bdecode and
// torrent_info on the same bytes and a memcpy of them; rates are also printed as shares of memcpy's.
#include <zeload/zedZep.h>

#include <benchmark/benchmark.h>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/torrent_info.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace
{
// main fills slots 1 and 2 through makeManifest before a benchmark runs, and the benchmarks read
// them by reference. The version number serves as slot, as benchmark argument and as the name
// suffix that ShareReporter looks up; slot 0 stays empty.
std::vector<char> manifests[3]; // by layout version

// 100,000 files in 500 folders, 20 tags with 60 masks between them.
std::string description(int version)
{
  std::string d = "{\"version\": " + std::to_string(version) + ", \"pieceLength\": 16384, \"files\": [";
  const char *exts[] = {".dat", ".pak", ".dll", ".zip", ".ogg"};
  for (int f = 0; f < 100000; f++)
  {
    char entry[160];
    // A comma precedes every entry but the first. For f = 501 this gives
    // content/dir001/file000501.pak with size 17 (1 + 501 % 97) and seed 501. As 500 is a multiple
    // of 5, the files of one folder share one extension.
    snprintf(entry, sizeof(entry), "%s{\"path\": \"content/dir%03d/file%06d%s\", \"size\": %d, \"seed\": %d}",
             f ? "," : "", f % 500, f, exts[f % 5], 1 + f % 97, f);
    d += entry;
  }
  d += "], \"tags\": {";
  for (int t = 0; t < 20; t++)
  {
    char tag[320];
    snprintf(tag, sizeof(tag),
             "%s\"%s%02d\": {\"linux\": [\"content/dir%03d/*\", \"*%02d%s\", \"content/dir1%02d/file0%02d???.dat\"]}",
             t ? "," : "", t < 15 ? "pack_p" : "tag", t, t * 7, t, exts[t % 5], t, t);
    d += tag;
  }
  return d + "}}";
}

bool makeManifest(int version, const std::string &dir)
{
  std::string path = dir + "/v" + std::to_string(version) + ".zep";
  std::string input = dir + "/v" + std::to_string(version) + ".json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell command reads it.
  std::ofstream(input) << description(version);
  // The paths reach the shell unquoted, so dir must hold no spaces or shell characters.
  std::string cmd = "/usr/bin/python3 " ZEP_WRITER " " + path + " --no-model < " + input + " > /dev/null";
  if (system(cmd.c_str()) != 0) return false;
  std::ifstream in(path, std::ios::binary);
  manifests[version].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !manifests[version].empty();
}

// Each iteration fills a fresh ZedZep, so building and freeing the result count in the time.
void BM_zed_parse_zep(benchmark::State &state)
{
  const std::vector<char> &bytes = manifests[state.range(0)];
  for (auto _ : state)
  {
    ZedZep zep;
    if (!zed_parse_zep_from_buf(bytes, zep, ZED_ZEP_PIECES)) state.SkipWithError("not read");
    benchmark::DoNotOptimize(zep.files.data());
  }
  // Gives the run its bytes_per_second counter, which ShareReporter reads.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

// The decoded nodes point into the buffer instead of copying its strings, so the manifest bytes
// must outlive them. The token limit is raised above the library's default for the long file list.
void BM_lt_bdecode(benchmark::State &state)
{
  const std::vector<char> &bytes = manifests[state.range(0)];
  for (auto _ : state)
  {
    lt::error_code ec;
    lt::bdecode_node node = lt::bdecode({bytes.data(), long(bytes.size())}, ec, nullptr, 100, 100000000);
    if (ec) state.SkipWithError(ec.message().c_str());
    benchmark::DoNotOptimize(node);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

// Goes further than bdecode, as the constructor also builds the torrent's file list. It reports
// failure by throwing, hence the catch inside the loop.
void BM_lt_torrent_info(benchmark::State &state)
{
  const std::vector<char> &bytes = manifests[state.range(0)];
  lt::load_torrent_limits limits;
  limits.max_buffer_size = 1 << 30;
  limits.max_decode_tokens = 100000000;
  limits.max_pieces = 1 << 24;
  for (auto _ : state)
  {
    try
    {
      lt::torrent_info info({bytes.data(), long(bytes.size())}, limits, lt::from_span);
      benchmark::DoNotOptimize(info.num_files());
    }
    catch (const std::exception &e)
    {
      state.SkipWithError(e.what());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void BM_memcpy(benchmark::State &state)
{
  const std::vector<char> &bytes = manifests[state.range(0)];
  // Allocated before the timed loop, so that the baseline is the copy alone.
  std::vector<char> copy(bytes.size());
  for (auto _ : state)
  {
    memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

BENCHMARK(BM_memcpy)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zed_parse_zep)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lt_bdecode)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lt_torrent_info)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond);

// The console output, then each rate as a share of memcpy's on the same manifest.
class ShareReporter : public benchmark::ConsoleReporter
{
public:
  void ReportRuns(const std::vector<Run> &runs) override
  {
    ConsoleReporter::ReportRuns(runs);
    // A failed run has no bytes_per_second counter, and at() would throw for it.
    for (const Run &run : runs)
      if (!run.error_occurred) rates[run.benchmark_name()] = run.counters.at("bytes_per_second");
  }
  void Finalize() override
  {
    ConsoleReporter::Finalize();
    for (int version : {2, 1})
    {
      std::string arg = "/" + std::to_string(version);
      // A benchmark that was filtered out or failed has no entry; operator[] then yields 0, which
      // the division below guards against.
      double limit = rates["BM_memcpy" + arg];
      printf("version %d manifest, %zu bytes, as a share of memcpy:\n", version, manifests[version].size());
      for (const char *name : {"BM_zed_parse_zep", "BM_lt_bdecode", "BM_lt_torrent_info"})
      {
        double rate = rates[name + arg];
        printf("  %-20s %8.1f MB/s  %6.2f%%\n", name, rate / 1e6, limit > 0 ? 100 * rate / limit : 0.0);
      }
    }
  }

private:
  std::map<std::string, double> rates;
};
} // namespace

int main(int argc, char **argv)
{
  char dir[] = "/tmp/zep_bench.XXXXXX";
  // mkdtemp replaces the X's in place, so dir names the real folder by the time makeManifest gets
  // it.
  if (!mkdtemp(dir) || !makeManifest(2, dir) || !makeManifest(1, dir))
  {
    fprintf(stderr, "zep_bench: the manifest writer failed\n");
    return 1;
  }
  std::string cleanup = std::string("rm -rf ") + dir;
  benchmark::Initialize(&argc, argv);
  ShareReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The exit code tells whether the cleanup worked; benchmark errors show in the printed report.
  return system(cleanup.c_str()) == 0 ? 0 : 1;
}
