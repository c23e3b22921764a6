// Member access: reading, writing, creating and deleting members through own slots, delegates, the _get, _set,
// _newslot and _delslot metamethods and the built-in type classes, with the frozen rules.
#include "sqarray.h"
#include "sqclass.h"
#include "sqvm.h"

namespace
{
// The type tag itself carries this bit, so the test needs no look at the object. It must hold
// before _delegable is applied to a value.
inline bool is_delegable(const SQObject &o)
{
  return (sq_type(o) & SQOBJECT_DELEGABLE) != 0;
}
} // namespace

SQClass *SQVM::GetBuiltInClassForType(tagSQObjectType type)
{
  SQSharedState *ss = _sharedstate;
  const SQObjectPtr *c;
  switch (type)
  {
  case OT_NULL:
    c = &ss->_null_default_delegate;
    break;
  case OT_INTEGER:
    c = &ss->_integer_default_delegate;
    break;
  case OT_FLOAT:
    c = &ss->_float_default_delegate;
    break;
  case OT_BOOL:
    c = &ss->_bool_default_delegate;
    break;
  case OT_STRING:
    c = &ss->_string_default_delegate;
    break;
  case OT_ARRAY:
    c = &ss->_array_default_delegate;
    break;
  case OT_TABLE:
    c = &ss->_table_default_delegate;
    break;
  case OT_CLOSURE:
  case OT_NATIVECLOSURE:
    c = &ss->_closure_default_delegate;
    break;
  case OT_GENERATOR:
    c = &ss->_generator_default_delegate;
    break;
  case OT_THREAD:
    c = &ss->_thread_default_delegate;
    break;
  case OT_CLASS:
    c = &ss->_class_default_delegate;
    break;
  case OT_INSTANCE:
    c = &ss->_instance_default_delegate;
    break;
  case OT_WEAKREF:
    c = &ss->_weakref_default_delegate;
    break;
  case OT_USERDATA:
    c = &ss->_userdata_default_delegate;
    break;
  default:
    return nullptr;
  }
  // A default delegate slot that holds no class yields nullptr, which InvokeDefaultDelegate treats
  // as a type without methods.
  return sq_type(*c) == OT_CLASS ? _class(*c) : nullptr;
}

bool SQVM::InvokeDefaultDelegate(const SQObjectPtr &self, const SQObjectPtr &key, SQObjectPtr &dest)
{
  SQClass *c = GetBuiltInClassForType(sq_type(self));
  return c && c->Get(key, dest);
}

// Looks in the object's own slots, then in the delegate and _get through FallBackGet, then in the
// built-in class of the type; the flags cut stages out. GET_MISSING raises an index error unless
// GET_FLAG_NO_ERROR is set, while GET_FAILED means that a _get threw and its error stands.
SQVM::GetResult SQVM::GetImpl(const SQObjectPtr &self, const SQObjectPtr &key, SQObjectPtr &dest,
                              SQUnsignedInteger flags)
{
  // dest may be self: what the result needs of self is read first.
  bool frozen = sq_isfrozen(self);
  // Own slots are skipped here, so a table key with the same name as a built-in method cannot hide
  // that method.
  if (flags & GET_FLAG_TYPE_METHODS_ONLY)
  {
    if (InvokeDefaultDelegate(self, key, dest)) goto found;
    goto missing;
  }
  switch (sq_type(self))
  {
  case OT_TABLE:
    if (_table(self)->Get(key, dest)) goto found;
    break;
  case OT_ARRAY:
    if (sq_isnumeric(key))
    {
      SQArray *a = _array(self);
      SQUnsignedInteger idx = SQUnsignedInteger(sq_tointeger(key));
      // A negative index turns into a huge unsigned one and fails the same test. Jumping to
      // missing skips the fallbacks, which are meant for keys that are not numbers.
      if (idx >= SQUnsignedInteger(a->Size())) goto missing;
      dest = _realval(a->_values[uint32_t(idx)]);
      goto found;
    }
    break;
  case OT_STRING:
    if (sq_isnumeric(key))
    {
      SQString *s = _string(self);
      SQInteger idx = sq_tointeger(key);
      // Strings, unlike arrays, count negative indexes from the end: with length 5, -1 reads byte
      // 4, while -6 becomes -1 and is missing.
      if (idx < 0) idx += s->_len;
      if (idx < 0 || idx >= s->_len) goto missing;
      // Bytes are read as signed, so 0xE9 gives -23. The result is a plain integer, so returning
      // past the frozen marking loses nothing.
      dest = SQInteger((signed char)s->_val[idx]);
      return GET_FOUND;
    }
    break;
  case OT_INSTANCE:
  {
    SQInstance *inst = _instance(self);
    SQObjectPtr member;
    // The class maps the key to an encoded index. Fields live in each instance, methods in the
    // class that the instances share.
    if (inst->_class->_members->Get(key, member))
    {
      uint32_t idx = _member_idx(member);
      if (_isfield(member))
        dest = _realval(inst->_values[idx]);
      else
        dest = inst->_class->_methods[idx].val;
      goto found;
    }
    break;
  }
  case OT_CLASS:
    if (_class(self)->Get(key, dest)) goto found;
    break;
  default:
    break;
  }
  if (!(flags & GET_FLAG_RAW))
  {
    switch (FallBackGet(self, key, dest))
    {
    case GET_FOUND:
      goto found;
    // Returning at once keeps the error thrown by _get; going on would try the type's methods and
    // could replace it with an index error.
    case GET_FAILED:
      return GET_FAILED;
    case GET_MISSING:
      break;
    }
    if (!(flags & GET_FLAG_NO_DEFAULT_METHODS) && InvokeDefaultDelegate(self, key, dest)) goto found;
  }
missing:
  if (!(flags & GET_FLAG_NO_ERROR)) Raise_IdxError(key);
  return GET_MISSING;
found:
  // Whatever is read through a frozen reference comes out frozen, at whichever stage it was found.
  if (frozen) dest._flags |= SQOBJ_FLAG_IMMUTABLE;
  return GET_FOUND;
}

SQVM::GetResult SQVM::FallBackGet(const SQObjectPtr &self, const SQObjectPtr &key, SQObjectPtr &dest)
{
  switch (sq_type(self))
  {
  case OT_TABLE:
  case OT_USERDATA:
  {
    SQTable *delegate = _delegable(self)->_delegate;
    if (!delegate) return GET_MISSING;
    SQObjectPtr t(delegate);
    // Flags of 0 make this a full lookup, so the delegate's own delegate, its _get and the table
    // type's methods take part as well.
    if (GetImpl(t, key, dest, 0) == GET_FOUND) return GET_FOUND;
    break;
  }
  case OT_INSTANCE:
    break;
  default:
    return GET_MISSING;
  }
  SQObjectPtr closure;
  if (!_delegable(self)->GetMetaMethod(this, MT_GET, closure)) return GET_MISSING;
  Push(self);
  Push(key);
  _nmetamethodscall++;
  bool ok = Call(closure, 2, _top - 2, dest, SQFalse);
  // The arguments are popped and the counter lowered before ok is examined, so both outcomes leave
  // the stack and the count balanced.
  Pop(2);
  _nmetamethodscall--;
  if (ok) return GET_FOUND;
  // A _get that throws null reports an absent member.
  return sq_isnull(_lasterror) ? GET_MISSING : GET_FAILED;
}

// Assigns to members that already exist and creates none; creation belongs to NewSlot. A key that
// neither the object nor FallBackSet accepts ends in an index error.
bool SQVM::Set(const SQObjectPtr &self, const SQObjectPtr &key, const SQObjectPtr &val)
{
  if (sq_isfrozen(self))
  {
    Raise_Error("trying to modify immutable '%s'", GetTypeName(self));
    return false;
  }
  switch (sq_type(self))
  {
  case OT_TABLE:
    if (_table(self)->Set(key, val)) return true;
    break;
  case OT_ARRAY:
  {
    if (!sq_isnumeric(key))
    {
      Raise_Error("indexing %s with %s", GetTypeName(self), GetTypeName(key));
      return false;
    }
    SQArray *a = _array(self);
    SQUnsignedInteger idx = SQUnsignedInteger(sq_tointeger(key));
    // Assignment does not grow an array: with three elements, index 3 fails, and so does -1 after
    // the unsigned conversion.
    if (idx >= SQUnsignedInteger(a->Size()))
    {
      Raise_IdxError(key);
      return false;
    }
    a->_values[uint32_t(idx)] = val;
    return true;
  }
  case OT_INSTANCE:
  {
    SQInstance *inst = _instance(self);
    SQObjectPtr member;
    // A key that names a method is not assignable through an instance, so it goes on to _set just
    // like an unknown key.
    if (inst->_class->_members->Get(key, member) && _isfield(member))
    {
      inst->_values[_member_idx(member)] = val;
      return true;
    }
    break;
  }
  case OT_USERDATA:
    break;
  default:
    Raise_Error("trying to set '%s'", GetTypeName(self));
    return false;
  }
  switch (FallBackSet(self, key, val))
  {
  case GET_FOUND:
    return true;
  case GET_FAILED:
    return false;
  case GET_MISSING:
    break;
  }
  Raise_IdxError(key);
  return false;
}

// Tables offer the key to their delegate first; instances and user data go straight to _set. A
// _set that throws null reports an absent member, which Set turns into an index error, while any
// other thrown value is kept as the error.
SQVM::GetResult SQVM::FallBackSet(const SQObjectPtr &self, const SQObjectPtr &key, const SQObjectPtr &val)
{
  switch (sq_type(self))
  {
  case OT_TABLE:
    if (SQTable *delegate = _table(self)->_delegate)
    {
      SQObjectPtr t(delegate);
      // When the delegate holds the key, the value is written into the delegate itself and the
      // table gains no slot of its own.
      if (Set(t, key, val)) return GET_FOUND;
    }
    [[fallthrough]];
  case OT_INSTANCE:
  case OT_USERDATA:
  {
    SQObjectPtr closure, dropped;
    if (!_delegable(self)->GetMetaMethod(this, MT_SET, closure)) return GET_MISSING;
    Push(self);
    Push(key);
    Push(val);
    _nmetamethodscall++;
    bool ok = Call(closure, 3, _top - 3, dropped, SQFalse);
    Pop(3);
    _nmetamethodscall--;
    if (ok) return GET_FOUND;
    return sq_isnull(_lasterror) ? GET_MISSING : GET_FAILED;
  }
  default:
    return GET_MISSING;
  }
}

// Creates a member where the type allows it. When a _newslot metamethod is called, it replaces the
// built-in creation, so storing the value is then up to that metamethod.
bool SQVM::NewSlot(const SQObjectPtr &self, const SQObjectPtr &key, const SQObjectPtr &val, bool bstatic)
{
  if (sq_isfrozen(self))
  {
    Raise_Error("trying to modify immutable '%s'", GetTypeName(self));
    return false;
  }
  SQObjectPtr closure, dropped;
  switch (sq_type(self))
  {
  case OT_TABLE:
  {
    SQTable *t = _table(self);
    if (t->_delegate)
    {
      // An existing key is overwritten without consulting _newslot, which is asked about new keys.
      if (t->Set(key, val)) return true;
      if (t->GetMetaMethod(this, MT_NEWSLOT, closure))
      {
        Push(self);
        Push(key);
        Push(val);
        return CallMetaMethod(closure, MT_NEWSLOT, 3, dropped);
      }
    }
    t->NewSlot(key, val);
    return true;
  }
  case OT_INSTANCE:
    if (_instance(self)->GetMetaMethod(this, MT_NEWSLOT, closure))
    {
      Push(self);
      Push(key);
      Push(val);
      return CallMetaMethod(closure, MT_NEWSLOT, 3, dropped);
    }
    Raise_Error("class instances do not support the new slot operator");
    return false;
  case OT_CLASS:
  {
    SQClass *c = _class(self);
    if (c->NewSlot(_sharedstate, key, val, bstatic)) return true;
    // The class refuses both when it is locked and when the key is taken; the lock is queried
    // afterwards to pick the message.
    if (c->IsLocked())
      Raise_Error("trying to modify a class that has already been instantiated, inherited or is locked manually");
    else
    {
      SQObjectPtr printed(PrintObjVal(key));
      Raise_Error("the property %s already exists", _stringval(printed));
    }
    return false;
  }
  default:
    Raise_Error("indexing %s with %s", GetTypeName(self), GetTypeName(key));
    return false;
  }
}

// Removes a slot and hands back its value in res. Through a delegate, _delslot can take over the
// deletion for any delegable type; the built-in removal exists for tables.
bool SQVM::DeleteSlot(const SQObjectPtr &self, const SQObjectPtr &key, SQObjectPtr &res)
{
  if (sq_isfrozen(self))
  {
    Raise_Error("trying to modify immutable '%s'", GetTypeName(self));
    return false;
  }
  if (!is_delegable(self))
  {
    Raise_Error("attempt to delete a slot from a %s", GetTypeName(self));
    return false;
  }
  SQObjectPtr closure;
  if (_delegable(self)->_delegate && _delegable(self)->GetMetaMethod(this, MT_DELSLOT, closure))
  {
    Push(self);
    Push(key);
    return CallMetaMethod(closure, MT_DELSLOT, 2, res);
  }
  if (sq_type(self) != OT_TABLE)
  {
    Raise_Error("cannot delete a slot from %s", GetTypeName(self));
    return false;
  }
  SQObjectPtr old;
  if (!_table(self)->Get(key, old))
  {
    Raise_IdxError(key);
    return false;
  }
  _table(self)->Remove(key);
  // The value waits in old and res is written last, since a res that is the same object as self or
  // key would otherwise change them before the removal.
  res = std::move(old);
  return true;
}
