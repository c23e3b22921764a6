// Helpers of the analyzer tests: syntax trees parsed from script texts by the real parser.
#include "analyzerTestSupport.h"

#include <parser.h>

#include <gtest/gtest.h>

using namespace SQCompilation;

// The tree goes into the member arena, while the parser's context uses a local arena that ends
// with the constructor. The parser reads the member copy of the text, not the argument, so the
// source lives as long as the tree made from it.
ParsedScript::ParsedScript(CompilerVm &vm, const std::string &text_, const char *name)
    : text(text_), arena(vm.ss->_allocctx, "AST")
{
  Arena stage(vm.ss->_allocctx, "Parser");
  SQCompilationContext ctx(vm.v, &stage, name, text.data(), text.size(), nullptr, true);
  SQParser parser(vm.v, text.data(), text.size(), name, &arena, ctx, nullptr);
  root = parser.parse();
}

Expr *ParsedScript::expr(uint32_t i) const
{
  Statement *s = stmt(i);
  EXPECT_EQ(s->op(), TO_EXPR_STMT);
  return static_cast<ExprStatement *>(s)->_expr;
}

// Unwraps one layer per step, from the outside in: for "let f = @() 1" the variable gives its
// initializer, a declaration expression, and that gives the function. A variable without an
// initializer leaves null, hence the null tests before each later step.
FunctionDecl *ParsedScript::function(uint32_t i) const
{
  Node *n = stmt(i);
  if (n->op() == TO_VAR) n = static_cast<VarDecl *>(n)->_expr;
  if (n && n->op() == TO_EXPR_STMT) n = static_cast<ExprStatement *>(n)->_expr;
  if (n && n->op() == TO_DECL_EXPR) n = static_cast<DeclExpr *>(n)->_decl;
  EXPECT_TRUE(n && (n->op() == TO_FUNCTION || n->op() == TO_CONSTRUCTOR));
  return static_cast<FunctionDecl *>(n);
}

std::vector<Finding> takeFindings(CompilerVm &vm)
{
  std::vector<Finding> out;
  for (const SeenDiagnostic &d : vm.seen)
  {
    Finding f{0, d.line, d.column, ""};
    char letter = 0;
    int consumed = 0;
    size_t colon = d.message.find(": ");
    // The return value counts the letter and the number but not %n, so 2 is a full match. A
    // message such as "x: w228 (id) text" gives 228 and "text"; one without this shape keeps
    // number 0 and its whole text.
    if (colon != std::string::npos &&
        sscanf(d.message.c_str() + colon + 2, "%c%d %n", &letter, &f.number, &consumed) >= 2)
    {
      // Searching from the colon on passes over a bracket closed earlier in the message.
      size_t close = d.message.find(") ", colon);
      f.text = close == std::string::npos ? d.message : d.message.substr(close + 2);
    }
    else
      f.text = d.message;
    out.push_back(f);
  }
  vm.seen.clear();
  vm.hooks.clear();
  return out;
}

std::vector<Finding> analyzeScript(CompilerVm &vm, const std::string &text, const HSQOBJECT *bindings, const char *name,
                                   bool translate)
{
  vm.seen.clear();
  vm.hooks.clear();
  SqASTData *ast = sq_parsetoast(vm.v, text.data(), SQInteger(text.size()), name, true, true);
  EXPECT_TRUE(ast) << text;
  // After a syntax error the findings are what the parser reported.
  if (!ast) return takeFindings(vm);
  SQInteger top = sq_gettop(vm.v);
  // The test of translate comes first, so with false the code generator is not called at all.
  EXPECT_TRUE(!translate ||
              SQ_SUCCEEDED(sq_translateasttobytecode(vm.v, ast, bindings, text.data(), SQInteger(text.size()), true)))
      << text << "\n"
      << vm.lastError();
  sq_settop(vm.v, top);
  // Drops what parsing and translation reported, so that the result holds the analyzer's findings
  // alone.
  vm.seen.clear();
  sq_analyzeast(vm.v, ast, bindings, text.data(), SQInteger(text.size()));
  sq_releaseASTData(vm.v, ast);
  return takeFindings(vm);
}

HSQOBJECT scriptValue(CompilerVm &vm, const std::string &text)
{
  HSQOBJECT o;
  o._type = OT_NULL;
  o._unVal.raw = 0;
  EXPECT_TRUE(SQ_SUCCEEDED(sq_compile(vm.v, text.data(), SQInteger(text.size()), "bindings.nut", true)));
  sq_pushroottable(vm.v);
  // The single argument is the root table, which the script sees as its "this".
  EXPECT_TRUE(SQ_SUCCEEDED(sq_call(vm.v, 1, true, true)));
  sq_getstackobj(vm.v, -1, &o);
  return o; // the returned value stays on the stack
}

std::vector<std::string> describe(const std::vector<Finding> &findings)
{
  std::vector<std::string> out;
  for (const Finding &f : findings)
    out.push_back(std::to_string(f.number) + " " + std::to_string(f.line) + ":" + std::to_string(f.column) + " " +
                  f.text);
  return out;
}

void runRows(CompilerVm &vm, const std::vector<Row> &rows, const HSQOBJECT *bindings)
{
  for (const Row &r : rows)
  {
    SCOPED_TRACE(r.script);
    std::vector<Finding> got = analyzeScript(vm, r.script, bindings, "main.nut", r.translate);
    std::vector<std::string> seen = describe(got);
    // A wrong count leaves the function here, which keeps the indexing below in range; the rows
    // after this one are then not run.
    ASSERT_EQ(got.size(), r.expected.size()) << ::testing::PrintToString(seen);
    for (size_t i = 0; i < got.size(); i++)
    {
      EXPECT_EQ(got[i].number, r.expected[i].number) << seen[i];
      EXPECT_EQ(got[i].line, r.expected[i].line) << seen[i];
      EXPECT_EQ(got[i].column, r.expected[i].column) << seen[i];
      if (r.expected[i].text)
      {
        EXPECT_NE(got[i].text.find(r.expected[i].text), std::string::npos) << seen[i];
      }
    }
    // Comparing descriptions instead of counts makes a failing twin print what it reported.
    EXPECT_EQ(describe(analyzeScript(vm, r.twin, bindings, "main.nut", r.translate)), std::vector<std::string>())
        << "twin: " << r.twin;
  }
}
