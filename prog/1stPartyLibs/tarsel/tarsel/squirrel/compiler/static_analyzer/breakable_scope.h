// The loop or switch whose body the checker is visiting, and the scopes its break and continue join.
#pragma once

#include <ast.h>

namespace SQCompilation
{

class CheckerVisitor;
class VarScope;

enum BreakableScopeKind
{
  BSK_LOOP = 0,
  BSK_SWITCH = 1,
};

// Installs itself as the checker's innermost record for its lifetime and puts the previous one back on every exit.
class BreakableScope
{
public:
  BreakableScope(CheckerVisitor *checker, BreakableScopeKind kind, const Statement *node, VarScope *loopScope,
                 VarScope *exitScope);
  ~BreakableScope();
  BreakableScope(const BreakableScope &) = delete;
  BreakableScope &operator=(const BreakableScope &) = delete;

  BreakableScopeKind kind;
  BreakableScope *parent;
  const Statement *node;
  VarScope *loopScope; // loops: where a continue joins; a switch: null
  VarScope *exitScope; // loops: where a break joins, null in the silent pass; a switch: null

private:
  CheckerVisitor *checker;
};

} // namespace SQCompilation
