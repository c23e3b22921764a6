// The shared state: its contents after set-up, type masks, the scratch pad, host references, the collector and
// a leak-free teardown with cycles left over.
#include "vmTestSupport.h"

#include <gtest/gtest.h>

#include <set>

// The expected values hold for a family that has just been set up, so every test in the file
// starts from a VmFamily of its own.
TEST(SqSharedState, ContentsAfterInit)
{
  VmFamily f;
  SQSharedState *ss = f.ss;
  EXPECT_EQ(ss->GetMetaMethodIdxByName(f.str("_add")), 0);
  EXPECT_EQ(ss->GetMetaMethodIdxByName(f.str("_tostring")), 15);
  EXPECT_EQ(ss->GetMetaMethodIdxByName(f.str("_lock")), 16);
  // A name outside the metamethod list gives -1, and so does a key that is not a string: the
  // integer 0 must not pass for index 0.
  EXPECT_EQ(ss->GetMetaMethodIdxByName(f.str("constructor")), -1);
  EXPECT_EQ(ss->GetMetaMethodIdxByName(SQObjectPtr(SQInteger(0))), -1);
  // Node counts are powers of two, so 17 names take 32 nodes.
  EXPECT_EQ(_table(ss->_metamethodindex)->AllocatedNodes(), 32);
  ASSERT_EQ(ss->_metamethodnames.size(), 17u);
  EXPECT_STREQ(_stringval(ss->_metamethodnames[MT_NEWSLOT]), "_newslot");
  ASSERT_EQ(ss->_typenames.size(), 15u);
  EXPECT_STREQ(_stringval(ss->_typenames[8]), "userpointer");
  EXPECT_STREQ(_stringval(ss->_constructorname), "constructor");
  EXPECT_EQ(ss->_langfeatures, 0x14u);
  EXPECT_EQ(ss->_compileoptions, 0u);

  SQObjectPtr v;
  ASSERT_TRUE(_table(ss->_consts)->Get(f.str("SQOBJ_FLAG_IMMUTABLE"), v));
  EXPECT_EQ(_integer(v), 1);
  EXPECT_EQ(_table(ss->_registry)->CountUsed(), 0);
  // The documentation table holds the declarations of the sixteen base functions.
  EXPECT_EQ(_table(ss->_docstrings)->CountUsed(), 16);

  // Each slot points into the shared state of f and is paired with the type tag that its class has
  // to carry in _builtintype.
  const struct
  {
    SQObjectPtr *slot;
    SQObjectType type;
  } classes[] = {{&ss->_null_default_delegate, OT_NULL},           {&ss->_integer_default_delegate, OT_INTEGER},
                 {&ss->_float_default_delegate, OT_FLOAT},         {&ss->_bool_default_delegate, OT_BOOL},
                 {&ss->_string_default_delegate, OT_STRING},       {&ss->_array_default_delegate, OT_ARRAY},
                 {&ss->_table_default_delegate, OT_TABLE},         {&ss->_closure_default_delegate, OT_CLOSURE},
                 {&ss->_generator_default_delegate, OT_GENERATOR}, {&ss->_thread_default_delegate, OT_THREAD},
                 {&ss->_class_default_delegate, OT_CLASS},         {&ss->_instance_default_delegate, OT_INSTANCE},
                 {&ss->_weakref_default_delegate, OT_WEAKREF},     {&ss->_userdata_default_delegate, OT_USERDATA}};
  std::set<uint64_t> stamps;
  for (const auto &c : classes)
  {
    ASSERT_EQ(sq_type(*c.slot), OT_CLASS);
    SQClass *k = _class(*c.slot);
    EXPECT_TRUE(k->_isbuiltin);
    EXPECT_EQ(k->_builtintype, uint32_t(c.type));
    // Built-in classes are locked with stamps of the family's counter too.
    EXPECT_NE(k->_lockedTypeId, 0u);
    // Fourteen distinct stamps that are non-zero and at most 14 can only be the numbers 1 to 14,
    // so the check does not depend on the order in which the classes were locked.
    EXPECT_LE(k->_lockedTypeId, 14u);
    stamps.insert(k->_lockedTypeId);
  }
  EXPECT_EQ(stamps.size(), 14u);
}

// A mask compiles to one entry per argument. Blanks are skipped, a bar merges its neighbours into
// one entry by OR, and a dot becomes -1: "t|y|x" joins three bits to 0xC020, while "s n  n" gives
// three entries.
TEST(SqSharedState, CompileTypemask)
{
  const struct
  {
    const char *mask;
    bool ok;
    // Given for failing masks too, because entries finished before the bad character stay in the
    // vector: "iz" leaves 0x2 behind, while "s|" leaves nothing, its entry still being open.
    std::vector<SQInteger> entries;
  } cases[] = {
      {"s n  n", true, {0x10, 0x6, 0x6}},
      {"t|y|x", true, {0xC020}},
      {".", true, {-1}},
      {"", true, {}},
      {"oifbsauc", true, {0x1, 0x2, 0x4, 0x8, 0x10, 0x40, 0x80, 0x300}},
      {"gpvr", true, {0x400, 0x800, 0x1000, 0x10000}},
      {". i", true, {-1, 0x2}},
      {".|s", false, {-1}},
      {"s|", false, {}},
      {"iz", false, {0x2}},
      {"|s", false, {}},
  };
  VmFamily f;
  for (const auto &c : cases)
  {
    sqvector<SQInteger> res(f.ss->_allocctx);
    EXPECT_EQ(CompileTypemask(res, c.mask), c.ok) << c.mask;
    EXPECT_EQ(std::vector<SQInteger>(res.begin(), res.end()), c.entries) << c.mask;
  }
}

// A request beyond the current size allocates half as much again, as 100 gives 150 and 76 gives
// 114. A request tiny against the pad halves it: 150 is over 37 times 4 and drops to 75, but 75 is
// only 25 times 3 and stays.
TEST(SqSharedState, ScratchPadGrowsWithSlackAndShrinksWhenFarTooBig)
{
  VmFamily f;
  SQSharedState *ss = f.ss;
  ASSERT_EQ(ss->_scratchpadsize, 0);
  EXPECT_EQ(ss->GetScratchPad(0), nullptr);
  const struct
  {
    // The rows depend on their order, since each size follows from the one the row before left
    // behind.
    SQInteger ask, size;
  } steps[] = {{100, 150}, {4, 75}, {3, 75}, {0, 75}, {-5, 75}, {75, 75}, {76, 114}, {200, 300}};
  for (const auto &s : steps)
  {
    SQChar *before = ss->_scratchpad;
    SQChar *p = ss->GetScratchPad(s.ask);
    EXPECT_EQ(ss->_scratchpadsize, s.size) << s.ask;
    // A request of zero or less returns the current pad untouched, so the pointer must not have
    // moved.
    EXPECT_TRUE(s.ask > 0 || p == before) << s.ask;
  }
  // Content survives a reallocation up to the smaller size.
  memcpy(ss->GetScratchPad(10), "keep", 5);
  // The five bytes copied include the terminator, which lets the text be compared as a C string
  // after the pad has grown for 1000.
  EXPECT_STREQ(ss->GetScratchPad(1000), "keep");
}

// Host references are counted in a table of their own, apart from an object's ordinary reference
// count. Release returns true only when it drops the last host reference, which also removes the
// node and the ordinary reference it held.
TEST(SqRefTable, CountsGrowthAndRelease)
{
  VmFamily f;
  // Collects the assertion that the last Release of t raises in builds without NDEBUG.
  AssertRecorder rec;
  RefTable &rt = f.ss->_hostrefs;
  SQObjectPtr t = f.table();
  rt.AddRef(t);
  rt.AddRef(t);
  EXPECT_EQ(rt.GetRefCount(t), 2u);
  EXPECT_EQ(refcount(t), 2u) << "the node holds one ordinary reference";
  EXPECT_FALSE(rt.Release(t));
  EXPECT_EQ(rt.GetRefCount(t), 1u);
  EXPECT_TRUE(rt.Release(t));
  EXPECT_EQ(rt.GetRefCount(t), 0u);
  EXPECT_EQ(refcount(t), 1u);
  EXPECT_FALSE(rt.Release(t)) << "never added";
#ifndef NDEBUG
  EXPECT_EQ(rec.conds.size(), 1u);
#endif

  // The fifth distinct object doubles 4 slots to 8; earlier counts survive.
  std::vector<SQObjectPtr> objs;
  for (int i = 0; i < 9; i++) objs.push_back(f.str(("held " + std::to_string(i)).c_str()));
  std::vector<SQUnsignedInteger> slots;
  for (int i = 0; i < 9; i++)
  {
    // Object i gets i + 1 references, so no two counts are alike and a count that a rehash moved
    // to the wrong object would show.
    for (int r = 0; r <= i; r++) rt.AddRef(objs[size_t(i)]);
    slots.push_back(rt._numofslots);
  }
  // Repeated references take no new slots: after four objects 10 references have been added and
  // there are still 4 slots. The ninth object doubles 8 to 16.
  EXPECT_EQ(slots, (std::vector<SQUnsignedInteger>{4, 4, 4, 4, 8, 8, 8, 8, 16}));
  for (int i = 0; i < 9; i++) EXPECT_EQ(rt.GetRefCount(objs[size_t(i)]), SQUnsignedInteger(i + 1));
  for (int i = 0; i < 9; i++)
    for (int r = 0; r <= i; r++) EXPECT_EQ(rt.Release(objs[size_t(i)]), r == i);
  EXPECT_EQ(rt._numused, 0u);
  EXPECT_EQ(rt._numofslots, 16u) << "the table never shrinks";
}

TEST(SqCollector, HostReferencesAreRootsAndCyclesAreFound)
{
  VmFamily f;
  // Held only by a host reference: survives, then goes with the last release.
  SQObjectPtr held = f.table();
  // A weak reference watches the table without keeping it alive, and its target reads as null once
  // the table is gone.
  SQObjectPtr weak(_table(held)->GetWeakRef(f.ss->_allocctx, OT_TABLE, 0));
  f.ss->_hostrefs.AddRef(held);
  held.Null();
  EXPECT_EQ(sq_collectgarbage(f.v), 0);
  ASSERT_EQ(sq_type(_realval(weak)), OT_TABLE);
  // A plain SQObject takes no reference. An SQObjectPtr here would keep the table alive past the
  // release that has to free it.
  SQObject h = _realval(weak);
  f.ss->_hostrefs.Release(h);
  EXPECT_TRUE(sq_isnull(_realval(weak)));

  // A table that contains itself.
  SQObjectPtr self = f.table(), key = f.str("me");
  // The slot holds a reference to its own table, so the count stays at one after self is nulled
  // and only the collector can free it.
  _table(self)->NewSlot(key, self);
  SQObjectPtr selfweak(_table(self)->GetWeakRef(f.ss->_allocctx, OT_TABLE, 0));
  self.Null();
  EXPECT_EQ(sq_collectgarbage(f.v), 1);
  EXPECT_TRUE(sq_isnull(_realval(selfweak)));
  // Survivors must leave a collection unmarked, or the next one would take them for already
  // reached.
  for (SQCollectable *c = f.ss->_gc_chain; c; c = c->_next) ASSERT_FALSE(c->IsMarked());

  // Resurrection: null with nothing unreachable, else an array of the cycle that the next collection keeps.
  SQInteger top = f.v->_top;
  EXPECT_EQ(sq_resurrectunreachable(f.v), 0);
  EXPECT_TRUE(sq_isnull(f.v->Top()));
  f.v->Pop();
  SQObjectPtr a = f.table(), b = f.table();
  _table(a)->NewSlot(key, b);
  _table(b)->NewSlot(key, a);
  SQObjectPtr aweak(_table(a)->GetWeakRef(f.ss->_allocctx, OT_TABLE, 0));
  SQObjectPtr bweak(_table(b)->GetWeakRef(f.ss->_allocctx, OT_TABLE, 0));
  a.Null();
  b.Null();
  EXPECT_EQ(sq_resurrectunreachable(f.v), 0);
  ASSERT_EQ(sq_type(f.v->Top()), OT_ARRAY);
  EXPECT_EQ(_array(f.v->Top())->Size(), 2);
  // The array is still on the stack and keeps both tables reachable, so nothing is collected.
  // After the Pop only their cycle holds them.
  EXPECT_EQ(sq_collectgarbage(f.v), 0);
  f.v->Pop();
  EXPECT_EQ(f.v->_top, top);
  // Finalizing the first frees the second, which is then not counted.
  EXPECT_EQ(sq_collectgarbage(f.v), 1);
  EXPECT_TRUE(sq_isnull(_realval(aweak)));
  EXPECT_TRUE(sq_isnull(_realval(bweak)));
}

namespace
{
// The hooks are plain functions without access to a test's locals, so their results go to these
// globals, which the test resets before it starts.
int family_releases = 0;
SQUserPointer released_ptr = nullptr;
SQInteger on_family_release(SQUserPointer p, SQInteger size)
{
  family_releases++;
  // Kept only when the size is zero, so the one comparison with &marker checks both arguments of
  // the hook.
  released_ptr = size == 0 ? p : nullptr;
  return 0;
}
int ud_hooks = 0;
SQInteger on_ud_release(SQUserPointer, SQInteger)
{
  ud_hooks++;
  return 0;
}
} // namespace

// A family closes leak-free with cycles of every kind left in it: every block comes back.
TEST(SqSharedState, TeardownFreesCyclesLeftAtClose)
{
  uint32_t before = sqmemtrace::mem_cur_ptrs;
  family_releases = ud_hooks = 0;
  int marker = 0;
  {
    // Declared before the object pointers and thus destroyed after them: they drop their
    // references first, and the family then closes with only cycles, host references and the
    // registry holding the objects.
    VmFamily f;
    sq_setsharedforeignptr(f.v, &marker);
    sq_setsharedreleasehook(f.v, &on_family_release);
    SQObjectPtr key = f.str("k");
    SQObjectPtr t1 = f.table(), t2 = f.table(), arr(SQArray::Create(f.ss, 0));
    _table(t1)->NewSlot(key, t2);
    _table(t2)->NewSlot(key, arr);
    // Closes the first cycle: t1 holds t2, t2 holds the array and the array holds t1.
    _array(arr)->Append(t1);
    _table(t1)->SetDelegate(_table(t2));
    SQObjectPtr cls(SQClass::Create(f.v, nullptr));
    _class(cls)->NewSlot(f.ss, key, t1, false);
    SQObjectPtr inst(_class(cls)->CreateInstance(f.v));
    // The instance brings its class into the cycle, since the class holds t1 as a member value.
    _table(t2)->NewSlot(f.str("inst"), inst);
    SQUserData *ud = SQUserData::Create(f.ss, 16);
    ud->_hook = &on_ud_release;
    SQObjectPtr udv(ud);
    // The user data and t1 hold each other, one through the delegate and the other through a slot.
    ud->SetDelegate(_table(t1));
    _table(t1)->NewSlot(f.str("ud"), udv);
    SQFunctionProto *proto = SQFunctionProto::Create(f.ss, 0, 1, 1, 1, 0, 1, 0, true, 0, 0, 0);
    SQObjectPtr clo(SQClosure::Create(f.ss, proto));
    // A closure that captures the table it is stored in.
    _closure(clo)->_outervalues[0] = t1;
    _table(t1)->NewSlot(f.str("fn"), clo);
    // A thread of the family in a cycle with a table in its root table.
    HSQUIRRELVM th = sq_newthread(f.v, 64);
    _table(th->_roottable)->NewSlot(f.str("thread"), f.v->Top());
    _table(t1)->NewSlot(f.str("thread"), f.v->Top());
    // sq_newthread left the thread on the stack; once popped, it lives only through the two
    // tables.
    f.v->Pop();
    // Host references and a registry entry are dropped by the teardown too.
    f.ss->_hostrefs.AddRef(t2);
    _table(f.ss->_registry)->NewSlot(key, t1);
  }
  EXPECT_EQ(family_releases, 1);
  EXPECT_EQ(released_ptr, &marker);
  EXPECT_EQ(ud_hooks, 1);
  // Compared only after the inner scope has ended, when the family itself is gone as well.
  EXPECT_EQ(sqmemtrace::mem_cur_ptrs, before);
}
