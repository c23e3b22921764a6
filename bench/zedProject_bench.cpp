// A project's action thread and its client snapshots, in one run:
// - request latency: from ActionManager::add to the action's init, and from a stop to the end of an action that
//   waits on its stop event, against a plain std::thread woken through a std::condition_variable (the hand-off
//   alone), each request meeting a sleeping thread; medians and 99th percentiles as counters;
// - the idle action thread's voluntary context switches over one second (printed; the goal is 0);
// - getZep on an unchanged 100,000-file manifest (one stat and the snapshot), against a plain copy of the same
//   file records.
#include "zedBenchClient.h"

#include <zeload/zedLoader.h>
#include <zeload/zedProject.h>

#include <zenmo2/zeDebug.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

std::string gameDir;

void quiet(const char *) {}

using NullClient = ZedNullClient;

// What a timed action saw: when its init ran, when its body ended, and its end.
struct Marks
{
  Clock::time_point initAt, endAt;
  ZeEvent running, gone;
};

// With `waits`, the body waits for its stop event; else it returns at once.
class TimedAction : public ZedProject::Action
{
public:
  TimedAction(ZedProject &project, Marks &marks, bool waits) : Action(project, "timed"), marks(marks), waits(waits) {}
  ~TimedAction() override { marks.gone.set(); }
  bool init() override
  {
    marks.initAt = Clock::now();
    return true;
  }
  void action() override
  {
    if (!waits) return;
    marks.running.set();
    stopEvent.wait(-1);
    marks.endAt = Clock::now();
  }

  Marks &marks;
  bool waits;
};

void setLatencyCounters(benchmark::State &state, std::vector<double> &micros)
{
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

// Between timed hand-offs: lets the woken thread go back to sleep, so that each request meets an idle one.
void settle()
{
  std::this_thread::sleep_for(std::chrono::microseconds(200));
}

double microsBetween(Clock::time_point from, Clock::time_point to)
{
  return std::chrono::duration<double, std::micro>(to - from).count();
}

void BM_AddToInit(benchmark::State &state)
{
  ZedLoader loader{ZePath()};
  NullClient client;
  ZedProject project(loader, "bench", ZePath(gameDir), &client);
  Marks marks;
  std::vector<double> micros;
  for (auto _ : state)
  {
    marks.gone.reset();
    settle();
    const Clock::time_point start = Clock::now();
    project.actionManager->add(new TimedAction(project, marks, false));
    if (!marks.gone.wait(10000)) state.SkipWithError("the action never ended");
    micros.push_back(microsBetween(start, marks.initAt));
    state.SetIterationTime(micros.back() / 1e6);
  }
  setLatencyCounters(state, micros);
}

void BM_StopToEnd(benchmark::State &state)
{
  ZedLoader loader{ZePath()};
  NullClient client;
  ZedProject project(loader, "bench", ZePath(gameDir), &client);
  Marks marks;
  std::vector<double> micros;
  for (auto _ : state)
  {
    marks.gone.reset();
    marks.running.reset();
    project.actionManager->add(new TimedAction(project, marks, true));
    if (!marks.running.wait(10000)) state.SkipWithError("the action never ran");
    settle();
    const Clock::time_point start = Clock::now();
    project.actionManager->stopAll();
    if (!marks.gone.wait(10000)) state.SkipWithError("the action never ended");
    micros.push_back(microsBetween(start, marks.endAt));
    state.SetIterationTime(micros.back() / 1e6);
  }
  setLatencyCounters(state, micros);
}

// A thread that waits on a condition variable for a request and notes when it woke.
void BM_CondvarHandoff(benchmark::State &state)
{
  std::mutex mutex;
  std::condition_variable wake, back;
  bool request = false, answered = false, quit = false;
  Clock::time_point wokeAt;
  std::thread worker(
      [&]
      {
        std::unique_lock<std::mutex> hold(mutex);
        for (;;)
        {
          wake.wait(hold, [&] { return request || quit; });
          if (quit) return;
          wokeAt = Clock::now();
          request = false;
          answered = true;
          back.notify_one();
        }
      });
  std::vector<double> micros;
  for (auto _ : state)
  {
    settle();
    const Clock::time_point start = Clock::now();
    {
      std::lock_guard<std::mutex> hold(mutex);
      request = true;
    }
    wake.notify_one();
    std::unique_lock<std::mutex> hold(mutex);
    back.wait(hold, [&] { return answered; });
    answered = false;
    micros.push_back(microsBetween(start, wokeAt));
    state.SetIterationTime(micros.back() / 1e6);
  }
  {
    std::lock_guard<std::mutex> hold(mutex);
    quit = true;
  }
  wake.notify_one();
  worker.join();
  setLatencyCounters(state, micros);
}

BENCHMARK(BM_CondvarHandoff)->UseManualTime()->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddToInit)->UseManualTime()->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StopToEnd)->UseManualTime()->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_GetZep(benchmark::State &state)
{
  ZedLoader loader{ZePath()};
  NullClient client;
  ZedProject project(loader, "bench", ZePath(gameDir), &client);
  if (IZenmo2Zep *first = project.getZep())
    first->free();
  else
    state.SkipWithError("the manifest was not read");
  for (auto _ : state)
  {
    IZenmo2Zep *snapshot = project.getZep();
    benchmark::DoNotOptimize(snapshot);
    if (snapshot) snapshot->free();
  }
  state.counters["files"] = double(project.zep.files.size());
}

void BM_CopyFileRecords(benchmark::State &state)
{
  ZedLoader loader{ZePath()};
  NullClient client;
  ZedProject project(loader, "bench", ZePath(gameDir), &client);
  if (!project.initZep(ZedProject::ZEP_REUSE)) state.SkipWithError("the manifest was not read");
  for (auto _ : state)
  {
    std::vector<ZedZep::File> copy = project.zep.files;
    benchmark::DoNotOptimize(copy.data());
  }
  state.counters["files"] = double(project.zep.files.size());
}

BENCHMARK(BM_CopyFileRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetZep)->Unit(benchmark::kMillisecond);

// 100,000 files in 500 folders, 20 tags, 5 of them on zip-packed files.
bool makeManifest(const std::string &dir)
{
  std::string d = "{\"project\": \"bench\", \"files\": [";
  for (int f = 0; f < 100000; f++)
  {
    char entry[160];
    snprintf(entry, sizeof(entry), "%s{\"path\": \"content/dir%03d/file%06d.dat\", \"size\": %d, \"seed\": %d}",
             f ? "," : "", f % 500, f, 1 + f % 97, f);
    d += entry;
  }
  d += "], \"tags\": {";
  for (int t = 0; t < 20; t++)
  {
    char tag[160];
    snprintf(tag, sizeof(tag), "%s\"%s%02d\": {\"\": [\"content/dir%03d/*\", \"*%02d.dat\"]}", t ? "," : "",
             t < 15 ? "pack_p" : "tag", t, t * 7, t);
    d += tag;
  }
  d += "}}";
  std::ofstream(dir + "/bench.json") << d;
  std::string cmd =
      "/usr/bin/python3 " ZEP_WRITER " " + dir + "/bench.zep --no-model < " + dir + "/bench.json > /dev/null";
  return system(cmd.c_str()) == 0;
}

std::set<std::string> tasks()
{
  std::set<std::string> ids;
  if (DIR *d = opendir("/proc/self/task"))
  {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') ids.insert(e->d_name);
    closedir(d);
  }
  return ids;
}

long voluntarySwitches(const std::string &task)
{
  std::ifstream status("/proc/self/task/" + task + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return atol(line.c_str() + 24);
  return -1;
}

// The voluntary context switches of an idle project's threads over one second.
void printIdleSwitches()
{
  ZedLoader loader{ZePath()};
  NullClient client;
  const std::set<std::string> before = tasks();
  ZedProject project(loader, "bench", ZePath(gameDir), &client);
  project.obsoleteCleaner.wait(10000);
  std::vector<std::pair<std::string, long>> threads;
  for (const std::string &task : tasks())
    if (!before.count(task)) threads.emplace_back(task, voluntarySwitches(task));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long switches = 0;
  for (const auto &[task, start] : threads) switches += voluntarySwitches(task) - start;
  printf("idle project: %zu thread(s), %ld voluntary context switches in 1 s\n", threads.size(), switches);
}
} // namespace

int main(int argc, char **argv)
{
  ZeDebug::redirectDebug(&quiet);
  char dir[] = "/tmp/zedProject_bench.XXXXXX";
  if (!mkdtemp(dir) || !makeManifest(dir))
  {
    fprintf(stderr, "zedProject_bench: the manifest writer failed\n");
    return 1;
  }
  gameDir = dir;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printIdleSwitches();
  return system((std::string("rm -rf ") + dir).c_str()) == 0 ? 0 : 1;
}
