// Pieces the default-method units share: methods several value types reuse, callback calls, frozen checks.
#pragma once

#include "sqapiaux.h"

// Fails the method with "Cannot modify immutable object" when the reference at idx carries the frozen mark.
#define SQ_CHECK_NOT_FROZEN(v, idx)                                                                                    \
  do                                                                                                                   \
  {                                                                                                                    \
    if (sq_isfrozen(stack_get(v, idx))) return sq_throwerror(v, "Cannot modify immutable object");                     \
  } while (0)

// Calls fn with the first nvals of vals (receiver first) and puts its result into out; false with the last error.
bool sqb_call(HSQUIRRELVM v, const SQObjectPtr &fn, const SQObjectPtr *vals, SQInteger nvals, SQObjectPtr &out,
              bool raiseerror);
// The same for repeated calls of one callee: the first call.NArgs() values of vals.
bool sqb_call(HSQUIRRELVM v, SQVM::PreparedCall &call, const SQObjectPtr *vals, SQObjectPtr &out, bool raiseerror);
// How many values a callback takes: a script function's parameter slots, else a native rule when positive, else dflt.
SQInteger sqb_callback_nargs(const SQObjectPtr &fn, SQInteger dflt);

// Methods shared by several value types (receiver at 1).
SQInteger sqb_weakref(HSQUIRRELVM v);
SQInteger sqb_tostring(HSQUIRRELVM v);
SQInteger sqb_clone(HSQUIRRELVM v);
SQInteger sqb_is_frozen(HSQUIRRELVM v);
SQInteger sqb_rawget(HSQUIRRELVM v);
SQInteger sqb_rawset(HSQUIRRELVM v);
SQInteger sqb_rawin(HSQUIRRELVM v);
SQInteger sqb_hasindex(HSQUIRRELVM v);
SQInteger sqb_update(HSQUIRRELVM v);
SQInteger sqb_merge(HSQUIRRELVM v);
SQInteger sqb_swap(HSQUIRRELVM v);
// getfuncinfos of tables, instances and userdata: the description of their _call metamethod, or null.
SQInteger sqb_delegable_getfuncinfos(HSQUIRRELVM v);
// Pushes the description table of a script or native function; false (nothing pushed) for anything else.
bool sqb_push_funcinfos(HSQUIRRELVM v, const SQObjectPtr &fn);
