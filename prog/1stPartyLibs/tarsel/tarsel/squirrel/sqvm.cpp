// The VM object: construction and teardown, stack frames with their reserve, open outers, suspension and error
// raising.
#include "sqvm.h"
#include "sqclass.h"
#include "sqtable.h"

#include <debug/kor_fatal.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Only sets fields and joins the collector's chain. The value stack and the call records have no
// storage yet, so Init must run before the first push or frame.
SQVM::SQVM(SQSharedState *ss)
    : _stack(ss->_allocctx), _top(0), _stackbase(0), _openouters(nullptr), _debughook(false),
      _debughook_native(nullptr), _current_thread(-1), _get_current_thread_id_func(nullptr),
      _compile_line_hook(nullptr), _sq_call_hook(nullptr), _watchdog_hook(nullptr), _callstack(nullptr),
      _callstacksize(0), _alloccallstacksize(0), _callstackdata(nullptr), _trapstack(ss->_allocctx), ci(nullptr),
      _foreignptr(nullptr), _sharedstate(ss), _nnativecalls(0), _nmetamethodscall(0), _releasehook(nullptr),
      _suspended(SQFalse), _suspended_root(SQFalse), _suspended_target(-1), _suspended_traps(-1),
      _limit_thread_access(0), _pushoverflow(0), _stacklimit(SQ_DEFAULT_STACK_LIMIT)
{
  SQCollectable::LinkInto(ss);
}

bool SQVM::Init(SQVM *friendvm, SQInteger stacksize)
{
  // Sized before the call records and the base library are set up: pushes are unchecked and rely
  // on these slots. A stacksize of 1024 gives 1536 slots.
  _stack.resize(uint32_t(stacksize + SQ_STACK_RESERVE));
  _callstackdata.resize(4);
  _alloccallstacksize = 4;
  _callstack = &_callstackdata[0];
  _callstacksize = 0;
  _stackbase = 0;
  _top = 0;
  if (!friendvm)
  {
    _roottable = SQTable::Create(_sharedstate, 0);
    sq_base_register(this);
    return true;
  }
  // The root table is shared with the friend, not cloned, so a global set through one VM shows in
  // the other. The last error, release hook and foreign pointer are not taken over.
  _roottable = friendvm->_roottable;
  _errorhandler = friendvm->_errorhandler;
  _debughook = friendvm->_debughook;
  _debughook_native = friendvm->_debughook_native;
  _debughook_closure = friendvm->_debughook_closure;
  _compile_line_hook = friendvm->_compile_line_hook;
  _current_thread = friendvm->_current_thread;
  _get_current_thread_id_func = friendvm->_get_current_thread_id_func;
  _sq_call_hook = friendvm->_sq_call_hook;
  _watchdog_hook = friendvm->_watchdog_hook;
  _stacklimit = friendvm->_stacklimit;
  return true;
}

// Can run more than once, since the destructor calls it again: a later run finds the hooks cleared
// and the references null.
void SQVM::Finalize()
{
  if (_debughook) CallDebugHook('x');
  if (SQRELEASEHOOK hook = _releasehook)
  {
    // Cleared before the call, so a Finalize reached from inside the hook cannot run it a second
    // time.
    _releasehook = nullptr;
    hook(_foreignptr, 0);
  }
  // Must precede the clearing of the stack below: closures that captured a slot get its value
  // copied into their outer here and would otherwise see null.
  if (_openouters) CloseOuters(&_stack._vals[0]);
  _roottable.Null();
  _lasterror.Null();
  _errorhandler.Null();
  _debughook = false;
  _debughook_native = nullptr;
  _compile_line_hook = nullptr;
  _debughook_closure.Null();
  _get_current_thread_id_func = nullptr;
  _sq_call_hook = nullptr;
  _watchdog_hook = nullptr;
  _temp_reg.Null();
  for (CallInfo &c : _callstackdata) c._closure.Null();
  _callstackdata.resize(0);
  // No frame survives: a finalized VM must not point into the emptied call stack.
  _callstacksize = 0;
  ci = nullptr;
  for (SQObjectPtr &o : _stack) o.Null();
}

SQVM::~SQVM()
{
  Finalize();
  // Mark has already moved a marked VM from this chain to the collector's, so unlinking it here
  // would use the wrong list head.
  if (!IsMarked()) RemoveFromChain(&_sharedstate->_gc_chain, this);
}

void SQVM::Release()
{
  // Read first, because the members are gone once the destructor has run.
  SQAllocContext ctx = _sharedstate->_allocctx;
  this->~SQVM();
  sq_vm_free(ctx, this, sizeof(SQVM));
}

void SQVM::Mark(SQCollectable **chain)
{
  if (IsMarked()) return;
  // Set before the children are visited, so a cycle leading back to this thread ends at the test
  // above.
  _uiRef |= MARK_FLAG;
  SQSharedState::MarkObject(_lasterror, chain);
  SQSharedState::MarkObject(_errorhandler, chain);
  SQSharedState::MarkObject(_debughook_closure, chain);
  SQSharedState::MarkObject(_roottable, chain);
  SQSharedState::MarkObject(_temp_reg, chain);
  // Walks the whole stack, not just up to _top, so a reference left above the top still keeps its
  // object alive.
  for (SQObjectPtr &o : _stack) SQSharedState::MarkObject(o, chain);
  for (SQInteger i = 0; i < _callstacksize; i++) SQSharedState::MarkObject(_callstack[i]._closure, chain);
  RemoveFromChain(&_sharedstate->_gc_chain, this);
  AddToChain(chain, this);
}

void SQVM::StackUnderflow(SQInteger n)
{
  KOR_FATAL("script stack underflow: popping %d values with %d on the stack", int(n), int(_top));
  abort();
}

void SQVM::Remove(SQInteger n)
{
  // Positive n counts from 1 at the frame's base, negative n back from the top. With base 10 and
  // top 15, 2 means slot 11 and -1 means slot 14.
  n = (n >= 0) ? n + _stackbase - 1 : _top + n;
  for (SQInteger i = n; i < _top; i++) _stack._vals[i] = _stack._vals[i + 1];
  _stack._vals[_top].Null();
  _top--;
}

bool SQVM::EnterFrame(SQInteger newbase, SQInteger newtop, bool tailcall)
{
  SQInteger size = _stack.size();
  bool grow = false;
  // With 1536 slots, a newtop of 1024 still fits, while 1025 leaves fewer than 512 slots from
  // newtop on and asks for growth to at least 2049.
  if (newtop + SQ_STACK_RESERVE - 1 >= size)
  {
    // Bounds runaway recursion: without it the stack grows until memory runs out.
    if (newtop > _stacklimit)
    {
      Raise_Error("stack overflow");
      return false;
    }
    if (_nmetamethodscall == 0)
      grow = true;
    else if (newtop + 14 >= size)
    {
      // Callers of a metamethod hold addresses of stack slots: the stack cannot move under them.
      Raise_Error("stack overflow, cannot resize stack while in a metamethod, stack.size = %d, required = %d",
                  int(size), int(newtop + 15));
      return false;
    }
  }
  // A tail call reuses the current record with its saved caller distances, so newbase must equal
  // the current base or LeaveFrame would restore the wrong one.
  if (tailcall)
    ci->_ncalls++;
  else
  {
    if (_callstacksize == _alloccallstacksize)
    {
      _callstackdata.resize(uint32_t(_callstacksize * 2));
      _alloccallstacksize = _callstackdata.size();
      // The resize may move the records, so the raw pointer is taken again; ci is replaced just
      // below.
      _callstack = &_callstackdata[0];
    }
    // Saves the caller's base and top as distances, so it must run before both are overwritten.
    ci = PushFrameRecord(newbase);
  }
  _stackbase = newbase;
  _top = newtop;
  if (grow) GrowStack(newtop + 2 * SQ_STACK_RESERVE);
  return true;
}

void SQVM::GrowStack(SQInteger n)
{
  // Doubling keeps deep recursion linear: growing by a fixed step would copy the whole stack every few frames.
  SQInteger size = 2 * SQInteger(_stack.size()), cap = _stacklimit + 2 * SQ_STACK_RESERVE;
  if (size > cap) size = cap;
  // Applied after the cap, so the requested size wins even when it exceeds the cap.
  if (size < n) size = n;
  _stack.resize(uint32_t(size));
  RelocateOuters();
}

void SQVM::LeaveFrame()
{
  SQInteger last_top = _top;
  SQInteger last_stackbase = _stackbase;
  SQInteger css = --_callstacksize;
  ci->_closure.Null();
  // Undoes PushFrameRecord: a frame at base 20 with saved distances 8 and 10 returns to base 12
  // and top 22.
  _stackbase -= ci->_prevstkbase;
  _top = _stackbase + ci->_prevtop;
  ci = css ? &_callstack[css - 1] : nullptr;
  // The open-outer list is sorted highest first: a head below the frame leaves nothing to close.
  if (_openouters && _openouters->_valptr >= &_stack._vals[last_stackbase]) CloseOuters(&_stack._vals[last_stackbase]);
  NullSlotsDownToTop(last_top);
}

// The list is sorted by slot address, highest first, so the walk can stop at the first lower slot
// and insert there. Closures capturing the same open slot share one outer.
void SQVM::FindOuter(SQObjectPtr &target, SQObjectPtr *stackslot)
{
  SQOuter **pp = &_openouters;
  for (SQOuter *p; (p = *pp) != nullptr && p->_valptr >= stackslot; pp = &p->_next)
    if (p->_valptr == stackslot)
    {
      target = SQObjectPtr(p);
      return;
    }
  SQOuter *otr = SQOuter::Create(_sharedstate, stackslot);
  otr->_next = *pp;
  // The index outlives a reallocation; RelocateOuters rebuilds the address from it.
  otr->_idx = stackslot - _stack._vals;
  __ObjAddRef(otr); // the list's reference
  *pp = otr;
  target = SQObjectPtr(otr);
}

void SQVM::CloseOuters(SQObjectPtr *stackslot)
{
  for (SQOuter *p; (p = _openouters) != nullptr && p->_valptr >= stackslot;)
  {
    // The value is copied before the pointer is redirected to the outer's own storage, so readers
    // going through _valptr notice no change.
    p->_value = *p->_valptr;
    p->_valptr = &p->_value;
    // Unlinked before the list's reference is dropped, as that release may destroy p.
    _openouters = p->_next;
    __ObjRelease(p);
  }
}

void SQVM::RelocateOuters()
{
  for (SQOuter *p = _openouters; p; p = p->_next) p->_valptr = &_stack._vals[p->_idx];
}

SQRESULT SQVM::Suspend()
{
  if (_suspended) return sq_throwerror(this, "cannot suspend an already suspended vm");
  // The count must be exactly 2: one interpreter run and the native call it made. Deeper nesting
  // has native frames that cannot be suspended.
  if (_nnativecalls != 2) return sq_throwerror(this, "cannot suspend through native calls/metamethods");
  return SQ_SUSPEND_FLAG;
}

bool SQVM::GetVarTrace(const SQObjectPtr &, const SQObjectPtr &, char *buf, int bufsize)
{
  if (bufsize <= 0) return false;
  snprintf(buf, size_t(bufsize), "%s", "vartrace is disabled - use build with SQ_VAR_TRACE_ENABLED=1 option set");
  buf[bufsize - 1] = 0;
  return false;
}

bool SQVM::GrowForPush()
{
  SQInteger size = _stack.size();
  if (_nmetamethodscall == 0)
  {
    GrowStack(_top + 2 * SQ_STACK_RESERVE);
    return true;
  }
  // Callers of a metamethod hold addresses of stack slots: the push is refused instead of moving the stack.
  _pushoverflow = _top + 2;
  Raise_Error("stack overflow, cannot resize stack while in a metamethod, stack.size = %d, required = %d", int(size),
              int(_top + 2));
  return false;
}

void SQVM::Raise_Error(const SQChar *fmt, ...)
{
  // Leaves 100 bytes beyond the format's length for expanded arguments; a longer message is cut by
  // vsnprintf.
  size_t size = strlen(fmt) + 100;
  SQChar *buf = _sharedstate->GetScratchPad(SQInteger(size));
  va_list vl;
  va_start(vl, fmt);
  vsnprintf(buf, size, fmt, vl);
  va_end(vl);
  _lasterror = SQString::Create(_sharedstate, buf, -1);
}

void SQVM::Raise_Error(const SQObjectPtr &desc)
{
  _lasterror = desc;
}

SQString *SQVM::PrintObjVal(const SQObject &o)
{
  constexpr size_t LIMIT = 50;
  SQChar *buf;
  switch (sq_type(o))
  {
  case OT_STRING:
    buf = _sharedstate->GetScratchPad(LIMIT + 1);
    // A long string loses its end: one of 60 characters gives the opening quote and 48 characters,
    // without the type.
    snprintf(buf, LIMIT, "'%s' (type='%s')", _stringval(o), GetTypeName(o));
    break;
  case OT_INTEGER:
    buf = _sharedstate->GetScratchPad(LIMIT + 1);
    snprintf(buf, LIMIT, "'%ld' (type='%s')", long(_integer(o)), GetTypeName(o));
    break;
  case OT_FLOAT:
    buf = _sharedstate->GetScratchPad(LIMIT + 1);
    snprintf(buf, LIMIT, "'%.14g' (type='%s')", double(_float(o)), GetTypeName(o));
    break;
  default:
    return SQString::Create(_sharedstate, GetTypeName(o));
  }
  return SQString::Create(_sharedstate, buf);
}

void SQVM::Raise_IdxError(const SQObjectPtr &key)
{
  // Holds a reference to the rendered string until the message has been formatted.
  SQObjectPtr oval(PrintObjVal(key));
  Raise_Error("the index %.50s does not exist", _stringval(oval));
}

void SQVM::Raise_CompareError(const SQObject &a, const SQObject &b)
{
  SQObjectPtr oval1(PrintObjVal(a)), oval2(PrintObjVal(b));
  Raise_Error("comparison between %.50s and %.50s", _stringval(oval1), _stringval(oval2));
}

void SQVM::Raise_ParamTypeError(SQInteger nparam, SQInteger typemask, SQInteger type)
{
  // Every type name once: well below the buffer.
  SQChar expected[256];
  size_t len = 0;
  expected[0] = 0;
  for (int i = 0; i <= 16; i++)
  {
    // Names follow in bit order: a mask of 0x6 gives the names of types 0x2 and 0x4 joined by a
    // bar. Bits above 16 are ignored.
    if (!(typemask & (SQInteger(1) << i))) continue;
    len += size_t(
        snprintf(expected + len, sizeof(expected) - len, "%s%s", len ? "|" : "", IdType2Name(SQObjectType(1u << i))));
  }
  Raise_Error("parameter %d has an invalid type '%s' ; expected: '%s'", int(nparam), IdType2Name(SQObjectType(type)),
              expected);
}
