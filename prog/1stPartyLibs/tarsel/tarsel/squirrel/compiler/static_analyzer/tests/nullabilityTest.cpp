// Value evaluation and the nullability checks, called by a test visitor where the later visitors will call them.
#include "analyzerTestSupport.h"

#include <analyzer_config.h>
#include <checker_visitor.h>

#include <gtest/gtest.h>

using namespace SQCompilation;

namespace
{

// The nullability findings of a script (the unused-name reports of the walk left out).
std::vector<std::string> nullFindings(CompilerVm &vm, const std::string &text)
{
  vm.seen.clear();
  ParsedScript p(vm, text);
  EXPECT_TRUE(p.root) << text << vm.lastError();
  if (!p.root) return {};
  Arena arena(vm.ss->_allocctx, "Analyzer");
  SQCompilationContext ctx(vm.v, &arena, "main.nut", p.text.data(), p.text.size(), nullptr, true);
  {
    CheckerVisitor checker(ctx);
    checker.analyze(p.root, nullptr);
  }
  std::vector<std::string> out;
  for (const std::string &f : describe(takeFindings(vm)))
    if (f.rfind("228 ", 0) != 0) out.push_back(f);
  return out;
}

struct Row
{
  const char *script;
  std::vector<std::string> expected;
};

TEST(Nullability, ChecksWithTheirCleanTwins)
{
  resetAnalyzerConfig();
  const std::string container = "'expression' can be null, but is used as a container without checking.";
  const Row rows[] = {
      {"local a = null\nlet n = a.x", {"248 2:8 " + container}},
      {"local a = null\nif (a != null) { let n = a.x }", {}},
      {"local a = null\nif (a) { let n = a.x }", {}},
      {"local a = null\nlet n = a?.x", {}},
      {"local o = p?.q\nlet n = o.f", {"248 2:8 " + container}},
      {"local o = p?.q\nif ((o?.len ?? 0) > 0) { let n = o.f }", {}},
      {"local o = p?.q\nif (o?.ok ?? false) { let n = o.f }", {}},
      {"local o = p?.q\nif (o?.ok ?? true) { let n = o.f } else { let m = o.g }", {"248 2:29 " + container}},
      {"local o = p?.q\nif (typeof o == \"table\") { let n = o.f }", {}},
      {"local o = p?.q\nif (type(o) == \"table\") { let n = o.f }", {}},
      {"local o = p?.q\nif (typeof o == \"null\") { let n = o.f } else { let m = o.g }", {"248 2:34 " + container}},
      {"local o = p?.q\nassert(o != null)\nlet n = o.f", {}},
      {"local o = p?.q\nassert(o != null, \"o\")\nlet n = o.f", {}},
      {"local o = p?.q\nlocal ok = o != null\nif (ok) { let n = o.f }", {}},
      {"local o = p?.q\nlocal ok = o != null\no = p?.r\nif (ok) { let n = o.f }", {"248 4:18 " + container}},
      {"let s = x + null", {"200 1:12 Arithmetic operation with potentially nullable expression."}},
      {"let s = \"s\" + null", {"264 1:8 Usage of '+' for string concatenation."}},
      {"let s = (z ?? \"s\") + null", {"200 1:21 Arithmetic operation with potentially nullable expression."}},
      {"let s = x < null", {"200 1:12 Comparison operation with potentially nullable expression."}},
      {"let s = a ?? null", {"283 1:8 The expression to the right of the '?\?' is null."}},
      {"let s = (a + 1) ?? 0", {"285 1:8 The expression to the left of the 'null coalescing' cannot be null."}},
      {"let s = (a % 2) ?? 0", {}},
      {"let s = [1] == null",
       {"250 1:8 Comparison with a array.", "285 1:8 The expression to the left of the 'equal check' cannot be null."}},
      {"local cb = function() {}\ncb?()", {"285 2:0 The expression to the left of the 'call' cannot be null."}},
      {"local cb = p?.q\ncb()", {"248 2:0 'cb' can be null, but is used as a function without checking."}},
      {"local cb = p?.q\ncb?()", {}},
      {"local t = null\nlet v = u[t]", {"210 2:10 Potentially nullable expression used as array index."}},
      {"local t = null\nforeach (v in t) {}", {"220 2:14 'foreach' on potentially nullable expression."}},
      {"local t = p?.q\nlet {a, b = 1} = t", {"248 2:0 't' can be null, but is used as a container without checking."}},
      {"local t = p?.q\nlet {a = 2, b = 1} = t", {}},
      {"local t = p?.q\nt.x = 1", {"248 2:0 " + container}},
      {"let n = t?.a.b.c", {}},
      {"let n = t.indexof(1).x", {"248 1:8 " + container}},
  };
  CompilerVm vm;
  for (const Row &r : rows) EXPECT_EQ(nullFindings(vm, r.script), r.expected) << r.script;
}

// A checker that exposes the evaluation services on a parsed script's root scope.
class EvalProbe : public CheckerVisitor
{
public:
  using CheckerVisitor::CheckerVisitor;
  void visitCallExpr(CallExpr *e) override
  {
    if (e->_callee->op() == TO_ID && strcmp(static_cast<Id *>(e->_callee)->_name, "probe") == 0)
    {
      int32_t index = -1;
      const Expr *v = maybeEval(e->_arguments[0], index, false);
      results.push_back({v, index, couldBeString(e->_arguments[0])});
    }
    CheckerVisitor::visitCallExpr(e);
  }
  struct Result
  {
    const Expr *value;
    int32_t evalIndex;
    bool string;
  };
  std::vector<Result> results;
};

TEST(Nullability, EvaluationFollowsNamesAndStopsAtCycles)
{
  resetAnalyzerConfig();
  CompilerVm vm;
  ParsedScript p(vm, "local a = 1\nlocal b = 2\na = b\nb = a\nprobe(a)\nprobe(\"x\".toupper())\nlocal c = \"s\"\n"
                     "probe(c + 1)\nprobe(loc(\"k\"))\nprobe(e ?? \"s\")\nprobe(1 + e)");
  ASSERT_TRUE(p.root);
  Arena arena(vm.ss->_allocctx, "Analyzer");
  SQCompilationContext ctx(vm.v, &arena, "main.nut", p.text.data(), p.text.size(), nullptr, true);
  EvalProbe probe(ctx);
  probe.analyze(p.root, nullptr);
  ASSERT_EQ(probe.results.size(), 6u);
  // a = b = a: the chain ends at the identifier where it comes back to a node it has seen.
  const Expr *cycleEnd = probe.results[0].value;
  ASSERT_EQ(cycleEnd->op(), TO_ID);
  EXPECT_EQ(cycleEnd->lineStart, 3); // 'a' holds 'b' (line 3), which holds 'a' (line 4), which holds the seen 'b'
  EXPECT_STREQ(static_cast<const Id *>(cycleEnd)->_name, "b");
  EXPECT_EQ(probe.results[0].evalIndex, 3); // the index of the last record followed: the assignment to 'a'

  EXPECT_TRUE(probe.results[1].string);  // a listed string function
  EXPECT_TRUE(probe.results[2].string);  // a name holding a string, plus anything
  EXPECT_TRUE(probe.results[3].string);  // loc()
  EXPECT_FALSE(probe.results[4].string); // '??' counts as a string only through its left side
  EXPECT_FALSE(probe.results[5].string);
}

} // namespace
