// Stack visitors that answer one question about a subtree: complexity, loop terminators, reads and modifications.
#pragma once

#include "node_equal_checker.h"

namespace SQCompilation
{

// The total weight of the visited nodes; children are visited only while the total is at most the limit.
class NodeComplexityComputer final : public Visitor
{
public:
  explicit NodeComplexityComputer(int32_t limit_) : limit(limit_) {}

  void visitNode(Node *n) override;
  void visitUnExpr(UnExpr *e) override;
  void visitBinExpr(BinExpr *e) override;
  void visitTerExpr(TerExpr *e) override;
  void visitCallExpr(CallExpr *e) override;
  void visitId(Id *e) override;
  void visitGetFieldExpr(GetFieldExpr *e) override;
  void visitGetSlotExpr(GetSlotExpr *e) override;
  void visitLiteralExpr(LiteralExpr *e) override;
  void visitIncExpr(IncExpr *e) override;
  void visitArrayExpr(ArrayExpr *e) override;
  void visitCommaExpr(CommaExpr *e) override;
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
  void visitValueDecl(ValueDecl *d) override;
  void visitTableDecl(TableDecl *d) override;
  void visitClassDecl(ClassDecl *d) override;
  void visitFunctionDecl(FunctionDecl *d) override;
  void visitConstDecl(ConstDecl *d) override;
  void visitEnumDecl(EnumDecl *d) override;
  void visitDeclGroup(DeclGroup *d) override;
  void visitDestructuringDecl(DestructuringDecl *d) override;

  int32_t complexity = 0;
  int32_t limit;
};

// Finds the first return, break, continue or (outside try) throw that ends every pass of a loop body.
class LoopTerminatorCollector final : public Visitor
{
public:
  void visitIfStatement(IfStatement *s) override;
  void visitLoopStatement(LoopStatement *) override {}
  void visitSwitchStatement(SwitchStatement *s) override;
  void visitTryStatement(TryStatement *s) override;
  void visitReturnStatement(ReturnStatement *s) override;
  void visitThrowStatement(ThrowStatement *s) override;
  void visitBreakStatement(BreakStatement *s) override;
  void visitContinueStatement(ContinueStatement *s) override;
  void visitDecl(Decl *) override {}

  bool unconditional = true;
  bool inTry = false;
  bool conditionalContinue = false;
  bool foundTerminator = false;
  const Statement *terminator = nullptr;

private:
  void found(const Statement *s);
};

// Scans statements for a read of target (an expression equal to it) or a call, which may read it.
class AssignSeqTerminatorFinder final : public Visitor
{
public:
  explicit AssignSeqTerminatorFinder(const Expr *target_) : target(target_) {}

  void visitNode(Node *n) override;
  void visitExpr(Expr *e) override;
  void visitCallExpr(CallExpr *) override { foundCall = true; }
  void visitFunctionDecl(FunctionDecl *) override {}

  const Expr *target;
  bool foundTarget = false;
  bool foundCall = false;
  NodeEqualChecker equalChecker;
};

// Finds any assignment, compound assignment or increment in a subtree (a new slot does not count).
class ModificationChecker final : public Visitor
{
public:
  void visitNode(Node *n) override;

  bool found = false;
};

// Finds a node for which doCheck holds: at the start node only, or anywhere below it when descend is set.
class PredicateCheckerVisitor : public Visitor
{
public:
  PredicateCheckerVisitor(bool descend_, const Node *target_) : descend(descend_), target(target_) {}

  void visitNode(Node *n) override;
  virtual bool doCheck(const Node *target, Node *node) const = 0;

  bool descend;
  bool found = false;
  const Node *target;
};

// Holds where a node equals the target.
class ExistsChecker final : public PredicateCheckerVisitor
{
public:
  using PredicateCheckerVisitor::PredicateCheckerVisitor;
  bool doCheck(const Node *target, Node *node) const override;

  NodeEqualChecker equalChecker;
};

// Holds where an assignment, compound assignment or increment changes an expression equal to the target.
class CheckModificationVisitor final : public PredicateCheckerVisitor
{
public:
  using PredicateCheckerVisitor::PredicateCheckerVisitor;
  bool doCheck(const Node *target, Node *node) const override;

  NodeEqualChecker equalChecker;
};

} // namespace SQCompilation
