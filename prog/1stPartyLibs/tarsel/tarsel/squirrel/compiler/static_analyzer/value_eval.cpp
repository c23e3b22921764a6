// Value evaluation and nullability: following names to their values, what conditions tell, the null checks.
#include "analyzer_config.h"
#include "checker_visitor.h"
#include "naming.h"

#include <sqobject.h>
#include <sqstate.h>
#include <sqstring.h>
#include <sqtable.h>
#include <sqvm.h>

#include <string.h>
#include <utility>

namespace SQCompilation
{

// Parentheses come off before a node's kind is tested or its value looked up, so (x) and x are
// treated alike. The cast only satisfies deparenStatic's parameter type.
static const Expr *strip(const Expr *e)
{
  return deparenStatic(const_cast<Expr *>(e));
}

// Accepts null, so a receiver can be asked for without a check. The result may be null too, which
// markNull ignores.
static const Expr *receiverOf(const Expr *e)
{
  return e ? extractReceiver(const_cast<Expr *>(e)) : nullptr;
}

static bool isNullLiteral(const Expr *e)
{
  return e && e->op() == TO_LITERAL && static_cast<const LiteralExpr *>(e)->kind() == LK_NULL;
}

// The range test relies on the declaration order of TreeOp: the operators from TO_NULLC to
// TO_MODEQ have to stay contiguous and be BinExpr nodes, because detectNullCPattern casts on this
// answer.
static bool isBinary(const Expr *e)
{
  return e->op() >= TO_NULLC && e->op() <= TO_MODEQ;
}

// The name a callee is called by: an identifier's name or a field read's field name.
static const SQChar *calleeName(const Expr *callee)
{
  if (callee->op() == TO_ID) return static_cast<const Id *>(callee)->_name;
  if (callee->op() == TO_GETFIELD) return static_cast<const GetFieldExpr *>(callee)->_fieldName;
  return nullptr;
}

// Follows a chain of known values until an expression has no record or its record gives no usable
// value. With x = y and y = 5, x yields the literal 5. evalIndex ends as the index of the last
// record found, here y's, and keeps the caller's value when no record is found.
const Expr *CheckerVisitor::maybeEval(const Expr *e, int32_t &evalIndex, VisitedSet &visited, bool allowExternal)
{
  for (;;)
  {
    // A value chain can lead back to an expression already followed; stopping at the repeat keeps
    // the loop finite.
    if (!visited.insert(e)) return e;
    e = strip(e);
    const ValueRef *v = findValueForExpr(e);
    if (!v) return e;
    // Set before the test for a known value, so the index is also reported for a name whose value
    // cannot be followed.
    evalIndex = v->evalIndex;
    bool known = (v->state == VS_ASSIGNED || v->state == VS_INIT) && v->expression;
    // An external value is followed only on request; otherwise the name that holds it is the
    // result.
    if (!known || (!allowExternal && v->expression->op() == TO_EXTERNAL_VALUE)) return e;
    e = v->expression;
  }
}

const Expr *CheckerVisitor::maybeEval(const Expr *e, int32_t &evalIndex, bool allowExternal)
{
  VisitedSet visited;
  return maybeEval(e, evalIndex, visited, allowExternal);
}

// Saves isPotentiallyNullable a second lookup of the same expression. The caller must pass e
// already stripped of parentheses, and found must be the record looked up for that same e in the
// current scope.
const Expr *CheckerVisitor::maybeEvalFound(const Expr *e, const ValueRef *found)
{
  // The first step of maybeEval(e, false), whose lookup gave found.
  VisitedSet visited;
  visited.insert(e);
  if (!found || (found->state != VS_ASSIGNED && found->state != VS_INIT) || !found->expression ||
      found->expression->op() == TO_EXTERNAL_VALUE)
    return e;
  int32_t evalIndex = -1;
  return maybeEval(found->expression, evalIndex, visited, false);
}

const Expr *CheckerVisitor::maybeEval(const Expr *e, bool allowExternal)
{
  int32_t evalIndex = -1;
  // The stored operands are matched by node pointer and hold results for allowExternal == false
  // only, so a request that allows external values must bypass them.
  if (!allowExternal)
    for (OperandValue &o : checkedOperands)
      if (o.operand == e)
      {
        // Evaluated on first use and then reused without a lookup, so an entry is valid only while
        // the values it was computed from stand.
        if (!o.value) o.value = maybeEval(e, evalIndex, false);
        return o.value;
      }
  return maybeEval(e, evalIndex, allowExternal);
}

bool CheckerVisitor::isPotentiallyNullable(const Expr *e)
{
  VisitedSet visited;
  return isPotentiallyNullable(e, visited);
}

// Decides in order of certainty: first the null flags that conditions left on the record, then an
// unset state, then the form of the followed value, and last the record of that value. What stays
// undecided counts as not nullable.
bool CheckerVisitor::isPotentiallyNullable(const Expr *e, VisitedSet &visited)
{
  e = strip(e);
  // A repeat adds nothing: had the first visit found a nullable value, the search would have ended
  // with true, and a visit still in progress is a cycle.
  if (!visited.insert(e)) return false;
  const ValueRef *found = findValueForExpr(e);
  if (found)
  {
    // These flags come before the stored value, so inside if (x != null) x is not nullable even
    // when its last known value was null.
    if (found->flagsPositive & RT_NULL) return true;
    if (found->flagsNegative & RT_NULL) return false;
    if (found->state == VS_UNSET || found->state == VS_MAYBE_UNSET) return true;
  }
  const Expr *v = maybeEvalFound(e, found);
  switch (v->op())
  {
  case TO_LITERAL:
    return isNullLiteral(v);
  case TO_GETFIELD:
  case TO_GETSLOT:
  case TO_SETFIELD:
  case TO_SETSLOT:
    if (static_cast<const AccessExpr *>(v)->_nullable) return true;
    break;
  case TO_CALL:
  {
    const CallExpr *call = static_cast<const CallExpr *>(v);
    if (call->_nullable || isListed(function_can_return_null, calleeName(call->_callee))) return true;
    break;
  }
  case TO_NULLC:
    return isPotentiallyNullable(static_cast<const BinExpr *>(v)->_right, visited);
  case TO_TERNARY:
  {
    const TerExpr *t = static_cast<const TerExpr *>(v);
    return isPotentiallyNullable(t->_trueBranch, visited) || isPotentiallyNullable(t->_falseBranch, visited);
  }
  default:
    break;
  }
  // The chain may have ended at another name than e, or at one holding an external value, so the
  // record is looked up again for v. Mixed, unknown and merely defined states answer false.
  const ValueRef *record = findValueForExpr(v);
  if (!record) return false;
  switch (record->state)
  {
  case VS_UNSET:
  case VS_MAYBE_UNSET:
    return true;
  case VS_ASSIGNED:
  case VS_INIT:
    return record->expression && isPotentiallyNullable(record->expression, visited);
  default:
    return false;
  }
}

// Used to hold back null reports on operators that may be working on strings. It looks at the form
// of the expression first and follows variables last; a null e answers false.
bool CheckerVisitor::couldBeString(const Expr *e)
{
  while (e)
  {
    e = strip(e);
    if (e->op() == TO_LITERAL) return static_cast<const LiteralExpr *>(e)->kind() == LK_STRING;
    if (e->op() == TO_NULLC)
    {
      const BinExpr *b = static_cast<const BinExpr *>(e);
      if (b->_right->op() == TO_LITERAL && static_cast<const LiteralExpr *>(b->_right)->kind() == LK_STRING)
      {
        e = b->_left;
        continue;
      }
    }
    if (e->op() == TO_CALL)
      if (const SQChar *name = calleeName(static_cast<const CallExpr *>(e)->_callee))
        return isListed(function_can_return_string, name) || strcmp(name, "loc") == 0;
    if (e->op() == TO_ADD)
    {
      const BinExpr *b = static_cast<const BinExpr *>(e);
      // One string operand makes + a concatenation, so either side is enough: for a + "s" the left
      // side fails and the loop goes on with the literal.
      if (couldBeString(b->_left)) return true;
      e = b->_right;
      continue;
    }
    const Expr *v = maybeEval(e, false);
    if (v == e) return false;
    // Only a name that leads straight to a string literal counts; a concatenation stored in a
    // variable is not examined further.
    return v->op() == TO_LITERAL && static_cast<const LiteralExpr *>(v)->kind() == LK_STRING;
  }
  return false;
}

// Records in scope that e is null, or that it is not. A null e or scope is ignored, so callers can
// pass a missing receiver or the side of a condition they do not need.
void CheckerVisitor::markNull(const Expr *e, VarScope *scope, bool isNull)
{
  if (!e || !scope) return;
  // setValueFlags takes no scope argument, so the target is made the current scope for the call
  // and the walk's own scope is put back afterwards.
  VarScope *saved = currentScope;
  currentScope = scope;
  if (isNull)
    setValueFlags(e, RT_NULL, 0);
  else
    setValueFlags(e, 0, RT_NULL);
  currentScope = saved;
}

// Literal truthiness: strings are truthy, numbers unless zero, bools their value, null falsy.
static bool isTruthy(const LiteralExpr *l)
{
  switch (l->kind())
  {
  case LK_STRING:
    return true;
  case LK_INT:
    return l->i() != 0;
  case LK_FLOAT:
    return l->f() != 0;
  case LK_BOOL:
    return l->b();
  default:
    return false;
  }
}

// Writes what cond tells about null into the scope where it is true and the one where it is false;
// either may be null. The starting evalIndex of -1 marks facts read from the condition itself
// rather than from a variable's stored value.
void CheckerVisitor::speculateIfConditionHeuristics(const Expr *cond, VarScope *trueScope, VarScope *falseScope,
                                                    bool inverse)
{
  VisitedSet visited;
  speculateIfConditionHeuristics(cond, trueScope, falseScope, visited, -1, 0, inverse);
}

// Reduces the negated forms to ==, && and plain conditions, then swaps the scopes once, so that
// below h is where the reduced condition holds and f where it fails. For x != null this makes h
// the false scope; the comparison with null exchanges them again, and x becomes non-null in the
// true scope and null in the false one.
void CheckerVisitor::speculateIfConditionHeuristics(const Expr *cond, VarScope *h, VarScope *f, VisitedSet &visited,
                                                    int32_t evalIndex, unsigned flags, bool inverse)
{
  cond = strip(cond);
  // A variable's value may refer back to the variable, so each node is speculated at most once per
  // query.
  if (!visited.insert(cond)) return;
  if (cond->op() == TO_NOT)
  {
    speculateIfConditionHeuristics(static_cast<const UnExpr *>(cond)->_operand, h, f, visited, evalIndex, flags,
                                   !inverse);
    return;
  }
  TreeOp op = cond->op();
  bool orChain = false;
  if (op == TO_NE)
  {
    op = TO_EQ;
    inverse = !inverse;
  }
  else if (op == TO_OROR)
  {
    // a || b is !(!a && !b): the outer negation flips inverse here, and orChain makes
    // speculateConjunction negate each operand.
    op = TO_ANDAND;
    inverse = !inverse;
    orChain = true;
  }
  // The negation is used up by this swap, so the helpers below receive h and f already in order
  // and take no inverse argument.
  if (inverse) std::swap(h, f);

  const Expr *receiver = nullptr;
  if ((op == TO_EQ || op == TO_GE || op == TO_GT || op == TO_LE || op == TO_LT) &&
      detectNullCPattern(op, cond, receiver))
  {
    markNull(receiver, op == TO_GT || op == TO_LT ? h : f, false);
    return;
  }
  switch (op)
  {
  case TO_NULLC:
  {
    const BinExpr *b = static_cast<const BinExpr *>(cond);
    const Expr *d = strip(b->_right);
    if (d->op() != TO_LITERAL) return;
    const Expr *r = receiverOf(strip(b->_left));
    if (!r) return;
    markNull(r, isTruthy(static_cast<const LiteralExpr *>(d)) ? f : h, false);
    return;
  }
  case TO_CALL:
  {
    // Only a call made by the condition itself counts. One reached through a variable ran earlier,
    // and its arguments may have changed since.
    if (evalIndex != -1 || !h) return;
    const CallExpr *call = static_cast<const CallExpr *>(cond);
    for (const Expr *a : call->_arguments)
      if (strip(a)->op() == TO_ID) markNull(strip(a), h, false);
    markNull(receiverOf(call->_callee), h, false);
    return;
  }
  case TO_ID:
    speculateVariable(cond, h, f, visited, evalIndex, flags);
    return;
  case TO_GETFIELD:
  case TO_GETSLOT:
  {
    const AccessExpr *acc = static_cast<const AccessExpr *>(cond);
    // A null receiver would give no truthy field, so success says something about the receiver;
    // failure may just mean a falsy field and marks nothing.
    markNull(receiverOf(strip(acc->_receiver)), h, false);
    if (op == TO_GETSLOT) markNull(strip(static_cast<const GetSlotExpr *>(cond)->_key), h, false);
    return;
  }
  case TO_EQ:
    speculateLiteralEquality(static_cast<const BinExpr *>(cond), h, f, visited, evalIndex, flags);
    return;
  case TO_3CMP:
  case TO_GE:
  case TO_GT:
  case TO_LE:
  case TO_LT:
  {
    const BinExpr *b = static_cast<const BinExpr *>(cond);
    for (const Expr *side : {strip(b->_left), strip(b->_right)})
      if (side->op() == TO_ID) markNull(side, h, false);
    return;
  }
  case TO_ANDAND:
    speculateConjunction(static_cast<const BinExpr *>(cond), h, f, visited, evalIndex, flags, orChain);
    return;
  case TO_IN:
  {
    const BinExpr *b = static_cast<const BinExpr *>(cond);
    markNull(receiverOf(b->_left), h, false);
    markNull(receiverOf(b->_right), h, false);
    return;
  }
  case TO_INSTANCEOF:
    markNull(receiverOf(static_cast<const BinExpr *>(cond)->_left), h, false);
    return;
  default:
    return;
  }
}

// A variable as the condition is non-null where it holds (and null where it fails when it was compared with null,
// flag 1), when evalIndex is -1 or comes after the index of the variable's known value; that value is speculated
// in turn.
void CheckerVisitor::speculateVariable(const Expr *cond, VarScope *h, VarScope *f, VisitedSet &visited,
                                       int32_t evalIndex, unsigned flags)
{
  // Take ok = x != null with index 7 and x with index 3: if (ok) marks ok, then speculates x !=
  // null with evalIndex 7, and 3 < 7 lets x be narrowed. Had x been assigned again with index 9,
  // the old test would say nothing about it and x would be left alone.
  int32_t i = -1;
  const Expr *v = maybeEval(cond, i, false);
  if (evalIndex == -1 || i < evalIndex)
  {
    markNull(cond, h, false);
    if (flags & 1) markNull(cond, f, true);
  }
  if (v != cond) speculateIfConditionHeuristics(v, h, f, visited, i, flags, false);
}

// cond == literal (or literal == cond) holds in h and fails in f: a comparison with null narrows the other side as
// its own condition with the scopes exchanged; any other literal makes the other side's receiver non-null where it
// holds, and a type test of a receiver narrows it by the type's name.
void CheckerVisitor::speculateLiteralEquality(const BinExpr *cond, VarScope *h, VarScope *f, VisitedSet &visited,
                                              int32_t evalIndex, unsigned flags)
{
  const Expr *l = strip(cond->_left), *r = strip(cond->_right);
  const Expr *literal = l->op() == TO_LITERAL ? l : r->op() == TO_LITERAL ? r : nullptr;
  if (!literal) return;
  const Expr *other = literal == l ? r : l;
  if (isNullLiteral(literal))
  {
    // Flag 1 travels with the operand so that a variable reached there is also marked null on the
    // side where it equals null.
    speculateIfConditionHeuristics(other, f, h, visited, evalIndex, flags | 1, false);
    return;
  }
  markNull(receiverOf(other), h, false);
  const Expr *checkee = nullptr;
  const LiteralExpr *typeName = nullptr;
  if (!detectTypeOfPattern(cond, checkee, typeName)) return;
  const Expr *rc = receiverOf(checkee);
  if (!rc) return;
  if (strcmp(typeName->s(), "null") == 0)
  {
    // typeof x.y == "null" does not show that x is null, so null is recorded only when the tested
    // expression is itself the receiver. The failing side can still mark the receiver non-null.
    if (checkee == rc) markNull(rc, h, true);
    markNull(rc, f, false);
  }
  else
    markNull(rc, h, false);
}

// Both operands of a && chain (of a || chain read through its negation when orChain is set) narrow h; the scope
// where the chain fails keeps only what both operands' failures agree on.
void CheckerVisitor::speculateConjunction(const BinExpr *cond, VarScope *h, VarScope *f, VisitedSet &visited,
                                          int32_t evalIndex, unsigned flags, bool orChain)
{
  // Without a failing scope there is nothing to agree on, so the two copies are not made.
  if (!f)
  {
    speculateIfConditionHeuristics(cond->_left, h, nullptr, visited, evalIndex, flags, orChain);
    speculateIfConditionHeuristics(cond->_right, h, nullptr, visited, evalIndex, flags, orChain);
    return;
  }
  // Each operand writes its failure into a copy of its own. For a && b failing, a may be the null
  // one or b, so neither is known to be null; a fact survives only when both copies carry it.
  VarScope *f1 = f->copy(arena, false), *f2 = f->copy(arena, false);
  speculateIfConditionHeuristics(cond->_left, h, f1, visited, evalIndex, flags, orChain);
  speculateIfConditionHeuristics(cond->_right, h, f2, visited, evalIndex, flags, orChain);
  f1->intersectScopes(f2);
  // The arena does not run destructors, so the copies are ended by hand. f2 goes before f changes,
  // as a copy still linked to f would have to be given the old records; f1 has to last until
  // copyFrom has read it.
  f2->~VarScope();
  f->copyFrom(f1);
  f1->~VarScope();
}

bool CheckerVisitor::detectNullCPattern(TreeOp op, const Expr *cond, const Expr *&receiver)
{
  if (op != TO_NE && op != TO_EQ && op != TO_GE && op != TO_GT && op != TO_LE && op != TO_LT) return false;
  if (!isBinary(cond)) return false;
  const BinExpr *b = static_cast<const BinExpr *>(cond);
  const Expr *l = strip(b->_left), *r = strip(b->_right);
  const Expr *pattern = l->op() == TO_NULLC ? l : r->op() == TO_NULLC ? r : nullptr;
  if (!pattern) return false;
  const Expr *compared = pattern == l ? r : l;
  const BinExpr *p = static_cast<const BinExpr *>(pattern);
  const Expr *pl = strip(p->_left), *pr = strip(p->_right);
  const Expr *rc = receiverOf(pl);
  if (!rc) return false;
  if (compared->op() != TO_ID && !nodeEqualChecker.check(compared, pr)) return false;
  receiver = rc;
  return true;
}

// Recognizes typeof x == "name" and type(x) == "name", with the string on either side and == or !=
// alike; the caller has to account for the negation. Exactly one side may be a literal. checkee is
// set only on success, but typeName may be set even when the result is false.
bool CheckerVisitor::detectTypeOfPattern(const Expr *cond, const Expr *&checkee, const LiteralExpr *&typeName)
{
  cond = strip(cond);
  if (cond->op() != TO_EQ && cond->op() != TO_NE) return false;
  const BinExpr *b = static_cast<const BinExpr *>(cond);
  const Expr *l = strip(b->_left), *r = strip(b->_right), *tested;
  auto isString = [](const Expr *e)
  { return e->op() == TO_LITERAL && static_cast<const LiteralExpr *>(e)->kind() == LK_STRING; };
  if (l->op() == TO_LITERAL)
  {
    if (r->op() == TO_LITERAL || !isString(l)) return false;
    typeName = static_cast<const LiteralExpr *>(l), tested = r;
  }
  else
  {
    if (!isString(r) || r == l) return false;
    typeName = static_cast<const LiteralExpr *>(r), tested = l;
  }
  const Expr *c = nullptr;
  if (tested->op() == TO_TYPEOF)
    c = static_cast<const UnExpr *>(tested)->_operand;
  else if (tested->op() == TO_CALL && static_cast<const CallExpr *>(tested)->_arguments.size() == 1)
  {
    const CallExpr *call = static_cast<const CallExpr *>(tested);
    // The callee is evaluated first, so a variable that holds the type function is recognized as
    // well.
    const Expr *callee = maybeEval(call->_callee, false);
    if (callee->op() == TO_ID && strcmp(static_cast<const Id *>(callee)->_name, "type") == 0) c = call->_arguments[0];
  }
  if (!c) return false;
  checkee = strip(c);
  return true;
}

// Walks an operator whose right side runs only after the left side came out true, or false when
// inverse is set. The right side is visited in a copy narrowed by that outcome: in x != null &&
// x.y, x is non-null while x.y is checked.
void CheckerVisitor::visitBinaryBranches(Expr *lhs, Expr *rhs, bool inverse)
{
  lhs->visit(this);
  VarScope *scope = currentScope;
  VarScope *branch = scope->copy(arena, false);
  speculateIfConditionHeuristics(lhs, inverse ? nullptr : branch, inverse ? branch : nullptr, false);
  currentScope = branch;
  rhs->visit(this);
  // The right side may not have run, so its effects are joined with the state before it. The join
  // keeps the outer record's flags or clears them, so the narrowing ends with the branch.
  scope->merge(branch);
  currentScope = scope;
  branch->~VarScope();
}

// Looks for a null-tolerant access anywhere along the receiver chain: a?.b.c qualifies through its
// receiver a?.b, while a.b.c does not.
bool CheckerVisitor::isSafeAccess(const AccessExpr *e)
{
  for (;;)
  {
    if (e->_nullable) return true;
    if (!e->_receiver->isAccessExpr()) return false;
    e = static_cast<const AccessExpr *>(e->_receiver);
  }
}

// Tells whether a table carries the marker key. Only the key's presence counts; the value stored
// under it is not examined.
bool CheckerVisitor::hasDynamicContent(const HSQOBJECT &o)
{
  if (sq_type(o) != OT_TABLE) return false;
  SQObjectPtr key(SQString::Create(_ss(ctx.getVm()), "__dynamic_content__", -1)), value;
  return _table(o)->Get(key, value);
}

// Operators, literals and declarations whose value is never null (the '%' operator may give null).
static bool isNonNullKind(const Expr *e)
{
  switch (e->op())
  {
  case TO_OR:
  case TO_XOR:
  case TO_AND:
  case TO_NE:
  case TO_EQ:
  case TO_3CMP:
  case TO_GE:
  case TO_GT:
  case TO_LE:
  case TO_LT:
  case TO_IN:
  case TO_INSTANCEOF:
  case TO_USHR:
  case TO_SHR:
  case TO_SHL:
  case TO_MUL:
  case TO_DIV:
  case TO_ADD:
  case TO_SUB:
  case TO_NOT:
  case TO_BNOT:
  case TO_NEG:
  case TO_TYPEOF:
  case TO_RESUME:
  case TO_BASE:
  case TO_ROOT_TABLE_ACCESS:
  case TO_INC:
  case TO_DECL_EXPR:
  case TO_ARRAYEXPR:
    return true;
  case TO_LITERAL:
    return !isNullLiteral(e);
  default:
    return false;
  }
}

// Expects checkee already evaluated by the caller, while reportAt is the operand as written, so
// the report lands in the checked code and not at the variable's assignment.
void CheckerVisitor::reportIfCannotBeNull(const Expr *checkee, const Expr *reportAt, const char *operationName)
{
  if (checkee->op() == TO_NULLC) checkee = maybeEval(static_cast<const BinExpr *>(checkee)->_right, false);
  bool nonNull;
  if (checkee->op() == TO_TERNARY)
  {
    const TerExpr *t = static_cast<const TerExpr *>(checkee);
    // One branch that may be null makes the null check meaningful, so both have to be of a
    // non-null kind.
    nonNull = isNonNullKind(maybeEval(t->_trueBranch, false)) && isNonNullKind(maybeEval(t->_falseBranch, false));
  }
  else
    nonNull = isNonNullKind(checkee);
  if (nonNull) report(reportAt, DI_EXPR_CANNOT_BE_NULL, operationName);
}

void CheckerVisitor::checkPotentiallyNullableOperands(const BinExpr *bin)
{
  if (effectsOnly) return;
  TreeOp op = bin->op();
  bool relational = op == TO_GE || op == TO_GT || op == TO_LE || op == TO_LT;
  // Both ranges depend on the order of TreeOp: an operator inserted between their ends becomes
  // arithmetic here.
  bool arithmetic = (op >= TO_USHR && op <= TO_SUB) || (op >= TO_PLUSEQ && op <= TO_MODEQ);
  if (arithmetic || relational)
  {
    bool left = isPotentiallyNullable(bin->_left), right = isPotentiallyNullable(bin->_right);
    // One possible string operand drops the report for both sides, since the operation may then be
    // a string one.
    if ((!left && !right) || couldBeString(bin->_left) || couldBeString(bin->_right)) return;
    const char *what = relational ? "Comparison operation" : "Arithmetic operation";
    if (left) report(bin->_left, DI_POTENTIALLY_NULLED_OPS, what);
    if (right) report(bin->_right, DI_POTENTIALLY_NULLED_OPS, what);
    return;
  }
  if (op != TO_ASSIGN && op != TO_NEWSLOT) return;
  // A plain variable may be overwritten whatever it holds, so only targets such as fields and
  // slots are reported.
  if (!isPotentiallyNullable(bin->_left) || strip(bin->_left)->op() == TO_ID) return;
  if (couldBeString(bin->_left) || couldBeString(bin->_right)) return;
  report(bin->_left, DI_POTENTIALLY_NULLED_ASSIGN);
}

void CheckerVisitor::checkNullableIndex(const GetSlotExpr *acc)
{
  if (effectsOnly || isSafeAccess(acc)) return;
  if (isPotentiallyNullable(acc->_key)) report(acc->_key, DI_POTENTIALLY_NULLED_INDEX);
}

void CheckerVisitor::checkAccessNullable(const AccessExpr *acc)
{
  if (effectsOnly || isSafeAccess(acc)) return;
  if (isPotentiallyNullable(acc->_receiver))
    report(acc->_receiver, DI_ACCESS_POTENTIALLY_NULLED, "expression", "container");
}

// Destructuring a null value is reported only when at least one variable has no default to fall
// back on.
void CheckerVisitor::checkAccessNullable(const DestructuringDecl *d)
{
  if (effectsOnly || !isPotentiallyNullable(d->_expr)) return;
  bool withoutDefault = false;
  for (const Decl *v : d->_decls)
    withoutDefault = withoutDefault || (v->op() == TO_VAR && !static_cast<const VarDecl *>(v)->_expr);
  if (!withoutDefault) return;
  const char *name = d->_expr->op() == TO_ID ? static_cast<const Id *>(d->_expr)->_name : "expression";
  report(d, DI_ACCESS_POTENTIALLY_NULLED, name, "container");
}

void CheckerVisitor::checkCallNullable(const CallExpr *call)
{
  if (effectsOnly || call->_nullable || !isPotentiallyNullable(call->_callee)) return;
  const char *name = call->_callee->op() == TO_ID ? static_cast<const Id *>(call->_callee)->_name : "expression";
  report(call->_callee, DI_ACCESS_POTENTIALLY_NULLED, name, "function");
}

void CheckerVisitor::checkNullableContainer(const ForeachStatement *loop)
{
  if (effectsOnly) return;
  if (isPotentiallyNullable(loop->_container)) report(loop->_container, DI_POTENTIALLY_NULLED_CONTAINER);
}

void CheckerVisitor::checkUselessNullC(const BinExpr *bin)
{
  if (effectsOnly || bin->op() != TO_NULLC) return;
  if (isNullLiteral(maybeEval(bin->_right, false))) report(bin, DI_USELESS_NULL_COALESCING);
}

void CheckerVisitor::checkCannotBeNull(const BinExpr *bin)
{
  if (effectsOnly) return;
  if (bin->op() == TO_NULLC)
  {
    reportIfCannotBeNull(maybeEval(bin->_left, false), bin->_left, "null coalescing");
    return;
  }
  if (bin->op() != TO_EQ && bin->op() != TO_NE) return;
  const Expr *l = maybeEval(bin->_left, false), *r = maybeEval(bin->_right, false);
  if (isNullLiteral(l))
    reportIfCannotBeNull(r, bin->_right, "equal check");
  else if (isNullLiteral(r))
    reportIfCannotBeNull(l, bin->_left, "equal check");
}

// A call written with ?. tests its callee for null, which is pointless when the callee is, say, a
// function declaration expression.
void CheckerVisitor::checkCannotBeNull(const CallExpr *call)
{
  if (effectsOnly || !call->_nullable) return;
  reportIfCannotBeNull(maybeEval(call->_callee, false), call->_callee, "call");
}

} // namespace SQCompilation
