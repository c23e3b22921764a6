// A scope check that code leaves a VM's stack at the height it found.
#pragma once

#include <debug/kor_assert.h>
#include <squirrel.h>

class SqStackChecker
{
public:
  explicit SqStackChecker(HSQUIRRELVM v) : vm(v), prevTop(sq_gettop(v)) {}
  ~SqStackChecker() { check(0); }
  SqStackChecker(const SqStackChecker &) = delete;
  SqStackChecker &operator=(const SqStackChecker &) = delete;

  // The current top; an unbalanced stack (not the saved top plus offset) is a fatal check.
  SQInteger check(SQInteger offset)
  {
    SQInteger top = sq_gettop(vm);
    KOR_ASSERTF(sq_gettop(vm) == prevTop + offset, "Top = %d -> %d", prevTop, top);
    return top;
  }

private:
  HSQUIRRELVM vm;
  SQInteger prevTop;
};
