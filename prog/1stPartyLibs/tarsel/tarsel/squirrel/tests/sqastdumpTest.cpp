// The syntax-tree text dump: connectors and labels of a small program against a golden text, positions, the null
// root, nodes without a layout, and the cut of long lines.
#include "vmTestSupport.h"

#include <sqastdump.h>

#include <arena.h>
#include <compilationcontext.h>
#include <parser.h>

#include <gtest/gtest.h>

#include <string>

using namespace SQCompilation;

namespace
{
// Parses the source and dumps its tree.
std::string dump(const std::string &src, bool show_locations = false)
{
  VmFamily f;
  // The tree is built in this arena, so it must be rendered to text before the function returns
  // and the arenas are destroyed.
  Arena ast(f.ss->_allocctx, "AST");
  Arena stage(f.ss->_allocctx, "Parser");
  SQCompilationContext ctx(f.v, &stage, "main.nut", src.data(), src.size(), nullptr, false);
  SQParser parser(f.v, src.data(), src.size(), "main.nut", &ast, ctx, nullptr);
  RootBlock *root = parser.parse();
  // The ASSERT macros of googletest work only in functions returning void, so a failed parse is
  // recorded here and the function returns by hand.
  EXPECT_NE(root, nullptr) << src;
  if (!root) return "";
  MemoryOutputStream out;
  IndentedTreeRenderer(&out, show_locations).render(root);
  // The stream position is the number of bytes written; passing it as the length means the buffer
  // needs no terminating zero.
  return std::string(reinterpret_cast<const char *>(out.buffer()), size_t(out.pos()));
}

// A child with later siblings is drawn with "|-" and the last one with "`-"; a vertical bar runs
// down beside the subtree until the next sibling. A single child gets no connector, just two more
// spaces, as with Initializer under VarDecl.
TEST(AstDump, ConnectorsAndLabelsOfASmallProgram)
{
  // An if without braces still gets a block of its own from the parser.
  const char *expected = "Block isRoot = 1, isBody = 0\n"
                         "|-VarDecl 'let', name = 'x', type = 'any'\n"
                         "|   Initializer\n"
                         "|     LiteralExpr LK_INT 1\n"
                         "|-IfStatement\n"
                         "| |-Condition\n"
                         "| |   Id 'x'\n"
                         "| `-ThenBranch\n"
                         "|     Block isRoot = 0, isBody = 0\n"
                         "|       ReturnStatement\n"
                         "|         BinExpr '+'\n"
                         "|         |-Left\n"
                         "|         |   Id 'x'\n"
                         "|         `-Right\n"
                         "|             LiteralExpr LK_INT 2\n"
                         "`-ExprStatement\n"
                         "    CallExpr\n"
                         "    |-Callee\n"
                         "    |   Id 'foo'\n"
                         "    `-Arguments\n"
                         "      |-Argument #1\n"
                         "      |   Id 'x'\n"
                         "      `-Argument #2\n"
                         "          LiteralExpr LK_STRING \"s\"\n";
  // The if has no else, so no line appears for that branch and ThenBranch takes the connector of a
  // last child.
  EXPECT_EQ(dump("let x = 1\nif (x)\n  return x + 2\nfoo(x, \"s\")\n"), expected);
}

TEST(AstDump, FunctionsTablesAndClasses)
{
  // Declarations at the root are bindings whose initializer is the declaration.
  const char *expected = "Block isRoot = 1, isBody = 0\n"
                         "|-VarDecl 'let', name = 'f', type = 'any'\n"
                         "|   Initializer\n"
                         "|     DeclExpr\n"
                         "|       FunctionDecl name = 'f', resultType = 'any'\n"
                         "|       |-Parameters count = 2\n"
                         "|       | |-Parameter #1 name = 'a', type = 'int'\n"
                         "|       | `-Parameter #2 name = 'b', type = 'any'  (has default)\n"
                         "|       |     DefaultValue\n"
                         "|       |       DeclExpr\n"
                         "|       |         TableDecl\n"
                         "|       |           Field\n"
                         "|       |           |-Key\n"
                         "|       |           |   LiteralExpr LK_STRING \"k\"\n"
                         "|       |           `-Value\n"
                         "|       |               LiteralExpr LK_NULL\n"
                         "|       `-Body\n"
                         "|           Block isRoot = 0, isBody = 1\n"
                         "`-VarDecl 'let', name = 'C', type = 'any'\n"
                         "    Initializer\n"
                         "      DeclExpr\n"
                         "        ClassDecl\n"
                         "        |-Key: <anonymous>\n"
                         "        `-Members\n";
  // A parameter without an annotation shows type 'any', and its default value is nested under it.
  // The class name appears on the binding while the ClassDecl itself has an anonymous key. The
  // Members label is printed even though the class is empty, and the empty function body is still
  // a Block, with isBody = 1.
  EXPECT_EQ(dump("function f(a: int, b = {k = null}) {}\nclass C {}\n"), expected);
}

// Two empty lines and four spaces put x at [3:4], so lines count from 1 while columns count from
// 0. The root block and the statement report the position of their first token, not the start of
// the text.
TEST(AstDump, PositionsNullRootUnknownNodesAndLongLines)
{
  // The parser counts columns from 0.
  EXPECT_EQ(dump("\n\n    x\n", true),
            "Block isRoot = 1, isBody = 0  [3:4]\n  ExprStatement  [3:4]\n    Id 'x'  [3:4]\n");

  MemoryOutputStream out;
  // A null root gives a bare marker without the line end that ordinary node lines have.
  IndentedTreeRenderer(&out, false).render(nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(out.buffer()), size_t(out.pos())), "(null)");

  // The directive is a statement of its own in the tree. The switch has no layout, so one error
  // line stands for its whole subtree; the number is the node's op value and changes if the node
  // kinds are renumbered.
  EXPECT_EQ(dump("#allow-switch-statement\nswitch (1) { case 1: break }\n"),
            "Block isRoot = 1, isBody = 0\n|-DirectiveStmt\n`-ERROR: Unknown node type, op = 6\n");

  std::string text = dump("\"" + std::string(300, 'a') + "\"\n");
  const std::string lead = "Block isRoot = 1, isBody = 0\n  ExprStatement\n    ";
  // Searching backwards from position 0 can match nowhere but at 0, which makes this a test for a
  // prefix.
  ASSERT_EQ(text.rfind(lead, 0), 0u) << text;
  // The 255 characters are counted after the indentation. The label and opening quote take 23 of
  // them, so 232 of the 300 letters remain, and the closing quote is lost along with the line end.
  EXPECT_EQ(text.size(), lead.size() + 255); // the literal's line is cut and has no line end
}
} // namespace
