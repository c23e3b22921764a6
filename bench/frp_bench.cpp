// Script observables against their baselines in one run: the deferred update of layered graphs (10^3, 10^4 and
// 10^5 nodes) against direct calls of the same compute functions and a plain pass over the pool, the order rebuild,
// an immediate set against a direct call of its subscriber, Computed construction against a three-slot table, and
// creating and collecting 10^5 observables against 10^5 plain script instances. Ratios are reported as "x_base".
#include <tarsel/frp/computedValue.h>
#include <tarsel/frp/frp.h>
#include <tarsel/frp/observablesGraph.h>

#include <sqmodules.h>
#include <sqrat.h>
#include <sqstdaux.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0)
{
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A native watcher that makes a Computed used without any subscriber call.
struct NullWatcher : sqfrp::IStateWatcher
{
  bool onSourceObservableChanged() override { return true; }
  void onObservableRelease(sqfrp::BaseObservable *) override {}
  Sqrat::Object dbgGetWatcherScriptInstance() override { return Sqrat::Object(); }
  sqfrp::ComputedValue *getComputed() override { return nullptr; }
};

void print_error(HSQUIRRELVM, const SQChar *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  vfprintf(stderr, fmt, args);
  va_end(args);
}

// A VM with module "frp" in the root slot "frp", and its graph.
struct Host
{
  HSQUIRRELVM v = sq_open(1024);
  SqModulesFolderAccess access{{"."}};
  std::unique_ptr<SqModules> modules;
  std::unique_ptr<sqfrp::ObservablesGraph> graph;

  Host()
  {
    sq_setprintfunc(v, print_error, print_error);
    sqstd_seterrorhandlers(v);
    modules = std::make_unique<SqModules>(v, &access);
    sqfrp::bind_frp_classes(modules.get());
    graph = std::make_unique<sqfrp::ObservablesGraph>(v, "bench", 1024);
    for (auto &[name, exports] : modules->nativeModules)
      if (name == "frp") Sqrat::RootTable(v).SetValue("frp", exports);
  }
  ~Host()
  {
    graph->shutdown(true);
    modules.reset();
    sq_collectgarbage(v);
    sq_close(v);
  }
  // Compiles and runs source; false (reported) on failure.
  bool run(const std::string &source)
  {
    const SQInteger top = sq_gettop(v);
    sq_pushroottable(v);
    HSQOBJECT root;
    sq_getstackobj(v, -1, &root);
    bool ok = SQ_SUCCEEDED(sq_compile(v, source.c_str(), SQInteger(source.size()), "bench.nut", SQTrue, &root));
    if (ok)
    {
      sq_pushroottable(v);
      ok = SQ_SUCCEEDED(sq_call(v, 1, SQFalse, SQTrue));
    }
    sq_settop(v, top);
    if (!ok) fprintf(stderr, "script failed\n");
    return ok;
  }
  // Seconds of one call of the root function name with the integer argument n.
  double timeCall(const char *name, SQInteger n)
  {
    const SQInteger top = sq_gettop(v);
    sq_pushroottable(v);
    sq_pushstring(v, name, -1);
    sq_get(v, -2);
    sq_pushroottable(v);
    sq_pushinteger(v, n);
    const Clock::time_point t0 = Clock::now();
    const bool ok = SQ_SUCCEEDED(sq_call(v, 2, SQFalse, SQTrue));
    const double t = seconds_since(t0);
    sq_settop(v, top);
    return ok ? t : -1;
  }
  template <class C = sqfrp::ComputedValue> C *native(const char *rootArray, int i)
  {
    const SQInteger top = sq_gettop(v);
    sq_pushroottable(v);
    sq_pushstring(v, rootArray, -1);
    sq_get(v, -2);
    sq_pushinteger(v, i);
    sq_get(v, -2);
    C *p = Sqrat::ClassType<C>::GetInstance(v, -1);
    sq_settop(v, top);
    return p;
  }
};

// A layered graph: `width` Watched values, then layers of `width` Computed values, each adding its own node of the
// layer before and that layer's first node, so a set of the first Watched reaches all of them.
const char *layers_script = R"(
::ws <- []
::cs <- []
::fns <- []
let mk = @(a, b) @() a.get() + b.get()
::build <- function(width, layers) {
  for (local i = 0; i < width; i++) ::ws.append(frp.Watched(i))
  local prev = ::ws
  for (local k = 0; k < layers; k++) {
    let layer = []
    foreach (i, p in prev) {
      let f = mk(p, prev[0])
      ::fns.append(f)
      layer.append(frp.Computed(f))
    }
    ::cs.extend(layer)
    prev = layer
  }
}
::callAll <- function(n) { foreach (f in ::fns) f() }
::bump <- function(n) { ::ws[0].set(n) }
)";

void BM_DeferredUpdate(benchmark::State &state)
{
  const int nodes = int(state.range(0));
  const int width = nodes / 100;
  const int layers = 99;
  const int computed = width * layers;
  double update = 0, direct = 0, idle = 0, plain = 0, rebuild = 0;
  for (auto _ : state)
  {
    Host h;
    if (!h.run(layers_script) || !h.run("::build(" + std::to_string(width) + ", " + std::to_string(layers) + ")"))
    {
      state.SkipWithError("build failed");
      return;
    }
    std::vector<NullWatcher> users(width);
    for (int i = 0; i < width; i++) h.native("cs", computed - width + i)->subscribeWatcher(&users[i]);
    String e;
    h.graph->updateDeferred(e); // the first update orders the graph
    double bestUpdate = 1e9, bestDirect = 1e9, bestIdle = 1e9, bestPlain = 1e9, bestRebuild = 1e9;
    for (int r = 0; r < 5; r++)
    {
      h.timeCall("bump", 1000 + r);
      const Clock::time_point t0 = Clock::now();
      h.graph->updateDeferred(e);
      bestUpdate = std::min(bestUpdate, seconds_since(t0));
      bestDirect = std::min(bestDirect, h.timeCall("callAll", 0));
      const Clock::time_point t1 = Clock::now();
      h.graph->updateDeferred(e);
      bestIdle = std::min(bestIdle, seconds_since(t1));
      // The same passes as an idle update makes (marking, two spreads, begin, end, clearing): a flag word each.
      const Clock::time_point t2 = Clock::now();
      for (int pass = 0; pass < 6; pass++)
        for (sqfrp::ComputedValue *c = h.graph->computedHead; c; c = c->listNext)
        {
          benchmark::DoNotOptimize(c->flags);
          c->flags &= ~sqfrp::BaseObservable::MARKED_FOR_RECALC;
        }
      bestPlain = std::min(bestPlain, seconds_since(t2));
      // One observable added: the next update orders the graph again.
      auto *extra = h.graph->allocScriptValueObservable();
      const Clock::time_point t3 = Clock::now();
      h.graph->updateDeferred(e);
      bestRebuild = std::min(bestRebuild, seconds_since(t3) - bestIdle);
      delete extra;
      h.graph->updateDeferred(e);
    }
    for (int i = 0; i < width; i++) h.native("cs", computed - width + i)->unsubscribeWatcher(&users[i]);
    update = bestUpdate, direct = bestDirect, idle = bestIdle, plain = bestPlain, rebuild = bestRebuild;
  }
  state.counters["graph_ns_per_computed"] = (update - direct) * 1e9 / computed;
  state.counters["idle_update_us"] = idle * 1e6;
  state.counters["idle_x_base"] = idle / plain;
  state.counters["rebuild_ms"] = rebuild * 1e3;
  state.counters["update_ms"] = update * 1e3;
}
BENCHMARK(BM_DeferredUpdate)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

const char *calls_script = R"(
frp.set_default_deferred(false, false)
::w <- frp.Watched(0)
local sink = 0
::sub <- function(v) { sink = v }
::w.subscribe(::sub)
::viaSet <- function(n) { let w = ::w; for (local i = 1; i <= n; i++) w.set(i) }
::viaCall <- function(n) { let f = ::sub; for (local i = 1; i <= n; i++) f(i) }
let a = frp.Watched(1), b = frp.Watched(2), c = frp.Watched(3)
// A live Computed keeps a chunk of the pool, as in a running program.
::anchor <- frp.Computed(@() a.get())
::makeComputed <- function(n) { for (local i = 0; i < n; i++) frp.Computed(@() a.get() + b.get() + c.get()) }
::makeTable <- function(n) { for (local i = 0; i < n; i++) { let t = {x = a, y = b, z = c} } }
class Plain { x = 1; y = 2; z = 3 }
::keep <- null
::makeObservables <- function(n) {
  let all = []
  for (local i = 0; i < n / 2; i++) { let w = frp.Watched(i); all.append(w); all.append(frp.Computed(@() w.get())) }
  ::keep = all
}
::makePlain <- function(n) { let all = []; for (local i = 0; i < n; i++) all.append(Plain()); ::keep = all }
)";

// Best of five of a: its time, its ratio to b's best.
void pair(benchmark::State &state, Host &h, const char *a, const char *b, SQInteger n, const char *name,
          bool collect = false)
{
  double bestA = 1e9, bestB = 1e9;
  for (int r = 0; r < 5; r++)
  {
    double ta = h.timeCall(a, n);
    if (collect)
    {
      const Clock::time_point t0 = Clock::now();
      h.run("::keep = null");
      sq_collectgarbage(h.v);
      ta += seconds_since(t0);
    }
    double tb = h.timeCall(b, n);
    if (collect)
    {
      const Clock::time_point t0 = Clock::now();
      h.run("::keep = null");
      sq_collectgarbage(h.v);
      tb += seconds_since(t0);
    }
    bestA = std::min(bestA, ta);
    bestB = std::min(bestB, tb);
  }
  state.counters[std::string(name) + "_ns"] = bestA * 1e9 / double(n);
  state.counters[std::string(name) + "_x_base"] = bestA / bestB;
}

void BM_ScriptSurface(benchmark::State &state)
{
  for (auto _ : state)
  {
    Host h;
    if (!h.run(calls_script))
    {
      state.SkipWithError("script failed");
      return;
    }
    pair(state, h, "viaSet", "viaCall", 1000000, "immediate_set");
    pair(state, h, "makeComputed", "makeTable", 100000, "computed_ctor");
    pair(state, h, "makeObservables", "makePlain", 100000, "create_collect", true);
  }
}
BENCHMARK(BM_ScriptSurface)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
