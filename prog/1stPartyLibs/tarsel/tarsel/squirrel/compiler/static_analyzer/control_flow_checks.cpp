// The control-flow visits: scope copies and joins of branches and loops (a silent and a reporting pass over each
// loop body), break and continue, and the checks of empty bodies, repeated conditions and cases, missed breaks,
// loop variables, unconditionally ending loops and loop variables captured by closures.
#include "analyzer_config.h"
#include "breakable_scope.h"
#include "checker_visitor.h"
#include "function_ret_type_eval.h"
#include "naming.h"
#include "tree_queries.h"

#include <string.h>
#include <vector>

namespace SQCompilation
{

// The initializer list reads the checker's current innermost record into parent before the body
// replaces it, so records form a chain from the innermost breakable statement outwards.
BreakableScope::BreakableScope(CheckerVisitor *checker_, BreakableScopeKind kind_, const Statement *node_,
                               VarScope *loopScope_, VarScope *exitScope_)
    : kind(kind_), parent(checker_->breakableScope), node(node_), loopScope(loopScope_), exitScope(exitScope_),
      checker(checker_)
{
  checker->breakableScope = this;
}

// Puts the enclosing record back. Records must therefore die in the reverse order of their
// creation, which the visits ensure by holding them as locals in a block around the body's visit.
BreakableScope::~BreakableScope()
{
  checker->breakableScope = parent;
}

namespace
{
// A branch ends when it is a terminating statement or a block with one anywhere in its own list.
bool branchTerminates(const Statement *s)
{
  if (s->op() != TO_BLOCK) return isTerminatingStatement(s);
  for (const Statement *st : static_cast<const Block *>(s)->_statements)
    if (isTerminatingStatement(st)) return true;
  return false;
}

// The empty statement a body ends with, following the last statement of blocks; null for none or an empty block.
const Statement *trailingEmptyStatement(const Statement *s)
{
  // For `{ foo(); ; }` this yields the second, empty statement, so that a report lands on the
  // stray semicolon itself and not on the whole body.
  while (s->op() == TO_BLOCK)
  {
    const Block *b = static_cast<const Block *>(s);
    if (b->_statements.empty()) return nullptr;
    s = b->_statements[b->_statements.size() - 1];
  }
  return s->op() == TO_EMPTY ? s : nullptr;
}

// Else-branches are followed through blocks holding a single statement.
const Statement *unwrapElse(Statement *s)
{
  return s ? unwrapSingleBlock(s) : nullptr;
}

// Accepts null, so callers can pass an optional operand without testing it first.
const char *idName(const Expr *e)
{
  return e && e->op() == TO_ID ? static_cast<const Id *>(e)->_name : nullptr;
}

// True just for a plain identifier with another name. A field such as `a.i`, a call or a literal
// gives false, which keeps the loop variable check quiet about them.
bool differentName(const Expr *e, const char *name)
{
  const char *n = idName(e);
  return n && strcmp(n, name) != 0;
}
} // namespace

// Condition, then-branch and else-branch each get their own copy of the entry scope, and the paths
// that go on past the statement are joined back into the entry. Without an else there is no third
// copy: the entry itself stands for the path on which the condition was false.
void CheckerVisitor::visitIfStatement(IfStatement *s)
{
  if (!effectsOnly)
  {
    checkEmptyThenBody(s);
    checkDuplicateIfConditions(s);
    checkDuplicateIfBranches(s);
    checkAlwaysTrueOrFalse(s->_condition);
  }
  checkSuspiciousFormatting(s->_thenBranch, s);
  VarScope *entry = currentScope;
  VarScope *thenScope = entry->copy(arena, false);
  VarScope *condScope = entry->copy(arena, false);
  VarScope *elseScope = s->_elseBranch ? entry->copy(arena, false) : nullptr;
  pushNode(s);
  // The condition's own effects reach neither branch nor the code after the statement.
  currentScope = condScope;
  s->_condition->visit(this);
  currentScope = entry;
  condScope->~VarScope();
  // With no else-branch, what a false condition implies is recorded in the entry and so holds for
  // the code after the statement, subject to the merge below.
  speculateIfConditionHeuristics(s->_condition, thenScope, elseScope ? elseScope : entry, false);
  currentScope = thenScope;
  s->_thenBranch->visit(this);
  if (elseScope)
  {
    currentScope = elseScope;
    s->_elseBranch->visit(this);
  }
  currentScope = entry;
  nodeStack.pop_back();
  bool thenEnds = branchTerminates(s->_thenBranch);
  if (!elseScope)
  {
    // A then-branch that ends adds nothing to the code after it. With `if (x == null) return`, the
    // entry keeps just the state of the path that skipped the return.
    if (!thenEnds) entry->merge(thenScope);
    thenScope->~VarScope();
    return;
  }
  bool elseEnds = branchTerminates(s->_elseBranch);
  // Three outcomes follow. If the then-branch goes on, its scope is taken, already joined with the
  // else scope when both go on. If just the else-branch goes on, its scope is taken. If both end,
  // nothing is taken and the entry stays as it was. In each case both copies are destroyed exactly
  // once.
  if (!thenEnds && !elseEnds) thenScope->merge(elseScope);
  // The path that is not taken goes first: the entry's copies need not be kept when the entry changes.
  VarScope *taken = thenEnds && !elseEnds ? elseScope : !thenEnds ? thenScope : nullptr;
  (taken == thenScope ? elseScope : thenScope)->~VarScope();
  if (taken)
  {
    // Replaces instead of merging, because with an else-branch one of the two branches must have
    // run and the state before the statement is no longer a possible outcome.
    entry->copyFrom(taken);
    taken->~VarScope();
  }
  else
    elseScope->~VarScope();
}

// The silent pass collects the body's effects in the loop scope, so the reporting pass sees values
// that an earlier iteration may have left. A visit that is already silent makes one pass, so
// nesting stays cheap: a statement three loops deep is visited 4 times, not 8.
void CheckerVisitor::visitWhileStatement(WhileStatement *s)
{
  checkUnterminatedLoop(s);
  if (!effectsOnly) checkEmptyWhileBody(s);
  checkSuspiciousFormatting(s->_body, s);
  s->_condition->visit(this);
  VarScope *entry = currentScope;
  VarScope *loop = entry->copy(arena, false);
  currentScope = loop;
  const bool reporting = !effectsOnly;
  effectsOnly = true;
  {
    // With a null exit scope, visitBreakStatement merges nothing during the silent pass.
    BreakableScope record(this, BSK_LOOP, s, loop, nullptr);
    s->_body->visit(this);
  }
  // Gives the flag back the value it had on entry, which matters when this loop lies inside
  // another loop's silent pass.
  effectsOnly = !reporting;
  if (reporting)
  {
    BreakableScope record(this, BSK_LOOP, s, loop, entry);
    // Inside the body the condition held, and after the loop it failed, so the two sets of facts
    // go to the loop scope and to the entry.
    speculateIfConditionHeuristics(s->_condition, loop, entry, false);
    s->_body->visit(this);
  }
  // A merge, not a replacement, since the body may run zero times.
  entry->merge(loop);
  currentScope = entry;
  loop->~VarScope();
}

// Runs the same two passes as the while loop, but visits the condition after the body and in the
// loop scope, because it is evaluated there and sees the body's effects.
void CheckerVisitor::visitDoWhileStatement(DoWhileStatement *s)
{
  checkUnterminatedLoop(s);
  VarScope *entry = currentScope;
  VarScope *loop = entry->copy(arena, false);
  currentScope = loop;
  const bool reporting = !effectsOnly;
  effectsOnly = true;
  {
    BreakableScope record(this, BSK_LOOP, s, loop, nullptr);
    s->_body->visit(this);
    s->_condition->visit(this);
  }
  effectsOnly = !reporting;
  if (reporting)
  {
    BreakableScope record(this, BSK_LOOP, s, loop, entry);
    s->_body->visit(this);
    s->_condition->visit(this);
  }
  // The body runs at least once: its effects replace the state before the loop.
  entry->copyFrom(loop);
  currentScope = entry;
  loop->~VarScope();
}

// Shared by `for` and `foreach`. The header scope holds the loop's own names and its parent is the
// outer copy. The silent pass works on a copy of the header and is merged back; the reporting pass
// then runs in the header itself. On return currentScope is the header, and the caller must
// restore its own.
void CheckerVisitor::visitLoopPassesInHeader(LoopStatement *s, VarScope *header, VarScope *outer, Expr *condition,
                                             Expr *modifier)
{
  const bool reporting = !effectsOnly;
  effectsOnly = true;
  {
    VarScope *loop = header->copy(arena, false);
    BreakableScope record(this, BSK_LOOP, s, loop, nullptr);
    currentScope = loop;
    s->_body->visit(this);
    // The modifier comes after the body, as at run time, so it sees what the body assigned.
    if (modifier) modifier->visit(this);
    // This merge must precede the reporting pass, which otherwise would check the body as if it
    // ran for the first time.
    header->merge(loop);
    loop->~VarScope();
  }
  effectsOnly = !reporting;
  currentScope = header;
  // A silent visit is done here: the header already holds the effects of one pass over the body.
  if (!reporting) return;
  BreakableScope record(this, BSK_LOOP, s, header, outer);
  if (condition) speculateIfConditionHeuristics(condition, header, outer, false);
  s->_body->visit(this);
  if (modifier) modifier->visit(this);
}

// The initializer, condition and body work on a copy of the entry with a fresh header level above
// it, so the entry keeps the state before the loop until the final merge.
void CheckerVisitor::visitForStatement(ForStatement *s)
{
  checkUnterminatedLoop(s);
  if (!effectsOnly) checkVariableMismatchForLoop(s);
  checkSuspiciousFormatting(s->_body, s);
  VarScope *entry = currentScope;
  VarScope *outer = entry->copy(arena, false);
  VarScope *header = new (arena) VarScope(outer->owner, outer);
  currentScope = header;
  if (s->_initializer) s->_initializer->visit(this);
  if (s->_condition) s->_condition->visit(this);
  visitLoopPassesInHeader(s, header, outer, s->_condition, s->_modifier);
  // Just the outer level is merged: the names declared in the header end with the loop.
  entry->merge(outer);
  // Must come before the header is destroyed, while its symbols can still be examined.
  header->checkUnusedSymbols(this);
  currentScope = entry;
  header->~VarScope();
}

// Built like the `for` visit, with the loop names declared in the header. The statement is also
// put on the node stack while its container and body are visited.
void CheckerVisitor::visitForeachStatement(ForeachStatement *s)
{
  checkUnterminatedLoop(s);
  checkNullableContainer(s);
  checkSuspiciousFormatting(s->_body, s);
  VarScope *entry = currentScope;
  VarScope *outer = entry->copy(arena, false);
  VarScope *header = new (arena) VarScope(entry->owner, outer);
  currentScope = header;
  // Either pointer may be null, as when a loop names just the value. The names start in the
  // unknown state because their contents come from the container.
  for (VarDecl *v : {s->_idx, s->_val})
    if (v) declare(v->_name, SK_FOREACH, v, VS_UNKNOWN, nullptr, false);
  pushNode(s);
  s->_container->visit(this);
  // There is no condition to draw facts from and no modifier to visit, hence the two nulls.
  visitLoopPassesInHeader(s, header, outer, nullptr, nullptr);
  nodeStack.pop_back();
  entry->merge(outer);
  header->checkUnusedSymbols(this);
  currentScope = entry;
  header->~VarScope();
}

// Each case body and the default get their own copy of the entry scope, kept in paths until all
// bodies have been visited. A switch with two cases and a default thus joins three paths.
void CheckerVisitor::visitSwitchStatement(SwitchStatement *s)
{
  if (!effectsOnly)
  {
    if (s->_cases.size() >= 2) checkDuplicateSwitchCases(s);
    checkMissedBreak(s);
  }
  s->_expr->visit(this);
  VarScope *entry = currentScope;
  List<VarScope *> paths;
  {
    // A switch record without scopes makes a `break` inside it merge nothing, while `continue`
    // walks past it to the enclosing loop.
    BreakableScope record(this, BSK_SWITCH, s, nullptr, nullptr);
    // Every body starts from the state before the switch; falling through is not modelled.
    for (const SwitchCase &c : s->_cases)
    {
      c.value->visit(this);
      paths.push_back(entry->copy(arena, false));
      currentScope = paths.back();
      c.stmt->visit(this);
    }
    if (s->_defaultCase.stmt)
    {
      paths.push_back(entry->copy(arena, false));
      currentScope = paths.back();
      s->_defaultCase.stmt->visit(this);
    }
  }
  // Joining starts after the last copy was made, so no body begins with the effects of another.
  // The entry's own state stays among the outcomes.
  for (VarScope *p : paths)
  {
    entry->merge(p);
    p->~VarScope();
  }
  currentScope = entry;
}

// The try body runs in one copy of the entry, the catch body in another below a level of its own
// that holds the exception's name.
void CheckerVisitor::visitTryStatement(TryStatement *s)
{
  VarScope *entry = currentScope;
  VarScope *tryScope = entry->copy(arena, false);
  currentScope = tryScope;
  s->_tryBody->visit(this);
  // Taken from the entry, not from tryScope: the catch body starts with the state from before the
  // try.
  VarScope *outer = entry->copy(arena, false);
  VarScope *catchScope = new (arena) VarScope(outer->owner, outer);
  currentScope = catchScope;
  declare(s->_exceptionId->_name, SK_EXCEPTION, s->_exceptionId, VS_UNKNOWN, nullptr, false);
  s->_exceptionId->visit(this); // marks the exception variable used
  s->_catchBody->visit(this);
  // Either body may be the one that finished, so both results are joined first and then replace
  // the entry. Merging outer leaves the exception variable behind.
  tryScope->merge(outer);
  catchScope->~VarScope();
  entry->copyFrom(tryScope);
  currentScope = entry;
  tryScope->~VarScope();
}

// Carries the state at the jump to the code after the loop. A `break` whose innermost record is a
// switch has no effect here, because visitSwitchStatement joins that path itself. The unbalanced
// merge is needed since the current scope may lie some block levels below the target.
void CheckerVisitor::visitBreakStatement(BreakStatement *)
{
  // No record: a tree the code generator never accepted; the jump is ignored.
  if (breakableScope && breakableScope->kind == BSK_LOOP && breakableScope->exitScope)
    breakableScope->exitScope->mergeUnbalanced(currentScope);
}

// Skips switch records, so a `continue` within a switch within a loop reaches that loop. Its state
// joins the loop scope, where the modifier or the next iteration can see it.
void CheckerVisitor::visitContinueStatement(ContinueStatement *)
{
  BreakableScope *r = breakableScope;
  while (r && r->kind != BSK_LOOP) r = r->parent;
  if (r) r->loopScope->mergeUnbalanced(currentScope);
}

void CheckerVisitor::checkEmptyThenBody(IfStatement *s)
{
  if (effectsOnly) return;
  if (const Statement *empty = trailingEmptyStatement(s->_thenBranch)) report(empty, DI_EMPTY_BODY, "then");
}

void CheckerVisitor::checkEmptyWhileBody(WhileStatement *s)
{
  if (effectsOnly) return;
  if (const Statement *empty = trailingEmptyStatement(s->_body)) report(empty, DI_EMPTY_BODY, "while");
}

// Compares this condition with each later one of its else-if chain up to the first match. Later
// pairs are found when the else-branches are visited: for conditions a, b, a, b the outer
// statement reports the second a, and the visit of the first b reports the second b.
void CheckerVisitor::checkDuplicateIfConditions(IfStatement *s)
{
  if (effectsOnly) return;
  for (const Statement *e = unwrapElse(s->_elseBranch); e && e->op() == TO_IF;)
  {
    const IfStatement *next = static_cast<const IfStatement *>(e);
    if (nodeEqualChecker.check(next->_condition, s->_condition))
    {
      report(next->_condition, DI_DUPLICATE_IF_EXPRESSION);
      return;
    }
    e = unwrapElse(next->_elseBranch);
  }
}

void CheckerVisitor::checkDuplicateIfBranches(IfStatement *s)
{
  if (effectsOnly || !s->_elseBranch) return;
  if (nodeEqualChecker.check(s->_thenBranch, s->_elseBranch)) report(s->_elseBranch, DI_THEN_AND_ELSE_EQUALS);
}

// Reports a body without braces that stands on a later line but is not indented further than its
// owner. With the owner at column 4, a body at column 4 is reported and one at column 6 is not.
void CheckerVisitor::checkSuspiciousFormatting(const Statement *body, const Statement *owner)
{
  if (effectsOnly || body->op() != TO_BLOCK) return;
  const Block *b = static_cast<const Block *>(body);
  if (b->_statements.size() != 1) return;
  const Statement *only = b->_statements[0];
  // A block at exactly the position of its one statement has no braces of its own; with braces the
  // two positions differ and the layout is plain to the reader.
  if (b->lineStart != only->lineStart || b->lineEnd != only->lineEnd || b->columnStart != only->columnStart ||
      b->columnEnd != only->columnEnd)
    return;
  if (b->lineStart == owner->lineStart || b->columnStart > owner->columnStart) return;
  // The visits call this before pushing their own node, so an `if` in the top two slots encloses
  // the owner, as in an else-if chain. Two slots are searched because another node may lie
  // between.
  size_t n = nodeStack.size();
  if (n >= 2)
    for (size_t i = n - 2; i < n; i++)
      if (nodeStack[i].sst == SST_NODE && nodeStack[i].n->op() == TO_IF) return;
  report(body, DI_SUSPICIOUS_FORMATTING);
}

// Takes the variable set by the initializer and expects it in the condition and the modifier. For
// `for (i = 0; j < 10; k++)` both `j < 10` and `k++` are reported, while `n > i` passes because
// the name may stand on the right.
void CheckerVisitor::checkVariableMismatchForLoop(ForStatement *s)
{
  if (effectsOnly || !s->_initializer) return;
  const Node *init = s->_initializer;
  const char *var = nullptr;
  if (init->op() == TO_ASSIGN)
    var = idName(static_cast<const BinExpr *>(init)->_left);
  else if (init->op() == TO_VAR)
    var = static_cast<const VarDecl *>(init)->_name;
  if (!var) return;
  // The range test relies on the order of the TreeOp values: each operation from TO_OROR to TO_SUB
  // must be a BinExpr, or the cast below is invalid. The compound assignments further down rely on
  // the same.
  if (const Expr *c = s->_condition; c && c->op() >= TO_OROR && c->op() <= TO_SUB)
  {
    const BinExpr *b = static_cast<const BinExpr *>(c);
    const char *right = idName(b->_right);
    if (differentName(b->_left, var) && !(right && strcmp(right, var) == 0)) report(c, DI_MISMATCH_LOOP_VARIABLE);
  }
  if (const Expr *m = s->_modifier)
  {
    TreeOp op = m->op();
    bool other = false;
    if (op == TO_ASSIGN || (op >= TO_PLUSEQ && op <= TO_MODEQ))
      other = differentName(static_cast<const BinExpr *>(m)->_left, var);
    else if (op == TO_INC)
      other = differentName(static_cast<const IncExpr *>(m)->_argument, var);
    if (other) report(m, DI_MISMATCH_LOOP_VARIABLE);
  }
}

// Reports a loop whose body ends unconditionally, so that it cannot repeat. A conditional
// `continue` ahead of the terminator can start another iteration, so `if (a) continue; break`
// stays quiet.
void CheckerVisitor::checkUnterminatedLoop(LoopStatement *loop)
{
  if (effectsOnly) return;
  LoopTerminatorCollector collector;
  collector.unconditional = true;
  loop->_body->visit(&collector);
  if (collector.foundTerminator && !collector.conditionalContinue)
    report(collector.terminator, DI_UNCONDITIONAL_TERMINATED_LOOP, terminatorOpToName(collector.terminator->op()));
}

void CheckerVisitor::checkDuplicateSwitchCases(SwitchStatement *s)
{
  if (effectsOnly) return;
  const ArenaVector<SwitchCase> &cases = s->_cases;
  // Each value's key once: only pairs with equal keys can be equal, and only they reach the full comparison.
  std::vector<uint64_t> keys(cases.size());
  for (size_t i = 0; i < cases.size(); i++) keys[i] = equalityKey(cases[i].value);
  // Each pair is visited once with i before j, so the report falls on the later value: for cases
  // 1, 2, 1 the pair (0, 2) reports the third.
  for (size_t j = 1; j < cases.size(); j++)
    for (size_t i = 0; i < j; i++)
      if (keys[i] == keys[j] && nodeEqualChecker.check(cases[i].value, cases[j].value))
        report(cases[j].value, DI_DUPLICATE_CASE);
}

// A case is reported when control can run from its end into a following body. Cases whose paths
// all return or throw, and those ending in `break`, are passed over.
void CheckerVisitor::checkMissedBreak(const SwitchStatement *s)
{
  if (effectsOnly) return;
  FunctionReturnTypeEvaluator evaluator(this);
  const size_t count = s->_cases.size();
  for (size_t i = 0; i < count; i++)
  {
    Statement *body = s->_cases[i].stmt;
    if (evaluator.evalStmt(body).allPathsReturn) continue;
    const Statement *last = unwrapBodyNonEmpty(body);
    if (!last || last->op() == TO_BREAK) continue;
    const Statement *at = body;
    // Descends to the innermost last statement so that the report points to where the `break` is
    // missing. A body ending in an empty block has no such place and is skipped.
    while (at && at->op() == TO_BLOCK)
    {
      const Block *b = static_cast<const Block *>(at);
      at = b->_statements.empty() ? nullptr : b->_statements[b->_statements.size() - 1];
    }
    if (!at) continue;
    // The last case has nothing to fall into unless there is a default: of three cases without
    // one, index 2 gives 3 < 3 and is not reported.
    if (i + 1 < count || s->_defaultCase.stmt) report(at, DI_MISSED_BREAK);
  }
}

void CheckerVisitor::checkForeachIteratorCapturedByClosure(const Id *id, const ValueRef *value)
{
  if (effectsOnly) return;
  const FunctionDecl *f = currentScope->owner;
  // The variable belongs to the function that reads it, so there is no capture.
  if (f == value->info->ownedScopeOwner) return;
  size_t k = nodeStack.size();
  // Searches from the top of the stack for the function's node. When it is not found, the final
  // decrement wraps k to size_t(-1), which the next test excludes.
  while (k-- > 0 && !(nodeStack[k].sst == SST_NODE && nodeStack[k].n == f))
    ;
  // A function passed directly as an argument sits below its declaration expression, which puts
  // the call two slots under it.
  if (k != size_t(-1) && k > 2 && nodeStack[k - 2].sst == SST_NODE && nodeStack[k - 2].n->op() == TO_CALL)
  {
    const CallExpr *call = static_cast<const CallExpr *>(nodeStack[k - 2].n);
    for (const Expr *arg : call->_arguments)
    {
      // Makes sure the function is an argument of this call and not part of its callee.
      if (arg->op() != TO_DECL_EXPR || static_cast<const DeclExpr *>(arg)->_decl != f) continue;
      const Expr *callee = call->_callee;
      const SQChar *name = callee->op() == TO_ID         ? static_cast<const Id *>(callee)->_name
                           : callee->op() == TO_GETFIELD ? static_cast<const GetFieldExpr *>(callee)->_fieldName
                                                         : nullptr;
      // A callee listed as running its argument in place uses the closure while the loop variable
      // still has the value of this iteration, so the capture does no harm.
      if (name && isListed(function_calls_lambda_inplace, name)) return;
      break;
    }
  }
  report(id, DI_ITERATOR_IN_LAMBDA, id->_name);
}

} // namespace SQCompilation
