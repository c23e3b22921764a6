// The return-type evaluator: result kinds by statement and expression kind, the all-paths-return rule.
#include "function_ret_type_eval.h"

#include "analyzer_config.h"
#include "checker_visitor.h"
#include "naming.h"

#include <debug/kor_assert.h>

namespace SQCompilation
{

// The mask collects the result kinds of the returns found within the statement; allPathsReturn
// tells whether control cannot run past its end. Both are combined upwards from nested statements.
ReturnEval FunctionReturnTypeEvaluator::evalStmt(const Statement *s)
{
  switch (s->op())
  {
  case TO_BLOCK:
    return evalBlock(static_cast<const Block *>(s));
  case TO_IF:
    return evalIf(static_cast<const IfStatement *>(s));
  case TO_WHILE:
  case TO_DOWHILE:
  case TO_FOR:
  case TO_FOREACH:
    // Loops are not counted as returning on all paths, whatever their body does, but the kinds
    // returned inside still count.
    return {evalLoop(static_cast<const LoopStatement *>(s)), false};
  case TO_SWITCH:
    return evalSwitch(static_cast<const SwitchStatement *>(s));
  case TO_RETURN:
    return evalReturn(static_cast<const ReturnStatement *>(s));
  case TO_THROW:
    return evalThrow(static_cast<const ThrowStatement *>(s));
  case TO_TRY:
    return evalTry(static_cast<const TryStatement *>(s));
  default:
    return {0, false};
  }
}

// The mask joins all statements, while the last non-empty one alone decides allPathsReturn. A
// block `return 1; foo()` thus gives RET_NUMBER and false.
ReturnEval FunctionReturnTypeEvaluator::evalBlock(const Block *b)
{
  ReturnEval result = {0, false};
  for (const Statement *s : b->_statements)
  {
    // Skipped so that a stray semicolon after a `return` does not reset allPathsReturn.
    if (s->op() == TO_EMPTY) continue;
    ReturnEval r = evalStmt(s);
    result.mask |= r.mask;
    result.allPathsReturn = r.allPathsReturn;
  }
  return result;
}

ReturnEval FunctionReturnTypeEvaluator::evalIf(const IfStatement *s)
{
  ReturnEval then = evalStmt(s->_thenBranch);
  // Without an else, control can pass by the branch, so the statement cannot return on all paths.
  if (!s->_elseBranch) return {then.mask, false};
  ReturnEval otherwise = evalStmt(s->_elseBranch);
  return {then.mask | otherwise.mask, then.allPathsReturn && otherwise.allPathsReturn};
}

unsigned FunctionReturnTypeEvaluator::evalLoop(const LoopStatement *s)
{
  return evalStmt(s->_body).mask;
}

// Returns on all paths when there is a default that does so and no case leaves by a `break`. A
// case that merely falls through does no harm, since it runs on into the following bodies.
ReturnEval FunctionReturnTypeEvaluator::evalSwitch(const SwitchStatement *s)
{
  unsigned mask = 0;
  bool clean = true;
  for (const SwitchCase &c : s->_cases)
  {
    ReturnEval r = evalStmt(c.stmt);
    mask |= r.mask;
    if (r.allPathsReturn) continue;
    const Statement *last = c.stmt;
    // Finds the last statement through nested blocks; an empty block gives null and counts as
    // falling through.
    while (last && last->op() == TO_BLOCK)
    {
      const Block *b = static_cast<const Block *>(last);
      last = b->_statements.empty() ? nullptr : b->_statements[b->_statements.size() - 1];
    }
    if (last && last->op() == TO_BREAK) clean = false;
  }
  // A value matching no case would pass the switch by.
  if (!s->_defaultCase.stmt) return {mask, false};
  ReturnEval d = evalStmt(s->_defaultCase.stmt);
  return {mask | d.mask, clean && d.allPathsReturn};
}

// The catch body can take over from the try body, so both have to return.
ReturnEval FunctionReturnTypeEvaluator::evalTry(const TryStatement *s)
{
  ReturnEval t = evalStmt(s->_tryBody);
  ReturnEval c = evalStmt(s->_catchBody);
  return {t.mask | c.mask, t.allPathsReturn && c.allPathsReturn};
}

// A bare `return` ends the path like any other but adds RET_NONE, which checkFunctionReturns sets
// against the paths with values.
ReturnEval FunctionReturnTypeEvaluator::evalReturn(const ReturnStatement *s)
{
  return {s->_argument ? evalExpr(s->_argument) : unsigned(RET_NONE), true};
}

// A throw ends the path, so it counts as returning; its own bit lets the caller tell it from a
// real result.
ReturnEval FunctionReturnTypeEvaluator::evalThrow(const ThrowStatement *)
{
  return {RET_THROW, true};
}

// Estimates the kinds from the form of the expression. More than one bit may be set, as for a
// ternary whose branches differ, and 0 means that the expression adds nothing to the mask.
unsigned FunctionReturnTypeEvaluator::evalExpr(const Expr *e)
{
  switch (e->op())
  {
  case TO_ID:
    return evalId(static_cast<const Id *>(e));
  case TO_OROR:
  case TO_ANDAND:
  case TO_NULLC:
    return evalCompoundBin(static_cast<const BinExpr *>(e));
  case TO_ASSIGN:
    return RET_NONE;
  case TO_OR:
  case TO_XOR:
  case TO_AND:
  case TO_3CMP:
  case TO_USHR:
  case TO_SHR:
  case TO_SHL:
  case TO_MUL:
  case TO_DIV:
  case TO_SUB:
  case TO_BNOT:
  case TO_NEG:
  case TO_INC:
    return RET_NUMBER;
  case TO_NE:
  case TO_EQ:
  case TO_GE:
  case TO_GT:
  case TO_LE:
  case TO_LT:
  case TO_IN:
  case TO_INSTANCEOF:
  case TO_NOT:
    return RET_BOOL;
  case TO_MOD:
    // A right operand that may be a string leaves the result open, so no number is claimed.
    return canBeString(static_cast<const BinExpr *>(e)->_right) ? RET_UNKNOWN : RET_NUMBER;
  case TO_ADD:
    return evalAddExpr(static_cast<const BinExpr *>(e));
  case TO_PAREN:
    return evalExpr(static_cast<const UnExpr *>(e)->_operand);
  case TO_LITERAL:
    return evalLiteral(static_cast<const LiteralExpr *>(e));
  case TO_DECL_EXPR:
    return evalDeclaration(static_cast<const DeclExpr *>(e));
  case TO_ARRAYEXPR:
    return RET_ARRAY;
  case TO_GETFIELD:
  {
    const GetFieldExpr *acc = static_cast<const GetFieldExpr *>(e);
    // A null-tolerant access can give null besides whatever the field's name suggests.
    return evalGetField(acc) | (acc->_nullable ? unsigned(RET_NULL) : 0u);
  }
  case TO_GETSLOT:
    return static_cast<const GetSlotExpr *>(e)->_nullable ? unsigned(RET_NULL) : 0u;
  case TO_CALL:
    return evalCall(static_cast<const CallExpr *>(e));
  case TO_TERNARY:
  {
    const TerExpr *t = static_cast<const TerExpr *>(e);
    return evalExpr(t->_trueBranch) | evalExpr(t->_falseBranch);
  }
  default:
    return canBeString(e) ? RET_STRING : RET_UNKNOWN;
  }
}

unsigned FunctionReturnTypeEvaluator::evalLiteral(const LiteralExpr *l)
{
  switch (l->kind())
  {
  case LK_STRING:
    return RET_STRING;
  case LK_INT:
  case LK_FLOAT:
    return RET_NUMBER;
  case LK_BOOL:
    return RET_BOOL;
  // Null is what remains after the kinds above.
  default:
    return RET_NULL;
  }
}

unsigned FunctionReturnTypeEvaluator::evalDeclaration(const DeclExpr *d)
{
  switch (d->_decl->op())
  {
  case TO_FUNCTION:
    return RET_FUNCTION;
  case TO_CLASS:
    return RET_CLASS;
  case TO_TABLE:
    return RET_TABLE;
  default:
    return 0;
  }
}

// Goes by the name alone: one with a listed boolean prefix is taken as a boolean, any other is
// unknown.
unsigned FunctionReturnTypeEvaluator::evalId(const Id *id)
{
  return hasAnyPrefix(id->_name, function_should_return_bool_prefix) ? RET_BOOL : RET_UNKNOWN;
}

unsigned FunctionReturnTypeEvaluator::evalGetField(const GetFieldExpr *acc)
{
  return hasAnyPrefix(acc->_fieldName, function_should_return_bool_prefix) ? RET_BOOL : RET_UNKNOWN;
}

// RET_CALL is set for each call, and the other bits are hints added to it: a possible string, a
// boolean by the function's name, null for a null-tolerant call.
unsigned FunctionReturnTypeEvaluator::evalCall(const CallExpr *call)
{
  unsigned mask = RET_CALL;
  if (canBeString(call)) mask |= RET_STRING;
  const SQChar *name = checker->extractFunctionName(call);
  if (name && hasAnyPrefix(name, function_should_return_bool_prefix)) mask |= RET_BOOL;
  if (call->_nullable) mask |= RET_NULL;
  return mask;
}

// A string on either side makes the sum a string, so `"n" + 1` gives RET_STRING. Failing that, a
// number on either side decides, and otherwise both masks are joined.
unsigned FunctionReturnTypeEvaluator::evalAddExpr(const BinExpr *e)
{
  KOR_ASSERTF(e->op() == TO_ADD, "evalAddExpr given another operation");
  unsigned u = evalExpr(e->_left) | evalExpr(e->_right);
  if (u & RET_STRING) return RET_STRING;
  if (u & RET_NUMBER) return RET_NUMBER;
  return u;
}

// The order of the tests matters. A boolean combined with a number through `||` or `&&` is taken
// as a boolean, then a null on the right wins over a string on either side, and last the known
// kinds of the right side remain.
unsigned FunctionReturnTypeEvaluator::evalCompoundBin(const BinExpr *e)
{
  KOR_ASSERTF(e->op() == TO_OROR || e->op() == TO_ANDAND || e->op() == TO_NULLC,
              "evalCompoundBin given another operation");
  unsigned l = evalExpr(e->_left);
  unsigned r = evalExpr(e->_right);
  unsigned mask;
  if (e->op() != TO_NULLC && (((l & RET_BOOL) && (r & RET_NUMBER)) || ((r & RET_BOOL) && (l & RET_NUMBER))))
    mask = RET_BOOL;
  else if (r & RET_NULL)
    mask = RET_NULL;
  else if ((l | r) & RET_STRING)
    mask = RET_STRING;
  else
    mask = r & ~unsigned(RET_CALL | RET_UNKNOWN);
  return mask | ((l | r) & RET_CALL);
}

bool FunctionReturnTypeEvaluator::canBeString(const Expr *e)
{
  return checker->couldBeString(e);
}

} // namespace SQCompilation
