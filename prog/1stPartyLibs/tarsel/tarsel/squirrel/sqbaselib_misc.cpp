// Default methods of functions, generators, threads, classes, instances, weak references and userdata.
#include "sqarray.h"
#include "sqbaselib.h"
#include "sqbaselib_common.h"
#include "sqclass.h"
#include "sqgenerator.h"
#include "sqtable.h"
#include "sqtypeparser.h"

#include <stdio.h>

namespace
{
// Turns the C string key into a script string of ss first, then lets NewSlot put the pair into t.
// Both funcinfos builders fill their result tables through here.
void set_slot(SQSharedState *ss, SQTable *t, const char *key, const SQObjectPtr &val)
{
  t->NewSlot(SQObjectPtr(SQString::Create(ss, key)), val);
}

// The result of Get is ignored on purpose: doc starts as null and stays null when the key has no
// entry, so callers can store the result without a check.
SQObjectPtr doc_lookup(SQSharedState *ss, SQUserPointer key)
{
  SQObjectPtr doc;
  _table(ss->_docstrings)->Get(SQObjectPtr(key), doc);
  return doc;
}

// Builds the description table from the prototype, which closures of the same function share, and
// takes only the default values from the closure itself. For example, with _nparameters 4,
// _varparams set and one default, n is 3 and required_params is 2.
SQObjectPtr script_funcinfos(SQSharedState *ss, SQClosure *c)
{
  SQFunctionProto *p = c->_function;
  SQObjectPtr result(SQTable::Create(ss, 16));
  SQTable *t = _table(result);
  // The variadic parameter is the last one in the prototype. It is left out of the names and
  // checks here and reported through varargs and varargs_type_mask instead.
  SQInteger n = p->_nparameters - (p->_varparams ? 1 : 0);
  SQArray *params = SQArray::Create(ss, n), *checks = SQArray::Create(ss, n);
  // The arrays need an owner before anything else is allocated or stored. These holders keep them
  // alive until the result table has its own references.
  SQObjectPtr paramsobj(params), checksobj(checks);
  for (SQInteger i = 0; i < n; i++)
  {
    params->_values[uint32_t(i)] = p->_parameters[i];
    checks->_values[uint32_t(i)] = SQObjectPtr(SQInteger(p->_param_type_masks[i]));
  }
  SQArray *defs = SQArray::Create(ss, p->_ndefaultparams);
  SQObjectPtr defsobj(defs);
  for (SQInteger i = 0; i < p->_ndefaultparams; i++) defs->_values[uint32_t(i)] = c->_defaultparams[i];
  set_slot(ss, t, "native", SQObjectPtr(false));
  set_slot(ss, t, "pure", SQObjectPtr(bool(p->_purefunction)));
  set_slot(ss, t, "nodiscard", SQObjectPtr(bool(p->_nodiscard)));
  set_slot(ss, t, "name", p->_name);
  set_slot(ss, t, "freevars", SQObjectPtr(SQInteger(p->_noutervalues)));
  set_slot(ss, t, "src", p->_sourcename);
  set_slot(ss, t, "line", SQObjectPtr(SQInteger(p->_lineinfos ? p->_lineinfos->_first_line : 0)));
  set_slot(ss, t, "parameters", paramsobj);
  set_slot(ss, t, "defparams", defsobj);
  set_slot(ss, t, "required_params", SQObjectPtr(SQInteger(n - p->_ndefaultparams)));
  set_slot(ss, t, "varargs", SQObjectPtr(bool(p->_varparams)));
  set_slot(ss, t, "typecheck", checksobj);
  set_slot(ss, t, "return_type_mask", SQObjectPtr(SQInteger(p->_result_type_mask)));
  // The mask of the variadic parameter sits at index _nparameters - 1, the entry the loop above
  // stopped short of. Without varargs the field is 0, so the key exists either way.
  set_slot(ss, t, "varargs_type_mask",
           SQObjectPtr(SQInteger(p->_varparams ? p->_param_type_masks[p->_nparameters - 1] : 0)));
  // The prototype's address is the key, so closures made from one prototype share the same doc.
  set_slot(ss, t, "doc", doc_lookup(ss, p));
  return result;
}

// Builds the same kind of table for a native function, which has no prototype to read. Parameter
// names come from a declaration string if one is registered and are otherwise made up from the
// argument count rule.
SQObjectPtr native_funcinfos(HSQUIRRELVM v, SQNativeClosure *nc)
{
  SQSharedState *ss = v->_sharedstate;
  SQInteger rule = nc->_nparamscheck;
  // The rule counts the receiver. A positive value is an exact count, a negative one a minimum,
  // and 0 means no check. So 2 gives required 2 without varargs, -3 gives required 3 with varargs,
  // and 0 gives required 1 with varargs.
  SQInteger required = rule == 0 ? 1 : (rule < 0 ? -rule : rule);
  bool varargs = rule <= 0;
  // With all bits set, -1 accepts every type for the extra arguments. It holds unless a parsed
  // declaration supplies a narrower mask below.
  SQInteger varargsmask = varargs ? -1 : 0;
  SQObjectPtr params, defs;
  // The docstring table holds two entries per native function: the doc under the function's
  // address and the declaration under the bitwise complement of that address. Code that registers
  // a declaration must use the same complement, or this lookup yields null and the names are made
  // up.
  SQObjectPtr decl = doc_lookup(ss, reinterpret_cast<SQUserPointer>(~reinterpret_cast<uintptr_t>(nc->_function)));
  if (sq_type(decl) == OT_STRING)
  {
    SQFunctionType ft(ss);
    SQInteger errorpos = 0;
    SQObjectPtr errormsg;
    // If the string does not parse, params and defs stay null, while varargs and its mask keep the
    // values derived from the rule.
    if (sq_parse_function_type_string(v, _stringval(decl), ft, errorpos, errormsg))
    {
      SQInteger nargs = ft.argNames.size();
      // The declaration's argument list does not include the receiver, so one more slot is needed.
      // "this" takes index 0 and argument i moves to i + 1.
      SQArray *names = SQArray::Create(ss, nargs + 1);
      params = SQObjectPtr(names);
      names->_values[0] = SQObjectPtr(SQString::Create(ss, "this"));
      for (SQInteger i = 0; i < nargs; i++) names->_values[uint32_t(i + 1)] = ft.argNames[uint32_t(i)];
      // No default values are known for native functions, so the elements stay null and only the
      // length matters. With 3 arguments of which 1 is required, the array has 2 elements.
      defs = SQObjectPtr(SQArray::Create(ss, nargs - ft.requiredArgs));
      // A zero mask means the declaration has no ellipsis, so varargs follows the mask here and
      // replaces the answer taken from the rule.
      varargsmask = SQInteger(ft.ellipsisArgTypeMask);
      varargs = varargsmask != 0;
    }
  }
  else
  {
    // Only the required positions get names. With required 3 the result is "this", "arg1", "arg2";
    // optional extra arguments show up through varargs alone.
    SQArray *names = SQArray::Create(ss, required);
    params = SQObjectPtr(names);
    names->_values[0] = SQObjectPtr(SQString::Create(ss, "this"));
    for (SQInteger i = 1; i < required; i++)
    {
      char buf[32];
      snprintf(buf, sizeof(buf), "arg%d", int(i));
      names->_values[uint32_t(i)] = SQObjectPtr(SQString::Create(ss, buf));
    }
    defs = SQObjectPtr(SQArray::Create(ss, 0));
  }
  // Sized by the registered type checks, not by the parameter names, so its length can differ from
  // that of parameters.
  SQArray *checks = SQArray::Create(ss, nc->_typecheck.size());
  SQObjectPtr checksobj(checks);
  for (uint32_t i = 0; i < nc->_typecheck.size(); i++) checks->_values[i] = SQObjectPtr(nc->_typecheck[i]);

  SQObjectPtr result(SQTable::Create(ss, 16));
  SQTable *t = _table(result);
  set_slot(ss, t, "native", SQObjectPtr(true));
  set_slot(ss, t, "pure", SQObjectPtr(bool(nc->_purefunction)));
  set_slot(ss, t, "nodiscard", SQObjectPtr(bool(nc->_nodiscard)));
  set_slot(ss, t, "name", nc->_name);
  set_slot(ss, t, "freevars", SQObjectPtr(SQInteger(nc->_noutervalues)));
  // Native functions have no script source. The src and line keys are still created, with null, so
  // readers find them in both kinds of table.
  set_slot(ss, t, "src", SQObjectPtr());
  set_slot(ss, t, "line", SQObjectPtr());
  set_slot(ss, t, "parameters", params);
  set_slot(ss, t, "defparams", defs);
  set_slot(ss, t, "required_params", SQObjectPtr(required));
  // The raw rule is kept next to the values derived from it, since required_params and varargs
  // cannot tell 0 from -1. Script functions do not get this key.
  set_slot(ss, t, "paramscheck", SQObjectPtr(rule));
  set_slot(ss, t, "varargs", SQObjectPtr(varargs));
  set_slot(ss, t, "typecheck", checksobj);
  set_slot(ss, t, "return_type_mask", SQObjectPtr(SQInteger(nc->_result_type_mask)));
  set_slot(ss, t, "varargs_type_mask", SQObjectPtr(varargsmask));
  set_slot(ss, t, "doc", doc_lookup(ss, reinterpret_cast<SQUserPointer>(nc->_function)));
  return result;
}
} // namespace

// Pushes exactly one table and returns true for a script or native closure. For any other type,
// null included, it pushes nothing and returns false, so a caller must not report a result in that
// case.
bool sqb_push_funcinfos(HSQUIRRELVM v, const SQObjectPtr &fn)
{
  if (sq_type(fn) == OT_CLOSURE)
  {
    push(v, script_funcinfos(v->_sharedstate, _closure(fn)));
    return true;
  }
  if (sq_type(fn) == OT_NATIVECLOSURE)
  {
    push(v, native_funcinfos(v, _nativeclosure(fn)));
    return true;
  }
  return false;
}

namespace
{
// Pushes the receiver again and reports one result, which lets class methods such as newmember and
// lock be chained.
SQInteger push_receiver(HSQUIRRELVM v)
{
  sq_push(v, 1);
  return 1;
}

// Whether the running native frame was entered by a script frame's call instruction, the only caller that can
// continue into a tail call.
bool called_from_script(HSQUIRRELVM v)
{
  // The running native frame is the last call stack entry and its caller the one before. The size
  // test has to come first, as it keeps the index size - 2 in range.
  return v->_callstacksize >= 2 && !v->ci->_root &&
         sq_type(v->_callstack[v->_callstacksize - 2]._closure) == OT_CLOSURE;
}

// Calls the receiver with the values from stack position 2 on (the first one is the callee's this).
SQInteger call_with_stack_args(HSQUIRRELVM v, bool raiseerror)
{
  // With the receiver f and the values env, a, b the stack top is 4. All four are pushed again as
  // callee and arguments, and sq_call gets 3 as the count because the callee is not an argument.
  SQInteger top = sq_gettop(v);
  if (SQ_FAILED(sq_reservestack(v, top))) return SQ_ERROR;
  for (SQInteger i = 1; i <= top; i++) sq_push(v, i);
  // A failure returns SQ_ERROR in both modes, so pcall also passes the error on to its caller. The
  // flag only decides whether the VM's error handler is invoked for it.
  if (SQ_FAILED(sq_call(v, top - 1, SQTrue, raiseerror ? SQTrue : SQFalse))) return SQ_ERROR;
  return 1;
}

SQInteger func_call(HSQUIRRELVM v)
{
  // A tail call reuses the frame and so avoids nesting the VM, but it needs a script closure and a
  // script caller. Generator functions, native closures and classes, which share this method, take
  // the ordinary nested call instead.
  const SQObjectPtr &f = stack_get(v, 1);
  if (sq_type(f) == OT_CLOSURE && !_closure(f)->_function->_bgenerator && called_from_script(v))
    return sq_tailcall(v, sq_gettop(v) - 1);
  return call_with_stack_args(v, true);
}

SQInteger func_pcall(HSQUIRRELVM v)
{
  return call_with_stack_args(v, false);
}

// acall and pacall: the array's elements are the receiver and the arguments.
SQInteger func_acall_impl(HSQUIRRELVM v, bool raiseerror)
{
  // A counted copy rather than a reference into the stack: reserving space or running the callee
  // may change the stack, and the array has to outlive both.
  SQObjectPtr args = stack_get(v, 2);
  SQArray *a = _array(args);
  SQInteger n = a->Size();
  // Room for the callee, the n elements, and the null that stands in for the callee's this when
  // the array is empty.
  if (SQ_FAILED(sq_reservestack(v, n + 2))) return SQ_ERROR;
  sq_push(v, 1);
  if (n == 0) sq_pushnull(v);
  for (SQInteger i = 0; i < n; i++) v->Push(a->_values[uint32_t(i)]);
  // An array [env, 1, 2] gives a count of 3, with env as this. An empty array still passes 1
  // argument, the null pushed above.
  if (SQ_FAILED(sq_call(v, n ? n : 1, SQTrue, raiseerror ? SQTrue : SQFalse))) return SQ_ERROR;
  return 1;
}

SQInteger func_acall(HSQUIRRELVM v)
{
  return func_acall_impl(v, true);
}

SQInteger func_pacall(HSQUIRRELVM v)
{
  return func_acall_impl(v, false);
}

SQInteger func_bindenv(HSQUIRRELVM v)
{
  // sq_bindenv takes the environment from the top of the stack, so it is pushed there first. The
  // new closure is left on top as the result; the receiver is not changed.
  sq_push(v, 2);
  return SQ_SUCCEEDED(sq_bindenv(v, 1)) ? 1 : SQ_ERROR;
}

SQInteger func_getfuncinfos(HSQUIRRELVM v)
{
  // Returning 0 means no value was pushed, which the script sees as null.
  return sqb_push_funcinfos(v, stack_get(v, 1)) ? 1 : 0;
}

SQInteger func_getfreevar(HSQUIRRELVM v)
{
  SQInteger n = sq_tointeger(stack_get(v, 2));
  // Negative indexes are rejected before the cast, since -1 would turn into a huge unsigned index.
  // On success sq_getfreevariable also pushes the variable's value, which is taken off the stack
  // next.
  const SQChar *name = n < 0 ? nullptr : sq_getfreevariable(v, 1, SQUnsignedInteger(n));
  if (!name) return sq_throwerror(v, "Invalid free variable index");
  // The value needs its own reference before Pop removes the stack's one.
  SQObjectPtr value = v->Top();
  v->Pop();
  SQSharedState *ss = v->_sharedstate;
  SQObjectPtr result(SQTable::Create(ss, 2));
  set_slot(ss, _table(result), "name", SQObjectPtr(SQString::Create(ss, name)));
  set_slot(ss, _table(result), "value", value);
  push(v, std::move(result));
  return 1;
}

SQInteger generator_getstatus(HSQUIRRELVM v)
{
  // Indexed directly by the generator's state, so the order here must follow the numeric order of
  // the state constants.
  static const char *const names[] = {"running", "suspended", "dead"};
  sq_pushstring(v, names[_generator(stack_get(v, 1))->_state], -1);
  return 1;
}

// ---- threads ----

HSQUIRRELVM thread_at(HSQUIRRELVM v)
{
  // There is no type check here. The methods that use it rely on the "v" mask in the thread table
  // to guarantee a thread as receiver.
  return _thread(stack_get(v, 1));
}

// Each thread keeps its own last error. The caller's VM looks at v, so the error is copied over
// from t before failure is reported.
SQInteger thread_fail(HSQUIRRELVM v, HSQUIRRELVM t)
{
  v->_lasterror = t->_lasterror;
  return SQ_ERROR;
}

// Starts the function lying on top of t's stack. For call(5, 6) the top is 3: the root table goes
// in as this, followed by 5 and 6, which makes 3 arguments and matches the count given to sq_call.
SQInteger thread_call(HSQUIRRELVM v)
{
  HSQUIRRELVM t = thread_at(v);
  SQInteger top = sq_gettop(v);
  if (SQ_FAILED(sq_reservestack(t, top + 3))) return thread_fail(v, t);
  t->Push(t->_roottable);
  for (SQInteger i = 2; i <= top; i++) sq_move(t, v, i);
  if (SQ_FAILED(sq_call(t, top, SQTrue, SQTrue))) return thread_fail(v, t);
  // The result is copied to the caller and then removed from t, so it does not pile up on that
  // thread's stack.
  sq_move(v, t, -1);
  sq_pop(t, 1);
  return 1;
}

// The state checks of wakeup and wakeupthrow; false with the error raised.
bool thread_can_wake(HSQUIRRELVM v, HSQUIRRELVM t)
{
  // State 0 is idle, 1 running and 2 suspended, the same order as the names in thread_getstatus.
  // Only a suspended thread may be resumed, and the check has to run before anything is pushed
  // onto t.
  switch (sq_getvmstate(t))
  {
  case 0:
    sq_throwerror(v, "cannot wakeup a idle thread");
    return false;
  case 1:
    sq_throwerror(v, "cannot wakeup a running thread");
    return false;
  default:
    return true;
  }
}

// Hands what a resumed thread yielded or returned to the caller; a finished thread keeps only its function.
SQInteger thread_woken(HSQUIRRELVM v, HSQUIRRELVM t)
{
  sq_move(v, t, -1);
  sq_pop(t, 1);
  // State 0 after a resume means the function returned instead of suspending again. A thread that
  // suspended again must keep its stack, because its frames still live there.
  if (sq_getvmstate(t) == 0) sq_settop(t, 1);
  return 1;
}

SQInteger thread_wakeup(HSQUIRRELVM v)
{
  HSQUIRRELVM t = thread_at(v);
  if (!thread_can_wake(v, t)) return SQ_ERROR;
  bool withvalue = sq_gettop(v) >= 2;
  // The optional argument is pushed onto t, and withvalue tells sq_wakeupvm to use it as the
  // result of the suspend call. The two must agree, or the VM would take some other stack value.
  if (withvalue) sq_move(t, v, 2);
  if (SQ_FAILED(sq_wakeupvm(t, withvalue, SQTrue, SQTrue, SQFalse)))
  {
    // Trimming the stack does not lose the error, which is held in t's _lasterror and read by
    // thread_fail afterwards.
    sq_settop(t, 1);
    return thread_fail(v, t);
  }
  return thread_woken(v, t);
}

SQInteger thread_wakeupthrow(HSQUIRRELVM v)
{
  HSQUIRRELVM t = thread_at(v);
  if (!thread_can_wake(v, t)) return SQ_ERROR;
  // The error propagates unless the third argument is given and false.
  bool propagate = sq_gettop(v) < 3 || !SQVM::IsFalse(stack_get(v, 3));
  // The value has to be on t's stack before sq_throwobject, which takes it from there as t's
  // pending error. The last flag of sq_wakeupvm then raises it at the point of suspension, where
  // the thread's own code may catch it.
  sq_move(t, v, 2);
  sq_throwobject(t);
  if (SQ_FAILED(sq_wakeupvm(t, SQFalse, SQTrue, SQTrue, SQTrue)))
  {
    sq_settop(t, 1);
    // With propagation off, an error that ends the thread is dropped and the script gets null.
    if (!propagate) return 0;
    return thread_fail(v, t);
  }
  return thread_woken(v, t);
}

SQInteger thread_getstatus(HSQUIRRELVM v)
{
  static const char *const names[] = {"idle", "running", "suspended"};
  sq_pushstring(v, names[sq_getvmstate(thread_at(v))], -1);
  return 1;
}

SQInteger thread_getstackinfos(HSQUIRRELVM v)
{
  HSQUIRRELVM t = thread_at(v);
  // The level is looked up on t and the info table is pushed on t's stack, so it must be moved
  // over to v. If there is no such level the script gets null.
  if (__sq_getcallstackinfos(t, sq_tointeger(stack_get(v, 2))) != 1) return 0;
  sq_move(v, t, -1);
  sq_pop(t, 1);
  return 1;
}

// ---- classes and instances ----

SQInteger class_instance(HSQUIRRELVM v)
{
  return SQ_SUCCEEDED(sq_createinstance(v, 1)) ? 1 : SQ_ERROR;
}

SQInteger class_getbase(HSQUIRRELVM v)
{
  return SQ_SUCCEEDED(sq_getbase(v, 1)) ? 1 : SQ_ERROR;
}

SQInteger class_newmember(HSQUIRRELVM v)
{
  // The static flag is the fifth stack value, counting the class as the first, so a caller must
  // fill position 4 to reach it. If left out, the member is not static.
  bool bstatic = sq_gettop(v) >= 5 && !SQVM::IsFalse(stack_get(v, 5));
  // sq_newmember expects key and value on top of the stack in this order.
  sq_push(v, 2);
  sq_push(v, 3);
  if (SQ_FAILED(sq_newmember(v, 1, bstatic))) return SQ_ERROR;
  return push_receiver(v);
}

SQInteger class_getfuncinfos(HSQUIRRELVM v)
{
  // Describes the class's call metamethod, not its constructor. A class that defines none yields
  // null.
  return sqb_push_funcinfos(v, _class(stack_get(v, 1))->_metamethods[MT_CALL]) ? 1 : 0;
}

SQInteger class_lock(HSQUIRRELVM v)
{
  if (!_class(stack_get(v, 1))->Lock(v)) return SQ_ERROR;
  return push_receiver(v);
}

SQInteger getmetamethod(HSQUIRRELVM v)
{
  const SQObjectPtr &self = stack_get(v, 1);
  SQInteger idx = v->_sharedstate->GetMetaMethodIdxByName(stack_get(v, 2));
  // An unknown name raises an error, while a known metamethod that the class does not define comes
  // back as null.
  if (idx < 0) return sq_throwerror(v, "Unknown metamethod");
  // Metamethods are stored on the class, so an instance goes through its class. The "ys" and "xs"
  // masks leave no other receiver type.
  SQClass *c = sq_type(self) == OT_CLASS ? _class(self) : _instance(self)->_class;
  push(v, c->_metamethods[idx]);
  return 1;
}

SQInteger instance_getclass(HSQUIRRELVM v)
{
  return SQ_SUCCEEDED(sq_getclass(v, 1)) ? 1 : SQ_ERROR;
}

// ---- weak references ----

SQInteger weakref_constructor(HSQUIRRELVM v)
{
  // Refers to the argument at position 2; the receiver at position 1 plays no part.
  sq_weakref(v, 2);
  return 1;
}

SQInteger weakref_ref(HSQUIRRELVM v)
{
  return SQ_SUCCEEDED(sq_getweakrefval(v, 1)) ? 1 : SQ_ERROR;
}
} // namespace

// The count after each function includes the receiver: positive is exact, negative a minimum. The
// mask string gives the accepted types by position, with | for alternatives, so "c x|y|t" wants a
// closure, then an instance, class or table. Methods cast their arguments on the strength of these
// masks. The entry with a null name ends the list and must stay last.
const SQRegFunction SQSharedState::_closure_default_delegate_funcz[] = {
    {"call", func_call, -1, "c", nullptr, false, false},
    {"pcall", func_pcall, -1, "c", nullptr, false, false},
    {"acall", func_acall, 2, "ca", nullptr, false, false},
    {"pacall", func_pacall, 2, "ca", nullptr, false, false},
    {"weakref", sqb_weakref, 1, nullptr, nullptr, false, false},
    {"tostring", sqb_tostring, 1, ".", nullptr, false, false},
    {"bindenv", func_bindenv, 2, "c x|y|t", nullptr, false, false},
    {"getfuncinfos", func_getfuncinfos, 1, "c", nullptr, false, false},
    {"getfreevar", func_getfreevar, 2, "ci", nullptr, false, false},
    {"clone", sqb_clone, 1, ".", nullptr, false, false},
    {nullptr, nullptr, 0, nullptr, nullptr, false, false},
};

const SQRegFunction SQSharedState::_generator_default_delegate_funcz[] = {
    {"getstatus", generator_getstatus, 1, "g", nullptr, false, false},
    {"weakref", sqb_weakref, 1, nullptr, nullptr, false, false},
    {"tostring", sqb_tostring, 1, ".", nullptr, false, false},
    {"clone", sqb_clone, 1, ".", nullptr, false, false},
    {nullptr, nullptr, 0, nullptr, nullptr, false, false},
};

// In "v.b" the second position takes any value, since anything can be thrown, and the third, if
// given, must be a bool. The minimum of 2 makes the thrown value mandatory.
const SQRegFunction SQSharedState::_thread_default_delegate_funcz[] = {
    {"call", thread_call, -1, "v", nullptr, false, false},
    {"wakeup", thread_wakeup, -1, "v", nullptr, false, false},
    {"wakeupthrow", thread_wakeupthrow, -2, "v.b", nullptr, false, false},
    {"getstatus", thread_getstatus, 1, "v", nullptr, false, false},
    {"weakref", sqb_weakref, 1, nullptr, nullptr, false, false},
    {"getstackinfos", thread_getstackinfos, 2, "vn", nullptr, false, false},
    {"tostring", sqb_tostring, 1, ".", nullptr, false, false},
    {"clone", sqb_clone, 1, ".", nullptr, false, false},
    {nullptr, nullptr, 0, nullptr, nullptr, false, false},
};

// The call family is shared with closures. Only the masks differ, with "y" in place of "c", so
// changes to those functions affect both tables.
const SQRegFunction SQSharedState::_class_default_delegate_funcz[] = {
    {"rawget", sqb_rawget, 2, "y", nullptr, true, false},
    {"rawset", sqb_rawset, 3, "y", nullptr, false, false},
    {"rawin", sqb_rawin, 2, "y", nullptr, true, false},
    {"weakref", sqb_weakref, 1, nullptr, nullptr, false, false},
    {"tostring", sqb_tostring, 1, ".", nullptr, false, false},
    {"instance", class_instance, 1, "y", nullptr, false, false},
    {"getbase", class_getbase, 1, "y", nullptr, true, false},
    {"newmember", class_newmember, -3, "y", nullptr, false, false},
    {"getfuncinfos", class_getfuncinfos, 1, "y", nullptr, false, false},
    {"call", func_call, -1, "y", nullptr, false, false},
    {"pcall", func_pcall, -1, "y", nullptr, false, false},
    {"acall", func_acall, 2, "ya", nullptr, false, false},
    {"pacall", func_pacall, 2, "ya", nullptr, false, false},
    {"__update", sqb_update, -2, "t|yt|y|x", nullptr, false, false},
    {"__merge", sqb_merge, -2, "t|yt|y|x", nullptr, true, false},
    {"getmetamethod", getmetamethod, 2, "ys", nullptr, false, false},
    {"hasindex", sqb_hasindex, 2, "y.", nullptr, true, false},
    {"clone", sqb_clone, 1, ".", nullptr, false, false},
    {"is_frozen", sqb_is_frozen, 1, ".", nullptr, false, false},
    {"lock", class_lock, 1, "y", nullptr, false, false},
    {nullptr, nullptr, 0, nullptr, nullptr, false, false},
};

const SQRegFunction SQSharedState::_instance_default_delegate_funcz[] = {
    {"getclass", instance_getclass, 1, "x", nullptr, true, false},
    {"rawget", sqb_rawget, 2, "x", nullptr, true, false},
    {"rawset", sqb_rawset, 3, "x", nullptr, false, false},
    {"rawin", sqb_rawin, 2, "x", nullptr, true, false},
    {"weakref", sqb_weakref, 1, nullptr, nullptr, false, false},
    {"tostring", sqb_tostring, 1, ".", nullptr, false, false},
    {"getfuncinfos", sqb_delegable_getfuncinfos, 1, "x", nullptr, false, false},
    {"getmetamethod", getmetamethod, 2, "xs", nullptr, false, false},
    {"hasindex", sqb_hasindex, 2, "x.", nullptr, true, false},
    {"clone", sqb_clone, 1, ".", nullptr, false, false},
    {"is_frozen", sqb_is_frozen, 1, ".", nullptr, false, false},
    {"swap", sqb_swap, 3, "x..", nullptr, false, false},
    {nullptr, nullptr, 0, nullptr, nullptr, false, false},
};

// The constructor has no mask because the receiver and the value to refer to can be of any type;
// only the count of 2 is enforced.
const SQRegFunction SQSharedState::_weakref_default_delegate_funcz[] = {
    {"constructor", weakref_constructor, 2, nullptr, nullptr, false, false},
    {"ref", weakref_ref, 1, "r", nullptr, false, false},
    {"weakref", sqb_weakref, 1, nullptr, nullptr, false, false},
    {"tostring", sqb_tostring, 1, ".", nullptr, false, false},
    {"clone", sqb_clone, 1, ".", nullptr, false, false},
    {nullptr, nullptr, 0, nullptr, nullptr, false, false},
};

const SQRegFunction SQSharedState::_userdata_default_delegate_funcz[] = {
    {"getfuncinfos", sqb_delegable_getfuncinfos, 1, "u", nullptr, false, false},
    {"clone", sqb_clone, 1, ".", nullptr, false, false},
    {"is_frozen", sqb_is_frozen, 1, ".", nullptr, false, false},
    {nullptr, nullptr, 0, nullptr, nullptr, false, false},
};
