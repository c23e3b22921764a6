// The debug library for scripts, the default script watchdog and the function-information table.
#include "sqstddebug.h"
#include "sqstdaux.h"

#include <compiler/sqtypeparser.h>
#include <sqapiaux.h>
#include <sqbaselib.h>
#include <sqclass.h>
#include <sqclosure.h>
#include <sqfuncproto.h>
#include <sqobject.h>
#include <sqstate.h>
#include <sqstring.h>
#include <sqtable.h>
#include <sqvm.h>

#include <stdio.h>
#include <string.h>

#include <chrono>

namespace
{
// Lets scripts inspect and steer the VM: handlers, stack frames, locals, the collector, the
// watchdog and the types and documentation of functions. For type queries function_type fills an
// SQFunctionType from a script prototype, a stored declaration or a native parameter check, and
// the callers turn that into a string or a table. Documentation and native declarations share one
// table in the VM's shared state, keyed by address. The watchdog hook compares clock readings with
// the last kick kept in the same shared state, while the clock itself is process-wide.
SQUnsignedInteger32 steady_msec()
{
  using namespace std::chrono;
  // The cut to 32 bits makes the reading wrap about every 49.7 days, so only differences between
  // two readings mean anything.
  return SQUnsignedInteger32(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

SQUnsignedInteger32 (*watchdog_clock)() = steady_msec;

// The mask of null, table, userdata, class and instance: what a native closure without checks accepts as this.
const SQUnsignedInteger32 kDefaultObjectMask = 0xC0A1;

// Goes through a signed 32-bit value, so a mask with all bits set reaches scripts as -1 instead of
// 4294967295. debug_type_mask_to_string cuts its argument back to 32 bits and so accepts either
// form.
SQInteger mask_value(SQUnsignedInteger32 mask)
{
  return SQInteger(SQInt32(mask));
}

// The documentation table's entry under key, or null.
SQObjectPtr doc_entry(HSQUIRRELVM v, SQUserPointer key)
{
  SQObjectPtr out;
  const SQObjectPtr &docs = v->_sharedstate->_docstrings;
  // The documentation holder may not be a table; then, as for an unknown key, out stays null.
  if (sq_type(docs) == OT_TABLE) _table(docs)->Get(SQObjectPtr(key), out);
  return out;
}

// The declaration a native function was registered from, or null.
SQObjectPtr native_declaration(HSQUIRRELVM v, SQNativeClosure *nc)
{
  // Declarations are filed under the complement of the function's address and documentation under
  // the address itself, so both can sit in one table without clashing. A change to either key must
  // be matched where the entries are stored.
  return doc_entry(v, reinterpret_cast<SQUserPointer>(~reinterpret_cast<uintptr_t>(nc->_function)));
}

// The documentation key of a function: its prototype or its native function.
SQUserPointer function_doc_key(const SQObjectPtr &f)
{
  // The prototype is the key, so all closures made from one function share its documentation.
  // Anything else is taken for a native closure, so callers must rule out other types first.
  if (sq_type(f) == OT_CLOSURE) return _closure(f)->_function;
  return reinterpret_cast<SQUserPointer>(_nativeclosure(f)->_function);
}

// Fills ft from a script closure's prototype.
void type_of_closure(SQClosure *c, SQFunctionType &ft)
{
  SQFunctionProto *p = c->_function;
  SQInteger vararg = p->_varparams ? 1 : 0;
  ft.functionName = p->_name;
  ft.returnTypeMask = p->_result_type_mask;
  // The first parameter is this, so its mask describes the object the function accepts. A
  // prototype without parameters gets the mask that admits everything.
  ft.objectTypeMask = p->_nparameters > 0 ? p->_param_type_masks[0] : ~0u;
  // this and vargv count, as the parameter count does.
  ft.requiredArgs = p->_nparameters - p->_ndefaultparams - 1;
  ft.pure = p->_purefunction;
  ft.nodiscard = p->_nodiscard;
  // Skips this at index 0 and the vargv slot at the end: f(a, b, ...) has four parameters and
  // reports a and b. Each pass appends to all three arrays, which must stay equally long.
  for (SQInteger i = 1; i < p->_nparameters - vararg; i++)
  {
    ft.argNames.push_back(p->_parameters[i]);
    ft.argTypeMask.push_back(p->_param_type_masks[i]);
    ft.defaultValues.push_back(SQObjectPtr());
  }
  // For a variadic function the last parameter's mask covers the extra arguments; 0 means that it
  // takes none.
  ft.ellipsisArgTypeMask = vararg ? p->_param_type_masks[p->_nparameters - 1] : 0;
}

// Fills ft from a native closure's parameter check.
void type_of_native(HSQUIRRELVM v, SQNativeClosure *nc, SQFunctionType &ft)
{
  // A negative check stands for a minimum, so -3 means at least 3, with this counted in.
  SQInteger count = nc->_nparamscheck < 0 ? -nc->_nparamscheck : nc->_nparamscheck;
  SQInteger nmasks = SQInteger(nc->_typecheck.size());
  ft.functionName = nc->_name;
  ft.returnTypeMask = ~0u;
  ft.objectTypeMask = nmasks ? SQUnsignedInteger32(nc->_typecheck[0]) : kDefaultObjectMask;
  ft.requiredArgs = count;
  ft.pure = nc->_purefunction;
  ft.nodiscard = nc->_nodiscard;
  // Uses the longer of the type list and the count, less one for this. For getlocals, with count
  // -1 and types ".nb", that is 3 - 1 = 2, so arg1 and arg2 are listed although both are optional.
  // If both are 0, nargs is -1 and the loop doesn't run.
  SQInteger nargs = (nmasks > count ? nmasks : count) - 1;
  for (SQInteger i = 1; i <= nargs; i++)
  {
    char name[32];
    // A parameter check holds no names, so numbered ones are made up.
    snprintf(name, sizeof(name), "arg%d", int(i));
    ft.argNames.push_back(SQObjectPtr(SQString::Create(v->_sharedstate, name)));
    ft.argTypeMask.push_back(i < nmasks ? SQUnsignedInteger32(nc->_typecheck[i]) : ~0u);
    ft.defaultValues.push_back(SQObjectPtr());
  }
  ft.ellipsisArgTypeMask = nc->_nparamscheck < 0 ? ~0u : 0;
}

// The declared type of the function f into ft; false when f is not a function or its stored declaration is bad.
bool function_type(HSQUIRRELVM v, const SQObjectPtr &f, SQFunctionType &ft, bool &native)
{
  // Set before any exit, so the caller gets it even when the result is false. A stored declaration
  // takes precedence over the parameter check, which knows neither names nor the result type.
  native = sq_type(f) == OT_NATIVECLOSURE;
  if (sq_type(f) == OT_CLOSURE)
  {
    type_of_closure(_closure(f), ft);
    return true;
  }
  if (!native) return false;
  SQNativeClosure *nc = _nativeclosure(f);
  SQObjectPtr decl = native_declaration(v, nc);
  if (sq_type(decl) == OT_NULL)
  {
    type_of_native(v, nc, ft);
    return true;
  }
  if (sq_type(decl) != OT_STRING) return false;
  SQInteger errorpos = 0;
  SQObjectPtr errormsg;
  return sq_parse_function_type_string(v, _stringval(decl), ft, errorpos, errormsg);
}

SQInteger debug_seterrorhandler(HSQUIRRELVM v)
{
  // The setter takes the handler from the stack top, so the argument is copied there first.
  sq_push(v, 2);
  sq_seterrorhandler(v);
  return 0;
}

SQInteger debug_setdebughook(HSQUIRRELVM v)
{
  sq_push(v, 2);
  sq_setdebughook(v);
  return 0;
}

SQInteger debug_getstackinfos(HSQUIRRELVM v)
{
  SQInteger level = 0;
  sq_getinteger(v, 2, &level);
  return __sq_getcallstackinfos(v, level);
}

SQInteger debug_get_type_delegates(HSQUIRRELVM v)
{
  // "closure" and "function" are two names for the same delegate table. A name not listed here
  // ends in the error below.
  static const struct
  {
    const char *name;
    SQObjectType type;
  } types[] = {{"table", OT_TABLE},      {"array", OT_ARRAY},   {"string", OT_STRING},       {"bool", OT_BOOL},
               {"integer", OT_INTEGER},  {"float", OT_FLOAT},   {"generator", OT_GENERATOR}, {"closure", OT_CLOSURE},
               {"function", OT_CLOSURE}, {"thread", OT_THREAD}, {"class", OT_CLASS},         {"instance", OT_INSTANCE},
               {"weakref", OT_WEAKREF}};
  const SQChar *name = "";
  sq_getstring(v, 2, &name);
  for (const auto &t : types)
    if (strcmp(t.name, name) == 0) return SQ_SUCCEEDED(sq_getdefaultdelegate(v, t.type)) ? 1 : SQ_ERROR;
  return sqstd_throwerrorf(v, "no default delegate table for type %s or it is an unknown type", name);
}

SQInteger debug_format_call_stack_string(HSQUIRRELVM v)
{
  return SQ_SUCCEEDED(sqstd_formatcallstackstring(v)) ? 1 : SQ_ERROR;
}

// Builds a table from local names to values for one frame. Level 0 would be this native call
// itself, so the default of 1 means its caller.
SQInteger debug_getlocals(HSQUIRRELVM v)
{
  SQInteger top = sq_gettop(v), level = 1;
  SQBool internal = SQFalse;
  if (top > 1) sq_getinteger(v, 2, &level);
  if (top > 2) sq_getbool(v, 3, &internal);
  sq_newtable(v);
  // A negative level gives an empty table; cast to unsigned below, it would turn into a huge
  // level.
  if (level < 0) return 1;
  for (SQUnsignedInteger i = 0;; i++)
  {
    // A found local leaves its value on the stack, so each path through the loop has to remove it
    // again.
    const SQChar *name = sq_getlocal(v, SQUnsignedInteger(level), i);
    if (!name) break;
    // Without the third argument set to true, this, vargv and names that begin with '@' are left
    // out.
    if (!internal && (name[0] == '@' || strcmp(name, "this") == 0 || strcmp(name, "vargv") == 0))
    {
      sq_poptop(v);
      continue;
    }
    // sq_rawset wants the key below the value, but the value is already on the stack. The steps go
    // from table, value to table, value, name, value, and removing the lower value leaves table,
    // name, value. If two locals share a name, the one with the higher index wins.
    sq_pushstring(v, name, -1);
    sq_push(v, -2);
    sq_remove(v, -3);
    sq_rawset(v, -3);
  }
  return 1;
}

SQInteger debug_get_stack_top(HSQUIRRELVM v)
{
  // The count is taken before the result is pushed and includes this and any arguments.
  sq_pushinteger(v, sq_gettop(v));
  return 1;
}

SQInteger debug_script_watchdog_kick(HSQUIRRELVM v)
{
  sq_kick_watchdog(v);
  return 0;
}

SQInteger debug_set_script_watchdog_timeout_msec(HSQUIRRELVM v)
{
  SQInteger ms = 0;
  sq_getinteger(v, 2, &ms);
  sq_pushinteger(v, sq_set_watchdog_timeout_msec(v, ms));
  return 1;
}

// Returns a native function's stored declaration word for word, without parsing it. Otherwise the
// text is built from the type information, and null means there was none to build from.
SQInteger debug_get_function_decl_string(HSQUIRRELVM v)
{
  SQObjectPtr f = stack_get(v, 2);
  if (sq_type(f) == OT_NATIVECLOSURE)
  {
    SQObjectPtr decl = native_declaration(v, _nativeclosure(f));
    if (sq_type(decl) == OT_STRING)
    {
      sq_pushobj(v, decl);
      return 1;
    }
  }
  SQFunctionType ft(v->_sharedstate);
  bool native = false;
  if (!function_type(v, f, ft, native))
  {
    sq_pushnull(v);
    return 1;
  }
  sq_pushobj(v, sq_stringify_function_type(v, ft));
  return 1;
}

SQInteger debug_type_mask_to_string(HSQUIRRELVM v)
{
  SQInteger mask = 0;
  sq_getinteger(v, 2, &mask);
  char buffer[2048];
  sq_stringify_type_mask(buffer, int(sizeof(buffer)), SQUnsignedInteger32(mask));
  sq_pushstring(v, buffer, -1);
  return 1;
}

// Works like a table literal entry: the table must be on the stack top and is there again
// afterwards, so calls can follow one another.
void set_slot(HSQUIRRELVM v, const SQChar *key, const SQObjectPtr &value)
{
  sq_pushstring(v, key, -1);
  sq_pushobj(v, value);
  sq_newslot(v, -3, SQFalse);
}

// Answers null instead of raising an error when function_type fails, for example on a stored
// declaration that doesn't parse. The masks are the signed form made by mask_value.
SQInteger debug_get_function_info_table(HSQUIRRELVM v)
{
  SQObjectPtr f = stack_get(v, 2);
  SQFunctionType ft(v->_sharedstate);
  bool native = false;
  if (!function_type(v, f, ft, native))
  {
    sq_pushnull(v);
    return 1;
  }
  sq_newtable(v);
  set_slot(v, "functionName", ft.functionName);
  set_slot(v, "returnTypeMask", SQObjectPtr(mask_value(ft.returnTypeMask)));
  set_slot(v, "objectTypeMask", SQObjectPtr(mask_value(ft.objectTypeMask)));
  set_slot(v, "ellipsisArgTypeMask", SQObjectPtr(mask_value(ft.ellipsisArgTypeMask)));
  set_slot(v, "requiredArgs", SQObjectPtr(ft.requiredArgs));
  set_slot(v, "native", SQObjectPtr(native));
  set_slot(v, "pure", SQObjectPtr(ft.pure));
  set_slot(v, "nodiscard", SQObjectPtr(ft.nodiscard));
  set_slot(v, "doc", doc_entry(v, function_doc_key(f)));
  // The key goes on first and the array is built above it: with table, key, array on the stack,
  // each append pops its value, and sq_newslot then finds the table at -3.
  sq_pushstring(v, "argNames", -1);
  sq_newarray(v, 0);
  for (uint32_t i = 0; i < ft.argNames.size(); i++)
  {
    sq_pushobj(v, ft.argNames[i]);
    sq_arrayappend(v, -2);
  }
  sq_newslot(v, -3, SQFalse);
  sq_pushstring(v, "argTypeMask", -1);
  sq_newarray(v, 0);
  for (uint32_t i = 0; i < ft.argTypeMask.size(); i++)
  {
    sq_pushinteger(v, mask_value(ft.argTypeMask[i]));
    sq_arrayappend(v, -2);
  }
  sq_newslot(v, -3, SQFalse);
  return 1;
}

SQInteger debug_doc(HSQUIRRELVM v)
{
  SQObjectPtr o = stack_get(v, 2);
  SQUserPointer key = nullptr;
  switch (sq_type(o))
  {
  case OT_CLOSURE:
  case OT_NATIVECLOSURE:
    key = function_doc_key(o);
    break;
  case OT_INSTANCE:
    // An instance has no entry of its own and shows the documentation of its class.
    key = _instance(o)->_class;
    break;
  default:
    // Tables and classes are looked up by their own address, so a copy of a documented table
    // doesn't find the entry.
    key = _refcounted(o);
    break;
  }
  sq_pushobj(v, doc_entry(v, key));
  return 1;
}

SQInteger debug_collectgarbage(HSQUIRRELVM v)
{
  sq_pushinteger(v, sq_collectgarbage(v));
  return 1;
}

SQInteger debug_resurrectunreachable(HSQUIRRELVM v)
{
  return SQ_SUCCEEDED(sq_resurrectunreachable(v)) ? 1 : SQ_ERROR;
}

SQInteger debug_getbuildinfo(HSQUIRRELVM v)
{
  sq_newtable(v);
  set_slot(v, "version", SQObjectPtr(SQString::Create(v->_sharedstate, "4.12.0")));
  set_slot(v, "charsize", SQObjectPtr(SQInteger(sizeof(SQChar))));
  set_slot(v, "intsize", SQObjectPtr(SQInteger(sizeof(SQInteger))));
  set_slot(v, "floatsize", SQObjectPtr(SQInteger(sizeof(SQFloat))));
  set_slot(v, "gc", SQObjectPtr(SQString::Create(v->_sharedstate, "enabled")));
  return 1;
}

// A count of 0 turns the argument count check off, a negative one is a minimum, and a null type
// string skips the type check. Counts include this.
const SQRegFunction debuglib_funcs[] = {
    {"seterrorhandler", debug_seterrorhandler, 2, nullptr, nullptr, false, false},
    {"setdebughook", debug_setdebughook, 2, nullptr, nullptr, false, false},
    {"getstackinfos", debug_getstackinfos, 2, ".n", nullptr, false, false},
    {"get_type_delegates", debug_get_type_delegates, 2, ".s", nullptr, false, false},
    {"format_call_stack_string", debug_format_call_stack_string, 1, nullptr, nullptr, false, false},
    {"getlocals", debug_getlocals, -1, ".nb", nullptr, false, false},
    {"get_stack_top", debug_get_stack_top, 0, nullptr, nullptr, false, false},
    {"script_watchdog_kick", debug_script_watchdog_kick, 1, nullptr, nullptr, false, false},
    {"set_script_watchdog_timeout_msec", debug_set_script_watchdog_timeout_msec, 2, ".n", nullptr, false, false},
    {"get_function_decl_string", debug_get_function_decl_string, 2, ".c", "Returns a function declaration string",
     false, false},
    {"type_mask_to_string", debug_type_mask_to_string, 2, ".i", "Convert type mask to human-readable string", false,
     false},
    {"get_function_info_table", debug_get_function_info_table, 2, ".c",
     "Returns meta information about a function as table", false, false},
    {"doc", debug_doc, 2, ".t|c|x|y", "Returns a documentation string for a function, class, or table", false, false},
    {"collectgarbage", debug_collectgarbage, 0, nullptr, nullptr, false, false},
    {"resurrectunreachable", debug_resurrectunreachable, 0, nullptr, nullptr, false, false},
    {"getbuildinfo", debug_getbuildinfo, 1, nullptr, nullptr, false, false},
    {nullptr, nullptr, 0, nullptr, nullptr, false, false}};
} // namespace

// Called with kick set it restarts the period; otherwise it reports whether the script may go on.
// A time-out of 0 switches the check off.
bool default_tarsel_watchdog_hook(HSQUIRRELVM v, bool kick)
{
  SQSharedState *ss = v->_sharedstate;
  SQUnsignedInteger32 now = watchdog_clock();
  if (kick)
  {
    ss->_watchdoglastkick = now;
    return true;
  }
  if (ss->_watchdogtimeout == 0) return true;
  // Unsigned subtraction stays right across a wrap of the clock: from 0xFFFFFFF0 to 0x10 is 32 ms.
  // The limit itself still passes, so a time-out of 100 fails at 101.
  if (SQUnsignedInteger32(now - ss->_watchdoglastkick) > ss->_watchdogtimeout)
  {
    // Restarting the period here means the next failure comes a full time-out later, not at the
    // very next check.
    ss->_watchdoglastkick = now;
    return false;
  }
  return true;
}

// The last kick keeps its reading from the former clock, so kick the watchdog after a switch
// before relying on the elapsed time.
void sqstd_set_watchdog_clock(SQUnsignedInteger32 (*clock)())
{
  watchdog_clock = clock ? clock : steady_msec;
}

SQRESULT sqstd_register_debuglib(HSQUIRRELVM v)
{
  for (const SQRegFunction *r = debuglib_funcs; r->name; r++)
  {
    // The name waits below the closure as the slot's key while the check, name and documentation
    // are set on the closure at the top.
    sq_pushstring(v, r->name, -1);
    sq_newclosure(v, r->f, 0);
    sq_setparamscheck(v, r->nparamscheck, r->typemask);
    sq_setnativeclosurename(v, -1, r->name);
    if (r->docstring) sq_setnativeclosuredocstring(v, -1, r->docstring);
    sq_newslot(v, -3, SQFalse);
  }
  // Setting the hook is how the previous one is learned, so the default goes in first and an
  // existing hook is put back straight after.
  SQ_WATCHDOG_HOOK prev = sq_set_watchdog_hook(v, default_tarsel_watchdog_hook);
  if (prev) sq_set_watchdog_hook(v, prev);
  return SQ_OK;
}
