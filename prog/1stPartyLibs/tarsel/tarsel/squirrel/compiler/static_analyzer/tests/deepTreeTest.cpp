// Trees at the parser's nesting limit: comparison and complexity walk them on the default stack.
#include "analyzerTestSupport.h"

#include <node_diff_computer.h>
#include <node_equal_checker.h>
#include <tree_queries.h>

#include <gtest/gtest.h>

#include <functional>

using namespace SQCompilation;

namespace
{

// The chain of n terms: "x1 + x2 + ...", "x1 || x2 || ...", or "f(f(...f(1)...))"; the literal 7 is the first term.
std::string chain(const std::string &kind, int n, int literal = 7)
{
  std::string s;
  if (kind == "call")
  {
    for (int i = 0; i < n; i++) s += "f(";
    s += std::to_string(literal);
    for (int i = 0; i < n; i++) s += ")";
    return s;
  }
  s = std::to_string(literal);
  for (int i = 1; i < n; i++) s += " " + kind + " x" + std::to_string(i);
  return s;
}

bool parses(CompilerVm &vm, const std::string &text)
{
  ParsedScript p(vm, text);
  vm.seen.clear();
  vm.hooks.clear();
  return p.root != nullptr;
}

// The longest chain the parser accepts; one term more is its "AST too big" error.
int longestChain(CompilerVm &vm, const std::string &kind)
{
  int lo = 1, hi = 4096; // lo parses, hi does not
  EXPECT_FALSE(parses(vm, chain(kind, hi)));
  while (hi - lo > 1)
  {
    int mid = (lo + hi) / 2;
    (parses(vm, chain(kind, mid)) ? lo : hi) = mid;
  }
  ParsedScript tooBig(vm, chain(kind, hi));
  EXPECT_NE(vm.lastError().find("AST too big"), std::string::npos) << vm.lastError();
  return lo;
}

TEST(DeepTrees, ChainsAtTheNestingLimit)
{
  CompilerVm vm;
  for (const char *kind : {"+", "||", "call"})
  {
    SCOPED_TRACE(kind);
    int n = longestChain(vm, kind);
    EXPECT_GT(n, 10);
    ParsedScript a(vm, chain(kind, n)), same(vm, chain(kind, n)), changed(vm, chain(kind, n, 8));
    ASSERT_TRUE(a.root && same.root && changed.root);
    NodeEqualChecker eq;
    EXPECT_TRUE(eq.check(a.root, a.root));
    EXPECT_TRUE(eq.check(a.root, same.root));
    EXPECT_FALSE(eq.check(a.root, changed.root));
    NodeDiffComputer diff(4);
    EXPECT_EQ(diff.diffNodes(a.root, same.root), 0);
    EXPECT_EQ(diff.diffNodes(a.root, changed.root), 1);

    // Every term but the literal is an identifier (1); each operator 3, each call with one argument 0 plus its callee.
    int32_t expected = std::string(kind) == "call" ? n + 1 : 1 + 4 * (n - 1);
    EXPECT_EQ(nodeComplexity(a.root, INT32_MAX), expected);
    int32_t limited = nodeComplexity(a.root, 10);
    EXPECT_GT(limited, 10);
    EXPECT_LT(limited, 100); // siblings of the open levels still add their own weight
  }
}

} // namespace
