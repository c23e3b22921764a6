// korvo.math and korvo.random from script loops, against the same work on script tables in the same VM and against
// Lua 5.4 (tables, or a userdata whose metatable has C functions), with native C++ floors; each script loop also
// counts the engine heap blocks each kept result holds.
#include <bindTarselEx/catmullRomSpline.h>
#include <bindTarselEx/korvoMathFuncs.h>
#include <bindTarselEx/sqRandom.h>
#include <bindTarselEx/sqratKorvoMath.h>
#include <sqmodules.h>
#include <sqrat.h>

#include <benchmark/benchmark.h>
#include <lua.hpp>
#include <memory/kor_memBase.h>

#include <math.h>
#include <memory>
#include <string.h>
#include <string>
#include <vector>

namespace
{
// Operations per timed pass unless a benchmark passes its own count. The spline benchmarks scale i
// by 1e-6, so this value makes their parameter run from 0 to 0.999999.
constexpr int kLoop = 1000000;

// A VM with korvo.math as ::M, korvo.random as ::R and a native function returning a Point3.
struct Vm
{
  // Member order matters: modules is built from v and keeps to the address of access, so both must
  // be initialised before it.
  HSQUIRRELVM v = sq_open(1024);
  SqModulesFolderAccess access{{"/nonexistent"}};
  std::unique_ptr<SqModules> modules = std::make_unique<SqModules>(v, &access);
  Vm()
  {
    bindtarsel::sqrat_bind_korvo_math(modules.get());
    bindtarsel::register_random(modules.get());
    Sqrat::RootTable root(v);
    // The two bind calls above must come first, because this loop picks their exports out of
    // nativeModules by name. The setup text then reads them as ::M and ::R.
    for (const auto &[name, exports] : modules->nativeModules)
    {
      if (name == "korvo.math") root.SetValue("M", exports);
      if (name == "korvo.random") root.SetValue("R", exports);
    }
    root.Func("get_point", []() { return Point3{1, 2, 3}; });
  }
  ~Vm()
  {
    // Members are destroyed after this body ends, so without the explicit reset the modules would
    // be torn down against a VM that is already closed.
    modules.reset();
    sq_close(v);
  }

  // Runs setup once, then body `count` times per benchmark iteration.
  void run(benchmark::State &state, const std::string &setup, const std::string &body, int count = kLoop)
  {
    // The chunk runs setup and returns a closure, so setup's locals reach the loop as captured
    // variables. The script loop has no braces, so body must be a single statement; it may use i
    // and should assign r to return something.
    std::string src = setup + "\nreturn function() {\n  local r = null\n  for (local i = 0; i < " +
                      std::to_string(count) + "; i++)\n    " + body + "\n  return r\n}\n";
    Sqrat::RootTable root(v);
    if (SQ_FAILED(sq_compile(v, src.c_str(), SQInteger(src.size()), "bench", SQTrue, &root.GetObject())))
    {
      state.SkipWithError("compile");
      return;
    }
    // The root table is pushed as the call's `this`, the one argument counted. The call leaves the
    // loop function on top of the stack, where the timed loop expects it.
    sq_pushroottable(v);
    if (SQ_FAILED(sq_call(v, 1, SQTrue, SQTrue)))
    {
      state.SkipWithError("setup");
      return;
    }
    size_t iterations = 0;
    for (auto _ : state)
    {
      // Each pass calls a copy of the loop function. The call asks for no return value and leaves
      // the callee in place, so one poptop restores the stack for the next pass.
      sq_push(v, -1);
      sq_pushroottable(v);
      if (SQ_FAILED(sq_call(v, 1, SQFalse, SQTrue))) state.SkipWithError("call");
      sq_poptop(v);
      iterations += size_t(count);
    }
    // Drops the loop function and what it captured before the block count below builds its own
    // copy of the setup.
    sq_settop(v, 0);
    // An inverted rate is seconds per operation: 1000000 operations in 0.05 s give 5e-8, which the
    // console prints as 50n.
    state.counters["ns_per_op"] =
        benchmark::Counter(double(iterations), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Tests whether body starts with "r = " and passes on the expression after it. "r = a + b" is
    // counted as "a + b", while "p.x = i" yields no result to keep and gets no counter.
    if (body.rfind("r = ", 0) == 0) state.counters["blocks_per_result"] = blocks_per_result(setup, body.substr(4));
  }

  // Engine heap blocks that stay allocated per result while 1000 results are kept (the VM's own included).
  double blocks_per_result(const std::string &setup, const std::string &expr)
  {
    std::string src = setup + "\nreturn function() {\n  let keep = array(1000)\n  for (local i = 0; i < 1000; i++)\n" +
                      "    keep[i] = " + expr + "\n  return keep\n}\n";
    Sqrat::RootTable root(v);
    // A compile or run failure returns -1, which then shows up as the counter's value and cannot
    // be mistaken for a real count of kept blocks.
    if (SQ_FAILED(sq_compile(v, src.c_str(), SQInteger(src.size()), "keep", SQTrue, &root.GetObject()))) return -1;
    sq_pushroottable(v);
    if (SQ_FAILED(sq_call(v, 1, SQTrue, SQTrue))) return -1;
    // Taken after the setup has run, so the vectors, tables and spline it creates are in both
    // counts and cancel out.
    size_t before = korvo_memory_stat::get_memchunk_count();
    sq_pushroottable(v);
    // The returned array stays on the stack and keeps all 1000 results alive until the second
    // count; clearing the stack earlier would let them be freed. The array's own blocks are
    // included, so 1002 new blocks read as 1.002.
    if (SQ_FAILED(sq_call(v, 1, SQTrue, SQTrue))) return -1;
    size_t after = korvo_memory_stat::get_memchunk_count();
    sq_settop(v, 0);
    return (double(after) - double(before)) / 1000.0;
  }
};

// Lua 5.4 with the C peers: point(): a table with a metatable; a userdata point with C __index/__newindex/length.
int lua_point(lua_State *L)
{
  // Room for three named fields is reserved up front, so the setfield calls below need not grow
  // the table.
  lua_createtable(L, 0, 3);
  lua_pushnumber(L, 1);
  lua_setfield(L, -2, "x");
  lua_pushnumber(L, 2);
  lua_setfield(L, -2, "y");
  lua_pushnumber(L, 3);
  lua_setfield(L, -2, "z");
  // Relies on run_lua having registered "Pt" already. The metatable is empty and gives the copying
  // benchmark something to carry over.
  luaL_setmetatable(L, "Pt");
  return 1;
}
// Reached through lua_ud_index, which hands this function out for the key "length"; up:length()
// then passes the userdata as argument 1. Any other type raises a Lua error in checkudata.
int lua_ud_length(lua_State *L)
{
  Point3 *p = static_cast<Point3 *>(luaL_checkudata(L, 1, "UdPoint"));
  lua_pushnumber(L, korvo_math::length(*p));
  return 1;
}
int lua_ud_index(lua_State *L)
{
  Point3 *p = static_cast<Point3 *>(luaL_checkudata(L, 1, "UdPoint"));
  const char *k = lua_tostring(L, 2);
  // Accepts exactly one character from x to z: "y" passes, while "" and "xy" fail. k is null when
  // the key is neither a string nor a number.
  if (k && k[0] && !k[1] && k[0] >= 'x' && k[0] <= 'z')
  {
    lua_pushnumber(L, k[0] == 'x' ? p->x : k[0] == 'y' ? p->y : p->z);
    return 1;
  }
  if (k && strcmp(k, "length") == 0)
  {
    // A C function without upvalues is a plain value in Lua 5.4, so looking up the method
    // allocates nothing.
    lua_pushcfunction(L, lua_ud_length);
    return 1;
  }
  // Returning no values makes the read evaluate to nil.
  return 0;
}
int lua_ud_newindex(lua_State *L)
{
  Point3 *p = static_cast<Point3 *>(luaL_checkudata(L, 1, "UdPoint"));
  const char *k = lua_tostring(L, 2);
  // Lua numbers are narrowed to float here. The write benchmark stores integers up to 999999,
  // which a float holds exactly.
  float v = float(luaL_checknumber(L, 3));
  if (k && k[0] == 'x') p->x = v;
  if (k && k[0] == 'y') p->y = v;
  if (k && k[0] == 'z') p->z = v;
  return 0;
}

// Lua counterpart of Vm::run, with a fresh state per benchmark. Here body sits between do and end,
// so it may hold several statements.
void run_lua(benchmark::State &state, const std::string &setup, const std::string &body, int count = kLoop)
{
  lua_State *L = luaL_newstate();
  luaL_openlibs(L);
  luaL_newmetatable(L, "Pt");
  lua_pop(L, 1);
  lua_register(L, "get_point", lua_point);
  luaL_newmetatable(L, "UdPoint");
  lua_pushcfunction(L, lua_ud_index);
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, lua_ud_newindex);
  lua_setfield(L, -2, "__newindex");
  lua_pop(L, 1);
  // Lua owns this memory, and the global "up" keeps it reachable until lua_close.
  Point3 *ud = static_cast<Point3 *>(lua_newuserdatauv(L, sizeof(Point3), 0));
  *ud = {1, 2, 3};
  luaL_setmetatable(L, "UdPoint");
  lua_setglobal(L, "up");
  // Lua's for includes its upper bound, hence count - 1: a count of 1000000 runs i from 0 to
  // 999999, the same values as the script loop.
  std::string src = setup + "\nreturn function()\n  local r\n  for i = 0, " + std::to_string(count - 1) + " do\n    " +
                    body + "\n  end\n  return r\nend\n";
  // After SkipWithError the timed loop below runs zero times, so a chunk that failed to load is
  // never called.
  if (luaL_loadstring(L, src.c_str()) != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) state.SkipWithError("load");
  size_t iterations = 0;
  for (auto _ : state)
  {
    // pcall consumes the function it calls, so a copy is pushed. It leaves either the result or an
    // error message, and the single pop balances both.
    lua_pushvalue(L, -1);
    if (lua_pcall(L, 0, 1, 0) != LUA_OK) state.SkipWithError("call");
    lua_pop(L, 1);
    iterations += size_t(count);
  }
  lua_close(L);
  state.counters["ns_per_op"] =
      benchmark::Counter(double(iterations), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Run once per script benchmark, outside the timed loop. The tables ta and tb hold the same values
// as a and b, so table and native versions add equal numbers. The spline gets 1000 points as a
// flat list of pairs; k = 8 adds 8.0, 1.0.
const char *kMath = "let {Point3, TMatrix, Quat, CatmullRomSplineBuilder2D} = ::M\n"
                    "let {quat_to_euler, make_tm_axis} = ::M\nlet {rnd, frnd} = ::R\n"
                    "let a = Point3(1, 2, 3), b = Point3(3, 4, 5), p = Point3(3, 4, 12)\n"
                    "let m = make_tm_axis(Point3(1, 2, 3), 0.7)\nm[3] = Point3(1, 2, 3)\n"
                    "let q = Quat(0.1, 0.2, 0.3, 0.927)\n"
                    "let ta = {x = 1.0, y = 2.0, z = 3.0}, tb = {x = 3.0, y = 4.0, z = 5.0}\n"
                    "let tm = {c0 = {x = 1.0, y = 0.0, z = 0.0}, c1 = {x = 0.0, y = 1.0, z = 0.0},\n"
                    "  c2 = {x = 0.0, y = 0.0, z = 1.0}, c3 = {x = 1.0, y = 2.0, z = 3.0}}\n"
                    "let pts = []\nfor (local k = 0; k < 1000; k++) pts.extend([k * 1.0, (k % 7) * 1.0])\n"
                    "let spline = CatmullRomSplineBuilder2D()\nspline.build(pts)\n";
// Locals here become upvalues of the timed function, so the math functions are reached without a
// lookup in the math table on each call. q and axis match the script's q and a.
const char *kLua = "local ta, tb = {x = 1.0, y = 2.0, z = 3.0}, {x = 3.0, y = 4.0, z = 5.0}\n"
                   "local tm = {c0 = {x = 1.0, y = 0.0, z = 0.0}, c1 = {x = 0.0, y = 1.0, z = 0.0},\n"
                   "  c2 = {x = 0.0, y = 0.0, z = 1.0}, c3 = {x = 1.0, y = 2.0, z = 3.0}}\n"
                   "local q = {x = 0.1, y = 0.2, z = 0.3, w = 0.927}\n"
                   "local sqrt, sin, cos, atan, asin = math.sqrt, math.sin, math.cos, math.atan, math.asin\n"
                   "local random = math.random\nlocal axis = {x = 1.0, y = 2.0, z = 3.0}\n";

// Issue figures: copy on push and clone.
void BM_ScriptNativePoint3ReturnAndClone(benchmark::State &s)
{
  // The Vm is a temporary that lives until run returns, so every benchmark starts from a fresh VM.
  // Only the clone is kept in r.
  Vm().run(s, kMath, "r = clone get_point()");
}
void BM_LuaCFunctionTableAndCopy(benchmark::State &s)
{
  run_lua(s, kLua, "local t = get_point() r = setmetatable({x = t.x, y = t.y, z = t.z}, getmetatable(t))");
}
// Construction and column reads.
void BM_ScriptPoint3Construct(benchmark::State &s)
{
  Vm().run(s, kMath, "r = Point3(1, 2, 3)");
}
void BM_ScriptTableConstruct(benchmark::State &s)
{
  Vm().run(s, kMath, "r = {x = 1, y = 2, z = 3}");
}
void BM_LuaTableConstruct(benchmark::State &s)
{
  run_lua(s, kLua, "r = {x = 1, y = 2, z = 3}");
}
void BM_ScriptTMatrixGetcol(benchmark::State &s)
{
  Vm().run(s, kMath, "r = m.getcol(1)");
}
void BM_ScriptTableLookup(benchmark::State &s)
{
  // Yields a reference to the table already stored in tm, so nothing is allocated, whereas getcol
  // produces a column from the matrix.
  Vm().run(s, kMath, "r = tm.c1");
}
// Component access and a method.
void BM_ScriptPoint3ReadX(benchmark::State &s)
{
  Vm().run(s, kMath, "r = p.x");
}
void BM_ScriptPoint3WriteX(benchmark::State &s)
{
  Vm().run(s, kMath, "p.x = i");
}
void BM_ScriptPoint3Length(benchmark::State &s)
{
  Vm().run(s, kMath, "r = p.length()");
}
void BM_LuaUserdataReadX(benchmark::State &s)
{
  run_lua(s, kLua, "r = up.x");
}
void BM_LuaUserdataWriteX(benchmark::State &s)
{
  run_lua(s, kLua, "up.x = i");
}
void BM_LuaUserdataLength(benchmark::State &s)
{
  run_lua(s, kLua, "r = up:length()");
}
// Operators.
void BM_ScriptPoint3Add(benchmark::State &s)
{
  Vm().run(s, kMath, "r = a + b");
}
void BM_ScriptTableAdd(benchmark::State &s)
{
  Vm().run(s, kMath, "r = {x = ta.x + tb.x, y = ta.y + tb.y, z = ta.z + tb.z}");
}
void BM_LuaTableAdd(benchmark::State &s)
{
  run_lua(s, kLua, "r = {x = ta.x + tb.x, y = ta.y + tb.y, z = ta.z + tb.z}");
}
void BM_ScriptTMatrixMulPoint3(benchmark::State &s)
{
  Vm().run(s, kMath, "r = m * p");
}
// One text that is valid in both languages and a single assignment, so it fits the script loop and
// the block count. With ta = (1, 2, 3), identity columns and c3 = (1, 2, 3), the result is (2, 4,
// 6).
const char *kTableTransform = "r = {x = tm.c0.x * ta.x + tm.c1.x * ta.y + tm.c2.x * ta.z + tm.c3.x,"
                              " y = tm.c0.y * ta.x + tm.c1.y * ta.y + tm.c2.y * ta.z + tm.c3.y,"
                              " z = tm.c0.z * ta.x + tm.c1.z * ta.y + tm.c2.z * ta.z + tm.c3.z}";
void BM_ScriptTableTransform(benchmark::State &s)
{
  Vm().run(s, kMath, kTableTransform);
}
void BM_LuaTableTransform(benchmark::State &s)
{
  run_lua(s, kLua, kTableTransform);
}
// Random numbers, conversions and the spline.
void BM_ScriptRnd(benchmark::State &s)
{
  // Ten times the usual count, since one call is short; ns_per_op still divides by the real number
  // of calls.
  Vm().run(s, kMath, "r = rnd()", 10 * kLoop);
}
void BM_ScriptFrnd(benchmark::State &s)
{
  Vm().run(s, kMath, "r = frnd()", 10 * kLoop);
}
void BM_LuaMathRandom(benchmark::State &s)
{
  run_lua(s, kLua, "r = random()", 10 * kLoop);
}
void BM_ScriptQuatToEuler(benchmark::State &s)
{
  Vm().run(s, kMath, "r = quat_to_euler(q)");
}
void BM_LuaQuatToEuler(benchmark::State &s)
{
  // Two-argument atan picks the quadrant from both signs. For the q in kLua, t = 0.02 + 0.2781 =
  // 0.2981, so y = asin(0.5962), about 0.64 rad; asin needs q close to unit length.
  run_lua(s, kLua,
          "local t = q.x * q.y + q.z * q.w "
          "r = {x = atan(q.y * q.w - q.x * q.z, 0.5 - (q.y * q.y + q.z * q.z)), y = asin(2 * t),"
          " z = atan(q.x * q.w - q.y * q.z, 0.5 - (q.x * q.x + q.z * q.z))}");
}
void BM_ScriptMakeTmAxis(benchmark::State &s)
{
  Vm().run(s, kMath, "r = make_tm_axis(a, 0.7)");
}
void BM_LuaMakeTmAxis(benchmark::State &s)
{
  // Normalises the axis, then builds the rotation columns from sine, cosine and u = 1 - cos. For
  // axis (1, 2, 3), x * x is 1/14, so c0.x is about 0.235 / 14 + 0.765 = 0.782. Nothing is cached
  // between passes.
  run_lua(s, kLua,
          "local l = 1 / sqrt(axis.x * axis.x + axis.y * axis.y + axis.z * axis.z) "
          "local x, y, z = axis.x * l, axis.y * l, axis.z * l "
          "local sn, cs = sin(0.7), cos(0.7) local u = 1 - cs "
          "r = {c0 = {x = x * x * u + cs, y = x * y * u + z * sn, z = x * z * u - y * sn},"
          " c1 = {x = x * y * u - z * sn, y = y * y * u + cs, z = y * z * u + x * sn},"
          " c2 = {x = x * z * u + y * sn, y = y * z * u - x * sn, z = z * z * u + cs}, c3 = {x = 0, y = 0, z = 0}}");
}
void BM_ScriptSplineMonotonic(benchmark::State &s)
{
  Vm().run(s, kMath, "r = spline.getMonotonicPoint(i * 1e-6)");
}
void BM_ScriptSplineRaw(benchmark::State &s)
{
  Vm().run(s, kMath, "r = spline.getRawPoint(i * 1e-6)");
}

// Native floors: the engine functions over 10^7 values against plain C++ written the obvious way.
std::vector<Point3> points()
{
  // x runs from 1 to 97, so no vector is zero and every length is at least 1. Index 100 gives (4,
  // 9, -1).
  std::vector<Point3> v(10000000);
  for (size_t i = 0; i < v.size(); i++) v[i] = {float(i % 97) + 1, float(i % 13), float(i % 7) - 3};
  return v;
}
void BM_NativeNormalize(benchmark::State &s)
{
  std::vector<Point3> v = points();
  for (auto _ : s)
  {
    // Normalises in place, so a second pass would work on unit vectors; the single iteration set
    // at registration keeps the input as points() made it.
    for (Point3 &p : v) korvo_math::normalize(p);
    benchmark::DoNotOptimize(v.data());
  }
}
void BM_PlainNormalize(benchmark::State &s)
{
  std::vector<Point3> v = points();
  for (auto _ : s)
  {
    for (Point3 &p : v)
    {
      float l = sqrtf(p.x * p.x + p.y * p.y + p.z * p.z);
      // Without this test a zero vector would divide 0 by 0 and become NaN. The data from points()
      // never takes the else branch, so what is timed is the comparison and the division.
      if (l > 4e-19f)
        p = {p.x / l, p.y / l, p.z / l};
      else
        p = {0, 0, 0};
    }
    benchmark::DoNotOptimize(v.data());
  }
}
void BM_NativeLength(benchmark::State &s)
{
  std::vector<Point3> v = points();
  for (auto _ : s)
  {
    float sum = 0;
    for (const Point3 &p : v) sum += korvo_math::length(p);
    // Handing the sum to DoNotOptimize keeps the compiler from dropping the loop as unused work.
    benchmark::DoNotOptimize(sum);
  }
}
void BM_PlainLength(benchmark::State &s)
{
  std::vector<Point3> v = points();
  for (auto _ : s)
  {
    float sum = 0;
    for (const Point3 &p : v) sum += sqrtf(p.x * p.x + p.y * p.y + p.z * p.z);
    benchmark::DoNotOptimize(sum);
  }
}
void BM_NativeQinterp(benchmark::State &s)
{
  // Both are unit quaternions: the identity and a turn about y (0.36 + 0.64 = 1). The parameter
  // sweeps from 0 to just under 1.
  Quat a{0, 0, 0, 1}, b{0, 0.6f, 0, 0.8f};
  for (auto _ : s)
  {
    float sum = 0;
    for (int i = 0; i < 10000000; i++) sum += korvo_math::qinterp(a, b, float(i) * 1e-7f).y;
    benchmark::DoNotOptimize(sum);
  }
}
} // namespace

// One iteration, because each benchmark already loops inside. The native ones set no ns_per_op, so
// divide their time by 10^7: 50 ms means 5 ns per value.
#define KORVO_BENCH(fn) BENCHMARK(fn)->Iterations(1)->Unit(benchmark::kMillisecond)
KORVO_BENCH(BM_ScriptNativePoint3ReturnAndClone);
KORVO_BENCH(BM_LuaCFunctionTableAndCopy);
KORVO_BENCH(BM_ScriptPoint3Construct);
KORVO_BENCH(BM_ScriptTableConstruct);
KORVO_BENCH(BM_LuaTableConstruct);
KORVO_BENCH(BM_ScriptTMatrixGetcol);
KORVO_BENCH(BM_ScriptTableLookup);
KORVO_BENCH(BM_ScriptPoint3ReadX);
KORVO_BENCH(BM_LuaUserdataReadX);
KORVO_BENCH(BM_ScriptPoint3WriteX);
KORVO_BENCH(BM_LuaUserdataWriteX);
KORVO_BENCH(BM_ScriptPoint3Length);
KORVO_BENCH(BM_LuaUserdataLength);
KORVO_BENCH(BM_ScriptPoint3Add);
KORVO_BENCH(BM_ScriptTableAdd);
KORVO_BENCH(BM_LuaTableAdd);
KORVO_BENCH(BM_ScriptTMatrixMulPoint3);
KORVO_BENCH(BM_ScriptTableTransform);
KORVO_BENCH(BM_LuaTableTransform);
KORVO_BENCH(BM_ScriptRnd);
KORVO_BENCH(BM_ScriptFrnd);
KORVO_BENCH(BM_LuaMathRandom);
KORVO_BENCH(BM_ScriptQuatToEuler);
KORVO_BENCH(BM_LuaQuatToEuler);
KORVO_BENCH(BM_ScriptMakeTmAxis);
KORVO_BENCH(BM_LuaMakeTmAxis);
KORVO_BENCH(BM_ScriptSplineMonotonic);
KORVO_BENCH(BM_ScriptSplineRaw);
KORVO_BENCH(BM_NativeNormalize);
KORVO_BENCH(BM_PlainNormalize);
KORVO_BENCH(BM_NativeLength);
KORVO_BENCH(BM_PlainLength);
KORVO_BENCH(BM_NativeQinterp);
BENCHMARK_MAIN();
