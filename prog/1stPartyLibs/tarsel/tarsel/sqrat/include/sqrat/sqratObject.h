// The owning handle of one script value: references, slot lookups, value binding and iteration.
#pragma once

#include <debug/kor_assert.h>
#include <debug/kor_log.h>
#include <eastl/string.h>
#include <squirrel.h>
// The VM's own stack accessors, read in place on the call paths. Its private shorthand macros stay out of the
// framework's users (they would rewrite member names such as SQFile::_ctx).
#pragma push_macro("_ss")
#pragma push_macro("_ctx")
#pragma push_macro("_integer")
#pragma push_macro("_float")
#pragma push_macro("_string")
#pragma push_macro("_table")
#pragma push_macro("_array")
#pragma push_macro("_closure")
#pragma push_macro("_nativeclosure")
#pragma push_macro("_generator")
#pragma push_macro("_userdata")
#pragma push_macro("_userpointer")
#pragma push_macro("_thread")
#pragma push_macro("_funcproto")
#pragma push_macro("_class")
#pragma push_macro("_instance")
#pragma push_macro("_delegable")
#pragma push_macro("_weakref")
#pragma push_macro("_outer")
#pragma push_macro("_refcounted")
#pragma push_macro("_rawval")
#pragma push_macro("_stringval")
#pragma push_macro("_isfield")
#pragma push_macro("_member_idx")
#pragma push_macro("_make_field_idx")
#pragma push_macro("_make_method_idx")
#include <sqclass.h>
#include <squserdata.h>
#include <sqvm.h>
#pragma pop_macro("_ss")
#pragma pop_macro("_ctx")
#pragma pop_macro("_integer")
#pragma pop_macro("_float")
#pragma pop_macro("_string")
#pragma pop_macro("_table")
#pragma pop_macro("_array")
#pragma pop_macro("_closure")
#pragma pop_macro("_nativeclosure")
#pragma pop_macro("_generator")
#pragma pop_macro("_userdata")
#pragma pop_macro("_userpointer")
#pragma pop_macro("_thread")
#pragma pop_macro("_funcproto")
#pragma pop_macro("_class")
#pragma pop_macro("_instance")
#pragma pop_macro("_delegable")
#pragma pop_macro("_weakref")
#pragma pop_macro("_outer")
#pragma pop_macro("_refcounted")
#pragma pop_macro("_rawval")
#pragma pop_macro("_stringval")
#pragma pop_macro("_isfield")
#pragma pop_macro("_member_idx")
#pragma pop_macro("_make_field_idx")
#pragma pop_macro("_make_method_idx")

#include <stdio.h>
#include <new>
#include <string.h>
#include <type_traits>
#include <utility>

namespace Sqrat
{
template <class T, class Enable = void> struct Var;
template <class C> struct ClassType;
class Function;

// Release hook of a callable stored by value in a user data: destroys it in place.
template <class F> SQInteger ImplaceFreeReleaseHook(SQUserPointer p, SQInteger)
{
  static_cast<F *>(p)->~F();
  return 1;
}

// Reports a mismatch that script values can cause; never ends the process.
inline void report_diagnostic(const char *text)
{
  logerr("%s", text);
}

namespace detail
{
// The value in a stack slot of the current frame (1-based from the frame's base, negative from the top); idx must
// be a valid slot.
inline const HSQOBJECT &slot_ref(HSQUIRRELVM vm, SQInteger idx)
{
  return idx > 0 ? vm->GetAt(vm->_stackbase + idx - 1) : vm->GetUp(idx);
}
// The number of slots of the current frame.
inline SQInteger frame_top(HSQUIRRELVM vm)
{
  return vm->_top - vm->_stackbase;
}
// The data of the user data on the stack top (a bound closure's free variable).
inline void *top_userdata(HSQUIRRELVM vm)
{
  return vm->GetUp(-1)._unVal.pUserData->Data();
}

// The script type name of the value at idx as text ("unknown" when typeof fails); the stack top is restored.
inline eastl::string typeof_text(HSQUIRRELVM vm, SQInteger idx)
{
  SQInteger top = sq_gettop(vm);
  const SQChar *got = "unknown";
  if (SQ_FAILED(sq_typeof(vm, idx)) || SQ_FAILED(sq_tostring(vm, -1)) || SQ_FAILED(sq_getstring(vm, -1, &got)))
    got = "unknown";
  eastl::string text(got);
  sq_settop(vm, top);
  return text;
}
} // namespace detail

// "wrong type (%s expected, got %s)" with the type name of the value at idx; the stack top is restored.
inline eastl::string FormatTypeError(HSQUIRRELVM vm, SQInteger idx, const char *expectedName)
{
  eastl::string got = detail::typeof_text(vm, idx);
  char buf[512];
  snprintf(buf, sizeof(buf), "wrong type (%s expected, got %s)", expectedName, got.c_str());
  return eastl::string(buf);
}

// One script value with the VM it lives in; owns one reference while the value is reference-counted.
class Object
{
public:
  struct iterator;

  Object() = default;
  // Takes a reference on o.
  Object(HSQOBJECT o, HSQUIRRELVM v) : vm(v), obj(o)
  {
    if (vm) sq_addref(vm, &obj);
  }
  // The native value as Var pushes it, read back with a reference; a null text gives a null handle.
  template <class T> Object(HSQUIRRELVM v, const T &value);
  Object(const Object &o) : Object(o.obj, o.vm) {}
  Object(Object &&o) noexcept : vm(o.vm), obj(o.obj) { o.obj = HSQOBJECT{}; }
  Object &operator=(const Object &o)
  {
    if (this == &o) return *this;
    Release();
    vm = o.vm;
    obj = o.obj;
    if (vm) sq_addref(vm, &obj);
    return *this;
  }
  Object &operator=(Object &&o) noexcept
  {
    if (this == &o) return *this;
    Release();
    vm = o.vm;
    obj = o.obj;
    o.obj = HSQOBJECT{};
    return *this;
  }
  ~Object() { Release(); }

  // Drops the reference and holds null; the VM is kept.
  void Release()
  {
    if (vm && ISREFCOUNTED(obj._type)) sq_release(vm, &obj);
    obj = HSQOBJECT{};
  }

  bool IsNull() const { return obj._type == OT_NULL; }
  SQObjectType GetType() const { return obj._type; }
  HSQOBJECT &GetObject() { return obj; }
  const HSQOBJECT &GetObject() const { return obj; }
  HSQUIRRELVM GetVM() const { return vm; }

  // The value under a text key, raw (no delegates, no metamethods) or by the ordinary get; a null handle of the
  // same VM when missing, with no error left.
  template <bool raw = false> Object GetSlotImpl(const SQChar *name, SQInteger nameLength) const
  {
    sq_pushobj(vm, obj);
    sq_pushstring(vm, name, nameLength);
    return lookup(raw ? sq_rawget(vm, -2) : sq_get(vm, -2));
  }
  // The value under an integer key by the ordinary get.
  Object GetSlotImpl(SQInteger index) const
  {
    sq_pushobj(vm, obj);
    sq_pushinteger(vm, index);
    return lookup(sq_get(vm, -2));
  }
  // The value under a key handle of the same VM, looked up without the stack.
  template <bool raw = false> Object GetSlotImpl(const Object &slot) const
  {
    KOR_ASSERT(slot.IsNull() || slot.GetVM() == vm);
    HSQOBJECT out;
    if (SQ_FAILED(sq_direct_get(vm, &obj, &slot.obj, &out, raw))) return Object(HSQOBJECT{}, vm);
    return Object(out, vm);
  }
  Object GetSlot(const SQChar *name) const { return GetSlotImpl<false>(name, SQInteger(strlen(name))); }
  Object GetSlot(SQInteger index) const { return GetSlotImpl(index); }
  Object RawGetSlot(const SQChar *name) const { return GetSlotImpl<true>(name, SQInteger(strlen(name))); }

  // The text of the string under name (raw lookup), or def when missing or not a string.
  template <class T> T RawGetSlotValue(const SQChar *name, const T &def) const
  {
    static_assert(std::is_same_v<T, eastl::string>, "RawGetSlotValue reads text only");
    SQInteger top = sq_gettop(vm);
    sq_pushobj(vm, obj);
    sq_pushstring(vm, name, -1);
    T result = def;
    const SQChar *text;
    SQInteger size;
    if (SQ_SUCCEEDED(sq_rawget(vm, -2)) && sq_gettype(vm, -1) == OT_STRING &&
        SQ_SUCCEEDED(sq_getstringandsize(vm, -1, &text, &size)))
      result.assign(text, size_t(size));
    sq_settop(vm, top);
    return result;
  }

  // The held value read as the Var of T.
  template <class T> Var<T> GetVar() const;

  // Creates or replaces the slot name (a static member of a class when staticVar) with value as Var pushes it.
  template <class T> Object &BindValue(const SQChar *name, SQInteger nameLength, const T &value, bool staticVar);
  // The same with a key handle.
  template <class T> Object &BindValue(const Object &key, const T &value, bool staticVar);

  // One step over a table, array or class: true with it holding the next state, key and value; false at the end.
  bool Next(iterator &it) const;

  // Enters callable (copied into the closure's one user data) as a native closure with thunk under name;
  // nparams > 0 sets an exact count check.
  template <class F>
  Object &BindFunc(const SQChar *name, const F &callable, SQFUNCTION thunk, SQInteger nparams, bool staticVar = false,
                   const SQChar *docstring = nullptr)
  {
    sq_pushobj(vm, obj);
    sq_pushstring(vm, name, -1);
    bind_closure(vm, name, callable, thunk, nparams, docstring);
    KOR_ASSERT(SQ_SUCCEEDED(sq_newslot(vm, -3, staticVar)));
    sq_poptop(vm);
    return *this;
  }

  // Pushes a native closure of thunk whose free variable holds a copy of callable (BindFunc steps 2 to 6).
  template <class F>
  static void bind_closure(HSQUIRRELVM vm, const SQChar *name, const F &callable, SQFUNCTION thunk,
                           SQInteger nparamscheck, const SQChar *docstring)
  {
    new (sq_newuserdata(vm, sizeof(F))) F(callable);
    sq_setreleasehook(vm, -1, &ImplaceFreeReleaseHook<F>);
    sq_newclosure(vm, thunk, 1);
    if (nparamscheck > 0) KOR_ASSERT(SQ_SUCCEEDED(sq_setparamscheck(vm, nparamscheck, nullptr)));
    KOR_ASSERT(SQ_SUCCEEDED(sq_setnativeclosurename(vm, -1, name)));
    if (docstring) KOR_ASSERT(SQ_SUCCEEDED(sq_setnativeclosuredocstring(vm, -1, docstring)));
  }

protected:
  // Reads the slot at idx with a reference.
  Object fromStack(SQInteger idx) const
  {
    HSQOBJECT o;
    KOR_ASSERT(SQ_SUCCEEDED(sq_getstackobj(vm, idx, &o)));
    return Object(o, vm);
  }
  // Finishes GetSlotImpl: the found value (two slots popped) or null (the object popped).
  Object lookup(SQRESULT found) const
  {
    if (SQ_FAILED(found))
    {
      sq_poptop(vm);
      sq_reseterror(vm);
      return Object(HSQOBJECT{}, vm);
    }
    Object r = fromStack(-1);
    sq_pop(vm, 2);
    return r;
  }

  HSQUIRRELVM vm = nullptr;
  HSQOBJECT obj{};
};
// Iteration state, current key and current value of Next; released in reverse order.
struct Object::iterator
{
  Object state, key, value;
  const Object &getKey() const { return key; }
  const Object &getValue() const { return value; }
};

inline bool Object::Next(iterator &it) const
{
  sq_pushobj(vm, obj);
  sq_pushobj(vm, it.state.obj);
  if (SQ_FAILED(sq_next(vm, -2)))
  {
    sq_pop(vm, 2);
    return false;
  }
  it.state = fromStack(-3);
  it.key = fromStack(-2);
  it.value = fromStack(-1);
  sq_pop(vm, 4);
  return true;
}
} // namespace Sqrat
