// Var: reading a native value from a stack slot, pushing one, and the argument check of each parameter type.
#pragma once

#include <sqrat/sqratFunction.h>

#include <stdint.h>

namespace Sqrat
{
namespace detail
{
// A float truncated toward zero to 32 bits: out-of-range values saturate and NaN reads as 0.
inline int32_t float_to_int32(float f)
{
  if (f != f) return 0;
  if (f >= 2147483648.0f) return INT32_MAX;
  if (f < -2147483648.0f) return INT32_MIN;
  return int32_t(f);
}
// A float truncated toward zero to 64 bits: out-of-range values saturate and NaN reads as 0.
inline int64_t float_to_int64(float f)
{
  if (f != f) return 0;
  if (f >= 9223372036854775808.0f) return INT64_MAX;
  if (f < -9223372036854775808.0f) return INT64_MIN;
  return int64_t(f);
}

inline HSQOBJECT slot_value(HSQUIRRELVM vm, SQInteger idx)
{
  HSQOBJECT o{};
  sq_getstackobj(vm, idx, &o);
  return o;
}

inline bool is_number(SQObjectType t)
{
  return t == OT_INTEGER || t == OT_FLOAT;
}
} // namespace detail

// A bound class T by value: a copy of the instance's native object, or T's default value without one.
template <class T, class Enable> struct Var
{
  static_assert(detail::is_bound_class_v<T>, "no conversion for this type");
  T value;
  Var(HSQUIRRELVM vm, SQInteger idx) : value(read(vm, idx)) {}
  static T read(HSQUIRRELVM vm, SQInteger idx)
  {
    T *p = ClassType<T>::GetInstance(vm, idx, false);
    return p ? T(*p) : T();
  }
  static void push(HSQUIRRELVM vm, const T &v) { ClassType<T>::PushInstanceCopy(vm, v); }
  static const char *check(HSQUIRRELVM vm, SQInteger idx)
  {
    HSQOBJECT o = detail::slot_value(vm, idx);
    return ClassType<T>::IsClassInstance(o, false) ? nullptr : ClassType<T>::ClassName().c_str();
  }
};

// A pointer to a bound class: the instance's native object (null for null); pushed as the instance of a native
// object that native code keeps owning.
template <class T> struct Var<T *, std::enable_if_t<detail::is_bound_class_v<T>>>
{
  T *value;
  Var(HSQUIRRELVM vm, SQInteger idx) : value(ClassType<T>::GetInstance(vm, idx, true)) {}
  static void push(HSQUIRRELVM vm, T *p) { ClassType<T>::PushNativeInstance(vm, p); }
  static const char *check(HSQUIRRELVM vm, SQInteger idx) { return Var<T>::check(vm, idx); }
};

// A reference to a bound class: the instance's native object, null when there is none (the thunk refuses it).
template <class T> struct Var<T &, std::enable_if_t<detail::is_bound_class_v<T>>>
{
  T *value;
  Var(HSQUIRRELVM vm, SQInteger idx) : value(ClassType<T>::GetInstance(vm, idx, false)) {}
  static void push(HSQUIRRELVM vm, const T &v) { ClassType<T>::PushInstanceCopy(vm, v); }
  static const char *check(HSQUIRRELVM vm, SQInteger idx) { return Var<T>::check(vm, idx); }
};

// The truth value of any value.
template <> struct Var<bool>
{
  bool value;
  Var(HSQUIRRELVM vm, SQInteger idx) { value = sq_direct_tobool(&detail::slot_ref(vm, idx)); }
  static void push(HSQUIRRELVM vm, bool b) { sq_pushbool(vm, b); }
  static const char *check(HSQUIRRELVM, SQInteger) { return nullptr; }
};

// Integers of any width and enumerations: an integer's low bits, a float truncated (saturating) to 32 bits, or
// for unsigned types to 64 bits with the low bits kept (-1.5 reads as all ones), a bool as 0 or 1; any other value
// is a diagnostic and reads 0.
template <class T>
struct Var<T, std::enable_if_t<(std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_enum_v<T>>>
{
  T value;
  Var(HSQUIRRELVM vm, SQInteger idx)
  {
    const HSQOBJECT &o = detail::slot_ref(vm, idx);
    SQInteger i = 0;
    if (o._type == OT_INTEGER)
      i = o._unVal.nInteger;
    else if (o._type == OT_FLOAT)
      i = std::is_unsigned_v<T> ? detail::float_to_int64(o._unVal.fFloat) : detail::float_to_int32(o._unVal.fFloat);
    else if (o._type == OT_BOOL)
      i = sq_objtobool(&o) ? 1 : 0;
    else
      report_diagnostic(FormatTypeError(vm, idx, "integer").c_str());
    value = T(i);
  }
  static void push(HSQUIRRELVM vm, T v) { sq_pushinteger(vm, SQInteger(v)); }
  static const char *check(HSQUIRRELVM vm, SQInteger idx)
  {
    return detail::is_number(detail::slot_ref(vm, idx)._type) ? nullptr : "integer";
  }
};

// Floats: an integer converted, a float as it is, a bool as 0.0 or 1.0; any other value is a diagnostic and
// reads 0.0.
template <class T> struct Var<T, std::enable_if_t<std::is_floating_point_v<T>>>
{
  T value;
  Var(HSQUIRRELVM vm, SQInteger idx)
  {
    const HSQOBJECT &o = detail::slot_ref(vm, idx);
    T f = 0;
    if (o._type == OT_FLOAT)
      f = T(o._unVal.fFloat);
    else if (o._type == OT_INTEGER)
      f = T(o._unVal.nInteger);
    else if (o._type == OT_BOOL)
      f = sq_objtobool(&o) ? T(1) : T(0);
    else
      report_diagnostic(FormatTypeError(vm, idx, "float").c_str());
    value = f;
  }
  static void push(HSQUIRRELVM vm, T v) { sq_pushfloat(vm, SQFloat(v)); }
  static const char *check(HSQUIRRELVM vm, SQInteger idx)
  {
    return detail::is_number(detail::slot_ref(vm, idx)._type) ? nullptr : "float";
  }
};

// Text: the slot's string form, kept referenced while the Var lives so that value stays valid without a copy.
template <> struct Var<const char *>
{
  SQObjectPtr obj;
  HSQUIRRELVM vm = nullptr;
  const SQChar *value = "";
  SQInteger size = 0;

  Var(HSQUIRRELVM v, SQInteger idx) : vm(v)
  {
    const HSQOBJECT &slot = detail::slot_ref(vm, idx);
    if (slot._type == OT_STRING)
    {
      obj = slot;
      value = sq_objtostring(&obj);
      size = obj._unVal.pString->_len;
      return;
    }
    if (SQ_FAILED(sq_tostring(vm, idx))) return;
    HSQOBJECT obj;
    KOR_ASSERT(SQ_SUCCEEDED(sq_getstackobj(vm, -1, &obj)));
    sq_getstringandsize(vm, -1, &value, &size);
    this->obj = obj;
    sq_poptop(vm);
  }
  static void push(HSQUIRRELVM vm, const SQChar *s) { sq_pushstring(vm, s, -1); }
  static const char *check(HSQUIRRELVM vm, SQInteger idx)
  {
    return detail::slot_ref(vm, idx)._type == OT_STRING ? nullptr : "string";
  }
};

// An owned string: the slot's string form copied; pushed with exactly size() bytes.
template <> struct Var<eastl::string>
{
  eastl::string value;
  Var(HSQUIRRELVM vm, SQInteger idx)
  {
    Var<const char *> text(vm, idx);
    value.assign(text.value, size_t(text.size));
  }
  static void push(HSQUIRRELVM vm, const eastl::string &s) { sq_pushstring(vm, s.data(), SQInteger(s.size())); }
  static const char *check(HSQUIRRELVM vm, SQInteger idx) { return Var<const char *>::check(vm, idx); }
};

// Handles: any value with a reference; a Table or Array handle that receives another type (null aside) reports
// it and keeps the value.
template <class T> struct Var<T, std::enable_if_t<std::is_base_of_v<Object, T>>>
{
  T value;
  Var(HSQUIRRELVM vm, SQInteger idx)
  {
    HSQOBJECT sqValue;
    KOR_ASSERT(SQ_SUCCEEDED(sq_getstackobj(vm, idx, &sqValue)));
    value = T(sqValue, vm);
    if (const char *expected = check(vm, idx)) report_diagnostic(FormatTypeError(vm, idx, expected).c_str());
  }
  static void push(HSQUIRRELVM vm, const T &h) { sq_pushobj(vm, h.GetObject()); }
  static const char *check(HSQUIRRELVM vm, SQInteger idx)
  {
    SQObjectType t = sq_gettype(vm, idx);
    if constexpr (std::is_base_of_v<TableBase, T>)
      return t == OT_TABLE || t == OT_NULL ? nullptr : "table";
    else if constexpr (std::is_base_of_v<Array, T>)
      return t == OT_ARRAY || t == OT_NULL ? nullptr : "array";
    else
      return nullptr;
  }
};

// A callable: env null, the value with a reference; another type (null aside) is reported and kept.
template <> struct Var<Function>
{
  Function value;
  Var(HSQUIRRELVM vm, SQInteger idx)
  {
    HSQOBJECT sqValue;
    KOR_ASSERT(SQ_SUCCEEDED(sq_getstackobj(vm, idx, &sqValue)));
    value = Function(vm, HSQOBJECT{}, sqValue);
    if (!Function::IsCallable(sqValue._type)) report_diagnostic(FormatTypeError(vm, idx, "closure").c_str());
  }
  static void push(HSQUIRRELVM vm, const Function &f) { sq_pushobj(vm, f.GetFunc()); }
  static const char *check(HSQUIRRELVM vm, SQInteger idx)
  {
    return Function::IsCallable(sq_gettype(vm, idx)) ? nullptr : "closure";
  }
};

template <class T> Object::Object(HSQUIRRELVM v, const T &value) : vm(v)
{
  if constexpr (std::is_pointer_v<T>)
    if (!value) return;
  PushVar(vm, value);
  KOR_ASSERT(SQ_SUCCEEDED(sq_getstackobj(vm, -1, &obj)));
  sq_addref(vm, &obj);
  sq_poptop(vm);
}

template <class T> Var<T> Object::GetVar() const
{
  sq_pushobj(vm, obj);
  Var<T> var(vm, -1);
  sq_poptop(vm);
  return var;
}

template <class T> Object &Object::BindValue(const SQChar *name, SQInteger nameLength, const T &value, bool staticVar)
{
  sq_pushobj(vm, obj);
  sq_pushstring(vm, name, nameLength);
  PushVar(vm, value);
  KOR_ASSERT(SQ_SUCCEEDED(sq_newslot(vm, -3, staticVar)));
  sq_poptop(vm);
  return *this;
}

template <class T> Object &Object::BindValue(const Object &key, const T &value, bool staticVar)
{
  sq_pushobj(vm, obj);
  sq_pushobj(vm, key.GetObject());
  PushVar(vm, value);
  KOR_ASSERT(SQ_SUCCEEDED(sq_newslot(vm, -3, staticVar)));
  sq_poptop(vm);
  return *this;
}

template <class T> Array &Array::Append(const T &value)
{
  sq_pushobj(vm, obj);
  PushVar(vm, value);
  sq_arrayappend(vm, -2);
  sq_poptop(vm);
  return *this;
}
} // namespace Sqrat
