// What a name holds at the current point of the checker's walk, and the joins of two such records.
#pragma once

#include "symbol_info.h"

namespace SQCompilation
{

enum ValueState
{
  VS_UNSET = 0,
  VS_ASSIGNED = 1,
  VS_INIT = 2,
  VS_MIXED = 3,
  VS_UNKNOWN = 4,
  VS_MAYBE_UNSET = 5,
  VS_DEFINED = 6,
};

// The property bit "null": in flagsPositive the value may be null, in flagsNegative it is known not to be.
const unsigned RT_NULL = 2;

// The join of two different states, indexed [state of the other record][state of this record]; not symmetric.
extern const int32_t mergeMatrix[7][7];

// One name's value in one scope; every record of a name shares its SymbolInfo. Lives in the checker's arena.
struct ValueRef : public ArenaObj
{
  ValueRef(SymbolInfo *info_, int32_t evalIndex_) : info(info_), evalIndex(evalIndex_) {}

  // True for every kind but a variable.
  bool isConstant() const { return info->kind != SK_VAR; }
  // Joins another record of the same symbol from a second path.
  void merge(const ValueRef *other);
  // Keeps only what both records of the same symbol know.
  void intersectValue(const ValueRef *other);

  SymbolInfo *info;
  ValueState state = VS_UNSET;
  const Expr *expression = nullptr;
  int32_t evalIndex;
  bool assigned = false;
  VarScope *lastAssigneeScope = nullptr;
  // The depth of lastAssigneeScope, kept apart: that scope may be gone when two records are joined.
  int32_t lastAssigneeDepth = -1;
  unsigned flagsPositive = 0;
  unsigned flagsNegative = 0;
  // Also bound in another level or held by a node: a level that a copy would give a new record replaces this one
  // rather than changing it in place.
  bool held = false;
  // Also in the records of another lazy copy: a level that changes it takes a copy of its own first.
  bool shared = false;
};

} // namespace SQCompilation
