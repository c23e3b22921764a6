// The base library: the base functions every VM gets in its root table, their registration, the "types" module
// filler and the call-stack description.
#include "sqapiaux.h"
#include "sqarray.h"
#include "sqbaselib.h"
#include "sqclass.h"
#include "sqclosure.h"
#include "sqstate.h"
#include "sqtable.h"
#include "sqvm.h"

namespace
{
SQInteger base_getroottable(HSQUIRRELVM v)
{
  sq_pushroottable(v);
  return 1;
}

SQInteger base_getconsttable(HSQUIRRELVM v)
{
  sq_pushconsttable(v);
  return 1;
}

// The receiver sits at 1, so the condition is at 2 and the optional message at 3. A condition that
// does not count as false returns at once; otherwise the message text becomes the error, and the
// plain "assertion failed" takes its place when there is no message or its text can't be made.
SQInteger base_assert(HSQUIRRELVM v)
{
  if (!SQVM::IsFalse(stack_get(v, 2))) return 0;
  if (sq_gettop(v) < 3) return sq_throwerror(v, "assertion failed");
  SQInteger msg = 3;
  SQObjectType t = sq_gettype(v, 3);
  if (t == OT_CLOSURE || t == OT_NATIVECLOSURE)
  {
    // A function message is called only once the condition has failed, so costly text is not built
    // on success. It gets the root table as its receiver, and an error of its own gives way to the
    // plain text.
    sq_push(v, 3);
    sq_pushroottable(v);
    if (SQ_FAILED(sq_call(v, 1, SQTrue, SQFalse))) return sq_throwerror(v, "assertion failed");
    msg = sq_gettop(v);
  }
  if (SQ_FAILED(sq_tostring(v, msg))) return sq_throwerror(v, "assertion failed");
  // The converted text lies on the stack top, and that is the value thrown.
  return sq_throwobject(v);
}

// Writes the arguments through f: each converted to text, a blank between two, a line end when asked.
SQInteger print_args(HSQUIRRELVM v, SQPRINTFUNCTION f, bool newline)
{
  if (!f) return 0;
  SQInteger top = sq_gettop(v);
  for (SQInteger i = 2; i <= top; i++)
  {
    if (i > 2) f(v, " ");
    const SQChar *text;
    if (SQ_SUCCEEDED(sq_tostring(v, i)) && SQ_SUCCEEDED(sq_getstring(v, -1, &text)))
      f(v, "%s", text);
    else
      f(v, "< _tostring() call error >");
    // sq_tostring leaves its text on the stack, so the stack is cut back to the arguments before
    // the next one is converted. This also drops whatever a failed conversion left behind.
    sq_settop(v, top);
  }
  if (newline) f(v, "\n");
  return 0;
}

SQInteger base_print(HSQUIRRELVM v)
{
  return print_args(v, sq_getprintfunc(v), false);
}

SQInteger base_println(HSQUIRRELVM v)
{
  return print_args(v, sq_getprintfunc(v), true);
}

SQInteger base_error(HSQUIRRELVM v)
{
  return print_args(v, sq_geterrorfunc(v), false);
}

SQInteger base_errorln(HSQUIRRELVM v)
{
  return print_args(v, sq_geterrorfunc(v), true);
}

SQInteger base_compilestring(HSQUIRRELVM v)
{
  const SQChar *src, *name = "unnamedbuffer";
  SQInteger size;
  sq_getstringandsize(v, 2, &src, &size);
  if (sq_gettop(v) >= 3) sq_getstring(v, 3, &name);
  // The bindings, given or new, go on the stack top because sq_registerbaselib fills the object
  // lying there. They stay there while compiling, which keeps a new table alive.
  if (sq_gettop(v) >= 4)
    sq_push(v, 4);
  else
    sq_newtable(v);
  HSQOBJECT bindings;
  sq_getstackobj(v, -1, &bindings);
  // Null bindings leave the compiled text without base functions. A table passed by the caller
  // receives them itself and still holds them afterwards.
  if (sq_type(bindings) != OT_NULL) sq_registerbaselib(v);
  SQRESULT r = sq_compile(v, src, size, name, SQFalse, sq_type(bindings) == OT_NULL ? nullptr : &bindings);
  if (SQ_FAILED(r)) return SQ_ERROR;
  // The compiled function lies above the bindings; removing the slot below it leaves the function
  // as the result.
  sq_remove(v, -2);
  return 1;
}

SQInteger base_newthread(HSQUIRRELVM v)
{
  const SQObjectPtr &func = stack_get(v, 2);
  SQInteger stacksize = 17;
  if (sq_type(func) == OT_CLOSURE)
  {
    // A script function gets twice its own stack need plus 2, but not less than the 17 set above:
    // a need of 10 gives 22, while a need of 5 gives 12 and stays at 17.
    SQInteger want = SQInteger(_closure(func)->_function->_stacksize) * 2 + 2;
    if (want > stacksize) stacksize = want;
  }
  HSQUIRRELVM thread = sq_newthread(v, stacksize);
  // The function is put on the new thread's own stack; nothing is run here.
  sq_move(thread, v, 2);
  return 1;
}

SQInteger base_suspend(HSQUIRRELVM v)
{
  return sq_suspendvm(v);
}

SQInteger base_array(HSQUIRRELVM v)
{
  SQInteger size;
  sq_getinteger(v, 2, &size);
  if (size < 0) return sq_throwerror(v, "array size must be non-negative");
  if (size > SQ_MAX_ARRAY_SIZE) return sq_throwerror(v, "array size is too large");
  SQArray *a = SQArray::Create(v->_sharedstate, size);
  // The array is owned by this reference while it is filled, and the reference then moves to the
  // stack.
  SQObjectPtr arr(a);
  if (sq_gettop(v) >= 3)
  {
    const SQObjectPtr &fill = stack_get(v, 3);
    // Each element gets the same value, so a table given as fill is one table shared by the whole
    // array, not a copy for each element.
    for (SQInteger i = 0; i < size; i++) a->Set(i, fill);
  }
  push(v, std::move(arr));
  return 1;
}

SQInteger base_type(HSQUIRRELVM v)
{
  sq_pushstring(v, GetTypeName(stack_get(v, 2)), -1);
  return 1;
}

SQInteger base_callee(HSQUIRRELVM v)
{
  return SQ_FAILED(sq_getcallee(v)) ? SQ_ERROR : 1;
}

SQInteger base_freeze(HSQUIRRELVM v)
{
  return SQ_FAILED(sq_freeze(v, 2)) ? SQ_ERROR : 1;
}

SQInteger base_deduplicate_object(HSQUIRRELVM v)
{
  sq_deduplicate_object(v, 2);
  sq_push(v, 2);
  return 1;
}

// The flags are read from the reference in the argument slot, which carries marks of its own, not
// from the object behind it.
SQInteger base_getobjflags(HSQUIRRELVM v)
{
  sq_pushinteger(v, SQInteger(stack_get(v, 2)._flags));
  return 1;
}

SQInteger types_classof(HSQUIRRELVM v)
{
  const SQObjectPtr &o = stack_get(v, 2);
  // An instance answers with the class it was made from; a value of another type answers with the
  // class the VM keeps for that type.
  SQClass *c = sq_type(o) == OT_INSTANCE ? _instance(o)->_class : v->GetBuiltInClassForType(sq_type(o));
  if (!c)
  {
    SQ_ASSERT_TEXT("!\"classof: the type has no built-in class\"");
    sq_pushnull(v);
    return 1;
  }
  push(v, SQObjectPtr(c));
  return 1;
}

struct BaseFunction
{
  SQFUNCTION f;
  const SQChar *decl;
  const SQChar *doc;
};

// The declaration string supplies the name under which a function is registered as well as its
// parameters. The loop in sq_registerbaselib stops at the first null function, so the empty entry
// must stay last.
const BaseFunction base_funcs[] = {
    {base_getroottable, "getroottable(): table", nullptr},
    {base_getconsttable, "getconsttable(): table", nullptr},
    {base_assert, "assert(condition, [message: function|string])", nullptr},
    {base_print, "print(...)", nullptr},
    {base_println, "println(...)", nullptr},
    {base_error, "error(...)", nullptr},
    {base_errorln, "errorln(...)", nullptr},
    {base_compilestring, "compilestring(source: string, [name: string, bindings: table|null]): function", nullptr},
    {base_newthread, "newthread(func: function): thread", nullptr},
    {base_suspend, "suspend(...): any", nullptr},
    {base_array, "array(size: int, [default_value]): array", nullptr},
    {base_type, "pure type(obj): string", nullptr},
    {base_callee, "callee(): function", nullptr},
    {base_freeze, "freeze(obj): any", nullptr},
    {base_deduplicate_object, "deduplicate_object(obj: table|array|null): table|array|null", nullptr},
    {base_getobjflags, "getobjflags(obj): int", nullptr},
    {nullptr, nullptr, nullptr},
};
} // namespace

SQRESULT sq_registerbaselib(HSQUIRRELVM v)
{
  for (const BaseFunction *b = base_funcs; b->f; b++) sq_new_closure_slot_from_decl_string(v, b->f, 0, b->decl, b->doc);
  return SQ_OK;
}

void sq_base_register(HSQUIRRELVM v)
{
  sq_pushroottable(v);
  sq_registerbaselib(v);
  sq_pop(v, 1);
  sq_pushconsttable(v);
  sq_pushstring(v, "SQOBJ_FLAG_IMMUTABLE", -1);
  sq_pushinteger(v, SQOBJ_FLAG_IMMUTABLE);
  // With key and value on top, the table is at -3. The call takes both off, so the single pop
  // below is enough to balance the pushed table.
  sq_newslot(v, -3, SQFalse);
  sq_pop(v, 1);
}

SQRESULT sq_registertypeslib(HSQUIRRELVM v)
{
  sq_new_closure_slot_from_decl_string(v, types_classof, 0, "pure classof(obj): class", nullptr);
  SQSharedState *ss = v->_sharedstate;
  const struct
  {
    const SQChar *name;
    const SQObjectPtr &cls;
  } classes[] = {
      {"Integer", ss->_integer_default_delegate},   {"Float", ss->_float_default_delegate},
      {"Bool", ss->_bool_default_delegate},         {"String", ss->_string_default_delegate},
      {"Array", ss->_array_default_delegate},       {"Table", ss->_table_default_delegate},
      {"Function", ss->_closure_default_delegate},  {"Generator", ss->_generator_default_delegate},
      {"Thread", ss->_thread_default_delegate},     {"Class", ss->_class_default_delegate},
      {"Instance", ss->_instance_default_delegate}, {"WeakRef", ss->_weakref_default_delegate},
      {"UserData", ss->_userdata_default_delegate}, {"Null", ss->_null_default_delegate},
  };
  // The target table must already be on the stack top; each round pushes a name and a class and
  // lets the new slot consume them.
  for (const auto &c : classes)
  {
    sq_pushstring(v, c.name, -1);
    sq_pushobj(v, c.cls);
    sq_newslot(v, -3, SQFalse);
  }
  return SQ_OK;
}

SQInteger __sq_getcallstackinfos(HSQUIRRELVM v, SQInteger level)
{
  SQStackLevelInfo si;
  if (SQ_FAILED(sq_stackinfos(v, level, &si))) return 0;
  sq_newtable(v);
  sq_pushstring(v, "func", -1);
  sq_pushstring(v, si.funcname ? si.funcname : "unknown", -1);
  sq_newslot(v, -3, SQFalse);
  sq_pushstring(v, "src", -1);
  sq_pushstring(v, si.source ? si.source : "unknown", -1);
  sq_newslot(v, -3, SQFalse);
  sq_pushstring(v, "line", -1);
  sq_pushinteger(v, si.line);
  sq_newslot(v, -3, SQFalse);
  sq_pushstring(v, "locals", -1);
  sq_newtable(v);
  // The locals are numbered from 0, and a null name marks the end of the list.
  for (SQUnsignedInteger seq = 0;; seq++)
  {
    const SQChar *name = sq_getlocal(v, SQUnsignedInteger(level), seq);
    if (!name) break;
    sq_pushstring(v, name, -1);
    // sq_getlocal has pushed the local's value. The name and a second copy of the value go above
    // it, which puts the locals table at -4; the pop then removes the first copy.
    sq_push(v, -2);
    sq_newslot(v, -4, SQFalse);
    sq_pop(v, 1);
  }
  // The finished locals table is stored under the "locals" key that was pushed before it.
  sq_newslot(v, -3, SQFalse);
  return 1;
}
