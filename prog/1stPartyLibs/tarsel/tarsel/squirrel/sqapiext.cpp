// Fast accessors for native modules that hold value handles: function information, numeric array reads,
// lookup, truth, comparison, equality and user data, none of which touches the stack.
#include "sqapiaux.h"
#include "sqarray.h"
#include "sqtable.h"
#include "squserdata.h"

// Fills fi for a script or native closure and fails for other values. The name and source pointers
// refer to strings owned by the function, so they must not outlive it.
SQRESULT sq_ext_getfuncinfo(HSQOBJECT obj, SQFunctionInfo *fi)
{
  if (!fi) return SQ_ERROR;
  if (sq_type(obj) == OT_CLOSURE && _closure(obj)->_function)
  {
    SQFunctionProto *p = _closure(obj)->_function;
    fi->funcid = p;
    fi->name = sq_type(p->_name) == OT_STRING ? _stringval(p->_name) : "unknown";
    fi->source = sq_type(p->_sourcename) == OT_STRING ? _stringval(p->_sourcename) : "unknown";
    fi->line = p->_lineinfos->_first_line;
    return SQ_OK;
  }
  if (sq_type(obj) == OT_NATIVECLOSURE)
  {
    SQNativeClosure *c = _nativeclosure(obj);
    // The C function's address is the id, so native closures over the same function report the
    // same funcid, just as script closures over one prototype do.
    fi->funcid = reinterpret_cast<SQUserPointer>(c->_function);
    fi->name = sq_type(c->_name) == OT_STRING ? _stringval(c->_name) : "unknown";
    fi->source = "native";
    fi->line = -1;
    return SQ_OK;
  }
  return SQ_ERROR;
}

// Copies count elements from start into dest, which must have room for them. Nothing is written
// when the range is refused; a count of 0 within range succeeds.
SQRESULT sq_ext_get_array_floats(HSQOBJECT arr, int start, int count, float *dest)
{
  if (sq_type(arr) != OT_ARRAY || !dest) return SQ_ERROR;
  const sqvector<SQObjectPtr> &vals = _array(arr)->_values;
  // The end is computed in 64 bits: a 32-bit sum can wrap below the size and pass the check.
  if (start < 0 || SQInteger(start) + SQInteger(count) > SQInteger(vals.size())) return SQ_ERROR;
  for (int i = 0; i < count; i++)
  {
    const SQObjectPtr &o = vals[uint32_t(start + i)];
    switch (sq_type(o))
    {
    case OT_INTEGER:
    case OT_BOOL:
      dest[i] = float(_integer(o));
      break;
    case OT_FLOAT:
      dest[i] = _float(o);
      break;
    default:
      // An element that is not a number or a bool becomes 0 instead of failing the call, so dest
      // is filled without gaps.
      dest[i] = 0.0f;
      break;
    }
  }
  return SQ_OK;
}

namespace
{
// The array element at index, or null when arr is not an array or index is out of range.
const SQObjectPtr *array_element(const HSQOBJECT &arr, int index)
{
  if (sq_type(arr) != OT_ARRAY || index < 0 || index >= _array(arr)->Size()) return nullptr;
  return &_array(arr)->_values[uint32_t(index)];
}
} // namespace

// def covers three cases: not an array, index out of range, or an element with no numeric reading.
// Bools read as 0 or 1.
int sq_ext_get_array_int(HSQOBJECT arr, int index, int def)
{
  const SQObjectPtr *o = array_element(arr, index);
  if (!o) return def;
  switch (sq_type(*o))
  {
  case OT_INTEGER:
  case OT_BOOL:
    // Only the low 32 bits are kept, so 4294967297 reads as 1.
    return int(SQInt32(_integer(*o)));
  case OT_FLOAT:
    return int(SQInt32(sq_float_to_integer(_float(*o))));
  default:
    return def;
  }
}

float sq_ext_get_array_float(HSQOBJECT arr, int index, float def)
{
  const SQObjectPtr *o = array_element(arr, index);
  if (!o) return def;
  switch (sq_type(*o))
  {
  case OT_FLOAT:
    return _float(*o);
  case OT_INTEGER:
  case OT_BOOL:
    return float(_integer(*o));
  default:
    return def;
  }
}

// A missing key gives SQ_ERROR and leaves out untouched. out is a plain handle and res drops its
// own reference on return, so a caller that keeps the value must add a reference.
SQRESULT sq_direct_get(HSQUIRRELVM v, const HSQOBJECT *self, const HSQOBJECT *key, HSQOBJECT *out, bool raw)
{
  SQObjectPtr res;
  SQUnsignedInteger flags = SQVM::GET_FLAG_NO_ERROR | (raw ? SQVM::GET_FLAG_RAW : 0);
  if (!v->Get(SQObjectPtr(*self), SQObjectPtr(*key), res, flags)) return SQ_ERROR;
  *out = res;
  return SQ_OK;
}

bool sq_direct_tobool(const HSQOBJECT *o)
{
  return !SQVM::IsFalse(*o);
}

// The return value says whether the two could be compared; the order itself goes to res.
bool sq_direct_cmp(HSQUIRRELVM v, const HSQOBJECT *a, const HSQOBJECT *b, SQInteger *res)
{
  return v->ObjCmp(SQObjectPtr(*a), SQObjectPtr(*b), *res);
}

bool sq_direct_is_equal(HSQUIRRELVM, const HSQOBJECT *a, const HSQOBJECT *b)
{
  return SQVM::IsEqual(SQObjectPtr(*a), SQObjectPtr(*b));
}

namespace
{
// Containers with more elements than this compare by identity only.
const SQInteger kDeepEqualLimit = 1024;

// Each level of nesting uses up one depth. At depth 1, [1] equals another [1], but [[1]] differs
// from another [[1]], because the inner arrays meet at depth 0, where only identity counts.
bool equal_deep(const SQObject &a, const SQObject &b, int depth)
{
  if (sq_type(a) != sq_type(b))
  {
    if (!sq_isnumeric(a) || !sq_isnumeric(b)) return false;
    // An integer and a float compare by value, so 1 equals 1.0. This comes before the depth test
    // and therefore holds at depth 0 too.
    SQFloat fa = sq_type(a) == OT_INTEGER ? SQFloat(_integer(a)) : _float(a);
    SQFloat fb = sq_type(b) == OT_INTEGER ? SQFloat(_integer(b)) : _float(b);
    return !(fa < fb) && !(fb < fa);
  }
  // Covers identical containers and equal scalars without a walk. Two values of one type that are
  // neither arrays nor tables are equal only through this line.
  if (_rawval(a) == _rawval(b)) return true;
  if (depth <= 0) return false;
  if (sq_type(a) == OT_ARRAY)
  {
    const sqvector<SQObjectPtr> &x = _array(a)->_values, &y = _array(b)->_values;
    if (x.size() != y.size() || x.size() > kDeepEqualLimit) return false;
    for (uint32_t i = 0; i < x.size(); i++)
      if (!equal_deep(x[i], y[i], depth - 1)) return false;
    return true;
  }
  if (sq_type(a) == OT_TABLE)
  {
    SQTable *x = _table(a), *y = _table(b);
    // Equal counts let a one-way walk decide: if each key of x is found in y with an equal value,
    // y has no room for further keys.
    if (x->CountUsed() != y->CountUsed() || x->CountUsed() > kDeepEqualLimit) return false;
    SQObjectPtr pos, key, val, other;
    for (SQInteger i; (i = x->Next(true, pos, key, val)) >= 0; pos = i)
      if (!y->Get(key, other) || !equal_deep(val, other, depth - 1)) return false;
    return true;
  }
  return false;
}
} // namespace

bool sq_fast_equal_by_value_deep(const HSQOBJECT *a, const HSQOBJECT *b, int depth)
{
  return equal_deep(*a, *b, depth);
}

// p receives the payload address and is required; typetag may be null when the caller doesn't need
// it. Both stay unwritten when the value is not user data.
SQRESULT sq_direct_getuserdata(const HSQOBJECT *o, SQUserPointer *p, SQUserPointer *typetag)
{
  if (sq_type(*o) != OT_USERDATA) return SQ_ERROR;
  *p = _userdata(*o)->Data();
  if (typetag) *typetag = _userdata(*o)->_typetag;
  return SQ_OK;
}
