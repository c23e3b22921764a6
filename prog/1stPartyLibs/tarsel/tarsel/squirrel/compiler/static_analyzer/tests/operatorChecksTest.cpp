// The operator, conditional, unary, field, slot, increment and literal visits with their checks: each row's
// findings in order, and a clean twin.
#include "analyzerTestSupport.h"

#include <analyzer_config.h>
#include <checker_visitor.h>

#include <gtest/gtest.h>

using namespace SQCompilation;

namespace
{

// The script evaluates to one table whose slots supply the outer names that the rows use without
// declaring them, such as a, t, items and obj.flag. Rows that assign to a name declare it as a
// local first. loc takes a second argument because one clean twin passes it the text "{x}".
const char *const kBindings = "return {a = 1, b = 1, c = 1, x = 1, y = 1, k = 1, i = 1, len = 1, A = 1, FLAG = 1,\n"
                              "  t = {}, items = [], obj = {flag = true}, str = \"abc\", loc = @(key, d = null) key}";

// A twin stays as close to its reported script as the check allows, so it pins the boundary: 7 / 2
// leaves a remainder and is reported while 8 / 2 is not, and i <= items.len() is reported while i
// < items.len() is not. When a check changes, both halves of its row have to be looked at.
TEST(OperatorChecks, Rows)
{
  resetAnalyzerConfig();
  CompilerVm vm;
  // The table is passed by address to runRows, so it has to stay alive, together with its VM,
  // until all rows have run.
  HSQOBJECT bindings = scriptValue(vm, kBindings);
  runRows(vm,
          {
              {"return a || b && c", {{202, 1, 7, nullptr}}, "return a || (b && c)"},
              {"return x & y ? a : b", {{215, 1, 7, "'&' operator"}}, "return x & 1 ? a : b"},
              {"return a + b ? c : 1", {{215, 1, 7, "'+' operator"}}, "return x & FLAG ? a : b"},
              {"return a ?? b + 1", {{240, 1, 12, "the '+' operator"}}, "return a ?? b - 1"},
              {"return a ?? b in c", {{240, 1, 12, "the 'in' operator"}}, "return a ?? b"},
              {"local v = 1\nv = v\nreturn v", {{209, 2, 0, nullptr}}, "local v = 1\nv = v + 1\nreturn v"},
              {"local v = 1\nv = (v)\nreturn v", {{209, 2, 0, nullptr}}, "local v = 1\nv = (v + 1)\nreturn v"},
              {"return \"a\" == \"a\"", {{216, 1, 7, "'=='"}}, "return 1 - 1"},
              {"return x - x", {{216, 1, 7, "'-'"}}, "return 2.0 / 2.0"},
              {"return t[i] == t[i]", {{216, 1, 7, "'=='"}}, "return [x + x, x * x]"},
              {"return !x || x", {{232, 1, 7, "'true'"}}, "return !x || y"},
              {"return k == 1 && k == 2", {{232, 1, 7, "'false'"}}, "return k == A && k == b"},
              {"return k == 1 && k == 1", {{216, 1, 7, "'&&'"}}, "return k == 1 && y == 1"},
              {"return 7 / 2", {{235, 1, 7, nullptr}}, "return 8 / 2"},
              {"return 7 % 2", {{235, 1, 7, nullptr}}, "return 8 % 2"},
              {"return x / 0", {{234, 1, 7, nullptr}}, "return x / 2"},
              {"return x / 0.0", {{234, 1, 7, nullptr}}, "return x / 0.5"},
              {"return (x > 1) & y", {{204, 1, 7, nullptr}}, "return x & y"},
              {"return a == b == c", {{306, 1, 7, nullptr}}, "return x == true"},
              {"local bb = x > 1\nif (bb == obj.flag) {}\nreturn bb",
               {{223, 2, 4, nullptr}},
               "local bb = x > 1\nif (bb) {}\nreturn bb"},
              {"return x > 1 && x > 5", {{284, 1, 7, nullptr}}, "return x > 1 && x < 5"},
              {"return x != null ? x : null", {{284, 1, 7, nullptr}}, "return x != null ? x : 0"},
              {"return i >= 0 && i <= items.len()", {{287, 1, 7, nullptr}}, "return i >= 0 && i < items.len()"},
              {"return i > 0 && i < len", {{287, 1, 7, nullptr}}, "return i < 0 || i >= len"},
              {"let t2 = { foo = function bar() {} }\nreturn t2",
               {{256, 1, 17, "('foo' and 'bar')"}},
               "let t2 = { foo = @() 1, bar = function() {} }\nreturn t2"},
              {"return \"Hello {name}\"",
               {{271, 1, 7, nullptr}},
               "return [\"Hello {name}\".subst(t), \"{0}\", \"{name} :i=1\"]"},
              {"return \"a{sep}b\"", {{271, 1, 7, nullptr}}, "return [str.split(\"{sep}\"), loc(\"k\", \"{x}\")]"},
              {"let C = class {\n  x = 1\n  static function f() { return this.x }\n}\nreturn C",
               {{244, 3, 31, "'this.x' from static member"}},
               "let C = class {\n  static x = 1\n  static function f() { return this.x }\n}\nreturn C"},
              {"#allow-delete-operator\nlocal m = {p = 1}\nforeach (kk, _v in m) delete m[kk]\nreturn m",
               {{292, 3, 22, nullptr}},
               "#allow-delete-operator\nlocal m = {p = 1}\nforeach (kk, _v in m) if (kk == \"p\") { delete m[kk]; "
               "break }\nreturn m"},
              {"return t[a == b]", {{222, 1, 9, nullptr}}, "return t[true]"},
              {"return a || b & c", {{203, 1, 7, nullptr}}, "return a || b"},
              {"return a || b || a", {{229, 1, 12, nullptr}}, "return a || b || c"},
              {"return a && 1", {{233, 1, 7, nullptr}}, "return a && b"},
              {"return a << b + 1", {{236, 1, 7, nullptr}}, "return a << (b + 1)"},
              {"return a == [1]", {{250, 1, 7, "array"}}, "return a == b"},
              {"return a == {}", {{250, 1, 7, "declaration"}}, "return a != b"},
              {"return (a == b) in t", {{254, 1, 7, "'in'"}}, "return a in t"},
              {"return \"s\" + a", {{264, 1, 7, nullptr}}, "return a + 1"},
              {"return a + [1]", {{286, 1, 11, nullptr}}, "return a + b"},
              {"return (a == b) > c", {{305, 1, 7, nullptr}}, "return a > c"},
          },
          &bindings);
}

// The quotient would be 2 to the power 63, one more than a signed 64-bit integer can hold, and in
// C++ both / and % are undefined for these operands. An evaluator that folds constants must
// therefore test for the pair before it divides. The divisor is reached through the constant M, so
// its name has to be resolved as well.
TEST(OperatorChecks, SmallestIntegerOverMinusOne)
{
  CompilerVm vm;
  // 0x8000000000000000 is the smallest 64-bit integer; the analysis reports the overflow and ends normally.
  std::vector<Finding> got = analyzeScript(vm, "const M = -1\nreturn [0x8000000000000000 / M, 0x8000000000000000 % M]");
  std::vector<std::string> seen = describe(got);
  // The two lookups by index below need exactly this count, so a mismatch ends the test here and
  // prints what was found.
  ASSERT_EQ(seen.size(), 2u) << ::testing::PrintToString(seen);
  EXPECT_EQ(got[0].number, 304);
  EXPECT_EQ(got[1].number, 304);
}

// Walks the first inner block silently, as the first pass over a loop body does, and probes values afterwards.
class SilentBlockChecker : public CheckerVisitor
{
public:
  using CheckerVisitor::CheckerVisitor;
  // Only the first block below the root is walked with effectsOnly set. Blocks after it are walked
  // normally.
  void visitBlock(Block *b) override
  {
    // The root block is left out, since otherwise the whole script would be silent and the later
    // division could not report.
    bool silent = !b->isRoot() && !silentDone;
    // Set before descending, so a block nested in the silent one is not taken for the first one
    // again.
    silentDone = silentDone || silent;
    bool saved = effectsOnly;
    // The flag is combined with its old value, so a nested block stays silent when the block
    // around it is.
    effectsOnly = effectsOnly || silent;
    CheckerVisitor::visitBlock(b);
    effectsOnly = saved;
  }
  // Records the state of each argument of a probe(...) call before the base class walks the call,
  // so the states are those left by the statements before it.
  void visitCallExpr(CallExpr *e) override
  {
    // The callee's operation is tested first because the cast to Id is unchecked.
    if (e->_callee->op() == TO_ID && strcmp(static_cast<Id *>(e->_callee)->_name, "probe") == 0)
      for (Expr *a : e->_arguments)
        if (const ValueRef *v = findValueForExpr(a)) states.push_back(v->state);
    CheckerVisitor::visitCallExpr(e);
  }
  // Becomes true at the first inner block and stays true for the rest of the walk.
  bool silentDone = false;
  // In argument order. An argument for which no value is found adds no entry, so positions match
  // the arguments only when all have one.
  std::vector<ValueState> states;
};

TEST(OperatorChecks, SilentPassChangesValuesButReportsNothing)
{
  CompilerVm vm;
  ParsedScript p(vm, "local v = 1\nlocal w = 2\nlocal u = 3\n{\n  v++\n  w = (u > 1) ? 4 : 5\n  let q = 7 / 2\n}\n"
                     "probe(v, w)\nlet r = 7 / 2\nreturn [r, u]");
  ASSERT_TRUE(p.root);
  Arena arena(vm.ss->_allocctx, "Analyzer");
  SQCompilationContext ctx(vm.v, &arena, "main.nut", p.text.data(), p.text.size(), nullptr, true);
  // Declared outside the inner scope because the checker and its own vector are destroyed before
  // the findings are taken.
  std::vector<ValueState> states;
  {
    SilentBlockChecker checker(ctx);
    checker.analyze(p.root, nullptr);
    states = checker.states;
  }
  // Only the division after the silent block reports; the increment and the branch assignment still took effect.
  EXPECT_EQ(describe(takeFindings(vm)), std::vector<std::string>{"235 10:8 Result of division will be integer."});
  // The order follows probe(v, w): v was incremented and is VS_MIXED, w received the conditional's
  // result and is VS_ASSIGNED.
  EXPECT_EQ(states, (std::vector<ValueState>{VS_MIXED, VS_ASSIGNED}));
}

} // namespace
