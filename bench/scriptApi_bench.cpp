// Root-table API calls from a script loop of 10^6 calls: haveSSE41() (no argument) and isFullPath("/a/b") (one
// checked string) as registerApi binds them, against raw stack functions calling the same natives (their addresses
// read from the bound closures' user data) and against Lua 5.4 calling a C function over the same natives. The
// refused-type path (isFullPath(5), caught) is measured too. Each loop counts the engine heap allocations per call.
#include "script/scriptApi.h"

#include <benchmark/benchmark.h>
#include <lua.hpp>
#include <memory/kor_memBase.h>

#include <string.h>

namespace
{
constexpr int kCalls = 1000000;

bool (*haveSse41Native)() = nullptr;
bool (*isFullPathNative)(const char *) = nullptr;

// The native held by the user data of a bound root function.
template <class F> F boundNative(HSQUIRRELVM v, const char *name)
{
  F fn = nullptr;
  Sqrat::Object closure = Sqrat::RootTable(v).GetSlot(name);
  sq_pushobj(v, closure.GetObject());
  if (sq_getfreevariable(v, -1, 0))
  {
    SQUserPointer p = nullptr;
    if (SQ_SUCCEEDED(sq_getuserdata(v, -1, &p, nullptr))) memcpy(&fn, p, sizeof(fn));
    sq_poptop(v);
  }
  sq_poptop(v);
  return fn;
}

SQInteger rawHaveSse41(HSQUIRRELVM v)
{
  sq_pushbool(v, haveSse41Native());
  return 1;
}

SQInteger rawIsFullPath(HSQUIRRELVM v)
{
  const SQChar *s = nullptr;
  sq_getstring(v, 2, &s);
  sq_pushbool(v, isFullPathNative(s));
  return 1;
}

int luaHaveSse41(lua_State *L)
{
  lua_pushboolean(L, haveSse41Native());
  return 1;
}

int luaIsFullPath(lua_State *L)
{
  lua_pushboolean(L, isFullPathNative(luaL_checkstring(L, 1)));
  return 1;
}

// A machine with the API and the raw functions, running one loop script per benchmark.
struct Vm
{
  HSQUIRRELVM v = sq_open(1280);
  Vm()
  {
    registerApi(v);
    haveSse41Native = boundNative<bool (*)()>(v, "haveSSE41");
    isFullPathNative = boundNative<bool (*)(const char *)>(v, "isFullPath");
    Sqrat::RootTable(v)
        .SquirrelFunc("rawHaveSSE41", &rawHaveSse41, 1, ".")
        .SquirrelFunc("rawIsFullPath", &rawIsFullPath, 2, ".s");
  }
  ~Vm() { sq_close(v); }

  void run(benchmark::State &state, const char *body)
  {
    if (!haveSse41Native || !isFullPathNative)
    {
      state.SkipWithError("natives not found");
      return;
    }
    char src[256];
    snprintf(src, sizeof src, "local n = null\nfor (local i = 0; i < %d; i++) %s\nreturn n", kCalls, body);
    if (SQ_FAILED(sq_compile(v, src, SQInteger(strlen(src)), "bench", SQTrue)))
    {
      state.SkipWithError("compile");
      return;
    }
    size_t calls = 0, mallocs = 0;
    for (auto _ : state)
    {
      const size_t before = korvo_memory_stat::get_malloc_call_count();
      sq_push(v, -1);
      sq_pushroottable(v);
      if (SQ_FAILED(sq_call(v, 1, SQFalse, SQTrue))) state.SkipWithError("call");
      sq_poptop(v);
      mallocs += korvo_memory_stat::get_malloc_call_count() - before;
      calls += kCalls;
    }
    sq_poptop(v);
    state.counters["ns_per_call"] =
        benchmark::Counter(double(calls), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_call"] = double(mallocs) / double(calls);
  }
};

void runLua(benchmark::State &state, const char *body)
{
  Vm vm; // finds the natives
  lua_State *L = luaL_newstate();
  luaL_openlibs(L);
  lua_register(L, "haveSSE41", luaHaveSse41);
  lua_register(L, "isFullPath", luaIsFullPath);
  char src[160];
  snprintf(src, sizeof src, "local n = nil for i = 0, %d - 1 do %s end return n", kCalls, body);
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

void BM_BoundHaveSSE41(benchmark::State &state)
{
  Vm().run(state, "n = ::haveSSE41()");
}
void BM_RawStackHaveSSE41(benchmark::State &state)
{
  Vm().run(state, "n = ::rawHaveSSE41()");
}
void BM_LuaHaveSSE41(benchmark::State &state)
{
  runLua(state, "n = haveSSE41()");
}
void BM_BoundIsFullPath(benchmark::State &state)
{
  Vm().run(state, "n = ::isFullPath(\"/a/b\")");
}
void BM_RawStackIsFullPath(benchmark::State &state)
{
  Vm().run(state, "n = ::rawIsFullPath(\"/a/b\")");
}
void BM_LuaIsFullPath(benchmark::State &state)
{
  runLua(state, "n = isFullPath(\"/a/b\")");
}
// No goal: the kind check fails, raises and is caught each time.
void BM_BoundIsFullPathRefusedCaught(benchmark::State &state)
{
  Vm().run(state, "try { n = ::isFullPath(5) } catch (e) { n = e }");
}
} // namespace

BENCHMARK(BM_BoundHaveSSE41)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawStackHaveSSE41)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LuaHaveSSE41)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoundIsFullPath)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawStackIsFullPath)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LuaIsFullPath)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoundIsFullPathRefusedCaught)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
