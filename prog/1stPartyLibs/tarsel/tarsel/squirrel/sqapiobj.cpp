// The embedding API for objects and slots: tables, arrays, user data, slot access, iteration, delegates, the
// root, registry and constants tables, weak references and docstrings.
#include "sqapiaux.h"
#include "sqarray.h"
#include "sqclass.h"
#include "sqtable.h"
#include "squserdata.h"

#include <debug/kor_fatal.h>

#include <stdlib.h>

void sq_newtable(HSQUIRRELVM v)
{
  push(v, SQObjectPtr(SQTable::Create(v->_sharedstate, 0)));
}

void sq_newtableex(HSQUIRRELVM v, SQInteger initialcapacity)
{
  push(v, SQObjectPtr(SQTable::Create(v->_sharedstate, initialcapacity)));
}

void sq_newarray(HSQUIRRELVM v, SQInteger size)
{
  push(v, SQObjectPtr(SQArray::Create(v->_sharedstate, size)));
}

// Pushes the new user data and returns the address of its payload. The stack slot holds the
// reference, so the address is good only while that slot or another owner keeps the object.
SQUserPointer sq_newuserdata(HSQUIRRELVM v, SQUnsignedInteger size)
{
  SQUserData *ud = SQUserData::Create(v->_sharedstate, SQInteger(size));
  SQObjectPtr hold(ud);
  push(v, std::move(hold));
  return ud->Data();
}

// ---- arrays ----

SQRESULT sq_arrayappend(HSQUIRRELVM v, SQInteger idx)
{
  sq_aux_paramscheck(v, 2);
  SQObjectPtr *arr;
  if (!sq_aux_gettypedarg(v, idx, OT_ARRAY, &arr)) return SQ_ERROR;
  // The stack index was resolved before this, so popping the value afterwards cannot shift it.
  // When the type check fails, the value stays on the stack.
  _array(*arr)->Append(v->GetUp(-1));
  v->Pop();
  return SQ_OK;
}

SQRESULT sq_arraypop(HSQUIRRELVM v, SQInteger idx, SQBool pushval)
{
  sq_aux_paramscheck(v, 1);
  SQObjectPtr *arr;
  if (!sq_aux_gettypedarg(v, idx, OT_ARRAY, &arr)) return SQ_ERROR;
  SQArray *a = _array(*arr);
  if (a->Size() == 0) return sq_throwerror(v, "empty array");
  // The element is pushed before the array drops it, since afterwards the slot is gone. Without
  // pushval the stack is unchanged.
  if (pushval) push(v, a->Top());
  a->Pop();
  return SQ_OK;
}

// Both bounds are tested before the array is touched, so a refused size leaves it as it was. The
// upper limit keeps the count within 32 bits.
SQRESULT sq_arrayresize(HSQUIRRELVM v, SQInteger idx, SQInteger newsize)
{
  sq_aux_paramscheck(v, 1);
  SQObjectPtr *arr;
  if (!sq_aux_gettypedarg(v, idx, OT_ARRAY, &arr)) return SQ_ERROR;
  if (newsize < 0) return sq_throwerror(v, "negative size");
  if (newsize > SQ_MAX_ARRAY_SIZE) return sq_throwerror(v, "size above the array limit");
  _array(*arr)->Resize(newsize);
  return SQ_OK;
}

// Swaps from both ends towards the middle. With 5 elements, 0 trades with 4 and 1 with 3, while 2
// stays put; 0 or 1 elements need no swap.
SQRESULT sq_arrayreverse(HSQUIRRELVM v, SQInteger idx)
{
  sq_aux_paramscheck(v, 1);
  SQObjectPtr *arr;
  if (!sq_aux_gettypedarg(v, idx, OT_ARRAY, &arr)) return SQ_ERROR;
  sqvector<SQObjectPtr> &vals = _array(*arr)->_values;
  uint32_t n = vals.size();
  // Plain swaps of the value words: no count changes.
  for (uint32_t i = 0; i < n / 2; i++)
  {
    SQObject t = vals[i];
    static_cast<SQObject &>(vals[i]) = vals[n - 1 - i];
    static_cast<SQObject &>(vals[n - 1 - i]) = t;
  }
  return SQ_OK;
}

SQRESULT sq_arrayremove(HSQUIRRELVM v, SQInteger idx, SQInteger itemidx)
{
  sq_aux_paramscheck(v, 1);
  SQObjectPtr *arr;
  if (!sq_aux_gettypedarg(v, idx, OT_ARRAY, &arr)) return SQ_ERROR;
  if (!_array(*arr)->Remove(itemidx)) return sq_throwerror(v, "index out of range");
  return SQ_OK;
}

SQRESULT sq_arrayinsert(HSQUIRRELVM v, SQInteger idx, SQInteger destpos)
{
  sq_aux_paramscheck(v, 1);
  SQObjectPtr *arr;
  if (!sq_aux_gettypedarg(v, idx, OT_ARRAY, &arr)) return SQ_ERROR;
  bool ok = _array(*arr)->Insert(destpos, v->GetUp(-1));
  // The value is popped whether or not the insert worked, so the caller's stack is the same after
  // a bad position as after success.
  v->Pop();
  return ok ? SQ_OK : sq_throwerror(v, "index out of range");
}

// ---- slots ----

SQRESULT sq_newslot(HSQUIRRELVM v, SQInteger idx, SQBool bstatic)
{
  sq_aux_paramscheck(v, 3);
  SQObjectPtr self = stack_get(v, idx);
  if (sq_type(self) != OT_TABLE && sq_type(self) != OT_CLASS)
  {
    v->Raise_Error("cannot add slot to '%s'", GetTypeName(self));
    return SQ_ERROR;
  }
  // Copies hold the target, key and value, so they stay valid whatever the call does to the stack.
  // If the slot is refused, key and value are left for the caller to remove.
  SQObjectPtr key = v->GetUp(-2), val = v->GetUp(-1);
  if (!v->NewSlot(self, key, val, bstatic != 0)) return SQ_ERROR;
  v->Pop(2);
  return SQ_OK;
}

// Takes classes only. Once the type check has passed, key and value are popped in both outcomes,
// unlike sq_newslot, which leaves them on failure.
SQRESULT sq_newmember(HSQUIRRELVM v, SQInteger idx, SQBool bstatic)
{
  SQObjectPtr self = stack_get(v, idx);
  if (sq_type(self) != OT_CLASS) return sq_throwerror(v, "new member only works with classes");
  SQObjectPtr key = v->GetUp(-2), val = v->GetUp(-1);
  bool ok = v->NewSlot(self, key, val, bstatic != 0);
  v->Pop(2);
  return ok ? SQ_OK : SQ_ERROR;
}

// Takes the value at the top and the key below it. Both are popped on success and left on failure.
SQRESULT sq_set(HSQUIRRELVM v, SQInteger idx)
{
  SQObjectPtr self = stack_get(v, idx);
  SQObjectPtr key = v->GetUp(-2), val = v->GetUp(-1);
  if (!v->Set(self, key, val)) return SQ_ERROR;
  v->Pop(2);
  return SQ_OK;
}

// Replaces the key at the top with the value found. On failure the key is popped, so the stack
// ends one shorter than after success.
SQRESULT sq_get(HSQUIRRELVM v, SQInteger idx)
{
  SQObjectPtr self = stack_get(v, idx);
  SQObjectPtr key = v->GetUp(-1), res;
  if (v->GetImpl(self, key, res, SQVM::GET_FLAG_NO_ERROR) == SQVM::GET_FOUND)
  {
    v->GetUp(-1) = std::move(res);
    return SQ_OK;
  }
  v->Pop();
  return SQ_ERROR;
}

namespace
{
// Raw read of key from self, without delegates, metamethods or errors.
bool raw_get(const SQObjectPtr &self, const SQObjectPtr &key, SQObjectPtr &res)
{
  switch (sq_type(self))
  {
  case OT_TABLE:
    return _table(self)->Get(key, res);
  case OT_ARRAY:
  {
    if (!sq_isnumeric(key)) return false;
    // Unsigned, so negative indexes miss.
    SQUnsignedInteger i = SQUnsignedInteger(sq_tointeger(key));
    // An index of -1 turns into the largest unsigned value and fails the size test, so one
    // comparison covers both ends.
    return i < SQUnsignedInteger(_array(self)->Size()) && _array(self)->Get(SQInteger(i), res);
  }
  case OT_CLASS:
    return _class(self)->Get(key, res);
  case OT_INSTANCE:
  {
    SQInstance *inst = _instance(self);
    SQObjectPtr member;
    // The class's member table says where a name lives. A field index points into the instance's
    // own values, a method index into the method list that instances of the class share.
    if (!inst->_class->_members->Get(key, member)) return false;
    if (_isfield(member))
      res = _realval(inst->_values[_member_idx(member)]);
    else
      res = inst->_class->_methods[_member_idx(member)].val;
    return true;
  }
  default:
    return false;
  }
}
} // namespace

// Has the same stack effect as sq_get, but the lookup goes through raw_get, so delegates and
// metamethods take no part.
SQRESULT sq_rawget(HSQUIRRELVM v, SQInteger idx)
{
  SQObjectPtr self = stack_get(v, idx);
  SQObjectPtr key = v->GetUp(-1), res;
  if (raw_get(self, key, res))
  {
    v->GetUp(-1) = std::move(res);
    return SQ_OK;
  }
  v->Pop();
  return SQ_ERROR;
}

SQRESULT sq_rawset(HSQUIRRELVM v, SQInteger idx)
{
  SQObjectPtr self = stack_get(v, idx);
  // Tested before the type switch because the table and instance cases below write storage
  // directly.
  if (sq_isfrozen(self))
  {
    v->Raise_Error("trying to modify immutable '%s'", GetTypeName(self));
    return SQ_ERROR;
  }
  SQObjectPtr key = v->GetUp(-2), val = v->GetUp(-1);
  switch (sq_type(self))
  {
  case OT_TABLE:
    _table(self)->NewSlot(key, val);
    v->Pop(2);
    return SQ_OK;
  case OT_CLASS:
    // A refused member (a new field of a locked class) is reported as a failure, with both values left.
    if (!v->NewSlot(self, key, val, false)) return SQ_ERROR;
    v->Pop(2);
    return SQ_OK;
  case OT_ARRAY:
    if (v->Set(self, key, val))
    {
      v->Pop(2);
      return SQ_OK;
    }
    break;
  case OT_INSTANCE:
  {
    SQInstance *inst = _instance(self);
    SQObjectPtr member;
    // Only fields can be written on an instance. A method name or an unknown key falls through to
    // the index error, with key and value left on the stack.
    if (inst->_class->_members->Get(key, member) && _isfield(member))
    {
      inst->_values[_member_idx(member)] = val;
      v->Pop(2);
      return SQ_OK;
    }
    break;
  }
  default:
    // An unsupported type is the one failure here that removes key and value.
    v->Pop(2);
    return sq_throwerror(v, "rawset works only on array/table/class and instance");
  }
  v->Raise_IdxError(key);
  return SQ_ERROR;
}

// Takes the key from the top of the stack. With pushval the deleted value replaces it, otherwise
// it is just popped; a failed delete pops it too.
SQRESULT sq_deleteslot(HSQUIRRELVM v, SQInteger idx, SQBool pushval)
{
  sq_aux_paramscheck(v, 2);
  SQObjectPtr *t;
  if (!sq_aux_gettypedarg(v, idx, OT_TABLE, &t)) return SQ_ERROR;
  SQObjectPtr self = *t, key = v->GetUp(-1), res;
  if (!v->DeleteSlot(self, key, res))
  {
    v->Pop();
    return SQ_ERROR;
  }
  if (pushval)
    v->GetUp(-1) = std::move(res);
  else
    v->Pop();
  return SQ_OK;
}

SQRESULT sq_rawdeleteslot(HSQUIRRELVM v, SQInteger idx, SQBool pushval)
{
  sq_aux_paramscheck(v, 2);
  SQObjectPtr *t;
  if (!sq_aux_gettypedarg(v, idx, OT_TABLE, &t)) return SQ_ERROR;
  if (sq_isfrozen(*t))
  {
    v->Raise_Error("trying to modify immutable '%s'", GetTypeName(*t));
    return SQ_ERROR;
  }
  SQObjectPtr self = *t, key = v->GetUp(-1), old;
  // A missing key is not an error. old then stays null, and that null is what pushval hands back.
  if (_table(self)->Get(key, old)) _table(self)->Remove(key);
  if (pushval)
    v->GetUp(-1) = std::move(old);
  else
    v->Pop();
  return SQ_OK;
}

// The top of the stack holds the iteration position, null before the first step. A successful step
// updates it and pushes key and value, which the caller must pop before calling again so that the
// position is on top.
SQRESULT sq_next(HSQUIRRELVM v, SQInteger idx)
{
  SQObjectPtr o = stack_get(v, idx);
  if (sq_type(o) == OT_GENERATOR) return sq_throwerror(v, "cannot iterate a generator");
  // Locals, not stack slots: a _nexti call may move the stack.
  SQObjectPtr pos = v->Top(), key, val;
  int jump = 0;
  // The 2 is the jump reported when the iteration ends, and 1 marks a step that produced an
  // element. At the end the call fails and the old position stays on the stack.
  if (!v->FOREACH_OP(o, key, val, pos, 2, jump) || jump != 1) return SQ_ERROR;
  v->Top() = std::move(pos);
  push(v, std::move(key));
  push(v, std::move(val));
  return SQ_OK;
}

SQRESULT sq_clear(HSQUIRRELVM v, SQInteger idx, SQBool shrink)
{
  SQObjectPtr o = stack_get(v, idx);
  switch (sq_type(o))
  {
  case OT_TABLE:
    _table(o)->Clear(shrink);
    return SQ_OK;
  case OT_ARRAY:
    _array(o)->_values.resize(0);
    return SQ_OK;
  default:
    return sq_throwerror(v, "clear only works on table and array");
  }
}

// ---- delegates ----

SQRESULT sq_setdelegate(HSQUIRRELVM v, SQInteger idx)
{
  SQObjectPtr self = stack_get(v, idx);
  SQObjectPtr mt = v->GetUp(-1);
  SQObjectType type = sq_type(self);
  if ((type != OT_TABLE && type != OT_USERDATA) || (sq_type(mt) != OT_TABLE && sq_type(mt) != OT_NULL))
    return sq_aux_invalidtype(v, type);
  // A null on the stack becomes a null delegate, which removes the current one. The value is
  // popped only after the delegate was accepted, so it stays on the stack after a cycle error.
  SQTable *delegate = sq_type(mt) == OT_TABLE ? _table(mt) : nullptr;
  if (!_delegable(self)->SetDelegate(delegate)) return sq_throwerror(v, "delagate cycle");
  v->Pop();
  return SQ_OK;
}

SQRESULT sq_getdelegate(HSQUIRRELVM v, SQInteger idx)
{
  SQObjectPtr self = stack_get(v, idx);
  if (sq_type(self) != OT_TABLE && sq_type(self) != OT_USERDATA) return sq_throwerror(v, "wrong type");
  SQTable *d = _delegable(self)->_delegate;
  // An object without a delegate yields a pushed null, so success adds exactly one value.
  push(v, d ? SQObjectPtr(d) : SQObjectPtr());
  return SQ_OK;
}

SQRESULT sq_getdefaultdelegate(HSQUIRRELVM v, SQObjectType type)
{
  SQClass *c = v->GetBuiltInClassForType(type);
  if (!c) return sq_throwerror(v, "the type doesn't have a default delegate");
  push(v, SQObjectPtr(c));
  return SQ_OK;
}

// ---- root, registry and constants ----

void sq_pushroottable(HSQUIRRELVM v)
{
  push(v, v->_roottable);
}

void sq_pushregistrytable(HSQUIRRELVM v)
{
  push(v, v->_sharedstate->_registry);
}

void sq_pushconsttable(HSQUIRRELVM v)
{
  push(v, v->_sharedstate->_consts);
}

SQRESULT sq_setroottable(HSQUIRRELVM v)
{
  SQObjectPtr &o = v->GetUp(-1);
  if (sq_type(o) != OT_TABLE && sq_type(o) != OT_NULL) return sq_throwerror(v, "invalid type");
  // o refers to the stack slot itself, so the value has to be stored before Pop clears that slot.
  v->_roottable = o;
  v->Pop();
  return SQ_OK;
}

// The constants table belongs to the shared state, so the change reaches each VM that uses it,
// whereas the root table is set per VM. Null is refused here but accepted as a root table.
SQRESULT sq_setconsttable(HSQUIRRELVM v)
{
  SQObjectPtr &o = v->GetUp(-1);
  if (sq_type(o) != OT_TABLE) return sq_throwerror(v, "invalid type, expected table");
  v->_sharedstate->_consts = o;
  v->Pop();
  return SQ_OK;
}

// ---- weak references and docstrings ----

void sq_weakref(HSQUIRRELVM v, SQInteger idx)
{
  SQObjectPtr o = stack_get(v, idx);
  // Values without a reference count have nothing to refer to weakly and are pushed as they are.
  // sq_getweakrefval then rejects such a value, as it is no weak reference.
  if (!ISREFCOUNTED(sq_type(o)))
  {
    push(v, std::move(o));
    return;
  }
  // The type and flags are handed over because the counted base pointer alone doesn't carry them;
  // they let the weak reference give back the same kind of value.
  push(v, SQObjectPtr(_refcounted(o)->GetWeakRef(v->_sharedstate->_allocctx, sq_type(o), o._flags)));
}

SQRESULT sq_getweakrefval(HSQUIRRELVM v, SQInteger idx)
{
  SQObjectPtr o = stack_get(v, idx);
  if (sq_type(o) != OT_WEAKREF) return sq_throwerror(v, "the object must be a weakref");
  push(v, _weakref(o)->_obj);
  return SQ_OK;
}

SQRESULT sq_setobjectdocstring(HSQUIRRELVM v, const HSQOBJECT *obj, const SQChar *docstring)
{
  if (!obj || !docstring)
  {
    KOR_FATAL("sq_setobjectdocstring: %s is null", obj ? "docstring" : "obj");
    abort();
  }
  SQUserPointer key;
  switch (sq_type(*obj))
  {
  case OT_CLOSURE:
    // The prototype is the key, not the closure, so closures created from the same function body
    // share one docstring.
    key = _closure(*obj)->_function;
    break;
  case OT_NATIVECLOSURE:
    key = reinterpret_cast<SQUserPointer>(_nativeclosure(*obj)->_function);
    break;
  case OT_TABLE:
  case OT_CLASS:
    // Tables and classes are keyed by their own address. The key is a plain pointer, so the entry
    // holds no reference to the object.
    key = _refcounted(*obj);
    break;
  default:
    return sq_throwerror(v, "the object is not a table, class or function");
  }
  SQSharedState *ss = v->_sharedstate;
  _table(ss->_docstrings)->NewSlot(SQObjectPtr(key), SQObjectPtr(SQString::Create(ss, docstring)));
  return SQ_OK;
}
