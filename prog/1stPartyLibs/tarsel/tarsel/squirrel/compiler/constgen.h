// The compile-time constant evaluator: computes constant expressions with the VM's own value operations.
#pragma once

#include "ast.h"
#include "compilationcontext.h"

#include <sqobject.h>

struct SQVM;

namespace SQCompilation
{

class CodeGenVisitor;
class SQFuncState;

class ConstGenVisitor : public Visitor
{
public:
  ConstGenVisitor(SQCompilationContext &ctx, SQVM *vm, SQFuncState *fs, CodeGenVisitor *codegen)
      : _cctx(ctx), _vm(vm), _fs(fs), _codegen(codegen)
  {
  }

  // Evaluates expr into out; every failure is an error diagnostic that ends the compilation. One call per evaluator.
  void process(Expr *expr, SQObjectPtr &out);

  // The value of a literal node.
  SQObjectPtr convertLiteral(LiteralExpr *lit);

  void visitNode(Node *n) override;
  void visitExpr(Expr *e) override;
  void visitUnExpr(UnExpr *e) override;
  void visitBinExpr(BinExpr *e) override;
  void visitTerExpr(TerExpr *e) override;
  void visitCallExpr(CallExpr *e) override;
  void visitId(Id *e) override;
  void visitAccessExpr(AccessExpr *e) override;
  void visitGetFieldExpr(GetFieldExpr *e) override;
  void visitSetFieldExpr(SetFieldExpr *e) override;
  void visitGetSlotExpr(GetSlotExpr *e) override;
  void visitSetSlotExpr(SetSlotExpr *e) override;
  void visitBaseExpr(BaseExpr *e) override;
  void visitRootTableAccessExpr(RootTableAccessExpr *e) override;
  void visitLiteralExpr(LiteralExpr *e) override;
  void visitIncExpr(IncExpr *e) override;
  void visitDeclExpr(DeclExpr *e) override;
  void visitArrayExpr(ArrayExpr *e) override;
  void visitCommaExpr(CommaExpr *e) override;
  void visitExternalValueExpr(ExternalValueExpr *e) override;
  void visitStmt(Statement *s) override;
  void visitBlock(Block *s) override;
  void visitIfStatement(IfStatement *s) override;
  void visitLoopStatement(LoopStatement *s) override;
  void visitWhileStatement(WhileStatement *s) override;
  void visitDoWhileStatement(DoWhileStatement *s) override;
  void visitForStatement(ForStatement *s) override;
  void visitForeachStatement(ForeachStatement *s) override;
  void visitSwitchStatement(SwitchStatement *s) override;
  void visitTryStatement(TryStatement *s) override;
  void visitTerminateStatement(TerminateStatement *s) override;
  void visitReturnStatement(ReturnStatement *s) override;
  void visitYieldStatement(YieldStatement *s) override;
  void visitThrowStatement(ThrowStatement *s) override;
  void visitJumpStatement(JumpStatement *s) override;
  void visitBreakStatement(BreakStatement *s) override;
  void visitContinueStatement(ContinueStatement *s) override;
  void visitExprStatement(ExprStatement *s) override;
  void visitEmptyStatement(EmptyStatement *s) override;
  void visitDecl(Decl *d) override;
  void visitValueDecl(ValueDecl *d) override;
  void visitVarDecl(VarDecl *d) override;
  void visitParamDecl(ParamDecl *d) override;
  void visitTableDecl(TableDecl *d) override;
  void visitClassDecl(ClassDecl *d) override;
  void visitFunctionDecl(FunctionDecl *d) override;
  void visitConstructorDecl(ConstructorDecl *d) override;
  void visitConstDecl(ConstDecl *d) override;
  void visitEnumDecl(EnumDecl *d) override;
  void visitDeclGroup(DeclGroup *d) override;
  void visitDestructuringDecl(DestructuringDecl *d) override;
  void visitDirectiveStatement(DirectiveStmt *s) override;

private:
  [[noreturn]] void throwUnsupported(Node *n, const char *what);
  [[noreturn]] void throwGeneralError(Node *n, const char *text);
  [[noreturn]] void report(Node *n, DiagnosticsId id, ...);
  // Takes and clears the VM's last error and reports it at n.
  [[noreturn]] void throwVmError(Node *n);
  // Evaluates a child with a fresh evaluator.
  SQObjectPtr evalFresh(Expr *e, SQObjectPtr *receiver = nullptr);
  void evalAccess(AccessExpr *e, Expr *keyNode, const SQObjectPtr &key);
  // The value of e's operator over the operand values l and r, into _result; reports a failing VM operation at e.
  void applyBinaryOperator(BinExpr *e, const SQObjectPtr &l, const SQObjectPtr &r);

  SQCompilationContext &_cctx;
  SQVM *_vm;
  SQFuncState *_fs;
  CodeGenVisitor *_codegen;
  SQObjectPtr _result;
  SQObjectPtr _lastReceiver;
};

} // namespace SQCompilation
