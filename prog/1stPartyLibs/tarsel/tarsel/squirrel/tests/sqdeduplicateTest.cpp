// The deduplicating shrinker: sharing of equal plain containers, freezing, cycles, limits and trimming.
#include "vmTestSupport.h"

#include <sqbaselib.h>

#include <gtest/gtest.h>

#include <utility>

namespace
{
struct Dedup : ::testing::Test
{
  // Temporaries are moved in, so the new containers hold the only references to them.
  template <class... T> SQObjectPtr arr(T &&...items) const
  {
    SQArray *a = SQArray::Create(f.ss, 0);
    (a->Append(SQObjectPtr(std::forward<T>(items))), ...);
    return SQObjectPtr(a);
  }
  SQObjectPtr tbl(const char *key, SQObjectPtr &&val) const
  {
    SQObjectPtr t = f.table();
    _table(t)->NewSlot(f.str(key), val);
    val.Null();
    return t;
  }
  // Deduplicates o (consumed: the stack then holds the only outside reference) and returns the result.
  SQObjectPtr dedup(SQObjectPtr &&o) const
  {
    sq_settop(f.v, 0);
    f.v->Push(std::move(o));
    EXPECT_EQ(sq_deduplicate_object(f.v, 1), 0);
    SQObjectPtr out = f.v->Top();
    sq_settop(f.v, 0);
    return out;
  }
  static const SQObjectPtr &at(const SQObjectPtr &a, uint32_t i) { return _array(a)->_values[i]; }
  static SQObjectPtr slot(const VmFamily &f, const SQObjectPtr &t, const char *k)
  {
    SQObjectPtr v;
    _table(t)->Get(f.str(k), v);
    return v;
  }

  VmFamily f;
};

SQObjectPtr i(SQInteger n)
{
  return SQObjectPtr(n);
}
} // namespace

TEST_F(Dedup, EqualSmallArraysShareOneFrozenInstance)
{
  SQObjectPtr a = dedup(arr(arr(i(1), f.str("a")), arr(i(1), f.str("a")), arr(i(1), f.str("a"))));
  EXPECT_EQ(a._flags & SQOBJ_FLAG_IMMUTABLE, 1u);
  EXPECT_EQ(_array(at(a, 0)), _array(at(a, 1)));
  EXPECT_EQ(_array(at(a, 0)), _array(at(a, 2)));
  for (uint32_t k = 0; k < 3; k++) EXPECT_EQ(at(a, k)._flags & SQOBJ_FLAG_IMMUTABLE, 1u);
}

TEST_F(Dedup, TablesShareOnlyWithPlainValues)
{
  SQObjectPtr a = dedup(arr(tbl("x", i(1)), tbl("x", i(1)), tbl("x", arr(i(1))), tbl("x", arr(i(1))), arr(i(1))));
  EXPECT_EQ(_table(at(a, 0)), _table(at(a, 1)));
  EXPECT_NE(_table(at(a, 2)), _table(at(a, 3)));
  SQObjectPtr inner2 = slot(f, at(a, 2), "x"), inner3 = slot(f, at(a, 3), "x");
  EXPECT_EQ(_array(inner2), _array(inner3));
  EXPECT_EQ(_array(inner2), _array(at(a, 4)));
  EXPECT_EQ(_table(at(a, 2))->_Get(f.str("x"))->val._flags & SQOBJ_FLAG_IMMUTABLE, 1u);
}

TEST_F(Dedup, DifferentContentsStayApart)
{
  // An integer and a float of equal value, and arrays above twenty elements, are never merged.
  SQObjectPtr big1 = arr(), big2 = arr();
  for (int k = 0; k < 21; k++)
  {
    _array(big1)->Append(arr(i(7)));
    _array(big2)->Append(arr(i(7)));
  }
  SQObjectPtr a = dedup(arr(arr(i(1)), arr(SQObjectPtr(SQFloat(1.0f))), std::move(big1), std::move(big2)));
  EXPECT_NE(_array(at(a, 0)), _array(at(a, 1)));
  EXPECT_NE(_array(at(a, 2)), _array(at(a, 3)));
  EXPECT_EQ(_array(at(at(a, 2), 0)), _array(at(at(a, 3), 20)));
}

TEST_F(Dedup, SelfContainingTableIsWalkedOnce)
{
  SQObjectPtr t = tbl("n", i(1));
  _table(t)->NewSlot(f.str("self"), t);
  SQTable *raw = _table(t);
  SQObjectPtr out = dedup(std::move(t));
  EXPECT_EQ(_table(out), raw);
  EXPECT_EQ(raw->_Get(f.str("self"))->val._flags & SQOBJ_FLAG_IMMUTABLE, 1u);
  raw->NewSlot(f.str("self"), SQObjectPtr()); // break the cycle
}

TEST_F(Dedup, ContainerHeldElsewhereIsNeverShared)
{
  // held can still be changed through the outside reference, so no other position may come to point at it.
  SQObjectPtr held = arr(i(5));
  SQObjectPtr a = dedup(arr(held, arr(i(5)), arr(i(5))));
  EXPECT_EQ(_array(at(a, 0)), _array(held));
  EXPECT_NE(_array(at(a, 1)), _array(held));
  EXPECT_EQ(_array(at(a, 1)), _array(at(a, 2)));
  EXPECT_EQ(held._flags & SQOBJ_FLAG_IMMUTABLE, 0u);
  EXPECT_TRUE(_array(held)->Set(0, i(6)));
  EXPECT_EQ(_integer(at(at(a, 1), 0)), 5);
}

TEST_F(Dedup, TrimsMostlyEmptyArraysAndLeavesOtherValues)
{
  SQObjectPtr big = arr();
  for (int k = 0; k < 6; k++) _array(big)->Append(i(k));
  _array(big)->_values.reserve(40);
  ASSERT_EQ(_array(big)->_values.capacity(), 40u);
  SQObjectPtr kept = big;
  dedup(std::move(big));
  EXPECT_EQ(_array(kept)->_values.capacity(), 6u);

  sq_settop(f.v, 0);
  sq_pushinteger(f.v, 3);
  EXPECT_EQ(sq_deduplicate_object(f.v, 1), 0);
  EXPECT_EQ(f.v->Top()._flags, 0u);
  sq_settop(f.v, 0);
}
