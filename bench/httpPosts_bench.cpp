// objectToJsonString of a flat table of 1000 text slots, 10^4 times, against python3's
// json.dumps(sort_keys=True, separators=(",", ":")) of the same dictionary of texts, timed inside python.
#include "script/httpPosts.h"

#include <benchmark/benchmark.h>
#include <sqstdaux.h>

#include <cstdio>
#include <string>

namespace
{
// Serialises the same table of kSlots texts kRuns times in both benchmarks, once from a script
// table in this process and once in a python3 child that times its own loop. Both report the
// output length as "bytes", so the two results can be compared for size.
constexpr int kSlots = 1000;
constexpr int kRuns = 10000;

std::string key(int i)
{
  // 7919 shares no factor with 100000, so the keys are distinct, yet they arrive out of order: i =
  // 1 gives key7919 and i = 13 gives key2947.
  return "key" + std::to_string((i * 7919) % 100000);
}

std::string value(int i)
{
  return "value " + std::to_string(i) + " of the table";
}

void BM_objectToJsonString_1000_slots_x10k(benchmark::State &state)
{
  HSQUIRRELVM vm = sq_open(1024);
  sq_newtable(vm);
  for (int i = 0; i < kSlots; i++)
  {
    const std::string k = key(i), v = value(i);
    sq_pushstring(vm, k.c_str(), SQInteger(k.size()));
    sq_pushstring(vm, v.c_str(), SQInteger(v.size()));
    sq_newslot(vm, -3, SQFalse);
  }
  HSQOBJECT table;
  sq_getstackobj(vm, -1, &table);
  // The extra reference keeps the table alive once it is popped from the stack.
  sq_addref(vm, &table);
  sq_poptop(vm);
  size_t bytes = 0;
  {
    // The inner scope destroys this object, and the reference it holds, before the VM is closed.
    const Sqrat::Object object(table, vm);
    for (auto _ : state)
      for (int r = 0; r < kRuns; r++)
      {
        // A new string on each run, so growing the output is part of the time.
        std::string out;
        objectToJsonString(object, out);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
      }
  }
  state.counters["bytes"] = double(bytes);
  sq_release(vm, &table);
  sq_close(vm);
}
BENCHMARK(BM_objectToJsonString_1000_slots_x10k)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_python_json_dumps_1000_slots_x10k(benchmark::State &state)
{
  // The script sits inside double quotes for the shell, so the Python code uses single quotes
  // only. Its key and value texts must stay the same as those of key() and value().
  const std::string cmd = "/usr/bin/python3 -c \"\n"
                          "import json, time\n"
                          "d = {'key%d' % ((i * 7919) % 100000): 'value %d of the table' % i for i in range(" +
                          std::to_string(kSlots) +
                          ")}\n"
                          "t = time.perf_counter()\n"
                          "for _ in range(" +
                          std::to_string(kRuns) +
                          "): s = json.dumps(d, sort_keys=True, separators=(',', ':'))\n"
                          "print(time.perf_counter() - t, len(s))\n\"";
  for (auto _ : state)
  {
    FILE *p = popen(cmd.c_str(), "r");
    double seconds = 0;
    long bytes = 0;
    if (!p || fscanf(p, "%lf %ld", &seconds, &bytes) != 2) state.SkipWithError("python3 failed");
    if (p) pclose(p);
    // Reports Python's own figure for all kRuns calls, which leaves out starting the interpreter
    // and building the dictionary.
    state.SetIterationTime(seconds);
    state.counters["bytes"] = double(bytes);
  }
}
BENCHMARK(BM_python_json_dumps_1000_slots_x10k)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
