// The script class "DataBlock": 10^6 member reads and writes (blk.x) on a block of 32 parameters against the same on a
// script table and against native getInt/setInt; formatAsString of a 1 MB tree against the engine's limited text
// writer into a memory stream.
#include <bindTarselEx/sqratKorvoMath.h>
#include <bindTarselEx/sqratDataBlock.h>
#include <ioSys/kor_dataBlock.h>
#include <ioSys/kor_dataBlockUtils.h>
#include <ioSys/kor_memIo.h>
#include <sqmodules.h>
#include <sqrat.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <stdarg.h>
#include <stdio.h>
#include <sqstdaux.h>
#include <string.h>

namespace
{
// Times script-side work on a parameter block against two yardsticks, a plain script table and
// direct native calls. The script benchmarks each build a fresh Vm, compile a small script once
// outside the timing and leave its closure on the VM stack, where the timed loop duplicates and
// calls it. The member-access trio reports time per access; the two formatting benchmarks fill the
// same tree through fill_tree and report the output's bytes, so the two texts can be compared in
// size.
constexpr int kAccesses = 1000000;

// Serves as both the normal and the error printer of the VM; stderr keeps script messages apart
// from the benchmark report on stdout.
void print(HSQUIRRELVM, const SQChar *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  vfprintf(stderr, fmt, args);
  va_end(args);
}

// A VM with the modules, a root-table block "blk" of 32 int parameters p0..p31 and a table "tbl" of the same slots.
struct Vm
{
  HSQUIRRELVM v = sq_open(1024);
  // Declared before modules because SqModules receives its address: members are made in this order
  // and destroyed in reverse.
  SqModulesFolderAccess access{{"."}};
  std::unique_ptr<SqModules> modules = std::make_unique<SqModules>(v, &access);
  Vm()
  {
    sq_setprintfunc(v, print, print);
    sqstd_seterrorhandlers(v);
    bindtarsel::sqrat_bind_korvo_math(modules.get());
    bindtarsel::sqrat_bind_datablock(modules.get(), false);
    // The scripts here name DataBlock without importing it, so the native module's class is copied
    // into the root table.
    for (const auto &m : modules->nativeModules)
      if (m.first == "DataBlock") Sqrat::RootTable(v).SetValue("DataBlock", m.second);
    run_once("::blk <- DataBlock()\n::tbl <- {}");
    // A separate run, so that blk and tbl are already in the root table when this source, which
    // names them bare, is compiled.
    run_once("for (local i = 0; i < 32; i++) { blk[$\"p{i}\"] <- i; tbl[$\"p{i}\"] <- i }");
  }
  ~Vm()
  {
    // Members are destroyed only after this body, so without the explicit reset the modules would
    // release their script objects into a closed VM.
    modules.reset();
    sq_close(v);
  }
  // On success the closure is left on the stack top and the caller has to pop it.
  bool compile(const char *src)
  {
    Sqrat::RootTable root(v);
    if (SQ_SUCCEEDED(sq_compile(v, src, SQInteger(strlen(src)), "bench", SQTrue, &root.GetObject()))) return true;
    fprintf(stderr, "cannot compile: %s\n", src);
    return false;
  }
  void run_once(const char *src)
  {
    if (!compile(src)) return;
    sq_pushroottable(v);
    sq_call(v, 1, SQFalse, SQTrue);
    sq_poptop(v);
  }
  // Times the loop body over kAccesses / 2 iterations of one read and one write.
  void run(benchmark::State &state, const char *target)
  {
    char src[256];
    // The target is put in a local, so its root-table lookup happens once per call and not in each
    // access. The figure still includes the loop and the addition.
    snprintf(src, sizeof src, "let o = %s\nfor (local i = 0; i < %d; i++) o.p17 = o.p17 + 1\nreturn o.p17", target,
             kAccesses / 2);
    if (!compile(src))
    {
      state.SkipWithError("compile");
      return;
    }
    size_t accesses = 0;
    for (auto _ : state)
    {
      // sq_call takes the arguments but leaves the closure, so a copy is called and popped, and
      // the original stays for the next iteration.
      sq_push(v, -1);
      sq_pushroottable(v);
      if (SQ_FAILED(sq_call(v, 1, SQFalse, SQTrue))) state.SkipWithError("call");
      sq_poptop(v);
      accesses += kAccesses;
    }
    sq_poptop(v);
    // The inverted rate is elapsed time divided by accesses, in seconds: 20 ms for 1000000
    // accesses gives 2e-8, which the console shows as 20n.
    state.counters["ns_per_access"] =
        benchmark::Counter(double(accesses), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  }
};

void BM_BlockMemberReadWrite(benchmark::State &state)
{
  Vm().run(state, "blk");
}
void BM_TableSlotReadWrite(benchmark::State &state)
{
  Vm().run(state, "tbl");
}
void BM_NativeGetIntSetInt(benchmark::State &state)
{
  DataBlock blk;
  char name[8];
  for (int i = 0; i < 32; i++)
  {
    snprintf(name, sizeof name, "p%d", i);
    blk.addInt(name, i);
  }
  size_t accesses = 0;
  for (auto _ : state)
  {
    // The value carries over between iterations as in the scripts: p17 starts at 17 and is 500017
    // after the first one.
    for (int i = 0; i < kAccesses / 2; i++) blk.setInt("p17", blk.getInt("p17", 0) + 1);
    accesses += kAccesses;
  }
  benchmark::DoNotOptimize(blk.getInt("p17", 0));
  state.counters["ns_per_access"] =
      benchmark::Counter(double(accesses), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A tree of about 1 MB of text: 2000 blocks of 20 parameters of several types, each with a child.
void fill_tree(DataBlock &root)
{
  char name[32];
  for (int b = 0; b < 2000; b++)
  {
    snprintf(name, sizeof name, "block%d", b);
    DataBlock *blk = root.addNewBlock(name);
    for (int p = 0; p < 20; p++)
    {
      snprintf(name, sizeof name, "param%d", p);
      // The types rotate by p % 3, giving 7 strings, 7 reals and 6 integers per block; in block3,
      // param4 is the real 1.0 and param5 the integer 15.
      if (p % 3 == 0)
        blk->addStr(name, "some text value of a parameter");
      else if (p % 3 == 1)
        blk->addReal(name, float(p) * 0.25f);
      else
        blk->addInt(name, b * p);
    }
    blk->addNewBlock("child")->addPoint3("pos", Point3{1, 2, 3});
  }
}

void BM_FormatAsString(benchmark::State &state)
{
  Vm vm;
  sq_pushobj(vm.v, Sqrat::RootTable(vm.v).GetSlot("blk").GetObject());
  DataBlock *blk = Sqrat::ClassType<DataBlock>::GetInstance(vm.v, -1, true);
  sq_poptop(vm.v);
  // Drops the 32 parameters made by the Vm constructor, so the tree equals the one the native
  // benchmark prints.
  blk->clearData();
  fill_tree(*blk);
  // Returning the length alone keeps the result an integer and lets the formatted string die
  // inside the timed call.
  if (!vm.compile("return blk.formatAsString().len()"))
  {
    state.SkipWithError("compile");
    return;
  }
  SQInteger size = 0;
  for (auto _ : state)
  {
    sq_push(vm.v, -1);
    sq_pushroottable(vm.v);
    if (SQ_FAILED(sq_call(vm.v, 1, SQTrue, SQTrue))) state.SkipWithError("call");
    sq_getinteger(vm.v, -1, &size);
    // Two slots go, the returned length and the closure's copy.
    sq_pop(vm.v, 2);
  }
  sq_poptop(vm.v);
  state.counters["bytes"] = double(size);
}
void BM_PrintToTextStreamLimited(benchmark::State &state)
{
  DataBlock blk;
  fill_tree(blk);
  int64_t size = 0;
  for (auto _ : state)
  {
    // Made anew each iteration, so its allocations are timed and the size is that of a single
    // print.
    DynamicMemGeneralSaveCB stream(tmpmem, 0, 2048);
    dblk::print_to_text_stream_limited(blk, stream, -1, -1, 0);
    size = stream.size();
  }
  state.counters["bytes"] = double(size);
}
} // namespace

BENCHMARK(BM_BlockMemberReadWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableSlotReadWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeGetIntSetInt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatAsString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrintToTextStreamLimited)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
