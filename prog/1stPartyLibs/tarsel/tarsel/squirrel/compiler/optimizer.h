// The bytecode optimizer's entry, run on every finished function unless the optimizer is switched off.
#pragma once

#include "sqfuncstate.h"

namespace SQCompilation
{

class SQOptimizer
{
public:
  explicit SQOptimizer(SQFuncState &fs) : _fs(fs) {}
  // Improves the function's instructions in place; for now it leaves them as emitted.
  void optimize() { (void)_fs; }

private:
  SQFuncState &_fs;
};

} // namespace SQCompilation
