// Generators: the saved frame of a generator function between a yield and the next resume.
#pragma once

#include "sqvm.h"

struct SQGenerator : public SQCollectable
{
  enum SQGeneratorState
  {
    eRunning = 0,
    eSuspended = 1,
    eDead = 2,
  };

  // A running generator of closure with nothing saved yet.
  static SQGenerator *Create(SQSharedState *ss, SQClosure *closure);
  void Release() override;
  SQObjectType GetType() override { return OT_GENERATOR; }
  void Mark(SQCollectable **chain) override;
  void Finalize() override;

  // Moves v's current frame into the generator (slots below target and the frame's traps); v's frame stays
  // pushed for the caller to return from. False with the last error set unless the generator is running.
  bool Yield(SQVM *v, SQInteger target);
  // Pushes the saved frame on top of v's stack as v's current frame; dest is the caller's slot for the next
  // yielded value. False with the last error set when dead, running or when the frame cannot be entered.
  bool Resume(SQVM *v, SQObjectPtr &dest);
  // The frame has returned or was unwound: nothing can resume it again.
  void Kill();

  SQObjectPtr _closure;
  sqvector<SQObjectPtr> _stack;
  CallInfo _ci;
  sqvector<TrapRecord> _etraps;
  SQInt32 _state;

private:
  SQGenerator(SQSharedState *ss, SQClosure *closure);
  ~SQGenerator() override;
};
