// The arena, its vector, tree operation texts, and the visitor and transformer walks over hand-built trees.
#include "compilerTestSupport.h"

#include <ast.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace SQCompilation;

// Walks one arena through its size classes: pieces cut from a chunk, a block too large for one, a
// return to an older chunk with room, and release. The steps depend on each other, since later
// sizes are computed from what earlier calls left behind.
TEST(Arena, AlignsReusesOlderChunksAndServesLargeBlocksZeroed)
{
  CompilerVm vm;
  Arena arena(vm.ss->_allocctx, "test", 16384);
  const uint32_t usedBefore = sqmemtrace::mem_used;
  uint8_t *a = (uint8_t *)arena.allocate(1);
  // Sizes round up to 8, so the one-byte piece before this one takes 8 bytes and the two start 8
  // apart.
  uint8_t *b = (uint8_t *)arena.allocate(8);
  EXPECT_EQ(b - a, 8);
  EXPECT_EQ(((uintptr_t)a) % 8, 0u);
  // 4096 is the largest request still cut from a chunk; one byte more goes to the separate big
  // list below.
  arena.allocate(4096); // from the chunk
  EXPECT_EQ(arena._bigChunks, nullptr);
  // One chunk and its record are all the memory the pieces so far took.
  EXPECT_EQ(sqmemtrace::mem_used - usedBefore, 16384u + sizeof(Arena::Chunk));
  uint8_t *big = (uint8_t *)arena.allocate(4097);
  ASSERT_NE(arena._bigChunks, nullptr);
  // 4097 rounded up to a multiple of 8 is 513 * 8 = 4104, and the zero check below covers the
  // rounding bytes too.
  EXPECT_EQ(arena._bigChunks->size, 4104u);
  for (int i = 0; i < 4104; i++) ASSERT_EQ(big[i], 0);

  // Fill the first chunk to 16 bytes of room, take a second chunk, then a small piece goes back to the first.
  Arena::Chunk *first = arena._chunks;
  while (first->left() > 16 + 4096) arena.allocate(4096);
  // The loop left at most 16 + 4096 bytes, so this request is at most 4096 and is still cut from
  // the first chunk instead of becoming a big block.
  arena.allocate(first->left() - 16);
  // 4000 bytes cannot fit in the 16 left, so a new chunk becomes the head of the list.
  arena.allocate(4000);
  ASSERT_NE(arena._chunks, first);
  Arena::Chunk *second = arena._chunks;
  while (second->left() > 8 + 4096) arena.allocate(4096);
  arena.allocate(second->left() - 8);
  // The head has only 8 bytes left, so the 16-byte piece must come from the first chunk, which it
  // fills exactly; the head staying the same shows that no third chunk was taken.
  uint8_t *back = (uint8_t *)arena.allocate(16);
  EXPECT_EQ(arena._chunks, second);
  EXPECT_EQ(back + 16, first->current);
  EXPECT_EQ(first->left(), 0u);
  EXPECT_EQ(second->left(), 8u);

  arena.release();
  EXPECT_EQ(arena._chunks, nullptr);
  EXPECT_EQ(arena._bigChunks, nullptr);
  EXPECT_EQ(sqmemtrace::mem_used, usedBefore);
  // Release leaves the arena usable: the next request simply takes a new chunk.
  arena.allocate(8);
  EXPECT_NE(arena._chunks, nullptr);
}

TEST(Arena, VectorDoublesFromFourAndKeepsOrder)
{
  CompilerVm vm;
  Arena arena(vm.ss->_allocctx, "test");
  ArenaVector<int> v(&arena);
  EXPECT_EQ(v.capacity(), 0u);
  std::vector<uint32_t> caps;
  for (int i = 0; i < 17; i++)
  {
    v.push_back(i * 3);
    // Records a capacity only when it changes, so the list shows each growth step; the 17th push
    // is the one that goes from 16 to 32.
    if (caps.empty() || caps.back() != v.capacity()) caps.push_back(v.capacity());
  }
  EXPECT_EQ(caps, (std::vector<uint32_t>{4, 8, 16, 32}));
  for (int i = 0; i < 17; i++) EXPECT_EQ(v[i], i * 3);
  EXPECT_EQ(v.back(), 48);
}

TEST(Tree, OperatorTextsNamesAndCategories)
{
  EXPECT_STREQ(treeopStr(TO_SUB), "-");
  EXPECT_STREQ(treeopStr(TO_NEG), "-");
  EXPECT_STREQ(treeopStr(TO_3CMP), "<=>");
  EXPECT_STREQ(treeopStr(TO_NEWSLOT), "<-");
  EXPECT_EQ(treeopStr(TO_IN), nullptr);
  EXPECT_EQ(treeopStr(TO_INSTANCEOF), nullptr);
  EXPECT_EQ(treeopStr(TO_CALL), nullptr);
  EXPECT_STREQ(sq_tree_op_names[TO_3CMP], "3CMP");
  EXPECT_STREQ(sq_tree_op_names[TO_DECLARATION_MARK], "DECLARATION_MARK");
  // Pins the numeric values: an operation inserted earlier in the enumeration would shift them and
  // fail here.
  EXPECT_EQ(int(TO_TABLE), 84);
  EXPECT_EQ(int(TO_EXTERNAL_VALUE), 73);

  CompilerVm vm;
  Arena arena(vm.ss->_allocctx, "test");
  Id *id = new (&arena) Id("x");
  VarDecl *var = new (&arena) VarDecl("v", nullptr, true);
  Block *block = new (&arena) Block(&arena);
  EXPECT_TRUE(id->isExpression());
  EXPECT_FALSE(id->isStatement());
  EXPECT_TRUE(var->isDeclaration());
  EXPECT_FALSE(var->isStatement());
  EXPECT_EQ(var->asStatement(), var); // declarations are statements too
  EXPECT_TRUE(block->isStatement());
  GetSlotExpr *slot = new (&arena) GetSlotExpr(id, id, false);
  EXPECT_TRUE(slot->isAccessExpr());
  EXPECT_FALSE(slot->isFieldAccessExpr());
  // A binary node spans its operands; a unary node ends with its operand.
  Id *l = new (&arena) Id("l");
  // The left operand gets only a start and the right one only an end, so the four values checked
  // on the binary node can each have come from one operand only.
  l->setStart(1, 2);
  Id *r = new (&arena) Id("r");
  r->setEnd(3, 4);
  BinExpr *bin = new (&arena) BinExpr(TO_ADD, l, r);
  EXPECT_EQ(bin->lineStart, 1);
  EXPECT_EQ(bin->columnStart, 2);
  EXPECT_EQ(bin->lineEnd, 3);
  EXPECT_EQ(bin->columnEnd, 4);
  UnExpr *neg = new (&arena) UnExpr(TO_NEG, r);
  EXPECT_EQ(neg->columnEnd, 4);
  // The unary node cannot know where its operator began, so its start stays at the unset value -1
  // until somebody sets it.
  EXPECT_EQ(neg->columnStart, -1);
}

namespace
{

// A small program: while (c) { try { f(a) } catch (e) { local v = w } do {x} while (y); enum E {A = 1}; #directive }
struct Fixture
{
  // Must be declared before the arena, whose initializer reads vm.ss; destruction runs in reverse,
  // so the arena goes while the machine still exists.
  CompilerVm vm;
  Arena arena{vm.ss->_allocctx, "test"};
  Block *root;
  FunctionDecl *fn;

  Fixture()
  {
    root = new (&arena) RootBlock(&arena);
    CallExpr *call = new (&arena) CallExpr(&arena, new (&arena) Id("f"), false);
    call->addArgument(new (&arena) Id("a"));
    Block *tryBody = new (&arena) Block(&arena);
    tryBody->addStatement(new (&arena) ExprStatement(call));
    Block *catchBody = new (&arena) Block(&arena);
    catchBody->addStatement(new (&arena) VarDecl("v", new (&arena) Id("w"), true));
    Block *loopBody = new (&arena) Block(&arena);
    loopBody->addStatement(new (&arena) TryStatement(tryBody, new (&arena) Id("e"), catchBody));
    root->addStatement(new (&arena) WhileStatement(new (&arena) Id("c"), loopBody));
    Block *doBody = new (&arena) Block(&arena);
    doBody->addStatement(new (&arena) ExprStatement(new (&arena) Id("x")));
    root->addStatement(new (&arena) DoWhileStatement(doBody, new (&arena) Id("y")));
    EnumDecl *en = new (&arena) EnumDecl(&arena, "E", false);
    en->addConst("A", new (&arena) LiteralExpr(SQInteger(1)));
    root->addStatement(en);
    // Fourth statement of the root, index 3; the transformer test fetches it by that index, so
    // statements added before it would break that test.
    root->addStatement(new (&arena) DirectiveStmt(1, 0, false));
    fn = new (&arena) FunctionDecl(&arena, "fn");
    fn->addParameter(new (&arena) ParamDecl("p", new (&arena) Id("d")));
    Block *fnBody = new (&arena) Block(&arena);
    fnBody->addStatement(new (&arena) ReturnStatement(new (&arena) Id("p")));
    fn->setBody(fnBody);
    root->addStatement(new (&arena) ExprStatement(new (&arena) DeclExpr(fn)));
  }
};

struct IdCollector : Visitor
{
  std::vector<std::string> names;
  void visitId(Id *id) override { names.push_back(id->name()); }
};

// Records operations parent first. The call to the base visitNode is what descends, so without it
// only the root would be seen.
struct OpCollector : Visitor
{
  std::vector<TreeOp> ops;
  void visitNode(Node *n) override
  {
    ops.push_back(n->op());
    Visitor::visitNode(n);
  }
};

} // namespace

TEST(Tree, VisitorReachesIdentifiersInChildOrder)
{
  Fixture t;
  IdCollector ids;
  t.root->visit(&ids);
  // Condition before body for while, body before condition for do-while; the catch name is an Id, the
  // declared names are not; enum values are not children.
  EXPECT_EQ(ids.names, (std::vector<std::string>{"c", "f", "a", "e", "w", "x", "y", "d", "p"}));
  OpCollector ops;
  t.root->visit(&ops);
  // The enum value is the only literal in the tree, so a count of zero shows that the walk does
  // not enter enum constants.
  EXPECT_EQ(std::count(ops.ops.begin(), ops.ops.end(), TO_LITERAL), 0);
  EXPECT_EQ(std::count(ops.ops.begin(), ops.ops.end(), TO_DIRECTIVE), 1);
  EXPECT_EQ(std::count(ops.ops.begin(), ops.ops.end(), TO_PARAM), 1);
}

namespace
{

// Renames every identifier through a new node and counts what the transformer was asked.
struct Renamer : Transformer
{
  Arena *arena;
  int stmts = 0;
  explicit Renamer(Arena *a) : arena(a) {}
  // Returns a new node for every identifier, even when the name stays the same, so parents have to
  // store the returned pointer for the new name to show up.
  Expr *transformId(Id *id) override { return new (arena) Id(id->name()[0] == 'p' ? "q" : id->name()); }
  Statement *transformStmt(Statement *s) override
  {
    stmts++;
    return Transformer::transformStmt(s);
  }
};

// Breaks the rule that a function's body stays a block, by handing back an empty statement for it;
// other blocks are walked as usual.
struct BodyBreaker : Transformer
{
  Arena *arena;
  explicit BodyBreaker(Arena *a) : arena(a) {}
  Statement *transformBlock(Block *b) override
  {
    if (b->isBody()) return new (arena) EmptyStatement();
    return Transformer::transformBlock(b);
  }
};

struct StatementToExpr : Transformer
{
  Arena *arena;
  explicit StatementToExpr(Arena *a) : arena(a) {}
  // Id is no Statement, so the cast goes through the common base Node; the result is wrongly typed
  // on purpose, to trip the kind check.
  Statement *transformEmptyStatement(EmptyStatement *) override { return (Statement *)(Node *)new (arena) Id("z"); }
};

} // namespace

TEST(Tree, TransformerRewritesChildrenInPlace)
{
  Fixture t;
  Renamer r(&t.arena);
  Node *directive = t.root->_statements[3];
  EXPECT_EQ(directive->transform(&r), directive);
  EXPECT_EQ(r.stmts, 0); // directives never reach the transformer
  EXPECT_EQ(t.root->transform(&r), t.root);
  Block *body = t.fn->body();
  EXPECT_TRUE(body->isBody());
  ReturnStatement *ret = static_cast<ReturnStatement *>(body->_statements[0]);
  // The new name is reached through the old body and return nodes, which shows that they were kept
  // and only their child pointer was replaced.
  EXPECT_STREQ(ret->argument()->asId()->name(), "q");
  EXPECT_GT(r.stmts, 5);
}

TEST(TreeDeathTest, TransformKindChecksEndTheProgram)
{
  // The threadsafe style runs the test binary again for each death check, and each block builds
  // its own fixture inside that child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Fixture t;
        BodyBreaker b(&t.arena);
        t.root->transform(&b);
      },
      "op\\(\\) == TO_BLOCK");
  EXPECT_DEATH(
      {
        Fixture t;
        t.root->addStatement(new (&t.arena) EmptyStatement());
        StatementToExpr s(&t.arena);
        t.root->transform(&s);
      },
      // The sanitizers may stop the wrongly typed pointer before the check does.
      "isStatement\\(\\) \\|\\| isDeclaration\\(\\)|does not point to an object");
}
