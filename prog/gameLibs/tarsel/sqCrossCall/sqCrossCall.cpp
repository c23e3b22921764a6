// Deep copies of script values from one VM's stack to another's, and calls into another VM built on them.
#include <sqCrossCall/sqCrossCall.h>

#include <tarsel_json/internCache.h>
#include <tarsel_json/jsonDepth.h>

#include <debug/kor_assert.h>
#include <sqarray.h>
#include <sqstdblob.h>
#include <sqtable.h>
#include <sqvm.h>

#include <string.h>

namespace
{
// Sets err's text, or reports through the assertion hook when there is no err.
template <class... A> void fail(String *err, const char *fmt, const A &...args)
{
  if (err)
    err->printf(0, fmt, args...);
  else
    KOR_ASSERTF(0, fmt, args...);
}

// The containers being copied, outermost first (raw values), bounded by the shared JSON depth.
struct Chain
{
  SQRawObjectVal open[TARSEL_JSON_MAX_DEPTH];
  int count = 0;
  bool enter(SQRawObjectVal v)
  {
    if (count >= TARSEL_JSON_MAX_DEPTH) return false;
    for (int i = 0; i < count; i++)
      if (open[i] == v) return false;
    open[count++] = v;
    return true;
  }
};

bool copy(HSQUIRRELVM vm_from, SQInteger idx, HSQUIRRELVM vm_to, int depth, String *err, Chain &chain);

// The copy of a blob instance made on vm_to; false when o is no blob or the copy cannot be made.
bool copy_plain_blob(HSQUIRRELVM vm_from, const SQObject &o, HSQUIRRELVM vm_to, SQObjectPtr &out)
{
  sq_pushobj(vm_from, o);
  SQUserPointer src = nullptr;
  bool blob = SQ_SUCCEEDED(sqstd_getblob(vm_from, -1, &src));
  SQInteger len = blob ? sqstd_getblobsize(vm_from, -1) : -1;
  sq_poptop(vm_from);
  void *dest = len >= 0 ? sqstd_createblob(vm_to, len) : nullptr;
  if (!dest) return false;
  if (len) memcpy(dest, src, size_t(len));
  out = vm_to->GetUp(-1);
  sq_poptop(vm_to);
  return true;
}

// The deep copy of plain data (null, bools, numbers, strings, tables, arrays and blobs) made on vm_to without the
// stack walk, as that walk would make it; false at anything else (a failure, a class or another instance), with
// nothing left behind, so that the walk copies the value and reports what it meets.
bool copy_plain(HSQUIRRELVM vm_from, const SQObject &o, HSQUIRRELVM vm_to, SQObjectPtr &out, Chain &chain,
                tarsel_json::InternCache &strings)
{
  SQSharedState *to = vm_to->_sharedstate;
  switch (o._type)
  {
  case OT_NULL:
    out.Null();
    return true;
  case OT_BOOL:
    out = SQObjectPtr(o._unVal.nInteger != 0);
    return true;
  case OT_INTEGER:
    out = SQObjectPtr(o._unVal.nInteger);
    return true;
  case OT_FLOAT:
    out = SQObjectPtr(o._unVal.fFloat);
    return true;
  case OT_STRING:
    // Up to the first zero byte, as the walk pushes it.
    out = SQObjectPtr(strings.get(o._unVal.pString->_val, strlen(o._unVal.pString->_val)));
    return true;
  case OT_INSTANCE:
    return copy_plain_blob(vm_from, o, vm_to, out);
  case OT_TABLE:
  case OT_ARRAY:
    break;
  default:
    return false;
  }
  if (!chain.enter(o._unVal.raw)) return false;
  bool ok = true;
  if (o._type == OT_TABLE)
  {
    SQTable *src = o._unVal.pTable;
    SQTable *t = SQTable::Create(to, src->CountUsed());
    out = SQObjectPtr(t);
    SQObjectPtr key, val, k, v;
    for (SQInteger pos = 0; ok && (pos = src->Next(false, SQObjectPtr(pos), key, val)) != -1;)
    {
      ok = copy_plain(vm_from, key, vm_to, k, chain, strings) && copy_plain(vm_from, val, vm_to, v, chain, strings);
      if (ok) t->NewSlot(k, v);
    }
  }
  else
  {
    SQArray *src = o._unVal.pArray;
    SQInteger size = src->Size();
    SQArray *a = SQArray::Create(to, size);
    out = SQObjectPtr(a);
    for (SQInteger i = 0; ok && i < size; i++)
      ok = copy_plain(vm_from, _realval(src->_values[uint32_t(i)]), vm_to, a->_values[uint32_t(i)], chain, strings);
  }
  chain.count--;
  if (!ok) out.Null();
  return ok;
}

bool copy_array(HSQUIRRELVM vm_from, SQInteger idx, HSQUIRRELVM vm_to, int depth, String *err, Chain &chain)
{
  // The copy is made first and every source slot is addressed absolutely, so both may share one stack.
  SQInteger size = sq_getsize(vm_from, idx);
  sq_newarray(vm_to, size);
  SQInteger dstArrIdx = sq_gettop(vm_to);
  sq_push(vm_from, idx);
  SQInteger srcArrIdx = sq_gettop(vm_from);
  bool ok = true;
  for (SQInteger i = 0; i < size; i++)
  {
    sq_pushinteger(vm_from, i);
    if (!KOR_VERIFY(SQ_SUCCEEDED(sq_get(vm_from, srcArrIdx)))) sq_pushnull(vm_from);
    SQInteger elemIdx = sq_gettop(vm_from);
    sq_pushinteger(vm_to, i);
    ok = copy(vm_from, elemIdx, vm_to, depth + 1, err, chain) && ok;
    KOR_ASSERT(SQ_SUCCEEDED(sq_rawset(vm_to, dstArrIdx)));
    sq_poptop(vm_from);
  }
  sq_poptop(vm_from);
  return ok;
}

bool copy_table(HSQUIRRELVM vm_from, SQInteger idx, HSQUIRRELVM vm_to, int depth, String *err, Chain &chain)
{
  // A table's copy is made at its final size; classes and instances count no slots up front.
  sq_newtableex(vm_to, sq_gettype(vm_from, idx) == OT_TABLE ? sq_getsize(vm_from, idx) : 0);
  SQInteger dstTableIdx = sq_gettop(vm_to);
  sq_push(vm_from, idx);
  sq_pushnull(vm_from);
  SQInteger iteratorIdx = sq_gettop(vm_from);
  bool ok = true;
  while (SQ_SUCCEEDED(sq_next(vm_from, -2)))
  {
    KOR_ASSERT(sq_gettop(vm_from) == iteratorIdx + 2);
    bool keyOk = copy(vm_from, iteratorIdx + 1, vm_to, depth + 1, err, chain);
    bool valueOk = copy(vm_from, iteratorIdx + 2, vm_to, depth + 1, err, chain);
    if (keyOk && valueOk && ok)
    {
      KOR_ASSERTF(sq_gettype(vm_to, dstTableIdx) == OT_TABLE, "%X", unsigned(sq_gettype(vm_to, dstTableIdx)));
      if (SQ_FAILED(sq_rawset(vm_to, dstTableIdx)))
      {
        KOR_ASSERT(!"set() failed");
        sq_pop(vm_to, 2);
      }
    }
    else
    {
      sq_pop(vm_to, 2);
      ok = false;
    }
    sq_pop(vm_from, 2);
  }
  sq_pop(vm_from, 2);
  return ok;
}

bool copy_blob(HSQUIRRELVM vm_from, SQInteger idx, HSQUIRRELVM vm_to, String *err)
{
  SQUserPointer src = nullptr;
  sqstd_getblob(vm_from, idx, &src);
  SQInteger len = sqstd_getblobsize(vm_from, idx);
  KOR_ASSERT(len >= 0);
  void *destPtr = len >= 0 ? sqstd_createblob(vm_to, len) : nullptr;
  if (!destPtr)
  {
    // Nothing is written without a buffer; one value is still left on the destination.
    sq_pushnull(vm_to);
    fail(err, "Can't create a blob of %d bytes", len);
    return false;
  }
  if (len) memcpy(destPtr, src, size_t(len));
  return true;
}

bool copy(HSQUIRRELVM vm_from, SQInteger idx, HSQUIRRELVM vm_to, int depth, String *err, Chain &chain)
{
  if (idx < 0) idx = sq_gettop(vm_from) + idx + 1;
  SQInteger prevTopFrom = sq_gettop(vm_from), prevTopTo = sq_gettop(vm_to);
  SQObjectType type = sq_gettype(vm_from, idx);
  if (depth == 0 && err) *err = String(err->allocator());
  bool ok = true;
  switch (type)
  {
  case OT_NULL:
    sq_pushnull(vm_to);
    break;
  case OT_BOOL:
  {
    SQBool val = SQFalse;
    KOR_ASSERT(SQ_SUCCEEDED(sq_getbool(vm_from, idx, &val)));
    sq_pushbool(vm_to, val);
    break;
  }
  case OT_INTEGER:
  {
    SQInteger val = 0;
    KOR_ASSERT(SQ_SUCCEEDED(sq_getinteger(vm_from, idx, &val)));
    sq_pushinteger(vm_to, val);
    break;
  }
  case OT_FLOAT:
  {
    SQFloat val = 0;
    KOR_ASSERT(SQ_SUCCEEDED(sq_getfloat(vm_from, idx, &val)));
    sq_pushfloat(vm_to, val);
    break;
  }
  case OT_STRING:
  {
    const SQChar *val = nullptr;
    if (KOR_VERIFY(SQ_SUCCEEDED(sq_getstring(vm_from, idx, &val))))
      sq_pushstring(vm_to, val, -1);
    else
      sq_pushnull(vm_to);
    break;
  }
  case OT_ARRAY:
  case OT_TABLE:
  case OT_CLASS:
  case OT_INSTANCE:
  {
    SQUserPointer blob = nullptr;
    if (type == OT_INSTANCE && SQ_SUCCEEDED(sqstd_getblob(vm_from, idx, &blob)))
    {
      ok = copy_blob(vm_from, idx, vm_to, err);
      break;
    }
    HSQOBJECT o;
    sq_getstackobj(vm_from, idx, &o);
    // A container met again inside itself (or nested past the bound) cannot be copied.
    if (!chain.enter(o._unVal.raw))
    {
      fail(err, "Recursive or too deeply nested obj #%d (depth: %d)", idx, depth);
      sq_pushnull(vm_to);
      ok = false;
      break;
    }
    ok = type == OT_ARRAY ? copy_array(vm_from, idx, vm_to, depth, err, chain)
                          : copy_table(vm_from, idx, vm_to, depth, err, chain);
    chain.count--;
    break;
  }
  default:
    fail(err, "Unexpected obj #%d type %X (depth: %d)", idx, unsigned(type), depth);
    sq_pushnull(vm_to);
    ok = false;
  }
  if (vm_from != vm_to)
    KOR_ASSERTF(sq_gettop(vm_from) == prevTopFrom, "'From' stack size %d -> %d, idx = %d@%d", prevTopFrom,
                sq_gettop(vm_from), idx, depth);
  KOR_ASSERTF(sq_gettop(vm_to) == prevTopTo + 1, "'To' stack size %d -> %d, idx = %d@%d", prevTopTo, sq_gettop(vm_to),
              idx, depth);
  return ok;
}
} // namespace

bool repush(HSQUIRRELVM vm_from, SQInteger idx, HSQUIRRELVM vm_to, int depth, String *err)
{
  // Checked once per copy: the nested values are copied on the same thread.
  if (!sq_canaccessfromthisthread(vm_from))
  {
    fail(err, "Can't access source VM from this thread");
    return false;
  }
  if (!sq_canaccessfromthisthread(vm_to))
  {
    fail(err, "Can't access destination VM from this thread");
    return false;
  }
  Chain chain;
  HSQOBJECT o;
  SQObjectPtr plain;
  tarsel_json::InternCache strings(vm_to->_sharedstate);
  if (SQ_SUCCEEDED(sq_getstackobj(vm_from, idx, &o)) && copy_plain(vm_from, o, vm_to, plain, chain, strings))
  {
    if (depth == 0 && err) *err = String(err->allocator());
    sq_pushobj(vm_to, plain);
    return true;
  }
  return copy(vm_from, idx, vm_to, depth, err, chain);
}

bool sq_cross_push(HSQUIRRELVM vm_from, SQInteger idx, HSQUIRRELVM vm_to, String *err)
{
  return repush(vm_from, idx, vm_to, 0, err);
}

SQInteger sq_cross_call(HSQUIRRELVM vm_from, HSQUIRRELVM vm_to, HSQOBJECT root)
{
  SQInteger topTo = sq_gettop(vm_to);
  auto give_null = [&]
  {
    sq_settop(vm_to, topTo);
    sq_pushnull(vm_from);
    return SQInteger(1);
  };
  sq_pushobj(vm_to, root);
  SQObjectType pathType = sq_gettype(vm_from, 2);
  if (pathType == OT_ARRAY)
  {
    sq_pushnull(vm_from);
    while (SQ_SUCCEEDED(sq_next(vm_from, 2)))
    {
      const SQChar *name = nullptr;
      bool found = SQ_SUCCEEDED(sq_getstring(vm_from, -1, &name));
      sq_pop(vm_from, 2);
      if (found)
      {
        sq_pushstring(vm_to, name, -1);
        found = SQ_SUCCEEDED(sq_get(vm_to, -2));
      }
      if (!found)
      {
        sq_poptop(vm_from);
        return give_null();
      }
    }
    sq_poptop(vm_from);
  }
  else if (pathType == OT_STRING)
  {
    const SQChar *fname = nullptr;
    KOR_ASSERT(SQ_SUCCEEDED(sq_getstring(vm_from, 2, &fname)));
    sq_pushstring(vm_to, fname ? fname : "", -1);
    if (SQ_FAILED(sq_get(vm_to, -2))) return give_null();
  }
  if (sq_gettype(vm_to, -1) != OT_CLOSURE) return give_null();
  // this: the object the last name was found in; root itself when there was no path to follow.
  if (sq_gettop(vm_to) - topTo >= 2)
    sq_push(vm_to, -2);
  else
    sq_pushobj(vm_to, root);
  String err;
  SQInteger nargs = sq_gettop(vm_from) - 2;
  for (SQInteger i = 0; i < nargs; i++)
    if (!repush(vm_from, 3 + i, vm_to, 0, &err))
    {
      sq_settop(vm_to, topTo);
      return sq_throwerror(vm_from, err.str());
    }
  if (SQ_FAILED(sq_call(vm_to, sq_gettop(vm_from) - 1, SQTrue, SQTrue)))
  {
    sq_settop(vm_to, topTo);
    return sq_throwerror(vm_from, "Failed to call function in another VM");
  }
  if (!repush(vm_to, -1, vm_from, 0, &err))
  {
    sq_poptop(vm_from);
    sq_settop(vm_to, topTo);
    return sq_throwerror(vm_from, err.str());
  }
  sq_settop(vm_to, topTo);
  return 1;
}
