// The embedding API for calls, errors, threads and compilation: calling closures, tail calls, generators,
// suspending and waking threads, the calling frame, raising errors, and the compiler and analyzer entries.
#include "sqapiaux.h"
#include "sqcompiler.h"
#include "sqfuncproto.h"

#include <sqdump.h>

namespace
{
// One interpreter run in the given mode, through the instrumented variant when the debug hook is on.
bool run(HSQUIRRELVM v, SQObjectPtr &closure, SQInteger nargs, SQInteger stackbase, SQObjectPtr &res, SQBool raiseerror,
         SQVM::ExecutionType et)
{
  // The hook flag is read once here, on entry, and picks one of two template instantiations of
  // Execute for this run.
  return v->_debughook ? v->Execute<true>(closure, nargs, stackbase, res, raiseerror, et)
                       : v->Execute<false>(closure, nargs, stackbase, res, raiseerror, et);
}
} // namespace

// Expects the callee directly below its nparams arguments. With nparams 2, GetUp(-3) is the callee
// and the arguments start at _top - 2. A finished or failed call drops the arguments but leaves
// the callee, so the caller still has to pop that; the result goes above it only when retval is
// set.
SQRESULT sq_call(HSQUIRRELVM v, SQInteger nparams, SQBool retval, SQBool raiseerror)
{
  if (v->_sq_call_hook) v->_sq_call_hook(v, nparams, retval, raiseerror);
  // The local copy holds its own reference, so the callee stays alive whatever the call does to
  // the stack slot.
  SQObjectPtr closure = v->GetUp(-(nparams + 1)), res;
  if (!v->Call(closure, nparams, v->_top - nparams, res, raiseerror))
  {
    v->Pop(nparams);
    return SQ_ERROR;
  }
  // A call that ended by suspending keeps its arguments in place, because the halted frames are
  // still on the stack.
  if (!v->_suspended) v->Pop(nparams);
  if (retval) push(v, std::move(res));
  return SQ_OK;
}

// Success is reported as SQ_TAILCALL_FLAG, not SQ_OK, so a test against SQ_OK would misread it.
// Native closures and generator functions are refused before any frame is touched.
SQRESULT sq_tailcall(HSQUIRRELVM v, SQInteger nparams)
{
  SQObjectPtr closure = v->GetUp(-(nparams + 1));
  if (sq_type(closure) != OT_CLOSURE) return sq_throwerror(v, "only closure can be tail called");
  if (_closure(closure)->_function->_bgenerator) return sq_throwerror(v, "generators cannot be tail called");
  // TailCall takes the parameters' offset from the frame's base, where Call takes an absolute
  // slot. With _top 20, _stackbase 12 and nparams 3 it is 5.
  SQInteger parambase = v->_top - nparams - v->_stackbase;
  if (!v->TailCall(_closure(closure), parambase, nparams)) return SQ_ERROR;
  return SQ_TAILCALL_FLAG;
}

// Resumes the generator on top of the stack. On success the generator stays there, with the
// yielded or returned value above it if retval is set.
SQRESULT sq_resume(HSQUIRRELVM v, SQBool retval, SQBool raiseerror)
{
  if (sq_type(v->Top()) != OT_GENERATOR) return sq_throwerror(v, "only generators can be resumed");
  // Room is secured by hand because PushNull is called directly, without the check that push
  // makes.
  if (!v->ReserveForPush()) return SQ_ERROR;
  SQObjectPtr gen = v->Top();
  v->PushNull();
  // The result slot is on the stack: the generator's frame returns into it.
  if (!run(v, gen, 0, v->_top, v->GetUp(-1), raiseerror, SQVM::EXEC_RESUME_GENERATOR)) return SQ_ERROR;
  if (!retval) v->Pop();
  return SQ_OK;
}

SQRESULT sq_suspendvm(HSQUIRRELVM v)
{
  return v->Suspend();
}

// Continues a suspended VM. The value on top, if wakeupret is set, becomes the result of the call
// that suspended; otherwise that result is null. With _stackbase 10 and _suspended_target 4 it
// lands in slot 14. A target of -1 means nobody wants the result, yet the passed value is still
// popped.
SQRESULT sq_wakeupvm(HSQUIRRELVM v, SQBool wakeupret, SQBool retval, SQBool raiseerror, SQBool throwerror)
{
  if (!v->_suspended) return sq_throwerror(v, "cannot resume a vm that is not running any code");
  SQInteger target = v->_suspended_target;
  if (wakeupret)
  {
    if (target != -1) v->GetAt(v->_stackbase + target) = v->Top();
    v->Pop();
  }
  else if (target != -1)
    v->GetAt(v->_stackbase + target).Null();
  SQObjectPtr none, res;
  // There is no closure to enter, hence the empty object and the -1 values: the resume modes carry
  // on with the frames already on the call stack.
  if (!run(v, none, -1, -1, res, raiseerror, throwerror ? SQVM::EXEC_RESUME_VM_THROW : SQVM::EXEC_RESUME_VM))
    return SQ_ERROR;
  if (retval) push(v, std::move(res));
  return SQ_OK;
}

// Makes sure nsize slots exist above the top. With _top 100 and 128 slots, a request for 20
// changes nothing, while 50 resizes to 150. The size test comes first, so inside a metamethod a
// request that already fits still succeeds.
SQRESULT sq_reservestack(HSQUIRRELVM v, SQInteger nsize)
{
  if (v->_top + nsize <= SQInteger(v->_stack.size())) return SQ_OK;
  if (v->_nmetamethodscall) return sq_throwerror(v, "cannot resize stack while in a metamethod");
  v->_stack.resize(uint32_t(v->_top + nsize));
  // Open outers point straight at stack slots, and the resize may have moved them. References
  // obtained earlier from stack_get are stale for the same reason.
  v->RelocateOuters();
  return SQ_OK;
}

// Clamps the request instead of failing: anything below twice SQ_STACK_RESERVE or above
// SQ_MAX_STACK_LIMIT becomes that bound. The present stack is not resized, and the old limit is
// returned so that it can be restored.
SQInteger sq_setstacklimit(HSQUIRRELVM v, SQInteger slots)
{
  SQInteger prev = v->_stacklimit;
  v->_stacklimit = slots < 2 * SQ_STACK_RESERVE ? 2 * SQ_STACK_RESERVE
                   : slots > SQ_MAX_STACK_LIMIT ? SQ_MAX_STACK_LIMIT
                                                : slots;
  return prev;
}

// The last call stack entry is the function now running, so the one before it is its caller: with
// 5 entries, index 3 is pushed.
SQRESULT sq_getcallee(HSQUIRRELVM v)
{
  if (v->_callstacksize < 2) return sq_throwerror(v, "no closure in the calls stack");
  push(v, v->_callstack[v->_callstacksize - 2]._closure);
  return SQ_OK;
}

// Level 0 is the current frame. Indexes run through the closure's outer values first and then its
// locals; null means there is no such frame or variable, or that the frame is native.
const SQChar *sq_getlocal(HSQUIRRELVM v, SQUnsignedInteger level, SQUnsignedInteger idx)
{
  SQUnsignedInteger nframes = SQUnsignedInteger(v->_callstacksize);
  if (level >= nframes) return nullptr;
  SQInteger stackbase = v->_stackbase;
  // Frames store their base as a distance from the previous one, so it is recovered by walking
  // down. From base 30, level 2 with distances 8 and 5 gives 17.
  for (SQUnsignedInteger i = 0; i < level; i++) stackbase -= v->_callstack[nframes - i - 1]._prevstkbase;
  CallInfo &ci = v->_callstack[nframes - level - 1];
  if (sq_type(ci._closure) != OT_CLOSURE) return nullptr;
  SQClosure *c = _closure(ci._closure);
  SQFunctionProto *func = c->_function;
  // Room is made before _valptr is read, since growing the stack can move the slot an open outer
  // points to.
  if (!v->ReserveForPush()) return nullptr;
  if (idx < SQUnsignedInteger(func->_noutervalues))
  {
    v->Push(*_outer(c->_outervalues[idx])->_valptr);
    return _stringval(func->_outervalues[idx]._name);
  }
  // With 2 outer values, idx 3 becomes local 1.
  idx -= SQUnsignedInteger(func->_noutervalues);
  // _ip has already stepped past the instruction being run, so one is taken off to ask for the
  // locals alive at that instruction.
  return func->GetLocal(v, SQUnsignedInteger(stackbase), idx, SQUnsignedInteger(ci._ip - func->_instructions - 1));
}

// Only records the top value as the error and pops it; the native function must return the
// SQ_ERROR it gets for the error to take effect.
SQRESULT sq_throwobject(HSQUIRRELVM v)
{
  v->_lasterror = v->Top();
  v->Pop();
  return SQ_ERROR;
}

void sq_throwparamtypeerror(HSQUIRRELVM v, SQInteger nparam, SQInteger typemask, SQInteger type)
{
  v->Raise_ParamTypeError(nparam, typemask, type);
}

// Reading does not clear the error. After sq_reseterror this pushes null.
void sq_getlasterror(HSQUIRRELVM v)
{
  push(v, v->_lasterror);
}

void sq_reseterror(HSQUIRRELVM v)
{
  v->_lasterror.Null();
}

// The buffer belongs to the shared state, so a later request by any VM on that state can reuse it;
// copy out what must last.
SQChar *sq_getscratchpad(HSQUIRRELVM v, SQInteger minsize)
{
  return v->_sharedstate->GetScratchPad(minsize);
}

// ---- compilation ----

namespace
{
// Pushes a closure of a compiled main function: no environment, outer values or base class.
void push_main_closure(HSQUIRRELVM v, const SQObjectPtr &proto)
{
  push(v, SQObjectPtr(SQClosure::Create(v->_sharedstate, _funcproto(proto))));
}
} // namespace

// Leaves the main closure on the stack without running it; the caller starts it with sq_call.
// Nothing is pushed on failure.
SQRESULT sq_compile(HSQUIRRELVM v, const SQChar *s, SQInteger size, const SQChar *sourcename, SQBool raiseerror,
                    const HSQOBJECT *bindings)
{
  SQObjectPtr proto;
  if (!SQCompilation::Compile(v, s, size_t(size), bindings, sourcename, proto, raiseerror != 0)) return SQ_ERROR;
  push_main_closure(v, proto);
  return SQ_OK;
}

// First half of a two-step compile. The tree can go to sq_getimports and sq_analyzeast, then to
// sq_translateasttobytecode, and is given back last through sq_releaseASTData.
SqASTData *sq_parsetoast(HSQUIRRELVM v, const SQChar *s, SQInteger size, const SQChar *sourcename,
                         SQBool preservecomments, SQBool raiseerror)
{
  return SQCompilation::ParseToAST(v, s, size_t(size), sourcename, preservecomments != 0, raiseerror != 0);
}

SQRESULT sq_translateasttobytecode(HSQUIRRELVM v, SqASTData *ast, const HSQOBJECT *bindings, const SQChar *s,
                                   SQInteger size, SQBool raiseerror)
{
  SQObjectPtr proto;
  if (!SQCompilation::TranslateASTToBytecode(v, ast, bindings, s, size_t(size), proto, raiseerror != 0))
    return SQ_ERROR;
  push_main_closure(v, proto);
  return SQ_OK;
}

void sq_analyzeast(HSQUIRRELVM v, SqASTData *ast, const HSQOBJECT *bindings, const SQChar *s, SQInteger size)
{
  SQCompilation::AnalyzeCode(v, ast, bindings, s, size_t(size));
}

void sq_checktrailingspaces(HSQUIRRELVM v, const SQChar *sourcename, const SQChar *s, SQInteger size)
{
  SQCompilation::StaticAnalyzer::checkTrailingWhitespaces(v, sourcename, s, size_t(size));
}

SQRESULT sq_getimports(HSQUIRRELVM v, SqASTData *ast, SQInteger *num, tagSQModuleImport **imports)
{
  return SQCompilation::AstGetImports(v, ast, num, imports) ? SQ_OK : SQ_ERROR;
}

void sq_freeimports(HSQUIRRELVM v, SQInteger num, tagSQModuleImport *imports)
{
  SQCompilation::AstFreeImports(v, num, imports);
}

SqASTData *sq_allocateASTData(HSQUIRRELVM v)
{
  return SQCompilation::AllocateASTData(v);
}

void sq_releaseASTData(HSQUIRRELVM v, SqASTData *ast)
{
  SQCompilation::ReleaseASTData(v, ast);
}

// The memos are reset through the function prototype, so the other closures of that function are
// affected too. Other types are ignored.
void sq_reset_static_memos(HSQUIRRELVM v, HSQOBJECT obj)
{
  if (sq_type(obj) == OT_FUNCPROTO)
    SQCompilation::ResetStaticMemos(_funcproto(obj), v->_sharedstate);
  else if (sq_type(obj) == OT_CLOSURE)
    SQCompilation::ResetStaticMemos(_closure(obj)->_function, v->_sharedstate);
}

// A closure is dumped through its prototype. A wrong type is reported as text in the stream, not
// as an error.
void sq_dumpbytecode(HSQUIRRELVM, HSQOBJECT obj, SQCompilation::OutputStream *stream, int marked)
{
  if (sq_type(obj) == OT_FUNCPROTO)
    SQCompilation::Dump(stream, _funcproto(obj), true, marked);
  else if (sq_type(obj) == OT_CLOSURE)
    SQCompilation::Dump(stream, _closure(obj)->_function, true, marked);
  else
    stream->writeString("Object is not a FunctionProto");
}

// ---- analyzer and diagnostics configuration ----

void sq_resetanalyzerconfig()
{
  SQCompilation::resetAnalyzerConfig();
}

bool sq_loadanalyzerconfig(const char *configfilename)
{
  return SQCompilation::loadAnalyzerConfigFile(configfilename);
}

bool sq_loadanalyzerconfigblk(const KeyValueFile &config)
{
  return SQCompilation::loadAnalyzerConfigFile(config);
}

bool sq_setdiagnosticstatebyname(const char *textid, bool enabled)
{
  return SQCompilation::EnableWarning(textid, enabled);
}

bool sq_setdiagnosticstatebyid(int id, bool enabled)
{
  return SQCompilation::EnableWarning(id, enabled);
}

void sq_printwarningslist(FILE *ostream)
{
  SQCompilation::PrintAllWarnings(ostream);
}

void sq_enablesyntaxwarnings(bool enabled)
{
  SQCompilation::SwitchSyntaxWarningsState(enabled);
}

void sq_checkglobalnames(HSQUIRRELVM v)
{
  SQCompilation::StaticAnalyzer::reportGlobalNamesWarnings(v);
}

void sq_mergeglobalnames(const HSQOBJECT *bindings)
{
  SQCompilation::StaticAnalyzer::mergeKnownBindings(bindings);
}
