// Array handles: new arrays, appending and the element count.
#pragma once

#include <sqrat/sqratTable.h>

namespace Sqrat
{
// A handle on an array.
class Array : public Object
{
public:
  Array() = default;
  Array(HSQOBJECT o, HSQUIRRELVM v) : Object(o, v) {}
  explicit Array(const Object &o) : Object(o) {}
  // A new array of size null elements.
  Array(HSQUIRRELVM v, SQInteger size)
  {
    KOR_ASSERT(v);
    sq_newarray(v, size);
    vm = v;
    KOR_ASSERT(SQ_SUCCEEDED(sq_getstackobj(v, -1, &obj)));
    sq_addref(v, &obj);
    sq_poptop(v);
  }

  // Appends value as Var pushes it.
  template <class T> Array &Append(const T &value);

  // The element count.
  SQInteger Length() const
  {
    sq_pushobj(vm, obj);
    SQInteger n = sq_getsize(vm, -1);
    sq_poptop(vm);
    return n;
  }
};
} // namespace Sqrat
