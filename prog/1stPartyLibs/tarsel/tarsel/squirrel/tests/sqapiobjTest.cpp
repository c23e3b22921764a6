// The embedding API for objects and slots: arrays, slot access, iteration, delegates, root and constants tables,
// weak references and docstrings.
#include "testAssembler.h"

#include <gtest/gtest.h>

namespace
{
// Takes the error from the VM's own slot, which leaves the stack heights checked below unaffected.
std::string lasterror(HSQUIRRELVM v)
{
  return sq_type(v->_lasterror) == OT_STRING ? _stringval(v->_lasterror) : "<not a string>";
}

// A failed read returns the odd starting value, so the comparison at the call site fails too.
SQInteger int_at(HSQUIRRELVM v, SQInteger idx)
{
  SQInteger n = -12345;
  EXPECT_EQ(sq_getinteger(v, idx, &n), SQ_OK);
  return n;
}

SQInteger nop(HSQUIRRELVM)
{
  return 0;
}
} // namespace

TEST(SqObjApi, ArrayGrowthPopInsertRemoveResize)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  sq_newarray(v, 0);
  // The raw pointer holds no reference. It stays valid because the array remains on the stack for
  // the whole test.
  SQArray *a = _array(v->Top());
  for (int i = 0; i < 5; i++)
  {
    sq_pushinteger(v, i);
    ASSERT_EQ(sq_arrayappend(v, -2), SQ_OK);
    // The first append reserves room for four values, and the fifth doubles that to eight.
    if (i == 0)
    {
      EXPECT_EQ(a->_values.capacity(), 4u);
    }
  }
  EXPECT_EQ(a->_values.capacity(), 8u);
  EXPECT_EQ(sq_gettop(v), 1);

  // Insert at size appends; at size + 1 fails and the value is gone all the same.
  sq_pushinteger(v, 50);
  EXPECT_EQ(sq_arrayinsert(v, -2, 5), SQ_OK);
  EXPECT_EQ(a->Size(), 6);
  sq_pushinteger(v, 70);
  EXPECT_EQ(sq_arrayinsert(v, -2, 7), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "index out of range");
  EXPECT_EQ(sq_gettop(v), 1);

  // The array has six elements, so index 6 is just past the end. Removal has no counterpart to
  // inserting at the size.
  EXPECT_EQ(sq_arrayremove(v, -1, 6), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "index out of range");
  // Removing the first of 0, 1, 2, 3, 4, 50 leaves 1, 2, 3, 4, 50, which the reversal below turns
  // into 50, 4, 3, 2, 1.
  EXPECT_EQ(sq_arrayremove(v, -1, 0), SQ_OK);
  EXPECT_EQ(_integer(a->_values[0]), 1);

  EXPECT_EQ(sq_arrayreverse(v, -1), SQ_OK);
  EXPECT_EQ(_integer(a->_values[0]), 50);
  EXPECT_EQ(_integer(a->_values[4]), 1);

  // The flag asks for the removed value to be pushed, so the last element, 1, has to be popped
  // afterwards.
  EXPECT_EQ(sq_arraypop(v, -1, SQTrue), SQ_OK);
  EXPECT_EQ(int_at(v, -1), 1);
  sq_poptop(v);

  EXPECT_EQ(sq_arrayresize(v, -1, -1), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "negative size");
  EXPECT_EQ(sq_arrayresize(v, -1, 0), SQ_OK);
  EXPECT_EQ(a->Size(), 0);
  // Nothing is pushed for an empty array even though the value was asked for, so a caller must
  // check the result before popping.
  EXPECT_EQ(sq_arraypop(v, -1, SQTrue), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "empty array");
  EXPECT_EQ(sq_gettop(v), 1);

  // A frozen handle does not stop the array functions.
  sq_freeze_inplace(v, -1);
  sq_pushinteger(v, 9);
  EXPECT_EQ(sq_arrayappend(v, -2), SQ_OK);
  EXPECT_EQ(a->Size(), 1);

  // Wrong type and too few values.
  sq_pushinteger(v, 3);
  // Index -1 is the integer itself, so the target is of the wrong type.
  EXPECT_EQ(sq_arrayappend(v, -1), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "wrong argument type, expected 'array' got ''3' (type='integer')'");
  sq_settop(v, 1);
  // The target is a proper array this time, but there is no value above it to append.
  EXPECT_EQ(sq_arrayappend(v, -1), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "not enough params in the stack");
}

TEST(SqObjApi, NewSlotGetSetAndTheirFailures)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  sq_newtable(v);
  sq_pushstring(v, "a", -1);
  sq_pushinteger(v, 1);
  // The table is at -3, below its key and value, and success pops those two.
  ASSERT_EQ(sq_newslot(v, -3, SQFalse), SQ_OK);
  EXPECT_EQ(sq_gettop(v), 1);
  sq_pushstring(v, "a", -1);
  sq_pushinteger(v, 2);
  EXPECT_EQ(sq_set(v, -3), SQ_OK);
  sq_pushstring(v, "a", -1);
  // The key is replaced by the value it finds, so the height does not change from before the call.
  ASSERT_EQ(sq_get(v, -2), SQ_OK);
  EXPECT_EQ(int_at(v, -1), 2);
  sq_poptop(v);

  // A missing key: -1, key popped, last error untouched.
  v->_lasterror = f.str("before");
  sq_pushstring(v, "missing", -1);
  EXPECT_EQ(sq_get(v, -2), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "before");
  EXPECT_EQ(sq_gettop(v), 1);
  // sq_set of a missing key leaves both values.
  sq_pushstring(v, "missing", -1);
  sq_pushinteger(v, 1);
  EXPECT_EQ(sq_set(v, -3), SQ_ERROR);
  EXPECT_EQ(sq_gettop(v), 3);
  sq_settop(v, 1);

  // The array has an element at index 0, yet creating a slot is refused because of the type. The
  // array, key and value all stay on the stack.
  sq_newarray(v, 1);
  sq_pushinteger(v, 0);
  sq_pushinteger(v, 1);
  EXPECT_EQ(sq_newslot(v, -3, SQFalse), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "cannot add slot to 'array'");
  EXPECT_EQ(sq_gettop(v), 4);
  sq_settop(v, 1);
  sq_pushinteger(v, 1);
  // The stack holds the table and one value, where a table, a key and a value are needed.
  EXPECT_EQ(sq_newslot(v, 1, SQFalse), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "not enough params in the stack");
  sq_settop(v, 1);

  // A locked class refuses a new field: sq_newmember pops both values all the same.
  ASSERT_EQ(sq_newclass(v, SQFalse), SQ_OK);
  // Creating an instance locks the class, and the lock remains after the instance is popped.
  ASSERT_EQ(sq_createinstance(v, -1), SQ_OK);
  sq_poptop(v);
  sq_pushstring(v, "field", -1);
  sq_pushinteger(v, 1);
  EXPECT_EQ(sq_newmember(v, -3, SQFalse), SQ_ERROR);
  EXPECT_EQ(sq_gettop(v), 2);
  sq_pushinteger(v, 1);
  sq_pushinteger(v, 1);
  // Index 1 is the table. For a target of the wrong type both values are left on the stack, unlike
  // the refusal by the locked class above.
  EXPECT_EQ(sq_newmember(v, 1, SQFalse), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "new member only works with classes");
  EXPECT_EQ(sq_gettop(v), 4);
}

TEST(SqObjApi, RawGetReadsStorageDirectly)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  sq_newarray(v, 0);
  for (int i = 10; i < 13; i++)
  {
    sq_pushinteger(v, i);
    sq_arrayappend(v, -2);
  }
  sq_pushinteger(v, -1);
  // Raw access does not count from the end, so -1 is out of range. The key is popped even though
  // the read fails.
  EXPECT_EQ(sq_rawget(v, -2), SQ_ERROR);
  EXPECT_EQ(sq_gettop(v), 1);
  sq_pushfloat(v, 1.9f);
  // A float key is cut to an integer: 1.9 becomes index 1, which holds 11.
  ASSERT_EQ(sq_rawget(v, -2), SQ_OK);
  EXPECT_EQ(int_at(v, -1), 11);
  sq_settop(v, 0);

  // A weak reference to a dead object reads as null; a live one as its target.
  sq_newtable(v);
  sq_pushstring(v, "w", -1);
  sq_newarray(v, 0);
  sq_weakref(v, -1);
  // This drops the one strong reference to the array, so the weak reference is already dead when
  // it is stored.
  sq_remove(v, -2);
  ASSERT_EQ(sq_gettype(v, -1), OT_WEAKREF);
  sq_rawset(v, -3);
  sq_pushstring(v, "w", -1);
  ASSERT_EQ(sq_rawget(v, -2), SQ_OK);
  EXPECT_EQ(sq_gettype(v, -1), OT_NULL);
  sq_settop(v, 1);

  // Classes and instances: methods from the class, fields from the instance.
  ASSERT_EQ(sq_newclass(v, SQFalse), SQ_OK);
  sq_pushstring(v, "x", -1);
  sq_pushinteger(v, 5);
  ASSERT_EQ(sq_newslot(v, -3, SQFalse), SQ_OK);
  sq_pushstring(v, "m", -1);
  sq_newclosure(v, nop, 0);
  ASSERT_EQ(sq_newslot(v, -3, SQFalse), SQ_OK);
  // From here the stack holds the table, the class and the instance, in that order. With a key on
  // top, -2 is the instance and -3 is the class.
  ASSERT_EQ(sq_createinstance(v, -1), SQ_OK);
  sq_pushstring(v, "x", -1);
  sq_pushinteger(v, 6);
  ASSERT_EQ(sq_rawset(v, -3), SQ_OK);
  sq_pushstring(v, "x", -1);
  ASSERT_EQ(sq_rawget(v, -2), SQ_OK);
  EXPECT_EQ(int_at(v, -1), 6);
  sq_poptop(v);
  sq_pushstring(v, "x", -1);
  // The instance now has 6 for x, but the class must still give its default of 5.
  ASSERT_EQ(sq_rawget(v, -3), SQ_OK);
  EXPECT_EQ(int_at(v, -1), 5);
  sq_poptop(v);
  sq_pushstring(v, "m", -1);
  ASSERT_EQ(sq_rawget(v, -2), SQ_OK);
  EXPECT_EQ(sq_gettype(v, -1), OT_NATIVECLOSURE);
  sq_poptop(v);

  // An instance write must name a field: a method or an unknown name fails with both values left.
  for (const char *key : {"m", "nothing"})
  {
    sq_pushstring(v, key, -1);
    sq_pushinteger(v, 1);
    EXPECT_EQ(sq_rawset(v, -3), SQ_ERROR);
    EXPECT_EQ(lasterror(v), std::string("the index '") + key + "' (type='string') does not exist");
    EXPECT_EQ(sq_gettop(v), 5);
    sq_pop(v, 2);
  }

  // The locked class refuses a new field through sq_rawset and says so.
  sq_pushstring(v, "newfield", -1);
  sq_pushinteger(v, 1);
  // With the key and value on top, -4 is the class, which was locked when the instance was made.
  EXPECT_EQ(sq_rawset(v, -4), SQ_ERROR);
  EXPECT_EQ(lasterror(v),
            "trying to modify a class that has already been instantiated, inherited or is locked manually");
  EXPECT_EQ(sq_gettop(v), 5);
  sq_pop(v, 2);
  sq_pushstring(v, "newfield", -1);
  // The refused write must not have left a member behind, so the lookup fails. It also pops its
  // key.
  EXPECT_EQ(sq_rawget(v, -3), SQ_ERROR);

  sq_pushstring(v, "str", -1);
  sq_pushinteger(v, 1);
  sq_pushinteger(v, 2);
  EXPECT_EQ(sq_rawset(v, -3), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "rawset works only on array/table/class and instance");
  // Here the key and value are popped despite the failure, which leaves the string as the fourth
  // value. The refused writes to the instance and the class above kept both.
  EXPECT_EQ(sq_gettop(v), 4);

  // Frozen targets refuse raw writes.
  sq_newtable(v);
  sq_freeze_inplace(v, -1);
  sq_pushinteger(v, 1);
  sq_pushinteger(v, 2);
  // Raw writes do look at the frozen mark on the handle, unlike the array append in the first
  // test.
  EXPECT_EQ(sq_rawset(v, -3), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "trying to modify immutable 'table'");
}

TEST(SqObjApi, DeleteAndIterate)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  sq_newtable(v);
  sq_pushstring(v, "a", -1);
  sq_pushinteger(v, 1);
  sq_newslot(v, -3, SQFalse);

  // A null iterator starts the walk. A successful step updates it in place and pushes a key and a
  // value, which must be popped before the next step.
  sq_pushnull(v);
  ASSERT_EQ(sq_next(v, -2), SQ_OK);
  const SQChar *key = nullptr;
  ASSERT_EQ(sq_getstring(v, -2, &key), SQ_OK);
  EXPECT_STREQ(key, "a");
  EXPECT_EQ(int_at(v, -1), 1);
  sq_pop(v, 2);
  // The end of the walk is reported as a failure and pushes nothing, so the table and the iterator
  // are all that remain.
  EXPECT_EQ(sq_next(v, -2), SQ_ERROR);
  EXPECT_EQ(sq_gettop(v), 2);
  sq_poptop(v);

  sq_pushstring(v, "absent", -1);
  // Raw deletion of a missing key succeeds and pushes null in place of a value, while the ordinary
  // deletion below fails and just pops the key.
  EXPECT_EQ(sq_rawdeleteslot(v, -2, SQTrue), SQ_OK);
  EXPECT_EQ(sq_gettype(v, -1), OT_NULL);
  sq_poptop(v);
  sq_pushstring(v, "absent", -1);
  EXPECT_EQ(sq_deleteslot(v, -2, SQFalse), SQ_ERROR);
  EXPECT_EQ(sq_gettop(v), 1);
  sq_pushstring(v, "a", -1);
  // The flag asks for the deleted value, so the key is replaced by the 1 that was stored.
  EXPECT_EQ(sq_deleteslot(v, -2, SQTrue), SQ_OK);
  EXPECT_EQ(int_at(v, -1), 1);
  sq_poptop(v);
  EXPECT_EQ(_table(v->Top())->CountUsed(), 0);

  EXPECT_EQ(sq_clear(v, -1, SQTrue), SQ_OK);
  sq_pushinteger(v, 1);
  EXPECT_EQ(sq_clear(v, -1, SQFalse), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "clear only works on table and array");
}

TEST(SqObjApi, DelegatesRootAndConstants)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  sq_newtable(v);
  sq_push(v, -1);
  // The same table is pushed twice, so it would become its own delegate and lookups could go round
  // for ever. The refused delegate stays on the stack.
  EXPECT_EQ(sq_setdelegate(v, -2), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "delagate cycle");
  EXPECT_EQ(sq_gettop(v), 2);
  sq_poptop(v);
  sq_pushinteger(v, 1);
  EXPECT_EQ(sq_setdelegate(v, -2), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "unexpected type table");
  sq_poptop(v);
  sq_newtable(v);
  // Success pops the delegate, which leaves the owning table on top for the getter.
  ASSERT_EQ(sq_setdelegate(v, -2), SQ_OK);
  ASSERT_EQ(sq_getdelegate(v, -1), SQ_OK);
  EXPECT_EQ(sq_gettype(v, -1), OT_TABLE);
  sq_poptop(v);
  sq_pushnull(v);
  // Null is accepted as a delegate and removes the current one.
  ASSERT_EQ(sq_setdelegate(v, -2), SQ_OK);
  EXPECT_EQ(_table(v->Top())->_delegate, nullptr);
  sq_pushinteger(v, 1);
  EXPECT_EQ(sq_getdelegate(v, -1), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "wrong type");
  sq_settop(v, 0);

  ASSERT_EQ(sq_getdefaultdelegate(v, OT_ARRAY), SQ_OK);
  // Default delegates are classes here, not tables.
  EXPECT_EQ(_class(v->Top()), _class(f.ss->_array_default_delegate));
  sq_poptop(v);
  EXPECT_EQ(sq_getdefaultdelegate(v, OT_OUTER), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "the type doesn't have a default delegate");

  sq_pushnull(v);
  // The root table may be set to null, whereas the constants table below must be a real table.
  ASSERT_EQ(sq_setroottable(v), SQ_OK);
  EXPECT_EQ(sq_type(v->_roottable), OT_NULL);
  sq_pushinteger(v, 1);
  EXPECT_EQ(sq_setroottable(v), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "invalid type");
  sq_poptop(v);
  sq_pushnull(v);
  EXPECT_EQ(sq_setconsttable(v), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "invalid type, expected table");
  sq_poptop(v);
  sq_newtable(v);
  // This handle holds no reference of its own. The table stays alive because the VM takes it over
  // as the constants table before the stack lets go of it.
  HSQOBJECT consts = v->Top();
  ASSERT_EQ(sq_setconsttable(v), SQ_OK);
  sq_pushconsttable(v);
  EXPECT_TRUE(sq_isidentical(v->Top(), consts));
  sq_pushregistrytable(v);
  EXPECT_TRUE(sq_isidentical(v->Top(), f.ss->_registry));
}

TEST(SqObjApi, WeakReferencesAndDocstrings)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  sq_pushinteger(v, 4);
  // An integer is not reference counted, so there is nothing to refer to weakly and the integer
  // itself is pushed. That is why the call below finds no weak reference.
  sq_weakref(v, -1);
  EXPECT_EQ(sq_gettype(v, -1), OT_INTEGER);
  EXPECT_EQ(sq_getweakrefval(v, -1), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "the object must be a weakref");
  sq_settop(v, 0);

  // The first handle's flags travel with the one weak reference.
  sq_newtable(v);
  sq_freeze_inplace(v, -1);
  sq_weakref(v, -1);
  sq_push(v, 1);
  // Clearing the flags affects this one stack slot, and the first handle to the same table stays
  // frozen.
  v->Top()._flags = 0;
  sq_weakref(v, -1);
  // An object has a single weak reference, so slots 4 and 2 hold the same one although it was
  // requested through different handles.
  EXPECT_EQ(_weakref(v->GetUp(-1)), _weakref(v->GetUp(-3)));
  ASSERT_EQ(sq_getweakrefval(v, -1), SQ_OK);
  // The value comes back frozen although the second request used an unfrozen handle: the flags
  // kept are those from when the weak reference was made.
  EXPECT_TRUE(sq_isfrozen(v->Top()));
  sq_settop(v, 2);
  // Cutting the stack to two removed the other handles, so this takes away the last strong
  // reference. Reading the weak reference still succeeds, but gives null.
  sq_remove(v, 1);
  ASSERT_EQ(sq_getweakrefval(v, -1), SQ_OK);
  EXPECT_EQ(sq_gettype(v, -1), OT_NULL);
  sq_settop(v, 0);

  // Two closures of one prototype share their docstring.
  AsmFunction fn;
  fn.code = {SQInstruction(_OP_RETURN, 0xFF)};
  SQObjectPtr proto(assemble(f.ss, fn));
  SQObjectPtr c1(SQClosure::Create(f.ss, _funcproto(proto))), c2(SQClosure::Create(f.ss, _funcproto(proto)));
  ASSERT_EQ(sq_setobjectdocstring(v, &c1, "doc"), SQ_OK);
  SQObjectPtr doc;
  // The entry is looked up by the address of the prototype, reached here through c2 although the
  // text was set through c1.
  ASSERT_TRUE(_table(f.ss->_docstrings)->Get(SQObjectPtr(SQUserPointer(_closure(c2)->_function)), doc));
  EXPECT_STREQ(_stringval(doc), "doc");
  SQObjectPtr i(SQInteger(1));
  EXPECT_EQ(sq_setobjectdocstring(v, &i, "doc"), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "the object is not a table, class or function");
}
