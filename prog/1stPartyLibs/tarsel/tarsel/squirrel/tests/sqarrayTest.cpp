// Arrays (growth, shrink, insertion, removal, extension, equality) and user data.
#include "vmTestSupport.h"

#include <gtest/gtest.h>

namespace
{
SQObjectPtr arr(VmFamily &f, SQInteger n)
{
  return SQObjectPtr(SQArray::Create(f.ss, n));
}
// Reads each element as an integer without checking its type, so it fits arrays that hold nothing
// but integers.
std::vector<SQInteger> ints(SQArray *a)
{
  std::vector<SQInteger> r;
  for (SQObjectPtr &o : a->_values) r.push_back(_integer(o));
  return r;
}
} // namespace

TEST(SqArray, GrowthAndShrinkRules)
{
  VmFamily f;
  SQObjectPtr a = arr(f, 0);
  SQArray *p = _array(a);
  EXPECT_EQ(p->_values._vals, nullptr) << "no storage for an empty array";
  std::vector<uint32_t> caps;
  for (SQInteger i = 0; i < 9; i++)
  {
    p->Append(SQObjectPtr(i));
    caps.push_back(p->_values.capacity());
  }
  // The first append allocates 4 slots, the fifth doubles them to 8 and the ninth to 16; the
  // appends in between reuse spare slots.
  EXPECT_EQ(caps, (std::vector<uint32_t>{4, 4, 4, 4, 8, 8, 8, 8, 16}));
  // An array created with a size gets exactly that many slots: 7 is not rounded up to 8.
  EXPECT_EQ(_array(arr(f, 7))->_values.capacity(), 7u);

  // Removing from capacity 32 shrinks it to fit once 8 elements are left.
  p->Resize(32);
  EXPECT_EQ(p->_values.capacity(), 32u);
  while (p->Size() > 9) p->Remove(0);
  // With 9 elements left the 32 slots stay; the next removal leaves 8, a quarter of 32, and that
  // one reallocates.
  EXPECT_EQ(p->_values.capacity(), 32u);
  p->Remove(0);
  EXPECT_EQ(p->Size(), 8);
  EXPECT_EQ(p->_values.capacity(), 8u);

  // Four elements or fewer keep their capacity.
  SQObjectPtr b = arr(f, 0);
  _array(b)->Resize(40);
  // Four elements are a tenth of 40 slots, a smaller share than the quarter that shrank the first
  // array, so it is the small-size exception that keeps the storage here.
  _array(b)->Resize(4);
  EXPECT_EQ(_array(b)->_values.capacity(), 40u);
  _array(b)->Pop();
  EXPECT_EQ(_array(b)->_values.capacity(), 40u);

  // Insertion into a full array grows it by one, not by doubling.
  SQObjectPtr c = arr(f, 3);
  // Three elements fill the array, so the insertion needs a fourth slot; doubling would have given
  // 6.
  _array(c)->Insert(1, SQObjectPtr(SQInteger(5)));
  EXPECT_EQ(_array(c)->_values.capacity(), 4u);
}

TEST(SqArray, IndexChecks)
{
  VmFamily f;
  SQObjectPtr a = arr(f, 0);
  SQArray *p = _array(a);
  for (SQInteger i = 0; i < 3; i++) p->Append(SQObjectPtr(i));
  // Insert accepts an index equal to the size, which appends. With 4 elements afterwards, 4 would
  // still be valid and 5 is the first index refused.
  EXPECT_TRUE(p->Insert(3, SQObjectPtr(SQInteger(9))));
  EXPECT_EQ(ints(p), (std::vector<SQInteger>{0, 1, 2, 9}));
  EXPECT_FALSE(p->Insert(5, SQObjectPtr(SQInteger(9))));
  EXPECT_FALSE(p->Insert(-1, SQObjectPtr(SQInteger(9))));
  EXPECT_TRUE(p->Insert(0, SQObjectPtr(SQInteger(7))));
  EXPECT_EQ(ints(p), (std::vector<SQInteger>{7, 0, 1, 2, 9}));
  // Remove needs an existing element, so with 5 elements index 5 is refused, although Insert would
  // take it.
  EXPECT_FALSE(p->Remove(5));
  EXPECT_FALSE(p->Remove(-1));
  EXPECT_TRUE(p->Remove(2));
  EXPECT_EQ(ints(p), (std::vector<SQInteger>{7, 0, 2, 9}));
  SQObjectPtr v;
  EXPECT_FALSE(p->Get(4, v));
  EXPECT_FALSE(p->Set(-1, v));
  EXPECT_TRUE(p->Set(3, SQObjectPtr(SQInteger(8))));
  EXPECT_EQ(_integer(p->Top()), 8);
}

TEST(SqArray, ExtendingWithItselfCopiesTheOldElementsOnce)
{
  VmFamily f;
  SQObjectPtr a = arr(f, 0);
  for (SQInteger i = 1; i <= 3; i++) _array(a)->Append(SQObjectPtr(i));
  // Three elements sit in 4 slots, so adding three more must reallocate while the source is the
  // same array. The copy therefore has to stop at the old size and must not read through a pointer
  // to the old storage.
  _array(a)->Extend(_array(a));
  EXPECT_EQ(ints(_array(a)), (std::vector<SQInteger>{1, 2, 3, 1, 2, 3}));
}

TEST(SqArray, WeakElementsAndEquality)
{
  VmFamily f;
  SQObjectPtr a = arr(f, 1), t = f.table();
  // The slot holds a weak reference, which does not keep the table alive; Get resolves it and
  // hands out the table itself.
  _array(a)->Set(0, SQObjectPtr(_table(t)->GetWeakRef(f.ss->_allocctx, OT_TABLE, 0)));
  SQObjectPtr v;
  ASSERT_TRUE(_array(a)->Get(0, v));
  EXPECT_EQ(_table(v), _table(t));
  // Get gave v a strong reference, so both t and v must let go before the table dies. The slot
  // still exists afterwards: Get succeeds and yields null.
  t.Null();
  v.Null();
  ASSERT_TRUE(_array(a)->Get(0, v));
  EXPECT_TRUE(sq_isnull(v));

  SQObjectPtr s = f.str("same"), x = arr(f, 0), y = arr(f, 0);
  EXPECT_TRUE(_array(x)->IsBinaryEqual(_array(y)));
  _array(x)->Append(s);
  _array(y)->Append(s);
  EXPECT_TRUE(_array(x)->IsBinaryEqual(_array(y)));
  _array(x)->Append(SQObjectPtr(SQInteger(1)));
  // Integer 1 and float 1.0 are equal as numbers but differ in type, and the binary comparison
  // tells them apart.
  _array(y)->Append(SQObjectPtr(SQFloat(1.0f)));
  EXPECT_FALSE(_array(x)->IsBinaryEqual(_array(y)));
  _array(y)->Pop();
  // Type and value now match, so the frozen flag on the reference is the one remaining difference.
  _array(y)->Append(sq_frozen(SQObjectPtr(SQInteger(1))));
  EXPECT_FALSE(_array(x)->IsBinaryEqual(_array(y))) << "flags count";
}

TEST(SqArray, FinalizeDropsElementsKeepsStorage)
{
  VmFamily f;
  SQObjectPtr a = arr(f, 0), t = f.table();
  _array(a)->Append(t);
  // The array now contains itself, a cycle that reference counting alone cannot free. Finalize
  // breaks it, leaving one reference each for t and a: the local handles.
  _array(a)->Append(a);
  uint32_t cap = _array(a)->_values.capacity();
  _array(a)->Finalize();
  EXPECT_EQ(_array(a)->Size(), 0);
  EXPECT_EQ(_array(a)->_values.capacity(), cap);
  EXPECT_EQ(refcount(t), 1u);
  EXPECT_EQ(refcount(a), 1u);
}

namespace
{
// Global because the hook is a plain function pointer; a test that uses it clears the list first.
std::vector<std::pair<SQUserPointer, SQInteger>> hook_calls;
SQInteger record_hook(SQUserPointer p, SQInteger size)
{
  hook_calls.push_back({p, size});
  return 0;
}
} // namespace

TEST(SqUserData, StoredSizeAlignmentAndHook)
{
  VmFamily f;
  hook_calls.clear();
  SQUserData *ud = SQUserData::Create(f.ss, 10);
  SQObjectPtr h(ud);
  // The stored size is 8 more than the 10 bytes requested, and the hook later receives this larger
  // value.
  EXPECT_EQ(ud->_size, 18);
  EXPECT_EQ(uintptr_t(ud->Data()) % 8, 0u);
  EXPECT_GE((char *)ud->Data(), (char *)(ud + 1));
  memset(ud->Data(), 0xAB, 10);
  ud->_hook = &record_hook;
  SQObjectPtr d = f.table();
  ud->SetDelegate(_table(d));
  // Taken before the release, since ud dangles once h lets go. Afterwards the address is compared
  // but not dereferenced.
  SQUserPointer data = ud->Data();
  // h holds the sole reference, so this destroys the user data, which runs the hook and releases
  // the delegate.
  h.Null();
  EXPECT_EQ(hook_calls, (std::vector<std::pair<SQUserPointer, SQInteger>>{{data, 18}}));
  EXPECT_EQ(refcount(d), 1u) << "the delegate is dropped";
}
