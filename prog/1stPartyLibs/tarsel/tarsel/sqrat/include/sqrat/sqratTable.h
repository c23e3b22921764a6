// Table handles: new tables, the root and constant tables, and the bindings entered into them.
#pragma once

#include <sqrat/sqratObject.h>

namespace Sqrat
{
template <class F, bool ThisFirst> struct SqThunkGen;
template <class F> struct FuncTraits;

// Whether SquirrelFunc marks its closure pure.
enum class FunctionPurity
{
  Impure,
  Pure,
};

// A handle on a table with the binding operations of tables.
class TableBase : public Object
{
public:
  TableBase() = default;
  TableBase(HSQOBJECT o, HSQUIRRELVM v) : Object(o, v) {}
  explicit TableBase(const Object &o) : Object(o) {}

  // Enters a function written against the stack API, with nfreevars free variables from freevars, the parameter
  // check nparamscheck and typemask, a docstring when given, and the pure mark when purity says so.
  TableBase &SquirrelFunc(const SQChar *name, SQFUNCTION function, SQInteger nparamscheck,
                          const SQChar *typemask = nullptr, const SQChar *docstring = nullptr, SQInteger nfreevars = 0,
                          const Object *freevars = nullptr, FunctionPurity purity = FunctionPurity::Impure)
  {
    sq_pushobj(vm, obj);
    sq_pushstring(vm, name, -1);
    push_stack_closure(vm, name, function, nparamscheck, typemask, docstring, nfreevars, freevars, purity);
    KOR_ASSERT(SQ_SUCCEEDED(sq_newslot(vm, -3, false)));
    sq_poptop(vm);
    return *this;
  }

  // Lets the VM make the closure and its slot from a declaration such as "pure getStep(x: int) : array".
  TableBase &SquirrelFuncDeclString(SQFUNCTION func, const SQChar *function_decl, const SQChar *docstring = nullptr)
  {
    const SQUnsignedInteger nfreevars = 0;
    sq_pushobj(vm, obj);
    KOR_ASSERT(SQ_SUCCEEDED(sq_new_closure_slot_from_decl_string(vm, func, nfreevars, function_decl, docstring)));
    sq_poptop(vm);
    return *this;
  }

  // Binds a free native callable (function pointer or function object) as name.
  template <class F> TableBase &Func(const SQChar *name, const F &callable)
  {
    BindFunc(name, callable, &SqThunkGen<F, false>::Func, 1 + FuncTraits<F>::arity, false, nullptr);
    return *this;
  }

  // Creates or replaces the slot name with value.
  template <class T> TableBase &SetValue(const SQChar *name, const T &value)
  {
    BindValue(name, SQInteger(strlen(name)), value, false);
    return *this;
  }

  // Enters a class object (or any held value) as the slot name.
  TableBase &BindImpl(const SQChar *name, const Object &classObject)
  {
    sq_pushobj(vm, obj);
    sq_pushstring(vm, name, -1);
    sq_pushobj(vm, classObject.GetObject());
    KOR_ASSERT(SQ_SUCCEEDED(sq_newslot(vm, -3, false)));
    sq_poptop(vm);
    return *this;
  }
  // Enters a bound class under name.
  template <class C> TableBase &Bind(const SQChar *name, const C &cls) { return BindImpl(name, cls.GetClassObject()); }

  // Pushes a native closure of function with the given free variables, check, name, docstring and purity.
  static void push_stack_closure(HSQUIRRELVM vm, const SQChar *name, SQFUNCTION function, SQInteger nparamscheck,
                                 const SQChar *typemask, const SQChar *docstring, SQInteger nfreevars,
                                 const Object *freevars, FunctionPurity purity)
  {
    for (SQInteger i = 0; i < nfreevars; i++) sq_pushobj(vm, freevars[i].GetObject());
    sq_newclosure(vm, function, SQUnsignedInteger(nfreevars));
    KOR_ASSERT(SQ_SUCCEEDED(sq_setparamscheck(vm, nparamscheck, typemask)));
    KOR_ASSERT(SQ_SUCCEEDED(sq_setnativeclosurename(vm, -1, name)));
    if (docstring) KOR_ASSERT(SQ_SUCCEEDED(sq_setnativeclosuredocstring(vm, -1, docstring)));
    if (purity == FunctionPurity::Pure) KOR_ASSERT(SQ_SUCCEEDED(sq_mark_pure_inplace(vm, -1)));
  }

protected:
  // Holds the value the VM left on its top, popping it.
  void takeTop(HSQUIRRELVM v)
  {
    vm = v;
    KOR_ASSERT(SQ_SUCCEEDED(sq_getstackobj(v, -1, &obj)));
    sq_addref(v, &obj);
    sq_poptop(v);
  }
};

// A new empty table.
class Table : public TableBase
{
public:
  Table() = default;
  Table(HSQOBJECT o, HSQUIRRELVM v) : TableBase(o, v) {}
  explicit Table(const Object &o) : TableBase(o) {}
  explicit Table(HSQUIRRELVM v)
  {
    KOR_ASSERT(v);
    sq_newtable(v);
    takeTop(v);
  }
};

// The VM's root table.
class RootTable : public TableBase
{
public:
  explicit RootTable(HSQUIRRELVM v)
  {
    sq_pushroottable(v);
    takeTop(v);
  }
};

// The VM's constant table.
class ConstTable : public TableBase
{
public:
  explicit ConstTable(HSQUIRRELVM v)
  {
    sq_pushconsttable(v);
    takeTop(v);
  }
};
} // namespace Sqrat
