// Stack visitors that answer one question about a subtree: complexity, loop terminators, reads and modifications.
#include "tree_queries.h"

namespace SQCompilation
{

void NodeComplexityComputer::visitNode(Node *n)
{
  if (complexity <= limit) n->visitChildren(this);
}

void NodeComplexityComputer::visitUnExpr(UnExpr *e)
{
  complexity += e->op() == TO_PAREN ? 0 : 1;
  Visitor::visitUnExpr(e);
}

void NodeComplexityComputer::visitBinExpr(BinExpr *e)
{
  complexity += 3;
  Visitor::visitBinExpr(e);
}

void NodeComplexityComputer::visitTerExpr(TerExpr *e)
{
  complexity += 2;
  Visitor::visitTerExpr(e);
}

void NodeComplexityComputer::visitCallExpr(CallExpr *e)
{
  complexity += int32_t(e->_arguments.size()) - 1;
  Visitor::visitCallExpr(e);
}

void NodeComplexityComputer::visitId(Id *e)
{
  complexity += 1;
  Visitor::visitId(e);
}

void NodeComplexityComputer::visitGetFieldExpr(GetFieldExpr *e)
{
  complexity += 1;
  Visitor::visitGetFieldExpr(e);
}

void NodeComplexityComputer::visitGetSlotExpr(GetSlotExpr *e)
{
  complexity += 2;
  Visitor::visitGetSlotExpr(e);
}

void NodeComplexityComputer::visitLiteralExpr(LiteralExpr *e)
{
  Visitor::visitLiteralExpr(e);
}

void NodeComplexityComputer::visitIncExpr(IncExpr *e)
{
  complexity += 1;
  Visitor::visitIncExpr(e);
}

void NodeComplexityComputer::visitArrayExpr(ArrayExpr *e)
{
  complexity += int32_t(e->_elements.size());
  Visitor::visitArrayExpr(e);
}

void NodeComplexityComputer::visitCommaExpr(CommaExpr *e)
{
  complexity += int32_t(e->_expressions.size());
  Visitor::visitCommaExpr(e);
}

void NodeComplexityComputer::visitBlock(Block *s)
{
  complexity += int32_t(s->_statements.size());
  Visitor::visitBlock(s);
}

void NodeComplexityComputer::visitIfStatement(IfStatement *s)
{
  complexity += s->_elseBranch ? 3 : 2;
  Visitor::visitIfStatement(s);
}

void NodeComplexityComputer::visitLoopStatement(LoopStatement *s)
{
  Visitor::visitLoopStatement(s);
}

void NodeComplexityComputer::visitWhileStatement(WhileStatement *s)
{
  complexity += 2;
  visitLoopStatement(s);
}

void NodeComplexityComputer::visitDoWhileStatement(DoWhileStatement *s)
{
  complexity += 2;
  visitLoopStatement(s);
}

void NodeComplexityComputer::visitForStatement(ForStatement *s)
{
  complexity += 1 + (s->_initializer ? 1 : 0) + (s->_condition ? 1 : 0) + (s->_modifier ? 1 : 0);
  visitLoopStatement(s);
}

void NodeComplexityComputer::visitForeachStatement(ForeachStatement *s)
{
  complexity += 2 + (s->_idx ? 1 : 0) + (s->_val ? 1 : 0);
  visitLoopStatement(s);
}

void NodeComplexityComputer::visitSwitchStatement(SwitchStatement *s)
{
  complexity += 2 * int32_t(s->_cases.size()) + 1 + (s->_defaultCase.stmt ? 1 : 0);
  Visitor::visitSwitchStatement(s);
}

void NodeComplexityComputer::visitTryStatement(TryStatement *s)
{
  complexity += 3;
  Visitor::visitTryStatement(s);
}

void NodeComplexityComputer::visitTerminateStatement(TerminateStatement *s)
{
  complexity += s->_argument ? 1 : 0;
  Visitor::visitTerminateStatement(s);
}

void NodeComplexityComputer::visitValueDecl(ValueDecl *d)
{
  complexity += d->_expr ? 2 : 1;
  Visitor::visitValueDecl(d);
}

void NodeComplexityComputer::visitTableDecl(TableDecl *d)
{
  complexity += 2 * int32_t(d->_members.size());
  Visitor::visitTableDecl(d);
}

void NodeComplexityComputer::visitClassDecl(ClassDecl *d)
{
  complexity += (d->_keyExpr ? 1 : 0) + (d->_baseExpr ? 1 : 0);
  visitTableDecl(d);
}

void NodeComplexityComputer::visitFunctionDecl(FunctionDecl *d)
{
  complexity += int32_t(d->_parameters.size());
  Visitor::visitFunctionDecl(d);
}

void NodeComplexityComputer::visitConstDecl(ConstDecl *d)
{
  complexity += 2;
  Visitor::visitConstDecl(d);
}

void NodeComplexityComputer::visitEnumDecl(EnumDecl *d)
{
  complexity += 2 * int32_t(d->_members.size()) + 1;
  Visitor::visitEnumDecl(d);
}

void NodeComplexityComputer::visitDeclGroup(DeclGroup *d)
{
  complexity += int32_t(d->_decls.size());
  Visitor::visitDeclGroup(d);
}

void NodeComplexityComputer::visitDestructuringDecl(DestructuringDecl *d)
{
  complexity += 1;
  visitDecl(d);
}

void LoopTerminatorCollector::found(const Statement *s)
{
  if (!foundTerminator) terminator = s;
  foundTerminator = true;
}

void LoopTerminatorCollector::visitIfStatement(IfStatement *s)
{
  bool saved = unconditional;
  unconditional = false;
  Visitor::visitIfStatement(s);
  unconditional = saved;
}

void LoopTerminatorCollector::visitSwitchStatement(SwitchStatement *s)
{
  bool saved = unconditional;
  unconditional = false;
  Visitor::visitSwitchStatement(s);
  unconditional = saved;
}

void LoopTerminatorCollector::visitTryStatement(TryStatement *s)
{
  bool saved = inTry;
  inTry = true;
  s->_tryBody->visit(this);
  inTry = saved;
  s->_catchBody->visit(this);
}

void LoopTerminatorCollector::visitReturnStatement(ReturnStatement *s)
{
  if (unconditional) found(s);
}

void LoopTerminatorCollector::visitThrowStatement(ThrowStatement *s)
{
  if (unconditional && !inTry) found(s);
}

void LoopTerminatorCollector::visitBreakStatement(BreakStatement *s)
{
  if (unconditional) found(s);
}

void LoopTerminatorCollector::visitContinueStatement(ContinueStatement *s)
{
  if (unconditional)
    found(s);
  else if (!foundTerminator)
    conditionalContinue = true;
}

void AssignSeqTerminatorFinder::visitNode(Node *n)
{
  if (!foundTarget && !foundCall) n->visitChildren(this);
}

void AssignSeqTerminatorFinder::visitExpr(Expr *e)
{
  if (!foundTarget && !foundCall) e->visitChildren(this);
  if (equalChecker.check(e, target)) foundTarget = true;
}

static bool isModification(TreeOp op)
{
  return op == TO_ASSIGN || (op >= TO_PLUSEQ && op <= TO_MODEQ);
}

void ModificationChecker::visitNode(Node *n)
{
  if (isModification(n->op()) || n->op() == TO_INC)
  {
    found = true;
    return;
  }
  n->visitChildren(this);
}

void PredicateCheckerVisitor::visitNode(Node *n)
{
  if (doCheck(target, n))
  {
    found = true;
    return;
  }
  if (descend) n->visitChildren(this);
}

bool ExistsChecker::doCheck(const Node *t, Node *n) const
{
  return equalChecker.check(t, n);
}

bool CheckModificationVisitor::doCheck(const Node *t, Node *n) const
{
  if (isModification(n->op())) return equalChecker.check(static_cast<BinExpr *>(n)->_left, t);
  if (n->op() == TO_INC) return equalChecker.check(static_cast<IncExpr *>(n)->_argument, t);
  return false;
}

} // namespace SQCompilation
