// The one-operation continuation through which a check started by native code reports its result, and its
// blocking form.
#pragma once

#include <zenmo2/zeEvent.h>

// The continuation of a check that reports to native code: called once, on any thread; value means nothing when
// ok is false.
class IScriptCall
{
public:
  virtual void callBool(bool ok, bool value) = 0;

protected:
  ~IScriptCall() = default;
};

// A continuation that makes its action blocking: start the action with it, wait on done, then read result.
class SyncScriptCall final : public IScriptCall
{
public:
  // 0 until the call arrives; then 1 (ok, true), 0 (ok, false) or 2 (failed).
  int result = 0;
  // Set (manual reset) once result is stored.
  ZeEvent done;

  void callBool(bool ok, bool value) override
  {
    result = ok ? int(value) : 2;
    done.set();
  }
};
