// Structural equality and the weighted difference on trees parsed from script texts.
#include "analyzerTestSupport.h"

#include <node_diff_computer.h>
#include <node_equal_checker.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace SQCompilation;

namespace
{

const int32_t kWide = 1000; // a limit no row reaches, so every difference is exact

struct CompareRow
{
  const char *a;
  const char *b;
  bool equal;
  int32_t diff;
  int32_t limit;
};

// The last statements of the two texts are compared (a leading directive may enable a construct).
const CompareRow kRows[] = {
    {"(a)", "a", false, 40, kWide},
    {"a.b", "a?.b", false, 3, kWide},
    {"f(1)", "f(1, 2)", false, 41, kWide},
    {"f(1)", "f(2)", false, 1, kWide},
    {"x = \"s\"", "\n\n   x = \"s\"", true, 0, kWide},
    {"x = 1", "x = 1.0", false, 1, kWide},
    {"x = 1.5", "x = 1.5", true, 0, kWide},
    {"let {a, b} = t", "let {c, d} = t", false, 2, kWide},
    {"local [a, b] = t", "local [a, b] = u", false, 1, kWide},
    {"function f(p) { return p + q }", "function f(p) {\n  return p +\n    q\n}", true, 0, kWide},
    {"x++", "++x", false, 2, kWide},
    {"x++", "x--", false, 1, kWide},
    {"x++", "x++", true, 0, kWide},
    {"local x = 1", "let x = 1", false, 1, kWide},
    {"a + b", "a - b", false, 40, kWide},
    {"a = b", "a <- b", false, 40, kWide},
    {"if (a) b", "if (a) b\nelse c", false, 30, kWide},
    {"x = [1, 2]", "x = [3, 4, 5, 6]", false, 52, kWide},
    {"x = {a = 1}", "x = {a = 1}", true, 0, kWide},
    {"x = {a = 1}", "x = {b = 2}", false, 2, kWide},
    {"class C { x = 1 }", "class C { static x = 1 }", false, 2, kWide},
    {"#allow-switch-statement\nswitch (a) { case 1: x }",
     "#allow-switch-statement\nswitch (a) { case 1: x\n default: y }", false, 30, kWide},
    // The case count mismatch replaces the subject's difference; so does a parameter count the name's.
    {"#allow-switch-statement\nswitch (a) { case 1: x }",
     "#allow-switch-statement\nswitch (b) { case 1: x\n case 2: y }", false, 41, kWide},
    // A root function is a binding holding the function: the binding's name counts besides the function's own.
    {"function f(a) {}", "function g(a, b) {}", false, 1 + 41, kWide},
    {"function f(a) {}", "function g(b) {}", false, 3, kWide},
    // Anonymous functions: equally named for the difference, never equal once their lines differ.
    {"g(function() { return 1 })", "\ng(function() { return 1 })", false, 0, kWide},
    {"g(@() 1)", "g(@() 1)", true, 0, kWide},
    {"enum E { A = 1, B = \"x\" }", "enum E { A = 1, B = \"x\" }", true, 0, kWide},
    {"enum E { A = 1 }", "enum E { A = 1.0 }", false, 1, kWide},
    {"try { x } catch (e) { y }", "try { x } catch (e) { y }", true, 0, kWide},
    {"throw a", "throw b", false, 1, kWide},
    {"from \"m\" import a, b as c", "from \"m\" import a, b as c", true, 0, kWide},
    {"from \"m\" import a, b as c", "from \"m\" import a, b as d", false, 1, kWide},
    {"import \"m\"", "import \"n\" as N", false, 2, kWide},
    {"#strict", "#allow-switch-statement", false, 40, kWide},
    {"#strict", "#strict", true, 0, kWide},
    {"#allow-compiler-internals\nx = $${ return 1 }", "#allow-compiler-internals\nx = $${ return 2 }", false, 1, kWide},
    {"for (local i = 0; i < n; i++) f(i)", "for (local i = 0; i < m; i++) f(i)", false, 1, kWide},
    {"foreach (k, v in t) f(v)", "foreach (v in t) f(v)", false, 30, kWide},
    {"while (a) b", "do { b } while (a)", false, 40, kWide},
    {"x = a ? b : c", "x = a ? b : d", false, 1, kWide},
    {"x = t[1]", "x = t?[1]", false, 3, kWide},
    // Sums without the early test: a variable's parts, exception ids, enum constants.
    {"local x = 1", "local y = 2", false, 2, 0},
    {"try {} catch (e) { x }", "try {} catch (f) { y }", false, 2, 0},
    {"enum E { A = 1 }", "enum F { B = 2 }", false, 3, 0},
    // Above the limit a part ends its node: the block's second statements are not compared.
    {"{ a + b; x }", "{ a - b; y }", false, 40, 3},
    {"{ a + b; x }", "{ a - b; y }", false, 41, kWide},
};

Node *lastStatement(const ParsedScript &p)
{
  return p.root->_statements.back();
}

TEST(NodeCompare, TableOfPairs)
{
  CompilerVm vm;
  NodeEqualChecker eq;
  for (const CompareRow &r : kRows)
  {
    SCOPED_TRACE(std::string(r.a) + " | " + r.b);
    ParsedScript a(vm, r.a), b(vm, r.b);
    ASSERT_TRUE(a.root && b.root) << vm.lastError();
    EXPECT_EQ(eq.check(lastStatement(a), lastStatement(b)), r.equal);
    EXPECT_EQ(eq.check(lastStatement(b), lastStatement(a)), r.equal);
    if (r.equal)
    {
      EXPECT_EQ(equalityKey(lastStatement(a)), equalityKey(lastStatement(b))) << "equal rows share the key";
    }
    NodeDiffComputer diff(r.limit);
    EXPECT_EQ(diff.diffNodes(lastStatement(a), lastStatement(b)), r.diff);
    EXPECT_EQ(diff.diffNodes(lastStatement(b), lastStatement(a)), r.diff);
  }
}

// The flat form gives the walk's answer at every small limit: exact up to it, above it beyond.
void expectFlatAgrees(const Node *a, const Node *b)
{
  NodeFlattener flattener;
  FlatTree fa, fb;
  flattener.flatten(a, fa);
  flattener.flatten(b, fb);
  for (int32_t limit = 0; limit <= 4; limit++)
  {
    NodeDiffComputer diff(limit);
    int32_t walked = diff.diffNodes(a, b), flat = diff.diffFlat(fa, fb);
    if (walked <= limit)
      EXPECT_EQ(flat, walked) << "limit " << limit;
    else
      EXPECT_GT(flat, limit) << "limit " << limit;
  }
}

TEST(NodeCompare, FlatFormAgreesWithWalk)
{
  CompilerVm vm;
  for (const CompareRow &r : kRows)
  {
    SCOPED_TRACE(std::string(r.a) + " | " + r.b);
    ParsedScript a(vm, r.a), b(vm, r.b);
    ASSERT_TRUE(a.root && b.root) << vm.lastError();
    expectFlatAgrees(lastStatement(a), lastStatement(b));
    expectFlatAgrees(lastStatement(b), lastStatement(a));
  }
  // Every pair of statements of one script, near twins among them.
  ParsedScript p(vm, "local t = {}, u = null, n = 0\n"
                     "function f(a, b = 1) { if (a?.x) return t[a] ?? b; return [a, {b = 1}] }\n"
                     "function g(a, b = 1) { if (a?.y) return t?[a] ?? b; return [a, {b = 2}] }\n"
                     "function h(a, b = 2) { if (a.x) return t[a] ?? b; return [a, {static_b = 1}] }\n"
                     "function k(a) { foreach (i, v in a) n += v; n++; return -0.0 + 1.5 }\n"
                     "function m(a) { foreach (i, v in a) n -= v; ++n; return 0.0 + 1.5 }\n"
                     "let x = @(a) a ? \"s\" : \"s\\0t\"\n"
                     "let y = @(b) b ? \"s\" : \"s\\0u\"\n"
                     "t.q <- class { z = 1; static w = 2; function c() { return base.c() } }\n"
                     "u = f(1, 2) || g(1) && h(null)\n"
                     "function p(a) { a--; a -= 1; return 0x7fffffffffffffff + 1.0e30 + 0x0800000000000000 }\n"
                     "function q(a) { a++; a -= 1; return 0x7ffffffffffffffe + 1.0e30 + 0x0800000000000001 }\n"
                     "function r(a) { a++; a -= 2; return 0x7ffffffffffffffe + 1.0e30 + 0x0800000000000000 }\n");
  ASSERT_TRUE(p.root) << vm.lastError();
  const ArenaVector<Statement *> &list = p.root->_statements;
  for (uint32_t i = 0; i < list.size(); i++)
    for (uint32_t j = 0; j < list.size(); j++)
    {
      SCOPED_TRACE(testing::Message() << "statements " << i << ", " << j);
      expectFlatAgrees(list[i], list[j]);
    }
  // One flattener for all: trees of one shape compared through their differences from the first of it.
  NodeFlattener shared;
  std::vector<FlatTree> flat(list.size());
  for (uint32_t i = 0; i < list.size(); i++) shared.flatten(list[i], flat[i]);
  for (int32_t limit = 0; limit <= 4; limit++)
  {
    NodeDiffComputer diff(limit);
    for (uint32_t i = 0; i < list.size(); i++)
      for (uint32_t j = 0; j < list.size(); j++)
      {
        SCOPED_TRACE(testing::Message() << "shared, statements " << i << ", " << j << ", limit " << limit);
        const int32_t walked = diff.diffNodes(list[i], list[j]), flatDiff = diff.diffFlat(flat[i], flat[j]);
        if (walked <= limit)
          EXPECT_EQ(flatDiff, walked);
        else
          EXPECT_GT(flatDiff, limit);
      }
  }
}

// A script with every node kind the parser makes, and the two field writes it never makes added by hand.
const char *const kEveryKind =
    "#allow-switch-statement\n#allow-compiler-internals\n#allow-delete-operator\n"
    "import \"m\" as M\nfrom \"n\" import a1, b1 as c1\n"
    "local v1 = i0, v2 = i9\nlet {d1, e1 = i8} = t1\nlocal [f1] = t2\nconst K1 = g1\n"
    "enum E1 { A = 1 }\nfunction h1(p1, p2 = q1) { yield r1; return s1 }\nfunction h2(...) {}\n"
    "class C1 (B1) { static x = x9; constructor(u1) { base.z(u1) } function m1() { return ::w1 } }\n"
    "local tb = { [k1] = k2, \"k3\": k4 }\nif (i1) j1()\nelse l1()\nwhile (n1) break\n"
    "do { continue } while (o1)\nfor (local i = i7; i < z1; i++, i6++) { ; }\n"
    "foreach (k, v in y1) x1 += v\nswitch (w2) { case v3: u2(); default: t3() }\n"
    "try { s2() } catch (err) { throw err }\nr2 = q2 ? p3 : o2\n"
    "n2 = [m2, l2?.f, k5?[j2], i2++, --h2, -g2, !f2, typeof e2, clone d2, delete c2.x, (b2),\n"
    "  a3 ?? z2, y2 in x2, w3 instanceof v4, static [u3], resume t4, a5 <- b5]\n"
    "s3 = $${ return r3 }\nq3(@(p4) p4 + o3, function() { return n4 }, $\"{n5}\")\n";

struct EveryKind : ParsedScript
{
  explicit EveryKind(CompilerVm &vm) : ParsedScript(vm, kEveryKind)
  {
    if (!root) return;
    root->addStatement(new (&arena) ExprStatement(new (&arena) SetFieldExpr(id("sf1"), "f", id("sf2"), false)));
    root->addStatement(new (&arena) ExprStatement(new (&arena) SetSlotExpr(id("ss1"), id("ss2"), id("ss3"), true)));
  }
  Id *id(const char *name) { return new (&arena) Id(name); }
};

// The nodes of a tree in the order a visit meets them.
struct NodeOrder : Visitor
{
  std::vector<Node *> nodes;
  void visitNode(Node *n) override
  {
    nodes.push_back(n);
    Visitor::visitNode(n);
  }
};

// The class name of a node's kind.
struct ClassName
{
  const char *kind(Node *) { return "mark"; }
  template <class K> const char *kind(K *n) { return astClassName(n); }
};

struct RewriteOrder : Transformer
{
  std::vector<Node *> nodes;
  Node *transformNode(Node *n) override
  {
    nodes.push_back(n);
    return Transformer::transformNode(n);
  }
};

// Every walk takes its fields from the one node table: a rewrite meets the nodes a visit meets, in its order, and a
// change at any identifier or literal a visit reaches is seen by equality, the difference and its flat form.
TEST(NodeCompare, EveryWalkSeesEveryVisitedChild)
{
  CompilerVm vm;
  EveryKind a(vm), b(vm);
  ASSERT_TRUE(a.root && b.root) << vm.lastError();
  NodeOrder visited, visitedB;
  a.root->visit(&visited);
  b.root->visit(&visitedB);
  ASSERT_EQ(visited.nodes.size(), visitedB.nodes.size());
  ClassName className;
  std::set<std::string> kinds;
  for (Node *n : visited.nodes) kinds.insert(dispatchKind(n, className));
  // Every kind of the node table but the external values, which only the analyzer makes.
  EXPECT_EQ(kinds.size(), 44u);
  EXPECT_EQ(kinds.count("ExternalValueExpr") + kinds.count("mark"), 0u);

  RewriteOrder rewritten;
  a.root->transform(&rewritten);
  std::vector<Node *> expected;
  for (Node *n : visited.nodes)
    if (n->op() != TO_DIRECTIVE && n->op() != TO_IMPORT) expected.push_back(n); // left to themselves by a rewrite
  EXPECT_EQ(rewritten.nodes, expected);

  NodeEqualChecker eq;
  NodeDiffComputer wide(kWide), small(4);
  ASSERT_TRUE(eq.check(a.root, b.root));
  int changed = 0;
  for (size_t i = 0; i < visitedB.nodes.size(); i++)
  {
    Node *n = visitedB.nodes[i];
    const bool isId = n->op() == TO_ID, isInt = n->op() == TO_LITERAL && n->asLiteral()->kind() == LK_INT;
    if (!isId && !isInt) continue;
    SCOPED_TRACE(testing::Message() << "visited node " << i << " at " << n->lineStart << ":" << n->columnStart);
    Id *asId = isId ? n->asId() : nullptr;
    const char *name = isId ? asId->_name : nullptr;
    if (isId) asId->_name = "renamed";
    if (isInt) n->asLiteral()->_v.i += 1000;
    EXPECT_FALSE(eq.check(a.root, b.root));
    EXPECT_EQ(wide.diffNodes(a.root, b.root), 1);
    NodeFlattener flattener;
    FlatTree fa, fb;
    flattener.flatten(a.root, fa);
    flattener.flatten(b.root, fb);
    EXPECT_EQ(small.diffFlat(fa, fb), 1);
    if (isId) asId->_name = name;
    if (isInt) n->asLiteral()->_v.i -= 1000;
    changed++;
  }
  EXPECT_GT(changed, 60);
  EXPECT_TRUE(eq.check(a.root, b.root));
}

// Declarations flattened after their functions' bodies reuse those bodies, with the same differences as a fresh walk.
TEST(NodeCompare, FlattenedBodiesReused)
{
  CompilerVm vm;
  ParsedScript p(vm, "local t = {}\n"
                     "let f = function(a, b = 1) { if (a?.x) return t[a] ?? b; return [a, {b = 1}] }\n"
                     "let g = function(a, b = 1) { if (a?.y) return t[a] ?? b; return [a, {b = 2}] }\n"
                     "let h = function(a, c = 1) { local k = @(z) z + c; return k(a) }\n"
                     "let m = function(a, c = 2) { local k = @(z) z + c; return k(a) }\n");
  ASSERT_TRUE(p.root) << vm.lastError();
  const uint32_t first = 1, count = 4;
  NodeFlattener reusing, fresh;
  std::vector<FlatTree> reused(count), walked(count);
  for (uint32_t i = 0; i < count; i++) reusing.flattenBody(p.function(first + i));
  for (uint32_t i = 0; i < count; i++)
  {
    const Node *decl = static_cast<const VarDecl *>(p.stmt(first + i))->_expr;
    reusing.flatten(decl, reused[i]);
    fresh.flatten(decl, walked[i]);
    EXPECT_EQ(reused[i].shape, walked[i].shape);
    EXPECT_EQ(reused[i].keys.size(), walked[i].keys.size());
  }
  NodeDiffComputer diff(3);
  int near = 0;
  for (uint32_t i = 0; i < count; i++)
    for (uint32_t j = 0; j < count; j++)
    {
      SCOPED_TRACE(testing::Message() << "functions " << i << ", " << j);
      const int32_t flat = diff.diffFlat(reused[i], reused[j]);
      EXPECT_EQ(flat, diff.diffFlat(walked[i], walked[j]));
      const int32_t walk = diff.diffNodes(p.function(first + i), p.function(first + j));
      if (walk <= 3)
        EXPECT_EQ(flat, walk);
      else
        EXPECT_GT(flat, 3);
      near += i != j && walk <= 3;
    }
  EXPECT_EQ(near, 4); // f and g, h and m, each way
}

// A flattener that takes the trees and shape copies an earlier one left (larger bodies, other shapes) flattens and
// compares like one that starts with no memory.
TEST(NodeCompare, FlattenerAfterAnotherStartsAfresh)
{
  CompilerVm vm;
  ParsedScript p(vm, "function f(a) { local s = 0; for (local i = 0; i < a; i++) s += i * i; return s }\n"
                     "function g(a) { local s = 1; for (local i = 0; i < a; i++) s -= i * i; return [s, a] }\n"),
      q(vm, "function h(x) { return x + 1 }\nfunction k(x) { return x + 2 }\nfunction m(y) { return y ?? 2 }\n");
  ASSERT_TRUE(p.root && q.root) << vm.lastError();
  {
    NodeFlattener earlier;
    earlier.flattenBody(p.function(0));
    earlier.flattenBody(p.function(1));
  }
  NodeFlattener later, fresh;
  const uint32_t count = 3;
  NodeDiffComputer diff(3);
  for (uint32_t i = 0; i < count; i++)
  {
    const FlatTree &a = later.flattenBody(q.function(i)), &b = fresh.flattenBody(q.function(i));
    EXPECT_EQ(a.shape, b.shape) << i;
    EXPECT_EQ(a.keys, b.keys) << i;
    EXPECT_EQ(a.shapeId, b.shapeId) << i;
    for (uint32_t j = 0; j < i; j++)
    {
      const int32_t flat = diff.diffFlat(later.flattenBody(q.function(j)), a);
      const int32_t walk = diff.diffNodes(q.function(j)->_body, q.function(i)->_body);
      if (walk <= 3)
        EXPECT_EQ(flat, walk) << j << ", " << i;
      else
        EXPECT_GT(flat, 3) << j << ", " << i;
    }
  }
}

// Names keep their ids by text when more names than the flattener's recent-name slots share them: two trees that
// differ only in a name never compare equal, and the same name at another address compares equal.
TEST(NodeCompare, FlatNamesKeepTheirIdsBeyondTheRecentSlots)
{
  CompilerVm vm;
  const int count = 300;
  std::string text;
  for (int i = 0; i < count; i++) text.append("n").append(std::to_string(i)).append("\n");
  ParsedScript p(vm, text), q(vm, "n7");
  ASSERT_TRUE(p.root && q.root) << vm.lastError();
  NodeFlattener flattener;
  std::vector<FlatTree> flat(count);
  for (int i = 0; i < count; i++) flattener.flatten(p.stmt(i), flat[i]);
  NodeDiffComputer diff(4);
  for (int i = 0; i < count; i++)
    for (int j = i + 1; j < count; j++) ASSERT_GT(diff.diffFlat(flat[i], flat[j]), 0) << i << ", " << j;
  FlatTree again;
  flattener.flatten(q.stmt(0), again);
  EXPECT_EQ(diff.diffFlat(flat[7], again), 0);
  EXPECT_GT(diff.diffFlat(flat[8], again), 0);
}

TEST(NodeCompare, SelfAndAbsentNodes)
{
  CompilerVm vm;
  ParsedScript p(vm, "function f(a, b = 2) { foreach (x in a) if (x) return x ?? b; return [a, {b = 1}] }\nf(1)");
  ASSERT_TRUE(p.root);
  NodeEqualChecker eq;
  NodeDiffComputer diff(4);
  EXPECT_TRUE(eq.check(p.root, p.root));
  EXPECT_TRUE(eq.check(nullptr, nullptr));
  EXPECT_FALSE(eq.check(p.root, nullptr));
  EXPECT_FALSE(eq.check(nullptr, p.root));
  EXPECT_EQ(diff.diffNodes(p.root, p.root), 0);
  EXPECT_EQ(diff.diffNodes(nullptr, nullptr), 0);
  EXPECT_EQ(diff.diffNodes(p.root, nullptr), 30);

  // A second parse of the same text is equal node for node.
  ParsedScript q(vm, p.text);
  EXPECT_TRUE(eq.check(p.root, q.root));
  EXPECT_EQ(diff.diffNodes(p.root, q.root), 0);
}

// The equality key: equal nodes share it whatever their form (and every equal row of the table above), and unequal
// nodes may share it too.
TEST(NodeCompare, EqualityKey)
{
  CompilerVm vm;
  NodeEqualChecker eq;
  struct KeyRow
  {
    const char *a, *b;
    bool equal;
  };
  const KeyRow rows[] = {
      // equal values written in other forms, or at other places
      {"0x10", "16", true},
      {"'a'", "97", true},
      {"1e0", "1.0", true},
      {"\"ab\"", "\n  \"ab\"", true},
      {"x", "\n x", true},
      {"null", "null", true},
      // unequal values that tie in the key, left to the full comparison
      {"a + b", "c + d", false},
      {"f(1)", "f(2)", false},
      {"-x", "-y", false},
      {"(1)", "(2)", false},
  };
  for (const KeyRow &r : rows)
  {
    SCOPED_TRACE(std::string(r.a) + " | " + r.b);
    ParsedScript a(vm, r.a), b(vm, r.b);
    ASSERT_TRUE(a.root && b.root) << vm.lastError();
    const Node *x = a.expr(), *y = b.expr();
    EXPECT_EQ(eq.check(x, y), r.equal);
    EXPECT_EQ(equalityKey(x), equalityKey(y));
  }
  // Literals apart by value or kind, and names apart, have different keys; 0.0 equals -0.0.
  LiteralExpr one(SQInteger(1)), oneF(SQFloat(1)), zero(SQFloat(0)), negZero(SQFloat(-0.0)), yes(true), no(false);
  LiteralExpr nul, s1("ab", 2), s2("ab\0", 3);
  EXPECT_NE(equalityKey(&one), equalityKey(&oneF));
  EXPECT_NE(equalityKey(&yes), equalityKey(&no));
  EXPECT_NE(equalityKey(&s1), equalityKey(&s2));
  EXPECT_NE(equalityKey(&nul), equalityKey(&zero));
  EXPECT_TRUE(eq.check(&zero, &negZero));
  EXPECT_EQ(equalityKey(&zero), equalityKey(&negZero));
  EXPECT_EQ(equalityKey(nullptr), 0u);
}

TEST(NodeCompare, WeightsAndNames)
{
  NodeDiffComputer d(7);
  const int32_t weights[] = {d.nodeKindDiff,   d.sizeDiffBase,    d.sizeDiffPerItem, d.nullDiff,
                             d.incFormDiff,    d.incStepDiff,     d.nameDiff,        d.literalDiff,
                             d.assignableDiff, d.memberFlagsDiff, d.nullSafeDiff};
  const int32_t expected[] = {40, 30, 11, 30, 2, 1, 1, 1, 1, 2, 3};
  for (size_t i = 0; i < 11; i++) EXPECT_EQ(weights[i], expected[i]) << i;
  EXPECT_EQ(d.limit, 7);

  CompilerVm vm;
  ParsedScript p(vm, "function named() {}\ng(function() {})");
  ASSERT_TRUE(p.root);
  EXPECT_STREQ(d.realFunctionName(p.function(0)), "named");
  CallExpr *call = p.expr(1)->asCallExpr();
  FunctionDecl *anon = static_cast<FunctionDecl *>(static_cast<DeclExpr *>(call->_arguments[0])->_decl);
  EXPECT_EQ(anon->_name[0], '(');
  EXPECT_STREQ(d.realFunctionName(anon), "");
}

} // namespace
