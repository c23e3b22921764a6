// The uninstall action of a 100,000-file game (1 to 100 bytes each, in 1,000 folders of 100 below 100 folders,
// one zip-packed file of 100 entries) side by side with `rm -rf` of an identical copy, in one run on tmpfs with a
// warm page cache. Each iteration starts from a fresh copy of the installed tree (made untimed); the action runs
// on a poll-mode project, as the launcher's are, with its set-up (the manifest loaded) untimed and reported.
#include "zedBenchClient.h"

#include <zeload/zedDownload.h>
#include <zeload/zedLoader.h>
#include <zeload/zedProjectPoll.h>

#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace
{
using Clock = std::chrono::steady_clock;
constexpr int FILES = 100000, TOP = 100, FOLDERS = 1000, ENTRIES = 100;
std::string root; // on tmpfs

void quiet(const char *) {}

double secondsSince(Clock::time_point start)
{
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool run(const std::string &command)
{
  return system(command.c_str()) == 0;
}

class NullClient : public ZedNullClient
{
public:
  void onUninstallDone() override { done = true; }
  bool usePoll() const override { return true; }
  bool done = false;
};

std::string installed()
{
  return root + "/installed";
}

// The installed game: the manifest "game.zep", its files and the archive's unpacked entries.
bool makeGame()
{
  std::string description = "{\"project\": \"game\", \"zepFileVersion\": \"1\", \"files\": [{\"path\": \"pak.zip\", "
                            "\"zip\": [";
  for (int e = 0; e < ENTRIES; e++)
  {
    char entry[64];
    snprintf(entry, sizeof(entry), "%s[\"unpacked/u%03d.txt\", \"entry %d\"]", e ? "," : "", e, e);
    description += entry;
  }
  description += "]}";
  for (int f = 0; f < FILES - 1; f++)
  {
    char entry[160];
    const int folder = f % FOLDERS;
    snprintf(entry, sizeof(entry), ",{\"path\": \"d%02d/e%02d/f%06d.bin\", \"size\": %d, \"seed\": %d}", folder % TOP,
             folder / TOP, f, 1 + f % 100, f);
    description += entry;
  }
  description += "], \"tags\": {\"bin\": {\"\": [\"pak.zip\"]}}}";
  std::ofstream(root + "/game.json") << description;
  return ZeFs::createTree(ZePath(installed())) &&
         run("/usr/bin/python3 " ZEP_WRITER " " + installed() + "/game.zep --game " + installed() + " < " + root +
             "/game.json > /dev/null");
}

bool haveGame()
{
  static const bool made = makeGame();
  return made;
}

// A fresh copy of the installed game at `target`.
bool copyGame(const std::string &target)
{
  return run("rm -rf " + target + " && cp -a " + installed() + " " + target);
}

void BM_RmRf(benchmark::State &state)
{
  if (!haveGame()) return state.SkipWithError("the game could not be made");
  const std::string copy = root + "/copy";
  for (auto _ : state)
  {
    if (!copyGame(copy)) return state.SkipWithError("no copy");
    const Clock::time_point start = Clock::now();
    if (!run("rm -rf " + copy)) return state.SkipWithError("rm failed");
    state.SetIterationTime(secondsSince(start));
  }
}

void BM_Uninstall(benchmark::State &state)
{
  if (!haveGame()) return state.SkipWithError("the game could not be made");
  const std::string game = root + "/game";
  ZedLoader loader{ZePath()};
  double setUp = 0;
  size_t left = 0;
  for (auto _ : state)
  {
    if (!copyGame(game)) return state.SkipWithError("no copy");
    NullClient client;
    ZedProjectPoll project(loader, "game", ZePath(game), &client);
    ZedProject::Uninstall action(project, loader.storage);
    const Clock::time_point ready = Clock::now();
    if (!action.init()) return state.SkipWithError("no set-up");
    setUp += secondsSince(ready);
    const Clock::time_point start = Clock::now();
    action.action();
    state.SetIterationTime(secondsSince(start));
    while (project.poll())
      ;
    if (!client.done) return state.SkipWithError("not done");
    left = ZeFs::findFiles(ZePath(game), "*", true).size();
  }
  state.counters["setUpMs"] = setUp * 1000 / double(state.iterations());
  state.counters["filesLeft"] = double(left);
}

BENCHMARK(BM_RmRf)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Uninstall)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char **argv)
{
  ZeDebug::redirectDebug(getenv("ZED_BENCH_LOG") ? [](const char *text) { fputs(text, stderr); } : &quiet);
  char dir[] = "/dev/shm/zedUninstall_bench.XXXXXX";
  if (!mkdtemp(dir))
  {
    fprintf(stderr, "zedUninstall_bench: no folder on /dev/shm\n");
    return 1;
  }
  root = dir;
  const std::string cleanup = "rm -rf " + root;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return run(cleanup) ? 0 : 1;
}
