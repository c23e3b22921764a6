// 10^6 string-key inserts then lookups: the script VM's table against std::unordered_map and against a Lua 5.4
// table doing the same in a lua5.4 process (timed inside that process). Ends with the time ratios; the goal is
// a VM table no slower than Lua's.
#include <sqstate.h>
#include <sqtable.h>
#include <sqvm.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace
{
constexpr int N = 1000000;

std::vector<std::string> make_keys()
{
  std::vector<std::string> keys;
  keys.reserve(N);
  char buf[32];
  for (int i = 1; i <= N; i++)
  {
    snprintf(buf, sizeof(buf), "key%07d", i);
    keys.push_back(buf);
  }
  return keys;
}

std::map<std::string, double> seconds_per_run;

void bm_sqtable(benchmark::State &st)
{
  HSQUIRRELVM v = sq_open(0);
  std::vector<SQObjectPtr> keys;
  for (const std::string &k : make_keys()) keys.push_back(SQObjectPtr(v, k.c_str(), SQInteger(k.size())));
  for (auto _ : st)
  {
    SQObjectPtr t(SQTable::Create(v->_sharedstate, 0));
    SQTable *tab = _table(t);
    for (int i = 0; i < N; i++) tab->NewSlot(keys[size_t(i)], SQObjectPtr(SQInteger(i + 1)));
    SQInteger sum = 0;
    SQObjectPtr val;
    for (int i = 0; i < N; i++)
    {
      tab->Get(keys[size_t(i)], val);
      sum += _integer(val);
    }
    benchmark::DoNotOptimize(sum);
  }
  keys.clear();
  sq_close(v);
}

void bm_unordered_map(benchmark::State &st)
{
  std::vector<std::string> keys = make_keys();
  for (auto _ : st)
  {
    std::unordered_map<std::string, int64_t> m;
    for (int i = 0; i < N; i++) m[keys[size_t(i)]] = i + 1;
    int64_t sum = 0;
    for (int i = 0; i < N; i++) sum += m.find(keys[size_t(i)])->second;
    benchmark::DoNotOptimize(sum);
  }
}

// The same work in Lua; the process prints the seconds its inserts and lookups took.
const char *LUA_SCRIPT = R"(
local n = 1000000
local keys = {}
for i = 1, n do keys[i] = string.format("key%07d", i) end
local t0 = os.clock()
local t = {}
for i = 1, n do t[keys[i]] = i end
local s = 0
for i = 1, n do s = s + t[keys[i]] end
local t1 = os.clock()
io.write(string.format("%.9f %d\n", t1 - t0, s))
)";

void bm_lua54(benchmark::State &st)
{
  std::string cmd = std::string("lua5.4 -e '") + LUA_SCRIPT + "'";
  for (auto _ : st)
  {
    FILE *p = popen(cmd.c_str(), "r");
    double secs = -1;
    long long sum = 0;
    if (!p || fscanf(p, "%lf %lld", &secs, &sum) != 2 || secs < 0)
    {
      if (p) pclose(p);
      st.SkipWithError("lua5.4 did not run (./dev.sh bench installs it)");
      return;
    }
    pclose(p);
    st.SetIterationTime(secs);
  }
}

// Keeps each benchmark's real time per iteration for the closing table.
class Collector : public benchmark::ConsoleReporter
{
public:
  void ReportRuns(const std::vector<Run> &runs) override
  {
    for (const Run &r : runs)
      if (!r.error_occurred && r.iterations)
        seconds_per_run[r.benchmark_name()] = r.GetAdjustedRealTime() / 1e3; // reported in milliseconds
    ConsoleReporter::ReportRuns(runs);
  }
};
} // namespace

BENCHMARK(bm_sqtable)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(bm_unordered_map)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(bm_lua54)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

int main(int argc, char **argv)
{
  benchmark::Initialize(&argc, argv);
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto get = [](const char *prefix)
  {
    for (auto &[name, secs] : seconds_per_run)
      if (name.rfind(prefix, 0) == 0 && secs > 0) return secs;
    return 0.0;
  };
  double sq = get("bm_sqtable"), um = get("bm_unordered_map"), lua = get("bm_lua54");
  if (sq > 0)
  {
    printf("\n10^6 string keys, inserts then lookups, time relative to the VM table:\n");
    if (um > 0) printf("  std::unordered_map  %.2fx\n", um / sq);
    if (lua > 0) printf("  lua5.4 table        %.2fx  (goal: at least 1.00x)\n", lua / sq);
  }
  benchmark::Shutdown();
  return 0;
}
