// Native posts of a small jsoncpp payload from 1 and 4 threads into one MANUAL_PUMP VM pumped once per 16 ms
// frame, against a plain mutex + vector queue carrying the same payloads to the same handler through the same
// conversion: events per second and post-to-handler latency from one run; and the pump of an empty queue.
#include <tarsel/sqEventBus/sqEventBus.h>
#include <tarsel_json/jsoncpp.h>

#include <benchmark/benchmark.h>
#include <osApiWrappers/kor_threadId.h>
#include <sqmodules.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string.h>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;
constexpr int EVENTS_PER_THREAD = 50000;
constexpr auto FRAME = std::chrono::milliseconds(16);

int64_t now_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::vector<int64_t> latencies;

// The handler's native part: the latency of the event from its post time.
SQInteger record(HSQUIRRELVM vm)
{
  SQInteger posted = 0;
  sq_getinteger(vm, 2, &posted);
  latencies.push_back(now_ns() - posted);
  return 0;
}

struct Vm
{
  HSQUIRRELVM vm = sq_open(1024);
  SqModulesFolderAccess access{{"/nonexistent"}};
  SqModules modules{vm, &access};
  Sqrat::Function handler;
  Vm()
  {
    sqeventbus::bind(&modules, "ui", sqeventbus::ProcessingMode::MANUAL_PUMP, false, false);
    Sqrat::RootTable root(vm);
    root.SquirrelFunc("record", record, 2, ".i");
    for (auto &[name, exports] : modules.nativeModules)
      if (name == "eventbus") root.SetValue("eb", exports);
    const char *src = "::handler <- function(p) { ::record(p.t) }\n::eb.subscribe(\"ev\", ::handler)";
    sq_pushroottable(vm);
    HSQOBJECT bindings;
    sq_getstackobj(vm, -1, &bindings);
    sq_compile(vm, src, SQInteger(strlen(src)), "bench", SQTrue, &bindings);
    sq_pushroottable(vm);
    sq_call(vm, 1, SQFalse, SQTrue);
    sq_pop(vm, 2);
    handler = Sqrat::Function(root, "handler");
  }
  ~Vm()
  {
    handler.Release();
    sqeventbus::unbind(vm);
  }
};

Json::Value payload(int64_t t)
{
  Json::Value v;
  v["t"] = Json::Int64(t);
  v["mode"] = "mount";
  v["files"] = 3;
  return v;
}

// The peer: posters append under a mutex, the frame swaps the vector and converts and calls each.
struct PlainQueue
{
  std::mutex lock;
  std::vector<Json::Value> items;
  void post(Json::Value &&v)
  {
    std::lock_guard<std::mutex> hold(lock);
    items.push_back(std::move(v));
  }
  void pump(Vm &vm)
  {
    std::vector<Json::Value> batch;
    {
      std::lock_guard<std::mutex> hold(lock);
      batch.swap(items);
    }
    for (const Json::Value &v : batch) vm.handler.Execute(jsoncpp_to_tarsel(vm.vm, v));
  }
};

// Posters post EVENTS_PER_THREAD events each, at full speed (interval 0) or one per interval.
void run(benchmark::State &state, bool bus, std::chrono::microseconds interval)
{
  const int threads = int(state.range(0));
  Vm vm;
  PlainQueue peer;
  for (auto _ : state)
  {
    latencies.clear();
    latencies.reserve(size_t(threads) * EVENTS_PER_THREAD);
    const auto start = Clock::now();
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; t++)
      posters.emplace_back(
          [&]
          {
            for (int i = 0; i < EVENTS_PER_THREAD; i++)
            {
              if (interval.count()) std::this_thread::sleep_until(start + interval * i);
              bus ? sqeventbus::send_event("ev", payload(now_ns()), "native") : peer.post(payload(now_ns()));
            }
          });
    auto frame = start;
    while (latencies.size() < size_t(threads) * EVENTS_PER_THREAD)
    {
      frame += FRAME;
      std::this_thread::sleep_until(frame);
      bus ? sqeventbus::process_events(vm.vm) : peer.pump(vm);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (std::thread &p : posters) p.join();
    std::sort(latencies.begin(), latencies.end());
    state.counters["events_per_s"] = double(latencies.size()) / seconds;
    state.counters["p50_ms"] = double(latencies[latencies.size() / 2]) / 1e6;
    state.counters["p99_ms"] = double(latencies[latencies.size() * 99 / 100]) / 1e6;
  }
}

void BM_BusPosts(benchmark::State &state)
{
  run(state, true, std::chrono::microseconds(0));
}
void BM_PlainQueuePosts(benchmark::State &state)
{
  run(state, false, std::chrono::microseconds(0));
}
// One post per 50 us and thread: below the delivery rate, so the latency is the frame wait plus the pass.
void BM_BusPostsPaced(benchmark::State &state)
{
  run(state, true, std::chrono::microseconds(50));
}
void BM_PlainQueuePostsPaced(benchmark::State &state)
{
  run(state, false, std::chrono::microseconds(50));
}
BENCHMARK(BM_BusPosts)->Arg(1)->Arg(4)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainQueuePosts)->Arg(1)->Arg(4)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BusPostsPaced)->Arg(1)->Arg(4)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainQueuePostsPaced)->Arg(1)->Arg(4)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EmptyPump(benchmark::State &state)
{
  Vm vm;
  for (auto _ : state) sqeventbus::process_events(vm.vm);
}
BENCHMARK(BM_EmptyPump);
} // namespace

int main(int argc, char **argv)
{
  init_main_thread_id();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
