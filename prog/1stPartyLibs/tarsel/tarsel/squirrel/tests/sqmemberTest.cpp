// Member access: lookup flags through own slots, delegates, _get and the built-in type classes; writes, new slots
// and deletes with their metamethods; the frozen rules.
#include "vmTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{
// Reads the error text the VM holds. An error that isn't a string, such as the null left by
// get_throws_null, becomes a placeholder, so a comparison fails readably instead of treating the
// wrong type as a string.
std::string lasterror(HSQUIRRELVM v)
{
  return sq_type(v->_lasterror) == OT_STRING ? _stringval(v->_lasterror) : "<not a string>";
}

SQObjectPtr native(VmFamily &f, SQFUNCTION fn)
{
  return SQObjectPtr(SQNativeClosure::Create(f.ss, fn, 0));
}

// Serves only as the function behind Fixture's len closure. The tests look that closure up and
// compare its identity; they don't call it.
SQInteger method(HSQUIRRELVM)
{
  return 0;
}
// Fails with a null error, which GetImpl takes as "no such key" and reports as GET_MISSING.
// get_throws_text fails with a string instead and gives GET_FAILED.
SQInteger get_throws_null(HSQUIRRELVM v)
{
  v->_lasterror.Null();
  return SQ_ERROR;
}
SQInteger get_throws_text(HSQUIRRELVM v)
{
  return sq_throwerror(v, "from _get");
}
// Answers 77 for whatever key is asked; returning 1 tells the VM that the value on top of the
// stack is the result.
SQInteger get_answers(HSQUIRRELVM v)
{
  sq_pushinteger(v, 77);
  return 1;
}
// Log shared by the three record_ functions. An SQFUNCTION is a plain function pointer that can't
// capture state, so the log is a global, and a test has to clear it before counting on its
// contents.
std::vector<std::string> calls;
// Records (name of the metamethod, the key) and succeeds.
SQInteger record_set(HSQUIRRELVM v)
{
  const SQChar *k = "?";
  // Slot 1 holds the object the metamethod runs on, so the key is in slot 2.
  sq_getstring(v, 2, &k);
  calls.push_back(std::string("set ") + k);
  return 0;
}
SQInteger record_newslot(HSQUIRRELVM v)
{
  const SQChar *k = "?";
  sq_getstring(v, 2, &k);
  calls.push_back(std::string("newslot ") + k);
  return 0;
}
SQInteger record_delslot(HSQUIRRELVM v)
{
  const SQChar *k = "?";
  sq_getstring(v, 2, &k);
  calls.push_back(std::string("delslot ") + k);
  // The returned text differs from every value the tests store, so a caller can tell the
  // metamethod's result from a removed slot's value. The slot itself is left in place.
  sq_pushstring(v, "deleted", -1);
  return 1;
}

// A table with own key "own", a delegate holding "dk", and "len" among the table type's default methods.
struct Fixture
{
  // Must stay the first member: the initializers of t, d and len use f, and reverse destruction
  // releases those handles before f goes away.
  VmFamily f;
  SQObjectPtr t, d, len;
  Fixture() : t(f.table()), d(f.table()), len(native(f, &method))
  {
    _table(t)->NewSlot(f.str("own"), SQObjectPtr(SQInteger(1)));
    _table(d)->NewSlot(f.str("dk"), SQObjectPtr(SQInteger(2)));
    _table(t)->SetDelegate(_table(d));
    // One closure goes into the built-in classes of tables, arrays and integers, so an identity
    // check is enough to show that a lookup reached them.
    for (SQObjectPtr *c :
         {&f.ss->_table_default_delegate, &f.ss->_array_default_delegate, &f.ss->_integer_default_delegate})
      _class(*c)->NewSlot(f.ss, f.str("len"), len, true);
  }
};
} // namespace

// Calls GetImpl directly, so that each combination of object, key and flags shows its result code,
// its value and the error it leaves.
TEST(SqMember, LookupFlags)
{
  Fixture x;
  VmFamily &f = x.f;
  HSQUIRRELVM v = f.v;
  SQObjectPtr arr(SQArray::Create(f.ss, 3));
  // The elements are 10, 20 and 30. The float key 1.9 is cut to index 1 and so finds 20.
  for (SQInteger i = 0; i < 3; i++) _array(arr)->_values[uint32_t(i)] = SQObjectPtr(10 * (i + 1));
  // The string has two bytes. Index -1 counts from the end and reads 0xE9 as a signed character:
  // 233 - 256 = -23. Index -3 would land at 2 - 3 = -1, before the start, and is missing.
  const SQObjectPtr str = f.str("h\xE9"), up(SQUserPointer(nullptr)), num(SQInteger(5));
  const SQObjectPtr lenkey = f.str("len"), bare = f.table();
  struct Case
  {
    // A reference, so the objects named in the table must outlive it; the keys and wanted values
    // are often temporaries and are held by value.
    const SQObjectPtr &self;
    SQObjectPtr key;
    SQUnsignedInteger flags;
    SQObjectPtr want;  // null: missing
    const char *error; // the missing member's index error; null when the flags ask for none
  } const cases[] = {
      {x.t, f.str("own"), 0, SQObjectPtr(SQInteger(1)), nullptr},
      {x.t, f.str("dk"), 0, SQObjectPtr(SQInteger(2)), nullptr},
      {x.t, f.str("dk"), SQVM::GET_FLAG_RAW, SQObjectPtr(), "the index 'dk' (type='string') does not exist"},
      {x.t, lenkey, 0, x.len, nullptr},
      {x.t, lenkey, SQVM::GET_FLAG_NO_DEFAULT_METHODS, x.len, nullptr}, // the delegate's own lookup finds it
      {bare, lenkey, SQVM::GET_FLAG_NO_DEFAULT_METHODS, SQObjectPtr(),
       "the index 'len' (type='string') does not exist"},
      {x.t, lenkey, SQVM::GET_FLAG_RAW, SQObjectPtr(), "the index 'len' (type='string') does not exist"},
      {x.t, lenkey, SQVM::GET_FLAG_TYPE_METHODS_ONLY, x.len, nullptr},
      {x.t, f.str("own"), SQVM::GET_FLAG_TYPE_METHODS_ONLY, SQObjectPtr(),
       "the index 'own' (type='string') does not exist"},
      {bare, f.str("nope"), SQVM::GET_FLAG_NO_ERROR, SQObjectPtr(), nullptr},
      {arr, SQObjectPtr(SQFloat(1.9f)), 0, SQObjectPtr(SQInteger(20)), nullptr},
      {arr, SQObjectPtr(SQInteger(-1)), 0, SQObjectPtr(), "the index '-1' (type='integer') does not exist"},
      {arr, SQObjectPtr(SQInteger(3)), SQVM::GET_FLAG_NO_ERROR, SQObjectPtr(), nullptr},
      {arr, lenkey, 0, x.len, nullptr},
      {arr, lenkey, SQVM::GET_FLAG_NO_DEFAULT_METHODS, SQObjectPtr(), "the index 'len' (type='string') does not exist"},
      {str, SQObjectPtr(SQInteger(-1)), 0, SQObjectPtr(SQInteger(-23)), nullptr},
      {str, SQObjectPtr(SQInteger(0)), 0, SQObjectPtr(SQInteger('h')), nullptr},
      {str, SQObjectPtr(SQInteger(2)), 0, SQObjectPtr(), "the index '2' (type='integer') does not exist"},
      {str, SQObjectPtr(SQInteger(-3)), 0, SQObjectPtr(), "the index '-3' (type='integer') does not exist"},
      {num, lenkey, SQVM::GET_FLAG_TYPE_METHODS_ONLY, x.len, nullptr},
      {up, lenkey, SQVM::GET_FLAG_TYPE_METHODS_ONLY | SQVM::GET_FLAG_NO_ERROR, SQObjectPtr(), nullptr},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(testing::Message() << GetTypeName(c.self) << " flags " << c.flags << " key "
                                    << (sq_type(c.key) == OT_STRING ? _stringval(c.key) : GetTypeName(c.key)));
    // A known text put in before each lookup. With GET_FLAG_NO_ERROR it must still be there
    // afterwards, which proves that a miss wrote no error.
    v->_lasterror = f.str("before");
    SQObjectPtr dest;
    SQVM::GetResult r = v->GetImpl(c.self, c.key, dest, c.flags);
    if (!sq_isnull(c.want))
    {
      EXPECT_EQ(r, SQVM::GET_FOUND);
      EXPECT_TRUE(sq_isidentical(dest, c.want));
      continue;
    }
    EXPECT_EQ(r, SQVM::GET_MISSING);
    EXPECT_EQ(lasterror(v), c.error ? c.error : "before");
  }
}

// Shows how the outcome of a _get decides between found, missing and failed, then reads fields and
// methods through instances and classes.
TEST(SqMember, GetMetamethodAndInstances)
{
  Fixture x;
  VmFamily &f = x.f;
  HSQUIRRELVM v = f.v;
  SQObjectPtr dest;
  struct Case
  {
    SQFUNCTION get;
    SQVM::GetResult result;
    const char *error;
  } const cases[] = {
      {&get_answers, SQVM::GET_FOUND, nullptr},
      {&get_throws_null, SQVM::GET_MISSING, nullptr},
      {&get_throws_text, SQVM::GET_FAILED, "from _get"},
  };
  for (const Case &c : cases)
  {
    // The same key is written in each round, so the new _get replaces the one from the round
    // before.
    _table(x.d)->NewSlot(f.ss->_metamethodnames[MT_GET], native(f, c.get));
    EXPECT_EQ(v->GetImpl(x.t, f.str("absent"), dest, SQVM::GET_FLAG_NO_ERROR), c.result);
    // Both counters must be back at zero however _get ended; a failed call may leave neither a
    // metamethod depth nor stack slots behind.
    EXPECT_EQ(v->_nmetamethodscall, 0);
    EXPECT_EQ(v->_top, 0);
    if (c.result == SQVM::GET_FOUND)
    {
      EXPECT_EQ(_integer(dest), 77);
    }
    if (c.error)
    {
      EXPECT_EQ(lasterror(v), c.error);
    }
  }
  // A _get that throws null without the flag: the index error.
  _table(x.d)->NewSlot(f.ss->_metamethodnames[MT_GET], native(f, &get_throws_null));
  EXPECT_FALSE(v->Get(x.t, f.str("absent"), dest, 0));
  EXPECT_EQ(lasterror(v), "the index 'absent' (type='string') does not exist");

  SQObjectPtr cls(SQClass::Create(v, nullptr));
  _class(cls)->NewSlot(f.ss, f.str("field"), f.str("dflt"), false);
  _class(cls)->NewSlot(f.ss, f.str("m"), x.len, false);
  SQObjectPtr inst(_class(cls)->CreateInstance(v));
  // "field" is the only data member, since the closure "m" is stored as a method, so its value is
  // at index 0. Writing there changes this instance alone; the class still answers "dflt".
  _instance(inst)->_values[0] = f.str("mine");
  ASSERT_TRUE(v->Get(inst, f.str("field"), dest, 0));
  EXPECT_STREQ(_stringval(dest), "mine");
  ASSERT_TRUE(v->Get(cls, f.str("field"), dest, 0));
  EXPECT_STREQ(_stringval(dest), "dflt");
  ASSERT_TRUE(v->Get(inst, f.str("m"), dest, 0));
  EXPECT_EQ(_nativeclosure(dest), _nativeclosure(x.len));
  // A class keeps its metamethods in an array indexed by the MT_ number, unlike a delegate table,
  // where they are slots under their names.
  _class(cls)->_metamethods[MT_GET] = native(f, &get_answers);
  ASSERT_TRUE(v->Get(inst, f.str("other"), dest, 0));
  EXPECT_EQ(_integer(dest), 77);
  EXPECT_EQ(v->GetBuiltInClassForType(OT_NATIVECLOSURE), v->GetBuiltInClassForType(OT_CLOSURE));
  EXPECT_EQ(v->GetBuiltInClassForType(OT_USERPOINTER), nullptr);
  EXPECT_EQ(v->GetBuiltInClassForType(OT_OUTER), nullptr);
}

// Frozenness belongs to the handle, not to the table: sq_frozen gives a marked handle to the same
// object, and values read through it come out marked too, while x.t stays writable.
TEST(SqMember, FrozenValues)
{
  Fixture x;
  VmFamily &f = x.f;
  HSQUIRRELVM v = f.v;
  SQObjectPtr inner = f.table(), dest, res;
  _table(x.t)->NewSlot(f.str("inner"), inner);
  SQObjectPtr frozen = sq_frozen(x.t);
  ASSERT_TRUE(v->Get(frozen, f.str("inner"), dest, 0));
  EXPECT_TRUE(sq_isfrozen(dest)) << "read out of a frozen table";
  ASSERT_TRUE(v->Get(frozen, f.str("dk"), dest, 0));
  EXPECT_TRUE(sq_isfrozen(dest)) << "through the delegate too";
  ASSERT_TRUE(v->Get(x.t, f.str("inner"), dest, 0));
  EXPECT_FALSE(sq_isfrozen(dest));
  ASSERT_TRUE(v->Get(sq_frozen(f.str("ab")), SQObjectPtr(SQInteger(0)), dest, 0));
  EXPECT_FALSE(sq_isfrozen(dest)) << "characters are never marked";

  // Reads inner again because dest last held a character. The lambdas below capture dest by
  // reference and need the frozen table in it.
  ASSERT_TRUE(v->Get(frozen, f.str("inner"), dest, 0));
  SQObjectPtr key = f.str("k"), one(SQInteger(1));
  const std::function<bool()> refusals[] = {
      [&] { return v->Set(dest, key, one); },
      [&] { return v->NewSlot(dest, key, one, false); },
      [&] { return v->DeleteSlot(frozen, f.str("own"), res); },
      [&] { return v->DerefInc('+', res, frozen, key, one, false); },
  };
  for (const auto &op : refusals)
  {
    // Cleared so that each refusal has to set the message itself and can't pass on the text of the
    // one before.
    v->_lasterror.Null();
    EXPECT_FALSE(op());
    EXPECT_EQ(lasterror(v), "trying to modify immutable 'table'");
  }
  EXPECT_EQ(_table(inner)->CountUsed(), 0) << "nothing written";
  EXPECT_TRUE(v->Set(x.t, f.str("own"), one)) << "the first handle stays writable";
  SQObjectPtr arr(SQArray::Create(f.ss, 1));
  // Index 0 exists in this array of one element, so only the frozen handle can be the reason for
  // the refusal.
  EXPECT_FALSE(v->Set(sq_frozen(arr), SQObjectPtr(SQInteger(0)), one));
  EXPECT_EQ(lasterror(v), "trying to modify immutable 'array'");
}

TEST(SqMember, SetNewSlotAndDelete)
{
  Fixture x;
  VmFamily &f = x.f;
  HSQUIRRELVM v = f.v;
  SQObjectPtr dest, res, seven(SQInteger(7));
  // Through the delegate: Set changes the delegate's key, NewSlot makes the table's own.
  ASSERT_TRUE(v->Set(x.t, f.str("dk"), seven));
  // SQTable::Get looks at the table's own slots and doesn't follow the delegate, so it shows which
  // of the two tables was written.
  ASSERT_TRUE(_table(x.d)->Get(f.str("dk"), dest));
  EXPECT_EQ(_integer(dest), 7);
  EXPECT_FALSE(_table(x.t)->Get(f.str("dk"), dest));
  ASSERT_TRUE(v->NewSlot(x.t, f.str("dk"), SQObjectPtr(SQInteger(8)), false));
  ASSERT_TRUE(_table(x.t)->Get(f.str("dk"), dest));
  EXPECT_EQ(_integer(dest), 8);

  // With two elements, index 2 is the first one out of range, and the float 1.5 used further down
  // is cut to the valid index 1.
  SQObjectPtr arr(SQArray::Create(f.ss, 2)), num(SQInteger(3));
  const struct
  {
    std::function<bool()> op;
    const char *error;
  } refusals[] = {
      {[&] { return v->Set(x.t, f.str("absent"), seven); }, "the index 'absent' (type='string') does not exist"},
      {[&] { return v->Set(arr, f.str("len"), seven); }, "indexing array with string"},
      {[&] { return v->Set(arr, SQObjectPtr(SQInteger(2)), seven); }, "the index '2' (type='integer') does not exist"},
      {[&] { return v->Set(num, f.str("k"), seven); }, "trying to set 'integer'"},
      {[&] { return v->NewSlot(num, f.str("k"), seven, false); }, "indexing integer with string"},
      {[&] { return v->DeleteSlot(x.t, f.str("absent"), res); }, "the index 'absent' (type='string') does not exist"},
      {[&] { return v->DeleteSlot(num, f.str("k"), res); }, "attempt to delete a slot from a integer"},
  };
  for (const auto &r : refusals)
  {
    EXPECT_FALSE(r.op()) << r.error;
    EXPECT_EQ(lasterror(v), r.error);
  }
  ASSERT_TRUE(v->Set(arr, SQObjectPtr(SQFloat(1.5f)), seven));
  EXPECT_EQ(_integer(_array(arr)->_values[1]), 7);

  ASSERT_TRUE(v->DeleteSlot(x.t, f.str("own"), res));
  // DeleteSlot hands back the removed value, here the 1 that Fixture stored.
  EXPECT_EQ(_integer(res), 1);
  EXPECT_FALSE(_table(x.t)->Get(f.str("own"), dest));

  // Metamethods of the delegate: _set for absent keys, _newslot for new keys, _delslot before own keys.
  calls.clear();
  _table(x.d)->NewSlot(f.ss->_metamethodnames[MT_SET], native(f, &record_set));
  _table(x.d)->NewSlot(f.ss->_metamethodnames[MT_NEWSLOT], native(f, &record_newslot));
  _table(x.d)->NewSlot(f.ss->_metamethodnames[MT_DELSLOT], native(f, &record_delslot));
  EXPECT_TRUE(v->Set(x.t, f.str("absent"), seven));
  EXPECT_TRUE(v->NewSlot(x.t, f.str("fresh"), seven, false));
  EXPECT_FALSE(_table(x.t)->Get(f.str("fresh"), dest)) << "_newslot decides";
  // "dk" became the table's own key earlier, so _newslot is skipped; the expected log has no
  // "newslot dk".
  EXPECT_TRUE(v->NewSlot(x.t, f.str("dk"), seven, false)) << "an own key is overwritten";
  EXPECT_TRUE(v->DeleteSlot(x.t, f.str("dk"), res));
  EXPECT_STREQ(_stringval(res), "deleted");
  EXPECT_TRUE(_table(x.t)->Get(f.str("dk"), dest)) << "the metamethod runs even for an own key";
  EXPECT_EQ(calls, (std::vector<std::string>{"set absent", "newslot fresh", "delslot dk"}));
  EXPECT_EQ(v->_top, 0);

  // Instances and classes.
  SQObjectPtr cls(SQClass::Create(v, nullptr));
  // The null default still declares a data field, which gets index 0 in each instance's values.
  _class(cls)->NewSlot(f.ss, f.str("field"), SQObjectPtr(), false);
  SQObjectPtr inst(_class(cls)->CreateInstance(v));
  ASSERT_TRUE(v->Set(inst, f.str("field"), seven));
  EXPECT_EQ(_integer(_instance(inst)->_values[0]), 7);
  // The class has no _newslot yet, so the instance refuses. The same call succeeds at the end,
  // once the metamethod is set.
  EXPECT_FALSE(v->NewSlot(inst, f.str("x"), seven, false));
  EXPECT_EQ(lasterror(v), "class instances do not support the new slot operator");
  EXPECT_FALSE(v->DeleteSlot(inst, f.str("field"), res));
  EXPECT_EQ(lasterror(v), "cannot delete a slot from instance");
  // Creating inst locked the class. A new data field would no longer match the existing instance's
  // values and is refused, whereas a method needs no room in instances.
  EXPECT_FALSE(v->NewSlot(cls, f.str("late"), seven, false));
  EXPECT_EQ(lasterror(v),
            "trying to modify a class that has already been instantiated, inherited or is locked manually");
  EXPECT_TRUE(v->NewSlot(cls, f.str("method"), x.len, false)) << "methods are still accepted";
  _class(cls)->_metamethods[MT_SET] = native(f, &record_set);
  _class(cls)->_metamethods[MT_NEWSLOT] = native(f, &record_newslot);
  // Drops the three entries recorded for the tables, so the final comparison sees only the
  // instance's calls.
  calls.clear();
  EXPECT_TRUE(v->Set(inst, f.str("nofield"), seven));
  EXPECT_TRUE(v->NewSlot(inst, f.str("x"), seven, false));
  EXPECT_EQ(calls, (std::vector<std::string>{"set nofield", "newslot x"}));
}
