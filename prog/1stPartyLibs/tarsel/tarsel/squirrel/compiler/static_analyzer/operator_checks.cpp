// The checker's visits of operators, conditionals, unary operators, field and slot reads, increments and literals,
// with their checks of priorities, constant and same operands, comparisons, division, ranges and strings.
#include "analyzer_config.h"
#include "checker_visitor.h"
#include "naming.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

namespace SQCompilation
{

namespace
{
// looksLikeElementCount accepts a marker just where a word ends after it, so longer spellings need
// entries of their own: "Len" fails on "Length" because a lower-case g follows, and "Num" fails on
// "Number" for the same reason.
const char *const elementCountMarkers[] = {"len", "Len", "length", "Length", "count", "Count",
                                           "cnt", "Cnt", "size",   "Size",   "Num",   "Number"};
// One of these anywhere in a string makes checkForgotSubst leave it alone.
const char *const localizationMarkers[] = {":i=", ":r=", ":t=", ":p2=", ":p3=", ":tm="};

// The const_cast is there because deparenStatic takes a mutable node. Callers that need
// parentheses removed and nothing else use withoutParens.
const Expr *strip(const Expr *e)
{
  return deparenStatic(const_cast<Expr *>(e));
}

// Loops so that nested parentheses such as ((x)) come off too; the result is never a TO_PAREN
// node. The argument must not be null.
const Expr *withoutParens(const Expr *e)
{
  while (e->op() == TO_PAREN) e = static_cast<const UnExpr *>(e)->_operand;
  return e;
}

bool isOp(const Expr *e, std::initializer_list<TreeOp> ops)
{
  for (TreeOp op : ops)
    if (e->op() == op) return true;
  return false;
}

bool isLiteralOf(const Expr *e, LiteralKind kind)
{
  return e->op() == TO_LITERAL && static_cast<const LiteralExpr *>(e)->kind() == kind;
}

bool isDeclOrArray(const Expr *e)
{
  return e->op() == TO_DECL_EXPR || e->op() == TO_ARRAYEXPR;
}

// The two keyword operators are spelled out here, and the rest get their text from treeopStr.
const char *operatorText(TreeOp op)
{
  if (op == TO_IN) return "in";
  if (op == TO_INSTANCEOF) return "instanceof";
  return treeopStr(op);
}

// The text of an identifier, a field read's field name or a string literal; null for anything else.
const SQChar *nameText(const Expr *e)
{
  if (e->op() == TO_ID) return static_cast<const Id *>(e)->_name;
  if (e->op() == TO_GETFIELD) return static_cast<const GetFieldExpr *>(e)->_fieldName;
  if (isLiteralOf(e, LK_STRING)) return static_cast<const LiteralExpr *>(e)->s();
  return nullptr;
}

// True when the name holds no lower-case ASCII letter, so digits and underscores pass: MAX_2
// counts, Max does not. Through nameText this also covers field names and string literals; an
// expression without a name is false.
bool isUpperCaseIdentifier(const Expr *e)
{
  const SQChar *s = nameText(e);
  if (!s) return false;
  for (; *s; s++)
    if (*s >= 'a' && *s <= 'z') return false;
  return true;
}

bool isConstantLike(const Expr *e)
{
  return e->op() == TO_LITERAL || isUpperCaseIdentifier(e);
}

// Walks down to the name that describes the value: a call leads to its callee and a slot read to
// its key, so arr.len() is judged by "len". The name must then contain a marker as a whole word.
bool looksLikeElementCount(const Expr *e)
{
  const SQChar *name = nullptr;
  while (!name)
  {
    if (e->op() == TO_ID)
      name = static_cast<const Id *>(e)->_name;
    else if (e->op() == TO_GETFIELD)
      name = static_cast<const GetFieldExpr *>(e)->_fieldName;
    else if (e->op() == TO_GETSLOT)
      e = strip(static_cast<const GetSlotExpr *>(e)->_key);
    else if (e->op() == TO_CALL)
      e = strip(static_cast<const CallExpr *>(e)->_callee);
    else
      return false;
  }
  for (const char *marker : elementCountMarkers)
  {
    const char *at = strstr(name, marker);
    if (!at) continue;
    // A word starts at the beginning of the name, after an underscore, or where a lower-case
    // letter meets a capitalised marker. It ends at the end of the name, at an underscore or
    // before a capital. So itemCount matches "Count" (m before it, end after it), while account
    // fails on the c before "count" and counter on the e after it.
    bool start = at == name || at[-1] == '_' || (islower((unsigned char)at[-1]) && isupper((unsigned char)marker[0]));
    char after = at[strlen(marker)];
    if (start && (after == 0 || after == '_' || isupper((unsigned char)after))) return true;
  }
  return false;
}

bool isInteger(const Expr *e, SQInteger value)
{
  return isLiteralOf(e, LK_INT) && static_cast<const LiteralExpr *>(e)->i() == value;
}
} // namespace

// The name a function is known by: through callees, an identifier's or field's name, else a held function's name.
const SQChar *CheckerVisitor::findFieldName(const Expr *e)
{
  while (e->op() == TO_CALL) e = static_cast<const CallExpr *>(e)->_callee;
  if (e->op() == TO_ID) return static_cast<const Id *>(e)->_name;
  if (e->op() == TO_GETFIELD) return static_cast<const GetFieldExpr *>(e)->_fieldName;
  if (const ValueRef *v = findValueForExpr(e))
    if (v->expression && v->expression->op() == TO_DECL_EXPR)
    {
      const Decl *d = static_cast<const DeclExpr *>(v->expression)->_decl;
      if (d->op() == TO_FUNCTION || d->op() == TO_CONSTRUCTOR) return static_cast<const FunctionDecl *>(d)->_name;
    }
  // An empty string instead of null lets callers hand the result straight to a prefix test.
  return "";
}

// Looks at the direct operands without removing parentheses: a || b && c is reported because the
// && node is a child of the ||, while a || (b && c) has a TO_PAREN child and passes.
void CheckerVisitor::checkAndOrPriority(const BinExpr *b)
{
  if (b->op() == TO_OROR && (b->_left->op() == TO_ANDAND || b->_right->op() == TO_ANDAND)) report(b, DI_AND_OR_PAREN);
}

void CheckerVisitor::checkBitwiseParenBool(const BinExpr *b)
{
  if (b->op() != TO_OROR && b->op() != TO_ANDAND) return;
  if (isOp(b->_left, {TO_OR, TO_AND}) || isOp(b->_right, {TO_OR, TO_AND})) report(b, DI_BITWISE_BOOL_PAREN);
}

void CheckerVisitor::checkNullCoalescingPriority(const BinExpr *b)
{
  if (b->op() != TO_NULLC) return;
  auto inP = [](const Expr *e)
  {
    return isOp(e,
                {TO_OROR, TO_ANDAND, TO_OR,         TO_XOR,  TO_AND, TO_NE,  TO_EQ,  TO_3CMP, TO_GE,  TO_GT,  TO_LE,
                 TO_LT,   TO_IN,     TO_INSTANCEOF, TO_USHR, TO_SHR, TO_SHL, TO_MUL, TO_DIV,  TO_MOD, TO_ADD, TO_BNOT});
  };
  if (inP(b->_left)) report(b->_left, DI_NULL_COALESCING_PRIORITY, operatorText(b->_left->op()));
  if (inP(b->_right)) report(b->_right, DI_NULL_COALESCING_PRIORITY, operatorText(b->_right->op()));
}

// Parentheses are removed on both sides, so x = (x) is reported as well.
void CheckerVisitor::checkAssignmentToItself(const BinExpr *b)
{
  if (b->op() == TO_ASSIGN && nodeEqualChecker.check(withoutParens(b->_left), withoutParens(b->_right)))
    report(b, DI_ASSIGNED_TO_ITSELF);
}

// Addition and multiplication are left out of the list because x + x and x * x are meaningful,
// unlike x - x or x == x.
void CheckerVisitor::checkSameOperands(const BinExpr *b)
{
  if (!isOp(b, {TO_OROR, TO_ANDAND, TO_OR, TO_XOR, TO_AND, TO_NE, TO_EQ, TO_3CMP, TO_GE, TO_GT, TO_LE, TO_LT, TO_USHR,
                TO_SHR, TO_SHL, TO_DIV, TO_MOD, TO_SUB}))
    return;
  const Expr *l = withoutParens(b->_left), *r = withoutParens(b->_right);
  // Testing the left side is enough: if the right one is not a number of the same kind, the two
  // cannot be equal anyway. It keeps expressions such as 1 << 1 quiet.
  if (isLiteralOf(l, LK_INT) || isLiteralOf(l, LK_FLOAT)) return;
  if (nodeEqualChecker.check(l, r)) report(b, DI_SAME_OPERANDS, treeopStr(b->op()));
}

// Finds two shapes. One joins an expression with its own negation: !x || x is true and !x && x is
// false. The other compares one expression with two different constants, as described below.
void CheckerVisitor::checkAlwaysTrueOrFalse(const BinExpr *b)
{
  if (b->op() != TO_OROR && b->op() != TO_ANDAND) return;
  const char *result = b->op() == TO_OROR ? "true" : "false";
  const Expr *l = b->_left, *r = b->_right;
  if ((l->op() == TO_NOT && nodeEqualChecker.check(static_cast<const UnExpr *>(l)->_operand, r)) ||
      (r->op() == TO_NOT && nodeEqualChecker.check(static_cast<const UnExpr *>(r)->_operand, l)))
  {
    report(b, DI_ALWAYS_TRUE_OR_FALSE, result);
    return;
  }
  // x != 1 || x != 2 is always true because x cannot equal both, and x == 1 && x == 2 is always
  // false for the same reason. The constants have to differ: with x != 1 twice the result still
  // depends on x. They are looked for on the right side of each comparison.
  TreeOp cmp = b->op() == TO_OROR ? TO_NE : TO_EQ;
  if (l->op() != cmp || r->op() != cmp) return;
  const BinExpr *lb = static_cast<const BinExpr *>(l), *rb = static_cast<const BinExpr *>(r);
  if (isConstantLike(lb->_right) && isConstantLike(rb->_right) && nodeEqualChecker.check(lb->_left, rb->_left) &&
      !nodeEqualChecker.check(lb->_right, rb->_right))
    report(b, DI_ALWAYS_TRUE_OR_FALSE, result);
}

// Judges the condition as written, without evaluating variables. Null, false and a zero integer or
// float are false; other literals, declarations and arrays are true.
void CheckerVisitor::checkAlwaysTrueOrFalse(const Expr *cond)
{
  if (effectsOnly) return;
  if (cond->op() == TO_LITERAL)
  {
    const LiteralExpr *l = static_cast<const LiteralExpr *>(cond);
    bool falsy = l->kind() == LK_NULL || (l->kind() == LK_BOOL && !l->b()) || (l->kind() == LK_INT && l->i() == 0) ||
                 (l->kind() == LK_FLOAT && l->f() == 0);
    report(cond, DI_ALWAYS_TRUE_OR_FALSE, falsy ? "false" : "true");
    return;
  }
  if (cond->op() == TO_DECL_EXPR || cond->op() == TO_ARRAYEXPR) report(cond, DI_ALWAYS_TRUE_OR_FALSE, "true");
}

void CheckerVisitor::checkDeclarationInArith(const BinExpr *b)
{
  if (effectsOnly) return;
  if (!isOp(b, {TO_OROR, TO_ANDAND, TO_3CMP, TO_GE,  TO_GT,  TO_LE,     TO_LT,      TO_USHR,  TO_SHR,   TO_SHL,
                TO_MUL,  TO_DIV,    TO_MOD,  TO_ADD, TO_SUB, TO_PLUSEQ, TO_MINUSEQ, TO_MULEQ, TO_DIVEQ, TO_MODEQ}))
    return;
  if (isDeclOrArray(maybeEval(b->_left, false))) report(b->_left, DI_DECL_IN_EXPRESSION);
  // The right side of || and && is exempt, because there a table, function or array is a usual
  // fallback value, as in x || [].
  if (b->op() != TO_OROR && b->op() != TO_ANDAND && isDeclOrArray(maybeEval(b->_right, false)))
    report(b->_right, DI_DECL_IN_EXPRESSION);
}

// A null or false divisor counts as zero here, like 0 and 0.0. For two integer literals it also
// looks at the remainder.
void CheckerVisitor::checkIntDivByZero(const BinExpr *b)
{
  if (effectsOnly || !isOp(b, {TO_DIV, TO_MOD, TO_DIVEQ, TO_MODEQ})) return;
  const Expr *l = maybeEval(b->_left, false), *r = maybeEval(b->_right, false);
  if (r->op() == TO_LITERAL)
  {
    const LiteralExpr *rl = static_cast<const LiteralExpr *>(r);
    bool zero = rl->kind() == LK_NULL || (rl->kind() == LK_INT && rl->i() == 0) ||
                (rl->kind() == LK_FLOAT && rl->f() == 0) || (rl->kind() == LK_BOOL && !rl->b());
    if (zero)
    {
      report(b, DI_DIV_BY_ZERO);
      return;
    }
  }
  // A zero integer divisor has already returned above, so the remainder below is never taken with
  // 0.
  if (!isLiteralOf(l, LK_INT) || !isLiteralOf(r, LK_INT)) return;
  SQInteger dividend = static_cast<const LiteralExpr *>(l)->i(), divisor = static_cast<const LiteralExpr *>(r)->i();
  // Never divide by -1 here: the smallest integer over -1 traps on x86.
  if (divisor == -1)
  {
    if (dividend == INT64_MIN) report(b, DI_INTEGER_OVERFLOW);
    // Dividing by -1 leaves no remainder, so there is no rounding to report.
    return;
  }
  // For example 7 / 2 leaves 1 and is reported, while 6 / 2 leaves 0 and is not.
  if (dividend % divisor != 0) report(b, DI_ROUND_TO_INT);
}

void CheckerVisitor::checkBitwiseToBool(const BinExpr *b)
{
  if (effectsOnly || !isOp(b, {TO_OR, TO_XOR, TO_AND})) return;
  if (looksLikeBooleanExpr(maybeEval(b->_left, false)) || looksLikeBooleanExpr(maybeEval(b->_right, false)))
    report(b, DI_BITWISE_APPLY_TO_BOOL);
}

// Works from the written form to the evaluated one: first a chain like a == b == c, which gets its
// own message, then operands that are or evaluate to a comparison.
void CheckerVisitor::checkCompareWithBool(const BinExpr *b)
{
  if (effectsOnly || !isOp(b, {TO_EQ, TO_NE, TO_GE, TO_GT, TO_LE, TO_LT})) return;
  bool equality = b->op() == TO_EQ || b->op() == TO_NE;
  if (equality && (isOp(b->_left, {TO_EQ, TO_NE}) || isOp(b->_right, {TO_EQ, TO_NE})))
  {
    report(b, DI_EQ_PAREN_MISS);
    return;
  }
  // Parentheses around either operand end the check, so (a > b) == c is not reported.
  if (b->_left->op() == TO_PAREN || b->_right->op() == TO_PAREN) return;
  const Expr *l = maybeEval(b->_left, false), *r = maybeEval(b->_right, false);
  std::initializer_list<TreeOp> comparisons = {TO_NE, TO_EQ, TO_GE, TO_GT, TO_LE, TO_LT};
  if (!isOp(l, comparisons) && !isOp(r, comparisons)) return;
  if (equality)
  {
    // For == and != a name with one of the configured prefixes, on either side and either as
    // written or as evaluated, excuses the comparison. The casts give the list one element type,
    // which the range loop needs to deduce it.
    for (const Expr *e : {(const Expr *)b->_left, (const Expr *)b->_right, r, l})
      if (hasAnyPrefix(findFieldName(e), function_should_return_bool_prefix)) return;
    // Two plain identifiers may be compared even when one of them is known to hold the result of a
    // comparison.
    if (b->_left->op() == TO_ID && b->_right->op() == TO_ID) return;
  }
  report(b, DI_COMPARED_WITH_BOOL);
}

// Each side is tried as written, stripped and evaluated. A report needs exactly one
// boolean-looking side, so two such sides compared with each other pass.
void CheckerVisitor::checkRelativeCompareWithBool(const BinExpr *b)
{
  if (effectsOnly || !isOp(b, {TO_GE, TO_GT, TO_LE, TO_LT})) return;
  auto side = [&](const Expr *e)
  {
    return looksLikeBooleanExpr(e) || looksLikeBooleanExpr(strip(e)) ||
           looksLikeBooleanExpr(maybeEval(strip(e), false));
  };
  if (side(b->_left) != side(b->_right)) report(b, DI_RELATIVE_BOOL_CMP);
}

// Compares the left operand with the operands of the chain hanging off the right side, as long as
// the operator stays the same. For a || [b || [c || a]] the first link offers b and the rest of
// the chain, the second offers c and a, and the report lands on that second link. A parenthesised
// link ends the walk.
void CheckerVisitor::checkCopyOfExpression(const BinExpr *b)
{
  if (effectsOnly || !isOp(b, {TO_OROR, TO_ANDAND, TO_OR})) return;
  for (const Expr *link = b->_right; link->op() == b->op(); link = static_cast<const BinExpr *>(link)->_right)
  {
    const BinExpr *lb = static_cast<const BinExpr *>(link);
    if (nodeEqualChecker.check(b->_left, lb->_left) || nodeEqualChecker.check(b->_left, lb->_right))
      report(link, DI_COPY_OF_EXPRESSION);
  }
}

// Purely syntactic: a variable that merely holds a constant is not reported, but an upper-case
// name is taken for one.
void CheckerVisitor::checkConstInBoolExpr(const BinExpr *b)
{
  if (effectsOnly || !isOp(b, {TO_OROR, TO_ANDAND})) return;
  auto constant = [](const Expr *e) { return isDeclOrArray(e) || e->op() == TO_LITERAL || isUpperCaseIdentifier(e); };
  if (constant(b->_left) || constant(b->_right)) report(b, DI_CONST_IN_BOOL_EXPR);
}

// Arithmetic binds tighter than a shift, so 1 << n + 1 shifts by n + 1. Writing 1 << (n + 1) puts
// a TO_PAREN node in between and passes.
void CheckerVisitor::checkShiftPriority(const BinExpr *b)
{
  if (effectsOnly || !isOp(b, {TO_USHR, TO_SHR, TO_SHL})) return;
  std::initializer_list<TreeOp> arith = {TO_MUL, TO_DIV, TO_MOD, TO_ADD, TO_SUB};
  if (isOp(b->_left, arith) || isOp(b->_right, arith)) report(b, DI_SHIFT_PRIORITY);
}

// The two tests are independent, so comparing an array with a declaration gives both reports.
void CheckerVisitor::checkCompareWithContainer(const BinExpr *b)
{
  if (effectsOnly || !isOp(b, {TO_NE, TO_EQ, TO_3CMP, TO_GE, TO_GT, TO_LE, TO_LT})) return;
  if (b->_left->op() == TO_ARRAYEXPR || b->_right->op() == TO_ARRAYEXPR) report(b, DI_CMP_WITH_CONTAINER, "array");
  if (b->_left->op() == TO_DECL_EXPR || b->_right->op() == TO_DECL_EXPR)
    report(b, DI_CMP_WITH_CONTAINER, "declaration");
}

void CheckerVisitor::checkBoolToStrangePosition(const BinExpr *b)
{
  if (effectsOnly || !isOp(b, {TO_IN, TO_INSTANCEOF})) return;
  if (b->op() == TO_IN && looksLikeBooleanExpr(maybeEval(b->_left, false))) report(b, DI_BOOL_PASSED_TO_STRANGE, "in");
  if (looksLikeBooleanExpr(maybeEval(b->_right, false))) report(b, DI_BOOL_PASSED_TO_STRANGE, operatorText(b->op()));
}

// Reports a named function stored under another name, such as a function called close stored in
// the field open. The key may be a field read, a string literal or a slot read with a string
// literal as its key; for other keys text stays null and nothing is compared.
void CheckerVisitor::checkKeyNameMismatch(const Expr *key, const Expr *value)
{
  if (effectsOnly) return;
  const SQChar *text = nullptr;
  if (key->op() == TO_GETFIELD)
    text = static_cast<const GetFieldExpr *>(key)->_fieldName;
  else if (isLiteralOf(key, LK_STRING))
    text = static_cast<const LiteralExpr *>(key)->s();
  else if (key->op() == TO_GETSLOT && isLiteralOf(static_cast<const GetSlotExpr *>(key)->_key, LK_STRING))
    text = static_cast<const LiteralExpr *>(static_cast<const GetSlotExpr *>(key)->_key)->s();
  if (!text || value->op() != TO_DECL_EXPR) return;
  const Decl *d = static_cast<const DeclExpr *>(value)->_decl;
  if (d->op() != TO_FUNCTION) return;
  const FunctionDecl *f = static_cast<const FunctionDecl *>(d);
  // Lambdas, and functions whose name starts with a parenthesis, have no written name to compare.
  if (f->_lambda || f->_name[0] == '(') return;
  // A key that is not a plain identifier, such as "on-click", could not be a function's name, so a
  // difference means nothing.
  if (!(isalpha((unsigned char)text[0]) || text[0] == '_')) return;
  for (const SQChar *p = text; *p; p++)
    if (!isalnum((unsigned char)*p) && *p != '_') return;
  if (strcmp(text, f->_name) != 0) report(value, DI_KEY_AND_FUNCTION_NAME, text, f->_name);
}

void CheckerVisitor::checkPlusString(const BinExpr *b)
{
  if (effectsOnly || !isOp(b, {TO_ADD, TO_PLUSEQ})) return;
  if (couldBeString(maybeEval(b->_left, false)) || couldBeString(maybeEval(b->_right, false)))
    report(b, DI_PLUS_STRING);
}

// Two bounds on the same expression in the same direction reduce to one: x > 5 && x > 7 is x > 7,
// and with || it is x > 5. Opposite directions form a range and are left alone.
void CheckerVisitor::checkCanBeSimplified(const BinExpr *b)
{
  if (effectsOnly || !isOp(b, {TO_OROR, TO_ANDAND})) return;
  const Expr *l = maybeEval(b->_left, false), *r = maybeEval(b->_right, false);
  std::initializer_list<TreeOp> greater = {TO_GE, TO_GT}, less = {TO_LE, TO_LT};
  bool sameWay = (isOp(l, greater) && isOp(r, greater)) || (isOp(l, less) && isOp(r, less));
  if (!sameWay) return;
  const BinExpr *lb = static_cast<const BinExpr *>(l), *rb = static_cast<const BinExpr *>(r);
  if (!nodeEqualChecker.check(lb->_left, rb->_left)) return;
  if (isConstantLike(maybeEval(lb->_right, false)) && isConstantLike(maybeEval(rb->_right, false)))
    report(b, DI_CAN_BE_SIMPLIFIED);
}

// Reports a pair of bounds, zero and an element count, that are both inclusive or both exclusive.
// x >= 0 && x < arr.len() mixes the two and passes, while x >= 0 && x <= arr.len() lets x reach
// the length and x > 0 && x < arr.len() skips index 0.
void CheckerVisitor::checkRangeCheck(const BinExpr *b)
{
  if (effectsOnly || !isOp(b, {TO_OROR, TO_ANDAND})) return;
  const Expr *l = maybeEval(b->_left, false), *r = maybeEval(b->_right, false);
  std::initializer_list<TreeOp> comparisons = {TO_3CMP, TO_GE, TO_GT, TO_LE, TO_LT};
  if (!isOp(l, comparisons) || !isOp(r, comparisons)) return;
  const BinExpr *first = static_cast<const BinExpr *>(l), *second = static_cast<const BinExpr *>(r);
  const Expr *lower, *count;
  // These are the directions the first comparison gets: other for > and >=, c for the rest. When
  // zero stands on the left the signs swap, so 0 <= x gives +1 just as x >= 0 does.
  int c, other;
  if (nodeEqualChecker.check(first->_left, second->_left))
    lower = first->_right, count = second->_right, c = -1, other = +1;
  else if (nodeEqualChecker.check(first->_right, second->_left))
    lower = first->_left, count = second->_right, c = +1, other = -1;
  else if (nodeEqualChecker.check(first->_left, second->_right))
    lower = first->_right, count = second->_left, c = -1, other = +1;
  else
    return;
  if (!isInteger(lower, 0) || !looksLikeElementCount(maybeEval(count, false))) return;
  int firstDir = isOp(first, {TO_GE, TO_GT}) ? other : c;
  int secondDir = isOp(second, {TO_GE, TO_GT}) ? +1 : -1;
  bool firstInclusive = isOp(first, {TO_GE, TO_LE}), secondInclusive = isOp(second, {TO_GE, TO_LE});
  // Traced for x >= 0 && x <= arr.len(): firstDir is +1, secondDir is -1 and both are inclusive,
  // so it is reported. With < in the second comparison secondInclusive is false and nothing is
  // said.
  if (firstDir != secondDir && firstInclusive == secondInclusive) report(b, DI_RANGE_CHECK);
}

void CheckerVisitor::visitBinExpr(BinExpr *e)
{
  // The checks read the scopes only: each operand is evaluated once for all of them.
  checkedOperands[0] = {e->_left, nullptr};
  checkedOperands[1] = {e->_right, nullptr};
  // These six do not test effectsOnly themselves, so the guard has to stay around them.
  if (!effectsOnly)
  {
    checkAndOrPriority(e);
    checkBitwiseParenBool(e);
    checkNullCoalescingPriority(e);
    checkAssignmentToItself(e);
    checkSameOperands(e);
    checkAlwaysTrueOrFalse(e);
  }
  checkDeclarationInArith(e);
  checkIntDivByZero(e);
  checkPotentiallyNullableOperands(e);
  checkBitwiseToBool(e);
  checkCompareWithBool(e);
  checkRelativeCompareWithBool(e);
  checkCopyOfExpression(e);
  checkConstInBoolExpr(e);
  checkShiftPriority(e);
  checkCompareWithContainer(e);
  checkBoolToStrangePosition(e);
  if (e->op() == TO_NEWSLOT)
  {
    checkKeyNameMismatch(e->_left, e->_right);
    checkNewGlobalSlot(e);
  }
  checkPlusString(e);
  checkUselessNullC(e);
  checkCannotBeNull(e);
  checkCanBeSimplified(e);
  checkRangeCheck(e);
  // Must be cleared before the operands are visited: a nested binary expression uses the same two
  // entries, and visiting can change the scopes the cached values were read from.
  checkedOperands[0] = checkedOperands[1] = {};

  // The range tests below rely on the compound assignments lying together in TreeOp, from
  // TO_PLUSEQ to TO_MODEQ.
  TreeOp op = e->op();
  // The right operand of these three may not run, so they do not take the plain path through
  // visitNode. This branch therefore pushes and pops the node itself.
  if (op == TO_NULLC || op == TO_OROR || op == TO_ANDAND)
  {
    pushNode(e);
    visitBinaryBranches(e->_left, e->_right, op != TO_ANDAND);
    nodeStack.pop_back();
  }
  else if (op == TO_ASSIGN || op == TO_NEWSLOT || (op >= TO_PLUSEQ && op <= TO_MODEQ))
  {
    // The stored value is read before the target is written.
    pushNode(e);
    e->_right->visit(this);
    e->_left->visit(this);
    nodeStack.pop_back();
  }
  else
    visitNode(e);
  // The scope is updated last, so that in x = x + 1 the read of x is still checked against the old
  // value.
  if (op == TO_ASSIGN)
    applyAssignmentToScope(e);
  else if (op >= TO_PLUSEQ && op <= TO_MODEQ)
    applyAssignEqToScope(e);
}

void CheckerVisitor::checkTernaryPriority(const TerExpr *t)
{
  const Expr *c = t->_condition;
  if (!isOp(c, {TO_NULLC, TO_OR, TO_AND, TO_3CMP, TO_USHR, TO_SHR, TO_SHL, TO_MUL, TO_DIV, TO_MOD, TO_ADD, TO_SUB}))
    return;
  if (c->op() == TO_AND)
  {
    const BinExpr *b = static_cast<const BinExpr *>(c);
    // Testing bits is a common condition, so flags & MASK ? a : b and x & 1 ? a : b are accepted
    // without parentheses.
    if (isUpperCaseIdentifier(b->_left) || isUpperCaseIdentifier(b->_right) || isLiteralOf(b->_right, LK_INT)) return;
  }
  report(c, DI_TERNARY_PRIORITY, treeopStr(c->op()));
}

void CheckerVisitor::checkSameValues(const TerExpr *t)
{
  if (nodeEqualChecker.check(t->_trueBranch, t->_falseBranch)) report(t, DI_OPERATOR_RETURNS_SAME_VAL);
}

// x != null ? x : null is just x. Null may stand on either side of the comparison, and x is the
// other operand; it is compared with the true branch after both are evaluated.
void CheckerVisitor::checkCanBeSimplified(const TerExpr *t)
{
  if (t->_condition->op() != TO_NE || !isLiteralOf(t->_falseBranch, LK_NULL)) return;
  const BinExpr *c = static_cast<const BinExpr *>(t->_condition);
  const Expr *x = isLiteralOf(c->_right, LK_NULL) ? c->_left : isLiteralOf(c->_left, LK_NULL) ? c->_right : nullptr;
  if (x && nodeEqualChecker.check(maybeEval(x, false), maybeEval(t->_trueBranch, false)))
    report(t, DI_CAN_BE_SIMPLIFIED);
}

// Visits each branch in its own copy of the scope, narrowed by what the condition implies there,
// then merges both outcomes back into the original scope object.
void CheckerVisitor::visitTerExpr(TerExpr *t)
{
  if (!effectsOnly)
  {
    checkTernaryPriority(t);
    checkSameValues(t);
    checkAlwaysTrueOrFalse(t->_condition);
    checkCanBeSimplified(t);
  }
  pushNode(t);
  t->_condition->visit(this);
  VarScope *scope = currentScope;
  // Copied after the condition was visited, so its effects are present in both branches.
  VarScope *holds = scope->copy(arena, false), *fails = scope->copy(arena, false);
  speculateIfConditionHeuristics(t->_condition, holds, fails, false);
  currentScope = holds;
  t->_trueBranch->visit(this);
  currentScope = fails;
  t->_falseBranch->visit(this);
  nodeStack.pop_back();
  // The copies live in the arena, so their destructors are called by hand, each after its last
  // use: fails once it is merged, holds once it is copied back.
  holds->merge(fails);
  fails->~VarScope();
  scope->copyFrom(holds);
  currentScope = scope;
  holds->~VarScope();
}

// Reports a change to a container that an enclosing foreach is walking, unless a block between the
// change and that loop ends by leaving.
void CheckerVisitor::reportModifyIfContainer(const Expr *container, const Expr *reportAt)
{
  if (effectsOnly) return;
  size_t loop = nodeStack.size();
  while (loop-- > 0)
  {
    const StackSlot &s = nodeStack[loop];
    if (s.sst == SST_NODE && s.n->op() == TO_FOREACH &&
        nodeEqualChecker.check(static_cast<const ForeachStatement *>(s.n)->_container, container))
      break;
  }
  // The search counts down and wraps to size_t(-1) when no enclosing foreach walks an equal
  // container.
  if (loop == size_t(-1)) return;
  // Goes from the innermost node out to the foreach. In foreach (k, v in t) { if (c) { delete
  // t[k]; break } } the inner block ends with break, so the iteration does not go on after the
  // change and nothing is reported.
  for (size_t i = nodeStack.size(); i-- > loop;)
  {
    const StackSlot &s = nodeStack[i];
    if (s.sst != SST_NODE || s.n->op() != TO_BLOCK) continue;
    const Block *block = static_cast<const Block *>(s.n);
    if (block->_statements.empty()) continue;
    TreeOp last = block->_statements[block->_statements.size() - 1]->op();
    if (last == TO_RETURN || last == TO_THROW || last == TO_BREAK) return;
  }
  report(reportAt, DI_MODIFIED_CONTAINER);
}

void CheckerVisitor::visitUnExpr(UnExpr *e)
{
  // Deleting t[k] changes t, so the receiver is what must be compared with the loops' containers.
  if (e->op() == TO_DELETE && e->_operand->isAccessExpr())
    reportModifyIfContainer(static_cast<const AccessExpr *>(e->_operand)->_receiver, e);
  visitNode(e);
}

// Marks an enum's constant as used. The constant is looked up under the joined name, such as
// Color.Red, once the receiver is known to be an enum.
void CheckerVisitor::checkEnumConstUsage(const GetFieldExpr *acc)
{
  SQChar buffer[64];
  const SQChar *receiver = boundNameRef(acc->_receiver, buffer, sizeof(buffer));
  if (!receiver || receiver != buffer) return; // longer names have no name here
  const ValueRef *e = readValueInScopes(receiver);
  if (!e || e->info->kind != SK_ENUM) return;
  SQChar full[128];
  snprintf(full, sizeof(full), "%s.%s", receiver, acc->_fieldName);
  if (const ValueRef *c = readValueInScopes(full)) c->info->used = true;
}

// Reports this.x inside a static class member unless the class has a static member named x.
void CheckerVisitor::checkAccessFromStatic(const GetFieldExpr *acc)
{
  if (acc->_receiver->op() != TO_ID || strcmp(static_cast<const Id *>(acc->_receiver)->_name, "this") != 0) return;
  size_t i = nodeStack.size();
  // Takes the innermost member. If that belongs to a table nested in a static method, the node
  // below it is not a class and the check ends. Index 0 is refused because the owner is read from
  // the slot below.
  while (i-- > 0 && nodeStack[i].sst != SST_TABLE_MEMBER)
    ;
  if (i == size_t(-1) || i == 0) return;
  const StackSlot &below = nodeStack[i - 1];
  if (below.sst != SST_NODE || below.n->op() != TO_CLASS || !(nodeStack[i].member->flags & TMF_STATIC)) return;
  for (const TableField &m : static_cast<const ClassDecl *>(below.n)->_members)
    if ((m.flags & TMF_STATIC) && isLiteralOf(m.key, LK_STRING) &&
        strcmp(static_cast<const LiteralExpr *>(m.key)->s(), acc->_fieldName) == 0)
      return;
  report(acc, DI_USED_FROM_STATIC, acc->_fieldName, "static member");
}

void CheckerVisitor::visitGetFieldExpr(GetFieldExpr *e)
{
  if (!effectsOnly) checkAccessNullable(e);
  // Runs under effectsOnly too, because marking a constant as used is an effect and not a report.
  checkEnumConstUsage(e);
  checkGlobalAccess(e);
  if (!effectsOnly) checkAccessFromStatic(e);
  visitNode(e);
  checkExternalField(e);
}

// Catches a comparison, in or ! used as an index, including when the key evaluates to one.
void CheckerVisitor::checkBoolIndex(const GetSlotExpr *acc)
{
  if (isOp(maybeEval(acc->_key, false), {TO_NE, TO_EQ, TO_GE, TO_GT, TO_LE, TO_LT, TO_IN, TO_NOT}))
    report(acc->_key, DI_BOOL_AS_INDEX);
}

void CheckerVisitor::visitGetSlotExpr(GetSlotExpr *e)
{
  if (!effectsOnly)
  {
    checkBoolIndex(e);
    checkNullableIndex(e);
    checkAccessNullable(e);
  }
  visitNode(e);
}

void CheckerVisitor::visitIncExpr(IncExpr *e)
{
  SQChar buffer[64];
  const SQChar *name = boundNameRef(strip(e->_argument), buffer, sizeof(buffer));
  // As in checkEnumConstUsage, a result that does not point into buffer is not taken as a name.
  ValueRef *v = name && name == buffer ? findValueInScopes(name) : nullptr;
  if (v)
  {
    if (currentInfo)
    {
      size_t len = strlen(name) + 1;
      // The name sits in a local buffer but is stored in currentInfo, so it needs a copy that
      // outlives this call; len includes the terminating zero.
      SQChar *kept = (SQChar *)arena->allocate(len);
      memcpy(kept, name, len);
      currentInfo->addModifiable(kept, v->info->ownedScopeOwner);
    }
    // After ++ or -- the earlier value no longer holds, so the known expression and the flags
    // derived from conditions are dropped.
    v->state = VS_MIXED;
    v->expression = nullptr;
    v->flagsPositive = v->flagsNegative = 0;
  }
  visitNode(e);
}

// Reports a string with a {name} placeholder that is not used as a template. The accepted uses are
// the receiver of subst, the first argument of split and the second argument of loc, judged on the
// innermost enclosing call.
void CheckerVisitor::checkForgotSubst(const LiteralExpr *l)
{
  const CallExpr *call = nullptr;
  for (size_t i = nodeStack.size(); i-- > 0 && !call;)
    if (nodeStack[i].sst == SST_NODE && nodeStack[i].n->op() == TO_CALL)
      call = static_cast<const CallExpr *>(nodeStack[i].n);
  const char *text = l->s();
  const char *open = strchr(text, '{');
  if (!open || !(isalpha((unsigned char)open[1]) || open[1] == '_')) return;
  for (const char *marker : localizationMarkers)
    if (strstr(text, marker)) return;
  // Starting at open + 2 stays inside the string because open[1] was just found to be a letter or
  // an underscore.
  if (!strchr(open + 2, '}')) return;
  if (call)
  {
    const Expr *callee = strip(call->_callee);
    if (callee->op() == TO_GETFIELD)
    {
      const GetFieldExpr *f = static_cast<const GetFieldExpr *>(callee);
      // Compares node pointers and not text, so an equal string elsewhere in the same call does
      // not excuse this one.
      if (strcmp(f->_fieldName, "subst") == 0 && strip(f->_receiver) == l) return;
      if (strcmp(f->_fieldName, "split") == 0 && !call->_arguments.empty() && strip(call->_arguments[0]) == l) return;
    }
    if (callee->op() == TO_ID && strcmp(static_cast<const Id *>(callee)->_name, "loc") == 0 &&
        call->_arguments.size() > 1 && strip(call->_arguments[1]) == l)
      return;
  }
  report(l, DI_FORGOT_SUBST);
}

void CheckerVisitor::visitLiteralExpr(LiteralExpr *l)
{
  if (!effectsOnly && l->kind() == LK_STRING) checkForgotSubst(l);
}

} // namespace SQCompilation
