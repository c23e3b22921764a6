// The embedding API: the sq_ functions through which hosts and libraries drive a VM.
#include "sqvm.h"

SQRESULT sq_throwerror(HSQUIRRELVM v, const SQChar *err)
{
  v->_lasterror = SQString::Create(v->_sharedstate, err, -1);
  return SQ_ERROR;
}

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

void sq_close(HSQUIRRELVM v)
{
  SQSharedState *ss = v->_sharedstate;
  _thread(ss->_rootvm)->Finalize();
  SQAllocContext ctx = ss->_allocctx;
  ss->~SQSharedState();
  sq_vm_free(ctx, ss, sizeof(SQSharedState));
  sq_vm_destroy_alloc_context(&ctx);
}

HSQUIRRELVM sq_newthread(HSQUIRRELVM friendvm, SQInteger initialstacksize)
{
  SQSharedState *ss = friendvm->_sharedstate;
  SQVM *v = new (sq_vm_malloc(ss->_allocctx, sizeof(SQVM))) SQVM(ss);
  v->Init(friendvm, initialstacksize);
  friendvm->Push(SQObjectPtr(v));
  return v;
}

SQInteger sq_getvmstate(HSQUIRRELVM v)
{
  if (v->_suspended) return 2;
  return v->_callstacksize != 0 ? 1 : 0;
}

namespace
{
inline bool is_callable_or_null(const SQObject &o)
{
  return sq_type(o) == OT_CLOSURE || sq_type(o) == OT_NATIVECLOSURE || sq_type(o) == OT_NULL;
}
} // namespace

void sq_seterrorhandler(HSQUIRRELVM v)
{
  SQObjectPtr &o = v->GetUp(-1);
  if (!is_callable_or_null(o)) return;
  v->_errorhandler = o;
  v->Pop();
}

HSQOBJECT sq_geterrorhandler(HSQUIRRELVM v)
{
  return v->_errorhandler;
}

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

SQ_THREAD_ID_FUNC sq_set_thread_id_function(HSQUIRRELVM v, SQ_THREAD_ID_FUNC func)
{
  SQ_THREAD_ID_FUNC prev = v->_get_current_thread_id_func;
  v->_get_current_thread_id_func = func;
  return prev;
}

bool sq_canaccessfromthisthread(HSQUIRRELVM v)
{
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
  options = on ? (options | mask) : (options & ~mask);
}

bool sq_checkcompilationoption(HSQUIRRELVM v, SQUnsignedInteger mask)
{
  return (v->_sharedstate->_compileoptions & mask) != 0;
}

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

SQRESULT sq_getfunctioninfo(HSQUIRRELVM v, SQInteger level, SQFunctionInfo *fi)
{
  if (level < 0 || level >= v->_callstacksize) return sq_throwerror(v, "the object is not a closure");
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
  if (level < 0 || level >= v->_callstacksize) return SQ_ERROR;
  CallInfo &ci = v->_callstack[v->_callstacksize - level - 1];
  si->funcname = nullptr;
  si->source = nullptr;
  si->line = 0;
  if (sq_type(ci._closure) == OT_CLOSURE)
  {
    SQFunctionProto *p = _closure(ci._closure)->_function;
    if (sq_type(p->_name) == OT_STRING) si->funcname = _stringval(p->_name);
    if (sq_type(p->_sourcename) == OT_STRING) si->source = _stringval(p->_sourcename);
    si->line = p->GetLine(ci._ip);
  }
  else if (sq_type(ci._closure) == OT_NATIVECLOSURE)
  {
    SQNativeClosure *c = _nativeclosure(ci._closure);
    si->funcname = sq_type(c->_name) == OT_STRING ? _stringval(c->_name) : "unknown";
    si->source = "NATIVE";
    si->line = -1;
  }
  return SQ_OK;
}
