// Stack visitors that answer one question about a subtree: complexity, loop terminators, reads and modifications.
#pragma once

#include "node_equal_checker.h"

namespace SQCompilation
{

// The total weight of n and the nodes under it, adding each node's weight before its children; a node's
// children are counted only while the total is at most limit.
int32_t nodeComplexity(const Node *n, int32_t limit);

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
