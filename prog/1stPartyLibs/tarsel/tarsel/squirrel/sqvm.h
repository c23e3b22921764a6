// One thread of script execution: the value stack, call frames, open outer variables, hooks and the last error.
#pragma once

#include "sqclosure.h"
#include "sqstate.h"

// Slots kept free above the top of every entered frame.
#define SQ_STACK_RESERVE 512
// The default limit of a VM's value stack in slots (16 MiB of values), past which a call raises "stack overflow".
#define SQ_DEFAULT_STACK_LIMIT (SQInteger(1) << 20)
// The largest limit a host can set.
#define SQ_MAX_STACK_LIMIT (SQInteger(1) << 28)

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
  // Pops the values above slot base, highest first: scalars at the top stay where they lie, as they hold nothing
  // and nothing reads a slot above the top before writing it; from the first counted value on, Pop serves.
  void PopDownTo(SQInteger base)
  {
    if (_top <= base) return; // a lean prepared call's return leaves nothing to pop
    SQObjectPtr *p = _stack._vals + _top, *stop = _stack._vals + base;
    while (p > stop && !ISREFCOUNTED(sq_type(p[-1]))) --p;
    _top = p - _stack._vals;
    if (_top > base) Pop(_top - base);
  }
  void Pop(SQInteger n)
  {
    if (__builtin_expect(n > _top, 0)) StackUnderflow(n);
    for (SQInteger i = 0; i < n; i++)
    {
      SQObjectPtr &o = _stack._vals[--_top];
      // A scalar holds no count: it is cleared without the release check.
      if (ISREFCOUNTED(sq_type(o)))
        o.Null();
      else
        static_cast<SQObject &>(o) = SQObject{OT_NULL, 0, {nullptr}};
    }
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
  // reserve; false with "stack overflow" when newtop passes the stack limit, and inside a metamethod when fewer
  // than 15 slots would remain.
  bool EnterFrame(SQInteger newbase, SQInteger newtop, bool tailcall);
  void LeaveFrame();
  // Sets every slot from slot down to _top, both included, to null, highest first.
  void NullSlotsDownToTop(SQInteger slot)
  {
    SQObjectPtr *p = _stack._vals + slot + 1, *end = _stack._vals + _top;
    while (p > end)
    {
      if (!ISREFCOUNTED(sq_type(*--p)))
      {
        p->_type = OT_NULL;
        p->_flags = 0;
        p->_unVal.raw = 0;
        continue;
      }
      SQInteger at = p - _stack._vals;
      p->Null();
      // The release may have run code that moved the stack or its top.
      p = _stack._vals + at;
      end = _stack._vals + _top;
    }
  }
  // Drops every reference from slot down to _top, both included, highest first. Scalars stay: nothing reads a
  // slot above the top before writing it, and they hold nothing. The top is above slot 0 (a returning frame's
  // caller holds at least the callee), and slot lies at least 3 slots below the end of the stack (the reserve).
  void DropRefsDownToTop(SQInteger slot)
  {
    SQObjectPtr *p = _stack._vals + slot, *end = _stack._vals + _top;
    // Most dead slots hold scalars: four types are tested at once, upwards; reading up to three slots past slot
    // only costs a visit of the releasing loop when one of them holds a reference.
    for (const SQObjectPtr *q = end;; q += 4)
    {
      if (ISREFCOUNTED(sq_type(q[0]) | sq_type(q[1]) | sq_type(q[2]) | sq_type(q[3]))) break;
      if (q + 3 >= p) return;
    }
    for (; p >= end; p--)
    {
      if (!ISREFCOUNTED(sq_type(*p))) continue;
      SQInteger at = p - _stack._vals;
      p->Null();
      // The release may have run code that moved the stack or its top.
      p = _stack._vals + at;
      end = _stack._vals + _top;
    }
  }
  // target becomes the open outer of stackslot, made when there is none.
  void FindOuter(SQObjectPtr &target, SQObjectPtr *stackslot);
  // Closes every open outer of stackslot and the slots above it.
  void CloseOuters(SQObjectPtr *stackslot);
  void RelocateOuters();
  SQRESULT Suspend();
  bool GetVarTrace(const SQObjectPtr &obj, const SQObjectPtr &key, char *buf, int bufsize);

  // Keeps one free slot above the top for a push by the embedding API: grows the stack outside metamethods,
  // else raises the metamethod stack overflow, which fails the running native call when it returns.
  bool ReserveForPush()
  {
    if (__builtin_expect(_top + 1 < SQInteger(_stack.size()), 1)) return true;
    return GrowForPush();
  }

  enum ExecutionType
  {
    EXEC_CALL = 0,
    EXEC_RESUME_GENERATOR = 1,
    EXEC_RESUME_VM = 2,
    EXEC_RESUME_VM_THROW = 3,
    // EXEC_CALL of a closure a PreparedCall found lean, from the thread and depth it was prepared at.
    EXEC_CALL_PREPARED = 4,
  };
  // One interpreter run of closure with nargs values from stackbase; the plain and the debug instance.
  template <bool debughookPresent>
  bool Execute(SQObjectPtr &closure, SQInteger nargs, SQInteger stackbase, SQObjectPtr &outres,
               SQUnsignedInteger raiseerror, ExecutionType et = EXEC_CALL);

  // Calls any callable value with nparams values from stackbase (this first); the result goes to outres.
  bool Call(SQObjectPtr &closure, SQInteger nparams, SQInteger stackbase, SQObjectPtr &outres,
            SQUnsignedInteger raiseerror)
  {
    if (sq_type(closure) != OT_CLOSURE) return CallOther(closure, nparams, stackbase, outres, raiseerror);
    return _debughook ? Execute<true>(closure, nparams, stackbase, outres, raiseerror)
                      : Execute<false>(closure, nparams, stackbase, outres, raiseerror);
  }
  // Repeated calls of one callee from native code with one argument count (array callbacks, comparators): whether
  // the lean script entry serves the callee, and the thread check, are settled once. Other callees, and every call
  // made while a debug hook is set, take the general call.
  class PreparedCall
  {
  public:
    PreparedCall(SQVM *v, const SQObjectPtr &callee, SQInteger nargs);
    // Calls the callee with the nargs values at stackbase, which end at the top; the result goes to outres, which
    // must not lie on the value stack. The values may be popped by the call (the lean one pops them with the frame),
    // so the caller pops down to stackbase afterwards.
    bool Call(SQInteger stackbase, SQObjectPtr &outres, SQUnsignedInteger raiseerror)
    {
      if (_lean && !_v->_debughook)
        return _v->Execute<false>(_callee, _nargs, stackbase, outres, raiseerror, EXEC_CALL_PREPARED);
      return _v->Call(_callee, _nargs, stackbase, outres, raiseerror);
    }
    SQInteger NArgs() const { return _nargs; }

  private:
    SQVM *_v;
    SQObjectPtr _callee; // held, so that a callee dropped by its own calls lives on
    SQInteger _nargs;
    bool _lean;
  };
  // Binds nargs arguments at stackbase to closure's parameters and pushes its frame; the result will go to the
  // caller's slot target (-1: none). The debug instance reports the call to the debug hook.
  template <bool debughookPresent>
  bool StartCall(SQClosure *closure, SQInteger target, SQInteger nargs, SQInteger stackbase, bool tailcall);
  // Checks and calls a native closure; target -1 means the caller drops the result. tailcall comes back set
  // with the native frame still pushed; suspend when the function asked to suspend the VM.
  bool CallNative(SQNativeClosure *nclosure, SQInteger nargs, SQInteger newbase, SQObjectPtr &retval, int target,
                  bool &suspend, bool &tailcall)
  {
    return CallNativeImpl(nclosure, nargs, newbase, retval, target, target == -1, suspend, tailcall);
  }
  // Delivers slot _arg1 of the frame (null when _arg0 is 0xFF) and pops the frame; true when it was a root frame.
  template <bool debughookPresent> bool Return(SQInteger _arg0, SQInteger _arg1, SQObjectPtr &retval);
  // Replaces the current script call by a call of closure with the nparams values from slot parambase.
  bool TailCall(SQClosure *closure, SQInteger parambase, SQInteger nparams);
  // Calls a metamethod on the nparams values on top of the stack and pops them.
  bool CallMetaMethod(SQObjectPtr &closure, SQMetaMethod mm, SQInteger nparams, SQObjectPtr &outres);
  // Creation steps of the interpreter: a closure of func with its outers and defaults, a class, an instance.
  bool CLOSURE_OP(SQObjectPtr &target, SQFunctionProto *func);
  bool CLASS_OP(SQObjectPtr &target, SQInteger baseclass);
  bool CreateClassInstance(SQClass *cls, SQObjectPtr &inst, SQObjectPtr &constructor);
  // One foreach step over o1: key o2, value o3, position o4 in and out. jump: 1 an element was produced,
  // exitcode the iteration is over, 0 a generator was resumed and its frame is current.
  bool FOREACH_OP(SQObjectPtr &o1, SQObjectPtr &o2, SQObjectPtr &o3, SQObjectPtr &o4, int exitcode, int &jump);
  // The shallow copy of clone; target is unchanged when it fails.
  bool Clone(const SQObjectPtr &self, SQObjectPtr &target);

  // Member access. Get and GetImpl take a set of these flags.
  enum
  {
    GET_FLAG_RAW = 1,                // no delegates, no _get, no default methods
    GET_FLAG_NO_ERROR = 2,           // a missing member raises nothing
    GET_FLAG_NO_DEFAULT_METHODS = 4, // not in the built-in type class
    GET_FLAG_TYPE_METHODS_ONLY = 8,  // only in the built-in type class
  };
  enum GetResult
  {
    GET_FOUND = 0,
    GET_MISSING = 1,
    GET_FAILED = 2, // a metamethod raised the last error
  };
  bool Get(const SQObjectPtr &self, const SQObjectPtr &key, SQObjectPtr &dest, SQUnsignedInteger flags)
  {
    return GetImpl(self, key, dest, flags) == GET_FOUND;
  }
  GetResult GetImpl(const SQObjectPtr &self, const SQObjectPtr &key, SQObjectPtr &dest, SQUnsignedInteger flags);
  GetResult FallBackGet(const SQObjectPtr &self, const SQObjectPtr &key, SQObjectPtr &dest);
  bool InvokeDefaultDelegate(const SQObjectPtr &self, const SQObjectPtr &key, SQObjectPtr &dest);
  // The class that holds the default methods of a type, or null.
  SQClass *GetBuiltInClassForType(tagSQObjectType type);
  bool Set(const SQObjectPtr &self, const SQObjectPtr &key, const SQObjectPtr &val);
  GetResult FallBackSet(const SQObjectPtr &self, const SQObjectPtr &key, const SQObjectPtr &val);
  bool NewSlot(const SQObjectPtr &self, const SQObjectPtr &key, const SQObjectPtr &val, bool bstatic);
  bool DeleteSlot(const SQObjectPtr &self, const SQObjectPtr &key, SQObjectPtr &res);

  // Operators; each one leaves its target unchanged when it fails.
  bool ARITH_OP(SQUnsignedInteger op, SQObjectPtr &trg, const SQObjectPtr &o1, const SQObjectPtr &o2);
  bool ArithMetaMethod(SQInteger op, const SQObjectPtr &o1, const SQObjectPtr &o2, SQObjectPtr &dest);
  bool BW_OP(SQUnsignedInteger op, SQObjectPtr &trg, const SQObjectPtr &o1, const SQObjectPtr &o2);
  bool NEG_OP(SQObjectPtr &trg, const SQObjectPtr &o);
  // target = old a, a = a op incr.
  bool PLOCAL_INC(SQInteger op, SQObjectPtr &target, SQObjectPtr &a, SQObjectPtr &incr);
  // self[key] = self[key] op incr; target gets the new value, or the old one when postfix.
  bool DerefInc(SQInteger op, SQObjectPtr &target, SQObjectPtr &self, SQObjectPtr &key, SQObjectPtr &incr,
                bool postfix);
  bool StringCat(const SQObjectPtr &str, const SQObjectPtr &obj, SQObjectPtr &dest);
  bool ToString(const SQObjectPtr &o, SQObjectPtr &res);
  bool TypeOf(const SQObjectPtr &obj1, SQObjectPtr &dest);
  // Three-way comparison: res negative, 0 or positive.
  bool ObjCmp(const SQObjectPtr &o1, const SQObjectPtr &o2, SQInteger &res);
  bool ObjCmpI(const SQObjectPtr &o1, SQInteger i, SQInteger &res);
  bool ObjCmpF(const SQObjectPtr &o1, SQFloat f, SQInteger &res);
  bool CMP_OP(CmpOP op, const SQObjectPtr &o1, const SQObjectPtr &o2, SQObjectPtr &res);
  bool CMP_OP_RES(CmpOP op, const SQObjectPtr &o1, const SQObjectPtr &o2, int &res);
  bool CMP_OP_RESI(CmpOP op, const SQObjectPtr &o1, SQInteger i, int &res);
  bool CMP_OP_RESF(CmpOP op, const SQObjectPtr &o1, SQFloat f, int &res);
  // Equality of ==: floats equal when equal or unordered, numbers across types in single precision.
  static bool IsEqual(const SQObjectPtr &o1, const SQObjectPtr &o2);
  // Null, 0, false, +-0.0, NaN and a null user pointer are false.
  static bool IsFalse(const SQObject &o)
  {
    return _rawval(o) == 0 || (sq_type(o) == OT_FLOAT && !(_float(o) < 0.0f || _float(o) > 0.0f));
  }

  // Reports an error to the native debug hook ('e') and to the error handler.
  void CallErrorHandler(const SQObjectPtr &error);
  // Reports event type to the debug hook; forcedline 0 looks the line up from the current frame.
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
  // The top a refused push of the embedding API needed, 0 when none was refused in the running native call.
  SQInteger _pushoverflow;
  // The most slots a call may need the value stack to hold (sq_setstacklimit).
  SQInteger _stacklimit;

private:
  [[noreturn]] void StackUnderflow(SQInteger n);
  bool GrowForPush();
  // Grows the value stack to at least n slots, at least doubling it up to the limit, and moves the open outers.
  void GrowStack(SQInteger n);
  void CallNativeHook(SQInteger type, const SQChar *src, SQInteger line, const SQChar *name);
  // Takes the next call record, which must exist, for a frame at newbase called from the current base and top.
  CallInfo *PushFrameRecord(SQInteger newbase)
  {
    CallInfo *frame = &_callstack[_callstacksize++];
    frame->_prevstkbase = SQInt32(newbase - _stackbase);
    frame->_prevtop = SQInt32(_top - _stackbase);
    frame->_etraps = 0;
    frame->_ncalls = 1;
    frame->_generator = nullptr;
    frame->_root = SQFalse;
    return frame;
  }
  // Call of a native closure, a class or a value that cannot be called.
  bool CallOther(SQObjectPtr &closure, SQInteger nparams, SQInteger stackbase, SQObjectPtr &outres,
                 SQUnsignedInteger raiseerror);
  CallInfo *PushPlainFrame(const SQObjectPtr &callee, SQInteger newbase, SQInteger nargs);
  // The general paths of the literal-key instructions at word, out of the interpreter loop's line.
  bool SetLiteral(SQInstruction *word);
  bool GetLiteral(SQInstruction *word);
  CallInfo *PushLeanFrame(const SQObjectPtr &callee, SQInteger newbase, SQInteger newtop);
  bool CallNativeImpl(SQNativeClosure *nclosure, SQInteger nargs, SQInteger newbase, SQObjectPtr &retval, int target,
                      bool discarded, bool &suspend, bool &tailcall);
};

// A float truncated toward zero; outside the integer range (NaN included) the smallest integer.
inline SQInteger sq_float_to_integer(SQFloat f)
{
  return (f > -9223372036854775808.0f && f < 9223372036854775808.0f) ? SQInteger(f) : INT64_MIN;
}

#define sq_isnumeric(o) ((sq_type(o) & SQOBJECT_NUMERIC) != 0)
// An integer or float value as an integer (floats truncated).
inline SQInteger sq_tointeger(const SQObject &o)
{
  return sq_type(o) == OT_FLOAT ? sq_float_to_integer(_float(o)) : _integer(o);
}
// An integer, float or null value as a float (null is 0.0).
inline SQFloat sq_tofloat(const SQObject &o)
{
  return sq_type(o) == OT_INTEGER ? SQFloat(_integer(o)) : _float(o);
}

// Whether a value of type passes a type mask: a shared raw type bit, or bit 0x1 for null.
inline bool sq_typemask_accepts(SQUnsignedInteger32 mask, SQObjectType type)
{
  return type == OT_NULL ? (mask & _RT_NULL) != 0 : (_RAW_TYPE(type) & mask) != 0;
}

// Runs and nested native calls on one VM stop at this depth with "Native stack overflow".
#define MAX_NATIVE_CALLS 100
