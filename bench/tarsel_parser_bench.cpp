// Lexing and parse-only speed of the script compiler on about 5 MB of generated script, against `luac5.4 -p`
// on the same program written in Lua (a whole process, timed from outside). Ends with the time ratios; the goal
// is a parse no slower than luac's.
#include <lexer.h>
#include <parser.h>

#include <sqstate.h>
#include <sqvm.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>

using namespace SQCompilation;

namespace
{
// Generates one program in two languages, times the script lexer and parser on it in process and
// an external Lua compiler on the other version, then prints time ratios. The sources have to be
// made before the benchmarks run, because the benchmarks read them from globals and the Lua one
// from a temporary file. Collector stores each successful run's time under its benchmark name
// while it reports, and main looks these up by prefix afterwards. The temporary file is removed
// only once the runs are over.
constexpr size_t TARGET_BYTES = 5u << 20;

std::string tarselSource, luaSource, luaPath;
std::map<std::string, double> seconds_per_run;

// One function of the generated program in both languages; i makes the names distinct.
void appendFunction(std::string &sq, std::string &lua, int i)
{
  char buf[2048];
  // The program is parsed and never run, so helper needs no definition. The three uses of i give
  // each function its own name and two string literals of its own; %% prints a single percent
  // sign.
  snprintf(buf, sizeof(buf),
           "function f%d(a, b) {\n"
           "  local t = {x = a, y = b, name = \"item%d\", list = [1, 2, 3]}\n"
           "  local sum = 0\n"
           "  for (local i = 0; i < a; i++) {\n"
           "    if (i %% 3 == 0 && b > 2)\n"
           "      sum += t.x * i - b / 7\n"
           "    else\n"
           "      sum = sum + helper(i, \"text %d\", t.list[1])\n"
           "  }\n"
           "  while (sum > 100 || sum < -100)\n"
           "    sum = sum / 2\n"
           "  // fold the result\n"
           "  return sum + t.y * 0.5\n"
           "}\n",
           i, i, i);
  sq += buf;
  // Mirrors the script function statement by statement; the loop bound is a - 1 because a Lua for
  // loop includes its upper limit.
  snprintf(buf, sizeof(buf),
           "function f%d(a, b)\n"
           "  local t = {x = a, y = b, name = \"item%d\", list = {1, 2, 3}}\n"
           "  local sum = 0\n"
           "  for i = 0, a - 1 do\n"
           "    if i %% 3 == 0 and b > 2 then\n"
           "      sum = sum + t.x * i - b / 7\n"
           "    else\n"
           "      sum = sum + helper(i, \"text %d\", t.list[1])\n"
           "    end\n"
           "  end\n"
           "  while sum > 100 or sum < -100 do\n"
           "    sum = sum / 2\n"
           "  end\n"
           "  -- fold the result\n"
           "  return sum + t.y * 0.5\n"
           "end\n",
           i, i, i);
  lua += buf;
}

void makeSources()
{
  // The script's size decides when to stop, and Lua gets the same number of functions. The texts
  // differ in length, so times are compared and not bytes per second.
  for (int i = 0; tarselSource.size() < TARGET_BYTES; i++) appendFunction(tarselSource, luaSource, i);
  // A writable array, since mkstemp replaces the X characters in place with the name it chose.
  char path[] = "/tmp/tarselParserBenchXXXXXX";
  int fd = mkstemp(path);
  // A short write aborts as well, because luac would otherwise be timed on a truncated program.
  if (fd < 0 || write(fd, luaSource.data(), luaSource.size()) != ssize_t(luaSource.size())) abort();
  close(fd);
  luaPath = path;
}

void bm_lex(benchmark::State &st)
{
  HSQUIRRELVM v = sq_open(1024);
  SQSharedState *ss = v->_sharedstate;
  size_t tokens = 0;
  for (auto _ : st)
  {
    // Each pass gets its own arena, so memory does not pile up and its allocation and release are
    // timed. It is declared before the context, which holds a pointer to it and is destroyed
    // first.
    Arena arena(ss->_allocctx, "Parser");
    SQCompilationContext ctx(v, &arena, "bench.nut", tarselSource.data(), tarselSource.size(), nullptr, false);
    SQLexer lex(ss, ctx, nullptr);
    lex.Init(tarselSource.data(), tarselSource.size());
    // Reset so that the counter reports the tokens of one pass and not the sum of all iterations.
    tokens = 0;
    while (lex.Lex()) tokens++;
    benchmark::DoNotOptimize(tokens);
  }
  st.counters["tokens"] = double(tokens);
  st.SetBytesProcessed(int64_t(st.iterations() * tarselSource.size()));
  sq_close(v);
}

void bm_parse(benchmark::State &st)
{
  HSQUIRRELVM v = sq_open(1024);
  SQSharedState *ss = v->_sharedstate;
  for (auto _ : st)
  {
    // Both arenas precede the context and parser that receive their addresses, so they outlive
    // them. The tree is used only within the iteration.
    Arena ast(ss->_allocctx, "AST");
    Arena stage(ss->_allocctx, "Parser");
    SQCompilationContext ctx(v, &stage, "bench.nut", tarselSource.data(), tarselSource.size(), nullptr, false);
    SQParser parser(v, tarselSource.data(), tarselSource.size(), "bench.nut", &ast, ctx, nullptr);
    RootBlock *root = parser.parse();
    if (!root)
    {
      st.SkipWithError("the generated script did not parse");
      // Leaves the loop instead of returning, so that the VM is still closed below.
      break;
    }
    benchmark::DoNotOptimize(root);
  }
  st.SetBytesProcessed(int64_t(st.iterations() * tarselSource.size()));
  sq_close(v);
}

void bm_luac54(benchmark::State &st)
{
  // The option -p makes luac parse without writing an output file.
  std::string cmd = "luac5.4 -p " + luaPath;
  for (auto _ : st)
  {
    auto t0 = std::chrono::steady_clock::now();
    // The work happens in a child process, whose CPU time is not charged to this one, so wall time
    // is measured by hand. It includes starting the shell and luac.
    int rc = system(cmd.c_str());
    auto t1 = std::chrono::steady_clock::now();
    if (rc != 0)
    {
      st.SkipWithError("luac5.4 -p failed (./dev.sh bench installs lua5.4)");
      return;
    }
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  st.SetBytesProcessed(int64_t(st.iterations() * luaSource.size()));
}

// Keeps each benchmark's real time per iteration for the closing table.
class Collector : public benchmark::ConsoleReporter
{
public:
  // Failed runs are left out, so a lookup for them later yields 0. The adjusted time is in the
  // benchmark's own unit: 250 ms is stored as 0.25.
  void ReportRuns(const std::vector<Run> &runs) override
  {
    for (const Run &r : runs)
      if (!r.error_occurred && r.iterations)
        seconds_per_run[r.benchmark_name()] = r.GetAdjustedRealTime() / 1e3; // reported in milliseconds
    ConsoleReporter::ReportRuns(runs);
  }
};
} // namespace

// The unit has to stay milliseconds in all three rows, since Collector divides by 1e3.
BENCHMARK(bm_lex)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(bm_parse)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(bm_luac54)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

int main(int argc, char **argv)
{
  makeSources();
  benchmark::Initialize(&argc, argv);
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Matches by prefix because the library appends settings such as /iterations:10 to the name.
  // Returns 0 when a benchmark was filtered out or failed.
  auto get = [](const char *prefix)
  {
    for (auto &[name, secs] : seconds_per_run)
      if (name.rfind(prefix, 0) == 0 && secs > 0) return secs;
    return 0.0;
  };
  double lex = get("bm_lex"), parse = get("bm_parse"), luac = get("bm_luac54");
  printf("\n%.1f MB of script (%.1f MB as Lua); luac5.4 -p time relative to ours:\n", tarselSource.size() / 1e6,
         luaSource.size() / 1e6);
  // The checks drop a row whose benchmark gave no time and prevent a division by zero. Above 1
  // means faster than luac: 300 ms against 200 ms prints 1.50x.
  if (lex > 0 && luac > 0) printf("  lexing      %.2fx\n", luac / lex);
  if (parse > 0 && luac > 0) printf("  parse-only  %.2fx  (goal: at least 1.00x)\n", luac / parse);
  unlink(luaPath.c_str());
  benchmark::Shutdown();
  return 0;
}
