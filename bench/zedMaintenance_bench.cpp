// The manifest comparison and purify over a game tree of 100 manifest files per folder (100,000 in 1,000 folders,
// and 10,000 in 100 for the growth check), each against the least work a shell does for it:
// - the comparison with 1,000 renamed files, against `find DIR -printf '%s %T@\n'` plus a python3 loop of os.rename
//   over the same files;
// - the plain purify with 1,000 strays in 100 folders, and the extended purify (5 masks, 2 ignore masks), against
//   `find DIR -printf '%p\n'` plus `xargs rm` of the strays from a list.
// Each iteration starts from the same tree (restored untimed), with a warm page cache; times are wall-clock.
#include <zeload/zedLoader.h>
#include <zeload/zedProject.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

// Builds a game folder on disk once per size and lets the four benchmarks share it, so what one
// leaves there is what the next one finds. Each iteration first puts back the old names or the
// strays, because the timed work uses them up, and only then starts the clock. The project
// benchmarks start an action and block in the client until a callback ends the wait, while the
// peers block in a shell command. A failed step ends its benchmark with an error, and main deletes
// the trees after the last run.
bool run(const std::string &cmd)
{
  // Zero comes back only if the shell ran and its last command succeeded, so steps joined by &&
  // fail as a whole when one of them fails.
  return system(cmd.c_str()) == 0;
}

// Waits for an action's last report.
class WaitingClient : public IZenmo2DownloaderProjectCB
{
public:
  void onProjectState(int32_t, int32_t) override {}
  void onProgress(float) override {}
  void onNetworkStatus(const Zenmo2DownloaderNetStatus *) override {}
  void onPackComplete(const char *) override {}
  void onActionTerminated() override { finish(false); }
  void onBrokenFiles(IZenmo2Strings *) override { finish(false); }
  void onFilesCheckDone() override {}
  void onDownloadDone() override {}
  void onUninstallDone() override {}
  void onPurifyDone() override { finish(true); }
  void onError(int32_t) override { finish(false); }
  void onTorrentPause(bool) override {}
  void onFilesToDownload(IZenmo2Strings *) override {}
  // Only an empty list counts as success; a null list or one naming files fails the iteration.
  void onOldZepUpdateFiles(IZenmo2Strings *files) override { finish(files && files->count() == 0); }

  // Whether the action ended well, within 300 s.
  bool wait()
  {
    std::unique_lock<std::mutex> hold(mutex);
    // The predicate covers both a spurious wake-up and a report that came before the wait began.
    bool ended = changed.wait_for(hold, std::chrono::seconds(300), [&] { return done; });
    // Cleared under the lock, so the same client can wait again in the next iteration.
    done = false;
    return ended && good;
  }

private:
  // Until wait() takes the result, a later report overwrites an earlier one.
  void finish(bool ok)
  {
    std::lock_guard<std::mutex> hold(mutex);
    good = ok;
    done = true;
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false, good = false;
};

// The JSON inputs and the path lists lie in dir, beside game rather than inside it, so a scan of
// game does not meet them; removing dir removes everything.
struct Tree
{
  std::string dir, game;
  std::vector<std::pair<std::string, std::string>> renames; // old, new (full paths)
  std::vector<std::string> strays;                          // full paths
};

// Splits at the first slash, so "d3/f312.dat" becomes ["d3", "f312.dat"]. The text is not escaped,
// which suits the plain names made here.
std::string path_json(const std::string &path)
{
  return "[\"" + path.substr(0, path.find('/')) + "\", \"" + path.substr(path.find('/') + 1) + "\"]";
}

// The tree of `files` manifest files, its manifests written by the test writer; built once per size when `make`.
Tree *tree(int files, bool make = true)
{
  static std::map<int, std::unique_ptr<Tree>> trees;
  auto &slot = trees[files];
  // With `make` false a size that was never built gives null, so cleanup does not build a tree
  // just to delete it.
  if (slot || !make) return slot.get();
  auto t = std::make_unique<Tree>();
  const char *tmp = getenv("TMPDIR");
  // A path too long for the buffer loses the end of its XXXXXX pattern, so mkdtemp refuses it and
  // no tree is made.
  char dir[256];
  snprintf(dir, sizeof(dir), "%s/zed_maint_bench.XXXXXX", tmp && *tmp ? tmp : "/tmp");
  if (!mkdtemp(dir)) return nullptr;
  t->dir = dir;
  t->game = t->dir + "/game";
  std::string now = R"({"project": "game", "version": 2, "infoFiles": [)", old = now;
  for (int i = 0; i < files; i++)
  {
    const std::string folder = "d" + std::to_string(i / 100), rel = folder + "/f" + std::to_string(i) + ".dat";
    // Gives 1,000 renames at either size: every 10th file of 10,000, every 100th of 100,000. The
    // divisor needs `files` to be at least 1,000.
    const std::string oldRel = i % (files / 1000) == 0 ? folder + "/old" + std::to_string(i) + ".dat" : rel;
    // Both manifests share this tail, so a renamed file differs between them in its path alone.
    const std::string tail = R"(, "content": "file )" + std::to_string(i) + R"(", "mtime": 1600000000})";
    now += std::string(i ? ", " : "") + R"({"path": )" + path_json(rel) + tail;
    old += std::string(i ? ", " : "") + R"({"path": )" + path_json(oldRel) + tail;
    if (oldRel != rel) t->renames.push_back({t->game + "/" + oldRel, t->game + "/" + rel});
  }
  // Spreads ten strays over each of 100 evenly spaced folders. With 100,000 files, i = 57 gives 57
  // * 1000 / 100 = d570; with 10,000 it gives d57.
  for (int i = 0; i < 1000; i++)
    t->strays.push_back(t->game + "/d" + std::to_string(i % 100 * (files / 100) / 100) + "/s" + std::to_string(i) +
                        ".stray");
  const std::string writer = std::string("/usr/bin/python3 ") + ZEP_WRITER;
  // The temporary stream closes at the end of the statement, so the writer started below reads a
  // complete file.
  std::ofstream(t->dir + "/now.json") << now << "]}";
  std::ofstream(t->dir + "/old.json") << old << "]}";
  if (!run("mkdir -p " + t->game + " && " + writer + " " + t->game + "/game.zep --no-model < " + t->dir +
           "/now.json > /dev/null && " + writer + " " + t->game + "/game_old.zep --no-model < " + t->dir +
           "/old.json > /dev/null"))
    return nullptr;
  // The same modification time as in the manifests; it is set after the write, which would
  // otherwise change it.
  const struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  for (int i = 0; i < files; i++)
  {
    const std::string folder = t->game + "/d" + std::to_string(i / 100);
    if (i % 100 == 0) mkdir(folder.c_str(), 0755);
    const std::string path = folder + "/f" + std::to_string(i) + ".dat", content = "file " + std::to_string(i);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, content.data(), content.size()) != ssize_t(content.size())) return nullptr;
    futimens(fd, times);
    close(fd);
  }
  std::ofstream pairs(t->dir + "/renames.txt"), list(t->dir + "/strays.txt");
  for (const auto &[from, to] : t->renames) pairs << from << "\n" << to << "\n";
  for (const std::string &stray : t->strays) list << stray << "\n";
  // Stored only once complete, so a failed build is not cached and the next call tries again.
  slot = std::move(t);
  return slot.get();
}

// The renamed files back at their old paths.
void unrename(const Tree &t)
{
  // Results are ignored: a file already at its old path has no source to rename, and nothing
  // changes.
  for (const auto &[from, to] : t.renames) rename(to.c_str(), from.c_str());
}

void make_strays(const Tree &t)
{
  for (const std::string &stray : t.strays) close(open(stray.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
}

double seconds_since(Clock::time_point start)
{
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_compare(benchmark::State &state)
{
  Tree *t = tree(int(state.range(0)));
  if (!t) return state.SkipWithError("no tree");
  ZedLoader loader{ZePath()};
  WaitingClient client;
  // Declared after the loader and the client, so it is destroyed before them.
  ZedProject project(loader, "game", ZePath(t->game), &client);
  for (auto _ : state)
  {
    unrename(*t);
    auto start = Clock::now();
    project.getFilesToResPatch();
    if (!client.wait()) return state.SkipWithError("the comparison failed");
    state.SetIterationTime(seconds_since(start));
  }
  unrename(*t);
}

void BM_compare_peer(benchmark::State &state)
{
  Tree *t = tree(int(state.range(0)));
  if (!t) return state.SkipWithError("no tree");
  // The list alternates old and new paths. Its final newline leaves an empty last entry, hence
  // len(p) - 1: two pairs split into 5 entries and the loop visits 0 and 2.
  const std::string cmd = "find " + t->game +
                          " -printf '%s %T@\\n' > /dev/null && /usr/bin/python3 -c 'import os, sys\n"
                          "p = open(sys.argv[1]).read().split(\"\\n\")\nfor i in range(0, len(p) - 1, 2): "
                          "os.rename(p[i], p[i + 1])' " +
                          t->dir + "/renames.txt";
  for (auto _ : state)
  {
    unrename(*t);
    auto start = Clock::now();
    if (!run(cmd)) return state.SkipWithError("the peer failed");
    state.SetIterationTime(seconds_since(start));
  }
  unrename(*t);
}

void BM_purify(benchmark::State &state)
{
  Tree *t = tree(int(state.range(0)));
  if (!t) return state.SkipWithError("no tree");
  const bool extended = state.range(1) != 0;
  ZedLoader loader{ZePath()};
  WaitingClient client;
  ZedProject project(loader, "game", ZePath(t->game), &client);
  // Of these masks only *.stray fits files made here; the others add matching work. The counts
  // passed below must follow the array sizes.
  const char *masks[] = {"*.stray", "*.tmp", "*.bak", "*.log", "cache/*"}, *ignore[] = {"keep.log", "*.keep"};
  for (auto _ : state)
  {
    make_strays(*t);
    auto start = Clock::now();
    if (extended)
      project.purifyEx(masks, 5, ignore, 2);
    else
      project.purify(nullptr, 0);
    if (!client.wait()) return state.SkipWithError("the purify failed");
    state.SetIterationTime(seconds_since(start));
  }
}

void BM_purify_peer(benchmark::State &state)
{
  Tree *t = tree(int(state.range(0)));
  if (!t) return state.SkipWithError("no tree");
  // Without -f, rm fails on a missing file, so the strays must all exist again before each run.
  const std::string cmd = "find " + t->game + " -printf '%p\\n' > /dev/null && xargs rm < " + t->dir + "/strays.txt";
  for (auto _ : state)
  {
    make_strays(*t);
    auto start = Clock::now();
    if (!run(cmd)) return state.SkipWithError("the peer failed");
    state.SetIterationTime(seconds_since(start));
  }
}
} // namespace

// Manual time keeps the restoring of the tree out of the result.
BENCHMARK(BM_compare)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_compare_peer)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);
// The second argument picks the purify: 0 plain, 1 extended.
BENCHMARK(BM_purify)
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Args({10000, 1})
    ->Args({100000, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_purify_peer)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);
int main(int argc, char **argv)
{
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // These must list every size used above, or that size's tree stays on disk.
  for (int files : {10000, 100000})
    if (Tree *t = tree(files, false)) run("rm -rf " + t->dir);
  return 0;
}
