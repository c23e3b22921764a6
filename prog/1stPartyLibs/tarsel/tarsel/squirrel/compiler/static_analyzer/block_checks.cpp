// The checks of a block's statement list as a sequence: a forgotten do, unreachable code, variables assigned twice,
// repeated or similar assigned expressions, and statements that do not line up.
#include "checker_visitor.h"
#include "naming.h"
#include "node_diff_computer.h"
#include "tree_queries.h"

#include <stdio.h>

namespace SQCompilation
{

namespace
{
bool isAssignmentOrCompound(TreeOp op)
{
  return op == TO_ASSIGN || (op >= TO_PLUSEQ && op <= TO_MODEQ);
}

// The assignment expression of an expression statement whose operation passes the test, else null.
const BinExpr *statementAssignment(const Statement *s, bool (*accept)(TreeOp))
{
  if (s->op() != TO_EXPR_STMT) return nullptr;
  const Expr *e = static_cast<const ExprStatement *>(s)->_expr;
  return accept(e->op()) ? static_cast<const BinExpr *>(e) : nullptr;
}

// The right side of '=' or '<-', or a variable's initializer; null for other statements.
const Expr *assignedExpression(const Statement *s)
{
  if (s->op() == TO_VAR) return static_cast<const VarDecl *>(s)->_expr;
  const BinExpr *b = statementAssignment(s, [](TreeOp op) { return op == TO_ASSIGN || op == TO_NEWSLOT; });
  return b ? b->_right : nullptr;
}

} // namespace

void CheckerVisitor::visitBlock(Block *b)
{
  if (!effectsOnly)
  {
    checkForgottenDo(b);
    checkUnreachableCode(b);
    checkAssignedTwice(b);
    // Function bodies flattened for the first check are reused where the second meets them.
    checkFunctionSimilarity(b);
    checkAssignExpressionSimilarity(b);
  }
  VarScope *saved = currentScope;
  VarScope blockScope(saved ? saved->owner : nullptr, saved);
  currentScope = &blockScope;
  pushNode(b);
  const Statement *previous = nullptr;
  for (Statement *s : b->_statements)
  {
    s->visit(this);
    blockScope.evalId++;
    if (s->op() == TO_EMPTY) continue;
    checkSuspiciousFormattingOfStetementSequence(previous, s);
    previous = s;
  }
  nodeStack.pop_back();
  blockScope.parent = nullptr;
  blockScope.checkUnusedSymbols(this);
  currentScope = saved;
}

void CheckerVisitor::checkForgottenDo(const Block *b)
{
  if (effectsOnly) return;
  const ArenaVector<Statement *> &list = b->_statements;
  for (size_t i = 1; i < list.size(); i++)
    if (list[i - 1]->op() == TO_BLOCK && list[i]->op() == TO_WHILE) report(list[i], DI_FORGOTTEN_DO);
}

void CheckerVisitor::checkUnreachableCode(const Block *b)
{
  if (effectsOnly) return;
  const ArenaVector<Statement *> &list = b->_statements;
  for (size_t i = 1; i < list.size(); i++)
  {
    // A break right after a terminator is allowed, as at the end of a switch case that returns.
    if (!isTerminatingStatement(list[i - 1]) || list[i]->op() == TO_BREAK) continue;
    for (size_t j = i; j < list.size(); j++)
      if (list[j]->op() != TO_EMPTY)
      {
        report(list[i], DI_UNREACHABLE_CODE, terminatorOpToName(list[i - 1]->op()));
        return;
      }
  }
}

void CheckerVisitor::checkAssignedTwice(const Block *b)
{
  if (effectsOnly) return;
  const ArenaVector<Statement *> &list = b->_statements;
  for (size_t i = 0; i + 1 < list.size(); i++)
  {
    const BinExpr *first = statementAssignment(list[i], isAssignmentOrCompound);
    if (!first) continue;
    const Expr *target = first->_left;
    for (size_t j = i + 1; j < list.size(); j++)
    {
      Statement *s = list[j];
      const BinExpr *again = statementAssignment(s, [](TreeOp op) { return op == TO_ASSIGN; });
      if (again && nodeEqualChecker.check(again->_left, target))
      {
        ExistsChecker reads(true, target);
        again->_right->visit(&reads);
        if (reads.found) continue;
        if (target->op() == TO_GETSLOT)
        {
          Expr *key = static_cast<const GetSlotExpr *>(target)->_key;
          ModificationChecker keyChanges;
          key->visit(&keyChanges);
          bool changed = keyChanges.found;
          for (size_t k = i + 1; k < j && !changed; k++)
          {
            CheckModificationVisitor between(true, key);
            list[k]->visit(&between);
            changed = between.found;
          }
          if (changed) continue;
        }
        report(again, DI_ASSIGNED_TWICE);
        continue;
      }
      if (s->op() == TO_FUNCTION || s->op() == TO_CONSTRUCTOR) continue;
      AssignSeqTerminatorFinder finder(target);
      s->visitChildren(&finder);
      if (finder.foundTarget || finder.foundCall) break;
    }
  }
}

void CheckerVisitor::checkAssignExpressionSimilarity(const Block *b)
{
  if (effectsOnly) return;
  const ArenaVector<Statement *> &list = b->_statements;
  // Each expression is flattened once, when a pair first needs it (no shape id: not yet).
  if (assignedFlat.size() < list.size()) assignedFlat.resize(list.size());
  for (size_t i = 0; i < list.size(); i++) assignedFlat[i].shapeId = 0;
  auto flatAt = [&](size_t i, const Expr *e) -> const FlatTree &
  {
    if (!assignedFlat[i].shapeId) flattener.flatten(e, assignedFlat[i]);
    return assignedFlat[i];
  };
  NodeDiffComputer diff(3);
  for (size_t i = 0; i < list.size(); i++)
  {
    const Expr *a = assignedExpression(list[i]);
    if (!a) continue;
    // An expression flattened as an earlier one's partner has a shape, which fixes its complexity.
    const int32_t complexity = assignedFlat[i].shapeId
                                   ? complexityLevel(assignedGates, assignedFlat[i], a, statementComplexityThreshold, 1)
                                   : nodeComplexity(a, statementComplexityThreshold);
    if (complexity < statementComplexityThreshold) continue;
    int32_t similarity = -1; // computed on the first near match
    for (size_t j = i + 1; j < list.size(); j++)
    {
      const Expr *e = assignedExpression(list[j]);
      if (!e) continue;
      int32_t d = diff.diffFlat(flatAt(i, a), flatAt(j, e));
      if (d > 2) continue;
      if (d == 0)
      {
        report(e, DI_DUPLICATE_ASSIGNED_EXPR);
        continue;
      }
      if (similarity < 0)
        similarity = complexityLevel(assignedLevels, flatAt(i, a), a, 2 * statementSimilarityThreshold,
                                     statementSimilarityThreshold);
      if (similarity >= d) report(e, DI_SIMILAR_ASSIGNED_EXPR);
    }
  }
}

void CheckerVisitor::checkSuspiciousFormattingOfStetementSequence(const Statement *previous, const Statement *current)
{
  if (effectsOnly || !previous || !current) return;
  if (current->lineStart == previous->lineStart || current->columnStart == previous->columnStart) return;
  char first[16], second[16];
  snprintf(first, sizeof(first), "%d", previous->lineStart);
  snprintf(second, sizeof(second), "%d", current->lineStart);
  report(current, DI_INVALID_INDENTATION, first, second);
}

} // namespace SQCompilation
