// The least of the native binding framework's value handles that the module system needs: a referenced value,
// new tables and arrays, and calls of script functions.
#pragma once

#include <squirrel.h>

#include <utility>

namespace Sqrat
{
// A VM and a value handle holding one reference; a default-made one is null.
class Object
{
public:
  Object() = default;
  // Takes a new reference to o.
  Object(HSQOBJECT o, HSQUIRRELVM v) : vm(v), obj(o)
  {
    if (vm) sq_addref(vm, &obj);
  }
  // Takes a new reference to the value at idx of v's stack.
  static Object FromStack(HSQUIRRELVM v, SQInteger idx)
  {
    HSQOBJECT o;
    sq_getstackobj(v, idx, &o);
    return Object(o, v);
  }
  Object(const Object &o) : Object(o.obj, o.vm) {}
  Object(Object &&o) noexcept : vm(o.vm), obj(o.obj)
  {
    o.vm = nullptr;
    o.obj = HSQOBJECT{};
  }
  Object &operator=(const Object &o)
  {
    if (this != &o)
    {
      Object copy(o);
      swap(copy);
    }
    return *this;
  }
  Object &operator=(Object &&o) noexcept
  {
    Object taken(std::move(o));
    swap(taken);
    return *this;
  }
  ~Object() { Release(); }

  // Drops the reference; the handle becomes null.
  void Release()
  {
    if (vm) sq_release(vm, &obj);
    vm = nullptr;
    obj = HSQOBJECT{};
  }
  bool IsNull() const { return obj._type == OT_NULL; }
  SQObjectType GetType() const { return obj._type; }
  HSQOBJECT &GetObject() { return obj; }
  const HSQOBJECT &GetObject() const { return obj; }
  HSQUIRRELVM GetVM() const { return vm; }

  // Sets slot key (a new slot in a table) to value with a raw set; false when the container refuses.
  bool SetValue(const char *key, const HSQOBJECT &value) const
  {
    sq_pushobj(vm, obj);
    sq_pushstring(vm, key, -1);
    sq_pushobj(vm, value);
    bool ok = obj._type == OT_TABLE ? SQ_SUCCEEDED(sq_newslot(vm, -3, SQFalse)) : SQ_SUCCEEDED(sq_rawset(vm, -3));
    sq_settop(vm, sq_gettop(vm) - (ok ? 1 : 3));
    return ok;
  }
  // Reads slot key without delegates into out; false when it is missing.
  bool GetValue(const char *key, Object &out) const
  {
    sq_pushobj(vm, obj);
    sq_pushstring(vm, key, -1);
    bool ok = SQ_SUCCEEDED(sq_rawget(vm, -2));
    if (ok) out = FromStack(vm, -1);
    sq_pop(vm, ok ? 2 : 1);
    return ok;
  }

private:
  void swap(Object &o)
  {
    std::swap(vm, o.vm);
    std::swap(obj, o.obj);
  }

  HSQUIRRELVM vm = nullptr;
  HSQOBJECT obj{};
};

// A new empty table, held.
class Table : public Object
{
public:
  Table() = default;
  explicit Table(HSQUIRRELVM v) : Object(make(v)) {}

private:
  static Object make(HSQUIRRELVM v)
  {
    sq_newtable(v);
    Object o = FromStack(v, -1);
    sq_poptop(v);
    return o;
  }
};

// A new array of size nulls, held.
class Array : public Object
{
public:
  Array() = default;
  Array(HSQUIRRELVM v, SQInteger size) : Object(make(v, size)) {}
  // Appends value.
  void Append(const HSQOBJECT &value) const
  {
    sq_pushobj(GetVM(), GetObject());
    sq_pushobj(GetVM(), value);
    sq_arrayappend(GetVM(), -2);
    sq_poptop(GetVM());
  }

private:
  static Object make(HSQUIRRELVM v, SQInteger size)
  {
    sq_newarray(v, size);
    Object o = FromStack(v, -1);
    sq_poptop(v);
    return o;
  }
};

// A script function with the environment it is called with.
class Function
{
public:
  Function(const Object &env, const Object &closure) : env(env), closure(closure) {}
  // Calls the function with the environment as this and keeps its result; on failure prints "Failed to call
  // squirrel function %s\n" through the error function, restores the stack and answers false.
  bool Evaluate(Object &result) const
  {
    HSQUIRRELVM v = closure.GetVM();
    SQInteger top = sq_gettop(v);
    sq_pushobj(v, closure.GetObject());
    sq_pushobj(v, env.GetObject());
    if (SQ_FAILED(sq_call(v, 1, SQTrue, SQTrue)))
    {
      if (SQPRINTFUNCTION ef = sq_geterrorfunc(v))
      {
        const SQChar *name = "unknown";
        sq_settop(v, top);
        sq_pushobj(v, closure.GetObject());
        if (SQ_SUCCEEDED(sq_getclosurename(v, -1)) && sq_gettype(v, -1) == OT_STRING) sq_getstring(v, -1, &name);
        ef(v, "Failed to call squirrel function %s\n", name);
      }
      sq_settop(v, top);
      return false;
    }
    result = Object::FromStack(v, -1);
    sq_settop(v, top);
    return true;
  }

private:
  Object env, closure;
};
} // namespace Sqrat
