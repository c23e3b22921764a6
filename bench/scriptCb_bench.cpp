// Script callbacks against their floors, in one run: 10^6 queued ScriptCbCalleeInt push-and-act pairs into a
// script closure against 10^6 direct Sqrat::Function::Execute calls of it, once through a function made once and
// once through one made per call from the closure handle as a callback's call() does (with the heap allocations
// per call, global new and the engine allocator together); unique pushes into a queue holding 1,000 entries against a
// plain loop comparing 1,000 value identities; the network-status table built natively and passed against a script that
// builds the same 18-slot table from the same figures.
#include "scriptCb/scriptCb.h"

#include <debug/kor_logSys.h>
#include <memory/kor_memBase.h>
#include <osApiWrappers/kor_threadId.h>
#include <zeload/zenmo2Downloader.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

namespace
{
std::atomic<size_t> newCalls{0};
} // namespace

// The counting global allocation pair over malloc and free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void *operator new(size_t size)
{
  newCalls.fetch_add(1, std::memory_order_relaxed);
  if (void *p = malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void *p) noexcept
{
  free(p);
}
void operator delete(void *p, size_t) noexcept
{
  free(p);
}

namespace
{
constexpr int CALLS = 1000000;

int drop_line(int, const char *, const void *, int, const char *, int)
{
  return 0;
}

size_t allocations()
{
  return newCalls.load(std::memory_order_relaxed) + korvo_memory_stat::get_malloc_call_count();
}

// A machine with a compiled script; its root slots by name.
struct Vm
{
  HSQUIRRELVM v = sq_open(1024);
  explicit Vm(const char *source)
  {
    init_main_thread_id();
    debug_set_log_callback(drop_line);
    sq_pushroottable(v);
    HSQOBJECT root;
    sq_getstackobj(v, -1, &root);
    if (SQ_SUCCEEDED(sq_compile(v, source, SQInteger(strlen(source)), "bench", SQTrue, &root)))
    {
      sq_pushroottable(v);
      sq_call(v, 1, SQFalse, SQTrue);
      sq_poptop(v);
    }
    sq_poptop(v);
  }
  ~Vm()
  {
    cb_queue.clear();
    sq_close(v);
  }
  Sqrat::Object get(const char *name) { return Sqrat::RootTable(v).GetSlot(name); }
};

const char *const COUNTER = "let r = getroottable()\nr.n <- 0\nr.add <- function(i) { r.n += i }\n";

// Runs the call that make returns for the counter script's closure CALLS times per iteration; the time and heap
// allocations per call.
template <class Make> void per_call(benchmark::State &state, Make make)
{
  Vm vm(COUNTER);
  Sqrat::Object add = vm.get("add");
  auto call = make(vm.v, add);
  size_t calls = 0, allocs = 0;
  for (auto _ : state)
  {
    const size_t before = allocations();
    for (int i = 0; i < CALLS; i++) call();
    allocs += allocations() - before;
    calls += CALLS;
  }
  state.counters["ns_per_call"] =
      benchmark::Counter(double(calls), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_call"] = double(allocs) / double(calls);
}

void BM_QueuedCalleeIntPushAndAct(benchmark::State &state)
{
  per_call(state,
           [](HSQUIRRELVM, const Sqrat::Object &add)
           {
             return [&add]
             {
               (new ScriptCbCalleeInt(&add, 1, false))->queue();
               cb_queue.act();
             };
           });
}
BENCHMARK(BM_QueuedCalleeIntPushAndAct)->Unit(benchmark::kMillisecond);

void BM_DirectExecute(benchmark::State &state)
{
  per_call(state, [](HSQUIRRELVM v, const Sqrat::Object &add)
           { return [f = Sqrat::Function(v, Sqrat::RootTable(v).GetObject(), add.GetObject())] { f.Execute(1); }; });
}
BENCHMARK(BM_DirectExecute)->Unit(benchmark::kMillisecond);

void BM_DirectExecuteFromHandle(benchmark::State &state)
{
  per_call(state,
           [](HSQUIRRELVM v, const Sqrat::Object &add)
           {
             return [v, &add]
             {
               sq_pushroottable(v);
               HSQOBJECT root;
               sq_getstackobj(v, -1, &root);
               sq_poptop(v);
               Sqrat::Function(v, root, add.GetObject()).Execute(1);
             };
           });
}
BENCHMARK(BM_DirectExecuteFromHandle)->Unit(benchmark::kMillisecond);

constexpr int QUEUED = 1000;

// A unique push whose equal entry is the newest of 1,000 queued ones: the walk over the whole queue, the
// replacement in place, and the eaten callback's deletion.
void BM_UniquePushInto1000(benchmark::State &state)
{
  Vm vm("let r = getroottable()\nr.make <- @() @(_i) null\n");
  Sqrat::Function make(vm.v, Sqrat::RootTable(vm.v).GetObject(), vm.get("make").GetObject());
  std::vector<Sqrat::Object> closures(QUEUED);
  for (Sqrat::Object &c : closures) make.Evaluate(c);
  for (const Sqrat::Object &c : closures) (new ScriptCbCalleeInt(&c, 0, false))->queue();
  const Sqrat::Object *last = &closures.back();
  for (auto _ : state) (new ScriptCbCalleeInt(last, 1, true))->queue();
  cb_queue.clear();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UniquePushInto1000);

// The floor: a plain loop comparing 1,000 value identities, the equal one last.
void BM_Compare1000Identities(benchmark::State &state)
{
  std::vector<HSQOBJECT> values(QUEUED);
  for (int i = 0; i < QUEUED; i++)
  {
    values[size_t(i)]._type = OT_CLOSURE;
    values[size_t(i)]._unVal.raw = SQRawObjectVal(0x10000 + 64 * i);
  }
  HSQOBJECT target = values.back();
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(target);
    const HSQOBJECT *v = values.data();
    const size_t n = values.size();
    size_t i = 0;
    while (i < n && !(v[i]._unVal.raw == target._unVal.raw && v[i]._type == target._type)) i++;
    benchmark::DoNotOptimize(i);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Compare1000Identities);

const char *const TABLES = R"(
let r = getroottable()
r.sink <- function(_t) {}
r.build <- function(cb, total, total_m, downloaded, downloaded_m, speed, speed_m, uspeed, uspeed_m, rest, rest_m,
                    p2p, p2p_m, http, http_m, p2p_seeds, http_seeds, eta, active) {
  cb({ total, total_m, downloaded, downloaded_m, speed, speed_m, uspeed, uspeed_m, rest, rest_m, p2p, p2p_m,
       http, http_m, p2p_seeds, http_seeds, eta, active })
}
)";

Zenmo2DownloaderNetStatus sample_status()
{
  Zenmo2DownloaderNetStatus st;
  st.bytesWanted = 8LL << 30;
  st.bytesDownloaded = 3LL << 30;
  st.peerDownloadSpeed = 6 << 20;
  st.httpDownloadSpeed = 900 << 10;
  st.uploadSpeed = 300 << 10;
  st.bytesLeft = 5LL << 30;
  st.btPeers = 23;
  st.httpSeeds = 2;
  st.secondsLeft = 740;
  st.activeTime = 1800;
  return st;
}

void BM_NetworkTableNative(benchmark::State &state)
{
  Vm vm(TABLES);
  Sqrat::Object sink = vm.get("sink");
  const Zenmo2DownloaderNetStatus st = sample_status();
  for (auto _ : state) ScriptCbCalleeNetwork(&sink, &st, true).call();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NetworkTableNative);

void BM_NetworkTableScript(benchmark::State &state)
{
  Vm vm(TABLES);
  Sqrat::Object sink = vm.get("sink");
  Sqrat::Function build(vm.v, Sqrat::RootTable(vm.v).GetObject(), vm.get("build").GetObject());
  const Zenmo2DownloaderNetStatus st = sample_status();
  float v[7];
  int u[7];
  const long long counts[7] = {st.bytesWanted,      st.bytesDownloaded, st.peerDownloadSpeed + st.httpDownloadSpeed,
                               st.uploadSpeed,      st.bytesLeft,       st.peerDownloadSpeed,
                               st.httpDownloadSpeed};
  for (int i = 0; i < 7; i++) ScriptCbCalleeNetwork::calcSize(counts[i], v[i], u[i]);
  for (auto _ : state)
    build.Execute(sink, v[0], u[0], v[1], u[1], v[2], u[2], v[3], u[3], v[4], u[4], v[5], u[5], v[6], u[6], st.btPeers,
                  st.httpSeeds, int32_t(st.secondsLeft), int32_t(st.activeTime));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NetworkTableScript);
} // namespace

BENCHMARK_MAIN();
