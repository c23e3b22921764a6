// The embedding API for native closure checks: parameter counts and type masks, names, docstrings, and slots
// made from declaration strings.
#include "sqapiaux.h"
#include "sqtable.h"
#include "sqtypeparser.h"

#include <debug/kor_fatal.h>

#include <stdlib.h>

namespace
{
// The parameter-count request for "exactly as many values as the mask has entries".
const SQInteger kMatchTypemask = -99999;

// abort() keeps the noreturn promise even where the fatal report comes back to its caller.
[[noreturn]] void stop(const char *why)
{
  KOR_FATAL("%s", why);
  abort();
}

// The bare address is the key, so closures made from one C function share a docstring.
// sq_setobjectdocstring builds the same key for a native closure, so both calls write one entry.
SQUserPointer docstring_key(SQFUNCTION func)
{
  return reinterpret_cast<SQUserPointer>(func);
}

// The key of a native function's declaration string: the complement of its address.
SQUserPointer declaration_key(SQFUNCTION func)
{
  return reinterpret_cast<SQUserPointer>(~reinterpret_cast<uintptr_t>(func));
}

void set_docstring(SQSharedState *ss, SQUserPointer key, const SQChar *text)
{
  _table(ss->_docstrings)->NewSlot(SQObjectPtr(key), SQObjectPtr(SQString::Create(ss, text)));
}
} // namespace

// Works on the native closure at the top of the stack and leaves it there. Counts and masks
// include the receiver: mask entry 0 is for it, and entry 1 is for the first argument.
SQRESULT sq_setparamscheck(HSQUIRRELVM v, SQInteger nparamscheck, const SQChar *typemask)
{
  const SQObjectPtr &o = v->Top();
  if (sq_type(o) != OT_NATIVECLOSURE) return sq_throwerror(v, "native closure expected");
  SQNativeClosure *nc = _nativeclosure(o);
  nc->_nparamscheck = nparamscheck;
  if (typemask)
  {
    // The mask is compiled into a temporary and copied only on success, so an invalid string
    // leaves the closure's previous masks in place.
    sqvector<SQInteger> masks(v->_sharedstate->_allocctx);
    if (!CompileTypemask(masks, typemask)) return sq_throwerror(v, "invalid typemask");
    nc->_typecheck.copy(masks);
  }
  else
    nc->_typecheck.resize(0);
  // Resolved last because it needs the final mask list: three entries give a count of 3.
  if (nparamscheck == kMatchTypemask) nc->_nparamscheck = nc->_typecheck.size();
  return SQ_OK;
}

SQRESULT sq_setnativeclosurename(HSQUIRRELVM v, SQInteger idx, const SQChar *name)
{
  const SQObjectPtr &o = stack_get(v, idx);
  if (sq_type(o) != OT_NATIVECLOSURE) return sq_throwerror(v, "the object is not a nativeclosure");
  _nativeclosure(o)->_name = SQString::Create(v->_sharedstate, name);
  return SQ_OK;
}

SQRESULT sq_setnativeclosuredocstring(HSQUIRRELVM v, SQInteger idx, const SQChar *docstring)
{
  if (!docstring) stop("sq_setnativeclosuredocstring: docstring is null");
  const SQObjectPtr &o = stack_get(v, idx);
  if (sq_type(o) != OT_NATIVECLOSURE) return sq_throwerror(v, "the object is not a nativeclosure");
  set_docstring(v->_sharedstate, docstring_key(_nativeclosure(o)->_function), docstring);
  return SQ_OK;
}

// Expects the target table or class on the stack with the free variables above it. A malformed
// declaration stops the program instead of returning an error.
SQRESULT sq_new_closure_slot_from_decl_string(HSQUIRRELVM v, SQFUNCTION func, SQUnsignedInteger nfreevars,
                                              const SQChar *function_decl, const SQChar *docstring)
{
  if (!function_decl) stop("sq_new_closure_slot_from_decl_string: function_decl is null");
  SQSharedState *ss = v->_sharedstate;
  SQNativeClosure *nc = SQNativeClosure::Create(ss, func, SQInteger(nfreevars));
  SQObjectPtr closure(nc);
  for (SQUnsignedInteger i = 0; i < nfreevars; i++)
  {
    // Values come off from the top, so the last one pushed becomes outer value 0.
    nc->_outervalues[i] = v->Top();
    v->Pop();
  }

  SQFunctionType ft(ss);
  SQInteger errorpos = 0;
  SQObjectPtr errormsg;
  if (!sq_parse_function_type_string(v, function_decl, ft, errorpos, errormsg))
  {
    if (!ss->_errorfunc) stop("set 'print error function' using sq_setprintfunc()");
    ss->_errorfunc(v, "%s at position %d of type '%s'\n", sq_type(errormsg) == OT_STRING ? _stringval(errormsg) : "",
                   int(errorpos), function_decl);
    stop("Invalid function type string, see error message in the log");
  }

  push(v, ft.functionName);
  nc->_name = ft.functionName;
  nc->_purefunction = ft.pure;
  nc->_nodiscard = ft.nodiscard;
  SQInteger nparams = ft.argTypeMask.size();
  nc->_typecheck.resize(0);
  nc->_typecheck.push_back(SQInteger(ft.objectTypeMask));
  for (SQInteger i = 0; i < nparams; i++) nc->_typecheck.push_back(SQInteger(ft.argTypeMask[uint32_t(i)]));
  // A negative count means "at least", a positive one "exactly", and both include the receiver.
  // With three declared arguments of which two are required, the count is -3; with all three
  // required and no ellipsis it is 4.
  if (ft.ellipsisArgTypeMask != 0 || ft.requiredArgs < nparams)
    nc->_nparamscheck = -(ft.requiredArgs + 1);
  else
    nc->_nparamscheck = nparams + 1;
  nc->_result_type_mask = ft.returnTypeMask;

  if (docstring) set_docstring(ss, docstring_key(func), docstring);
  set_docstring(ss, declaration_key(func), function_decl);

  push(v, std::move(closure));
  // The name and the closure now lie above the target, which puts it at -3. sq_newslot takes both
  // off when it succeeds.
  return sq_newslot(v, -3, SQFalse);
}
