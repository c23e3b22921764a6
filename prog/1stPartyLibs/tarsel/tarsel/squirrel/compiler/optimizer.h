// The bytecode optimizer: constant folding, comparisons with constants, empty-jump removal and jump threading.
#pragma once

#include "sqfuncstate.h"

namespace SQCompilation
{

class SQOptimizer
{
public:
  explicit SQOptimizer(SQFuncState &fs);
  // Improves the function's instructions in place; run once on a finished function.
  void optimize();

  void optimizeConstFolding();
  void optimizeJumpFolding();
  void optimizeEmptyJumps();
  // Keeps the first new_count of the old_count instructions at start and removes the rest.
  void cutRange(int start, int old_count, int new_count);
  // Whether a jump target or a finished local's start lies strictly inside (start, start + count).
  bool isUnsafeRange(int start, int count) const;
  bool isUnsafeJumpRange(int start, int count) const;
  bool isLocalVarInstructions(int start, int count) const;

  enum class JumpArg : uint8_t
  {
    JUMP_ARG1 = 0,
    JUMP_ARG0 = 1,
    JUMP_MEMO_FORWARD = 2,
    JUMP_MEMO_BACKWARD = 3,
  };

  struct Jump
  {
    int32_t instructionIndex;
    int32_t modifiedInstructionIndex;
    int32_t jumpTo;
    int32_t modifiedJumpTo;
    bool modified;
    JumpArg jumpArg;
  };

private:
  void collectJumps();
  void repairJumps();
  bool targetIn(int from, int to) const; // a current jump target in [from, to]
  bool localStartsAt(int pos) const;
  // Whether the load at pos writes a named local that was already alive there (so later code may read it).
  bool writesLiveLocal(int pos) const;
  // Whether value can get a literal index below 256 without breaking the table's bound.
  bool hasSmallLiteral(const SQObject &value) const;
  int foldThree(int i);
  // The steps of foldThree: the folded load of an integer or float operation, and its placement.
  bool foldIntegers(const SQInstruction &c, int64_t lv, int64_t rv, SQInstruction &res);
  bool foldFloats(const SQInstruction &c, float lv, float rv, SQInstruction &res);
  bool placeFolded(int i, const SQInstruction &res);
  bool foldTwo(int i);
  void loadInt(SQInstruction &dst, int64_t v, int target);

  sqvector<Jump> jumps;
  SQFuncState &_fs;
  bool _changed = false;
};

} // namespace SQCompilation
