// Classes and instances: member slots, inheritance by copy, locking and lock stamps, instance lifetime.
#include "vmTestSupport.h"

#include <gtest/gtest.h>

#include <set>

namespace
{
// Returning 0 tells the VM that the function pushed no result.
SQInteger native_noop(HSQUIRRELVM)
{
  return 0;
}

SQObjectPtr native(VmFamily &f)
{
  return SQObjectPtr(SQNativeClosure::Create(f.ss, &native_noop, 0));
}

// The prototype is a nearly empty shell. That is enough because the tests only store and compare
// the closure and never call it.
SQObjectPtr script_closure(VmFamily &f)
{
  return SQObjectPtr(SQClosure::Create(f.ss, SQFunctionProto::Create(f.ss, 0, 1, 0, 1, 0, 0, 0, true, 0, 0, 0)));
}

SQObjectPtr new_class(VmFamily &f, SQClass *base = nullptr)
{
  // With a base given, Create also locks that base. It can return null, as for a built-in base,
  // and the helper then hands back a null object, so check the type before using `_class` on the
  // result.
  SQClass *c = SQClass::Create(f.v, base);
  return c ? SQObjectPtr(c) : SQObjectPtr();
}

// What a member name stands for in the class: "field", "method" or "none".
std::string member_kind(SQClass *c, const SQObjectPtr &key)
{
  SQObjectPtr idx;
  // Metamethods live in their own array and not in `_members`, so a name such as `_add` holding a
  // closure reads as "none". A static value is stored among the methods and therefore reads as
  // "method", even when it is a number.
  if (!c->_members->Get(key, idx)) return "none";
  return _isfield(idx) ? "field" : "method";
}
} // namespace

TEST(SqClass, NewSlotTable)
{
  VmFamily f;
  SQObjectPtr fn = native(f), sc = script_closure(f), num(SQInteger(3));
  enum Kind
  {
    NUMBER,
    NATIVE,
    SCRIPT
  };
  // Each row makes one NewSlot call on a fresh class. The value matters as much as the name:
  // `_add` with a closure fills MT_ADD, while `_add` with a number is an ordinary field. Locking
  // refuses only the new non-static field.
  const struct
  {
    bool locked;
    const char *key;
    Kind val;
    bool bstatic, ok;
    const char *kind; // what the key is afterwards
    int metamethod;   // the metamethod slot that received the value, or -1
  } cases[] = {
      {false, "f", NUMBER, false, true, "field", -1},         {false, "s", NUMBER, true, true, "method", -1},
      {false, "m", NATIVE, false, true, "method", -1},        {false, "_add", NATIVE, false, true, "none", MT_ADD},
      {false, "_lock", SCRIPT, false, true, "none", MT_LOCK}, {false, "_add", NUMBER, false, true, "field", -1},
      {false, "_sub", NUMBER, true, true, "method", -1},      {true, "f", NUMBER, false, false, "none", -1},
      {true, "s", NUMBER, true, true, "method", -1},          {true, "m", SCRIPT, false, true, "method", -1},
      {true, "_cmp", NATIVE, false, true, "none", MT_CMP},
  };
  for (const auto &c : cases)
  {
    SQObjectPtr cls = new_class(f);
    SQClass *k = _class(cls);
    // The short circuit means Lock runs only for rows that ask for it, and it must then succeed.
    EXPECT_TRUE(!c.locked || k->Lock(f.v));
    const SQObjectPtr &val = c.val == NUMBER ? num : c.val == NATIVE ? fn : sc;
    SQObjectPtr key = f.str(c.key);
    EXPECT_EQ(k->NewSlot(f.ss, key, val, c.bstatic), c.ok) << c.key << " locked " << c.locked;
    EXPECT_EQ(member_kind(k, key), c.kind) << c.key;
    // Checks the whole array, so a value that landed in the wrong metamethod slot fails too. With
    // -1 every slot has to be null.
    for (int m = 0; m < MT_LAST; m++)
      EXPECT_EQ(sq_isnull(k->_metamethods[m]), m != c.metamethod) << c.key << " metamethod " << m;
  }
}

TEST(SqClass, FieldsMethodsAndTheConstructor)
{
  VmFamily f;
  SQObjectPtr cls = new_class(f);
  SQClass *c = _class(cls);
  SQObjectPtr x = f.str("x"), m = f.str("m"), ctor = f.str("constructor"), out;
  ASSERT_TRUE(c->NewSlot(f.ss, x, SQObjectPtr(SQInteger(1)), false));
  ASSERT_TRUE(c->NewSlot(f.ss, m, native(f), false));
  ASSERT_TRUE(c->NewSlot(f.ss, ctor, native(f), false));
  // Fields and methods are numbered separately: `x` takes no method index, `m` gets 0 and the
  // constructor gets 1.
  EXPECT_EQ(c->_constructoridx, 1);
  ASSERT_TRUE(c->Get(x, out));
  EXPECT_EQ(_integer(out), 1);
  ASSERT_TRUE(c->Get(m, out));
  EXPECT_EQ(sq_type(out), OT_NATIVECLOSURE);
  EXPECT_FALSE(c->Get(f.str("nope"), out));

  SQObjectPtr inst(c->CreateInstance(f.v));
  ASSERT_EQ(sq_type(inst), OT_INSTANCE);
  EXPECT_TRUE(c->IsLocked());
  // Locked: no new field, but methods, and new defaults for existing fields (instances keep their copies).
  EXPECT_FALSE(c->NewSlot(f.ss, f.str("y"), SQObjectPtr(SQInteger(2)), false));
  EXPECT_TRUE(c->NewSlot(f.ss, f.str("m2"), native(f), false));
  EXPECT_TRUE(c->NewSlot(f.ss, x, SQObjectPtr(SQInteger(5)), false));
  // The instance copied the default 1 when it was created, so changing the class default to 5
  // leaves it alone.
  EXPECT_EQ(_integer(_instance(inst)->_values[0]), 1);
  // A field hides a method of the same name on an unlocked class.
  SQObjectPtr other = new_class(f);
  ASSERT_TRUE(_class(other)->NewSlot(f.ss, m, native(f), false));
  ASSERT_TRUE(_class(other)->NewSlot(f.ss, m, SQObjectPtr(SQInteger(4)), false));
  EXPECT_EQ(member_kind(_class(other), m), "field");
  // Only the name is redirected to the field; the hidden method keeps its entry in `_methods`.
  EXPECT_EQ(_class(other)->_methods.size(), 1u);

  // Member iteration gives names with defaults or methods.
  std::set<std::string> names;
  SQObjectPtr pos, k, v;
  // Next takes a null position to start and returns the position to pass in next, or -1 at the
  // end. The refused `y` must not show up.
  for (SQInteger n; (n = c->Next(pos, k, v)) != -1; pos = n) names.insert(_stringval(k));
  EXPECT_EQ(names, (std::set<std::string>{"x", "m", "m2", "constructor"}));
}

TEST(SqClass, InheritanceCopiesTheBase)
{
  VmFamily f;
  SQObjectPtr base = new_class(f);
  SQObjectPtr x = f.str("x"), meth = f.str("meth"), sc = script_closure(f);
  _class(base)->NewSlot(f.ss, x, SQObjectPtr(SQInteger(1)), false);
  _class(base)->NewSlot(f.ss, f.str("_add"), native(f), false);
  _class(base)->NewSlot(f.ss, meth, sc, false);
  // Index 0 is `meth`, since `x` went to the fields and `_add` to the metamethods.
  EXPECT_EQ(_closure(_class(base)->_methods[0].val), _closure(sc)) << "a root class stores the closure itself";

  SQObjectPtr derived = new_class(f, _class(base));
  ASSERT_EQ(sq_type(derived), OT_CLASS);
  EXPECT_TRUE(_class(base)->IsLocked()) << "inheriting locks the base";
  SQClass *d = _class(derived);
  EXPECT_EQ(d->_base, _class(base));
  EXPECT_EQ(member_kind(d, x), "field");
  EXPECT_FALSE(sq_isnull(d->_metamethods[MT_ADD]));
  // A later method of the base does not reach the derived class.
  _class(base)->NewSlot(f.ss, f.str("later"), native(f), false);
  EXPECT_EQ(member_kind(d, f.str("later")), "none");
  // A method given to a derived class is a copy whose `base` is the parent.
  d->NewSlot(f.ss, meth, sc, false);
  SQObjectPtr got;
  ASSERT_TRUE(d->Get(meth, got));
  // The copy is needed because the root class holds `sc` itself: setting `_base` on the shared
  // closure would change the root's method as well. Only the closure is duplicated, and both still
  // use one function prototype.
  EXPECT_NE(_closure(got), _closure(sc));
  EXPECT_EQ(_closure(got)->_base, _class(base));
  EXPECT_EQ(_closure(got)->_function, _closure(sc)->_function);
}

TEST(SqClass, BuiltInTypeClassesCannotBeInherited)
{
  VmFamily f;
  SQClass *str = _class(f.ss->_string_default_delegate);
  EXPECT_TRUE(str->_isbuiltin);
  EXPECT_TRUE(str->IsLocked());
  EXPECT_EQ(SQClass::Create(f.v, str), nullptr);
  EXPECT_STREQ(_stringval(f.v->_lasterror), "Cannot inherit from built-in type 'string'");
}

// Lock stamps come from the family's counter: a class allocated where a freed one lived gets a new stamp,
// so a member hint cached for the old class can never match it.
TEST(SqClass, LockStampsNeverRepeat)
{
  VmFamily f;
  std::set<uint64_t> stamps;
  for (SQObjectPtr *c : {&f.ss->_null_default_delegate, &f.ss->_table_default_delegate})
    stamps.insert(_class(*c)->_lockedTypeId);
  for (int i = 0; i < 50; i++)
  {
    // The class is freed at the end of each pass, which lets the allocator hand the same address
    // to the next one.
    SQObjectPtr cls = new_class(f);
    // Zero is the stamp of a class that is not locked yet.
    EXPECT_EQ(_class(cls)->_lockedTypeId, 0u);
    ASSERT_TRUE(_class(cls)->Lock(f.v));
    uint64_t stamp = _class(cls)->_lockedTypeId;
    EXPECT_NE(stamp, 0u);
    EXPECT_LT(stamp, uint64_t(1) << 40);
    EXPECT_TRUE(stamps.insert(stamp).second) << "stamp " << stamp << " repeated";
  }
}

namespace
{
int lock_calls = 0;
SQInteger failing_lock(HSQUIRRELVM v)
{
  lock_calls++;
  return sq_throwerror(v, "no locking today");
}
SQInteger counting_lock(HSQUIRRELVM)
{
  lock_calls++;
  return 0;
}
} // namespace

TEST(SqClass, LockMetamethod)
{
  VmFamily f;
  SQObjectPtr lock = f.str("_lock");
  SQObjectPtr base = new_class(f);
  _class(base)->NewSlot(f.ss, lock, SQObjectPtr(SQNativeClosure::Create(f.ss, &counting_lock, 0)), false);
  SQObjectPtr cls = new_class(f, _class(base));
  // Reset only now, because creating the derived class locked the base, and calls made by that
  // must not count.
  lock_calls = 0;
  // Replaces the `_lock` inherited from the base, so the single call counted below is the failing
  // one.
  _class(cls)->NewSlot(f.ss, lock, SQObjectPtr(SQNativeClosure::Create(f.ss, &failing_lock, 0)), false);

  // A failed lock has to leave the VM stack at the height it had before.
  SQInteger top = f.v->_top;
  EXPECT_EQ(_class(cls)->CreateInstance(f.v), nullptr);
  EXPECT_EQ(lock_calls, 1);
  EXPECT_TRUE(_class(cls)->IsLocked()) << "locked although the metamethod failed";
  EXPECT_STREQ(_stringval(f.v->_lasterror), "no locking today");
  EXPECT_EQ(f.v->_top, top);
  // Once locked, no metamethod runs again.
  SQObjectPtr inst(_class(cls)->CreateInstance(f.v));
  EXPECT_EQ(sq_type(inst), OT_INSTANCE);
  EXPECT_EQ(lock_calls, 1);
  EXPECT_TRUE(_instance(inst)->InstanceOf(_class(base)));
  EXPECT_FALSE(_instance(inst)->InstanceOf(_class(new_class(f))));
}

namespace
{
SQObjectPtr *keeper = nullptr;
// A raw pointer that holds no reference, so it does not keep the instance alive by itself.
SQInstance *hooked = nullptr;
int hook_runs = 0;
SQInteger keep_instance(SQUserPointer, SQInteger)
{
  hook_runs++;
  // Taking a new strong reference during release is what revives the instance. With `keeper` null
  // the release goes through.
  if (keeper) *keeper = SQObjectPtr(hooked);
  return 0;
}
} // namespace

TEST(SqInstance, ReleaseHookCanKeepTheInstanceAlive)
{
  VmFamily f;
  SQObjectPtr cls = new_class(f), kept;
  _class(cls)->NewSlot(f.ss, f.str("a"), SQObjectPtr(SQInteger(1)), false);
  // Must be set before CreateInstance, since the user data is part of the instance's own block and
  // takes its last 24 bytes.
  _class(cls)->_udsize = 24;
  SQObjectPtr inst(_class(cls)->CreateInstance(f.v));
  hooked = _instance(inst);
  EXPECT_EQ((char *)hooked->_userpointer, (char *)hooked + hooked->_memsize - 24);
  EXPECT_EQ(hooked->_memsize, SQInstance::BlockSize(_class(cls)));
  hooked->_hook = &keep_instance;
  keeper = &kept;
  hook_runs = 0;
  inst.Null();
  EXPECT_EQ(hook_runs, 1);
  ASSERT_EQ(_instance(kept), hooked);
  // `kept` is the only owner left; the release must not leave a reference of its own behind.
  EXPECT_EQ(refcount(kept), 1u);
  EXPECT_EQ(_integer(hooked->_values[0]), 1);
  // Cleared first, or the hook would store the instance again. The hook stays installed after a
  // revival, hence the second run.
  keeper = nullptr;
  kept.Null();
  EXPECT_EQ(hook_runs, 2);
}

TEST(SqInstance, FinalizeDropsClassAndFields)
{
  VmFamily f;
  SQObjectPtr cls = new_class(f), t = f.table();
  _class(cls)->NewSlot(f.ss, f.str("a"), t, false);
  _class(cls)->NewSlot(f.ss, f.str("b"), SQObjectPtr(SQInteger(2)), false);
  SQObjectPtr inst(_class(cls)->CreateInstance(f.v));
  // The three references are the local `t`, the class default for `a` and the instance's copy of
  // it. Finalize gives up the last of these, leaving 2.
  EXPECT_EQ(refcount(t), 3u);
  EXPECT_EQ(_instance(inst)->_delegate, _class(cls)->_members);
  SQObjectPtr mm;
  EXPECT_FALSE(_instance(inst)->GetMetaMethod(f.v, MT_ADD, mm));
  _instance(inst)->Finalize();
  EXPECT_EQ(_instance(inst)->_class, nullptr);
  EXPECT_EQ(refcount(t), 2u);
  // Only the local `cls` still refers to the class.
  EXPECT_EQ(refcount(cls), 1u);
  // With `_class` null, both lookups have to answer false instead of following the pointer.
  EXPECT_FALSE(_instance(inst)->InstanceOf(_class(cls)));
  EXPECT_FALSE(_instance(inst)->GetMetaMethod(f.v, MT_ADD, mm));
}
