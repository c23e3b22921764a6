// The return-type evaluator over function bodies met by a real checker walk.
#include "analyzerTestSupport.h"

#include <analyzer_config.h>
#include <checker_visitor.h>
#include <function_ret_type_eval.h>

#include <debug/kor_logSys.h>
#include <gtest/gtest.h>

#include <string.h>

using namespace SQCompilation;

namespace
{

// Evaluates the body of the function passed to 'probe(...)' in the scope the walk has there.
class ReturnProbe : public CheckerVisitor
{
public:
  using CheckerVisitor::CheckerVisitor;
  void visitCallExpr(CallExpr *e) override
  {
    if (e->_callee->op() == TO_ID && strcmp(static_cast<Id *>(e->_callee)->_name, "probe") == 0 &&
        e->_arguments[0]->op() == TO_DECL_EXPR)
    {
      const FunctionDecl *f = static_cast<const FunctionDecl *>(static_cast<DeclExpr *>(e->_arguments[0])->_decl);
      FunctionReturnTypeEvaluator eval(this);
      results.push_back(eval.evalStmt(f->_body));
    }
    CheckerVisitor::visitCallExpr(e);
  }
  std::vector<ReturnEval> results;
};

struct Case
{
  const char *body;
  unsigned mask;
  bool allPathsReturn;
};

ReturnEval evalBody(CompilerVm &vm, const char *body)
{
  std::string text = std::string("#allow-switch-statement\nlocal s = \"str\"\nprobe(function() {\n") + body + "\n})";
  ParsedScript p(vm, text);
  EXPECT_TRUE(p.root) << body << ": " << vm.lastError();
  if (!p.root) return {~0u, false};
  Arena arena(vm.ss->_allocctx, "Analyzer");
  SQCompilationContext ctx(vm.v, &arena, "main.nut", p.text.data(), p.text.size(), nullptr, true);
  ReturnProbe probe(ctx);
  probe.analyze(p.root, nullptr);
  EXPECT_EQ(probe.results.size(), 1u) << body;
  return probe.results.empty() ? ReturnEval{~0u, false} : probe.results[0];
}

TEST(ReturnTypeEval, StatementsAndPaths)
{
  resetAnalyzerConfig();
  const Case cases[] = {
      {"return 1;", RET_NUMBER, true},
      {"if (a) return 1;", RET_NUMBER, false},
      {"if (a) return 1; else return \"s\";", RET_NUMBER | RET_STRING, true},
      {"if (a) return 1; else foo();", RET_NUMBER, false},
      {"return;", RET_NONE, true},
      {"throw \"x\";", RET_THROW, true},
      {"return 1; foo();", RET_NUMBER, false},  // the last statement decides, later ones still count
      {"foo(); return null;;", RET_NULL, true}, // empty statements are skipped
      {"{ { return [] } }", RET_ARRAY, true},
      {"", 0, false},
      {"while (a) return 1;", RET_NUMBER, false},
      {"do { return {} } while (a)", RET_TABLE, false},
      {"for (;;) { return 1; }", RET_NUMBER, false},
      {"foreach (v in a) { throw v }", RET_THROW, false},
      {"switch (a) { case 1: return 1; case 2: return \"s\"; default: return null; }",
       RET_NUMBER | RET_STRING | RET_NULL, true},
      {"switch (a) { case 1: return 1; case 2: foo(); break; default: return null; }", RET_NUMBER | RET_NULL, false},
      {"switch (a) { case 1: if (b) { break; } return 1; default: return 2; }", RET_NUMBER, true},
      {"switch (a) { case 1: foo(); case 2: return 2; default: return 3; }", RET_NUMBER, true}, // falls through
      {"switch (a) { case 1: case 2: return 2; default: return 3; }", RET_NUMBER, true},
      {"switch (a) { case 1: return 1; case 2: return 2; }", RET_NUMBER, false},
      {"switch (a) { case 1: return 1; default: foo(); }", RET_NUMBER, false},
      {"try { return 1 } catch (e) { return 2 }", RET_NUMBER, true},
      {"try { return 1 } catch (e) { foo(e) }", RET_NUMBER, false},
      {"try { foo() } catch (e) { throw e }", RET_THROW, false},
      {"local function g() { return 1 }", 0, false}, // nested functions are not entered
      {"local x = 1; yield x; x++; break;", 0, false},
  };
  CompilerVm vm;
  for (const Case &c : cases)
  {
    ReturnEval r = evalBody(vm, c.body);
    EXPECT_EQ(r.mask, c.mask) << c.body;
    EXPECT_EQ(r.allPathsReturn, c.allPathsReturn) << c.body;
  }
}

TEST(ReturnTypeEval, ExpressionKinds)
{
  resetAnalyzerConfig();
  const Case cases[] = {
      {"isReady", RET_BOOL, true}, // "is" is a boolean prefix
      {"island", RET_UNKNOWN, true},
      {"o.hasItems", RET_BOOL, true},
      {"o?.isOk", RET_BOOL | RET_NULL, true},
      {"o?.name", RET_UNKNOWN | RET_NULL, true},
      {"o?[k]", RET_NULL, true},
      {"o[k]", 0, true},
      {"a + \"x\"", RET_STRING, true},
      {"a + 1", RET_NUMBER, true}, // unknown plus number holds the number
      {"a + b", RET_UNKNOWN, true},
      {"s + a", RET_UNKNOWN, true}, // a name is only a string through the checker's test, not through '+'
      {"(a + \"x\")", RET_STRING, true},
      {"a % 2", RET_NUMBER, true},
      {"a % \"s\"", RET_UNKNOWN, true},
      {"a % s", RET_UNKNOWN, true}, // s holds a string
      {"x ?? null", RET_NULL, true},
      {"x ?? \"d\"", RET_STRING, true},
      {"isA && 1", RET_BOOL, true},
      {"1 || isA", RET_BOOL, true},
      {"x ?? 1", RET_NUMBER, true}, // no bool rule for '??'
      {"f() || 0", RET_NUMBER | RET_CALL, true},
      {"a || b", 0, true}, // the right side without unknown and call
      {"isA || isB()", RET_BOOL | RET_CALL, true},
      {"c ? 1 : null", RET_NUMBER | RET_NULL, true},
      {"a - b", RET_NUMBER, true},
      {"a <=> b", RET_NUMBER, true},
      {"~a", RET_NUMBER, true},
      {"-a", RET_NUMBER, true},
      {"a >>> 1", RET_NUMBER, true},
      {"a in t", RET_BOOL, true},
      {"!a", RET_BOOL, true},
      {"a instanceof C", RET_BOOL, true},
      {"1.5", RET_NUMBER, true},
      {"false", RET_BOOL, true},
      {"null", RET_NULL, true},
      {"[1, 2]", RET_ARRAY, true},
      {"{ x = 1 }", RET_TABLE, true},
      {"class {}", RET_CLASS, true},
      {"function() { return 1 }", RET_FUNCTION, true},
      {"foo()", RET_CALL, true},
      {"isVisible()", RET_CALL | RET_BOOL, true},
      {"o.hasKey(k)", RET_CALL | RET_BOOL, true},
      {"cb?()", RET_CALL | RET_NULL, true},
      {"\"x\".toupper()", RET_CALL | RET_STRING, true},
      {"loc(\"k\")", RET_CALL | RET_STRING, true},
      {"typeof a", RET_UNKNOWN, true},
      {"clone s", RET_UNKNOWN, true},
      {"::g", RET_UNKNOWN, true},
  };
  CompilerVm vm;
  for (const Case &c : cases)
  {
    std::string body = std::string("return ") + c.body;
    ReturnEval r = evalBody(vm, body.c_str());
    EXPECT_EQ(r.mask, c.mask) << c.body;
    EXPECT_TRUE(r.allPathsReturn) << c.body;
  }
}

TEST(ReturnTypeEval, BinaryHelpersRefuseOtherOperations)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CompilerVm vm;
  ParsedScript p(vm, "a - b");
  ASSERT_TRUE(p.root);
  const BinExpr *sub = static_cast<const BinExpr *>(p.expr(0));
  Arena arena(vm.ss->_allocctx, "Analyzer");
  SQCompilationContext ctx(vm.v, &arena, "main.nut", p.text.data(), p.text.size(), nullptr, true);
  CheckerVisitor checker(ctx);
  FunctionReturnTypeEvaluator eval(&checker);
  EXPECT_DEATH(
      {
        set_debug_console_handle(stderr);
        eval.evalAddExpr(sub);
      },
      "evalAddExpr given another operation");
  EXPECT_DEATH(
      {
        set_debug_console_handle(stderr);
        eval.evalCompoundBin(sub);
      },
      "evalCompoundBin given another operation");
}

} // namespace
