// Joins of value records: the state table, merge of two paths and intersection of two conditions.
#include "value_ref.h"
#include "node_equal_checker.h"
#include "var_scope.h"

#include <debug/kor_assert.h>

namespace SQCompilation
{

// Rows and columns follow the numeric values of ValueState, so a new or renumbered state must
// change the table too. The order of the indexes matters: [VS_UNKNOWN][VS_INIT] is VS_UNKNOWN, but
// [VS_INIT][VS_UNKNOWN] is VS_MIXED.
const int32_t mergeMatrix[7][7] = {
    {VS_UNSET, VS_MAYBE_UNSET, VS_MAYBE_UNSET, VS_MAYBE_UNSET, VS_MAYBE_UNSET, VS_MAYBE_UNSET, VS_MAYBE_UNSET},
    {VS_MAYBE_UNSET, VS_ASSIGNED, VS_MIXED, VS_MIXED, VS_MIXED, VS_MAYBE_UNSET, VS_MAYBE_UNSET},
    {VS_MAYBE_UNSET, VS_MIXED, VS_INIT, VS_MIXED, VS_MIXED, VS_MAYBE_UNSET, VS_MAYBE_UNSET},
    {VS_MAYBE_UNSET, VS_MIXED, VS_MIXED, VS_MIXED, VS_MIXED, VS_MAYBE_UNSET, VS_MIXED},
    {VS_MAYBE_UNSET, VS_MIXED, VS_UNKNOWN, VS_MIXED, VS_UNKNOWN, VS_MAYBE_UNSET, VS_MAYBE_UNSET},
    {VS_MAYBE_UNSET, VS_MAYBE_UNSET, VS_MAYBE_UNSET, VS_MAYBE_UNSET, VS_MAYBE_UNSET, VS_MAYBE_UNSET, VS_MAYBE_UNSET},
    {VS_MAYBE_UNSET, VS_MIXED, VS_INIT, VS_MIXED, VS_MAYBE_UNSET, VS_MAYBE_UNSET, VS_DEFINED},
};

// Both joins: assigned only when both are, and the deeper scope of the last plain assignment.
static void joinAssignee(ValueRef *v, const ValueRef *other)
{
  v->assigned = v->assigned && other->assigned;
  if (!other->lastAssigneeScope) return;
  if (!v->lastAssigneeScope || other->lastAssigneeDepth > v->lastAssigneeDepth)
  {
    v->lastAssigneeScope = other->lastAssigneeScope;
    v->lastAssigneeDepth = other->lastAssigneeDepth;
  }
}

// The assignment marks join first, since they change even when the states agree. Equal states
// never reach the table.
void ValueRef::merge(const ValueRef *other)
{
  if (info != other->info)
  {
    KOR_ASSERTF(false, "Merging values of different symbols");
    return;
  }
  joinAssignee(this, other);
  if (state == other->state)
  {
    // Two assigned paths with different expressions leave no single value, so the null flags go as
    // well. With equal expressions this record's flags stay, whatever the other one's say.
    if (info->kind == SK_VAR && !NodeEqualChecker().check(expression, other->expression))
    {
      state = VS_MIXED;
      expression = nullptr;
      flagsPositive = flagsNegative = 0;
    }
    return;
  }
  if (info->kind == SK_VAR)
  {
    expression = nullptr;
    state = ValueState(mergeMatrix[other->state][state]);
  }
  flagsPositive = flagsNegative = 0;
}

// Unlike merge, this keeps null flags that both records share even when their expressions differ:
// if both sides know x is non-null, it stays non-null although its value becomes mixed.
void ValueRef::intersectValue(const ValueRef *other)
{
  if (info != other->info)
  {
    KOR_ASSERTF(false, "Intersecting values of different symbols");
    return;
  }
  flagsPositive &= other->flagsPositive;
  flagsNegative &= other->flagsNegative;
  KOR_ASSERTF((flagsPositive & flagsNegative) == 0, "Contradictory value flags");
  joinAssignee(this, other);
  if (info->kind == SK_VAR && !NodeEqualChecker().check(expression, other->expression))
  {
    state = VS_MIXED;
    expression = nullptr;
  }
}

} // namespace SQCompilation
