// The static analyzer's tree walks on a generated 20,000-line script, against the parse of the same text:
// equality of every function body with its twin from a second parse, the difference with limit 4 over all pairs
// of 200 functions, and the complexity with limit 45 of every function. Then the configuration reader on a
// generated 4 MB configuration against a plain getline split, the analysis of chains of 10,000 and 20,000
// locals beside their translation, and the analysis per line of four generated 20,000-line programs (a 12-deep
// loop nest, 2,000 ifs under 500 bindings, a 5,000-case switch, straight-line assignments) and of a table of 400
// member functions (all-pairs similarity) against a 1,000-line module of the whole-process benchmark.
// Each ratio is one benchmark whose rounds time its two sides in turn, each side as a batch of runs of some
// 100 ms; a round's ratio compares its two batches, so a slow spell of a loaded machine falls on both, and the
// row is the median of the rounds. Ends with the ratios and the engine allocator's call count during the walks.
#include <key_value_file.h>
#include <node_diff_computer.h>
#include <node_equal_checker.h>
#include <parser.h>
#include <tree_queries.h>

#include <memory/kor_memBase.h>
#include <sqstate.h>
#include <sqvm.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

using namespace SQCompilation;

namespace
{
constexpr int TARGET_LINES = 20000;
constexpr double BATCH_SECONDS = 0.1; // the timed work of one batch of one side
constexpr int ROUNDS = 15;            // batches of each side of a ratio

std::string source;
size_t engineAllocations = 0;

using Clock = std::chrono::steady_clock;

// Seconds between two clock readings.
double since(Clock::time_point t0, Clock::time_point t1)
{
  return std::chrono::duration<double>(t1 - t0).count();
}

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

// One run of a side: the seconds of its timed work (preparation such as a parse may fall outside them).
using Work = std::function<double()>;

// A run that is timed whole.
Work timedWhole(std::function<void()> work)
{
  return [work]
  {
    auto t0 = Clock::now();
    work();
    return since(t0, Clock::now());
  };
}

// Every body compared with its twin from the second parse, counting engine allocations.
void equalBodies()
{
  NodeEqualChecker eq;
  size_t before = korvo_memory_stat::get_malloc_call_count();
  for (size_t i = 0; i < treeA->functions.size(); i++)
    if (!eq.check(treeA->functions[i]->_body, treeB->functions[i]->_body))
    {
      fprintf(stderr, "twins differ\n");
      exit(1);
    }
  engineAllocations += korvo_memory_stat::get_malloc_call_count() - before;
}

// The difference with limit 4 of all pairs of the first 200 functions.
void diffPairs()
{
  size_t n = std::min<size_t>(200, treeA->functions.size());
  int64_t total = 0;
  size_t before = korvo_memory_stat::get_malloc_call_count();
  NodeDiffComputer diff(4);
  for (size_t i = 0; i < n; i++)
    for (size_t j = 0; j < n; j++) total += diff.diffNodes(treeA->functions[i], treeA->functions[j]);
  benchmark::DoNotOptimize(total);
  engineAllocations += korvo_memory_stat::get_malloc_call_count() - before;
}

// The complexity with limit 45 of every function.
void complexities()
{
  int64_t total = 0;
  size_t before = korvo_memory_stat::get_malloc_call_count();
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

size_t configEntries = 0;

// The configuration read by the analyzer's reader.
void configRead()
{
  KeyValueFile f;
  if (!f.loadFromString(configText.c_str(), "bench.cfg"))
  {
    fprintf(stderr, "the configuration did not load\n");
    exit(1);
  }
  configEntries = f.entries.size();
}

// The floor: lines split at the first '=' with std::getline, nothing else.
void configGetline()
{
  std::istringstream in(configText);
  std::vector<std::pair<std::string, std::string>> out;
  std::string line;
  while (std::getline(in, line))
  {
    size_t eq = line.find('=');
    if (eq != std::string::npos) out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  benchmark::DoNotOptimize(out.data());
}

// local a0 = 0, local a1 = a0, ...; the last one is tested in 1,000 conditions.
std::string chainScript(int links)
{
  std::string s = "local hits = 0\nlocal a0 = 0\n";
  for (int i = 1; i <= links; i++) s += "local a" + std::to_string(i) + " = a" + std::to_string(i - 1) + "\n";
  for (int k = 0; k < 1000; k++) s += "if (a" + std::to_string(links) + " > " + std::to_string(k) + ") hits++\n";
  return s + "return hits\n";
}

// The best translation of each chain, and whether the code generator took it.
struct ChainTranslation
{
  double seconds = 1e30;
  bool translated = true;
};
std::map<int, ChainTranslation> chainTranslation;

// Parses the chain outside the clock, translates it, and gives the seconds of its analysis.
Work chainAnalysis(int links)
{
  return [links, text = chainScript(links)]
  {
    SqASTData *ast = sq_parsetoast(vm, text.data(), SQInteger(text.size()), "chain.nut", SQTrue, SQTrue);
    if (!ast)
    {
      fprintf(stderr, "the chain did not parse\n");
      exit(1);
    }
    SQInteger top = sq_gettop(vm);
    auto t0 = Clock::now();
    bool ok = SQ_SUCCEEDED(sq_translateasttobytecode(vm, ast, nullptr, text.data(), SQInteger(text.size()), SQTrue));
    auto t1 = Clock::now();
    sq_settop(vm, top);
    sq_analyzeast(vm, ast, nullptr, text.data(), SQInteger(text.size()));
    auto t2 = Clock::now();
    sq_releaseASTData(vm, ast);
    // The code generator refuses more than 255 locals in one function; the analysis walks the tree regardless.
    ChainTranslation &tr = chainTranslation[links];
    tr.translated = tr.translated && ok;
    tr.seconds = std::min(tr.seconds, since(t0, t1));
    return since(t1, t2);
  };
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
};
std::vector<Shape> shapes;
HSQOBJECT manyBindings;

// Parses the shape outside the clock and gives the seconds of sq_analyzeast alone.
Work shapeAnalysis(size_t index)
{
  return [index]
  {
    const Shape &shape = shapes[index];
    SqASTData *ast = sq_parsetoast(vm, shape.text.data(), SQInteger(shape.text.size()), "shape.nut", SQTrue, SQTrue);
    if (!ast)
    {
      fprintf(stderr, "%s did not parse\n", shape.name);
      exit(1);
    }
    auto t0 = Clock::now();
    sq_analyzeast(vm, ast, shape.withBindings ? &manyBindings : nullptr, shape.text.data(),
                  SQInteger(shape.text.size()));
    auto t1 = Clock::now();
    sq_releaseASTData(vm, ast);
    return since(t0, t1);
  };
}

// One side of a ratio: its runs per batch and its best batch, per run.
struct Side
{
  Work work;
  int runsPerBatch = 1;
  double best = 1e30;

  // Sets the batch size from the faster of two untimed warm-up runs, so that a batch lasts BATCH_SECONDS at least.
  void calibrate()
  {
    double once = std::min(work(), work());
    runsPerBatch = std::max(1, int(std::ceil(BATCH_SECONDS / std::max(once, 1e-6))));
  }

  // Times one batch, keeps the best per run and gives this batch's time per run.
  double batch()
  {
    double sum = 0;
    for (int i = 0; i < runsPerBatch; i++) sum += work();
    best = std::min(best, sum / runsPerBatch);
    return sum / runsPerBatch;
  }
};

struct Ratio
{
  Side reference, measured;
  std::vector<double> rounds; // measured against reference, round by round
};
std::map<std::string, Ratio> ratios;

double ratioOf(const std::string &name);

// Each iteration is one round: a batch of the reference, then one of the measured side.
void bm_ratio(benchmark::State &st, const std::string &name)
{
  Ratio &r = ratios[name];
  r.reference.calibrate();
  r.measured.calibrate();
  for (auto _ : st)
  {
    double ref = r.reference.batch();
    r.rounds.push_back(r.measured.batch() / ref);
  }
  st.counters["ref_runs"] = r.reference.runsPerBatch;
  st.counters["runs"] = r.measured.runsPerBatch;
  st.counters["ratio"] = ratioOf(name);
}

// Registers the ratio of measured against reference under name.
void addRatio(const std::string &name, Work reference, Work measured)
{
  ratios[name] = Ratio{Side{std::move(reference)}, Side{std::move(measured)}};
  benchmark::RegisterBenchmark(name.c_str(), bm_ratio, name)->Unit(benchmark::kMillisecond)->Iterations(ROUNDS);
}

// The median of the ratio's rounds, 0 when the ratio did not run.
double ratioOf(const std::string &name)
{
  auto it = ratios.find(name);
  if (it == ratios.end() || it->second.rounds.empty()) return 0;
  std::vector<double> sorted = it->second.rounds;
  std::sort(sorted.begin(), sorted.end());
  return sorted[sorted.size() / 2];
}

// Prints one ratio row with the runs behind it.
void printRatio(const char *label, const std::string &name, double scale, const char *goal)
{
  double r = ratioOf(name);
  if (r == 0) return;
  const Ratio &q = ratios[name];
  printf("  %-28s %6.3fx  (goal: at most %s; median of %zu rounds of %d / %d runs; best %.3f / %.3f ms per run)\n",
         label, r * scale, goal, q.rounds.size(), q.measured.runsPerBatch, q.reference.runsPerBatch,
         q.measured.best * 1e3, q.reference.best * 1e3);
}
} // namespace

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

  Work parse = timedWhole(
      []
      {
        Tree t(vm);
        benchmark::DoNotOptimize(t.root);
      });
  addRatio("equal/parse", parse, timedWhole(equalBodies));
  addRatio("diff/parse", parse, timedWhole(diffPairs));
  addRatio("complexity/parse", parse, timedWhole(complexities));
  addRatio("config/getline", timedWhole(configGetline), timedWhole(configRead));
  addRatio("chain20000/chain10000", chainAnalysis(10000), chainAnalysis(20000));
  // Per line: each shape's time scaled by the flat module's lines over its own.
  for (size_t i = 1; i < shapes.size(); i++)
    addRatio(std::string("shape/flat ") + shapes[i].name, shapeAnalysis(0), shapeAnalysis(i));

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  printf("\n%d lines, %zu functions; time relative to the parse:\n", lines, treeA->functions.size());
  printRatio("equality of every body", "equal/parse", 1, "0.25x");
  printRatio("200x200 difference, L=4", "diff/parse", 1, "1x");
  printRatio("complexity, limit 45", "complexity/parse", 1, "-");
  printf("  engine allocations during the walks: %zu  (goal: 0)\n", engineAllocations);
  printf("\n%.1f MB configuration (%zu entries) against the getline split:\n", configText.size() / 1e6, configEntries);
  printRatio("configuration reader", "config/getline", 1, "3x");
  printf("\nchain of locals, analysis of 20,000 links against 10,000:\n");
  printRatio("chain of locals", "chain20000/chain10000", 1, "2.2x");
  const ChainTranslation &t10 = chainTranslation[10000], &t20 = chainTranslation[20000];
  if (ratioOf("chain20000/chain10000") > 0)
    printf("  translation %.2f / %.2f ms%s\n", t10.seconds * 1e3, t20.seconds * 1e3,
           t10.translated && t20.translated ? "" : " (refused by the code generator: too many locals in one function)");
  printf("\nanalysis per line against a 1,000-line module of flat functions:\n");
  double flatLines = lineCount(shapes[0].text);
  for (size_t i = 1; i < shapes.size(); i++)
    printRatio(shapes[i].name, std::string("shape/flat ") + shapes[i].name, flatLines / lineCount(shapes[i].text),
               i == 1 ? "13x" : "4x");

  treeA.reset();
  treeB.reset();
  sq_close(vm);
  benchmark::Shutdown();
  return 0;
}
