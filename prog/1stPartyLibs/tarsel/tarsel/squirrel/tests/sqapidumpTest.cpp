// The text-dump entries of the embedding API: the syntax tree of a parsed script and the listing of a compiled one
// against golden texts, and the values neither can dump.
#include "vmTestSupport.h"

#include <sqio.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace
{
// The length comes from the stream position, so the buffer need not end in a zero byte.
std::string text(SQCompilation::MemoryOutputStream &out)
{
  return std::string(reinterpret_cast<const char *>(out.buffer()), size_t(out.pos()));
}

// Binary mode keeps line endings as they are, since the texts are compared byte for byte. A file
// that cannot be opened gives an empty string.
std::string readFile(const std::string &path)
{
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(ApiDump, SyntaxTreeOfAParsedScript)
{
  VmFamily f;
  const std::string src = "let x = 1\nif (x)\n  return -x\n";
  SqASTData *ast = sq_parsetoast(f.v, src.data(), SQInteger(src.size()), "t.nut", SQFalse, SQTrue);
  ASSERT_NE(ast, nullptr);
  SQCompilation::MemoryOutputStream out;
  sq_dumpast(f.v, ast, true, &out);
  // Positions are line and column, with lines counted from 1 and columns from 0: the literal in
  // "let x = 1" is at 1:8.
  EXPECT_EQ(text(out), "Block isRoot = 1, isBody = 0  [1:0]\n"
                       "|-VarDecl 'let', name = 'x', type = 'any'  [1:0]\n"
                       "|   Initializer\n"
                       "|     LiteralExpr LK_INT 1  [1:8]\n"
                       "`-IfStatement  [2:0]\n"
                       "  |-Condition\n"
                       "  |   Id 'x'  [2:4]\n"
                       "  `-ThenBranch\n"
                       "      Block isRoot = 0, isBody = 0  [3:2]\n"
                       "        ReturnStatement  [3:2]\n"
                       "          UnExpr '-'  [3:9]\n"
                       "            Id 'x'  [3:10]\n");
  sq_releaseASTData(f.v, ast);

  // A tree that was allocated but never filled has no root, and the dump must say so instead of
  // following a null pointer.
  SqASTData *empty = sq_allocateASTData(f.v);
  SQCompilation::MemoryOutputStream none;
  sq_dumpast(f.v, empty, false, &none);
  EXPECT_EQ(text(none), "(null)");
  sq_releaseASTData(f.v, empty);
}

TEST(ApiDump, BytecodeOfAClosureAndOfItsPrototype)
{
  const std::string dir = KOR_GOLDEN_DIR;
  const std::string src = readFile(dir + "/dump_nested.nut");
  const std::string expected = readFile(dir + "/dump_nested.txt");
  // Without this check, a missing golden file would show up as a confusing difference from an
  // empty text.
  ASSERT_FALSE(expected.empty());
  VmFamily f;
  ASSERT_EQ(sq_compile(f.v, src.data(), SQInteger(src.size()), "dump_nested.nut", SQFalse), SQ_OK);
  HSQOBJECT closure;
  sq_getstackobj(f.v, -1, &closure);
  SQCompilation::MemoryOutputStream fromClosure;
  sq_dumpbytecode(f.v, closure, &fromClosure, 3);
  EXPECT_EQ(text(fromClosure), expected);
  // The listing belongs to the prototype, so dumping it directly must give the same text as going
  // through the closure.
  SQObjectPtr proto(_closure(closure)->_function);
  SQCompilation::MemoryOutputStream fromProto;
  sq_dumpbytecode(f.v, proto, &fromProto, 3);
  EXPECT_EQ(text(fromProto), expected);

  SQCompilation::MemoryOutputStream refused;
  // A value of another type is refused with a message in the stream itself, as the call's result
  // is not used here.
  sq_dumpbytecode(f.v, SQObjectPtr(SQInteger(7)), &refused, -1);
  EXPECT_EQ(text(refused), "Object is not a FunctionProto");
}
} // namespace
