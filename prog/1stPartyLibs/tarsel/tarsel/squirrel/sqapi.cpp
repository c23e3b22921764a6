// The embedding API: the sq_ functions through which hosts and libraries drive a VM.
#include "sqarray.h"
#include "sqclass.h"
#include "sqtable.h"
#include "squserdata.h"
#include "sqvm.h"
#include "sqapiaux.h"

#include <stdio.h>

namespace
{
// Gives hosts and native functions C-style access to a VM: opening and closing it, its hooks and
// options, and reading, pushing and changing values on its stack. Most calls take a stack index,
// reach the slot through stack_get, and check its type before use. Functions that push reserve
// room first, and the reference to a slot must not be kept across that step. Settings live either
// in the VM itself or in the shared state that threads made by sq_newthread have in common.
// Failure is reported as SQ_ERROR, with an error message set by some functions and not by others.
inline bool freezable(const SQObject &o)
{
  switch (sq_type(o))
  {
  case OT_ARRAY:
  case OT_TABLE:
  case OT_INSTANCE:
  case OT_CLASS:
  case OT_USERDATA:
    return true;
  default:
    return false;
  }
}
} // namespace

// On success *o points at the stack slot itself, not at a copy, so it holds only until the stack
// changes. On a mismatch an error is raised and *o is left as it was.
bool sq_aux_gettypedarg(HSQUIRRELVM v, SQInteger idx, SQObjectType type, SQObjectPtr **o)
{
  SQObjectPtr &slot = stack_get(v, idx);
  if (sq_type(slot) == type)
  {
    *o = &slot;
    return true;
  }
  SQObjectPtr printed(v->PrintObjVal(slot));
  // The offending value is shown in the message, cut to 50 characters so that a long string cannot
  // flood it.
  v->Raise_Error("wrong argument type, expected '%s' got '%.50s'", IdType2Name(type), _stringval(printed));
  return false;
}

// The text is built in the shared scratch pad, so a message kept there by a caller is overwritten.
SQRESULT sq_aux_invalidtype(HSQUIRRELVM v, SQObjectType type)
{
  SQChar *buf = v->_sharedstate->GetScratchPad(100);
  snprintf(buf, 100, "unexpected type %s", IdType2Name(type));
  return sq_throwerror(v, buf);
}

// Only stores the error and returns SQ_ERROR; nothing is unwound here. A native function raises
// the error by returning this result to the VM.
SQRESULT sq_throwerror(HSQUIRRELVM v, const SQChar *err)
{
  v->_lasterror = SQString::Create(v->_sharedstate, err, -1);
  return SQ_ERROR;
}

// The order matters: the allocation context comes first because both objects are allocated from
// it, the shared state is initialised before a VM is built on it, and the VM is made its root
// before its own Init runs.
HSQUIRRELVM sq_open(SQInteger initialstacksize)
{
  SQAllocContext ctx;
  sq_vm_init_alloc_context(&ctx);
  SQSharedState *ss = new (sq_vm_malloc(ctx, sizeof(SQSharedState))) SQSharedState(ctx);
  ss->Init();
  SQVM *v = new (sq_vm_malloc(ctx, sizeof(SQVM))) SQVM(ss);
  ss->_rootvm = v;
  sq_vm_assign_to_alloc_context(ctx, v);
  v->Init(nullptr, initialstacksize);
  return v;
}

// Any VM of the shared state may be passed, since the root VM is looked up from it. The whole
// shared state goes, so no thread made from it may be used afterwards.
void sq_close(HSQUIRRELVM v)
{
  SQSharedState *ss = v->_sharedstate;
  _thread(ss->_rootvm)->Finalize();
  // Copied out first, because the context is still needed after the shared state that holds it has
  // been destroyed.
  SQAllocContext ctx = ss->_allocctx;
  ss->~SQSharedState();
  sq_vm_free(ctx, ss, sizeof(SQSharedState));
  sq_vm_destroy_alloc_context(&ctx);
}

// The new thread uses the friend's shared state, so the print functions and compile options are
// common to both. The thread is left on the friend's stack.
HSQUIRRELVM sq_newthread(HSQUIRRELVM friendvm, SQInteger initialstacksize)
{
  // The pushed value is the thread's only reference: without room for it there is no thread.
  if (!friendvm->ReserveForPush()) return nullptr;
  SQSharedState *ss = friendvm->_sharedstate;
  SQVM *v = new (sq_vm_malloc(ss->_allocctx, sizeof(SQVM))) SQVM(ss);
  v->Init(friendvm, initialstacksize);
  friendvm->Push(SQObjectPtr(v));
  return v;
}

SQInteger sq_getvmstate(HSQUIRRELVM v)
{
  // Tested before the call stack, so a suspended VM reports 2 even if it still has frames.
  // Otherwise 1 means that calls are active and 0 that the VM is idle.
  if (v->_suspended) return 2;
  return v->_callstacksize != 0 ? 1 : 0;
}

namespace
{
// Null is accepted because it is how a handler or hook is cleared.
inline bool is_callable_or_null(const SQObject &o)
{
  return sq_type(o) == OT_CLOSURE || sq_type(o) == OT_NATIVECLOSURE || sq_type(o) == OT_NULL;
}
} // namespace

// Takes the handler from the top of the stack. A value of another type leaves both the old handler
// and the stack as they were, so the caller still has to pop it.
void sq_seterrorhandler(HSQUIRRELVM v)
{
  SQObjectPtr &o = v->GetUp(-1);
  if (!is_callable_or_null(o)) return;
  // Copied before the pop, because o refers to the slot that is about to go.
  v->_errorhandler = o;
  v->Pop();
}

// The result is a plain handle that holds no reference; use sq_addref to keep it beyond the next
// change of handler.
HSQOBJECT sq_geterrorhandler(HSQUIRRELVM v)
{
  return v->_errorhandler;
}

// A script hook and a native hook exclude each other: setting one clears the other, and _debughook
// tells whether either is set.
void sq_setdebughook(HSQUIRRELVM v)
{
  SQObjectPtr &o = v->GetUp(-1);
  if (!is_callable_or_null(o)) return;
  v->_debughook_closure = o;
  v->_debughook_native = nullptr;
  v->_debughook = !sq_isnull(o);
  v->Pop();
}

void sq_setnativedebughook(HSQUIRRELVM v, SQDEBUGHOOK hook)
{
  v->_debughook_native = hook;
  v->_debughook_closure.Null();
  v->_debughook = hook != nullptr;
}

// Kept in the shared state, so the change reaches all VMs that share it.
void sq_setprintfunc(HSQUIRRELVM v, SQPRINTFUNCTION printfunc, SQPRINTFUNCTION errfunc)
{
  v->_sharedstate->_printfunc = printfunc;
  v->_sharedstate->_errorfunc = errfunc;
}

SQPRINTFUNCTION sq_getprintfunc(HSQUIRRELVM v)
{
  return v->_sharedstate->_printfunc;
}

SQPRINTFUNCTION sq_geterrorfunc(HSQUIRRELVM v)
{
  return v->_sharedstate->_errorfunc;
}

void sq_setforeignptr(HSQUIRRELVM v, SQUserPointer p)
{
  v->_foreignptr = p;
}

SQUserPointer sq_getforeignptr(HSQUIRRELVM v)
{
  return v->_foreignptr;
}

void sq_setsharedforeignptr(HSQUIRRELVM v, SQUserPointer p)
{
  v->_sharedstate->_foreignptr = p;
}

SQUserPointer sq_getsharedforeignptr(HSQUIRRELVM v)
{
  return v->_sharedstate->_foreignptr;
}

void sq_setvmreleasehook(HSQUIRRELVM v, SQRELEASEHOOK hook)
{
  v->_releasehook = hook;
}

SQRELEASEHOOK sq_getvmreleasehook(HSQUIRRELVM v)
{
  return v->_releasehook;
}

void sq_setsharedreleasehook(HSQUIRRELVM v, SQRELEASEHOOK hook)
{
  v->_sharedstate->_releasehook = hook;
}

SQRELEASEHOOK sq_getsharedreleasehook(HSQUIRRELVM v)
{
  return v->_sharedstate->_releasehook;
}

// The previous function is returned, so that a caller can put it back later; the hook setters
// below do the same.
SQ_THREAD_ID_FUNC sq_set_thread_id_function(HSQUIRRELVM v, SQ_THREAD_ID_FUNC func)
{
  SQ_THREAD_ID_FUNC prev = v->_get_current_thread_id_func;
  v->_get_current_thread_id_func = func;
  return prev;
}

bool sq_canaccessfromthisthread(HSQUIRRELVM v)
{
  // Without a native call in progress or a thread id function there is nothing to compare, and
  // access is allowed.
  if (v->_nnativecalls == 0 || !v->_get_current_thread_id_func) return true;
  return v->_get_current_thread_id_func(v) == v->_current_thread;
}

SQInteger sq_limitthreadaccess(HSQUIRRELVM v, SQInteger threadid)
{
  v->_limit_thread_access = threadid;
  return 0;
}

SQ_CALL_HOOK sq_set_sq_call_hook(HSQUIRRELVM v, SQ_CALL_HOOK hook)
{
  SQ_CALL_HOOK prev = v->_sq_call_hook;
  v->_sq_call_hook = hook;
  return prev;
}

SQ_WATCHDOG_HOOK sq_set_watchdog_hook(HSQUIRRELVM v, SQ_WATCHDOG_HOOK hook)
{
  SQ_WATCHDOG_HOOK prev = v->_watchdog_hook;
  v->_watchdog_hook = hook;
  return prev;
}

void sq_kick_watchdog(HSQUIRRELVM v)
{
  if (v->_watchdog_hook) v->_watchdog_hook(v, true);
}

// Negative values count as 0. The new timeout is stored before the hook is kicked, so the hook
// already sees it. The timeout is shared, but only this VM's hook is called.
SQInteger sq_set_watchdog_timeout_msec(HSQUIRRELVM v, SQInteger ms)
{
  SQInteger prev = v->_sharedstate->_watchdogtimeout;
  v->_sharedstate->_watchdogtimeout = SQUnsignedInteger32(ms < 0 ? 0 : ms);
  sq_kick_watchdog(v);
  return prev;
}

SQ_COMPILE_LINE_HOOK sq_set_compile_line_hook(HSQUIRRELVM v, SQ_COMPILE_LINE_HOOK hook)
{
  SQ_COMPILE_LINE_HOOK prev = v->_compile_line_hook;
  v->_compile_line_hook = hook;
  return prev;
}

void sq_setcompilererrorhandler(HSQUIRRELVM v, SQCOMPILERERROR handler)
{
  v->_sharedstate->_compilererrorhandler = handler;
}

SQCOMPILERERROR sq_getcompilererrorhandler(HSQUIRRELVM v)
{
  return v->_sharedstate->_compilererrorhandler;
}

void sq_setcompilererrorexcerpts(HSQUIRRELVM v, SQBool enable)
{
  v->_sharedstate->_compilererrorexcerpts = enable != SQFalse;
}

void sq_setcompilerdiaghandler(HSQUIRRELVM v, SQ_COMPILER_DIAG_CB handler)
{
  v->_sharedstate->_compilerdiaghandler = handler;
}

void sq_notifyallexceptions(HSQUIRRELVM v, SQBool enable)
{
  v->_sharedstate->_notifyallexceptions = enable != 0;
}

void sq_lineinfo_in_expressions(HSQUIRRELVM v, SQBool enable)
{
  v->_sharedstate->_lineinfoinexpr = enable != 0;
}

void sq_enablevartrace(HSQUIRRELVM v, SQBool enable)
{
  v->_sharedstate->_vartrace = enable != 0;
}

SQBool sq_isvartracesupported()
{
  return SQFalse;
}

void sq_setcompilationoption(HSQUIRRELVM v, SQUnsignedInteger mask, bool on)
{
  SQUnsignedInteger &options = v->_sharedstate->_compileoptions;
  // Only the bits in mask change. With options 0101 and mask 0011, on gives 0111 and off gives
  // 0100.
  options = on ? (options | mask) : (options & ~mask);
}

// True when at least one bit of mask is set, not only when all are.
bool sq_checkcompilationoption(HSQUIRRELVM v, SQUnsignedInteger mask)
{
  return (v->_sharedstate->_compileoptions & mask) != 0;
}

// This switch sits in the language features, not in the compile options, so
// sq_checkcompilationoption does not see it.
void sq_forbidglobalconstrewrite(HSQUIRRELVM v, SQBool on)
{
  SQUnsignedInteger &features = v->_sharedstate->_langfeatures;
  features = on ? (features | SQ_LANG_FORBID_GLOBAL_CONST_REWRITE) : (features & ~SQ_LANG_FORBID_GLOBAL_CONST_REWRITE);
}

SQAllocContext sq_getallocctx(HSQUIRRELVM v)
{
  return v->_sharedstate->_allocctx;
}

void *sq_malloc(SQAllocContext ctx, SQUnsignedInteger size)
{
  return sq_vm_malloc(ctx, size_t(size));
}

void *sq_realloc(SQAllocContext ctx, void *p, SQUnsignedInteger oldsize, SQUnsignedInteger newsize)
{
  return sq_vm_realloc(ctx, p, size_t(oldsize), size_t(newsize));
}

void sq_free(SQAllocContext ctx, void *p, SQUnsignedInteger size)
{
  sq_vm_free(ctx, p, size_t(size));
}

SQInteger sq_collectgarbage(HSQUIRRELVM v)
{
  return v->_sharedstate->CollectGarbage(v);
}

SQRESULT sq_resurrectunreachable(HSQUIRRELVM v)
{
  v->_sharedstate->ResurrectUnreachable(v);
  return SQ_OK;
}

// Describes the function of an active call, with level 0 as the innermost. The line is the
// function's first line, not the one being run, and native frames fail with the same error as a
// level out of range.
SQRESULT sq_getfunctioninfo(HSQUIRRELVM v, SQInteger level, SQFunctionInfo *fi)
{
  if (level < 0 || level >= v->_callstacksize) return sq_throwerror(v, "the object is not a closure");
  // Frames are stored outermost first, so the level counts from the end: with 3 frames, level 0 is
  // index 2 and level 2 is index 0.
  CallInfo &ci = v->_callstack[v->_callstacksize - level - 1];
  if (sq_type(ci._closure) != OT_CLOSURE) return sq_throwerror(v, "the object is not a closure");
  SQFunctionProto *p = _closure(ci._closure)->_function;
  fi->funcid = p;
  fi->name = sq_type(p->_name) == OT_STRING ? _stringval(p->_name) : "unknown";
  fi->source = sq_type(p->_sourcename) == OT_STRING ? _stringval(p->_sourcename) : "unknown";
  fi->line = p->_lineinfos->_first_line;
  return SQ_OK;
}

SQRESULT sq_stackinfos(HSQUIRRELVM v, SQInteger level, SQStackLevelInfo *si)
{
  // No error message is set here, so a host can raise the level until the call fails in order to
  // walk the whole stack.
  if (level < 0 || level >= v->_callstacksize) return SQ_ERROR;
  CallInfo &ci = v->_callstack[v->_callstacksize - level - 1];
  // These values stay when a script function has no name or source, so callers must expect null in
  // both.
  si->funcname = nullptr;
  si->source = nullptr;
  si->line = 0;
  if (sq_type(ci._closure) == OT_CLOSURE)
  {
    SQFunctionProto *p = _closure(ci._closure)->_function;
    if (sq_type(p->_name) == OT_STRING) si->funcname = _stringval(p->_name);
    if (sq_type(p->_sourcename) == OT_STRING) si->source = _stringval(p->_sourcename);
    // A frame below the top is calling the one above it: its instruction pointer is already past the call.
    si->line = p->GetLine(level > 0 ? ci._ip - 1 : ci._ip);
  }
  else if (sq_type(ci._closure) == OT_NATIVECLOSURE)
  {
    SQNativeClosure *c = _nativeclosure(ci._closure);
    si->funcname = sq_type(c->_name) == OT_STRING ? _stringval(c->_name) : "unknown";
    si->source = "NATIVE";
    // Native code has no script line; -1 marks that.
    si->line = -1;
  }
  return SQ_OK;
}

// If the stack cannot grow, nothing is pushed, and as there is no result only sq_gettop can show
// it. The other simple push functions behave the same way.
void sq_pushnull(HSQUIRRELVM v)
{
  if (v->ReserveForPush()) v->PushNull();
}

void sq_pushstring(HSQUIRRELVM v, const SQChar *s, SQInteger len)
{
  // A null pointer with a nonzero length pushes null, and this covers -1 as well; with length 0 it
  // still pushes a string.
  if (!s && len != 0) return sq_pushnull(v);
  if (!v->ReserveForPush()) return;
  v->Push(SQObjectPtr(SQString::Create(v->_sharedstate, s ? s : "", len)));
}

void sq_pushinteger(HSQUIRRELVM v, SQInteger n)
{
  if (v->ReserveForPush()) v->Push(SQObjectPtr(n));
}

void sq_pushbool(HSQUIRRELVM v, SQBool b)
{
  if (v->ReserveForPush()) v->Push(SQObjectPtr(b != 0));
}

void sq_pushfloat(HSQUIRRELVM v, SQFloat f)
{
  if (v->ReserveForPush()) v->Push(SQObjectPtr(f));
}

void sq_pushuserpointer(HSQUIRRELVM v, SQUserPointer p)
{
  if (v->ReserveForPush()) v->Push(SQObjectPtr(p));
}

void sq_pushthread(HSQUIRRELVM v, HSQUIRRELVM thread)
{
  if (v->ReserveForPush()) v->Push(SQObjectPtr(thread));
}

void sq_push(HSQUIRRELVM v, SQInteger idx)
{
  // Room first: growing the stack moves the slot that idx names.
  if (v->ReserveForPush()) v->Push(stack_get(v, idx));
}

void sq_pushobj(HSQUIRRELVM v, const HSQOBJECT &obj)
{
  if (v->ReserveForPush()) v->Push(SQObjectPtr(obj));
}

// Copies the value: the source stack keeps its own. Room is reserved before the slot is read,
// which matters when both VMs are the same.
void sq_move(HSQUIRRELVM dest, HSQUIRRELVM src, SQInteger idx)
{
  if (dest->ReserveForPush()) dest->Push(stack_get(src, idx));
}

SQObjectType sq_gettype(HSQUIRRELVM v, SQInteger idx)
{
  return sq_type(stack_get(v, idx));
}

// Accepts integers, floats and bools. For other types it returns SQ_ERROR without a message and
// leaves *i untouched, so a caller can preset a default.
SQRESULT sq_getinteger(HSQUIRRELVM v, SQInteger idx, SQInteger *i)
{
  const SQObjectPtr &o = stack_get(v, idx);
  switch (sq_type(o))
  {
  case OT_INTEGER:
    *i = _integer(o);
    return SQ_OK;
  case OT_FLOAT:
    *i = sq_float_to_integer(_float(o));
    return SQ_OK;
  case OT_BOOL:
    *i = _integer(o) ? 1 : 0;
    return SQ_OK;
  default:
    return SQ_ERROR;
  }
}

// Integers are converted, but bools are refused, unlike in sq_getinteger.
SQRESULT sq_getfloat(HSQUIRRELVM v, SQInteger idx, SQFloat *f)
{
  const SQObjectPtr &o = stack_get(v, idx);
  switch (sq_type(o))
  {
  case OT_FLOAT:
    *f = _float(o);
    return SQ_OK;
  case OT_INTEGER:
    *f = SQFloat(_integer(o));
    return SQ_OK;
  default:
    return SQ_ERROR;
  }
}

// Accepts only a real bool; sq_tobool below applies the script's truth rules to any value.
SQRESULT sq_getbool(HSQUIRRELVM v, SQInteger idx, SQBool *b)
{
  const SQObjectPtr &o = stack_get(v, idx);
  if (sq_type(o) != OT_BOOL) return SQ_ERROR;
  *b = _integer(o) ? 1 : 0;
  return SQ_OK;
}

void sq_tobool(HSQUIRRELVM v, SQInteger idx, SQBool *b)
{
  *b = SQVM::IsFalse(stack_get(v, idx)) ? SQFalse : SQTrue;
}

// The text belongs to the string object, so the pointer must not outlive the last reference to it.
// A wrong type raises an error, unlike in the number getters above.
SQRESULT sq_getstring(HSQUIRRELVM v, SQInteger idx, const SQChar **c)
{
  SQObjectPtr *o;
  if (!sq_aux_gettypedarg(v, idx, OT_STRING, &o)) return SQ_ERROR;
  *c = _stringval(*o);
  return SQ_OK;
}

SQRESULT sq_getstringandsize(HSQUIRRELVM v, SQInteger idx, const SQChar **c, SQInteger *size)
{
  SQObjectPtr *o;
  if (!sq_aux_gettypedarg(v, idx, OT_STRING, &o)) return SQ_ERROR;
  *c = _stringval(*o);
  *size = _string(*o)->_len;
  return SQ_OK;
}

SQRESULT sq_getuserpointer(HSQUIRRELVM v, SQInteger idx, SQUserPointer *p)
{
  SQObjectPtr *o;
  if (!sq_aux_gettypedarg(v, idx, OT_USERPOINTER, &o)) return SQ_ERROR;
  *p = _userpointer(*o);
  return SQ_OK;
}

SQRESULT sq_getthread(HSQUIRRELVM v, SQInteger idx, HSQUIRRELVM *thread)
{
  SQObjectPtr *o;
  if (!sq_aux_gettypedarg(v, idx, OT_THREAD, &o)) return SQ_ERROR;
  *thread = _thread(*o);
  return SQ_OK;
}

SQRESULT sq_getuserdata(HSQUIRRELVM v, SQInteger idx, SQUserPointer *p, SQUserPointer *typetag)
{
  SQObjectPtr *o;
  if (!sq_aux_gettypedarg(v, idx, OT_USERDATA, &o)) return SQ_ERROR;
  *p = _userdata(*o)->Data();
  // typetag may be null when the caller does not need it; p may not.
  if (typetag) *typetag = _userdata(*o)->_typetag;
  return SQ_OK;
}

SQRESULT sq_getstackobj(HSQUIRRELVM v, SQInteger idx, HSQOBJECT *po)
{
  *po = static_cast<const SQObject &>(stack_get(v, idx));
  return SQ_OK;
}

// The meaning depends on the type: length for strings and arrays, used entries for tables, and
// user data bytes for user data, classes and instances. Other types set an error and return
// SQ_ERROR in place of a size.
SQInteger sq_getsize(HSQUIRRELVM v, SQInteger idx)
{
  const SQObjectPtr &o = stack_get(v, idx);
  switch (sq_type(o))
  {
  case OT_STRING:
    return _string(o)->_len;
  case OT_ARRAY:
    return _array(o)->Size();
  case OT_TABLE:
    return _table(o)->CountUsed();
  case OT_USERDATA:
    return _userdata(o)->_size;
  case OT_CLASS:
    return _class(o)->_udsize;
  case OT_INSTANCE:
    return _instance(o)->_class->_udsize;
  default:
    return sq_aux_invalidtype(v, sq_type(o));
  }
}

SQHash sq_gethash(HSQUIRRELVM v, SQInteger idx)
{
  return HashObj(stack_get(v, idx));
}

SQRESULT sq_typeof(HSQUIRRELVM v, SQInteger idx)
{
  // The value is copied off the stack, so it stays valid even if TypeOf makes the stack move.
  SQObjectPtr res, o = stack_get(v, idx);
  if (!v->TypeOf(o, res)) return SQ_ERROR;
  push(v, std::move(res));
  return SQ_OK;
}

SQRESULT sq_tostring(HSQUIRRELVM v, SQInteger idx)
{
  SQObjectPtr res, o = stack_get(v, idx);
  if (!v->ToString(o, res)) return SQ_ERROR;
  push(v, std::move(res));
  return SQ_OK;
}

// Compares the top value with the one below it, in that order, and leaves both on the stack.
SQInteger sq_cmp(HSQUIRRELVM v)
{
  SQInteger res = 0;
  SQObjectPtr top = v->GetUp(-1), below = v->GetUp(-2);
  v->ObjCmp(top, below, res);
  return res;
}

bool sq_cmpraw(HSQUIRRELVM v, const HSQOBJECT &lhs, const HSQOBJECT &rhs, SQInteger &res)
{
  return v->ObjCmp(SQObjectPtr(lhs), SQObjectPtr(rhs), res);
}

SQInteger sq_gettop(HSQUIRRELVM v)
{
  // Counted from the base of the current call, so a native function sees only its own slots.
  return v->_top - v->_stackbase;
}

// Pops down or fills up with nulls. From 5 to 3 it pops two values; from 3 to 5 the loop pushes
// two nulls.
void sq_settop(HSQUIRRELVM v, SQInteger newtop)
{
  SQInteger top = sq_gettop(v);
  if (top > newtop)
    v->Pop(top - newtop);
  else
    while (top++ < newtop) sq_pushnull(v);
}

void sq_pop(HSQUIRRELVM v, SQInteger nelemstopop)
{
  v->Pop(nelemstopop);
}

void sq_poptop(HSQUIRRELVM v)
{
  v->Pop();
}

void sq_remove(HSQUIRRELVM v, SQInteger idx)
{
  v->Remove(idx);
}

// Counts a reference held by the host, which sq_release must later balance. Types without a
// reference count need none and are skipped.
void sq_addref(HSQUIRRELVM v, HSQOBJECT *po)
{
  if (ISREFCOUNTED(sq_type(*po))) v->_sharedstate->_hostrefs.AddRef(*po);
}

SQBool sq_release(HSQUIRRELVM v, HSQOBJECT *po)
{
  if (!ISREFCOUNTED(sq_type(*po))) return SQTrue;
  return v->_sharedstate->_hostrefs.Release(*po);
}

// Only the references taken through sq_addref, whereas sq_getvmrefcount below reads the count in
// the object itself.
SQUnsignedInteger sq_getrefcount(HSQUIRRELVM v, HSQOBJECT *po)
{
  return ISREFCOUNTED(sq_type(*po)) ? v->_sharedstate->_hostrefs.GetRefCount(*po) : 0;
}

SQUnsignedInteger sq_getvmrefcount(HSQUIRRELVM, const HSQOBJECT *po)
{
  // MARK_FLAG shares the field with the count, so it is masked out of the result.
  return ISREFCOUNTED(sq_type(*po)) ? _refcounted(*po)->_uiRef & ~SQUnsignedInteger(MARK_FLAG) : 0;
}

const SQChar *sq_objtostring(const HSQOBJECT *o)
{
  return sq_type(*o) == OT_STRING ? _stringval(*o) : nullptr;
}

// Types other than integer and float give 0, which a caller cannot tell from a real zero. A bool
// gives 0 here too, while sq_getinteger converts it.
SQInteger sq_objtointeger(const HSQOBJECT *o)
{
  if (sq_type(*o) == OT_INTEGER) return _integer(*o);
  return sq_type(*o) == OT_FLOAT ? sq_float_to_integer(_float(*o)) : 0;
}

SQFloat sq_objtofloat(const HSQOBJECT *o)
{
  if (sq_type(*o) == OT_FLOAT) return _float(*o);
  return sq_type(*o) == OT_INTEGER ? SQFloat(_integer(*o)) : 0.0f;
}

SQBool sq_objtobool(const HSQOBJECT *o)
{
  return sq_type(*o) == OT_BOOL && _integer(*o) ? SQTrue : SQFalse;
}

SQUserPointer sq_objtouserpointer(const HSQOBJECT *o)
{
  return sq_type(*o) == OT_USERPOINTER ? _userpointer(*o) : nullptr;
}

const SQChar *sq_objtypestr(SQObjectType type)
{
  const SQChar *name = IdType2Name(type);
  return name ? name : "<unknown>";
}

SQRESULT sq_freeze(HSQUIRRELVM v, SQInteger idx)
{
  const SQObjectPtr &o = stack_get(v, idx);
  if (!freezable(o))
  {
    v->Raise_Error("Cannot freeze %s", IdType2Name(sq_type(o)));
    return SQ_ERROR;
  }
  // The frozen value is made before the push, as the push may move the slot that o refers to. The
  // slot at idx itself stays as it was.
  SQObjectPtr frozen = sq_frozen(o);
  push(v, std::move(frozen));
  return SQ_OK;
}

SQRESULT sq_freeze_inplace(HSQUIRRELVM v, SQInteger idx)
{
  SQObjectPtr &o = stack_get(v, idx);
  if (!freezable(o))
  {
    v->Raise_Error("Cannot freeze %s", IdType2Name(sq_type(o)));
    return SQ_ERROR;
  }
  // The flag is set on the reference in this slot, not on the object, so other references to the
  // same object can still change it.
  o._flags |= SQOBJ_FLAG_IMMUTABLE;
  return SQ_OK;
}

// For a script closure the mark goes on the function prototype and so covers all closures of that
// function; for a native closure it covers just that one.
SQRESULT sq_mark_pure_inplace(HSQUIRRELVM v, SQInteger idx)
{
  const SQObjectPtr &o = stack_get(v, idx);
  if (sq_type(o) == OT_CLOSURE)
    _closure(o)->_function->_purefunction = 1;
  else if (sq_type(o) == OT_NATIVECLOSURE)
    _nativeclosure(o)->_purefunction = 1;
  else
  {
    v->Raise_Error("Type '%s' cannot be marked as a pure function", IdType2Name(sq_type(o)));
    return SQ_ERROR;
  }
  return SQ_OK;
}

bool sq_is_pure_function(const HSQOBJECT *func)
{
  // A null pointer is allowed and counts as not pure, as does any value that is not a function.
  if (!func) return false;
  if (sq_type(*func) == OT_CLOSURE) return _closure(*func)->_function->_purefunction != 0;
  if (sq_type(*func) == OT_NATIVECLOSURE) return _nativeclosure(*func)->_purefunction != 0;
  return false;
}

bool sq_tracevar(HSQUIRRELVM v, const HSQOBJECT *container, const HSQOBJECT *key, char *buf, int bufsize)
{
  return v->GetVarTrace(SQObjectPtr(*container), SQObjectPtr(*key), buf, bufsize);
}
