// The callable handle, and the thunks that turn native functions into script closures with checked arguments.
#pragma once

#include <sqrat/sqratArray.h>

#include <tuple>

namespace Sqrat
{
namespace detail
{
// U, named through T so that its Var is looked up where T is known (after sqratTypes.h has declared it).
template <class U, class T> struct DependentType
{
  using type = U;
};

// Whether T is a native class bound through Class rather than a value converted by its own Var.
template <class T>
inline constexpr bool is_bound_class_v = std::is_class_v<T> && !std::is_base_of_v<Object, T> &&
                                         !std::is_same_v<T, Function> && !std::is_same_v<T, eastl::string>;

// The Var that reads a parameter of type A: plain values by their bare type, bound classes by pointer, reference
// or value.
template <class A> struct ArgVarOf
{
  using Bare = std::remove_cv_t<std::remove_reference_t<A>>;
  using type = std::conditional_t<
      std::is_reference_v<A> && is_bound_class_v<Bare>, Var<Bare &>,
      std::conditional_t<std::is_pointer_v<Bare> && is_bound_class_v<std::remove_cv_t<std::remove_pointer_t<Bare>>>,
                         Var<std::remove_cv_t<std::remove_pointer_t<Bare>> *>,
                         std::conditional_t<std::is_same_v<Bare, char *>, Var<const char *>, Var<Bare>>>>;
};
template <class A> using ArgVar = typename ArgVarOf<A>::type;

// What a Var hands to the native parameter: the object for reference parameters, the value otherwise.
template <class A, class V> decltype(auto) pass(V &var)
{
  if constexpr (std::is_reference_v<A> && is_bound_class_v<std::remove_cv_t<std::remove_reference_t<A>>>)
    return *var.value;
  else
    return (var.value);
}
} // namespace detail

// Pushes a native value as Var pushes its type (text literals as text, bound classes by pointer or as copies).
template <class T> inline void PushVar(HSQUIRRELVM vm, const T &value)
{
  using Bare = std::remove_cv_t<T>;
  if constexpr (std::is_array_v<Bare> || std::is_same_v<Bare, char *>)
    Var<typename detail::DependentType<const char *, T>::type>::push(vm, value);
  else if constexpr (std::is_pointer_v<Bare> && detail::is_bound_class_v<std::remove_cv_t<std::remove_pointer_t<Bare>>>)
    Var<std::remove_cv_t<std::remove_pointer_t<Bare>> *>::push(vm, const_cast<std::remove_pointer_t<Bare> *>(value));
  else
    Var<Bare>::push(vm, value);
}

// The signature of a callable: result, parameters, their count.
template <class F> struct FuncTraits : FuncTraits<decltype(&F::operator())>
{
};
template <class R, class... A> struct FuncTraits<R (*)(A...)>
{
  using Ret = R;
  using Args = std::tuple<A...>;
  static constexpr SQInteger arity = sizeof...(A);
};
template <class R, class... A> struct FuncTraits<R (*)(A...) noexcept> : FuncTraits<R (*)(A...)>
{
};
template <class R, class... A> struct FuncTraits<R(A...)> : FuncTraits<R (*)(A...)>
{
};
template <class R, class K, class... A> struct FuncTraits<R (K::*)(A...)> : FuncTraits<R (*)(A...)>
{
};
template <class R, class K, class... A> struct FuncTraits<R (K::*)(A...) const> : FuncTraits<R (*)(A...)>
{
};
template <class R, class K, class... A> struct FuncTraits<R (K::*)(A...) noexcept> : FuncTraits<R (*)(A...)>
{
};
template <class R, class K, class... A> struct FuncTraits<R (K::*)(A...) const noexcept> : FuncTraits<R (*)(A...)>
{
};

namespace vargs
{
// True when each slot from start is acceptable for A1..An; otherwise raises "Wrong argument type, expected '%s',
// got '%s'" for the first that is not and answers false.
// Raises the type error of check_var_types; kept out of line so that the passing check stays small.
[[gnu::cold, gnu::noinline]] inline bool raise_arg_type_error(HSQUIRRELVM vm, SQInteger idx, const char *expected)
{
  eastl::string got = detail::typeof_text(vm, idx);
  char buf[512];
  snprintf(buf, sizeof(buf), "Wrong argument type, expected '%s', got '%s'", expected, got.c_str());
  sq_throwerror(vm, buf);
  return false;
}
template <class... A> bool check_var_types(HSQUIRRELVM vm, SQInteger start)
{
  const char *expected = nullptr;
  SQInteger idx = start;
  (void)(((expected = detail::ArgVar<A>::check(vm, idx)) == nullptr && (++idx, true)) && ...);
  if (__builtin_expect(!expected, 1)) return true;
  return raise_arg_type_error(vm, idx, expected);
}

template <class... A, size_t... I>
std::tuple<detail::ArgVar<A>...> make_vars_seq(HSQUIRRELVM vm, SQInteger start, std::index_sequence<I...>)
{
  (void)vm;
  (void)start;
  return std::tuple<detail::ArgVar<A>...>(detail::ArgVar<A>(vm, start + SQInteger(I))...);
}
// The Vars of A1..An read from consecutive slots from start.
template <class... A> std::tuple<detail::ArgVar<A>...> make_vars_i(HSQUIRRELVM vm, SQInteger start)
{
  return make_vars_seq<A...>(vm, start, std::index_sequence_for<A...>{});
}

// True unless a reference parameter of a bound class found no native object; then raises "wrong type (%s expected,
// got %s)" for the first such slot.
template <class... A, class Tuple, size_t... I>
bool check_refs_seq(HSQUIRRELVM vm, SQInteger start, Tuple &vars, std::index_sequence<I...>)
{
  SQInteger bad = -1;
  const char *expected = nullptr;
  (void)vars;
  (void)start;
  (
      [&]
      {
        using Bare = std::remove_cv_t<std::remove_reference_t<A>>;
        if constexpr (std::is_reference_v<A> && detail::is_bound_class_v<Bare>)
          if (bad < 0 && !std::get<I>(vars).value)
          {
            bad = start + SQInteger(I);
            expected = ClassType<Bare>::ClassName().c_str();
          }
      }(),
      ...);
  if (bad < 0) return true;
  sq_throwerror(vm, FormatTypeError(vm, bad, expected).c_str());
  return false;
}
template <class... A, class Tuple> bool check_refs(HSQUIRRELVM vm, SQInteger start, Tuple &vars)
{
  return check_refs_seq<A...>(vm, start, vars, std::index_sequence_for<A...>{});
}
} // namespace vargs

// A closure (script, native or a class) with the object it is called on.
class Function
{
public:
  Function() = default;
  // Takes references on env and obj.
  Function(HSQUIRRELVM v, HSQOBJECT e, HSQOBJECT o) : vm(v), env(e), obj(o)
  {
    if (!vm) return;
    sq_addref(vm, &env);
    sq_addref(vm, &obj);
  }
  // The function in slot of e (ordinary get), called on e; a slot holding no function is a diagnostic.
  Function(const Object &e, const SQChar *slot) : vm(e.GetVM()), env(e.GetObject())
  {
    sq_addref(vm, &env);
    Object f = e.GetSlot(slot);
    obj = f.GetObject();
    sq_addref(vm, &obj);
    if (!IsCallable(obj._type)) report_diagnostic("function not found in slot");
  }
  Function(const Function &f) : Function(f.vm, f.env, f.obj) {}
  Function(Function &&f) noexcept : vm(f.vm), env(f.env), obj(f.obj) { f.vm = nullptr; }
  Function &operator=(const Function &f)
  {
    if (this == &f) return *this;
    Function copy(f);
    return *this = std::move(copy);
  }
  Function &operator=(Function &&f) noexcept
  {
    if (this == &f) return *this;
    Release();
    vm = f.vm;
    env = f.env;
    obj = f.obj;
    f.vm = nullptr;
    return *this;
  }
  ~Function() { Release(); }

  // A closure, native closure or class; null passes too.
  static bool IsCallable(SQObjectType t)
  {
    return t == OT_CLOSURE || t == OT_NATIVECLOSURE || t == OT_CLASS || t == OT_NULL;
  }

  // Drops both references and empties the handle.
  void Release()
  {
    if (vm)
    {
      sq_release(vm, &env);
      sq_release(vm, &obj);
    }
    vm = nullptr;
    env = HSQOBJECT{};
    obj = HSQOBJECT{};
  }
  bool IsNull() const { return obj._type == OT_NULL; }
  HSQUIRRELVM GetVM() const { return vm; }
  const HSQOBJECT &GetEnv() const { return env; }
  const HSQOBJECT &GetFunc() const { return obj; }

  // Calls the closure on env with args and reads its result into result; false (result unchanged, the failure
  // reported once) when there is no VM or the call fails. The stack top is restored.
  template <class R, class... A> bool Evaluate(R &result, const A &...args) const
  {
    static_assert(!std::is_pointer_v<R>, "a text result would outlive its string");
    if (!vm)
    {
      report_diagnostic("check failed: vm");
      return false;
    }
    SQInteger top = sq_gettop(vm);
    if (!call(SQTrue, args...))
    {
      sq_settop(vm, top);
      return false;
    }
    result = Var<R>(vm, -1).value;
    sq_settop(vm, top);
    return true;
  }
  // Calls the closure on env with args, keeping no result.
  template <class... A> bool Execute(const A &...args) const
  {
    if (!vm)
    {
      report_diagnostic("check failed: vm");
      return false;
    }
    SQInteger top = sq_gettop(vm);
    bool ok = call(SQFalse, args...);
    sq_settop(vm, top);
    return ok;
  }

  // Prints "Failed to call squirrel function %s\n" with the closure's name through the VM's error function.
  void ReportCallError() const
  {
    if (!vm) return;
    SQPRINTFUNCTION ef = sq_geterrorfunc(vm);
    if (!ef) return;
    sq_pushobj(vm, obj);
    const SQChar *name = nullptr;
    if (SQ_SUCCEEDED(sq_getclosurename(vm, -1)))
    {
      if (SQ_SUCCEEDED(sq_getstring(vm, -1, &name))) ef(vm, "Failed to call squirrel function %s\n", name);
      sq_poptop(vm);
    }
    sq_poptop(vm);
  }

private:
  template <class... A> bool call(SQBool retval, const A &...args) const
  {
    sq_pushobj(vm, obj);
    sq_pushobj(vm, env);
    (PushVar(vm, args), ...);
    if (SQ_SUCCEEDED(sq_call(vm, 1 + SQInteger(sizeof...(A)), retval, SQTrue))) return true;
    ReportCallError();
    return false;
  }

  HSQUIRRELVM vm = nullptr;
  HSQOBJECT env{};
  HSQOBJECT obj{};
};

// The script closure of a free callable F: the first native parameter at slot 2 (this ignored), or with ThisFirst
// at slot 1 (the instance a class function is called on).
template <class F, bool ThisFirst> struct SqThunkGen
{
  template <class R, class... A, size_t... I>
  static SQInteger call(HSQUIRRELVM vm, std::tuple<A...> *, std::index_sequence<I...>)
  {
    constexpr SQInteger start = ThisFirst ? 1 : 2;
    // A closure bound without a count check may be called with too few arguments.
    if (detail::frame_top(vm) < start + SQInteger(sizeof...(A))) return sq_throwerror(vm, "wrong number of parameters");
    if (!vargs::check_var_types<A...>(vm, start)) return SQ_ERROR;
    F &f = *static_cast<F *>(detail::top_userdata(vm));
    auto vars = vargs::make_vars_i<A...>(vm, start);
    if (!vargs::check_refs<A...>(vm, start, vars)) return SQ_ERROR;
    if constexpr (std::is_void_v<R>)
    {
      f(detail::pass<A>(std::get<I>(vars))...);
      return 0;
    }
    else
    {
      PushVar(vm, f(detail::pass<A>(std::get<I>(vars))...));
      return 1;
    }
  }
  static SQInteger Func(HSQUIRRELVM vm)
  {
    using Tr = FuncTraits<F>;
    using Args = typename Tr::Args;
    return call<typename Tr::Ret>(vm, static_cast<Args *>(nullptr),
                                  std::make_index_sequence<std::tuple_size_v<Args>>{});
  }
};

// The script closure of a member function M of class C: this through ClassType<C>::GetInstance.
template <class C, class M> struct SqMemberThunkGen
{
  template <class R, class... A, size_t... I>
  static SQInteger call(HSQUIRRELVM vm, std::tuple<A...> *, std::index_sequence<I...>)
  {
    if (detail::frame_top(vm) != 2 + SQInteger(sizeof...(A))) return sq_throwerror(vm, "wrong number of parameters");
    if (!vargs::check_var_types<A...>(vm, 2)) return SQ_ERROR;
    M method = *static_cast<M *>(detail::top_userdata(vm));
    C *self = ClassType<C>::GetInstance(vm, 1, true);
    if (!self) return sq_throwerror(vm, FormatTypeError(vm, 1, ClassType<C>::ClassName().c_str()).c_str());
    auto vars = vargs::make_vars_i<A...>(vm, 2);
    if (!vargs::check_refs<A...>(vm, 2, vars)) return SQ_ERROR;
    if constexpr (std::is_void_v<R>)
    {
      (self->*method)(detail::pass<A>(std::get<I>(vars))...);
      return 0;
    }
    else
    {
      PushVar(vm, (self->*method)(detail::pass<A>(std::get<I>(vars))...));
      return 1;
    }
  }
  static SQInteger Func(HSQUIRRELVM vm)
  {
    using Tr = FuncTraits<M>;
    using Args = typename Tr::Args;
    return call<typename Tr::Ret>(vm, static_cast<Args *>(nullptr),
                                  std::make_index_sequence<std::tuple_size_v<Args>>{});
  }
};
} // namespace Sqrat

#include <sqrat/sqratTypes.h>
