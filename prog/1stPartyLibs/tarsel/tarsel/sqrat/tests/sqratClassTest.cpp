// Bound classes in real VMs: the class records and their registries, instance identity and ownership, cloning,
// script subclasses, properties, metamethods, foreign type tags and detached objects.
#include "sqratTestVm.h"

using sqrat_test::VmTest;
using SqratClass = VmTest;

namespace
{
// Counts its constructions and destructions.
struct Counted
{
  // These are per process, not per test, so a test that reads them needs the reset in
  // SqratClassCounts::SetUp.
  static inline int made = 0, destroyed = 0;
  static int live() { return made - destroyed; }
  int value = 0;
  Counted() { made++; }
  // Copies count as constructions too, so a clone or a PushInstanceCopy raises made and must be
  // matched by a destruction.
  Counted(const Counted &o) : value(o.value) { made++; }
  ~Counted() { destroyed++; }
  int get() const { return value; }
  void set(int v) { value = v; }
};

struct Derived : Counted
{
  int extra = 7;
};

struct Fixed
{
};
struct Unique
{
  int id = 1;
};

// Sends a pointer through both conversions: the argument comes out of an instance and the result
// goes back through PushNativeInstance, so comparing the two in script tells whether the same
// instance is found again.
Counted *same(Counted *p)
{
  return p;
}

void bind_counted(HSQUIRRELVM v, const char *name = "Counted")
{
  Sqrat::Class<Counted> c(v, name);
  c.Var("value", &Counted::value).Func("get", &Counted::get).Func("set", &Counted::set);
  Sqrat::RootTable(v).Bind(name, c).Func("same", &same);
}

// The instance on top, as a handle; popped.
Sqrat::Object pop_handle(HSQUIRRELVM v)
{
  // The handle takes its reference before the pop; in the other order the slot could hold the last
  // one.
  Sqrat::Object o = Sqrat::Var<Sqrat::Object>(v, -1).value;
  sq_poptop(v);
  return o;
}

class SqratClassCounts : public VmTest
{
protected:
  void SetUp() override
  {
    VmTest::SetUp();
    Counted::made = Counted::destroyed = 0;
    bind_counted(v);
  }
};
} // namespace

TEST_F(SqratClass, RegistrationSharesOneRecordAcrossVms)
{
  bind_counted(v);
  Sqrat::ClassData<Counted> *cd = Sqrat::ClassType<Counted>::getClassData(v);
  Sqrat::Object cls = Sqrat::Class<Counted>(v, "Counted", false).GetClassObject();
  bind_counted(v, "Again");
  EXPECT_EQ(Sqrat::ClassType<Counted>::getClassData(v), cd);
  EXPECT_TRUE(
      sq_direct_is_equal(v, &cls.GetObject(), &Sqrat::Class<Counted>(v, "x", false).GetClassObject().GetObject()));

  HSQUIRRELVM v2 = open();
  bind_counted(v2, "Other");
  // Held as a raw pointer so that the test owns no share of the record and can see it end with the
  // last VM.
  Sqrat::AbstractStaticClassData *record = cd->staticData.get();
  EXPECT_EQ(Sqrat::ClassType<Counted>::getClassData(v2)->staticData.get(), record);
  EXPECT_TRUE(Sqrat::AbstractStaticClassData::isValidSqratClass(record));
  ASSERT_TRUE(run("println(typeof Other())", v2)) << err;
  ASSERT_TRUE(run("println(typeof Counted())")) << err;
  // Other() also reports Counted, because the name came with the first registration and the record
  // is shared.
  EXPECT_EQ(sqrat_test::out, "Counted\nCounted\n");

  cls.Release();
  sq_close(v);
  v = nullptr;
  EXPECT_TRUE(Sqrat::AbstractStaticClassData::isValidSqratClass(record));
  sq_close(v2);
  EXPECT_FALSE(Sqrat::AbstractStaticClassData::isValidSqratClass(record));
  EXPECT_TRUE(Sqrat::ClassType<Counted>::getStaticClassData().expired());

  v = open();
  bind_counted(v, "Renamed");
  EXPECT_EQ(Sqrat::ClassType<Counted>::ClassName(), "Renamed");
  // Output adds up over runs, as the two lines expected above show, so the old text has to go
  // first.
  sqrat_test::out.clear();
  ASSERT_TRUE(run("println(typeof Renamed())", v)) << err;
  EXPECT_EQ(sqrat_test::out, "Renamed\n");
}

TEST_F(SqratClassCounts, OnePointerOneInstance)
{
  Counted native;
  Sqrat::ClassType<Counted>::PushNativeInstance(v, &native);
  Sqrat::ClassType<Counted>::PushNativeInstance(v, &native);
  Sqrat::Object a = pop_handle(v), b = pop_handle(v);
  EXPECT_TRUE(sq_direct_is_equal(v, &a.GetObject(), &b.GetObject()));
  EXPECT_EQ(Sqrat::ClassType<Counted>::getClassData(v)->instances->size(), 1u);
  a.Release();
  b.Release();
  // The registry entry goes with the last script reference, so the next push of the same address
  // makes a new one.
  EXPECT_EQ(Sqrat::ClassType<Counted>::getClassData(v)->instances->size(), 0u);
  EXPECT_EQ(Counted::destroyed, 0); // a borrowed object stays with native code
  Sqrat::ClassType<Counted>::PushNativeInstance(v, &native);
  EXPECT_EQ(Sqrat::ClassType<Counted>::getClassData(v)->instances->size(), 1u);
  sq_poptop(v);

  ASSERT_TRUE(run("local c = Counted()\nprintln(same(c) == c)")) << err;
  EXPECT_EQ(sqrat_test::out, "true\n");
  // Var<Counted *>::check hands over to the check by value, which asks IsClassInstance with null
  // disallowed.
  EXPECT_FALSE(run("same(null)")); // a class parameter refuses null
  EXPECT_EQ(err, "Wrong argument type, expected 'Counted', got 'null'");
  // Two were made, native and the script's c, and only c's object has been destroyed.
  EXPECT_EQ(Counted::live(), 1); // the script's instance owned its object
}

TEST_F(SqratClassCounts, OwnershipOfManagedBorrowedClonedAndCopied)
{
  ASSERT_TRUE(run("local c = Counted()\nc.set(4)\nlocal d = clone c\nd.set(9)\nprintln(c.get(), d.get())")) << err;
  EXPECT_EQ(sqrat_test::out, "4 9\n");
  EXPECT_EQ(Counted::made, 2);
  EXPECT_EQ(Counted::live(), 0);

  Counted borrowed, source;
  source.value = 3;
  Sqrat::ClassType<Counted>::PushNativeInstance(v, &borrowed);
  Sqrat::ClassType<Counted>::PushInstanceCopy(v, source);
  Sqrat::ClassType<Counted>::PushInstanceCopy(v, source);
  Sqrat::Object copy2 = pop_handle(v), copy1 = pop_handle(v), ref = pop_handle(v);
  EXPECT_FALSE(sq_direct_is_equal(v, &copy1.GetObject(), &copy2.GetObject()));
  // The comma expression pushes copy1 first and then yields -1, so Var reads the value just
  // pushed; the pop below balances it.
  EXPECT_EQ(Sqrat::Var<Counted *>(v, (sq_pushobj(v, copy1.GetObject()), -1)).value->value, 3);
  sq_poptop(v);
  EXPECT_EQ(Counted::live(), 4);
  copy1.Release();
  ref.Release();
  // Only copy1 took its object with it, 4 to 3; releasing ref ends the instance but leaves
  // borrowed alone.
  EXPECT_EQ(Counted::live(), 3);

  // Closing the VM frees what its instances own, also instances that outlive the per-VM record.
  ASSERT_TRUE(run("::keep <- [Counted(), Counted()]\n::keep.append(::keep)")) << err;
  Sqrat::ClassType<Counted>::PushNativeInstance(v, &borrowed);
  sq_poptop(v);
  // These are borrowed, source, copy2 and the two objects in keep. The array also contains itself,
  // a cycle that reference counts alone would not free.
  EXPECT_EQ(Counted::live(), 5);
  copy2.Release();
  sq_close(v);
  v = nullptr;
  EXPECT_EQ(Counted::live(), 2); // borrowed and source
}

TEST_F(SqratClassCounts, ScriptSubclasses)
{
  ASSERT_TRUE(run("class Sub(Counted) { constructor() { base.constructor() } }\n"
                  "::s <- Sub()\n::s.set(6)\nprintln(::s.get(), ::s.value)"))
      << err;
  EXPECT_EQ(sqrat_test::out, "6 6\n");
  // A script subclass carries no tag of its own: as an argument of the bound class it is refused.
  EXPECT_FALSE(run("same(::s)"));
  // Both names are the same because typeof on a Sub instance gives the bound class's name; the
  // refusal rests on the tag, not on the name.
  EXPECT_EQ(err, "Wrong argument type, expected 'Counted', got 'Counted'");
  // Replacing the slot drops the last reference to the Sub instance, and its native object goes
  // with it.
  Sqrat::RootTable(v).SetValue("s", 0);
  EXPECT_EQ(Counted::live(), 0);
  EXPECT_FALSE(run("class Bare(Counted) { constructor() {} }\nBare().get()"));
  EXPECT_NE(err.find("wrong type (Counted expected, got"), std::string::npos) << err;
  EXPECT_EQ(lastLog(), Sqrat::unconstructed_text);
  // Cloning such an instance raises the text as the script error, where the call above only logged
  // it.
  EXPECT_FALSE(run("class Bare2(Counted) { constructor() {} }\nlocal b = clone Bare2()"));
  EXPECT_EQ(err, Sqrat::unconstructed_text);
}

TEST_F(SqratClassCounts, PropertiesTypeofToStringAndWeakref)
{
  // 5 + 2.9 gives 7.9, which the int member takes truncated as 7; get reads the same member and
  // agrees.
  ASSERT_TRUE(run("local c = Counted()\nc.value = 5\nc.value += 2.9\nlocal w = c.weakref()\n"
                  "println(c.value, c.get(), typeof c, w.ref() == c)"))
      << err;
  EXPECT_EQ(sqrat_test::out, "7 7 Counted true\n");
  EXPECT_FALSE(run("println(Counted().nope)"));
  EXPECT_NE(err.find("nope"), std::string::npos) << err;
  EXPECT_FALSE(run("Counted().nope = 1"));
  EXPECT_NE(err.find("nope"), std::string::npos) << err;

  Counted native;
  Sqrat::ClassType<Counted>::PushNativeInstance(v, &native);
  // A plain copy of the slot without a reference, good only while the instance stays on the stack.
  HSQOBJECT inst = Sqrat::detail::slot_value(v, -1);
  ASSERT_TRUE(SQ_SUCCEEDED(sq_tostring(v, -1)));
  char expected[128];
  snprintf(expected, sizeof expected, "Counted (0x%p)", static_cast<void *>(inst._unVal.pInstance));
  EXPECT_STREQ(Sqrat::Var<const char *>(v, -1).value, expected);
  sq_pop(v, 2);
}

TEST_F(SqratClassCounts, ForeignTypeTagsAreNeverReadAsRecords)
{
  // Only its address matters: a type tag that is not a class record and must be recognised as such
  // without being followed.
  int notARecord = 0;
  ASSERT_TRUE(run("class Plain {}\n::plain <- Plain()\nclass Tagged {}\n::tagged <- Tagged\n")) << err;
  Sqrat::Object plain = Sqrat::RootTable(v).GetSlot("plain"), tagged = Sqrat::RootTable(v).GetSlot("tagged");
  EXPECT_FALSE(Sqrat::ClassType<Counted>::IsObjectOfClass(&plain.GetObject()));
  sq_pushobj(v, tagged.GetObject());
  sq_settypetag(v, -1, &notARecord);
  sq_createinstance(v, -1);
  // The instance is on top and the class beneath it, so pop_handle takes the first and the next
  // pop the second.
  Sqrat::Object foreign = pop_handle(v);
  sq_poptop(v);
  sq_newuserdata(v, 8);
  sq_settypetag(v, -1, &notARecord);
  Sqrat::Object ud = pop_handle(v);
  for (Sqrat::Object *o : {&tagged, &foreign, &ud})
  {
    EXPECT_FALSE(Sqrat::ClassType<Counted>::IsObjectOfClass(&o->GetObject()));
    EXPECT_FALSE(Sqrat::ClassType<Counted>::IsClassInstance(o->GetObject(), false));
  }
  EXPECT_TRUE(Sqrat::ClassType<Counted>::IsClassInstance(HSQOBJECT{}, true));
  Sqrat::Object cls = Sqrat::Class<Counted>(v, "", false).GetClassObject();
  EXPECT_TRUE(Sqrat::ClassType<Counted>::IsObjectOfClass(&cls.GetObject())); // the class object itself
  EXPECT_FALSE(Sqrat::ClassType<Counted>::IsClassInstance(cls.GetObject(), false));
  sq_pushobj(v, foreign.GetObject());
  EXPECT_EQ(Sqrat::ClassType<Counted>::GetInstance(v, -1), nullptr);
  EXPECT_EQ(lastLog(), "wrong type (Counted expected, got instance)");
  sq_pushinteger(v, 3);
  EXPECT_EQ(Sqrat::ClassType<Counted>::GetInstance(v, -1), nullptr);
  EXPECT_EQ(Sqrat::ClassType<Counted>::GetInstance(v, -1, true), nullptr);
  sq_pushnull(v);
  size_t lines = sqrat_test::logLines.size();
  EXPECT_EQ(Sqrat::ClassType<Counted>::GetInstance(v, -1, true), nullptr);
  EXPECT_EQ(sqrat_test::logLines.size(), lines); // null allowed: silent
  sq_pop(v, 3);
}

TEST_F(SqratClassCounts, DetachedObjectsRaiseTheTypeError)
{
  Counted *heap = new Counted;
  Sqrat::ClassType<Counted>::PushNativeInstance(v, heap);
  Sqrat::Object held = pop_handle(v);
  Sqrat::RootTable(v).SetValue("b", held);
  // Has to come before the delete: it cuts the instance from the address, which would otherwise be
  // left dangling in script.
  Sqrat::ClassType<Counted>::DetachNativeInstance(v, heap);
  delete heap;
  EXPECT_FALSE(run("b.get()"));
  // The instance still has its class, so the message names Counted on both sides; what it lacks is
  // the object.
  EXPECT_EQ(err, "wrong type (Counted expected, got Counted)");
  EXPECT_FALSE(run("b.value"));
  ASSERT_TRUE(run("println(same(b))")) << err; // a pointer argument of a detached instance passes null
  EXPECT_EQ(sqrat_test::out, "null\n");
  Counted other;
  Sqrat::ClassType<Counted>::PushNativeInstance(v, &other);
  Sqrat::Object fresh = pop_handle(v);
  EXPECT_FALSE(sq_direct_is_equal(v, &fresh.GetObject(), &held.GetObject()));
}

TEST_F(SqratClassCounts, DerivedClassesAndAllocatorPolicies)
{
  Sqrat::DerivedClass<Derived, Counted> d(v, "Derived");
  d.Var("extra", &Derived::extra);
  Sqrat::RootTable(v).Bind("Derived", d);
  Sqrat::Class<Fixed, Sqrat::NoConstructor<Fixed>> fixed(v, "Fixed");
  Sqrat::Class<Unique, Sqrat::NoCopy<Unique>> unique(v, "Unique");
  Sqrat::RootTable(v).Bind("Fixed", fixed).Bind("Unique", unique);
  // Unlike a script subclass, a class bound through DerivedClass is accepted by same, and the
  // pointer it receives is not null.
  ASSERT_TRUE(run("local x = Derived()\nx.set(2)\nx.value = 3\nprintln(x.get(), x.extra, typeof x, same(x) == null)"))
      << err;
  EXPECT_EQ(sqrat_test::out, "3 7 Derived false\n");
  EXPECT_FALSE(run("Counted().extra"));
  EXPECT_EQ(Counted::live(), 0);

  EXPECT_FALSE(run("Fixed()"));
  EXPECT_EQ(err, "Construction of Fixed is not allowed");
  Unique u;
  Sqrat::ClassType<Unique>::PushNativeInstance(v, &u);
  Sqrat::RootTable(v).SetValue("u", pop_handle(v));
  EXPECT_FALSE(run("clone u"));
  EXPECT_EQ(err, "Cloning of Unique is not allowed");
  ASSERT_TRUE(run("local n = Unique()\nprintln(typeof n)")) << err;
}

TEST(SqratClassDeath, ClassOfAnotherVmIsFatal)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against the child's standard error, which is why the debug console is
  // pointed there. Nothing in the child has bound Fixed in the new VM, so pushing a copy finds no
  // class.
  EXPECT_DEATH(
      {
        set_debug_console_handle(stderr);
        HSQUIRRELVM v = sq_open(1024);
        Sqrat::ClassType<Fixed>::PushInstanceCopy(v, Fixed());
      },
      "Class/typename was not bound");
}
