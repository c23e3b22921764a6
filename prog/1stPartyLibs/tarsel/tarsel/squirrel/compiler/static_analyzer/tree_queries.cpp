// Stack visitors that answer one question about a subtree: complexity, loop terminators, reads and modifications.
#include "tree_queries.h"

namespace SQCompilation
{

namespace
{
// The weight a node adds to the complexity total by itself.
int32_t nodeWeight(const Node *n)
{
  switch (n->op())
  {
  case TO_NOT:
  case TO_BNOT:
  case TO_NEG:
  case TO_TYPEOF:
  case TO_STATIC_MEMO:
  case TO_INLINE_CONST:
  case TO_RESUME:
  case TO_CLONE:
  case TO_DELETE:
  case TO_ID:
  case TO_GETFIELD:
  case TO_INC:
  case TO_DESTRUCTURE:
    return 1;
  case TO_TERNARY:
  case TO_WHILE:
  case TO_DOWHILE:
  case TO_GETSLOT:
  case TO_CONST:
    return 2;
  case TO_TRY:
    return 3;
  case TO_CALL:
    return int32_t(static_cast<const CallExpr *>(n)->_arguments.size()) - 1;
  case TO_ARRAYEXPR:
    return int32_t(static_cast<const ArrayExpr *>(n)->_elements.size());
  case TO_COMMA:
    return int32_t(static_cast<const CommaExpr *>(n)->_expressions.size());
  case TO_BLOCK:
    return int32_t(static_cast<const Block *>(n)->_statements.size());
  case TO_IF:
    return static_cast<const IfStatement *>(n)->_elseBranch ? 3 : 2;
  case TO_FOR:
  {
    const ForStatement *s = static_cast<const ForStatement *>(n);
    return 1 + (s->_initializer ? 1 : 0) + (s->_condition ? 1 : 0) + (s->_modifier ? 1 : 0);
  }
  case TO_FOREACH:
  {
    const ForeachStatement *s = static_cast<const ForeachStatement *>(n);
    return 2 + (s->_idx ? 1 : 0) + (s->_val ? 1 : 0);
  }
  case TO_SWITCH:
  {
    const SwitchStatement *s = static_cast<const SwitchStatement *>(n);
    return 2 * int32_t(s->_cases.size()) + 1 + (s->_defaultCase.stmt ? 1 : 0);
  }
  case TO_RETURN:
  case TO_YIELD:
  case TO_THROW:
    return static_cast<const TerminateStatement *>(n)->_argument ? 1 : 0;
  case TO_VAR:
  case TO_PARAM:
    return static_cast<const ValueDecl *>(n)->_expr ? 2 : 1;
  case TO_TABLE:
    return 2 * int32_t(static_cast<const TableDecl *>(n)->_members.size());
  case TO_CLASS:
  {
    const ClassDecl *c = static_cast<const ClassDecl *>(n);
    return (c->_keyExpr ? 1 : 0) + (c->_baseExpr ? 1 : 0) + 2 * int32_t(c->_members.size());
  }
  case TO_FUNCTION:
  case TO_CONSTRUCTOR:
    return int32_t(static_cast<const FunctionDecl *>(n)->_parameters.size());
  case TO_ENUM:
    return 2 * int32_t(static_cast<const EnumDecl *>(n)->_members.size()) + 1;
  case TO_DECL_GROUP:
    return int32_t(static_cast<const DeclGroup *>(n)->_decls.size());
  default:
    return n->op() >= TO_NULLC && n->op() <= TO_MODEQ ? 3 : 0;
  }
}

// Adds n's weight to total, then its children's while total is at most limit.
void addComplexity(Node *n, int32_t limit, int32_t &total)
{
  total += nodeWeight(n);
  if (total > limit) return;
  n->forEachChild([limit, &total](Node *child) { addComplexity(child, limit, total); });
}
} // namespace

int32_t nodeComplexity(const Node *n, int32_t limit)
{
  int32_t total = 0;
  addComplexity(const_cast<Node *>(n), limit, total);
  return total;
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
  if (!foundTarget && !foundCall) n->forEachChild([this](Node *child) { child->visit(this); });
}

void AssignSeqTerminatorFinder::visitExpr(Expr *e)
{
  if (!foundTarget && !foundCall) e->forEachChild([this](Node *child) { child->visit(this); });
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
  n->forEachChild([this](Node *child) { child->visit(this); });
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
