// The embedding API for closures, classes and instances: native closures and free variables, environments,
// classes, instances with user pointers and type tags, release hooks and member handles.
#include "sqapiaux.h"
#include "sqclass.h"
#include "squserdata.h"

// Consumes nfreevars values from the stack. After pushing A and then B, a count of 2 stores B at
// index 0 and A at index 1.
void sq_newclosure(HSQUIRRELVM v, SQFUNCTION func, SQUnsignedInteger nfreevars)
{
  SQNativeClosure *nc = SQNativeClosure::Create(v->_sharedstate, func, SQInteger(nfreevars));
  // Owns the closure from here on, so it is freed if the final push finds no room.
  SQObjectPtr hold(nc);
  // The value pushed last becomes free variable 0.
  for (SQUnsignedInteger i = 0; i < nfreevars; i++)
  {
    nc->_outervalues[i] = v->Top();
    v->Pop();
  }
  push(v, std::move(hold));
}

// The two kinds count differently: a script closure reports its declared parameters, a native one
// its raw check value, where a negative number such as -3 means at least 3.
SQRESULT sq_getclosureinfo(HSQUIRRELVM v, SQInteger idx, SQInteger *nparams, SQInteger *nfreevars)
{
  const SQObjectPtr &o = stack_get(v, idx);
  if (sq_type(o) == OT_CLOSURE)
  {
    SQFunctionProto *p = _closure(o)->_function;
    *nparams = p->_nparameters;
    *nfreevars = p->_noutervalues;
    return SQ_OK;
  }
  if (sq_type(o) == OT_NATIVECLOSURE)
  {
    *nparams = _nativeclosure(o)->_nparamscheck;
    *nfreevars = _nativeclosure(o)->_noutervalues;
    return SQ_OK;
  }
  return sq_throwerror(v, "the object is not a closure");
}

SQRESULT sq_getclosurename(HSQUIRRELVM v, SQInteger idx)
{
  // Copied rather than referenced, because push may grow the stack and move the slot.
  SQObjectPtr o = stack_get(v, idx);
  if (sq_type(o) == OT_NATIVECLOSURE)
    push(v, _nativeclosure(o)->_name);
  else if (sq_type(o) == OT_CLOSURE)
    push(v, _closure(o)->_function->_name);
  else
    return sq_throwerror(v, "the target is not a closure");
  return SQ_OK;
}

SQRESULT sq_getclosureliterals(HSQUIRRELVM v, SQInteger idx, SQInteger *nliterals, SQBool *hoisted)
{
  const SQObjectPtr &o = stack_get(v, idx);
  if (sq_type(o) != OT_CLOSURE) return sq_throwerror(v, "the object is not a closure");
  SQFunctionProto *p = _closure(o)->_function;
  *nliterals = p->_nliterals;
  *hoisted = p->_hoisted > 0 ? SQTrue : SQFalse;
  return SQ_OK;
}

SQRESULT sq_getclosureliteral(HSQUIRRELVM v, SQInteger idx, SQUnsignedInteger n)
{
  const SQObjectPtr &o = stack_get(v, idx);
  if (sq_type(o) != OT_CLOSURE) return sq_throwerror(v, "the object is not a closure");
  SQFunctionProto *p = _closure(o)->_function;
  if (n >= SQUnsignedInteger(p->_nliterals)) return sq_throwerror(v, "no such literal");
  SQObjectPtr literal = p->_literals[n];
  push(v, literal);
  return SQ_OK;
}

// Pushes the value and returns its name. Null means nothing was pushed: the index is out of range
// or the object is not a closure. Native free variables have no names, so they share a fixed one.
const SQChar *sq_getfreevariable(HSQUIRRELVM v, SQInteger idx, SQUnsignedInteger n)
{
  SQObjectPtr o = stack_get(v, idx);
  if (sq_type(o) == OT_CLOSURE)
  {
    SQClosure *c = _closure(o);
    SQFunctionProto *p = c->_function;
    if (n >= SQUnsignedInteger(p->_noutervalues)) return nullptr;
    push(v, *_outer(c->_outervalues[n])->_valptr);
    return _stringval(p->_outervalues[n]._name);
  }
  if (sq_type(o) == OT_NATIVECLOSURE)
  {
    SQNativeClosure *c = _nativeclosure(o);
    if (n >= c->_noutervalues) return nullptr;
    push(v, c->_outervalues[n]);
    return "@NATIVE";
  }
  return nullptr;
}

// Takes the new value from the top and pops it only on success; after an error it is still there.
SQRESULT sq_setfreevariable(HSQUIRRELVM v, SQInteger idx, SQUnsignedInteger n)
{
  SQObjectPtr o = stack_get(v, idx);
  switch (sq_type(o))
  {
  case OT_CLOSURE:
  {
    SQClosure *c = _closure(o);
    if (n >= SQUnsignedInteger(c->_function->_noutervalues)) return sq_throwerror(v, "invalid free var index");
    // Through the outer, so the captured variable itself changes.
    *_outer(c->_outervalues[n])->_valptr = v->Top();
    break;
  }
  case OT_NATIVECLOSURE:
  {
    SQNativeClosure *c = _nativeclosure(o);
    if (n >= c->_noutervalues) return sq_throwerror(v, "invalid free var index");
    // A native closure stores its free variables itself, so copies made by sq_bindenv keep their
    // old value.
    c->_outervalues[n] = v->Top();
    break;
  }
  default:
    return sq_aux_invalidtype(v, sq_type(o));
  }
  v->Pop();
  return SQ_OK;
}

// Replaces the environment on top with a new closure bound to it; the closure at idx is left as it
// was. idx is resolved while the environment is still on the stack, so a negative index must count
// it.
SQRESULT sq_bindenv(HSQUIRRELVM v, SQInteger idx)
{
  SQObjectPtr o = stack_get(v, idx);
  if (sq_type(o) != OT_CLOSURE && sq_type(o) != OT_NATIVECLOSURE)
    return sq_throwerror(v, "the target is not a closure");
  SQObjectPtr env = v->Top();
  switch (sq_type(env))
  {
  case OT_TABLE:
  case OT_ARRAY:
  case OT_CLASS:
  case OT_INSTANCE:
    break;
  default:
    return sq_throwerror(v, "invalid environment");
  }
  SQSharedState *ss = v->_sharedstate;
  // The environment is held through a weak reference, so binding does not keep it alive.
  SQWeakRef *w = _refcounted(env)->GetWeakRef(ss->_allocctx, sq_type(env), env._flags);
  SQObjectPtr bound;
  if (sq_type(o) == OT_CLOSURE)
  {
    SQClosure *src = _closure(o);
    SQClosure *c = src->Clone();
    bound = c;
    // The clone may already carry the source's environment, whose count has to be given back
    // before the field is overwritten.
    __ObjRelease(c->_env);
    c->_env = w;
    __ObjAddRef(w);
    if (src->_base)
    {
      // The field is a raw pointer, so its count is added by hand.
      c->_base = src->_base;
      __ObjAddRef(c->_base);
    }
  }
  else
  {
    SQNativeClosure *src = _nativeclosure(o);
    SQNativeClosure *c = SQNativeClosure::Create(ss, src->_function, src->_noutervalues);
    bound = c;
    for (SQUnsignedInteger32 i = 0; i < src->_noutervalues; i++) c->_outervalues[i] = src->_outervalues[i];
    // Create receives just the function and the number of free variables; the remaining properties
    // are carried over one by one. A property added to SQNativeClosure needs its own line here, or
    // bound closures lose it.
    c->_name = src->_name;
    c->_nparamscheck = src->_nparamscheck;
    c->_typecheck.copy(src->_typecheck);
    c->_result_type_mask = src->_result_type_mask;
    c->_purefunction = src->_purefunction;
    c->_nodiscard = src->_nodiscard;
    c->_env = w;
    __ObjAddRef(w);
  }
  v->Pop();
  push(v, std::move(bound));
  return SQ_OK;
}

// With hasbase, the base class is taken from the top and replaced by the new class. A wrong base
// type leaves the stack alone, but when Create fails the base has already been popped.
SQRESULT sq_newclass(HSQUIRRELVM v, SQBool hasbase)
{
  SQObjectPtr base;
  if (hasbase)
  {
    if (sq_type(v->Top()) != OT_CLASS) return sq_throwerror(v, "invalid base type");
    base = v->Top();
  }
  SQClass *c = SQClass::Create(v, hasbase ? _class(base) : nullptr);
  if (hasbase) v->Pop();
  if (!c) return SQ_ERROR;
  push(v, SQObjectPtr(c));
  return SQ_OK;
}

SQRESULT sq_getclass(HSQUIRRELVM v, SQInteger idx)
{
  SQObjectPtr *o;
  if (!sq_aux_gettypedarg(v, idx, OT_INSTANCE, &o)) return SQ_ERROR;
  // The argument object is built before push runs, so o, which points into the stack, is no longer
  // needed if the stack moves.
  push(v, SQObjectPtr(_instance(*o)->_class));
  return SQ_OK;
}

// A class without a base pushes null and still succeeds, so callers test the value and not the
// return code.
SQRESULT sq_getbase(HSQUIRRELVM v, SQInteger idx)
{
  SQObjectPtr *o;
  if (!sq_aux_gettypedarg(v, idx, OT_CLASS, &o)) return SQ_ERROR;
  SQClass *base = _class(*o)->_base;
  push(v, base ? SQObjectPtr(base) : SQObjectPtr());
  return SQ_OK;
}

// Creates the instance without running its constructor; that call is left to the host.
SQRESULT sq_createinstance(HSQUIRRELVM v, SQInteger idx)
{
  SQObjectPtr *o;
  if (!sq_aux_gettypedarg(v, idx, OT_CLASS, &o)) return SQ_ERROR;
  // Keeps the class alive on its own reference while the instance is made.
  SQObjectPtr cls = *o;
  SQInstance *inst = _class(cls)->CreateInstance(v);
  if (!inst) return SQ_ERROR;
  push(v, SQObjectPtr(inst));
  return SQ_OK;
}

// Expects the tested value on top and the class right below it, and pops neither.
SQBool sq_instanceof(HSQUIRRELVM v)
{
  const SQObjectPtr &inst = v->GetUp(-1);
  const SQObjectPtr &cl = v->GetUp(-2);
  if (sq_type(cl) != OT_CLASS) return sq_throwerror(v, "invalid param type");
  SQClass *c = _class(cl);
  if (sq_type(inst) == OT_INSTANCE) return _instance(inst)->InstanceOf(c) ? SQTrue : SQFalse;
  // Values that are not instances can match only a built-in class, which is compared by type tag
  // instead of by walking a class chain.
  if (!c->_isbuiltin) return SQFalse;
  SQObjectType t = sq_type(inst);
  if (t == c->_builtintype) return SQTrue;
  // Script and native functions share one built-in class, registered under OT_CLOSURE, so a native
  // closure has to be matched separately.
  return (c->_builtintype == OT_CLOSURE && t == OT_NATIVECLOSURE) ? SQTrue : SQFalse;
}

// Just stores the pointer: the previous one is overwritten without calling the release hook.
SQRESULT sq_setinstanceup(HSQUIRRELVM v, SQInteger idx, SQUserPointer p)
{
  const SQObjectPtr &o = stack_get(v, idx);
  if (sq_type(o) != OT_INSTANCE) return sq_throwerror(v, "the object is not a class instance");
  _instance(o)->_userpointer = p;
  return SQ_OK;
}

// The pointer is written before the tag is checked, so go by the return code and not by *p. A null
// typetag skips the check.
SQRESULT sq_getinstanceup(HSQUIRRELVM v, SQInteger idx, SQUserPointer *p, SQUserPointer typetag)
{
  const SQObjectPtr &o = stack_get(v, idx);
  if (sq_type(o) != OT_INSTANCE) return sq_throwerror(v, "the object is not a class instance");
  *p = _instance(o)->_userpointer;
  if (!typetag) return SQ_OK;
  // A base class's tag is accepted as well. If a class tagged B extends one tagged A, asking for A
  // fails on the first step and matches on the second.
  for (SQClass *c = _instance(o)->_class; c; c = c->_base)
    if (c->_typetag == typetag) return SQ_OK;
  return sq_throwerror(v, "invalid type tag");
}

// The size can change only until the class is locked, since instances are laid out with it.
SQRESULT sq_setclassudsize(HSQUIRRELVM v, SQInteger idx, SQInteger udsize)
{
  const SQObjectPtr &o = stack_get(v, idx);
  if (sq_type(o) != OT_CLASS) return sq_throwerror(v, "the object is not a class");
  if (_class(o)->IsLocked()) return sq_throwerror(v, "the class is locked");
  _class(o)->_udsize = udsize;
  return SQ_OK;
}

// Instances have no tag of their own: sq_getobjtypetag reads it from the class, so tagging a class
// also covers instances that already exist.
SQRESULT sq_settypetag(HSQUIRRELVM v, SQInteger idx, SQUserPointer typetag)
{
  const SQObjectPtr &o = stack_get(v, idx);
  if (sq_type(o) == OT_USERDATA)
    _userdata(o)->_typetag = typetag;
  else if (sq_type(o) == OT_CLASS)
    _class(o)->_typetag = typetag;
  else
    return sq_throwerror(v, "invalid object type");
  return SQ_OK;
}

// For an instance this gives the tag of its own class only, without the search through bases done
// by sq_getinstanceup. With no VM at hand, failure sets no error message.
SQRESULT sq_getobjtypetag(const HSQOBJECT *o, SQUserPointer *typetag)
{
  switch (sq_type(*o))
  {
  case OT_INSTANCE:
    *typetag = _instance(*o)->_class->_typetag;
    return SQ_OK;
  case OT_USERDATA:
    *typetag = _userdata(*o)->_typetag;
    return SQ_OK;
  case OT_CLASS:
    *typetag = _class(*o)->_typetag;
    return SQ_OK;
  default:
    return SQ_ERROR;
  }
}

SQRESULT sq_gettypetag(HSQUIRRELVM v, SQInteger idx, SQUserPointer *typetag)
{
  return sq_getobjtypetag(&stack_get(v, idx), typetag);
}

// A hook belongs to the single object at idx. Types that cannot carry one are silently ignored.
void sq_setreleasehook(HSQUIRRELVM v, SQInteger idx, SQRELEASEHOOK hook)
{
  const SQObjectPtr &o = stack_get(v, idx);
  switch (sq_type(o))
  {
  case OT_USERDATA:
    _userdata(o)->_hook = hook;
    break;
  case OT_INSTANCE:
    _instance(o)->_hook = hook;
    break;
  case OT_CLASS:
    _class(o)->_hook = hook;
    break;
  default:
    break;
  }
}

// Null can mean either that no hook is set or that the type has none.
SQRELEASEHOOK sq_getreleasehook(HSQUIRRELVM v, SQInteger idx)
{
  const SQObjectPtr &o = stack_get(v, idx);
  switch (sq_type(o))
  {
  case OT_USERDATA:
    return _userdata(o)->_hook;
  case OT_INSTANCE:
    return _instance(o)->_hook;
  case OT_CLASS:
    return _class(o)->_hook;
  default:
    return nullptr;
  }
}

// Looks up the key on top once, so that later reads and writes by handle skip the search by name.
// The key is popped on success and stays after an error.
SQRESULT sq_getmemberhandle(HSQUIRRELVM v, SQInteger idx, HSQMEMBERHANDLE *handle)
{
  SQObjectPtr *o;
  if (!sq_aux_gettypedarg(v, idx, OT_CLASS, &o)) return SQ_ERROR;
  SQObjectPtr val;
  if (!_class(*o)->_members->Get(v->Top(), val)) return sq_throwerror(v, "wrong index");
  // The member table's value packs kind and index together. Fields have a slot per instance;
  // everything else lives in the class's _methods and is marked shared.
  handle->shared = _isfield(val) ? SQFalse : SQTrue;
  handle->index = _member_idx(val);
  v->Pop();
  return SQ_OK;
}

namespace
{
// The slot a member handle names in a class or instance; null for other values. Indexes are not checked.
SQObjectPtr *member_slot(const SQObjectPtr &self, const HSQMEMBERHANDLE *handle)
{
  uint32_t i = uint32_t(handle->index);
  // A field handle leads to the default value in a class but to the own value in an instance. A
  // shared handle reaches the same class slot from both. The handle must come from a matching
  // class, as an index from an unrelated one would name another slot.
  if (sq_type(self) == OT_CLASS)
    return handle->shared ? &_class(self)->_methods[i].val : &_class(self)->_defaultvalues[i].val;
  if (sq_type(self) == OT_INSTANCE)
    return handle->shared ? &_instance(self)->_class->_methods[i].val : &_instance(self)->_values[i];
  return nullptr;
}
} // namespace

SQRESULT sq_getbyhandle(HSQUIRRELVM v, SQInteger idx, const HSQMEMBERHANDLE *handle)
{
  SQObjectPtr self = stack_get(v, idx);
  SQObjectPtr *slot = member_slot(self, handle);
  if (!slot) return sq_throwerror(v, "wrong type(expected class or instance)");
  // _realval unwraps a weak reference, so the caller receives the object it points to, or null
  // once that is gone.
  push(v, _realval(*slot));
  return SQ_OK;
}

// Writes the slot directly, without a lookup or metamethod. Through a shared handle the change is
// seen by all instances of the class, even if self is just one of them. The value is popped on
// success only.
SQRESULT sq_setbyhandle(HSQUIRRELVM v, SQInteger idx, const HSQMEMBERHANDLE *handle)
{
  SQObjectPtr self = stack_get(v, idx);
  SQObjectPtr *slot = member_slot(self, handle);
  if (!slot) return sq_throwerror(v, "wrong type(expected class or instance)");
  *slot = v->Top();
  v->Pop();
  return SQ_OK;
}
