// Helpers of the analyzer tests: syntax trees parsed from script texts by the real parser.
#include "analyzerTestSupport.h"

#include <parser.h>

#include <gtest/gtest.h>

using namespace SQCompilation;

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

FunctionDecl *ParsedScript::function(uint32_t i) const
{
  Node *n = stmt(i);
  if (n->op() == TO_VAR) n = static_cast<VarDecl *>(n)->_expr;
  if (n && n->op() == TO_EXPR_STMT) n = static_cast<ExprStatement *>(n)->_expr;
  if (n && n->op() == TO_DECL_EXPR) n = static_cast<DeclExpr *>(n)->_decl;
  EXPECT_TRUE(n && (n->op() == TO_FUNCTION || n->op() == TO_CONSTRUCTOR));
  return static_cast<FunctionDecl *>(n);
}
