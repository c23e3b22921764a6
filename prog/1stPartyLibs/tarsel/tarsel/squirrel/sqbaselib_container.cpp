// Default methods of tables and arrays, and the methods several value types share.
#include "sqarray.h"
#include "sqbaselib_common.h"
#include "sqclass.h"
#include "sqtable.h"

#include <utility>

namespace
{
const SQChar TOTABLE_KIND_ERROR[] = "totable() expected array of pairs [[key, value], ...] or array of simple types "
                                    "[\"key1\", \"key2\", ...]";

// Returns 1, the number of results a native function reports, so that a method can end with this
// call.
SQInteger push_result(HSQUIRRELVM v, SQObjectPtr &&o)
{
  push(v, std::move(o));
  return 1;
}

// Methods that change their receiver end with this, which lets script code chain calls.
SQInteger push_receiver(HSQUIRRELVM v)
{
  sq_push(v, 1);
  return 1;
}

// The stored values of two slots exchanged as they are (no reference counts change).
void swap_raw(SQObjectPtr &a, SQObjectPtr &b)
{
  // Both are swapped as the plain base type, which bypasses the counting assignment of
  // SQObjectPtr. That is correct only because each value still has exactly one owner afterwards.
  std::swap(static_cast<SQObject &>(a), static_cast<SQObject &>(b));
}

// One iteration step over a table, class or instance's class: next position, -1 at the end.
SQInteger next_member(const SQObjectPtr &o, SQObjectPtr &pos, SQObjectPtr &key, SQObjectPtr &val)
{
  SQInteger idx = -1;
  switch (sq_type(o))
  {
  case OT_TABLE:
    idx = _table(o)->Next(false, pos, key, val);
    break;
  case OT_CLASS:
    idx = _class(o)->Next(pos, key, val);
    break;
  case OT_INSTANCE:
  {
    // An instance has no key table of its own: the walk goes over its class's members, and each
    // member tells where the value lies. A field's index leads into the instance's values, another
    // member's into the class's methods.
    SQInstance *inst = _instance(o);
    SQObjectPtr member;
    idx = inst->_class->_members->Next(false, pos, key, member);
    // At the end there is no member to look up, so the index must not be used.
    if (idx == -1) break;
    if (_isfield(member))
      val = _realval(inst->_values[_member_idx(member)]);
    else
      val = inst->_class->_methods[_member_idx(member)].val;
    break;
  }
  default:
    break;
  }
  // The position advances only on a hit. It starts as null, and callers pass the same variable
  // back unchanged to continue the walk.
  if (idx != -1) pos = SQObjectPtr(idx);
  return idx;
}

// Copies every slot of src into dst as new slots; false with the last error when dst refuses one.
bool copy_slots(HSQUIRRELVM v, const SQObjectPtr &dst, const SQObjectPtr &src)
{
  SQObjectPtr pos, key, val;
  // Slots are copied in walk order, so when dst refuses one, those before it have already been
  // added.
  while (next_member(src, pos, key, val) != -1)
    if (!v->NewSlot(dst, key, val, false)) return false;
  return true;
}

// The calls of a walk callback that is offered nvals values, cut to what it takes.
SQVM::PreparedCall walker_call(HSQUIRRELVM v, const SQObjectPtr &fn, SQInteger nvals)
{
  // Example: a function declared with one parameter has two slots, its receiver and the value. Of
  // the four values offered it gets the first two, and key and container are left out. A count
  // above nvals is cut, since vals holds no more.
  SQInteger nargs = sqb_callback_nargs(fn, nvals);
  return SQVM::PreparedCall(v, fn, nargs < nvals ? nargs : nvals);
}

// sqb_call of a prepared call, inlined into the walks' loops.
__attribute__((always_inline)) inline bool call_prepared(HSQUIRRELVM v, SQVM::PreparedCall &call,
                                                         const SQObjectPtr *vals, SQObjectPtr &out, bool raiseerror)
{
  SQInteger nvals = call.NArgs();
  // The arguments are written straight above the stack top, so room must exist first. The address
  // of the slots is taken after this line because reserving may move the stack's storage.
  if (v->_top + nvals > SQInteger(v->_stack.size()) && SQ_FAILED(sq_reservestack(v, nvals))) return false;
  SQInteger base = v->_top;
  SQObjectPtr *args = v->_stack._vals + base;
  for (SQInteger i = 0; i < nvals; i++) args[i] = vals[i];
  // Raising the top makes the arguments part of the live stack before the callee runs.
  v->_top = base + nvals;
  bool ok = call.Call(base, out, raiseerror ? SQTrue : SQFalse);
  // The arguments are dropped after failure as well as success, so the caller finds the stack as
  // it was. The result is kept apart in out.
  v->PopDownTo(base);
  return ok;
}

// One call of a walk callback with the first values of vals.
__attribute__((always_inline)) inline bool call_walker(HSQUIRRELVM v, SQVM::PreparedCall &walk, const SQObjectPtr *vals,
                                                       SQObjectPtr &out)
{
  return call_prepared(v, walk, vals, out, true);
}

// The table or array slot walk of each, findindex and findvalue: the first match (key, value) or none.
enum FindMode
{
  FIND_EACH,
  FIND_INDEX,
  FIND_VALUE,
};

// Calls the callback for one element after another with (value, key, container). In the two find
// modes it stops at the first answer that does not count as false; each ignores the answers. An
// error from the callback ends the walk and is passed on.
SQInteger container_find(HSQUIRRELVM v, FindMode mode)
{
  // These are copies, not references into the stack: a callback may make the stack grow and move,
  // and the copies also keep container and callback alive during the walk.
  SQObjectPtr self = stack_get(v, 1), fn = stack_get(v, 2);
  // The registered count of -2 sets only a minimum, so the upper bound of callback plus default
  // value is checked here.
  if (mode == FIND_VALUE && sq_gettop(v) > 3) return sq_throwerror(v, "Too many arguments for findvalue()");
  SQVM::PreparedCall walk = walker_call(v, fn, 4);
  SQObjectPtr vals[4], res;
  // vals[0] is left null and becomes the callback's receiver; the container goes last, so
  // callbacks with few parameters never see it.
  vals[3] = self;
  auto visit = [&](const SQObjectPtr &key, const SQObjectPtr &val, bool &found)
  {
    vals[1] = val;
    vals[2] = key;
    if (!call_walker(v, walk, vals, res)) return false;
    // The return value of this lambda means that the call went through, while found carries the
    // match. Keeping them apart lets the loops tell an error from an answer of false.
    found = mode != FIND_EACH && !SQVM::IsFalse(res);
    return true;
  };
  bool found = false;
  SQObjectPtr key, val;
  if (sq_type(self) == OT_ARRAY)
  {
    // The size is read anew each round, so elements appended by the callback are visited too and a
    // shortened array ends the walk early.
    for (SQInteger i = 0; i < _array(self)->Size() && !found; i++)
    {
      _array(self)->Get(i, val);
      key = SQObjectPtr(i);
      if (!visit(key, val, found)) return SQ_ERROR;
    }
  }
  else
  {
    SQObjectPtr pos;
    // found is tested before the next step, because stepping on would overwrite the key and value
    // of the match.
    while (!found && next_member(self, pos, key, val) != -1)
      if (!visit(key, val, found)) return SQ_ERROR;
  }
  if (found) return push_result(v, mode == FIND_INDEX ? std::move(key) : std::move(val));
  // Without a match findvalue returns its third argument if one was given. The other cases return
  // no value.
  if (mode == FIND_VALUE && sq_gettop(v) >= 3) return sq_push(v, 3), 1;
  return 0;
}

// ---- tables ----

SQInteger table_constructor(HSQUIRRELVM v)
{
  sq_newtable(v);
  return 1;
}

SQInteger table_len(HSQUIRRELVM v)
{
  sq_pushinteger(v, _table(stack_get(v, 1))->CountUsed());
  return 1;
}

SQInteger table_rawdelete(HSQUIRRELVM v)
{
  SQ_CHECK_NOT_FROZEN(v, 1);
  SQObjectPtr self = stack_get(v, 1), key = stack_get(v, 2), old;
  // A missing key is not an error here: the method returns without a value. For a present key the
  // old value is fetched before the removal, since it is the result.
  if (!_table(self)->Get(key, old)) return 0;
  _table(self)->Remove(key);
  return push_result(v, std::move(old));
}

SQInteger container_clear(HSQUIRRELVM v)
{
  SQ_CHECK_NOT_FROZEN(v, 1);
  if (SQ_FAILED(sq_clear(v, 1, SQFalse))) return SQ_ERROR;
  return push_receiver(v);
}

// Builds a new table with the same keys and the callback's answers as values; the receiver is not
// changed by this method itself.
SQInteger table_map(HSQUIRRELVM v)
{
  SQObjectPtr self = stack_get(v, 1), fn = stack_get(v, 2);
  SQObjectPtr result(SQTable::Create(v->_sharedstate, _table(self)->CountUsed()));
  SQVM::PreparedCall walk = walker_call(v, fn, 4);
  SQObjectPtr vals[4], pos, key, val, res;
  vals[3] = self;
  while (next_member(self, pos, key, val) != -1)
  {
    vals[1] = val;
    vals[2] = key;
    if (!call_walker(v, walk, vals, res))
    {
      // A callback that throws null asks for this key to be left out: the walk goes on without a
      // slot for it. Any other thrown value ends the map with that error.
      if (sq_isnull(v->_lasterror)) continue;
      return SQ_ERROR;
    }
    _table(result)->NewSlot(key, res);
  }
  return push_result(v, std::move(result));
}

SQInteger table_filter(HSQUIRRELVM v)
{
  SQObjectPtr self = stack_get(v, 1), fn = stack_get(v, 2);
  // Created at size 0 because the number of slots that pass is not known in advance.
  SQObjectPtr result(SQTable::Create(v->_sharedstate, 0));
  SQVM::PreparedCall walk = walker_call(v, fn, 4);
  SQObjectPtr vals[4], pos, key, val, res;
  vals[3] = self;
  while (next_member(self, pos, key, val) != -1)
  {
    vals[1] = val;
    vals[2] = key;
    if (!call_walker(v, walk, vals, res)) return SQ_ERROR;
    // The slot receives the original value, not the callback's answer, which only decides whether
    // the slot is kept.
    if (!SQVM::IsFalse(res)) _table(result)->NewSlot(key, val);
  }
  return push_result(v, std::move(result));
}

// Folds the table into one value, offering the callback (accumulator, value, key, table). The
// order is that of the table walk, so a callback whose result depends on order has none to rely
// on.
SQInteger table_reduce(HSQUIRRELVM v)
{
  SQObjectPtr self = stack_get(v, 1), fn = stack_get(v, 2);
  SQVM::PreparedCall walk = walker_call(v, fn, 5);
  SQObjectPtr vals[5], pos, key, val;
  vals[4] = self;
  bool have = sq_gettop(v) >= 3;
  // vals[1] is the accumulator throughout. An initial value of 10 over the values 1, 2 and 3 gives
  // 10, then 16 after three additions.
  if (have) vals[1] = stack_get(v, 3);
  while (next_member(self, pos, key, val) != -1)
  {
    // Without an initial value the first slot visited becomes the accumulator and the callback is
    // not called for it. A table with one slot therefore returns that value as it is.
    if (!have)
    {
      vals[1] = val;
      have = true;
      continue;
    }
    vals[2] = val;
    vals[3] = key;
    SQObjectPtr res;
    if (!call_walker(v, walk, vals, res)) return SQ_ERROR;
    // The answer is received in a separate variable and moved in after the call, so the
    // accumulator is still intact while the callback reads its arguments.
    vals[1] = std::move(res);
  }
  // For an empty table without an initial value vals[1] was never set, so this pushes null.
  return push_result(v, std::move(vals[1]));
}

SQInteger table_each(HSQUIRRELVM v)
{
  return container_find(v, FIND_EACH);
}

SQInteger container_findindex(HSQUIRRELVM v)
{
  return container_find(v, FIND_INDEX);
}

SQInteger container_findvalue(HSQUIRRELVM v)
{
  return container_find(v, FIND_VALUE);
}

// keys, values and topairs: one array at the slot count.
enum TableListKind
{
  LIST_KEYS,
  LIST_VALUES,
  LIST_PAIRS,
};

SQInteger table_list(HSQUIRRELVM v, TableListKind kind)
{
  SQObjectPtr self = stack_get(v, 1);
  SQSharedState *ss = v->_sharedstate;
  SQArray *out = SQArray::Create(ss, 0);
  SQObjectPtr result(out);
  // Only capacity is set aside; the length stays 0 and grows with each Append below.
  out->_values.reserve(uint32_t(_table(self)->CountUsed()));
  SQObjectPtr pos, key, val;
  while (next_member(self, pos, key, val) != -1)
  {
    if (kind == LIST_KEYS)
      out->Append(key);
    else if (kind == LIST_VALUES)
      out->Append(val);
    else
    {
      // Each pair is an array of its own, so changing one in script code does not touch the table.
      SQArray *pair = SQArray::Create(ss, 2);
      pair->_values[0] = key;
      pair->_values[1] = val;
      out->Append(SQObjectPtr(pair));
    }
  }
  return push_result(v, std::move(result));
}

SQInteger table_keys(HSQUIRRELVM v)
{
  return table_list(v, LIST_KEYS);
}

SQInteger table_values(HSQUIRRELVM v)
{
  return table_list(v, LIST_VALUES);
}

SQInteger table_topairs(HSQUIRRELVM v)
{
  return table_list(v, LIST_PAIRS);
}

SQInteger table_replace_with(HSQUIRRELVM v)
{
  SQ_CHECK_NOT_FROZEN(v, 1);
  SQObjectPtr self = stack_get(v, 1), other = stack_get(v, 2);
  // Replacing a table with itself keeps its slots; emptying it first would lose them.
  if (_table(self) == _table(other)) return push_receiver(v);
  _table(self)->Clear(SQFalse);
  SQObjectPtr pos, key, val;
  // The walk asks Next for the stored values, with true where next_member passes false, so a weak
  // reference is carried over as a weak reference instead of as its target.
  for (SQInteger idx; (idx = _table(other)->Next(true, pos, key, val)) != -1; pos = SQObjectPtr(idx))
    _table(self)->NewSlot(key, val);
  return push_receiver(v);
}

// Shared by tables and arrays: a linear search that compares with SQVM::IsEqual and calls no
// script callback.
SQInteger container_hasvalue(HSQUIRRELVM v)
{
  SQObjectPtr self = stack_get(v, 1), needle = stack_get(v, 2), key, val;
  if (sq_type(self) == OT_ARRAY)
  {
    // Get returns false past the last index, and that ends the loop.
    for (SQInteger i = 0; _array(self)->Get(i, val); i++)
      if (SQVM::IsEqual(val, needle)) return sq_pushbool(v, SQTrue), 1;
  }
  else
  {
    SQObjectPtr pos;
    while (next_member(self, pos, key, val) != -1)
      if (SQVM::IsEqual(val, needle)) return sq_pushbool(v, SQTrue), 1;
  }
  sq_pushbool(v, SQFalse);
  return 1;
}

// ---- arrays ----

SQInteger array_constructor(HSQUIRRELVM v)
{
  SQInteger size = sq_tointeger(stack_get(v, 2));
  if (size < 0) return sq_throwerror(v, "array size must be non-negative");
  SQArray *a = SQArray::Create(v->_sharedstate, size);
  SQObjectPtr result(a);
  // Presence of the fill is judged by the argument count, not by its value. All elements share the
  // one reference given.
  if (sq_gettop(v) >= 3)
  {
    const SQObjectPtr &fill = stack_get(v, 3);
    for (SQInteger i = 0; i < a->Size(); i++) a->_values[uint32_t(i)] = fill;
  }
  return push_result(v, std::move(result));
}

SQInteger array_len(HSQUIRRELVM v)
{
  sq_pushinteger(v, _array(stack_get(v, 1))->Size());
  return 1;
}

SQInteger array_append(HSQUIRRELVM v)
{
  SQ_CHECK_NOT_FROZEN(v, 1);
  SQArray *a = _array(stack_get(v, 1));
  SQInteger top = sq_gettop(v);
  // The arguments are added in order, so append(1, 2) on [0] gives [0, 1, 2].
  for (SQInteger i = 2; i <= top; i++) a->Append(stack_get(v, i));
  return push_receiver(v);
}

SQInteger array_extend(HSQUIRRELVM v)
{
  SQ_CHECK_NOT_FROZEN(v, 1);
  SQArray *a = _array(stack_get(v, 1));
  SQInteger top = sq_gettop(v);
  for (SQInteger i = 2; i <= top; i++)
  {
    const SQObjectPtr &o = stack_get(v, i);
    // Each argument is checked when its turn comes. If the third is refused, the elements of those
    // before it have already been added.
    if (sq_type(o) != OT_ARRAY) return sq_throwerror(v, "only arrays can be used to extend array");
    // The limit is compared by subtraction, so the two sizes are never added up into a value
    // beyond it.
    if (_array(o)->Size() > SQ_MAX_ARRAY_SIZE - a->Size()) return sq_throwerror(v, "extending beyond the array limit");
    a->Extend(_array(o));
  }
  return push_receiver(v);
}

SQInteger array_pop(HSQUIRRELVM v)
{
  SQ_CHECK_NOT_FROZEN(v, 1);
  return SQ_SUCCEEDED(sq_arraypop(v, 1, SQTrue)) ? 1 : SQ_ERROR;
}

SQInteger array_top(HSQUIRRELVM v)
{
  SQArray *a = _array(stack_get(v, 1));
  if (a->Size() == 0) return sq_throwerror(v, "top() on a empty array");
  // A copy of the reference is pushed; the element stays in the array.
  return push_result(v, SQObjectPtr(a->Top()));
}

SQInteger array_insert(HSQUIRRELVM v)
{
  SQ_CHECK_NOT_FROZEN(v, 1);
  SQArray *a = _array(stack_get(v, 1));
  // Insert reports an index it can't use by returning false, and the array is then left to the
  // error below.
  if (!a->Insert(sq_tointeger(stack_get(v, 2)), stack_get(v, 3))) return sq_throwerror(v, "index out of range");
  return push_receiver(v);
}

SQInteger array_remove(HSQUIRRELVM v)
{
  SQ_CHECK_NOT_FROZEN(v, 1);
  SQArray *a = _array(stack_get(v, 1));
  SQInteger idx = sq_tointeger(stack_get(v, 2));
  SQObjectPtr val;
  // The element is read before it is removed, because it is the result. The same read rejects an
  // index outside the array.
  if (!a->Get(idx, val)) return sq_throwerror(v, "idx out of range");
  a->Remove(idx);
  return push_result(v, std::move(val));
}

SQInteger array_resize(HSQUIRRELVM v)
{
  SQ_CHECK_NOT_FROZEN(v, 1);
  SQArray *a = _array(stack_get(v, 1));
  SQInteger size = sq_tointeger(stack_get(v, 2));
  if (size < 0) return sq_throwerror(v, "resizing to negative length");
  if (size > SQ_MAX_ARRAY_SIZE) return sq_throwerror(v, "resizing to a length above the array limit");
  // The fill goes only into elements added by growing; those already there keep their values. When
  // the array shrinks it has no effect.
  if (sq_gettop(v) >= 3)
    a->_values.resize(uint32_t(size), stack_get(v, 3));
  else
    a->_values.resize(uint32_t(size));
  a->ShrinkIfNeeded();
  return push_receiver(v);
}

SQInteger array_reverse(HSQUIRRELVM v)
{
  SQ_CHECK_NOT_FROZEN(v, 1);
  SQArray *a = _array(stack_get(v, 1));
  SQInteger n = a->Size();
  // Pairs are swapped from both ends towards the middle. With 5 elements 0 goes with 4 and 1 with
  // 3, and element 2 stays; empty and one-element arrays do no step.
  for (SQInteger i = 0; i < n / 2; i++) swap_raw(a->_values[uint32_t(i)], a->_values[uint32_t(n - 1 - i)]);
  return push_receiver(v);
}

// The three-way comparison of sort: the natural order, or the comparator's answer.
struct SortCompare
{
  SortCompare(HSQUIRRELVM v, SQArray *a, const SQObjectPtr &fn) : v(v), a(a), fn(fn), call(v, fn, 3) {}

  HSQUIRRELVM v;
  SQArray *a;
  // Also selects, in array_sort, which of the two instantiations of the sort runs.
  SQObjectPtr fn; // null: the natural order
  SQObjectPtr out;
  SQVM::PreparedCall call;

  // WITHFN tells whether fn is set, so that each order inlines into a sift of its own.
  template <bool WITHFN> __attribute__((always_inline)) bool Compare(SQInteger i, SQInteger j, SQInteger &res)
  {
    if constexpr (!WITHFN)
    {
      const SQObjectPtr &x = a->_values[uint32_t(i)], &y = a->_values[uint32_t(j)];
      // Two integers compare without the general comparison's dispatch.
      if (sq_type(x) == OT_INTEGER && sq_type(y) == OT_INTEGER)
      {
        res = _integer(x) < _integer(y) ? -1 : (_integer(x) > _integer(y) ? 1 : 0);
        return true;
      }
      // The general comparison can fail for values it can't order; false then travels up through
      // sift and heap_sort to array_sort.
      return v->ObjCmp(x, y, res);
    }
    else
      return CallComparator(i, j, res);
  }

  __attribute__((always_inline)) bool CallComparator(SQInteger i, SQInteger j, SQInteger &res)
  {
    // The size and storage address are noted before the script code runs, to detect afterwards
    // whether it has changed the array under the sort.
    SQInteger size = a->Size();
    const SQObjectPtr *storage = a->_values._vals;
    SQInteger base = v->_top;
    if (base + 3 > SQInteger(v->_stack.size()) && SQ_FAILED(sq_reservestack(v, 3))) return false;
    SQObjectPtr *args = v->_stack._vals + base;
    // The comparator's receiver is null; the two elements are copied to the stack, so they stay
    // alive even if the callback clears the array.
    args[0].Null();
    args[1] = storage[i];
    args[2] = storage[j];
    v->_top = base + 3;
    bool ok = call.Call(base, out, SQFalse);
    v->PopDownTo(base);
    if (!ok)
    {
      // A string error from the comparator is kept as it is. Any other thrown value is replaced by
      // this text.
      if (sq_type(v->_lasterror) != OT_STRING) v->Raise_Error("compare func failed");
      return false;
    }
    if (!sq_isnumeric(out))
    {
      v->Raise_Error("numeric value expected as return value of the compare function");
      return false;
    }
    // The bounds held by sift and heap_sort were computed from the old size. Going on after a
    // resize could index past the end, so the sort stops with an error.
    if (a->Size() != size || a->_values._vals != storage)
    {
      v->Raise_Error("array resized during sort operation");
      return false;
    }
    res = sq_tointeger(out);
    return true;
  }
};

// Fetches the cache lines of the SPAN elements from first on into the cache, ahead of their use. The addresses past
// the array's end are only computed, never dereferenced: a prefetch does not fault.
template <SQInteger SPAN>
__attribute__((always_inline)) inline void prefetch_elements(const SQArray *a, SQInteger first)
{
  uintptr_t at = uintptr_t(a->_values._vals) + uintptr_t(first) * sizeof(SQObjectPtr);
  // One fetch for every fourth element, and one for the last because the span need not begin at
  // the start of a cache line. For a SPAN of 8 these are elements 0, 4 and 7.
  for (SQInteger k = 0; k < SPAN; k += 4)
    __builtin_prefetch(reinterpret_cast<const void *>(at + k * sizeof(SQObjectPtr)));
  __builtin_prefetch(reinterpret_cast<const void *>(at + (SPAN - 1) * sizeof(SQObjectPtr)));
}

// Heap sift with the children 2p and 2p+1 of position p.
template <bool WITHFN> bool sift(SortCompare &cmp, SQInteger root, SQInteger bottom)
{
  SQArray *a = cmp.a;
  // bottom is the last index that belongs to the heap, inclusive. Position 0 is special under this
  // numbering: its children are 0 itself and 1, so its only real child is 1, whose children are 2
  // and 3.
  while (root * 2 <= bottom)
  {
    SQInteger c = root * 2, res;
    // The two levels below the children are fetched into the cache while this one is compared: the heap's lower
    // levels lie far apart, and the comparisons of a level take less time than a fetch from memory.
    if (c * 2 <= bottom) prefetch_elements<4>(a, c * 2);
    if (c * 4 <= bottom) prefetch_elements<8>(a, c * 4);
    // At the last index there is no right sibling to compare with; reading c + 1 would reach past
    // the heap.
    if (c < bottom)
    {
      if (!cmp.Compare<WITHFN>(c, c + 1, res)) return false;
      // Without a branch: on unordered data the choice of child is a coin toss that a branch would mispredict.
      c += SQInteger(res <= 0);
    }
    if (!cmp.Compare<WITHFN>(root, c, res)) return false;
    // The parent is not smaller than its larger child, so the heap rule holds here and below.
    if (res >= 0) return true;
    // Can happen only at position 0, when the left child chosen is 0 itself and the comparator
    // calls an element less than itself. Without this stop the loop would swap 0 with 0 for ever.
    if (root == c)
    {
      cmp.v->Raise_Error("inconsistent compare function");
      return false;
    }
    swap_raw(a->_values[uint32_t(root)], a->_values[uint32_t(c)]);
    root = c;
  }
  return true;
}

// Builds a heap with the largest element at 0, then moves it behind the shrinking heap again and
// again. [3, 1, 2] becomes the heap [3, 2, 1]; swapping the ends gives [1, 2, 3], the rest sifts
// to [2, 1], and the last swap leaves [1, 2, 3]. Equal elements may change their order.
template <bool WITHFN> bool heap_sort(SortCompare &cmp, SQInteger n)
{
  // Starts at the last position that can have a child and works up, so the parts below a position
  // are heaps before it is sifted.
  for (SQInteger i = n / 2; i >= 0; i--)
    if (!sift<WITHFN>(cmp, i, n - 1)) return false;
  for (SQInteger i = n - 1; i >= 1; i--)
  {
    // The largest remaining element goes to its final place i, and the heap now ends at i - 1.
    swap_raw(cmp.a->_values[0], cmp.a->_values[uint32_t(i)]);
    if (!sift<WITHFN>(cmp, 0, i - 1)) return false;
  }
  return true;
}

SQInteger array_sort(HSQUIRRELVM v)
{
  SQ_CHECK_NOT_FROZEN(v, 1);
  // This reference keeps the array alive while a comparator runs, whatever that does to the stack
  // or to other references.
  SQObjectPtr self = stack_get(v, 1);
  SQArray *a = _array(self);
  SQInteger n = a->Size();
  // Fewer than two elements are in order already, so a comparator given is not called.
  if (n < 2) return push_receiver(v);
  SortCompare cmp(v, a, sq_gettop(v) == 2 ? stack_get(v, 2) : SQObjectPtr());
  // Elements are only ever swapped, so after an error the array still holds its elements, but in a
  // partly sorted order.
  if (!(sq_isnull(cmp.fn) ? heap_sort<false>(cmp, n) : heap_sort<true>(cmp, n))) return SQ_ERROR;
  return push_receiver(v);
}

// A slice bound: negative counts from the end once, then clamped to 0 ... len.
SQInteger slice_bound(SQInteger b, SQInteger len)
{
  // With a length of 5, -2 becomes 3, -9 becomes -4 and is then raised to 0, and 8 is lowered to
  // 5.
  if (b < 0) b += len;
  return b < 0 ? 0 : (b > len ? len : b);
}

SQInteger array_slice(HSQUIRRELVM v)
{
  SQArray *a = _array(stack_get(v, 1));
  SQInteger len = a->Size();
  // The start defaults to 0 and the end, which is exclusive, to the length. On five elements
  // slice(1, -1) gives the bounds 1 and 4, hence elements 1, 2 and 3.
  SQInteger start = sq_gettop(v) >= 2 ? slice_bound(sq_tointeger(stack_get(v, 2)), len) : 0;
  SQInteger end = sq_gettop(v) >= 3 ? slice_bound(sq_tointeger(stack_get(v, 3)), len) : len;
  SQArray *out = SQArray::Create(v->_sharedstate, 0);
  SQObjectPtr result(out);
  // Bounds that cross or meet give an empty array, not an error. The test also keeps the unsigned
  // capacity below from being computed from a negative difference.
  if (end > start)
  {
    out->_values.reserve(uint32_t(end - start));
    SQObjectPtr val;
    for (SQInteger i = start; i < end; i++)
    {
      a->Get(i, val);
      out->Append(val);
    }
  }
  return push_result(v, std::move(result));
}

// map (keep results) and apply (store them back): the walk of the length at the start.
SQInteger array_map_apply(HSQUIRRELVM v, bool apply)
{
  // Only apply writes to the receiver, so map also works on a frozen array.
  if (apply) SQ_CHECK_NOT_FROZEN(v, 1);
  SQObjectPtr self = stack_get(v, 1), fn = stack_get(v, 2);
  SQArray *a = _array(self);
  SQInteger n = a->Size();
  SQArray *out = nullptr;
  SQObjectPtr result;
  if (!apply)
  {
    out = SQArray::Create(v->_sharedstate, 0);
    result = SQObjectPtr(out);
    out->_values.reserve(uint32_t(n ? n : 4));
  }
  SQVM::PreparedCall walk = walker_call(v, fn, 4);
  SQObjectPtr vals[4], res;
  vals[3] = self;
  for (SQInteger i = 0; i < n; i++)
  {
    a->Get(i, vals[1]);
    vals[2] = SQObjectPtr(i);
    if (!call_walker(v, walk, vals, res))
    {
      // Throwing null in map leaves the element out, so the result may be shorter than the source.
      // apply has no such way out: there it ends the walk, with the earlier elements already
      // replaced.
      if (!apply && sq_isnull(v->_lasterror)) continue;
      return SQ_ERROR;
    }
    if (apply)
      a->Set(i, res);
    else
      out->Append(res);
  }
  if (apply) return push_receiver(v);
  // Skipped elements can leave the capacity reserved for n larger than needed.
  out->ShrinkIfNeeded();
  return push_result(v, std::move(result));
}

SQInteger array_map(HSQUIRRELVM v)
{
  return array_map_apply(v, false);
}

SQInteger array_apply(HSQUIRRELVM v)
{
  return array_map_apply(v, true);
}

// Folds from the first element to the last, offering the callback (accumulator, value, index,
// array).
SQInteger array_reduce(HSQUIRRELVM v)
{
  SQObjectPtr self = stack_get(v, 1), fn = stack_get(v, 2);
  SQArray *a = _array(self);
  SQInteger n = a->Size(), i = 0;
  SQObjectPtr vals[5];
  vals[4] = self;
  if (sq_gettop(v) >= 3)
    vals[1] = stack_get(v, 3);
  else if (n == 0)
    return 0;
  else
    a->Get(i++, vals[1]);
  SQVM::PreparedCall walk = walker_call(v, fn, 5);
  for (; i < n; i++)
  {
    a->Get(i, vals[2]);
    vals[3] = SQObjectPtr(i);
    SQObjectPtr res;
    if (!call_walker(v, walk, vals, res)) return SQ_ERROR;
    vals[1] = std::move(res);
  }
  return push_result(v, std::move(vals[1]));
}

SQInteger array_filter(HSQUIRRELVM v)
{
  SQObjectPtr self = stack_get(v, 1), fn = stack_get(v, 2);
  SQArray *a = _array(self);
  SQInteger n = a->Size();
  SQArray *out = SQArray::Create(v->_sharedstate, 0);
  SQObjectPtr result(out);
  SQVM::PreparedCall walk = walker_call(v, fn, 4);
  SQObjectPtr vals[4], res;
  vals[3] = self;
  // The length is fixed at the start, so elements appended by the callback are not visited.
  for (SQInteger i = 0; i < n; i++)
  {
    a->Get(i, vals[1]);
    vals[2] = SQObjectPtr(i);
    if (!call_walker(v, walk, vals, res)) return SQ_ERROR;
    // The original element is kept; the callback's answer only decides. Order is preserved, and
    // the result holds no gaps.
    if (!SQVM::IsFalse(res)) out->Append(vals[1]);
  }
  return push_result(v, std::move(result));
}

SQInteger array_indexof(HSQUIRRELVM v)
{
  SQArray *a = _array(stack_get(v, 1));
  SQObjectPtr needle = stack_get(v, 2), val;
  // The first equal element wins. Without one the method returns no value rather than -1, so a
  // caller tests for null.
  for (SQInteger i = 0; a->Get(i, val); i++)
    if (SQVM::IsEqual(val, needle)) return sq_pushinteger(v, i), 1;
  return 0;
}

SQInteger array_totable(HSQUIRRELVM v)
{
  SQArray *a = _array(stack_get(v, 1));
  SQInteger n = a->Size();
  SQObjectPtr result(SQTable::Create(v->_sharedstate, n));
  SQTable *t = _table(result);
  if (n == 0) return push_result(v, std::move(result));
  SQObjectPtr val;
  a->Get(0, val);
  // The first element decides the form of the whole array, and a later element of the other form
  // is an error. [["a", 1], ["b", 2]] gives {a = 1, b = 2}, while ["x", "y"] gives {x = "x", y =
  // "y"}.
  bool pairs = sq_type(val) == OT_ARRAY;
  for (SQInteger i = 0; a->Get(i, val); i++)
  {
    if (pairs)
    {
      if (sq_type(val) != OT_ARRAY) return sq_throwerror(v, TOTABLE_KIND_ERROR);
      SQArray *pair = _array(val);
      if (pair->Size() != 2)
        return sq_throwerror(v, "totable() expected array of pairs [[key, value], ...], size of the each pair "
                                "array must be exactly 2 elements");
      SQObjectPtr key, value;
      pair->Get(0, key);
      pair->Get(1, value);
      // When a key occurs in several pairs, the last pair's value remains.
      t->NewSlot(key, value);
      continue;
    }
    switch (sq_type(val))
    {
    case OT_STRING:
    case OT_INTEGER:
    case OT_FLOAT:
    case OT_BOOL:
    case OT_NULL:
      // In the simple form each value is its own key, which makes the table usable as a set.
      t->NewSlot(val, val);
      break;
    default:
      return sq_throwerror(v, TOTABLE_KIND_ERROR);
    }
  }
  return push_result(v, std::move(result));
}

SQInteger array_replace(HSQUIRRELVM v)
{
  SQ_CHECK_NOT_FROZEN(v, 1);
  SQArray *a = _array(stack_get(v, 1)), *other = _array(stack_get(v, 2));
  // Replacing an array with itself keeps its elements; emptying it first would lose them.
  if (a == other) return push_receiver(v);
  // The elements are dropped first and the other array's are then added, so the receiver stays the
  // same object and other references to it see the new contents.
  a->_values.resize(0);
  a->Extend(other);
  return push_receiver(v);
}

SQInteger array_each(HSQUIRRELVM v)
{
  return container_find(v, FIND_EACH);
}
} // namespace

// ---- shared methods ----

bool sqb_call(HSQUIRRELVM v, const SQObjectPtr &fn, const SQObjectPtr *vals, SQInteger nvals, SQObjectPtr &out,
              bool raiseerror)
{
  // Prepares the callee for a single use; a loop should keep one PreparedCall and use the other
  // overload.
  SQVM::PreparedCall call(v, fn, nvals);
  return sqb_call(v, call, vals, out, raiseerror);
}

bool sqb_call(HSQUIRRELVM v, SQVM::PreparedCall &call, const SQObjectPtr *vals, SQObjectPtr &out, bool raiseerror)
{
  return call_prepared(v, call, vals, out, raiseerror);
}

SQInteger sqb_callback_nargs(const SQObjectPtr &fn, SQInteger dflt)
{
  // The count includes the receiver's slot, as do the counts that callers pass as dflt.
  if (sq_type(fn) == OT_CLOSURE) return _closure(fn)->_function->_nparameters;
  // A positive rule is an exact argument count, which the callback must get. Zero or a negative
  // one fixes no exact count, so the default applies.
  if (sq_type(fn) == OT_NATIVECLOSURE && _nativeclosure(fn)->_nparamscheck > 0)
    return _nativeclosure(fn)->_nparamscheck;
  return dflt;
}

SQInteger sqb_weakref(HSQUIRRELVM v)
{
  sq_weakref(v, 1);
  return 1;
}

SQInteger sqb_tostring(HSQUIRRELVM v)
{
  return SQ_SUCCEEDED(sq_tostring(v, 1)) ? 1 : SQ_ERROR;
}

SQInteger sqb_clone(HSQUIRRELVM v)
{
  SQObjectPtr copy;
  // Clone leaves its error in the VM when it fails, so only the failure is passed on.
  if (!v->Clone(stack_get(v, 1), copy)) return SQ_ERROR;
  return push_result(v, std::move(copy));
}

SQInteger sqb_is_frozen(HSQUIRRELVM v)
{
  sq_pushbool(v, sq_isfrozen(stack_get(v, 1)));
  return 1;
}

SQInteger sqb_rawget(HSQUIRRELVM v)
{
  // The key is pushed because sq_rawget takes it from the stack top and puts the value in its
  // place.
  sq_push(v, 2);
  if (SQ_FAILED(sq_rawget(v, 1))) return sq_throwerror(v, "the index doesn't exist");
  return 1;
}

SQInteger sqb_rawset(HSQUIRRELVM v)
{
  SQ_CHECK_NOT_FROZEN(v, 1);
  sq_push(v, 2);
  // Key, then value: sq_rawset expects them in this order on the stack top.
  sq_push(v, 3);
  if (SQ_FAILED(sq_rawset(v, 1))) return SQ_ERROR;
  return push_receiver(v);
}

SQInteger sqb_rawin(HSQUIRRELVM v)
{
  SQObjectPtr self = stack_get(v, 1), key = stack_get(v, 2), val;
  bool found = false;
  switch (sq_type(self))
  {
  case OT_TABLE:
    found = _table(self)->Get(key, val);
    break;
  case OT_CLASS:
    found = _class(self)->Get(key, val);
    break;
  case OT_INSTANCE:
    // An instance's keys are those of its class, so the class is asked.
    found = _instance(self)->_class->Get(key, val);
    break;
  default:
    break;
  }
  sq_pushbool(v, found);
  return 1;
}

SQInteger sqb_hasindex(HSQUIRRELVM v)
{
  SQObjectPtr self = stack_get(v, 1);
  if (sq_type(self) == OT_ARRAY)
  {
    SQInteger idx = sq_tointeger(stack_get(v, 2));
    // Negative indexes do not count from the end here, unlike in sqb_swap: on any array
    // hasindex(-1) is false.
    sq_pushbool(v, idx >= 0 && idx < _array(self)->Size());
    return 1;
  }
  return sqb_rawin(v);
}

SQInteger sqb_update(HSQUIRRELVM v)
{
  SQ_CHECK_NOT_FROZEN(v, 1);
  SQObjectPtr self = stack_get(v, 1);
  SQInteger top = sq_gettop(v);
  for (SQInteger i = 2; i <= top; i++)
  {
    SQObjectPtr src = stack_get(v, i);
    SQObjectType t = sq_type(src);
    // The registered type string covers only the first arguments, so each source is checked here.
    // Sources before a refused one have already been copied into the receiver.
    if (t != OT_TABLE && t != OT_CLASS && t != OT_INSTANCE)
      return sq_throwparamtypeerror(v, i, _RT_TABLE | _RT_CLASS | _RT_INSTANCE, t), SQ_ERROR;
    if (!copy_slots(v, self, src)) return SQ_ERROR;
  }
  return push_receiver(v);
}

SQInteger sqb_merge(HSQUIRRELVM v)
{
  SQObjectPtr self = stack_get(v, 1), result;
  if (sq_type(self) == OT_TABLE)
    result = SQObjectPtr(SQTable::Create(v->_sharedstate, _table(self)->CountUsed()));
  else if (sq_type(self) == OT_CLASS)
  {
    // The result is a new class without a base, filled with the receiver's own walk of members
    // before the arguments are added.
    SQClass *c = SQClass::Create(v, nullptr);
    if (!c) return SQ_ERROR;
    result = SQObjectPtr(c);
  }
  else
    return sq_throwerror(v, "merge() only works on tables and classes");
  if (!copy_slots(v, result, self)) return SQ_ERROR;
  SQInteger top = sq_gettop(v);
  for (SQInteger i = 2; i <= top; i++)
  {
    SQObjectPtr src = stack_get(v, i);
    SQObjectType t = sq_type(src);
    if (t != OT_TABLE && t != OT_CLASS && t != OT_INSTANCE)
      return sq_throwparamtypeerror(v, i, _RT_TABLE | _RT_CLASS | _RT_INSTANCE, t), SQ_ERROR;
    // Sources are copied from left to right, so for tables a later value replaces an earlier one:
    // {a = 1} merged with {a = 2, b = 3} gives {a = 2, b = 3}. The receiver is not changed.
    if (!copy_slots(v, result, src)) return SQ_ERROR;
  }
  return push_result(v, std::move(result));
}

SQInteger sqb_swap(HSQUIRRELVM v)
{
  SQObjectPtr self = stack_get(v, 1), k1 = stack_get(v, 2), k2 = stack_get(v, 3);
  switch (sq_type(self))
  {
  case OT_ARRAY:
  {
    SQ_CHECK_NOT_FROZEN(v, 1);
    if (!sq_isnumeric(k1) || !sq_isnumeric(k2)) return sq_throwerror(v, "invalid index type for an array");
    SQArray *a = _array(self);
    SQInteger len = a->Size();
    SQInteger i1 = SQInt32(sq_tointeger(k1)), i2 = SQInt32(sq_tointeger(k2));
    // A negative index counts from the end once, so on four elements swap(0, -1) exchanges
    // elements 0 and 3. An index still outside the array is refused before anything is moved.
    if (i1 < 0) i1 += len;
    if (i2 < 0) i2 += len;
    if (i1 < 0 || i1 >= len || i2 < 0 || i2 >= len) return sq_throwerror(v, "index is out of range");
    swap_raw(a->_values[uint32_t(i1)], a->_values[uint32_t(i2)]);
    return push_receiver(v);
  }
  case OT_TABLE:
  {
    SQ_CHECK_NOT_FROZEN(v, 1);
    SQTable *t = _table(self);
    // Both nodes are found before either changes, so a missing key leaves the table untouched.
    // Only the values move; the keys stay in their nodes and the hash order remains valid.
    SQTable::_HashNode *n1 = t->_Get(k1), *n2 = t->_Get(k2);
    if (!n1 || !n2) return sq_throwerror(v, "the index doesn't exist");
    swap_raw(n1->val, n2->val);
    return push_receiver(v);
  }
  case OT_INSTANCE:
  {
    SQ_CHECK_NOT_FROZEN(v, 1);
    SQInstance *inst = _instance(self);
    SQObjectPtr m1, m2, v1, v2;
    if (!inst->_class->_members->Get(k1, m1) || !inst->_class->_members->Get(k2, m2))
      return sq_throwerror(v, "the index doesn't exist");
    auto read = [&](const SQObjectPtr &m)
    { return _isfield(m) ? inst->_values[_member_idx(m)] : inst->_class->_methods[_member_idx(m)].val; };
    // Both values are copied out before the first write, or the second write would store the value
    // just written.
    v1 = read(m1);
    v2 = read(m2);
    // Only fields are written, since methods belong to the class and are shared by its instances.
    // Swapping a field with a method therefore puts the method into the field and leaves the class
    // as it is.
    if (_isfield(m1)) inst->_values[_member_idx(m1)] = v2;
    if (_isfield(m2)) inst->_values[_member_idx(m2)] = v1;
    return push_receiver(v);
  }
  default:
    return sq_throwerror(v, "swap works only on array/table/instance");
  }
}

SQInteger sqb_delegable_getfuncinfos(HSQUIRRELVM v)
{
  SQObjectPtr self = stack_get(v, 1), mm;
  // An object without a _call metamethod can't be called, so there is nothing to describe and no
  // value is returned.
  if (!_delegable(self)->GetMetaMethod(v, MT_CALL, mm)) return 0;
  return sqb_push_funcinfos(v, mm) ? 1 : 0;
}

// In the third column a positive number is the exact argument count with the receiver included, a
// negative one the minimum; the string after it gives the allowed types by position. The list ends
// at the entry with null name and function, so new methods go before it.
const SQRegFunction SQSharedState::_table_default_delegate_funcz[] = {
    {"constructor", table_constructor, 1, nullptr, nullptr, false, false},
    {"len", table_len, 1, "t", nullptr, true, false},
    {"rawget", sqb_rawget, 2, "t", nullptr, true, false},
    {"rawset", sqb_rawset, 3, "t", nullptr, false, false},
    {"rawdelete", table_rawdelete, 2, "t", nullptr, false, false},
    {"rawin", sqb_rawin, 2, "t", nullptr, true, false},
    {"weakref", sqb_weakref, 1, nullptr, nullptr, false, false},
    {"tostring", sqb_tostring, 1, ".", nullptr, false, false},
    {"clear", container_clear, 1, ".", nullptr, false, false},
    {"map", table_map, 2, "tc", nullptr, false, false},
    {"filter", table_filter, 2, "tc", nullptr, false, false},
    {"reduce", table_reduce, -2, "tc", nullptr, false, false},
    {"getfuncinfos", sqb_delegable_getfuncinfos, 1, "t", nullptr, false, false},
    {"each", table_each, 2, "tc", nullptr, false, false},
    {"findindex", container_findindex, 2, "tc", nullptr, true, false},
    {"findvalue", container_findvalue, -2, "tc.", nullptr, true, false},
    {"keys", table_keys, 1, "t", nullptr, true, false},
    {"values", table_values, 1, "t", nullptr, true, false},
    {"__update", sqb_update, -2, "t|yt|y|x", nullptr, false, false},
    {"__merge", sqb_merge, -2, "t|yt|y|x", nullptr, true, false},
    {"topairs", table_topairs, 1, "t", nullptr, false, false},
    {"replace_with", table_replace_with, 2, "tt", nullptr, false, false},
    {"hasindex", sqb_hasindex, 2, "t.", nullptr, true, false},
    {"hasvalue", container_hasvalue, 2, "t.", nullptr, true, false},
    {"clone", sqb_clone, 1, ".", nullptr, false, false},
    {"is_frozen", sqb_is_frozen, 1, ".", nullptr, false, false},
    {"swap", sqb_swap, 3, "t..", nullptr, false, false},
    {nullptr, nullptr, 0, nullptr, nullptr, false, false},
};

// Some names share one function: replace and replace_with, and likewise contains and hasvalue. A
// change to such a function alters both names, and container_hasvalue, container_clear, the find
// functions and the sqb_ functions serve the table list above as well.
const SQRegFunction SQSharedState::_array_default_delegate_funcz[] = {
    {"constructor", array_constructor, -2, ".n.", nullptr, false, false},
    {"len", array_len, 1, "a", nullptr, true, false},
    {"append", array_append, -2, "a", nullptr, false, false},
    {"extend", array_extend, -2, "aaaaaaaa", nullptr, false, false},
    {"pop", array_pop, 1, "a", nullptr, false, false},
    {"top", array_top, 1, "a", nullptr, false, false},
    {"insert", array_insert, 3, "an", nullptr, false, false},
    {"remove", array_remove, 2, "an", nullptr, false, false},
    {"resize", array_resize, -2, "an", nullptr, false, false},
    {"reverse", array_reverse, 1, "a", nullptr, false, false},
    {"sort", array_sort, -1, "ac", nullptr, false, false},
    {"slice", array_slice, -1, "ann", nullptr, false, false},
    {"weakref", sqb_weakref, 1, nullptr, nullptr, false, false},
    {"tostring", sqb_tostring, 1, ".", nullptr, false, false},
    {"clear", container_clear, 1, ".", nullptr, false, false},
    {"map", array_map, 2, "ac", nullptr, false, false},
    {"apply", array_apply, 2, "ac", nullptr, false, false},
    {"reduce", array_reduce, -2, "ac.", nullptr, false, false},
    {"filter", array_filter, 2, "ac", nullptr, false, false},
    {"indexof", array_indexof, 2, "a.", nullptr, true, false},
    {"contains", container_hasvalue, 2, "a.", nullptr, false, false},
    {"each", array_each, 2, "ac", nullptr, false, false},
    {"findindex", container_findindex, 2, "ac", nullptr, true, false},
    {"findvalue", container_findvalue, -2, "ac.", nullptr, true, false},
    {"totable", array_totable, 1, "a", nullptr, true, false},
    {"replace", array_replace, 2, "aa", nullptr, false, false},
    {"replace_with", array_replace, 2, "aa", nullptr, false, false},
    {"hasindex", sqb_hasindex, 2, "an", nullptr, true, false},
    {"hasvalue", container_hasvalue, 2, "a.", nullptr, true, false},
    {"clone", sqb_clone, 1, ".", nullptr, false, false},
    {"is_frozen", sqb_is_frozen, 1, ".", nullptr, false, false},
    {"swap", sqb_swap, 3, "ann", nullptr, false, false},
    {nullptr, nullptr, 0, nullptr, nullptr, false, false},
};
