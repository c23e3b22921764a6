// Interpreter speed on four hand-assembled programs (an integer loop, recursive fib, method calls, field reads)
// against the same algorithms in lua5.4 and luajit -joff processes, each timed inside its own process. Ends with
// the time ratios; the goal is a VM no slower than Lua 5.4.
#include <sqclass.h>
#include <sqclosure.h>
#include <sqstate.h>
#include <sqtable.h>
#include <sqvm.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace
{
// The Lua script below repeats these counts as literals (50000000, 32, 10000000), so a change here
// must be made there too, or the ratios compare different amounts of work.
constexpr SQInteger LOOP_N = 50000000, FIB_N = 32, METHOD_N = 10000000, FIELD_N = 50000000;

using I = SQInstruction;

// Builds a closure straight from instructions. nparams counts this, so a program without an
// argument of its own passes 1; this sits in register 0 and the argument in register 1. stacksize
// must exceed the highest register used: fib touches 0 to 8 and passes 9.
SQObjectPtr make_closure(SQSharedState *ss, const std::vector<I> &code, const std::vector<SQObjectPtr> &literals,
                         SQInteger nparams, SQInt32 stacksize)
{
  SQFunctionProto *p = SQFunctionProto::Create(ss, ss->_langfeatures, SQInteger(code.size()),
                                               SQInteger(literals.size()), nparams, 0, 0, 0, true, 0, 0, 0);
  p->_stacksize = stacksize;
  p->_varparams = 0;
  p->_lineinfos->_first_line = 0;
  for (size_t i = 0; i < code.size(); i++) p->_instructions[i] = code[i];
  for (size_t i = 0; i < literals.size(); i++) p->_literals[i] = literals[i];
  for (SQInteger i = 0; i < nparams; i++)
  {
    p->_parameters[i] = SQString::Create(ss, i ? "p" : "this");
    p->_param_type_masks[i] = ~0u;
  }
  return SQObjectPtr(SQClosure::Create(ss, p));
}

SQObjectPtr str(SQSharedState *ss, const char *s)
{
  return SQObjectPtr(SQString::Create(ss, s));
}

// One VM with the four programs; run() calls one with the root table as this and returns its integer result.
struct Programs
{
  // v is declared before ss, so the VM exists when its shared state is read. Jump offsets count
  // from the instruction after the jump: in loop the JCMP at index 3 with offset 3 leaves for the
  // RETURN at 7, and the JMP at 6 with offset -4 goes back to 3. _OP_DATA_NOP counts as an
  // instruction too, so inserting or removing one means recomputing the offsets that cross it.
  Programs() : v(sq_open(0)), ss(v->_sharedstate)
  {
    // s = 0; i = 0; while (i < N) { s = s + i; i = i + 1 } return s
    loop = make_closure(ss,
                        {I(_OP_LOADINT, 1, 0), I(_OP_LOADINT, 2, 0), I(_OP_LOAD, 3, 0),
                         I(_OP_JCMP, 3, 3, 2, CMP_GE | (1 << 3)), I(_OP_ADD, 1, 2, 1), I(_OP_ADDI, 2, 1, 2),
                         I(_OP_JMP, 0, -4), I(_OP_RETURN, 1, 1)},
                        {SQObjectPtr(LOOP_N)}, 1, 4);
    // fib(n): n < 2 ? n : fib(n - 1) + fib(n - 2), fib read from the root table
    fib = make_closure(ss,
                       {I(_OP_JCMPI, 1, 2, 1, CMP_L), I(_OP_RETURN, 1, 1), I(_OP_LOADROOT, 2),
                        I(_OP_GET_LITERAL, 3, 0, 2), I(_OP_DATA_NOP), I(_OP_LOADROOT, 4), I(_OP_ADDI, 5, -1, 1),
                        I(_OP_CALL, 6, 3, 4, 2), I(_OP_GET_LITERAL, 3, 0, 2), I(_OP_DATA_NOP), I(_OP_LOADROOT, 7),
                        I(_OP_ADDI, 8, -2, 1), I(_OP_CALL, 7, 3, 7, 2), I(_OP_ADD, 8, 7, 6), I(_OP_RETURN, 1, 8)},
                       {str(ss, "fib")}, 2, 9);
    // fib looks itself up by name on each recursive step, so this slot must exist before the
    // program runs.
    _table(v->_roottable)->NewSlot(str(ss, "fib"), fib);
    // class C { function get(x) { return x + 1 } }; s = 0; i = 0; while (i < N) { s = s + o.get(i); i++ }
    SQObjectPtr get = make_closure(ss, {I(_OP_ADDI, 2, 1, 1), I(_OP_RETURN, 1, 2)}, {}, 2, 3);
    SQClass *cls = SQClass::Create(v, nullptr);
    SQObjectPtr clsval(cls);
    // The method goes in before CreateInstance, because Squirrel refuses new members once a class
    // has been instantiated.
    cls->NewSlot(ss, str(ss, "get"), get, false);
    instance = cls->CreateInstance(v);
    // Register 1 is the object, 2 the sum, 3 the counter and 4 the limit. PREPCALLK puts the
    // method in 5 and the object in 6 as this, MOVE puts i in 7, and CALL takes its two arguments
    // from 6 on and overwrites 5 with the result.
    method = make_closure(ss,
                          {I(_OP_LOADINT, 2, 0), I(_OP_LOADINT, 3, 0), I(_OP_LOAD, 4, 1),
                           I(_OP_JCMP, 4, 6, 3, CMP_GE | (1 << 3)), I(_OP_PREPCALLK, 5, 0, 1, 6), I(_OP_MOVE, 7, 3),
                           I(_OP_CALL, 5, 5, 6, 2), I(_OP_ADD, 2, 5, 2), I(_OP_ADDI, 3, 1, 3), I(_OP_JMP, 0, -7),
                           I(_OP_RETURN, 1, 2)},
                          {str(ss, "get"), SQObjectPtr(METHOD_N)}, 2, 8);
    // p = {x = 3}; s = 0; i = 0; while (i < N) { s = s + p.x; i++ }
    SQTable *t = SQTable::Create(ss, 0);
    point = t;
    t->NewSlot(str(ss, "x"), SQObjectPtr(SQInteger(3)));
    // Same layout as method, with register 5 receiving p.x.
    field = make_closure(ss,
                         {I(_OP_LOADINT, 2, 0), I(_OP_LOADINT, 3, 0), I(_OP_LOAD, 4, 1),
                          I(_OP_JCMP, 4, 5, 3, CMP_GE | (1 << 3)), I(_OP_GET_LITERAL, 5, 0, 1), I(_OP_DATA_NOP),
                          I(_OP_ADD, 2, 5, 2), I(_OP_ADDI, 3, 1, 3), I(_OP_JMP, 0, -6), I(_OP_RETURN, 1, 2)},
                         {str(ss, "x"), SQObjectPtr(FIELD_N)}, 2, 6);
  }
  ~Programs()
  {
    // Members are destroyed only after this body, when sq_close has already torn the VM down, so
    // the references are dropped by hand first. A new SQObjectPtr member needs its own Null()
    // here.
    loop.Null();
    fib.Null();
    method.Null();
    field.Null();
    instance.Null();
    point.Null();
    sq_close(v);
  }

  // The argument count given to Call, 1 or 2, must match the nparams the program was built with. A
  // failed call or a result that is not an integer gives -1, which none of the four programs
  // computes.
  SQInteger run(SQObjectPtr &c, const SQObjectPtr *arg)
  {
    SQInteger base = v->_top;
    v->Push(v->_roottable);
    if (arg) v->Push(*arg);
    SQObjectPtr res;
    bool ok = v->Call(c, arg ? 2 : 1, base, res, SQFalse);
    // Returns the stack to its height before the pushes, on failure as well, so repeated runs do
    // not make it grow.
    v->Pop(v->_top - base);
    if (!ok && sq_type(v->_lasterror) == OT_STRING) fprintf(stderr, "%s\n", _stringval(v->_lasterror));
    return ok && sq_type(res) == OT_INTEGER ? _integer(res) : -1;
  }

  HSQUIRRELVM v;
  SQSharedState *ss;
  SQObjectPtr loop, fib, method, field, instance, point;
};

// Benchmark functions receive only a State, so they reach the VM through this pointer, which main
// sets before running them.
Programs *programs;

void bm_vm_loop(benchmark::State &st)
{
  for (auto _ : st) benchmark::DoNotOptimize(programs->run(programs->loop, nullptr));
}
void bm_vm_fib(benchmark::State &st)
{
  SQObjectPtr n(FIB_N);
  for (auto _ : st) benchmark::DoNotOptimize(programs->run(programs->fib, &n));
}
void bm_vm_method(benchmark::State &st)
{
  for (auto _ : st) benchmark::DoNotOptimize(programs->run(programs->method, &programs->instance));
}
void bm_vm_field(benchmark::State &st)
{
  for (auto _ : st) benchmark::DoNotOptimize(programs->run(programs->field, &programs->point));
}

// The same programs in Lua; W selects one, and the process prints the seconds it took and its result.
const char *LUA_SCRIPT = R"(
local t0, r = os.clock(), 0
if W == "loop" then
  local s, i = 0, 0
  while i < 50000000 do s = s + i; i = i + 1 end
  r = s
elseif W == "fib" then
  function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end
  t0 = os.clock()
  r = fib(32)
elseif W == "method" then
  local C = {}; C.__index = C
  function C.get(self, x) return x + 1 end
  local o = setmetatable({}, C)
  local s, i = 0, 0
  t0 = os.clock()
  while i < 10000000 do s = s + o:get(i); i = i + 1 end
  r = s
elseif W == "field" then
  local p = {x = 3}
  local s, i = 0, 0
  while i < 50000000 do s = s + p.x; i = i + 1 end
  r = s
end
io.write(string.format("%.9f %d\n", os.clock() - t0, r))
)";

void bm_lua(benchmark::State &st, const char *interpreter, const char *workload)
{
  // The shell splits the interpreter string, so it may carry options, as luajit -joff does. The
  // first -e sets the global W that the second reads. The script stands in single quotes and so
  // must not contain one.
  std::string cmd = std::string(interpreter) + " -e 'W=\"" + workload + "\"' -e '" + LUA_SCRIPT + "'";
  for (auto _ : st)
  {
    FILE *p = popen(cmd.c_str(), "r");
    double secs = -1;
    long long result = 0;
    if (!p || fscanf(p, "%lf %lld", &secs, &result) != 2 || secs < 0)
    {
      if (p) pclose(p);
      st.SkipWithError("the Lua interpreter did not run (./dev.sh bench installs lua5.4 and luajit)");
      return;
    }
    pclose(p);
    // Passes on the time measured inside the script, which leaves out process start; UseManualTime
    // at registration makes the library report it.
    st.SetIterationTime(secs);
  }
}

std::map<std::string, double> seconds_per_run;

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

// Each name is both a value of W in the script and the tail of the benchmark names, so the
// spellings must agree.
const char *WORKLOADS[] = {"loop", "fib", "method", "field"};
} // namespace

int main(int argc, char **argv)
{
  benchmark::Initialize(&argc, argv);
  Programs p;
  programs = &p;
  // Every program's result is checked once before anything is timed.
  SQObjectPtr n(FIB_N);
  // loop adds 0 to N - 1, method adds 1 to N, and field adds 3 each time, 150000000 in all;
  // fib(32) is 2178309.
  if (p.run(p.loop, nullptr) != LOOP_N * (LOOP_N - 1) / 2 || p.run(p.fib, &n) != 2178309 ||
      p.run(p.method, &p.instance) != METHOD_N * (METHOD_N + 1) / 2 || p.run(p.field, &p.point) != 3 * FIELD_N)
  {
    fprintf(stderr, "a benchmark program computed a wrong result: %lld %lld %lld %lld\n",
            (long long)p.run(p.loop, nullptr), (long long)p.run(p.fib, &n), (long long)p.run(p.method, &p.instance),
            (long long)p.run(p.field, &p.point));
    return 1;
  }
  benchmark::RegisterBenchmark("vm/loop", bm_vm_loop)->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark("vm/fib", bm_vm_fib)->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark("vm/method", bm_vm_method)->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark("vm/field", bm_vm_field)->Unit(benchmark::kMillisecond)->Iterations(3);
  for (const char *w : WORKLOADS)
  {
    benchmark::RegisterBenchmark((std::string("lua5.4/") + w).c_str(), bm_lua, "lua5.4", w)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->UseManualTime();
    benchmark::RegisterBenchmark((std::string("luajit-joff/") + w).c_str(), bm_lua, "luajit -joff", w)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->UseManualTime();
  }
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto get = [](const std::string &prefix)
  {
    // Reported names can carry suffixes such as /iterations:3, so entries are matched by prefix;
    // 0.0 stands for no usable time.
    for (auto &[name, secs] : seconds_per_run)
      if (name.rfind(prefix, 0) == 0 && secs > 0) return secs;
    return 0.0;
  };
  printf("\nPeer time relative to the VM (above 1.00x: the VM is faster; goal: lua5.4 at least 1.00x):\n");
  for (const char *w : WORKLOADS)
  {
    double vm = get(std::string("vm/") + w), lua = get(std::string("lua5.4/") + w),
           jit = get(std::string("luajit-joff/") + w);
    // Without a VM time there is nothing to divide by, so the row is dropped, while a missing peer
    // shows as 0.00x. With the VM at 0.5 s and Lua at 0.6 s the row says 1.20x.
    if (vm <= 0) continue;
    printf("  %-7s vm %8.1f ms   lua5.4 %.2fx   luajit -joff %.2fx\n", w, vm * 1e3, lua / vm, jit / vm);
  }
  benchmark::Shutdown();
  programs = nullptr;
  return 0;
}
