// The checker's walk and the name-shadowing checker on whole scripts: each row's findings in order, and a clean
// twin that must report nothing.
#include "analyzerTestSupport.h"

#include <checker_visitor.h>

#include <gtest/gtest.h>

using namespace SQCompilation;

namespace
{

TEST(Checker, UsageAndExternalFields)
{
  CompilerVm vm;
  HSQOBJECT bindings =
      scriptValue(vm, "let C = class { x = 1 }\n"
                      "return {api = {version = 1, f = @(v) v}, inst = C(), dyn = {__dynamic_content__ = true}}");
  runRows(
      vm,
      {
          {"local x\nx = 1\nx = 2", {{206, 3, 0, nullptr}, {228, 1, 0, "variable 'x'"}}, "local x\nx = 1\nx = x + 1"},
          {"local x = 1\nx += 2", {}, "local x = 1\nreturn x"},
          {"return function(p) { return 1 }", {{228, 1, 16, "parameter 'p'"}}, "return function(_p) { return 1 }"},
          {"return function(_p) { return _p }", {{291, 1, 16, "parameter '_p'"}}, "return function(p) { return p }"},
          {"enum E { A, B }", {{228, 1, 0, "enum 'E'"}}, "enum E { A, B }\nreturn E.A"},
          {"api.versoin",
           {{221, 1, 0, nullptr}, {312, 1, 0, "No field 'versoin' in table."}, {314, 1, 0, "source of table"}},
           "return api.version"},
          {"return api.versoin", {{312, 1, 7, nullptr}, {314, 1, 0, nullptr}}, "return api?.versoin"},
          {"let v = api.version.x\nreturn v",
           {{312, 1, 8, "'x' in integer"}, {314, 1, 8, "source of integer"}},
           "return [inst.whatever, dyn.anything]"},
      },
      &bindings);
}

TEST(Checker, NameShadowing)
{
  CompilerVm vm;
  HSQOBJECT bindings = scriptValue(vm, "return {print = 1}");
  runRows(vm,
          {
              {"return function(x) {\n  let g = function() {\n    local x = 1\n    return x\n  }\n  return [x, g]\n}",
               {{227, 3, 4, "variable 'x' hides parameter"}},
               "return function(x) {\n  let g = function() {\n    local y = 1\n    return y\n  }\n  return [x, g]\n}"},
              {"return function(x) { return function(x) { return x } }",
               {{228, 1, 16, "parameter 'x'"}, {227, 1, 37, "parameter 'x' hides parameter"}},
               "return function(x) { return function(y) { return x + y } }"},
              // The code generator refuses a local named like a binding, so these trees are only analyzed.
              {"local print = 3\nreturn print",
               {{227, 1, 0, "variable 'print' hides external binding"}},
               "local _print = 3\nreturn _print",
               false},
              {"return function(...) { return function(...) { return vargv } }",
               {},
               "return function(...) { return vargv }"},
              {"return [function() { return function() { return 1 } }]",
               {},
               "return [function() {\n  return function() { return 1 }\n}]"},
              {"return function() {\n  local foo = 1\n  let C = class { function foo() { return 2 } }\n  return [foo, "
               "C]\n}",
               {},
               "return function() {\n  local foo = 1\n  return foo\n}"},
              {"return function() {\n  local foo = 1\n  let g = @() foo\n  let foo2 = function foo() { return 1 }\n  "
               "return [g, foo2]\n}",
               {{227, 4, 13, "function 'foo' hides variable"}},
               "return function() {\n  local foo = 1\n  let g = @() foo\n  let foo2 = function bar() { return 1 }\n  "
               "return [g, foo2]\n}"},
              {"enum E { A = 1 }\nreturn function() {\n  enum E { A = 1 }\n  return E.A\n}",
               {{228, 1, 0, "enum 'E'"},
                {227, 3, 2, "enum 'E' hides enum"},
                {227, 3, 15, "enum const 'E.A' hides enum const"}},
               "enum E { A = 1 }\nreturn function() {\n  enum F { A = 1 }\n  return [E.A, F.A]\n}",
               false},
              {"local e = 1\nreturn function() {\n  try { e++ } catch (e) { return e }\n  return null\n}",
               {{227, 3, 21, "exception 'e' hides variable"}},
               "local e = 1\nreturn function() {\n  try { e++ } catch (err) { return err }\n  return null\n}"},
              {"let x = 1\nreturn function() {\n  let x = 2\n  return x\n}",
               {{228, 1, 0, "let 'x'"}, {227, 3, 2, "let 'x' hides let"}},
               "let x = 1\nreturn function() {\n  let y = x\n  return y\n}"},
          },
          &bindings);

  // Bindings that are not a table declare nothing (the code generator refuses an array, so it is not asked).
  HSQOBJECT array = scriptValue(vm, "return [1, 2]");
  EXPECT_EQ(describe(analyzeScript(vm, "local print = 1\nreturn print", &array, "main.nut", false)),
            std::vector<std::string>());
  HSQOBJECT null;
  null._type = OT_NULL;
  null._unVal.raw = 0;
  EXPECT_EQ(describe(analyzeScript(vm, "local print = 1\nreturn print", &null)), std::vector<std::string>());
}

// Declarations met only inside expressions (a lambda argument of an operand, a table member in a ternary, a class
// in an array literal) still reach the shadowing pass, which steps over the expressions holding none.
TEST(Checker, NameShadowingInsideExpressions)
{
  CompilerVm vm;
  runRows(vm, {
                  {"local x = 1\nlet g = @(f) f\nreturn x + g(@(x) x)",
                   {{227, 3, 15, "parameter 'x' hides variable"}},
                   "local x = 1\nlet g = @(f) f\nreturn x + g(@(y) y)"},
                  {"local x = 1\nlet t = x > 0 ? {function h(y) { local x = y; return x }} : null\nreturn t",
                   {{227, 2, 33, "variable 'x' hides variable"}},
                   "local x = 1\nlet t = x > 0 ? {function h(y) { local z = y; return z }} : null\nreturn t"},
                  {"local x = 1\nlet c = [x, class { function m() { let x = 2; return x } }]\nreturn c",
                   {{227, 2, 35, "let 'x' hides variable"}},
                   "local x = 1\nlet c = [x, class { function m() { let z = 2; return z } }]\nreturn c"},
              });
}

// Declarations met only deep inside statements (a loop in a branch, a foreach after statements that declare
// nothing) still reach the shadowing pass, which steps over the statements holding none.
TEST(Checker, NameShadowingInsideStatements)
{
  CompilerVm vm;
  runRows(vm, {
                  {"local out = []\nlocal x = 1\nif (x > 0) {\n  while (x > 0) {\n    if (x > 2) { local x = 3; out.append(x) }\n    x--\n  "
                   "}\n}\nreturn x",
                   {{227, 5, 17, "variable 'x' hides variable"}},
                   "local out = []\nlocal x = 1\nif (x > 0) {\n  while (x > 0) {\n    if (x > 2) { local y = 3; out.append(y) }\n    x--\n  "
                   "}\n}\nreturn x",
                   false},
                  {"local out = []\nlocal x = 1\nfor (local i = 0; i < 2; i++) {\n  x++\n  if (x > 3) break\n  foreach (x in [i]) "
                   "out.append(x)\n}\nreturn x",
                   {{227, 6, 11, "foreach var 'x' hides variable"}},
                   "local out = []\nlocal x = 1\nfor (local i = 0; i < 2; i++) {\n  x++\n  if (x > 3) break\n  foreach (y in [i]) "
                   "out.append(y)\n}\nreturn x",
                   false},
              });
}

// A checker that records, at each call of probe(...), the state of every identifier argument.
class ProbeChecker : public CheckerVisitor
{
public:
  using CheckerVisitor::CheckerVisitor;

  struct Seen
  {
    ValueState state;
    int32_t evalIndex;
    int32_t scopeEvalId;
  };

  void visitCallExpr(CallExpr *e) override
  {
    if (e->_callee->op() == TO_ID && strcmp(static_cast<Id *>(e->_callee)->_name, "probe") == 0)
    {
      for (Expr *a : e->_arguments)
        if (const ValueRef *v = findValueForExpr(a)) probes.push_back({v->state, v->evalIndex, currentScope->evalId});
    }
    CheckerVisitor::visitCallExpr(e);
  }
  void visitBlock(Block *b) override
  {
    // The root block starts with a name set on some paths only and one never set.
    if (b->isRoot())
    {
      SymbolInfo *maybe = new (arena) SymbolInfo(SK_VAR), *unset = new (arena) SymbolInfo(SK_VAR);
      ValueRef *m = new (arena) ValueRef(maybe, 0), *u = new (arena) ValueRef(unset, 0);
      m->state = VS_MAYBE_UNSET;
      u->state = VS_UNSET;
      declareSymbol("maybe", m);
      declareSymbol("unset", u);
    }
    CheckerVisitor::visitBlock(b);
  }

  std::vector<Seen> probes;
};

struct ProbeRun
{
  std::vector<ProbeChecker::Seen> probes;
  std::vector<Finding> findings;
};

ProbeRun probe(CompilerVm &vm, const std::string &text, const HSQOBJECT *bindings = nullptr)
{
  ParsedScript p(vm, text);
  EXPECT_TRUE(p.root) << text;
  Arena arena(vm.ss->_allocctx, "Analyzer");
  SQCompilationContext ctx(vm.v, &arena, "main.nut", p.text.data(), p.text.size(), nullptr, true);
  ProbeRun run;
  {
    ProbeChecker checker(ctx);
    checker.analyze(p.root, bindings);
    run.probes = checker.probes;
  }
  run.findings = takeFindings(vm);
  return run;
}

TEST(Checker, ValueTracking)
{
  CompilerVm vm;
  // Reads of a name set on some paths only (302) and of one never set (303).
  ProbeRun reads = probe(vm, "let s = [maybe, unset]");
  ASSERT_EQ(describe(reads.findings).size(), 3u) << ::testing::PrintToString(describe(reads.findings));
  EXPECT_EQ(reads.findings[0].number, 302);
  EXPECT_EQ(reads.findings[0].column, 9);
  EXPECT_NE(reads.findings[0].text.find("variable maybe"), std::string::npos);
  EXPECT_EQ(reads.findings[1].number, 303);
  EXPECT_EQ(reads.findings[1].column, 16);
  EXPECT_EQ(reads.findings[2].number, 228); // the unused binding s

  struct Case
  {
    const char *script;
    std::vector<ValueState> states;
  } cases[] = {
      // A known function makes exactly the variables it changes unknown.
      {"local a = 1\nlocal b = 2\nlocal f = function() { a += 3 }\nf()\nprobe(a, b)", {VS_UNKNOWN, VS_INIT}},
      // An undeclared callee changes nothing.
      {"local a = 1\nundeclared()\nprobe(a)", {VS_INIT}},
      // An unknown method makes every variable unknown; constants and bindings keep their values.
      {"local a = 1\nconst K = 2\nobj.method()\nprobe(a, K, api)", {VS_UNKNOWN, VS_INIT, VS_INIT}},
      // A compound assignment through a name nobody bound changes nothing.
      {"local a = {}\na.b += 1\nprobe(a)", {VS_INIT}},
      {"local a = 1\na += 1\nprobe(a)", {VS_UNKNOWN}},
      {"local a\na = 5\nprobe(a)", {VS_ASSIGNED}},
      {"enum E { A = 1 }\nprobe(E.A)", {VS_INIT}},
      // Field reads find the names bound with dots, bindings' keys too.
      {"probe(cfg.debug, cfg.log.level, cfg.other)", {VS_INIT, VS_INIT}},
  };
  HSQOBJECT bindings = scriptValue(vm, "return {api = {}, [\"cfg.debug\"] = 1, [\"cfg.log.level\"] = 2}");
  for (const Case &c : cases)
  {
    ProbeRun run = probe(vm, c.script, &bindings);
    ASSERT_EQ(run.probes.size(), c.states.size()) << c.script;
    for (size_t i = 0; i < c.states.size(); i++) EXPECT_EQ(run.probes[i].state, c.states[i]) << c.script << " #" << i;
  }

  // Two statements advance the block's evalId by 2.
  ProbeRun steps = probe(vm, "local a = 1\nlocal b = 2\nprobe(a, b)");
  ASSERT_EQ(steps.probes.size(), 2u);
  EXPECT_EQ(steps.probes[1].evalIndex - steps.probes[0].evalIndex, 1);
  EXPECT_EQ(steps.probes[0].scopeEvalId - steps.probes[0].evalIndex, 2);
}

// Jumps outside any loop (a tree the compiler would refuse) are walked without harm.
TEST(Checker, JumpsOutsideLoops)
{
  CompilerVm vm;
  ProbeRun run = probe(vm, "break\ncontinue\nlocal a = 1\nprobe(a)");
  ASSERT_EQ(run.probes.size(), 1u);
  EXPECT_EQ(run.probes[0].state, VS_INIT);
}

} // namespace
