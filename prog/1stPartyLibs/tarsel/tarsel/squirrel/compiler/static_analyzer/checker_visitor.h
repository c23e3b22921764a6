// The analyzer's main pass over a syntax tree: scopes, value tracking and the one reporting path.
#pragma once

#include "node_equal_checker.h"
#include "var_scope.h"

#include <compilationcontext.h>

namespace SQCompilation
{

class CheckerVisitor : public Visitor
{
public:
  explicit CheckerVisitor(SQCompilationContext &ctx_) : ctx(ctx_), arena(ctx_.arena()) {}

  // Reports diagnostic id at n's start, width end column minus start column; silent while effectsOnly is set.
  void report(const Node *n, int32_t id, ...);
  // Reports an import never used (230) at its name, with the name's length as width.
  void reportImportSlot(int line, int column, const SQChar *name);

  SQCompilationContext &ctx;
  NodeEqualChecker nodeEqualChecker;
  Arena *arena;
  bool effectsOnly = false;
};

} // namespace SQCompilation
