// The zip walk with the entry writer and the fast check, side by side with their peers in one run, warm page cache:
// - a 1 GiB archive of 10,000 deflated files of mixed sizes made by `zip`, on tmpfs: processZip with
//   zed_unzip_file into an empty folder against `unzip -o -q -d`, then again over the unpacked files (compare mode,
//   nothing written) against `unzip -o` rewriting them;
// - the fast check of an installed tree of 100,000 files in 1,000 folders in poll mode, the client polling, all
//   good and all broken, against `find DIR -type f -printf '%s %T@\n' > /dev/null` over the tree.
#include "zedBenchClient.h"

#include <zeload/zedLoader.h>
#include <zeload/zedProjectPoll.h>
#include <zeload/zedZip.h>

#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace
{
using Clock = std::chrono::steady_clock;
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
  void onActionTerminated() override { ended = true; }
  void onBrokenFiles(IZenmo2Strings *files) override
  {
    broken = files->count();
    ended = true;
  }
  void onFilesCheckDone() override
  {
    broken = 0;
    ended = true;
  }
  bool usePoll() const override { return true; }

  bool ended = false;
  uint32_t broken = 0;
};

// Writes every entry with zed_unzip_file, as the fast check's repair does.
class UnzipAction : public ZedProject::Action
{
public:
  explicit UnzipAction(ZedProject &project) : Action(project, "unzip") {}
  bool onZipFile(zip_file *entry, const ZePath &target, const zip_stat_t &record,
                 IZenmo2DownloaderProjectCB::UnpackType) override
  {
    return zed_unzip_file(entry, project.gameFolder, target, record.size, int64_t(record.mtime), false, false,
                          stopEvent, int64_t(record.crc));
  }
};

// The archive's folder, which our unpacking fills; unzip's own folder.
std::string oursDir()
{
  return root + "/ours";
}
std::string theirsDir()
{
  return root + "/theirs";
}
std::string archive()
{
  return oursDir() + "/pack.zip";
}

// 10,000 files in 100 folders: nine in ten of 1 to 64 KiB, one in ten of 256 KiB to 1.25 MiB (about 1 GiB in all),
// text of random words, deflated by zip at its default level.
bool makeArchive()
{
  const std::string script = root + "/make.py";
  std::ofstream(script) << R"PY(
import os, random, sys
out = sys.argv[1]
rng = random.Random(70)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(5000)]
pool = b" ".join(rng.choice(words) for _ in range(900000))
for i in range(10000):
    size = rng.randint(256 << 10, 1280 << 10) if i % 10 == 0 else rng.randint(1 << 10, 64 << 10)
    folder = os.path.join(out, "d%02d" % (i % 100))
    os.makedirs(folder, exist_ok=True)
    data = bytearray()
    while len(data) < size:
        at = rng.randrange(len(pool) - 65536)
        data += pool[at:at + 65536]
    with open(os.path.join(folder, "f%05d.txt" % i), "wb") as f:
        f.write(b"%d " % i + data[:size])
)PY";
  return ZeFs::createTree(ZePath(oursDir())) && run("/usr/bin/python3 " + script + " " + root + "/src") &&
         run("cd " + root + "/src && zip -q -r " + archive() + " . && rm -rf " + root + "/src");
}

// The archive, made on first use, so that a filtered run makes only what it needs.
bool haveArchive()
{
  static const bool made = makeArchive();
  return made;
}

// Our walk into the archive's folder: empty (state.range(0) 0), or over its unpacked files (1).
void BM_ProcessZip(benchmark::State &state)
{
  if (!haveArchive())
  {
    state.SkipWithError("the archive could not be made");
    return;
  }
  ZedLoader loader{ZePath()};
  NullClient client;
  ZedProject project(loader, "bench", ZePath(oursDir()), &client);
  UnzipAction action(project);
  const bool again = state.range(0);
  if (again && !action.processZip(ZePath(archive()), IZenmo2DownloaderProjectCB::UNPACK_BIN))
    state.SkipWithError("not unpacked");
  for (auto _ : state)
  {
    if (!again) run("cd " + oursDir() + " && rm -rf d[0-9][0-9]");
    const Clock::time_point start = Clock::now();
    if (!action.processZip(ZePath(archive()), IZenmo2DownloaderProjectCB::UNPACK_BIN)) state.SkipWithError("failed");
    state.SetIterationTime(secondsSince(start));
  }
  run("cd " + oursDir() + " && rm -rf d[0-9][0-9]");
}

void BM_Unzip(benchmark::State &state)
{
  if (!haveArchive())
  {
    state.SkipWithError("the archive could not be made");
    return;
  }
  const bool again = state.range(0);
  const std::string command = "unzip -o -q " + archive() + " -d " + theirsDir();
  if (again) run(command);
  for (auto _ : state)
  {
    if (!again) run("rm -rf " + theirsDir());
    const Clock::time_point start = Clock::now();
    if (!run(command)) state.SkipWithError("unzip failed");
    state.SetIterationTime(secondsSince(start));
  }
  run("rm -rf " + theirsDir());
}

BENCHMARK(BM_Unzip)->ArgName("again")->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessZip)
    ->ArgName("again")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

std::string treeDir()
{
  return root + "/tree";
}

// 100,000 files of 1 to 100 bytes in 1,000 folders with their times, described by game.zep; broken.zep lists
// them one byte longer each.
bool makeTree()
{
  std::string good = "{\"project\": \"game\", \"files\": [", broken = "{\"project\": \"broken\", \"files\": [";
  for (int f = 0; f < 100000; f++)
  {
    char entry[200];
    snprintf(entry, sizeof(entry), "%s{\"path\": \"d%03d/f%06d.bin\", \"size\": %d, \"seed\": %d, \"mtime\": %d}",
             f ? "," : "", f % 1000, f, 1 + f % 100, f, 1600000000 + f % 1000);
    good += entry;
    snprintf(entry, sizeof(entry), "%s{\"path\": \"d%03d/f%06d.bin\", \"size\": %d, \"seed\": %d, \"mtime\": %d}",
             f ? "," : "", f % 1000, f, 2 + f % 100, f, 1600000000 + f % 1000);
    broken += entry;
  }
  if (!ZeFs::createTree(ZePath(treeDir()))) return false;
  std::ofstream(root + "/good.json") << good << "]}";
  std::ofstream(root + "/broken.json") << broken << "]}";
  const std::string writer = "/usr/bin/python3 " ZEP_WRITER " ";
  return run(writer + treeDir() + "/game.zep --game " + treeDir() + " < " + root + "/good.json > /dev/null") &&
         run(writer + treeDir() + "/broken.zep --no-model < " + root + "/broken.json > /dev/null");
}

bool haveTree()
{
  static const bool made = makeTree();
  return made;
}

// The fast check of project "game" (all good) or "broken" (every file's size differs), the client polling.
void BM_FastCheck(benchmark::State &state)
{
  if (!haveTree())
  {
    state.SkipWithError("the tree could not be made");
    return;
  }
  ZedLoader loader{ZePath()};
  NullClient client;
  ZedProjectPoll project(loader, state.range(0) ? "broken" : "game", ZePath(treeDir()), &client);
  auto check = [&]
  {
    client.ended = false;
    project.checkFilesFast();
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(120);
    while (!client.ended && Clock::now() < limit) project.poll();
    return client.ended;
  };
  if (!check()) state.SkipWithError("the check never ended"); // the first one parses the manifest
  for (auto _ : state)
  {
    const Clock::time_point start = Clock::now();
    if (!check()) state.SkipWithError("the check never ended");
    state.SetIterationTime(secondsSince(start));
  }
  state.counters["broken"] = double(client.broken);
}

void BM_Find(benchmark::State &state)
{
  if (!haveTree())
  {
    state.SkipWithError("the tree could not be made");
    return;
  }
  const std::string command = "find " + treeDir() + " -type f -printf '%s %T@\\n' > /dev/null";
  for (auto _ : state)
  {
    const Clock::time_point start = Clock::now();
    if (!run(command)) state.SkipWithError("find failed");
    state.SetIterationTime(secondsSince(start));
  }
}

BENCHMARK(BM_Find)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FastCheck)
    ->ArgName("broken")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char **argv)
{
  ZeDebug::redirectDebug(&quiet);
  char dir[] = "/dev/shm/zedZip_bench.XXXXXX";
  if (!mkdtemp(dir))
  {
    fprintf(stderr, "zedZip_bench: no folder on /dev/shm\n");
    return 1;
  }
  root = dir;
  const std::string cleanup = "rm -rf " + root;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return run(cleanup) ? 0 : 1;
}
