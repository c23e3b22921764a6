// The complexity measure, the query visitors and the small tree predicates on parsed script texts.
#include "analyzerTestSupport.h"

#include <naming.h>
#include <tree_queries.h>

#include <gtest/gtest.h>

using namespace SQCompilation;

namespace
{

// The measured node is the last statement of the text, and the expected complexity may be greater
// than the limit.
struct ComplexityRow
{
  const char *text;
  int32_t complexity;
  int32_t limit;
};

// The two "a + b" rows explain each other. With limit 2 the result is 3, the cost of the addition
// alone, and with limit 45 each of the two names adds 1, giving 5. A result above the limit is
// therefore a lower bound and not the full measure. An empty else still counts: it raises "if (a)
// {}" from 3 to 4.
TEST(TreeQueries, Complexity)
{
  const ComplexityRow rows[] = {
      {"a + b", 5, 45},
      {"f()", 0, 45},
      {"(a)", 1, 45},
      {"5", 0, 45},
      {"if (a) {}", 3, 45},
      {"if (a) {}\nelse {}", 4, 45},
      {"a + b", 3, 2}, // the root alone passes the limit: its children are not visited
      {"f(a, b)", 4, 45},
      {"x = [1, 2, 3]", 7, 45},
      {"x = t[i]", 8, 45},
      {"x = a ? b : c", 9, 45},
      {"x++", 2, 45},
      {"while (a) {}", 3, 45},
      {"for (local i = 0; i < n; i++) {}", 13, 45},
      {"foreach (k, v in t) {}", 7, 45},
      {"#allow-switch-statement\nswitch (a) { case 1: break; default: break }", 7, 45},
      {"try {} catch (e) {}", 4, 45},
      {"local a = 1, b", 5, 45},
      {"let {a, b} = t", 4, 45},
      // A function also counts its implicit parameter 'this'.
      {"function f(a, b = 1) { return a }", 10, 45},
      {"enum E { A, B }", 5, 45},
      {"const C = 1", 2, 45},
      {"x = {a = 1}", 6, 45},
      {"x = class (B) { x = 1 }", 8, 45},
  };
  CompilerVm vm;
  for (const ComplexityRow &r : rows)
  {
    SCOPED_TRACE(r.text);
    ParsedScript p(vm, r.text);
    ASSERT_TRUE(p.root);
    // Measuring the last statement keeps the root block, and the directive line before the switch,
    // out of the count.
    EXPECT_EQ(nodeComplexity(p.root->_statements.back(), r.limit), r.complexity);
  }
}

// The loop text has to begin with a loop statement, because the test casts the first statement
// without checking it.
struct TerminatorRow
{
  const char *loop;
  const char *terminator; // null when no unconditional terminator is found
  // Set by a continue under a condition, even when an unconditional terminator follows, as in the
  // first row. A plain continue at the end of the body leaves it false.
  bool conditionalContinue;
};

// A terminator counts when the body reaches it unconditionally, even with statements after it, as
// in "break; f()". A return under an if, in a nested function or in an inner loop does not count.
// A throw inside try is not taken, since the catch may handle it, but a throw in the catch block
// is.
TEST(TreeQueries, LoopTerminators)
{
  const TerminatorRow rows[] = {
      {"while (c) { if (x) continue; break }", "break", true},
      {"while (c) { break; f() }", "break", false},
      {"while (c) { f(); return 1 }", "return", false},
      {"while (c) { if (x) f()\n else g(); continue }", "continue", false},
      {"while (c) { if (x) return 1 }", nullptr, false},
      {"while (c) { try { throw 1 } catch (e) {} }", nullptr, false},
      {"while (c) { try { f() } catch (e) { throw e } }", "throw", false},
      {"while (c) { local g = function() { return 1 }; foreach (x in y) return x; f() }", nullptr, false},
      {"while (c) { throw 1; }", "throw", false},
  };
  CompilerVm vm;
  for (const TerminatorRow &r : rows)
  {
    SCOPED_TRACE(r.loop);
    ParsedScript p(vm, r.loop);
    ASSERT_TRUE(p.root);
    LoopTerminatorCollector c;
    // The walk starts at the body and not at the loop, because a loop met during the walk is
    // treated as a nested one whose exits do not count.
    static_cast<LoopStatement *>(p.stmt())->body()->visit(&c);
    EXPECT_EQ(c.foundTerminator, r.terminator != nullptr);
    EXPECT_EQ(c.conditionalContinue, r.conditionalContinue);
    // The pointer is tested too, so that a failed expectation above does not lead to a null
    // dereference here.
    if (r.terminator && c.terminator)
    {
      EXPECT_STREQ(terminatorOpToName(c.terminator->op()), r.terminator);
    }
  }
}

// The targets x and a.b come from a script of their own, so a match has to rest on the shape of
// the expression and not on node identity.
TEST(TreeQueries, ReadsAndModifications)
{
  CompilerVm vm;
  ParsedScript target(vm, "x\na.b");
  ASSERT_TRUE(target.root);
  struct Row
  {
    const char *stmt;
    // In "y = g(x)" the call is reported but the x in its argument is not, and a read inside a
    // nested function is not reported either.
    bool foundTarget, foundCall;
  } finderRows[] = {
      {"y = x + 1", true, false}, {"f()", false, true},
      {"y = g(x)", false, true},  {"local h = function() { return x }", false, false},
      {"y = 2", false, false},
  };
  for (const Row &r : finderRows)
  {
    SCOPED_TRACE(r.stmt);
    ParsedScript p(vm, r.stmt);
    // A new finder for each row, since its flags would carry over from the row before.
    AssignSeqTerminatorFinder f(target.expr(0));
    p.stmt()->visitChildren(&f);
    EXPECT_EQ(f.foundTarget, r.foundTarget);
    EXPECT_EQ(f.foundCall, r.foundCall);
  }

  struct ModRow
  {
    const char *text;
    // The first flag is for a change to any target, the second for a change to a.b alone, so "a.c
    // = 1" sets only the first. Creating a slot with <- sets neither, and "f(--a.b)" shows that
    // call arguments are searched.
    bool anyModification, modifiesAB;
  } modRows[] = {
      {"a.b = 1", true, true},  {"a.b += 1", true, true},   {"a.b++", true, true},     {"f(--a.b)", true, true},
      {"a.c = 1", true, false}, {"a.b <- 1", false, false}, {"a.b + 1", false, false},
  };
  for (const ModRow &r : modRows)
  {
    SCOPED_TRACE(r.text);
    ParsedScript p(vm, r.text);
    ModificationChecker m;
    p.stmt()->visit(&m);
    EXPECT_EQ(m.found, r.anyModification);
    CheckModificationVisitor c(true, target.expr(1));
    p.stmt()->visit(&c);
    EXPECT_EQ(c.found, r.modifiesAB);
  }

  // With true the checker finds a.b below the addition in the argument of f; with false the same
  // statement yields nothing. The second statement shows that sharing the receiver a is not enough
  // for a match.
  ParsedScript call(vm, "f(a.b + 1)\nf(a.c)");
  ExistsChecker deep(true, target.expr(1));
  call.stmt(0)->visit(&deep);
  EXPECT_TRUE(deep.found);
  ExistsChecker other(true, target.expr(1));
  call.stmt(1)->visit(&other);
  EXPECT_FALSE(other.found);
  ExistsChecker shallow(false, target.expr(1));
  call.stmt(0)->visit(&shallow);
  EXPECT_FALSE(shallow.found);
}

TEST(TreeQueries, BooleanLookAndPrefixes)
{
  struct Row
  {
    const char *text;
    bool boolean;
  } rows[] = {
      {"a && b == c", true}, {"a && (b == c)", false}, {"a && b", false},  {"x ?? true", true},
      {"!x", true},          {"a in t", true},         {"a <=> b", false}, {"a instanceof B", false},
      {"a >= b", true},      {"a || b < c", true},     {"false", true},    {"1", false},
  };
  CompilerVm vm;
  for (const Row &r : rows)
  {
    ParsedScript p(vm, r.text);
    ASSERT_TRUE(p.root) << r.text;
    EXPECT_EQ(looksLikeBooleanExpr(p.expr()), r.boolean) << r.text;
  }

  // A prefix matches when the name ends there or goes on with an underscore or a capital. A
  // lower-case letter or a digit continues the word, so "island" and "is2" fail for "is". One
  // matching entry in the list is enough, as "hasValue" shows.
  const std::vector<std::string> get = {"get"}, is = {"is", "has"};
  EXPECT_TRUE(hasAnyPrefix("get", get));
  EXPECT_FALSE(hasAnyPrefix("getter", get));
  EXPECT_TRUE(hasAnyPrefix("get_x", get));
  EXPECT_TRUE(hasAnyPrefix("getX", get));
  EXPECT_FALSE(hasAnyPrefix("ge", get));
  EXPECT_TRUE(hasAnyPrefix("is", is));
  EXPECT_TRUE(hasAnyPrefix("is_ok", is));
  EXPECT_TRUE(hasAnyPrefix("hasValue", is));
  EXPECT_FALSE(hasAnyPrefix("island", is));
  EXPECT_FALSE(hasAnyPrefix("is2", is));
  EXPECT_FALSE(hasAnyPrefix("get", {}));
}

// Names an expression for the unwrapping rows: its identifier, its operation, or "null".
std::string describe(const Node *n)
{
  // Tested first because the unwrapping functions return null when nothing is left, and the rows
  // expect that as text.
  if (!n) return "null";
  if (n->op() == TO_ID) return static_cast<const Id *>(n)->name();
  // An expression statement is described by its expression, so a row can expect "a" whether the
  // query returns the statement or the bare expression.
  if (n->op() == TO_EXPR_STMT) return describe(static_cast<const ExprStatement *>(n)->_expr);
  return sq_tree_op_names[n->op()];
}

// deparenStatic removes nested parentheses but only one static, so "static(static(x))" still ends
// at a STATIC_MEMO. extractReceiver follows "a?.b.c()" back to a, yet gives null for "a.b?.c" and
// "f()?.x", where what stands before ?. is not a plain name, and for "a.b", which has no ?. at
// all.
TEST(TreeQueries, Unwrapping)
{
  struct Row
  {
    const char *text;
    // The lambdas capture nothing and so convert to a plain function pointer, which lets one loop
    // drive both queries.
    std::string (*apply)(Node *);
    const char *result;
  } rows[] = {
      {"((x))", [](Node *n) { return describe(deparenStatic(n->asExpression())); }, "x"},
      {"static(x)", [](Node *n) { return describe(deparenStatic(n->asExpression())); }, "x"},
      {"static(static(x))", [](Node *n) { return describe(deparenStatic(n->asExpression())); }, "STATIC_MEMO"},
      {"-(x)", [](Node *n) { return describe(deparenStatic(n->asExpression())); }, "NEG"},
      {"a?.b", [](Node *n) { return describe(extractReceiver(n->asExpression())); }, "a"},
      {"a?.b.c()", [](Node *n) { return describe(extractReceiver(n->asExpression())); }, "a"},
      {"(a)?.b", [](Node *n) { return describe(extractReceiver(n->asExpression())); }, "a"},
      {"a.b?.c", [](Node *n) { return describe(extractReceiver(n->asExpression())); }, "null"},
      {"a.b", [](Node *n) { return describe(extractReceiver(n->asExpression())); }, "null"},
      {"x", [](Node *n) { return describe(extractReceiver(n->asExpression())); }, "x"},
      {"f()?.x", [](Node *n) { return describe(extractReceiver(n->asExpression())); }, "null"},
  };
  CompilerVm vm;
  for (const Row &r : rows)
  {
    ParsedScript p(vm, r.text);
    ASSERT_TRUE(p.root) << r.text;
    EXPECT_EQ(r.apply(p.expr()), r.result) << r.text;
  }

  struct StmtRow
  {
    const char *text;
    // unwrapSingleBlock opens a block only when it holds one non-empty statement, so "{ a; b }"
    // stays a BLOCK. unwrapBodyNonEmpty goes to the last non-empty statement and on into nested
    // blocks: "{ a; { b; ; } }" gives b. With only empty statements both give null.
    const char *single, *last;
  } stmtRows[] = {
      {"{ ; return 1 }", "RETURN", "RETURN"},
      {"{ a; b }", "BLOCK", "b"},
      {"{ { a } }", "a", "a"},
      {"{ ; }", "null", "null"},
      {"{ a; { b; ; } }", "BLOCK", "b"},
      {"a", "a", "a"},
  };
  for (const StmtRow &r : stmtRows)
  {
    ParsedScript p(vm, r.text);
    ASSERT_TRUE(p.root) << r.text;
    EXPECT_EQ(describe(unwrapSingleBlock(p.stmt())), r.single) << r.text;
    EXPECT_EQ(describe(unwrapBodyNonEmpty(p.stmt())), r.last) << r.text;
  }
}

} // namespace
