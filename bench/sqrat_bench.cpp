// Bound native calls from a script loop of 10^7 calls: a bound free function int(int, int) and a bound member
// float(const char*) against the same work as raw stack functions and against Lua 5.4 calling the same C function;
// PushNativeInstance of a pointer already pushed against a table lookup. Each loop also counts the engine heap
// allocations per call.
#include <sqrat.h>

#include <benchmark/benchmark.h>
#include <lua.hpp>
#include <memory/kor_memBase.h>

#include <string.h>

namespace
{
constexpr int kCalls = 10000000;

int add(int a, int b)
{
  return a + b;
}

// The scale is read through the object, so a call must reach the right instance to give its
// result: len("abc") is 3 * 0.5 = 1.5.
struct Meter
{
  float scale = 0.5f;
  float len(const char *s) { return float(strlen(s)) * scale; }
};

// Slot 1 holds the call's this, so the arguments start at 2. The ".ii" mask given at registration
// has already checked both for integers.
SQInteger raw_add(HSQUIRRELVM v)
{
  SQInteger a, b;
  sq_getinteger(v, 2, &a);
  sq_getinteger(v, 3, &b);
  sq_pushinteger(v, add(int(a), int(b)));
  return 1;
}

SQInteger raw_len(HSQUIRRELVM v)
{
  SQUserPointer up = nullptr;
  // The null type tag asks for no class check, so this must run on an instance made by Sqrat: the
  // cast below reads the user pointer as Sqrat's wrapper and takes the Meter from its ptr.
  if (SQ_FAILED(sq_getinstanceup(v, 1, &up, nullptr)) || !up) return sq_throwerror(v, "no instance");
  const SQChar *s;
  sq_getstring(v, 2, &s);
  sq_pushfloat(v, static_cast<Meter *>(static_cast<Sqrat::InstancePtrAndMap *>(up)->ptr)->len(s));
  return 1;
}

int lua_add(lua_State *L)
{
  lua_pushinteger(L, add(int(lua_tointeger(L, 1)), int(lua_tointeger(L, 2))));
  return 1;
}

// A VM with the bound and raw functions and classes, and a compiled loop script.
struct Vm
{
  HSQUIRRELVM v = sq_open(1024);
  // The script's "meter" wraps the address of this member; the destructor's body closes the VM
  // before the member goes away.
  Meter meter;
  Vm()
  {
    Sqrat::RootTable root(v);
    root.Func("add", &add).SquirrelFunc("raw_add", &raw_add, 3, ".ii");
    Sqrat::Class<Meter> cls(v, "Meter");
    cls.Func("len", &Meter::len).SquirrelFunc("raw_len", &raw_len, 2, "xs");
    root.Bind("Meter", cls);
    // Leaves the instance on the stack top, where the next line reads it at -1; the pop then
    // balances the stack.
    Sqrat::ClassType<Meter>::PushNativeInstance(v, &meter);
    root.SetValue("meter", Sqrat::Var<Sqrat::Object>(v, -1).value);
    sq_poptop(v);
  }
  ~Vm() { sq_close(v); }
  // Pastes body into the loop, so "add(i, 2)" runs as n = add(i, 2), and compiles it once, outside
  // the timing and the allocation count.
  void run(benchmark::State &state, const char *body)
  {
    char src[256];
    snprintf(src, sizeof src, "local n = 0\nfor (local i = 0; i < %d; i++) n = %s\nreturn n", kCalls, body);
    Sqrat::RootTable root(v);
    if (SQ_FAILED(sq_compile(v, src, SQInteger(strlen(src)), "bench", SQTrue, &root.GetObject())))
    {
      state.SkipWithError("compile");
      return;
    }
    size_t calls = 0, mallocs = 0;
    for (auto _ : state)
    {
      size_t before = korvo_memory_stat::get_malloc_call_count();
      // sq_call pops the arguments but not the closure, so each pass calls a copy and drops it,
      // keeping the compiled one for the next pass.
      sq_push(v, -1);
      sq_pushroottable(v);
      if (SQ_FAILED(sq_call(v, 1, SQFalse, SQTrue))) state.SkipWithError("call");
      sq_poptop(v);
      mallocs += korvo_memory_stat::get_malloc_call_count() - before;
      calls += kCalls;
    }
    sq_poptop(v);
    // Calls per second, inverted, is a value in seconds: 10^7 calls in 0.5 s give 5e-8, printed as
    // 50n.
    state.counters["ns_per_call"] =
        benchmark::Counter(double(calls), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_call"] = double(mallocs) / double(calls);
  }
};

void BM_BoundFreeIntIntInt(benchmark::State &state)
{
  Vm().run(state, "add(i, 2)");
}
void BM_RawStackFreeIntIntInt(benchmark::State &state)
{
  Vm().run(state, "raw_add(i, 2)");
}
void BM_BoundMemberFloatText(benchmark::State &state)
{
  Vm().run(state, "meter.len(\"abc\")");
}
void BM_RawStackMemberFloatText(benchmark::State &state)
{
  Vm().run(state, "meter.raw_len(\"abc\")");
}

void BM_LuaCallsTheSameCFunction(benchmark::State &state)
{
  lua_State *L = luaL_newstate();
  luaL_openlibs(L);
  lua_register(L, "add", lua_add);
  char src[128];
  // Lua's upper bound is inclusive, hence the "- 1" for the same number of calls. Here add is a
  // global, so each call also pays for its lookup.
  snprintf(src, sizeof src, "local n = 0 for i = 0, %d - 1 do n = add(i, 2) end return n", kCalls);
  if (luaL_loadstring(L, src) != LUA_OK) state.SkipWithError("load");
  size_t calls = 0;
  for (auto _ : state)
  {
    lua_pushvalue(L, -1);
    if (lua_pcall(L, 0, 1, 0) != LUA_OK) state.SkipWithError("call");
    lua_pop(L, 1);
    calls += kCalls;
  }
  lua_close(L);
  state.counters["ns_per_call"] =
      benchmark::Counter(double(calls), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PushNativeInstanceAgain(benchmark::State &state)
{
  // The constructor has pushed this pointer once and the root table still holds the instance, so
  // even the first timed push is a repeat.
  Vm vm;
  for (auto _ : state)
  {
    Sqrat::ClassType<Meter>::PushNativeInstance(vm.v, &vm.meter);
    sq_poptop(vm.v);
  }
}
void BM_ScriptTableLookup(benchmark::State &state)
{
  Vm vm;
  Sqrat::RootTable root(vm.v);
  for (auto _ : state)
  {
    sq_pushobj(vm.v, root.GetObject());
    sq_pushstring(vm.v, "meter", 5);
    // Replaces the key with the value found, so the table and the value are the two slots popped
    // next.
    sq_rawget(vm.v, -2);
    sq_pop(vm.v, 2);
  }
}
} // namespace

// One iteration is enough here, as it already holds 10^7 calls; the two short benchmarks at the
// end let the library choose the count.
BENCHMARK(BM_BoundFreeIntIntInt)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawStackFreeIntIntInt)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LuaCallsTheSameCFunction)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoundMemberFloatText)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawStackMemberFloatText)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PushNativeInstanceAgain);
BENCHMARK(BM_ScriptTableLookup);
BENCHMARK_MAIN();
