// Helpers shared by the units of the embedding API: stack slots by index, checked pushes, typed reads.
#pragma once

#include "sqvm.h"

// The slot of a stack index: from the frame's base for positive ones, from the top for negative ones.
inline SQObjectPtr &stack_get(HSQUIRRELVM v, SQInteger idx)
{
  return idx >= 0 ? v->GetAt(idx + v->_stackbase - 1) : v->GetUp(idx);
}

// Pushes o when the stack has room for it (see SQVM::ReserveForPush).
inline void push(HSQUIRRELVM v, SQObjectPtr &&o)
{
  if (v->ReserveForPush()) v->Push(std::move(o));
}
inline void push(HSQUIRRELVM v, const SQObject &o)
{
  if (v->ReserveForPush()) v->Push(SQObjectPtr(o));
}

// The slot at idx when it holds a value of exactly type; otherwise raises the wrong-type error.
bool sq_aux_gettypedarg(HSQUIRRELVM v, SQInteger idx, SQObjectType type, SQObjectPtr **o);
// Raises "unexpected type %s" with the name of type; returns -1.
SQRESULT sq_aux_invalidtype(HSQUIRRELVM v, SQObjectType type);

// Fails the calling API function with "not enough params in the stack" unless the frame holds n values.
#define sq_aux_paramscheck(v, n)                                                                                       \
  do                                                                                                                   \
  {                                                                                                                    \
    if (((v)->_top - (v)->_stackbase) < (n)) return sq_throwerror(v, "not enough params in the stack");                \
  } while (0)
