// Scopes, symbols and value records: the join table, chain copies, merges, intersections and unused names.
#include "analyzerTestSupport.h"

#include <checker_visitor.h>
#include <var_scope.h>

#include <debug/kor_logSys.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <string.h>
#include <sstream>
#include <string>
#include <vector>

using namespace SQCompilation;

namespace
{

// Records and scopes over the expressions of one parsed text; copies and records live in the arena.
class ScopeTest : public ::testing::Test
{
protected:
  ScopeTest()
      : exprs(vm, "1\n2\na + b\na + b\nfunction f() {}\nfunction g() {}"), arena(vm.ss->_allocctx, "Analyzer"),
        one(exprs.expr(0)), two(exprs.expr(1)), sum(exprs.expr(2)), sumTwin(exprs.expr(3)), f(exprs.function(4)),
        g(exprs.function(5))
  {
  }

  SymbolInfo *symbol(SymbolKind kind, const Node *declarator = nullptr)
  {
    SymbolInfo *s = new (&arena) SymbolInfo(kind);
    s->declarator.node = declarator;
    return s;
  }
  ValueRef *value(SymbolInfo *s, ValueState state, const Expr *e, unsigned positive = 0, unsigned negative = 0)
  {
    ValueRef *v = new (&arena) ValueRef(s, 0);
    v->state = state;
    v->expression = e;
    v->flagsPositive = positive;
    v->flagsNegative = negative;
    return v;
  }
  static ValueRef *at(VarScope *s, const char *name) { return s->lookup(name); }
  // A copy of the text in the arena, which outlives the tables that point at it.
  const char *strdupInArena(const std::string &text)
  {
    char *copy = (char *)arena.allocate(text.size() + 1);
    memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
  }

  CompilerVm vm;
  ParsedScript exprs;
  Arena arena;
  const Expr *one, *two, *sum, *sumTwin;
  const FunctionDecl *f, *g;
};

// The join table, row by row [other][this], as given.
const char *const kMergeTable[7] = {"0555555", "5133355", "5323355", "5333353", "5343455", "5555555", "5323556"};

TEST_F(ScopeTest, MergeMatrixCellByCell)
{
  for (int other = 0; other < 7; other++)
    for (int self = 0; self < 7; self++)
    {
      EXPECT_EQ(mergeMatrix[other][self], kMergeTable[other][self] - '0') << other << "," << self;
      if (other == self) continue;
      // Two different states of a variable join through the table and lose expression and flags.
      SymbolInfo *s = symbol(SK_VAR);
      ValueRef *mine = value(s, ValueState(self), one, RT_NULL, 0);
      ValueRef *theirs = value(s, ValueState(other), one, RT_NULL, 0);
      mine->merge(theirs);
      EXPECT_EQ(mine->state, kMergeTable[other][self] - '0');
      EXPECT_EQ(mine->expression, nullptr);
      EXPECT_EQ(mine->flagsPositive, 0u);
    }
}

TEST_F(ScopeTest, ValueJoins)
{
  SymbolInfo *x = symbol(SK_VAR);
  // Equal expressions (different nodes) keep state, expression and flags; different ones become VS_MIXED.
  ValueRef *a = value(x, VS_ASSIGNED, sum, 0, RT_NULL);
  a->merge(value(x, VS_ASSIGNED, sumTwin, 0, RT_NULL));
  EXPECT_EQ(a->state, VS_ASSIGNED);
  EXPECT_EQ(a->expression, sum);
  EXPECT_EQ(a->flagsNegative, RT_NULL);
  a->merge(value(x, VS_ASSIGNED, one, 0, RT_NULL));
  EXPECT_EQ(a->state, VS_MIXED);
  EXPECT_EQ(a->expression, nullptr);
  EXPECT_EQ(a->flagsNegative, 0u);

  struct
  {
    ValueState self, other, joined;
  } rows[] = {
      {VS_ASSIGNED, VS_INIT, VS_MIXED},    {VS_INIT, VS_ASSIGNED, VS_MIXED}, {VS_INIT, VS_UNKNOWN, VS_UNKNOWN},
      {VS_UNKNOWN, VS_INIT, VS_MIXED},     {VS_INIT, VS_DEFINED, VS_INIT},   {VS_DEFINED, VS_INIT, VS_MAYBE_UNSET},
      {VS_UNSET, VS_INIT, VS_MAYBE_UNSET},
  };
  for (const auto &r : rows)
  {
    ValueRef *v = value(x, r.self, one);
    v->merge(value(x, r.other, two));
    EXPECT_EQ(v->state, r.joined) << r.self << " joins " << r.other;
  }

  // Records of a constant never change state or expression; different states clear the flags.
  SymbolInfo *k = symbol(SK_CONST);
  ValueRef *c = value(k, VS_INIT, one, RT_NULL, 0);
  c->merge(value(k, VS_INIT, two, RT_NULL, 0));
  EXPECT_EQ(c->state, VS_INIT);
  EXPECT_EQ(c->expression, one);
  EXPECT_EQ(c->flagsPositive, RT_NULL);
  c->merge(value(k, VS_UNKNOWN, two));
  EXPECT_EQ(c->state, VS_INIT);
  EXPECT_EQ(c->expression, one);
  EXPECT_EQ(c->flagsPositive, 0u);

  // Intersection keeps the agreed bits and changes state only for different expressions.
  ValueRef *i = value(x, VS_ASSIGNED, sum, RT_NULL, 0);
  i->intersectValue(value(x, VS_INIT, sumTwin, 0, 0));
  EXPECT_EQ(i->state, VS_ASSIGNED);
  EXPECT_EQ(i->flagsPositive, 0u);
  ValueRef *j = value(x, VS_ASSIGNED, sum, 0, RT_NULL);
  j->intersectValue(value(x, VS_ASSIGNED, one, 0, RT_NULL));
  EXPECT_EQ(j->state, VS_MIXED);
  EXPECT_EQ(j->flagsNegative, RT_NULL);
}

TEST_F(ScopeTest, AssignedAndLastAssignee)
{
  VarScope root(nullptr, nullptr), inner(f, &root);
  SymbolInfo *x = symbol(SK_VAR);
  ValueRef *a = value(x, VS_ASSIGNED, one), *b = value(x, VS_ASSIGNED, one);
  a->assigned = true, b->assigned = false;
  b->lastAssigneeScope = &inner, b->lastAssigneeDepth = inner.depth;
  a->merge(b);
  EXPECT_FALSE(a->assigned);
  EXPECT_EQ(a->lastAssigneeScope, &inner);
  ValueRef *c = value(x, VS_ASSIGNED, one);
  c->lastAssigneeScope = &root, c->lastAssigneeDepth = root.depth;
  a->merge(c); // the shallower scope never replaces a deeper one
  EXPECT_EQ(a->lastAssigneeScope, &inner);
  inner.parent = nullptr;
}

// A chain root <- function f <- block with variables, a const and an external binding.
class ChainTest : public ScopeTest
{
protected:
  ChainTest() : root(nullptr, nullptr), fn(f, &root), block(f, &fn)
  {
    gSym = symbol(SK_VAR), kSym = symbol(SK_CONST), apiSym = symbol(SK_EXTERNAL_BINDING);
    xSym = symbol(SK_VAR), ySym = symbol(SK_VAR);
    root.bind("g", value(gSym, VS_INIT, one, RT_NULL, 0));
    root.bind("K", value(kSym, VS_INIT, two));
    root.bind("api", value(apiSym, VS_INIT, sum));
    fn.bind("x", value(xSym, VS_ASSIGNED, two, 0, RT_NULL));
    block.bind("y", value(ySym, VS_INIT, sum));
    block.evalId = 7;
  }
  ~ChainTest() override
  {
    block.parent = nullptr;
    fn.parent = nullptr;
  }

  VarScope root, fn, block;
  SymbolInfo *gSym, *kSym, *apiSym, *xSym, *ySym;
};

TEST_F(ChainTest, CopiesOfTheChain)
{
  block.lookup("y")->assigned = true;
  VarScope *c = block.copy(&arena, false);
  ASSERT_TRUE(c->parent && c->parent->parent);
  EXPECT_EQ(c->parent->parent->parent, nullptr);
  EXPECT_EQ(c->evalId, 2); // the copy's depth, not the source's evalId
  EXPECT_EQ(c->depth, 2);
  EXPECT_EQ(c->owner, f);
  ValueRef *y = at(c, "y");
  ASSERT_TRUE(y);
  EXPECT_NE(y, block.find("y"));
  EXPECT_EQ(y->info, ySym);
  EXPECT_EQ(y->expression, sum);
  EXPECT_FALSE(y->assigned);
  EXPECT_EQ(at(c->parent, "x")->flagsNegative, RT_NULL);

  VarScope *closure = block.copy(&arena, true);
  EXPECT_EQ(at(closure, "y")->state, VS_UNKNOWN);
  EXPECT_EQ(at(closure, "y")->expression, nullptr);
  EXPECT_TRUE(at(closure, "y")->assigned);
  EXPECT_EQ(at(closure->parent, "x")->state, VS_UNKNOWN);
  EXPECT_EQ(at(closure->parent, "x")->flagsNegative, 0u);
  ValueRef *k = at(closure->parent->parent, "K"), *api = at(closure->parent->parent, "api");
  EXPECT_EQ(k->state, VS_INIT);
  EXPECT_EQ(k->expression, two);
  EXPECT_EQ(api->expression, sum);
  EXPECT_EQ(at(closure->parent->parent, "g")->state, VS_UNKNOWN);
  c->~VarScope();
  closure->~VarScope();
}

TEST_F(ChainTest, MergeOfTwoPaths)
{
  VarScope *left = block.copy(&arena, false), *right = block.copy(&arena, false);
  at(right, "y")->expression = one;                               // different values: mixed
  ValueRef *z = value(symbol(SK_VAR), VS_ASSIGNED, one, RT_NULL); // set on the right path only
  right->parent->bind("z", z);
  right->evalId = 12;
  left->merge(right);
  EXPECT_EQ(at(left, "y")->state, VS_MIXED);
  EXPECT_EQ(at(left->parent, "z"), z);
  EXPECT_EQ(z->state, VS_MAYBE_UNSET);
  EXPECT_EQ(z->expression, nullptr);
  EXPECT_EQ(z->flagsPositive, 0u);
  EXPECT_EQ(at(left->parent, "x")->state, VS_ASSIGNED);
  EXPECT_EQ(left->evalId, 13);

  // A deeper chain merges at the level of the shallower one.
  VarScope *fnOnly = fn.copy(&arena, false);
  at(fnOnly, "x")->expression = one;
  left->mergeUnbalanced(fnOnly);
  EXPECT_EQ(at(left->parent, "x")->state, VS_MIXED);
  EXPECT_EQ(at(left, "y")->state, VS_MIXED);

  // copyFrom shares the records of the other chain level by level.
  VarScope *target = block.copy(&arena, false);
  target->copyFrom(right);
  EXPECT_EQ(at(target, "y"), at(right, "y"));
  EXPECT_EQ(at(target->parent, "z"), z);
  EXPECT_EQ(at(target->parent->parent, "K")->expression, two); // an untouched level reads the same value
  left->~VarScope();
  right->~VarScope();
  fnOnly->~VarScope();
  target->~VarScope();
}

// A level that has held no name yet: its copies, the joins with them and the names bound on either side later.
TEST_F(ChainTest, LevelsWithoutNamesCopyAndJoinLikeOthers)
{
  VarScope empty(f, &block);
  EXPECT_EQ(empty.nameCount(), 0u);
  EXPECT_FALSE(empty.canBindAndCopyBefore("w"));
  VarScope *before = empty.copy(&arena, false), *other = empty.copy(&arena, false);
  ValueRef *w = value(symbol(SK_VAR), VS_INIT, one);
  empty.bind("w", w); // after the copies: neither sees it
  EXPECT_EQ(before->find("w"), nullptr);
  EXPECT_EQ(before->nameCount(), 0u);
  ValueRef *v = value(symbol(SK_VAR), VS_ASSIGNED, two, RT_NULL);
  other->bind("v", v); // on one path only: the other one, then the source, do not see it
  EXPECT_EQ(before->find("v"), nullptr);
  EXPECT_EQ(empty.find("v"), nullptr);
  EXPECT_EQ(at(other->parent, "y")->info, ySym); // the levels under it are still copies of the chain

  before->merge(other); // set on the other path only: maybe unset
  EXPECT_EQ(at(before, "v"), v);
  EXPECT_EQ(v->state, VS_MAYBE_UNSET);
  EXPECT_EQ(v->flagsPositive, 0u);

  // Joins of two levels without names leave both without names.
  VarScope *a = other->parent->copy(&arena, false);
  VarScope lone(f, a), loneToo(f, other->parent);
  lone.merge(&loneToo);
  lone.intersectScopes(&loneToo);
  lone.copyFrom(&loneToo);
  EXPECT_EQ(lone.nameCount(), 0u);
  lone.parent = loneToo.parent = nullptr;
  a->~VarScope();
  before->~VarScope();
  other->~VarScope();
  empty.parent = nullptr;
}

// A copy keeps the state of its source at the copy, whichever side changes first and however deep it is copied.
TEST_F(ChainTest, CopiesKeepTheStateAtTheCopy)
{
  VarScope *c = block.copy(&arena, false);
  VarScope *closureOfCopy = c->copy(&arena, true);
  block.lookup("y")->expression = one; // the source changes while both copies are untouched
  fn.lookup("x")->assigned = true;
  EXPECT_EQ(c->find("y")->expression, sum);
  EXPECT_EQ(at(closureOfCopy, "y")->state, VS_UNKNOWN);
  EXPECT_FALSE(at(closureOfCopy->parent, "x")->assigned); // the plain copy dropped the mark first

  // A join of an untouched copy into its source only clears the assigned marks.
  VarScope *d = block.copy(&arena, false);
  block.merge(d);
  EXPECT_FALSE(block.lookup("y")->assigned);
  EXPECT_EQ(fn.lookup("x")->state, VS_ASSIGNED);
  EXPECT_FALSE(fn.lookup("x")->assigned);
  EXPECT_EQ(block.lookup("y")->expression, one);

  // Unknown calls in an untouched copy reach its variables only.
  VarScope *e = block.copy(&arena, false);
  std::vector<std::string> noted;
  e->parent->parent->forgetVariables([&](const SQChar *name, const SymbolInfo *) { noted.push_back(name); });
  EXPECT_EQ(noted, std::vector<std::string>{"g"});
  EXPECT_EQ(at(e->parent->parent, "g")->state, VS_UNKNOWN);
  EXPECT_EQ(at(e->parent->parent, "K")->state, VS_INIT);
  EXPECT_EQ(root.lookup("g")->state, VS_INIT);
  c->~VarScope();
  closureOfCopy->~VarScope();
  d->~VarScope();
  e->~VarScope();
}

// A copy of a copy shares the records the first copy holds; a change on either side reaches only that side.
TEST_F(ChainTest, CopiesOfACopyShareItsRecordsUntilOneSideChanges)
{
  VarScope *c = block.copy(&arena, false);
  at(c, "y")->expression = one; // c now holds a record of its own for y
  at(c->parent, "x")->state = VS_INIT;
  VarScope *d = c->copy(&arena, false), *e = c->copy(&arena, false);
  EXPECT_EQ(d->find("y"), c->find("y"));
  at(d, "y")->expression = two; // the copy changes: the source keeps its record
  EXPECT_EQ(c->find("y")->expression, one);
  EXPECT_EQ(e->find("y")->expression, one);
  at(c, "y")->state = VS_MIXED; // the source changes: the other copy keeps its record
  EXPECT_EQ(e->find("y")->state, VS_INIT);
  EXPECT_EQ(d->find("y")->state, VS_INIT);

  // Joins of copies that share a record, and of one that changed it.
  e->merge(d);
  EXPECT_EQ(e->find("y")->state, VS_MIXED);
  EXPECT_EQ(e->parent->find("x")->state, VS_INIT);
  EXPECT_EQ(c->find("y")->state, VS_MIXED);
  EXPECT_EQ(c->find("y")->expression, one);
  EXPECT_EQ(d->find("y")->expression, two);
  VarScope *f1 = c->copy(&arena, false), *f2 = c->copy(&arena, false);
  f1->merge(f2);
  EXPECT_EQ(f1->find("y")->expression, one);
  EXPECT_EQ(f1->parent->find("x")->state, VS_INIT);

  // The source made own keeps its records, apart from the copies'.
  block.bind("n", value(symbol(SK_VAR), VS_INIT, one));
  at(f1, "y")->expression = two;
  EXPECT_EQ(c->find("y")->expression, one);
  EXPECT_EQ(f2->find("y")->expression, one);
  for (VarScope *s : {f2, f1, e, d, c}) s->~VarScope();
}

// Lookups of many names at one level, by the key's own text and by an equal text elsewhere, before and after
// the level grows and after a lazy copy takes a table of its own.
TEST_F(ScopeTest, LookupsOfManyNamesAtOneLevel)
{
  VarScope level(f, nullptr);
  std::vector<const char *> names;
  std::vector<ValueRef *> records;
  for (int i = 0; i < 40; i++)
  {
    names.push_back(strdupInArena("n" + std::to_string(i)));
    records.push_back(value(symbol(SK_VAR), VS_INIT, one));
    level.bind(names.back(), records.back());
    for (int j = 0; j <= i; j++)
    {
      std::string text = names[j];
      ASSERT_EQ(level.find(names[j]), records[j]) << names[j];
      ASSERT_EQ(level.find(text.c_str()), records[j]) << names[j];
    }
  }
  EXPECT_EQ(level.find("n40"), nullptr);

  VarScope *c = level.copy(&arena, false);
  at(c, names[3])->expression = two;
  c->bind("late", value(symbol(SK_VAR), VS_INIT, one)); // c takes a table of its own
  for (int j = 0; j < 40; j++) EXPECT_EQ(c->find(names[j])->info, records[j]->info) << names[j];
  EXPECT_EQ(c->find(names[3])->expression, two);
  EXPECT_EQ(level.find(names[3])->expression, one);
  EXPECT_EQ(level.find("late"), nullptr);
  c->~VarScope();
}

TEST_F(ChainTest, IntersectionAndFind)
{
  VarScope *left = block.copy(&arena, false), *right = block.copy(&arena, false);
  at(right->parent->parent, "g")->flagsPositive = 0; // the null bit on one side only is lost
  at(right, "y")->expression = one;
  right->parent->bind("w", value(symbol(SK_VAR), VS_INIT, one)); // one side only: left alone
  left->intersectScopes(right);
  EXPECT_EQ(at(left->parent->parent, "g")->flagsPositive, 0u);
  EXPECT_EQ(at(left->parent, "x")->flagsNegative, RT_NULL);
  EXPECT_EQ(at(left->parent, "x")->state, VS_ASSIGNED);
  EXPECT_EQ(at(left, "y")->state, VS_MIXED);
  EXPECT_EQ(at(left->parent, "w"), nullptr);
  EXPECT_EQ(left->evalId, 3);

  EXPECT_EQ(block.findScope(f), &block);
  EXPECT_EQ(block.findScope(nullptr), &root);
  EXPECT_EQ(block.findScope(g), nullptr);
  left->~VarScope();
  right->~VarScope();
}

// A copy made right after a bind reads as the chain before it: the name is absent there, in copies of the copy, in
// its own records once it has them, and in the joins it takes part in.
TEST_F(ChainTest, CopyBeforeABindHidesTheName)
{
  // Names enough that the table takes one more without a rehash.
  for (int i = 0; !block.canBindAndCopyBefore("h"); i++)
  {
    ASSERT_LT(i, 64);
    std::string name = "d" + std::to_string(i);
    block.bind(strdupInArena(name), value(symbol(SK_VAR), VS_INIT, one));
  }
  EXPECT_FALSE(block.canBindAndCopyBefore("y")); // bound already
  const size_t names = block.nameCount();
  ValueRef *h = value(symbol(SK_FUNCTION), VS_DEFINED, nullptr);
  VarScope *closure = block.bindAndCopyBefore("h", h, &arena, true);
  EXPECT_FALSE(closure->canBindAndCopyBefore("z")); // a lazy copy
  EXPECT_EQ(block.find("h"), h);
  EXPECT_EQ(closure->find("h"), nullptr);
  EXPECT_EQ(closure->lookup("h"), nullptr);
  EXPECT_EQ(closure->nameCount(), names);
  VarScope *copyOfClosure = closure->copy(&arena, false);
  EXPECT_EQ(copyOfClosure->find("h"), nullptr);
  EXPECT_EQ(at(closure, "y")->state, VS_UNKNOWN); // now with a record of its own
  EXPECT_EQ(closure->find("h"), nullptr);
  EXPECT_EQ(copyOfClosure->find("h"), nullptr);
  // A new name makes the copy own a table, without the hidden one.
  closure->bind("z", value(symbol(SK_VAR), VS_INIT, one));
  EXPECT_TRUE(closure->ownsTable());
  EXPECT_EQ(closure->find("h"), nullptr);
  EXPECT_EQ(closure->nameCount(), names + 1);
  EXPECT_EQ(closure->find("y")->state, VS_UNKNOWN);

  // A hiding copy is no untouched copy of its source: joins see the name set on one path only.
  ValueRef *k = value(symbol(SK_VAR), VS_INIT, one);
  VarScope *before = block.bindAndCopyBefore("k", k, &arena, false);
  VarScope *after = block.copy(&arena, false);
  before->merge(after);
  EXPECT_EQ(at(before, "k")->state, VS_MAYBE_UNSET);
  ValueRef *m = value(symbol(SK_VAR), VS_INIT, two);
  VarScope *plain = block.bindAndCopyBefore("m", m, &arena, false);
  block.copyFrom(plain);
  EXPECT_EQ(block.find("m"), m); // bound after the copy: the block keeps its own record
  EXPECT_NE(block.find("k"), k); // the others are the copy's
  EXPECT_EQ(block.find("k")->expression, one);
  closure->~VarScope();
  copyOfClosure->~VarScope();
  before->~VarScope();
  after->~VarScope();
  plain->~VarScope();
}

// Joins of a copy into its own source level: records the copy changed join one by one, the others as the copy
// reads them; a name the source bound again to another symbol keeps the source's record.
TEST_F(ChainTest, JoinsOfACopyIntoItsSource)
{
  VarScope *c = block.copy(&arena, false);
  at(c->parent, "x")->flagsNegative = 0; // the null bit on the copy's path only is lost
  c->parent->forgetVariables([](const SQChar *, const SymbolInfo *) {});
  block.intersectScopes(c);
  EXPECT_EQ(fn.find("x")->flagsNegative, 0u);
  EXPECT_EQ(fn.find("x")->state, VS_MIXED); // the copy forgot it: the expressions differ
  EXPECT_EQ(block.find("y")->state, VS_INIT);
  c->~VarScope();

  VarScope *d = block.copy(&arena, false);
  at(d, "y")->expression = one;
  ValueRef *other = value(symbol(SK_VAR), VS_INIT, two);
  block.bind("y", other); // the copy keeps the old record
  EXPECT_EQ(d->find("y")->expression, one);
  block.merge(d);
  EXPECT_EQ(block.find("y"), other);
  EXPECT_EQ(other->state, VS_INIT);
  EXPECT_EQ(other->expression, two);
  d->~VarScope();
}

TEST_F(ChainTest, ScopeChainsOfDifferentShapeStopTheProcess)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        set_debug_console_handle(stderr);
        VarScope *other = block.copy(&arena, false);
        other->parent->owner = g;
        block.merge(other);
      },
      "Scope corruption");
  EXPECT_DEATH(
      {
        set_debug_console_handle(stderr);
        VarScope *other = fn.copy(&arena, false);
        block.merge(other); // three levels against two
      },
      "Scope corruption");
}

TEST_F(ScopeTest, UnusedSymbols)
{
  ParsedScript decls(vm, "local x = 1\nlocal _x = 2\nfunction h(_p, q, this_) {}\nenum E { A }\nlocal used = 3");
  ASSERT_TRUE(decls.root);
  FunctionDecl *h = decls.function(2);
  EnumDecl *e = static_cast<EnumDecl *>(decls.stmt(3));
  SQCompilationContext ctx(vm.v, &arena, "main.nut", decls.text.data(), decls.text.size(), nullptr, true);
  CheckerVisitor checker(ctx);

  VarScope scope(h, nullptr);
  auto bind = [&](const char *name, SymbolKind kind, const Node *decl, bool used)
  {
    SymbolInfo *s = symbol(kind, decl);
    s->used = used;
    scope.bind(name, value(s, VS_INIT, one));
    return s;
  };
  bind("x", SK_VAR, decls.stmt(0), false);
  bind("_x", SK_VAR, decls.stmt(1), false);
  bind("_p", SK_PARAM, h->_parameters[0], true);
  bind("q", SK_PARAM, h->_parameters[1], true);
  bind("this", SK_PARAM, h->_parameters[2], false);
  SymbolInfo *c = bind("A", SK_ENUM_CONST, nullptr, false);
  c->declarator.enumConst = &e->_members[0];
  bind("used", SK_VAR, decls.stmt(4), true);
  bind("implicit", SK_VAR, nullptr, false); // made by an assignment: nothing to point at
  SymbolInfo *imp = bind("m", SK_IMPORT, nullptr, false);
  imp->declarator.importSlot = new (&arena) ImportSlot(9, 4, "m");

  checker.effectsOnly = true;
  scope.checkUnusedSymbols(&checker);
  EXPECT_TRUE(vm.hooks.empty());

  checker.effectsOnly = false;
  scope.checkUnusedSymbols(&checker);
  std::vector<std::string> seen;
  for (const SeenHookCall &r : vm.hooks)
    seen.push_back(std::to_string(r.id) + " " + std::to_string(r.line) + ":" + std::to_string(r.column) + " " +
                   r.message);
  std::sort(seen.begin(), seen.end()); // the order is the hash table's
  const std::vector<std::string> expected = {
      "228 1:0 WARNING: w228 (declared-never-used) variable 'x' was declared but never used.",
      "230 9:4 WARNING: w230 (imported-never-used) Imported field 'm' was never used.",
      "291 3:11 WARNING: w291 (invalid-underscore) The name of parameter '_p' is invalid. The identifier is marked "
      "as an unused with a prefix underscore, but it is used.",
  };
  EXPECT_EQ(seen, expected);
}

// Every identifier-like word of the tree's script corpus.
std::vector<std::string> corpusIdentifiers()
{
  std::vector<std::string> words;
  for (const char *dir : {KOR_SCRIPT_DIR, KOR_BENCH_SCRIPT_DIR})
  {
    DIR *d = opendir(dir);
    if (!d) continue;
    while (dirent *ent = readdir(d))
    {
      std::string name = ent->d_name;
      if (name.size() < 4 || name.compare(name.size() - 4, 4, ".nut") != 0) continue;
      std::ifstream in(std::string(dir) + "/" + name, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      std::string text = ss.str(), cur;
      for (char ch : text + " ")
      {
        if (isalnum((unsigned char)ch) || ch == '_')
          cur += ch;
        else if (!cur.empty())
        {
          if (!isdigit((unsigned char)cur[0])) words.push_back(cur);
          cur.clear();
        }
      }
    }
    closedir(d);
  }
  return words;
}

TEST(StringHasher, SignedThirtyOneHashOverTheCorpus)
{
  std::vector<std::string> words = corpusIdentifiers();
  words.push_back("a_rather_long_identifier_that_overflows_many_times");
  words.push_back("\xc3\xa9t\xc3\xa9"); // bytes above 127 count as negative characters
  ASSERT_GT(words.size(), 1000u);
  std::string input;
  for (const std::string &w : words) input += toHex(w) + "\n";
  // Python's integers do not overflow: the signed 32-bit result is reduced explicitly.
  std::vector<std::string> reference = runPython("import sys\n"
                                                 "for line in sys.stdin:\n"
                                                 "  h = 0\n"
                                                 "  for b in bytes.fromhex(line.strip()):\n"
                                                 "    c = b - 256 if b > 127 else b\n"
                                                 "    h = (h * 31 + c) & 0xffffffff\n"
                                                 "  print(h)\n",
                                                 input);
  ASSERT_EQ(reference.size(), words.size());
  StringHasher hash;
  StringEqualer equal;
  for (size_t i = 0; i < words.size(); i++)
  {
    EXPECT_EQ(std::to_string(uint32_t(hash(words[i].c_str()))), reference[i]) << words[i];
    EXPECT_TRUE(equal(words[i].c_str(), std::string(words[i]).c_str()));
  }
  EXPECT_FALSE(equal("abc", "abd"));
  EXPECT_FALSE(equal("ab", "abc"));
}

// Identifiers carry the hash of their name that the symbol tables use, also once the parser's table of names has
// grown, and one name has one text.
TEST(StringHasher, ParsedIdentifiersCarryTheirHash)
{
  struct Ids : Visitor
  {
    void visitId(Id *id) override { seen.push_back(id); }
    std::vector<const Id *> seen;
  } ids;
  CompilerVm vm;
  std::string text = "return [a_rather_long_identifier_that_overflows_many_times";
  for (int i = 0; i < 600; i++) text += ", v" + std::to_string(i) + ", v" + std::to_string(i / 2);
  ParsedScript p(vm, text + "]");
  ASSERT_TRUE(p.root) << vm.lastError();
  p.root->visit(&ids);
  ASSERT_EQ(ids.seen.size(), 1201u);
  StringHasher hash;
  for (const Id *id : ids.seen) ASSERT_EQ(HashedName(id).hash, hash(id->_name)) << id->_name;
  EXPECT_EQ(ids.seen[3]->_name, ids.seen[6]->_name); // v1 twice
  EXPECT_EQ(Id("v1")._nameHash, ids.seen[3]->_nameHash);
}

} // namespace

namespace
{

// The name-shadowing pass works on a copy of the context: it shares the source and reports, with its own line map.
TEST(CompilationContextCopy, SharesSourceOwnsLineMap)
{
  CompilerVm vm;
  Arena arena(vm.ss->_allocctx, "Analyzer");
  const std::string code = "local a = 1\nlocal b = 2\n";
  SQCompilationContext ctx(vm.v, &arena, "main.nut", code.data(), code.size(), nullptr, true);
  ASSERT_NE(ctx.findLine(2), nullptr);
  {
    SQCompilationContext copy(ctx);
    EXPECT_EQ(copy.findLine(2), ctx.findLine(2));
    EXPECT_STREQ(copy.sourceName(), "main.nut");
    EXPECT_EQ(copy.arena(), &arena);
    EXPECT_EQ(copy.getVm(), vm.v);
    copy.reportDiagnostic(DI_DECLARED_NEVER_USED, 2, 6, 1, "variable", "b");
  }
  EXPECT_EQ(ctx.findLine(1), code.data()); // the original's map outlives the copy
  ASSERT_EQ(vm.hooks.size(), 1u);
  EXPECT_EQ(vm.hooks[0].line, 2);
  ASSERT_EQ(vm.seen.size(), 1u);
  EXPECT_NE(vm.seen[0].excerpt.find("local b = 2"), std::string::npos);
}

} // namespace
