// The call sequence: calls from native code, parameter binding of script calls, native calls and their checks,
// frame returns, tail calls, metamethod calls, the creation steps of closures, classes and instances, and the
// dispatch of errors and events to the error handler and the debug hook.
#include "sqarray.h"
#include "sqclass.h"
#include "sqgenerator.h"
#include "sqvm.h"

#include <exception>

// Writes the type names a mask admits as text into buffer; the callers below pass a local array of
// 160 characters and its size, and use the text in error messages.
void sq_stringify_type_mask(char *buffer, int size, unsigned mask);

namespace
{
// The returned pointer is borrowed from the string object, so it is good only while that string
// lives. A name that is not a string, such as null, yields the fallback, which the hook code
// passes as nullptr.
const SQChar *name_or(const SQObjectPtr &name, const SQChar *fallback)
{
  return sq_type(name) == OT_STRING ? _stringval(name) : fallback;
}

// Gives 0 for a function without line information, so the error messages need no special case.
SQInteger base_line(const SQFunctionProto *func)
{
  return func->_nlineinfos ? SQInteger(func->_lineinfos->_first_line) : 0;
}
} // namespace

// Prepares the arguments in place at stackbase, then enters the frame. Count and type checks come
// before EnterFrame, so a failed check returns false with the caller's frame still current. A
// target of -1 means that no slot receives the result. The args pointer is used only before
// EnterFrame, which may have to resize the stack.
template <bool debughookPresent>
bool SQVM::StartCall(SQClosure *closure, SQInteger target, SQInteger nargs, SQInteger stackbase, bool tailcall)
{
  SQFunctionProto *func = closure->_function;
  SQInteger paramssize = func->_nparameters;
  SQInteger newtop = stackbase + func->_stacksize;
  SQObjectPtr *args = &_stack._vals[stackbase];
  SQInteger nchecked = nargs;
  if (!func->_varparams)
  {
    if (nargs != paramssize)
    {
      SQInteger ndef = func->_ndefaultparams, missing = paramssize - nargs;
      if (ndef == 0 || nargs > paramssize || missing > ndef)
      {
        Raise_Error("wrong number of parameters passed to '%s' %s:%d (%d passed, %d required)",
                    name_or(func->_name, "unknown"), name_or(func->_sourcename, "unknown"), int(base_line(func)),
                    int(nargs), int(paramssize));
        return false;
      }
      // The defaults belong to the last parameters, so the missing ones come from the end of the
      // list. With 4 parameters, 2 defaults and 3 arguments, missing is 1 and args[3] takes
      // _defaultparams[1]; with 2 arguments, args[2] and args[3] take defaults 0 and 1.
      for (SQInteger k = 0; k < missing; k++) args[nargs + k] = closure->_defaultparams[ndef - missing + k];
      nchecked = paramssize;
    }
  }
  else
  {
    // The last declared parameter collects the extra arguments. With paramssize 3 and 5 arguments,
    // fixed is 2: args[2] to args[4] move into a 3-element array, which then becomes args[2]. When
    // nargs equals fixed the array is empty.
    SQInteger fixed = paramssize - 1;
    if (nargs < fixed)
    {
      Raise_Error("wrong number of parameters passed to '%s' %s:%d (%d passed, at least %d required)",
                  name_or(func->_name, "unknown"), name_or(func->_sourcename, "unknown"), int(base_line(func)),
                  int(nargs), int(fixed));
      return false;
    }
    SQInteger nvargs = nargs - fixed;
    SQObjectPtr varargs(SQArray::Create(_sharedstate, nvargs));
    // The mask of the last parameter describes the single extra arguments, not the array that
    // holds them.
    SQUnsignedInteger32 mask = func->_param_type_masks[fixed];
    for (SQInteger i = 0; i < nvargs; i++)
    {
      SQObjectPtr &arg = args[fixed + i];
      if (!sq_typemask_accepts(mask, sq_type(arg)))
      {
        Raise_ParamTypeError(fixed + i, mask, sq_type(arg));
        return false;
      }
      _array(varargs)->_values[uint32_t(i)] = std::move(arg);
    }
    args[fixed] = std::move(varargs);
    // Stops the loop below before the slot that now holds the array, whose elements have been
    // tested already.
    nchecked = fixed;
  }
  const SQUnsignedInteger32 *masks = func->_param_type_masks;
  // Starts at 1 because slot 0 holds the call's environment object, which is not tested here.
  // Defaults filled in above are tested like passed arguments.
  for (SQInteger i = 1; i < nchecked; i++)
    if (!sq_typemask_accepts(masks[i], sq_type(args[i])))
    {
      Raise_ParamTypeError(i, masks[i], sq_type(args[i]));
      return false;
    }
  // A bound environment replaces whatever the caller put in slot 0.
  if (closure->_env) args[0] = closure->_env->_obj;
  if (!EnterFrame(stackbase, newtop, tailcall)) return false;
  // The closure and instruction pointer must be set before the 'c' event, since CallDebugHook
  // reads both to find the function's name and line.
  ci->_closure = closure;
  ci->_ip = func->_instructions;
  ci->_literals = func->_literals;
  ci->_target = SQInt32(target);
  if (debughookPresent && _debughook) CallDebugHook('c');
  if (func->_bgenerator)
  {
    // The caller receives a generator that holds the entered frame, suspended before its first instruction.
    SQObjectPtr gen(SQGenerator::Create(_sharedstate, closure));
    if (!_generator(gen)->Yield(this, func->_stacksize)) return false;
    SQObjectPtr dropped;
    // Leaves the frame and reports the return to the hook. Whatever it copies to the target is
    // overwritten by the next line, which runs with _stackbase back at the caller's frame.
    Return<debughookPresent>(1, target, dropped);
    if (target != -1) _stack._vals[_stackbase + target] = gen;
  }
  return true;
}

template bool SQVM::StartCall<false>(SQClosure *, SQInteger, SQInteger, SQInteger, bool);
template bool SQVM::StartCall<true>(SQClosure *, SQInteger, SQInteger, SQInteger, bool);

// Returns false on error. On success retval holds the result, except with tailcall set: then the
// frame is left in place and retval is untouched. The suspend and tailcall flags are written only
// after the function has run, so they carry no meaning after an earlier failure.
bool SQVM::CallNativeImpl(SQNativeClosure *nclosure, SQInteger nargs, SQInteger newbase, SQObjectPtr &retval,
                          int target, bool discarded, bool &suspend, bool &tailcall)
{
  if (_nnativecalls + 1 > MAX_NATIVE_CALLS)
  {
    Raise_Error("Native stack overflow");
    return false;
  }
  // A positive value demands exactly that many arguments, a negative one at least that many, and 0
  // skips the test; -2 accepts 2 or more. The count includes the environment in slot 0.
  if (SQInteger check = nclosure->_nparamscheck)
  {
    if (check > 0 && nargs != check)
    {
      Raise_Error("wrong number of parameters passed to native closure '%s' (%d passed, %d required)",
                  name_or(nclosure->_name, "unknown"), int(nargs), int(check));
      return false;
    }
    if (check < 0 && nargs < -check)
    {
      Raise_Error("wrong number of parameters passed to native closure '%s' (%d passed, at least %d required)",
                  name_or(nclosure->_name, "unknown"), int(nargs), int(-check));
      return false;
    }
  }
  if (SQInteger nchecks = nclosure->_typecheck.size())
  {
    const SQInteger *masks = nclosure->_typecheck._vals;
    SQObjectPtr *args = &_stack._vals[newbase];
    // A mask of -1 (any type) has every bit, so the test passes it too.
    for (SQInteger i = 0, n = nargs < nchecks ? nargs : nchecks; i < n; i++)
      if (!sq_typemask_accepts(SQUnsignedInteger32(masks[i]), sq_type(args[i])))
      {
        Raise_ParamTypeError(i, masks[i], sq_type(args[i]));
        return false;
      }
  }
  // The outer values sit directly above the arguments. With newbase 10, 3 arguments and 2 outers,
  // the arguments are in slots 10 to 12, the outers in 13 and 14, and newtop is 15.
  SQInteger nouters = nclosure->_noutervalues, newtop = newbase + nargs + nouters;
  // EnterFrame's common case, with room on both stacks, in line.
  if (newtop + SQ_STACK_RESERVE - 1 < SQInteger(_stack.size()) && _callstacksize < _alloccallstacksize)
  {
    ci = PushFrameRecord(newbase);
    _stackbase = newbase;
    _top = newtop;
  }
  else if (!EnterFrame(newbase, newtop, false))
    return false;
  ci->_closure = nclosure;
  ci->_target = target;
  for (SQInteger i = 0; i < nouters; i++) _stack._vals[newbase + nargs + i] = nclosure->_outervalues[i];
  if (nclosure->_env) _stack._vals[newbase] = nclosure->_env->_obj;

  // Saved and cleared so that this call sees only pushes dropped during its own run; the enclosing
  // native call gets its count back afterwards.
  SQInteger outerpushoverflow = _pushoverflow;
  _pushoverflow = 0;
  _nnativecalls++;
  SQInteger ret;
  // A host exception must not unwind through script frames: it becomes the error of this call.
  try
  {
    ret = nclosure->_function(this);
  }
  catch (const std::exception &e)
  {
    _lasterror = SQString::Create(_sharedstate, e.what());
    ret = SQ_ERROR;
  }
  catch (...)
  {
    _lasterror = SQString::Create(_sharedstate, "unknown native exception");
    ret = SQ_ERROR;
  }
  // Reached after an exception too, because both handlers above fall through to here, so the
  // counter stays balanced.
  _nnativecalls--;
  SQInteger pushoverflow = _pushoverflow;
  _pushoverflow = outerpushoverflow;
  if (pushoverflow)
  {
    // A push the stack had no room for was dropped: the function's results cannot be trusted.
    Raise_Error("stack overflow, cannot resize stack while in a metamethod, stack.size = %d, required = %d",
                int(_stack.size()), int(pushoverflow));
    // Replaces even a suspend or tail call request, since the flags are examined after this.
    ret = SQ_ERROR;
  }

  suspend = false;
  tailcall = false;
  // Both special values are compared before the test for ret < 0, so neither can be mistaken for
  // an error, whatever its sign.
  if (ret == SQ_TAILCALL_FLAG)
  {
    tailcall = true;
    return true;
  }
  if (ret == SQ_SUSPEND_FLAG)
  {
    suspend = true;
    // The result must be copied out before LeaveFrame, which clears the frame's slots.
    retval = _stack._vals[_top - 1];
  }
  else if (ret < 0)
  {
    LeaveFrame();
    return false;
  }
  else if (ret == 0)
    retval.Null();
  else
    retval = _stack._vals[_top - 1];
  LeaveFrame();
  // The function has already run here, so its effects remain even though the call is reported as
  // failed.
  if (discarded && nclosure->_nodiscard)
  {
    Raise_Error("Discarding return value of function '%s' with 'nodiscard' attribute",
                name_or(nclosure->_name, "<unknown>"));
    return false;
  }
  // Applies to the null of a function that returned 0 as well, and to a suspended call's value.
  if (!sq_typemask_accepts(nclosure->_result_type_mask, sq_type(retval)))
  {
    char expected[160];
    sq_stringify_type_mask(expected, int(sizeof(expected)), nclosure->_result_type_mask);
    Raise_Error("Function '%s' returned invalid type '%s', expected '%s'", name_or(nclosure->_name, "<unknown>"),
                GetTypeName(retval), expected);
    return false;
  }
  return true;
}

// Leaves the current frame and hands over its value; an _arg0 of 0xFF means there is none and
// gives null. The result is true for a root frame, whose value goes to retval instead of a
// caller's slot.
template <bool debughookPresent> bool SQVM::Return(SQInteger _arg0, SQInteger _arg1, SQObjectPtr &retval)
{
  // A hook may grow the call stack: the frame is re-read after each report.
  if (debughookPresent && _debughook)
    for (SQInteger i = 0; i < ci->_ncalls; i++) CallDebugHook('r');
  // Read before LeaveFrame, after which ci no longer designates this frame.
  SQBool root = ci->_root;
  // _prevstkbase is the distance down to the caller's base. With _stackbase 20, a distance of 8
  // and target 3, the value goes to slot 15.
  SQInteger callerbase = _stackbase - ci->_prevstkbase;
  SQObjectPtr *dest = root ? &retval : ci->_target == -1 ? nullptr : &_stack._vals[callerbase + ci->_target];
  if (dest)
  {
    if (_arg0 == 0xFF)
      dest->Null();
    else
      *dest = _stack._vals[_stackbase + _arg1];
  }
  LeaveFrame();
  return root != 0;
}

template bool SQVM::Return<false>(SQInteger, SQInteger, SQObjectPtr &);
template bool SQVM::Return<true>(SQInteger, SQInteger, SQObjectPtr &);

// Reuses the current frame: the arguments move down to its base and the new call inherits its
// target, so the result goes straight to the original caller.
bool SQVM::TailCall(SQClosure *closure, SQInteger parambase, SQInteger nparams)
{
  // Keeps the closure alive while the argument copy and StartCall overwrite slots and the frame's
  // own reference, which may be the last ones to it.
  SQObjectPtr hold(closure);
  if (ci->_root)
  {
    Raise_Error("root calls cannot invoke tailcalls");
    return false;
  }
  SQInteger last_top = _top;
  // Copying upwards from the first argument works although the ranges may overlap, because the
  // source lies at or above the destination.
  for (SQInteger i = 0; i < nparams; i++) _stack._vals[_stackbase + i] = _stack._vals[_stackbase + parambase + i];
  bool ok = StartCall<true>(closure, ci->_target, nparams, _stackbase, true);
  // Leaving the frame must clear the old call's slots too.
  if (last_top >= _top) _top = last_top;
  return ok;
}

// Handles native closures and classes; other types raise an error. Calling a class creates an
// instance and runs its constructor, with the arguments already at stackbase.
bool SQVM::CallOther(SQObjectPtr &closure, SQInteger nparams, SQInteger stackbase, SQObjectPtr &outres,
                     SQUnsignedInteger raiseerror)
{
  bool suspend, tailcall;
  switch (sq_type(closure))
  {
  case OT_NATIVECLOSURE:
    // The result goes to outres, so a no-discard function is not refused here.
    return CallNativeImpl(_nativeclosure(closure), nparams, stackbase, outres, -1, false, suspend, tailcall);
  case OT_CLASS:
  {
    SQClass *cls = _class(closure);
    SQObjectPtr constructor;
    if (cls->_isbuiltin)
    {
      if (cls->_constructoridx >= 0) constructor = cls->_methods[uint32_t(cls->_constructoridx)].val;
      if (sq_isnull(constructor))
      {
        Raise_Error("built-in type '%s' has no constructor", IdType2Name(SQObjectType(cls->_builtintype)));
        return false;
      }
      SQ_ASSERT(sq_type(constructor) == OT_NATIVECLOSURE);
      // No instance exists yet for a built-in type, so slot 0 is null and the constructor's own
      // return value becomes the result.
      _stack._vals[stackbase].Null();
      if (sq_type(constructor) != OT_NATIVECLOSURE) return Call(constructor, nparams, stackbase, outres, raiseerror);
      return CallNativeImpl(_nativeclosure(constructor), nparams, stackbase, outres, -1, false, suspend, tailcall);
    }
    if (!CreateClassInstance(cls, outres, constructor)) return false;
    // Without a callable constructor the new instance is already the result, and the arguments are
    // ignored.
    if (sq_type(constructor) != OT_CLOSURE && sq_type(constructor) != OT_NATIVECLOSURE) return true;
    // The constructor receives the instance in slot 0. Its return value goes to dropped, so it
    // cannot replace the instance in outres.
    _stack._vals[stackbase] = outres;
    SQObjectPtr dropped;
    return Call(constructor, nparams, stackbase, dropped, raiseerror);
  }
  default:
    Raise_Error("attempt to call '%s'", GetTypeName(closure));
    return false;
  }
}

// The caller has already pushed the nparams arguments; they are popped here on success and failure
// alike. While _nmetamethodscall is not zero the stack must not be resized, so the counter has to
// go down on both paths.
bool SQVM::CallMetaMethod(SQObjectPtr &closure, SQMetaMethod, SQInteger nparams, SQObjectPtr &outres)
{
  _nmetamethodscall++;
  bool ok = Call(closure, nparams, _top - nparams, outres, SQFalse);
  _nmetamethodscall--;
  Pop(nparams);
  return ok;
}

// Creates a closure over the current frame. The target is written only on success; on a failed
// default check, hold releases the half-built closure.
bool SQVM::CLOSURE_OP(SQObjectPtr &target, SQFunctionProto *func)
{
  SQClosure *closure = SQClosure::Create(_sharedstate, func);
  SQObjectPtr hold(closure);
  for (SQInt32 i = 0; i < func->_noutervalues; i++)
  {
    // A local is captured through FindOuter from a slot of the running frame, while an outer of
    // the running closure is shared by copying its reference.
    const SQOuterVar &v = func->_outervalues[i];
    if (v._type == otLOCAL)
      FindOuter(closure->_outervalues[i], &_stack._vals[_stackbase + _integer(v._src)]);
    else if (v._type == otOUTER)
      closure->_outervalues[i] = _closure(ci->_closure)->_outervalues[_integer(v._src)];
  }
  // Index of the first parameter with a default: with 5 parameters and 2 defaults it is 3, so the
  // defaults are tested against masks 3 and 4.
  SQInteger ndef = func->_ndefaultparams, first = func->_nparameters - ndef;
  for (SQInteger i = 0; i < ndef; i++)
  {
    // The prototype stores slot numbers, not values. The values are read from the running frame
    // now, so each closure made from one prototype keeps its own defaults.
    const SQObjectPtr &val = _stack._vals[_stackbase + func->_defaultparams[i]];
    SQUnsignedInteger32 mask = func->_param_type_masks[first + i];
    if (!sq_typemask_accepts(mask, sq_type(val)))
    {
      char expected[160];
      sq_stringify_type_mask(expected, int(sizeof(expected)), mask);
      Raise_Error("default param (%d) type '%s' differs from the declared type '%s'", int(first + i), GetTypeName(val),
                  expected);
      return false;
    }
    closure->_defaultparams[i] = val;
  }
  target = std::move(hold);
  return true;
}

// A baseclass of -1 means no base; otherwise it is a slot of the current frame. The target stays
// unchanged on failure.
bool SQVM::CLASS_OP(SQObjectPtr &target, SQInteger baseclass)
{
  SQClass *base = nullptr;
  if (baseclass != -1)
  {
    const SQObjectPtr &b = _stack._vals[_stackbase + baseclass];
    if (sq_type(b) != OT_CLASS)
    {
      Raise_Error("trying to inherit from a %s", GetTypeName(b));
      return false;
    }
    base = _class(b);
  }
  SQClass *cls = SQClass::Create(this, base);
  if (!cls) return false;
  target = cls;
  return true;
}

// Does not run the constructor but hands it back, null if the class has none, so that the caller
// can place the instance and arguments first.
bool SQVM::CreateClassInstance(SQClass *cls, SQObjectPtr &inst, SQObjectPtr &constructor)
{
  SQInstance *instance = cls->CreateInstance(this);
  if (!instance) return false;
  inst = instance;
  if (cls->_constructoridx >= 0)
    constructor = cls->_methods[uint32_t(cls->_constructoridx)].val;
  else
    constructor.Null();
  return true;
}

void SQVM::CallNativeHook(SQInteger type, const SQChar *src, SQInteger line, const SQChar *name)
{
  // Like the hook's other failures, a host exception only passes through the last error: the frames stay intact.
  try
  {
    _debughook_native(this, type, src, line, name);
  }
  catch (const std::exception &e)
  {
    _lasterror = SQString::Create(_sharedstate, e.what());
  }
  catch (...)
  {
    _lasterror = SQString::Create(_sharedstate, "unknown native exception");
  }
}

void SQVM::CallErrorHandler(const SQObjectPtr &error)
{
  // While the native hook runs, the frame's instruction pointer designates the failing instruction; while the
  // error handler runs it is past it again, as in every frame that is calling another.
  bool scriptframe = ci && sq_type(ci->_closure) == OT_CLOSURE;
  if (_debughook_native && ci)
  {
    // The matching increment below must be reached, or the frame would resume at the wrong
    // instruction; CallNativeHook lets no exception out, so it is.
    if (scriptframe) ci->_ip--;
    const SQChar *src = "";
    SQInteger line = 0;
    if (scriptframe)
    {
      SQFunctionProto *func = _closure(ci->_closure)->_function;
      src = name_or(func->_sourcename, nullptr);
      line = func->GetLine(ci->_ip);
    }
    CallNativeHook('e', src, line, sq_type(error) == OT_STRING ? _stringval(error) : nullptr);
    if (scriptframe) ci->_ip++;
  }
  if (!sq_isnull(_errorhandler))
  {
    // Local copies keep the handler and the error alive even if the handler installs another one
    // or a new error replaces the last one.
    SQObjectPtr handler = _errorhandler, out, err = error;
    SQ_ASSERT(_top + 2 <= SQInteger(_stack.size()));
    Push(_roottable);
    Push(err);
    Call(handler, 2, _top - 2, out, SQFalse);
    Pop(2);
  }
}

// Reports one event to the native hook if there is one, otherwise to the script hook. A forcedline
// of 0 means the line is looked up from the instruction pointer; a native frame without a forced
// line reports -1.
void SQVM::CallDebugHook(SQInteger type, SQInteger forcedline)
{
  // Turned off while the hook runs, so calls and returns inside it do not trigger further events.
  _debughook = false;
  SQObjectPtr src, name;
  SQInteger line = -1;
  if (ci && sq_type(ci->_closure) == OT_CLOSURE)
  {
    SQFunctionProto *func = _closure(ci->_closure)->_function;
    src = func->_sourcename;
    name = func->_name;
    line = forcedline ? forcedline : func->GetLine(ci->_ip);
  }
  else if (ci)
  {
    line = forcedline ? forcedline : -1;
    if (sq_type(ci->_closure) == OT_NATIVECLOSURE) name = _nativeclosure(ci->_closure)->_name;
  }
  else
    src = name = SQObjectPtr(this, "", 0);
  if (_debughook_native)
  {
    CallNativeHook(type, name_or(src, nullptr), line, name_or(name, nullptr));
  }
  else if (sq_type(_debughook_closure) != OT_NULL)
  {
    // A call or a new line designates the instruction about to run; while the hook's frame is above it, the
    // instruction pointer is one past it, as in every frame that is calling another.
    bool ahead = (type == 'c' || type == 'l') && ci && sq_type(ci->_closure) == OT_CLOSURE;
    if (ahead) ci->_ip++;
    // The copy keeps the hook closure alive if the hook removes itself during the call.
    SQObjectPtr temp, hook = _debughook_closure;
    Push(_roottable);
    // The script hook gets the event as an integer character code, followed by source, line and
    // function name; with the root table in slot 0 that makes the 5 values popped below.
    Push(SQObjectPtr(type));
    Push(src);
    Push(SQObjectPtr(line));
    Push(name);
    Call(hook, 5, _top - 5, temp, SQFalse);
    Pop(5);
    if (ahead) ci->_ip--;
  }
  // Set again only while a hook is installed, so a hook that removed itself is not called again.
  _debughook = _debughook_native != nullptr || sq_type(_debughook_closure) != OT_NULL;
}
