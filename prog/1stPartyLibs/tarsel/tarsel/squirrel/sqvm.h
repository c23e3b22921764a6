// One thread of script execution: the value stack, call frames, open outer variables, hooks and the last error.
#pragma once

#include "sqclosure.h"
#include "sqstate.h"

// Slots kept free above the top of every entered frame.
#define SQ_STACK_RESERVE 512

// One exception trap: where the handler starts and which slot receives the error.
struct TrapRecord
{
  SQInteger _stackbase;
  SQInteger _stacksize;
  SQInstruction *_ip;
  SQInteger _extarget;
};

// One call frame.
struct CallInfo
{
  SQInstruction *_ip;
  SQObjectPtr *_literals;
  SQObjectPtr _closure;
  SQGenerator *_generator;
  SQInt32 _etraps;
  SQInt32 _prevstkbase;
  SQInt32 _prevtop;
  SQInt32 _target;
  SQInt32 _ncalls;
  SQBool _root;
};

struct SQVM : public SQCollectable
{
  explicit SQVM(SQSharedState *ss);
  ~SQVM() override;
  // Sizes the stack to stacksize + 512 slots; without a friend makes a root table and registers the base
  // library, with one copies the friend's root table, handlers and hooks. Always true.
  bool Init(SQVM *friendvm, SQInteger stacksize);
  void Release() override;
  SQObjectType GetType() override { return OT_THREAD; }
  void Mark(SQCollectable **chain) override;
  void Finalize() override;

  // Stack primitives: unchecked against the stack size; callers keep within the reserve.
  void Push(const SQObjectPtr &o) { _stack._vals[_top++] = o; }
  void Push(SQObjectPtr &&o) { _stack._vals[_top++] = std::move(o); }
  void PushNull() { _stack._vals[_top++].Null(); }
  // Popping below the bottom of the stack would corrupt memory: it stops the process in every build.
  void Pop()
  {
    if (__builtin_expect(_top <= 0, 0)) StackUnderflow(1);
    _stack._vals[--_top].Null();
  }
  void Pop(SQInteger n)
  {
    if (__builtin_expect(n > _top, 0)) StackUnderflow(n);
    for (SQInteger i = 0; i < n; i++) _stack._vals[--_top].Null();
  }
  SQObjectPtr &PopGet()
  {
    if (__builtin_expect(_top <= 0, 0)) StackUnderflow(1);
    return _stack._vals[--_top];
  }
  SQObjectPtr &Top() { return _stack._vals[_top - 1]; }
  SQObjectPtr &GetUp(SQInteger n) { return _stack._vals[_top + n]; }
  SQObjectPtr &GetAt(SQInteger n) { return _stack._vals[n]; }
  void Remove(SQInteger n);

  // Pushes a frame (or counts a tail call) with base newbase and top newtop, growing the stack to keep the
  // reserve; false inside a metamethod when fewer than 15 slots would remain.
  bool EnterFrame(SQInteger newbase, SQInteger newtop, bool tailcall);
  void LeaveFrame();
  // target becomes the open outer of stackslot, made when there is none.
  void FindOuter(SQObjectPtr &target, SQObjectPtr *stackslot);
  // Closes every open outer of stackslot and the slots above it.
  void CloseOuters(SQObjectPtr *stackslot);
  void RelocateOuters();
  SQRESULT Suspend();
  bool GetVarTrace(const SQObjectPtr &obj, const SQObjectPtr &key, char *buf, int bufsize);

  // Calls closure with nparams values from stackbase; the result goes to outres.
  bool Call(SQObjectPtr &closure, SQInteger nparams, SQInteger stackbase, SQObjectPtr &outres, SQBool raiseerror);
  void CallDebugHook(SQInteger type, SQInteger forcedline = 0);

  // Error raising: each one makes its message or value the last error.
  void Raise_Error(const SQChar *fmt, ...) __attribute__((format(printf, 2, 3)));
  void Raise_Error(const SQObjectPtr &desc);
  void Raise_IdxError(const SQObjectPtr &key);
  void Raise_CompareError(const SQObject &a, const SQObject &b);
  void Raise_ParamTypeError(SQInteger nparam, SQInteger typemask, SQInteger type);
  // A value rendered for error messages, at most 49 characters.
  SQString *PrintObjVal(const SQObject &o);

  sqvector<SQObjectPtr> _stack;
  SQInteger _top;
  SQInteger _stackbase;
  SQOuter *_openouters;
  SQObjectPtr _roottable;
  SQObjectPtr _lasterror;
  SQObjectPtr _errorhandler;
  bool _debughook;
  SQDEBUGHOOK _debughook_native;
  SQObjectPtr _debughook_closure;
  SQInteger _current_thread;
  SQ_THREAD_ID_FUNC _get_current_thread_id_func;
  SQ_COMPILE_LINE_HOOK _compile_line_hook;
  SQ_CALL_HOOK _sq_call_hook;
  SQ_WATCHDOG_HOOK _watchdog_hook;
  SQObjectPtr _temp_reg;
  CallInfo *_callstack;
  SQInteger _callstacksize;
  SQInteger _alloccallstacksize;
  sqvector<CallInfo> _callstackdata;
  sqvector<TrapRecord> _trapstack;
  CallInfo *ci;
  SQUserPointer _foreignptr;
  SQSharedState *_sharedstate;
  SQInteger _nnativecalls;
  SQInteger _nmetamethodscall;
  SQRELEASEHOOK _releasehook;
  SQBool _suspended;
  SQBool _suspended_root;
  SQInteger _suspended_target;
  SQInteger _suspended_traps;
  SQInteger _limit_thread_access;

private:
  [[noreturn]] void StackUnderflow(SQInteger n);
  bool CallNative(SQNativeClosure *nclosure, SQInteger nargs, SQInteger newbase, SQObjectPtr &retval);
};

// Runs and nested native calls on one VM stop at this depth with "Native stack overflow".
#define MAX_NATIVE_CALLS 100
