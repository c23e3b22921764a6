// Binding a native class as a script class: registration, allocator policies, properties and metamethods.
#pragma once

#include <sqrat/sqratClassType.h>

namespace Sqrat
{
namespace detail
{
// Pushes a new table holding every slot of the table at idx.
inline SQRESULT clone_table(HSQUIRRELVM vm, SQInteger idx)
{
  if (idx < 0) idx = sq_gettop(vm) + idx + 1;
  if (sq_gettype(vm, idx) != OT_TABLE) return sq_throwerror(vm, "table expected");
  sq_newtable(vm);
  sq_pushnull(vm);
  while (SQ_SUCCEEDED(sq_next(vm, idx)))
    if (SQ_FAILED(sq_rawset(vm, -4))) sq_pop(vm, 2);
  sq_poptop(vm);
  return SQ_OK;
}

template <class C, class... A, size_t... I> C *construct_from(HSQUIRRELVM vm, std::index_sequence<I...>)
{
  auto vars = vargs::make_vars_i<A...>(vm, 2);
  if (!vargs::check_refs<A...>(vm, 2, vars)) return nullptr;
  return new (memalloc(sizeof(C))) C(pass<A>(std::get<I>(vars))...);
}
} // namespace detail

// Creates native objects by their constructors and copies them; every object comes from the engine allocator.
template <class C> struct DefaultAllocator
{
  static SQInteger New(HSQUIRRELVM vm)
  {
    if constexpr (std::is_default_constructible_v<C>)
    {
      ClassType<C>::SetManagedInstance(vm, 1, new (memalloc(sizeof(C))) C());
      return 0;
    }
    else
      return sqstd_throwerrorf(vm, "Construction of %s is not allowed", ClassType<C>::ClassName().c_str());
  }
  // The constructor with arguments A1..An, checked from slot 2.
  template <class... A> static SQInteger iNew(HSQUIRRELVM vm)
  {
    if (!vargs::check_var_types<A...>(vm, 2)) return SQ_ERROR;
    C *ptr = detail::construct_from<C, A...>(vm, std::index_sequence_for<A...>{});
    if (!ptr) return SQ_ERROR;
    ClassType<C>::SetManagedInstance(vm, 1, ptr);
    return 0;
  }
  static SQInteger Copy(HSQUIRRELVM vm, SQInteger idx, const void *source)
  {
    if constexpr (std::is_copy_constructible_v<C>)
    {
      ClassType<C>::SetManagedInstance(vm, idx, new (memalloc(sizeof(C))) C(*static_cast<const C *>(source)));
      return 0;
    }
    else
      return sqstd_throwerrorf(vm, "Cloning of %s is not allowed", ClassType<C>::ClassName().c_str());
  }
};

// Scripts can neither construct nor clone the class.
template <class C> struct NoConstructor
{
  static SQInteger New(HSQUIRRELVM vm)
  {
    return sqstd_throwerrorf(vm, "Construction of %s is not allowed", ClassType<C>::ClassName().c_str());
  }
  static SQInteger Copy(HSQUIRRELVM vm, SQInteger, const void *)
  {
    return sqstd_throwerrorf(vm, "Cloning of %s is not allowed", ClassType<C>::ClassName().c_str());
  }
};

// A script constructor registers an instance without a native object; cloning is refused.
template <class C> struct NoCopy
{
  static SQInteger New(HSQUIRRELVM vm)
  {
    ClassType<C>::SetManagedInstance(vm, 1, nullptr);
    return 0;
  }
  static SQInteger Copy(HSQUIRRELVM vm, SQInteger, const void *)
  {
    return sqstd_throwerrorf(vm, "Cloning of %s is not allowed", ClassType<C>::ClassName().c_str());
  }
};

// _get: a bound property's getter from the table in the free variable, or a thrown null (a missing member).
inline SQInteger sqVarGet(HSQUIRRELVM vm)
{
  sq_push(vm, 2);
  if (SQ_FAILED(sq_rawget(vm, -2)))
  {
    sq_pushnull(vm);
    return sq_throwobject(vm);
  }
  sq_push(vm, 1);
  if (SQ_FAILED(sq_call(vm, 1, SQTrue, SQTrue))) return SQ_ERROR;
  return 1;
}

// _set: a bound property's setter from the table in the free variable, or a thrown null (a missing member).
inline SQInteger sqVarSet(HSQUIRRELVM vm)
{
  sq_push(vm, 2);
  if (SQ_FAILED(sq_rawget(vm, -2)))
  {
    sq_pushnull(vm);
    return sq_throwobject(vm);
  }
  sq_push(vm, 1);
  sq_push(vm, 3);
  if (SQ_FAILED(sq_call(vm, 2, SQFalse, SQTrue))) return SQ_ERROR;
  return 0;
}

// The getter of data member V of C (the member pointer in the free variable).
template <class C, class V> SQInteger sqDefaultGet(HSQUIRRELVM vm)
{
  C *ptr = ClassType<C>::GetInstance(vm, 1, true);
  if (!ptr) return sq_throwerror(vm, FormatTypeError(vm, 1, ClassType<C>::ClassName().c_str()).c_str());
  SQUserPointer up = nullptr;
  sq_getuserdata(vm, -1, &up, nullptr);
  PushVar(vm, ptr->*(*static_cast<V C::**>(up)));
  return 1;
}

// The setter of data member V of C: the value read by Var.
template <class C, class V> SQInteger sqDefaultSet(HSQUIRRELVM vm)
{
  C *ptr = ClassType<C>::GetInstance(vm, 1, true);
  if (!ptr) return sq_throwerror(vm, FormatTypeError(vm, 1, ClassType<C>::ClassName().c_str()).c_str());
  SQUserPointer up = nullptr;
  sq_getuserdata(vm, -1, &up, nullptr);
  ptr->*(*static_cast<V C::**>(up)) = Var<V>(vm, 2).value;
  return 0;
}

// "%s (0x%p)": the class name and the address of the script instance.
template <class C> struct InstanceToString
{
  static SQInteger Format(HSQUIRRELVM vm)
  {
    HSQOBJECT self = detail::slot_value(vm, 1);
    char buf[256];
    int n = snprintf(buf, sizeof(buf), "%s (0x%p)", ClassType<C>::ClassName().c_str(),
                     static_cast<void *>(self._unVal.pInstance));
    sq_pushstring(vm, buf, n < 0 ? 0 : SQInteger(n < int(sizeof(buf)) ? n : int(sizeof(buf)) - 1));
    return 1;
  }
};

// A script class of native class C with allocator policy A. The handle keeps only the VM: every operation finds the
// class through the VM's class table.
template <class C, class A = DefaultAllocator<C>> class Class
{
public:
  // Registers C in vm under className (nothing changes when vm has it already); with createClass false only keeps
  // vm, to add bindings to a registered class.
  Class(HSQUIRRELVM v, eastl::string className, bool createClass = true) : vm(v)
  {
    if (createClass) Register<void>(v, std::move(className), nullptr);
  }

  HSQUIRRELVM GetVM() const { return vm; }
  // The class object, referenced.
  Object GetClassObject() const { return Object(ClassType<C>::getClassData(vm)->classObj, vm); }

  // Enters ctor as "constructor" with an exact count of nparams (this included).
  Class &BindConstructor(SQFUNCTION ctor, SQInteger nparams)
  {
    sq_pushobj(vm, ClassType<C>::getClassData(vm)->classObj);
    sq_pushstring(vm, "constructor", -1);
    sq_newclosure(vm, ctor, 0);
    KOR_ASSERT(SQ_SUCCEEDED(sq_setparamscheck(vm, nparams, nullptr)));
    KOR_ASSERT(SQ_SUCCEEDED(sq_newslot(vm, -3, false)));
    sq_poptop(vm);
    return *this;
  }
  // The constructor with arguments P1..Pn.
  template <class... P> Class &Ctor() { return BindConstructor(&A::template iNew<P...>, 1 + SQInteger(sizeof...(P))); }
  // A constructor written against the stack API.
  Class &SquirrelCtor(SQFUNCTION ctor, SQInteger nparamscheck, const SQChar *typemask = nullptr)
  {
    sq_pushobj(vm, ClassType<C>::getClassData(vm)->classObj);
    sq_pushstring(vm, "constructor", -1);
    sq_newclosure(vm, ctor, 0);
    KOR_ASSERT(SQ_SUCCEEDED(sq_setparamscheck(vm, nparamscheck, typemask)));
    KOR_ASSERT(SQ_SUCCEEDED(sq_newslot(vm, -3, false)));
    sq_poptop(vm);
    return *this;
  }

  // The data member as the property name.
  template <class V> Class &Var(const SQChar *name, V C::*member)
  {
    ClassData<C> *cd = ClassType<C>::getClassData(vm);
    BindAccessor(cd->getTable, name, member, &sqDefaultGet<C, V>);
    BindAccessor(cd->setTable, name, member, &sqDefaultSet<C, V>);
    return *this;
  }

  // A member function of C (or of a base of C), called on the instance.
  template <class M> Class &Func(const SQChar *name, M method, const SQChar *docstring = nullptr)
  {
    return BindFunc(name, method, &SqMemberThunkGen<C, M>::Func, 1 + FuncTraits<M>::arity, false, docstring);
  }
  // A free callable; this is ignored.
  template <class F> Class &StaticFunc(const SQChar *name, const F &callable, const SQChar *docstring = nullptr)
  {
    return BindFunc(name, callable, &SqThunkGen<F, false>::Func, 1 + FuncTraits<F>::arity, false, docstring);
  }
  // A free callable whose first parameter receives the instance.
  template <class F> Class &GlobalFunc(const SQChar *name, const F &callable, const SQChar *docstring = nullptr)
  {
    return BindFunc(name, callable, &SqThunkGen<F, true>::Func, FuncTraits<F>::arity, false, docstring);
  }

  // Enters callable (held by value in the closure's user data) with thunk as name.
  template <class F>
  Class &BindFunc(const SQChar *name, const F &callable, SQFUNCTION thunk, SQInteger nparamscheck,
                  bool staticVar = false, const SQChar *docstring = nullptr)
  {
    sq_pushobj(vm, ClassType<C>::getClassData(vm)->classObj);
    sq_pushstring(vm, name, -1);
    Object::bind_closure(vm, name, callable, thunk, nparamscheck, docstring);
    KOR_ASSERT(SQ_SUCCEEDED(sq_newslot(vm, -3, staticVar)));
    sq_poptop(vm);
    return *this;
  }

  // Enters a function written against the stack API.
  Class &SquirrelFunc(const SQChar *name, SQFUNCTION function, SQInteger nparamscheck, const SQChar *typemask = nullptr,
                      const SQChar *docstring = nullptr, SQInteger nfreevars = 0, const Object *freevars = nullptr,
                      FunctionPurity purity = FunctionPurity::Impure)
  {
    sq_pushobj(vm, ClassType<C>::getClassData(vm)->classObj);
    sq_pushstring(vm, name, -1);
    TableBase::push_stack_closure(vm, name, function, nparamscheck, typemask, docstring, nfreevars, freevars, purity);
    KOR_ASSERT(SQ_SUCCEEDED(sq_newslot(vm, -3, false)));
    sq_poptop(vm);
    return *this;
  }

protected:
  // Registers C in v: the per-VM record, the process-wide record (shared with other VMs), the class object with
  // base baseCd's class when given, and its slots.
  template <class B> static void Register(HSQUIRRELVM v, eastl::string &&className, ClassData<B> *baseCd)
  {
    std::weak_ptr<AbstractStaticClassData> &weak = ClassType<C>::getStaticClassData();
    if (!weak.expired() && ClassType<C>::findClassData(v)) return;
    HSQOBJECT classes = ClassesRegistryTable::fetch(v);
    ClassData<C> *cd = new ClassData<C>;
    sq_pushobj(v, classes);
    sq_pushuserpointer(v, ClassData<C>::type_id());
    *static_cast<ClassData<C> **>(sq_newuserdata(v, sizeof(cd))) = cd;
    sq_setreleasehook(v, -1, &ClassData<C>::cleanup_hook);
    KOR_ASSERT(SQ_SUCCEEDED(sq_rawset(v, -3)));
    sq_poptop(v);

    cd->staticData = weak.lock();
    if (!cd->staticData)
    {
      auto record = std::make_shared<StaticClassData<C, B>>();
      record->copyFunc = &A::Copy;
      record->className = std::move(className);
      if constexpr (!std::is_void_v<B>) record->baseClass = baseCd->staticData.get();
      cd->staticData = record;
      weak = cd->staticData;
      ClassType<C>::live_record = record.get();
    }

    if constexpr (std::is_void_v<B>)
      KOR_ASSERT(SQ_SUCCEEDED(sq_newclass(v, false)));
    else
    {
      sq_pushobj(v, baseCd->classObj);
      KOR_ASSERT(SQ_SUCCEEDED(sq_newclass(v, true)));
    }
    HSQOBJECT &classObj = cd->classObj;
    KOR_ASSERT(SQ_SUCCEEDED(sq_getstackobj(v, -1, &classObj)));
    sq_addref(v, &classObj);
    sq_poptop(v);
    InitClass(v, cd, baseCd);
  }

  // Installs the class's slots: constructor, property tables (clones of the base's for a derived class), _set,
  // _get and the metamethods.
  template <class B> static void InitClass(HSQUIRRELVM vm, ClassData<C> *cd, ClassData<B> *baseCd)
  {
    cd->instances = std::make_shared<InstancesMap>();
    sq_pushobj(vm, cd->classObj);
    KOR_ASSERT(SQ_SUCCEEDED(sq_settypetag(vm, -1, cd->staticData.get())));
    new_closure_slot(vm, "constructor", &A::New, nullptr, 1);
    if constexpr (std::is_void_v<B>)
    {
      new_table_slot(vm, "__setTable", cd->setTable);
      new_table_slot(vm, "__getTable", cd->getTable);
    }
    else
    {
      cloned_table_slot(vm, "__setTable", baseCd->setTable, cd->setTable);
      cloned_table_slot(vm, "__getTable", baseCd->getTable, cd->getTable);
    }
    new_closure_slot(vm, "_set", &sqVarSet, &cd->setTable, 0);
    new_closure_slot(vm, "_get", &sqVarGet, &cd->getTable, 0);
    new_closure_slot(vm, "weakref", &ClassWeakref, nullptr, 0);
    new_closure_slot(vm, "_typeof", &ClassTypeof, nullptr, 0);
    new_closure_slot(vm, "_cloned", &ClassCloned, nullptr, 0);
    new_closure_slot(vm, "_tostring", &InstanceToString<C>::Format, nullptr, 0);
    sq_poptop(vm);
  }

  // With the class on top: enters a native closure of fn (with freevar as its free variable when given) as name.
  static void new_closure_slot(HSQUIRRELVM vm, const SQChar *name, SQFUNCTION fn, const HSQOBJECT *freevar,
                               SQInteger nparamscheck)
  {
    sq_pushstring(vm, name, -1);
    if (freevar) sq_pushobj(vm, *freevar);
    sq_newclosure(vm, fn, freevar ? 1 : 0);
    if (nparamscheck) KOR_ASSERT(SQ_SUCCEEDED(sq_setparamscheck(vm, nparamscheck, nullptr)));
    KOR_ASSERT(SQ_SUCCEEDED(sq_setnativeclosurename(vm, -1, name)));
    KOR_ASSERT(SQ_SUCCEEDED(sq_newslot(vm, -3, false)));
  }
  // With the class on top: a new table as the static member name, held in out with a reference.
  static void new_table_slot(HSQUIRRELVM vm, const SQChar *name, HSQOBJECT &out)
  {
    sq_pushstring(vm, name, -1);
    sq_newtable(vm);
    KOR_ASSERT(SQ_SUCCEEDED(sq_getstackobj(vm, -1, &out)));
    sq_addref(vm, &out);
    KOR_ASSERT(SQ_SUCCEEDED(sq_newslot(vm, -3, true)));
  }
  // With the class on top: a copy of the base's table as the static member name, held in out.
  static void cloned_table_slot(HSQUIRRELVM vm, const SQChar *name, const HSQOBJECT &base, HSQOBJECT &out)
  {
    sq_pushobj(vm, base);
    sq_pushstring(vm, name, -1);
    KOR_ASSERT(SQ_SUCCEEDED(detail::clone_table(vm, -2)));
    KOR_ASSERT(SQ_SUCCEEDED(sq_getstackobj(vm, -1, &out)));
    sq_addref(vm, &out);
    KOR_ASSERT(SQ_SUCCEEDED(sq_newslot(vm, -4, true)));
    sq_poptop(vm);
  }
  // Enters name in the property table with a closure of fn holding the member pointer.
  template <class V> void BindAccessor(const HSQOBJECT &table, const SQChar *name, V C::*member, SQFUNCTION fn)
  {
    sq_pushobj(vm, table);
    sq_pushstring(vm, name, -1);
    *static_cast<V C::**>(sq_newuserdata(vm, sizeof(member))) = member;
    sq_newclosure(vm, fn, 1);
    KOR_ASSERT(SQ_SUCCEEDED(sq_setnativeclosurename(vm, -1, name)));
    KOR_ASSERT(SQ_SUCCEEDED(sq_newslot(vm, -3, false)));
    sq_poptop(vm);
  }

  static SQInteger ClassTypeof(HSQUIRRELVM vm)
  {
    const eastl::string &name = ClassType<C>::ClassName();
    sq_pushstring(vm, name.data(), SQInteger(name.size()));
    return 1;
  }
  static SQInteger ClassWeakref(HSQUIRRELVM vm)
  {
    sq_weakref(vm, 1);
    return 1;
  }
  // The clone at 1 takes a copy of the source's native object (at 2).
  static SQInteger ClassCloned(HSQUIRRELVM vm)
  {
    C *source = ClassType<C>::GetInstance(vm, 2, true);
    if (!source) return sq_throwerror(vm, unconstructed_text);
    return ClassType<C>::CopyFunc()(vm, 1, source);
  }

  HSQUIRRELVM vm;
};

// A script class of native class C whose native base B is bound (and registered in the VM) too.
template <class C, class B, class A = DefaultAllocator<C>> class DerivedClass : public Class<C, A>
{
public:
  DerivedClass(HSQUIRRELVM v, eastl::string className, bool createClass = true) : Class<C, A>(v, {}, false)
  {
    if (createClass) Class<C, A>::template Register<B>(v, std::move(className), ClassType<B>::getClassData(v));
  }
};
} // namespace Sqrat
