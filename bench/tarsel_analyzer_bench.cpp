// The static analyzer's tree walks on a generated 20,000-line script, against the parse of the same text:
// equality of every function body with its twin from a second parse, the difference with limit 4 over all pairs
// of 200 functions, and the complexity with limit 45 of every function. Then the configuration reader on a
// generated 4 MB configuration against a plain getline split, the analysis of chains of 10,000 and 20,000
// locals beside their translation, and the analysis per line of four generated 20,000-line programs (a 12-deep
// loop nest, 2,000 ifs under 500 bindings, a 5,000-case switch, straight-line assignments) and of a table of 400
// member functions (all-pairs similarity) against a 1,000-line module of the whole-process benchmark. Ends with
// the ratios and the engine allocator's call count during the walks.
#include <key_value_file.h>
#include <node_diff_computer.h>
#include <node_equal_checker.h>
#include <parser.h>
#include <tree_queries.h>

#include <memory/kor_memBase.h>
#include <sqstate.h>
#include <sqvm.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

using namespace SQCompilation;

namespace
{
constexpr int TARGET_LINES = 20000;

std::string source;
std::map<std::string, double> seconds_per_run;
size_t engineAllocations = 0;

// One function of the generated program, in one of four shapes; i varies names and constants.
int appendFunction(std::string &sq, int i)
{
  char buf[2048];
  switch (i % 4)
  {
  case 0:
    snprintf(buf, sizeof(buf),
             "function f%d(a, b) {\n"
             "  local t = {x = a, y = b, name = \"item%d\", list = [1, 2, %d]}\n"
             "  local sum = 0\n"
             "  for (local i = 0; i < a; i++) {\n"
             "    if (i %% %d == 0 && b > 2)\n"
             "      sum += t.x * i - b / 7\n"
             "    else\n"
             "      sum = sum + helper%d(i, \"text\", t.list[1])\n"
             "  }\n"
             "  while (sum > 100 || sum < -100)\n"
             "    sum = sum / %d\n"
             "  return sum + t.y * 0.5\n"
             "}\n",
             i, i, i % 7, 2 + i % 3, i % 4, 2 + i % 5);
    break;
  case 1:
    snprintf(buf, sizeof(buf),
             "function f%d(items, sep = \", \") {\n"
             "  local out = \"\"\n"
             "  foreach (idx, item in items) {\n"
             "    if (idx > 0)\n"
             "      out += sep\n"
             "    out += item?.name ?? \"unnamed %d\"\n"
             "  }\n"
             "  return out.len() > %d ? out.slice(0, %d) : out\n"
             "}\n",
             i, i, 10 + i % 9, 10 + i % 9);
    break;
  case 2:
    snprintf(buf, sizeof(buf),
             "function f%d(kind) {\n"
             "  if (kind == \"a\")\n"
             "    return %d\n"
             "  else if (kind == \"b\")\n"
             "    return g%d(kind) * 2\n"
             "  else if (kind == \"c\" || kind == \"d\")\n"
             "    return -1\n"
             "  return null\n"
             "}\n",
             i, i % 11, i % 3);
    break;
  default:
    snprintf(buf, sizeof(buf),
             "function f%d() {\n"
             "  let handlers = {\n"
             "    onOpen = @(ev) log(\"open %d\", ev.id)\n"
             "    onClose = function(ev) { state.count-- ; return ev.ok }\n"
             "    onData = @(ev, data) data.filter(@(v) v > %d).map(@(v) v * 2)\n"
             "  }\n"
             "  return handlers\n"
             "}\n",
             i, i, i % 13);
    break;
  }
  sq += buf;
  int lines = 0;
  for (const char *p = buf; *p; p++) lines += *p == '\n';
  return lines;
}

struct Tree
{
  explicit Tree(HSQUIRRELVM v) : arena(v->_sharedstate->_allocctx, "AST")
  {
    Arena stage(v->_sharedstate->_allocctx, "Parser");
    SQCompilationContext ctx(v, &stage, "bench.nut", source.data(), source.size(), nullptr, false);
    SQParser parser(v, source.data(), source.size(), "bench.nut", &arena, ctx, nullptr);
    root = parser.parse();
    for (Statement *s : root ? root->_statements : ArenaVector<Statement *>(&arena))
    {
      if (s->op() != TO_VAR) continue;
      Expr *init = static_cast<VarDecl *>(s)->_expr;
      if (init && init->op() == TO_DECL_EXPR && static_cast<DeclExpr *>(init)->_decl->op() == TO_FUNCTION)
        functions.push_back(static_cast<FunctionDecl *>(static_cast<DeclExpr *>(init)->_decl));
    }
  }
  Arena arena;
  RootBlock *root = nullptr;
  std::vector<FunctionDecl *> functions;
};

HSQUIRRELVM vm;
std::unique_ptr<Tree> treeA, treeB;

void bm_parse(benchmark::State &st)
{
  for (auto _ : st)
  {
    Tree t(vm);
    benchmark::DoNotOptimize(t.root);
  }
}

void bm_equal(benchmark::State &st)
{
  NodeEqualChecker eq;
  size_t before = korvo_memory_stat::get_malloc_call_count();
  for (auto _ : st)
    for (size_t i = 0; i < treeA->functions.size(); i++)
      if (!eq.check(treeA->functions[i]->_body, treeB->functions[i]->_body)) st.SkipWithError("twins differ");
  engineAllocations += korvo_memory_stat::get_malloc_call_count() - before;
  st.counters["functions"] = double(treeA->functions.size());
}

void bm_diff_pairs(benchmark::State &st)
{
  size_t n = std::min<size_t>(200, treeA->functions.size());
  int64_t total = 0;
  size_t before = korvo_memory_stat::get_malloc_call_count();
  for (auto _ : st)
  {
    NodeDiffComputer diff(4);
    for (size_t i = 0; i < n; i++)
      for (size_t j = 0; j < n; j++) total += diff.diffNodes(treeA->functions[i], treeA->functions[j]);
    benchmark::DoNotOptimize(total);
  }
  engineAllocations += korvo_memory_stat::get_malloc_call_count() - before;
  st.counters["pairs"] = double(n * n);
}

void bm_complexity(benchmark::State &st)
{
  int64_t total = 0;
  size_t before = korvo_memory_stat::get_malloc_call_count();
  for (auto _ : st)
    for (FunctionDecl *f : treeA->functions) total += nodeComplexity(f, 45);
  benchmark::DoNotOptimize(total);
  engineAllocations += korvo_memory_stat::get_malloc_call_count() - before;
}

std::string configText;

// A configuration of keys, values, comments and continuations, about 4 MB.
void makeConfig()
{
  char buf[256];
  for (int i = 0; configText.size() < (4u << 20); i++)
  {
    snprintf(buf, sizeof(buf),
             "; group %d\nfunction_can_return_null = name%d other%d third%d\nkey%d = value %d with words\n"
             "long_key_%d = first part \\\n   second part\n\n",
             i, i, i, i, i, i, i);
    configText += buf;
  }
}

void bm_config_read(benchmark::State &st)
{
  size_t entries = 0;
  for (auto _ : st)
  {
    KeyValueFile f;
    if (!f.loadFromString(configText.c_str(), "bench.cfg")) st.SkipWithError("the configuration did not load");
    entries = f.entries.size();
  }
  st.counters["entries"] = double(entries);
  st.SetBytesProcessed(int64_t(st.iterations() * configText.size()));
}

// The floor: lines split at the first '=' with std::getline, nothing else.
void bm_config_getline(benchmark::State &st)
{
  size_t entries = 0;
  for (auto _ : st)
  {
    std::istringstream in(configText);
    std::vector<std::pair<std::string, std::string>> out;
    std::string line;
    while (std::getline(in, line))
    {
      size_t eq = line.find('=');
      if (eq != std::string::npos) out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    entries = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  st.counters["entries"] = double(entries);
  st.SetBytesProcessed(int64_t(st.iterations() * configText.size()));
}

// local a0 = 0, local a1 = a0, ...; the last one is tested in 1,000 conditions.
std::string chainScript(int links)
{
  std::string s = "local hits = 0\nlocal a0 = 0\n";
  for (int i = 1; i <= links; i++) s += "local a" + std::to_string(i) + " = a" + std::to_string(i - 1) + "\n";
  for (int k = 0; k < 1000; k++) s += "if (a" + std::to_string(links) + " > " + std::to_string(k) + ") hits++\n";
  return s + "return hits\n";
}

struct ChainTimes
{
  double translate = 0, analysis = 0;
  bool translated = true;
};
std::map<int, ChainTimes> chainTimes;

void bm_chain(benchmark::State &st)
{
  int links = int(st.range(0));
  std::string text = chainScript(links);
  ChainTimes best{1e30, 1e30};
  for (auto _ : st)
  {
    SqASTData *ast = sq_parsetoast(vm, text.data(), SQInteger(text.size()), "chain.nut", SQTrue, SQTrue);
    if (!ast)
    {
      st.SkipWithError("the chain did not parse");
      break;
    }
    SQInteger top = sq_gettop(vm);
    auto t0 = std::chrono::steady_clock::now();
    bool ok = SQ_SUCCEEDED(sq_translateasttobytecode(vm, ast, nullptr, text.data(), SQInteger(text.size()), SQTrue));
    auto t1 = std::chrono::steady_clock::now();
    sq_settop(vm, top);
    sq_analyzeast(vm, ast, nullptr, text.data(), SQInteger(text.size()));
    auto t2 = std::chrono::steady_clock::now();
    sq_releaseASTData(vm, ast);
    // The code generator refuses more than 255 locals in one function; the analysis walks the tree regardless.
    best.translated = best.translated && ok;
    best.translate = std::min(best.translate, std::chrono::duration<double>(t1 - t0).count());
    best.analysis = std::min(best.analysis, std::chrono::duration<double>(t2 - t1).count());
  }
  chainTimes[links] = best;
}

// The function shape of the whole-process benchmark (tarsel_analyze_bench.py), repeated over about lines lines.
std::string flatProgram(int lines)
{
  std::string s;
  for (int i = 0, n = 0; n < lines; i++, n += 22)
    s += "function f" + std::to_string(i) +
         "(a, b) {\n  local total = 0\n  local name = \"item\" + a\n  for (local k = 0; k < b; k++) {\n"
         "    if (k % 3 == 0) {\n      total += k\n    } else if (k % 3 == 1) {\n      total -= a\n    } else {\n"
         "      total = total * 2\n    }\n  }\n  let handlers = {\n    add = @(x) x + total\n"
         "    mul = function(x) { return x * b }\n  }\n  local s = name + \":\" + total\n"
         "  while (total > 1000)\n    total = total / 2\n  return handlers.add(total) + handlers.mul(s.len())\n}\n";
  return s;
}

// Functions each holding a 12-deep loop nest around a 200-line body.
std::string loopNest(int lines)
{
  std::string s;
  for (int f = 0, n = 0; n < lines; f++)
  {
    s += "function nest" + std::to_string(f) + "(n) {\n  local acc = 0\n";
    for (int d = 0; d < 12; d++)
      s += "for (local i" + std::to_string(d) + " = 0; i" + std::to_string(d) + " < n; i" + std::to_string(d) +
           "++) {\n";
    for (int k = 0; k < 100; k++)
      s += "  local t" + std::to_string(k) + " = i11 * " + std::to_string(k) + " + i" + std::to_string(k % 12) +
           "\n  acc += t" + std::to_string(k) + "\n";
    s += std::string(12, '}') + "\n  return acc\n}\n";
    n += 2 + 12 + 200 + 3;
  }
  return s;
}

// One function of 2,000 ifs of ten lines each.
std::string manyIfs(int lines)
{
  std::string s = "function big(v) {\n  local x = 0\n";
  for (int k = 0; k * 10 < lines - 4; k++)
  {
    std::string n = std::to_string(k);
    s += "  if (v > " + n + ") {\n";
    for (int j = 0; j < 8; j++) s += "    x += v * " + std::to_string(j + 1) + " - " + n + "\n";
    s += "  }\n";
  }
  return s + "  return x\n}\nreturn big\n";
}

// One switch of 5,000 cases of four lines each.
std::string bigSwitch(int lines)
{
  std::string s = "#allow-switch-statement\nfunction sw(v) {\n  local r = 0\n  switch (v) {\n";
  for (int k = 0; k * 4 < lines - 8; k++)
  {
    std::string n = std::to_string(k);
    s += "    case " + n + ":\n      r = v * " + n + "\n      r += 1\n      break\n";
  }
  return s + "  }\n  return r\n}\nreturn sw\n";
}

// Functions of 3,000 straight-line assignments over 50 locals, each read within the next 50 statements.
std::string assignments(int lines)
{
  std::string s;
  for (int f = 0, n = 0; n < lines; f++)
  {
    s += "function assign" + std::to_string(f) + "(p) {\n";
    for (int v = 0; v < 50; v++) s += "  local v" + std::to_string(v) + " = p + " + std::to_string(v) + "\n";
    for (int k = 0; k < 3000; k++)
      s += "  v" + std::to_string(k % 50) + " = v" + std::to_string((k * 7 + 3) % 50) + " * 3 + " + std::to_string(k) +
           "\n";
    s += "  return v0 + v49\n}\n";
    n += 3053;
  }
  return s;
}

// A table of 400 member functions above the similarity threshold, alike in shape but not in their names.
std::string memberFunctions()
{
  std::string s = "return {\n";
  for (int f = 0; f < 400; f++)
  {
    std::string n = std::to_string(f);
    s += "  function m" + n + "(a, b) {\n    local s" + n + " = a * b + a - b * " + n + "\n    local t" + n + " = s" +
         n + " * a - b + s" + n + " * 3\n    local u" + n + " = t" + n + " * s" + n + " + a - b * 4\n    return s" + n +
         " + t" + n + " + u" + n + " + a * b\n  }\n";
  }
  return s + "}\n";
}

int lineCount(const std::string &s)
{
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

struct Shape
{
  const char *name;
  std::string text;
  bool withBindings;
  double perLine = 0; // best analysis seconds per line
};
std::vector<Shape> shapes;
HSQOBJECT manyBindings;

// Parses outside the clock and times sq_analyzeast alone; keeps the best run.
void bm_shape(benchmark::State &st)
{
  Shape &shape = shapes[size_t(st.range(0))];
  st.SetLabel(shape.name);
  double best = 1e30;
  for (auto _ : st)
  {
    st.PauseTiming();
    SqASTData *ast = sq_parsetoast(vm, shape.text.data(), SQInteger(shape.text.size()), "shape.nut", SQTrue, SQTrue);
    st.ResumeTiming();
    if (!ast)
    {
      st.SkipWithError("the program did not parse");
      break;
    }
    auto t0 = std::chrono::steady_clock::now();
    sq_analyzeast(vm, ast, shape.withBindings ? &manyBindings : nullptr, shape.text.data(),
                  SQInteger(shape.text.size()));
    auto t1 = std::chrono::steady_clock::now();
    sq_releaseASTData(vm, ast);
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  shape.perLine = best / lineCount(shape.text);
}

class Collector : public benchmark::ConsoleReporter
{
public:
  void ReportRuns(const std::vector<Run> &runs) override
  {
    for (const Run &r : runs)
      if (!r.error_occurred && r.iterations) seconds_per_run[r.benchmark_name()] = r.GetAdjustedRealTime() / 1e3;
    ConsoleReporter::ReportRuns(runs);
  }
};
} // namespace

BENCHMARK(bm_parse)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(bm_equal)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(bm_diff_pairs)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(bm_complexity)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(bm_config_read)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(bm_config_getline)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(bm_chain)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(bm_shape)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char **argv)
{
  int lines = 0;
  for (int i = 0; lines < TARGET_LINES; i++) lines += appendFunction(source, i);
  makeConfig();
  vm = sq_open(1024);
  treeA = std::make_unique<Tree>(vm);
  treeB = std::make_unique<Tree>(vm);
  if (!treeA->root || !treeB->root)
  {
    fprintf(stderr, "the generated script did not parse\n");
    return 1;
  }
  // The reference is one 1,000-line module of the whole-process benchmark: its functions are alike, so one
  // module of 20,000 lines would time the all-pairs similarity of 900 functions instead of the walk.
  shapes = {{"flat functions", flatProgram(1000), false},
            {"12-deep loop nest", loopNest(TARGET_LINES), false},
            {"2,000 ifs, 500 bindings", manyIfs(TARGET_LINES), true},
            {"5,000-case switch", bigSwitch(TARGET_LINES), false},
            {"straight-line assignments", assignments(TARGET_LINES), false},
            {"400 member functions", memberFunctions(), false}};
  sq_newtable(vm);
  for (int i = 0; i < 500; i++)
  {
    sq_pushstring(vm, ("binding" + std::to_string(i)).c_str(), -1);
    sq_pushinteger(vm, i);
    sq_newslot(vm, -3, SQFalse);
  }
  sq_getstackobj(vm, -1, &manyBindings); // stays on the stack until the VM closes
  benchmark::Initialize(&argc, argv);
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto get = [](const char *prefix)
  {
    for (auto &[name, secs] : seconds_per_run)
      if (name.rfind(prefix, 0) == 0 && secs > 0) return secs;
    return 0.0;
  };
  double parse = get("bm_parse"), eq = get("bm_equal"), diff = get("bm_diff_pairs"), cx = get("bm_complexity");
  printf("\n%d lines, %zu functions; time relative to the parse:\n", lines, treeA->functions.size());
  if (parse > 0)
  {
    printf("  equality of every body    %.3fx  (goal: at most 0.25x)\n", eq / parse);
    printf("  200x200 difference, L=4   %.3fx  (goal: at most 1x)\n", diff / parse);
    printf("  complexity, limit 45      %.3fx\n", cx / parse);
  }
  printf("  engine allocations during the walks: %zu  (goal: 0)\n", engineAllocations);
  double cfg = get("bm_config_read"), floor = get("bm_config_getline");
  if (floor > 0)
    printf("\n%.1f MB configuration: %.2fx the getline split  (goal: at most 3x)\n", configText.size() / 1e6,
           cfg / floor);
  const ChainTimes &c10 = chainTimes[10000], &c20 = chainTimes[20000];
  if (c10.analysis > 0)
    printf("chain of locals: analysis %.1f / %.1f ms for 10,000 / 20,000 links (%.2fx; goal: at most 2.2x)\n",
           c10.analysis * 1e3, c20.analysis * 1e3, c20.analysis / c10.analysis);
  if (c10.analysis > 0 && c10.translated && c20.translated)
    printf("  translation %.1f / %.1f ms\n", c10.translate * 1e3, c20.translate * 1e3);
  else if (c10.analysis > 0)
    printf("  translation refused by the code generator (too many locals in one function): %.1f / %.1f ms\n",
           c10.translate * 1e3, c20.translate * 1e3);
  if (shapes[0].perLine > 0)
  {
    printf("\nanalysis per line against a 1,000-line module of flat functions (%.2f us per line):\n",
           shapes[0].perLine * 1e6);
    for (size_t i = 1; i < shapes.size(); i++)
      printf("  %-28s %6.2fx  (goal: at most %s)\n", shapes[i].name, shapes[i].perLine / shapes[0].perLine,
             i == 1 ? "13x" : "4x");
  }
  treeA.reset();
  treeB.reset();
  sq_close(vm);
  benchmark::Shutdown();
  return 0;
}
