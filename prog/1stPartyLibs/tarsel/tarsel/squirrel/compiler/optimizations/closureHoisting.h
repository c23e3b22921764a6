// The closure-hoisting pass over a parsed tree, run before code generation when its compile option is set.
#pragma once

#include "../ast.h"

#include <sqstate.h>

namespace SQCompilation
{

class ClosureHoistingOpt
{
public:
  ClosureHoistingOpt(SQSharedState *ss, Arena *astArena) : _sharedState(ss), _astArena(astArena) {}
  // Moves closures that capture nothing of their function outward; for now the tree stays as parsed.
  void run(RootBlock *root, const char *sourceName)
  {
    (void)root;
    (void)sourceName;
    (void)_sharedState;
    (void)_astArena;
  }

private:
  SQSharedState *_sharedState;
  Arena *_astArena;
};

} // namespace SQCompilation
