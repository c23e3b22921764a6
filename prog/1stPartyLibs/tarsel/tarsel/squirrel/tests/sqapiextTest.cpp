// Fast accessors on value handles: function information, numeric array reads, lookup and deep equality.
#include "vmTestSupport.h"

#include <gtest/gtest.h>

#include <climits>

namespace
{
SQInteger nop(HSQUIRRELVM)
{
  return 0;
}

SQObjectPtr array_of(VmFamily &f, std::vector<SQObjectPtr> vals)
{
  SQObjectPtr a(SQArray::Create(f.ss, 0));
  for (SQObjectPtr &o : vals) _array(a)->Append(o);
  return a;
}

// Key i holds 3 * i, so two calls with the same n give separate tables with equal contents.
SQObjectPtr table_of_ints(VmFamily &f, int n)
{
  SQObjectPtr t = f.table();
  for (int i = 0; i < n; i++) _table(t)->NewSlot(SQObjectPtr(SQInteger(i)), SQObjectPtr(SQInteger(i * 3)));
  return t;
}

SQObjectPtr I(SQInteger i)
{
  return SQObjectPtr(i);
}

SQObjectPtr F(float x)
{
  return SQObjectPtr(x);
}
} // namespace

TEST(SqExtApi, DeepEqualityVectors)
{
  VmFamily f;
  SQObjectPtr a = array_of(f, {I(1), f.str("a"), F(2.5f)}), b = array_of(f, {I(1), f.str("a"), F(2.5f)});
  // The inner arrays are separate objects with equal contents. Sharing one would let identity
  // settle the comparison before the depth limit mattered.
  SQObjectPtr inner1 = array_of(f, {I(1)}), inner2 = array_of(f, {I(1)});
  SQObjectPtr n1 = array_of(f, {inner1}), n2 = array_of(f, {inner2});
  SQObjectPtr t1024a = table_of_ints(f, 1024), t1024b = table_of_ints(f, 1024);
  SQObjectPtr t1025a = table_of_ints(f, 1025), t1025b = table_of_ints(f, 1025);
  // This is another handle to the same table, with the frozen mark on the handle. It must compare
  // equal even at depth 0.
  SQObjectPtr frozen = sq_frozen(t1024a);
  // Depth is the number of container levels that may be opened. With n1 and n2, depth 1 opens the
  // outer arrays and has nothing left for the inner ones, while depth 2 reaches the integers.
  // Tables of 1024 keys are compared, but at 1025 the answer is false whatever the contents.
  struct Case
  {
    const char *what;
    SQObjectPtr x, y;
    int depth;
    bool equal;
  } cases[] = {
      {"equal arrays, depth 1", a, b, 1, true},
      {"equal arrays, depth 0", a, b, 0, false},
      {"nested arrays, depth 1", n1, n2, 1, false},
      {"nested arrays, depth 2", n1, n2, 2, true},
      {"1024-key tables", t1024a, t1024b, 1, true},
      {"1025-key tables", t1025a, t1025b, 5, false},
      {"frozen and plain handle", frozen, t1024a, 0, true},
      {"integer and float", I(2), F(2.0f), 0, true},
      {"zero and negative zero", F(0.0f), F(-0.0f), 3, false},
      {"different integers", I(1), I(2), 3, false},
      {"integer and string", I(1), f.str("1"), 3, false},
      {"empty arrays", array_of(f, {}), array_of(f, {}), 1, true},
      {"arrays of different sizes", array_of(f, {I(1)}), array_of(f, {I(1), I(2)}), 3, false},
  };
  for (const Case &c : cases) EXPECT_EQ(sq_fast_equal_by_value_deep(&c.x, &c.y, c.depth), c.equal) << c.what;

  // A table value that differs, and a key the second table lacks.
  SQObjectPtr t2 = table_of_ints(f, 3), t3 = table_of_ints(f, 3);
  _table(t3)->Set(I(1), I(100));
  EXPECT_FALSE(sq_fast_equal_by_value_deep(&t2, &t3, 1));
  SQObjectPtr t4 = table_of_ints(f, 2);
  // Both tables have three entries, and the value 6 is also what t2 holds under key 2. Just the
  // key differs, 7 against 2, so neither a size check nor the values alone could tell them apart.
  _table(t4)->NewSlot(I(7), I(6));
  EXPECT_FALSE(sq_fast_equal_by_value_deep(&t2, &t4, 1));
}

TEST(SqExtApi, ArrayReadsAndTheirRangeChecks)
{
  VmFamily f;
  SQObjectPtr arr = array_of(f, {I(1), F(-2.7f), SQObjectPtr(true), f.str("s"), I(5)});
  // The filler shows which elements were written.
  float out[5] = {9, 9, 9, 9, 9};
  // Three elements are read from index 2: true becomes 1, the string becomes 0 and the integer 5
  // becomes 5. The fourth output keeps its filler.
  ASSERT_EQ(sq_ext_get_array_floats(arr, 2, 3, out), SQ_OK);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_EQ(out[2], 5.0f);
  EXPECT_EQ(out[3], 9.0f);
  float untouched[5] = {9, 9, 9, 9, 9};
  // Past the end, a negative start, and a sum that wraps in 32 bits.
  for (auto [start, count] : {std::pair{2, 4}, {-1, 1}, {1, INT_MAX}, {INT_MAX, INT_MAX}})
  {
    // The array has five elements, so start 2 with count 4 would end at 6. For start 1 with count
    // INT_MAX, a plain int sum would overflow and could slip past a simple comparison with the
    // size.
    EXPECT_EQ(sq_ext_get_array_floats(arr, start, count, untouched), SQ_ERROR) << start << " " << count;
    EXPECT_EQ(untouched[0], 9.0f);
  }
  EXPECT_EQ(sq_ext_get_array_floats(arr, 0, 0, untouched), SQ_OK);
  // A null output is refused when there is something to write.
  EXPECT_EQ(sq_ext_get_array_floats(arr, 0, 1, nullptr), SQ_ERROR);
  EXPECT_EQ(sq_ext_get_array_floats(I(1), 0, 1, out), SQ_ERROR);

  // Conversion to an integer cuts towards zero, so -2.7 gives -2 and not -3. Elements that are not
  // numeric and indexes out of range give the default.
  EXPECT_EQ(sq_ext_get_array_int(arr, 1, 42), -2);
  EXPECT_EQ(sq_ext_get_array_int(arr, 3, 42), 42);
  EXPECT_EQ(sq_ext_get_array_int(arr, 2, 42), 1);
  EXPECT_EQ(sq_ext_get_array_int(arr, 5, 42), 42);
  EXPECT_EQ(sq_ext_get_array_int(arr, -1, 42), 42);
  EXPECT_EQ(sq_ext_get_array_float(arr, 0, 0.5f), 1.0f);
  EXPECT_EQ(sq_ext_get_array_float(arr, 1, 0.5f), -2.7f);
  EXPECT_EQ(sq_ext_get_array_float(arr, 3, 0.5f), 0.5f);
}

TEST(SqExtApi, FunctionInfoLookupTruthAndUserData)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  SQObjectPtr nc(SQNativeClosure::Create(f.ss, nop, 0));
  SQFunctionInfo fi{};
  ASSERT_EQ(sq_ext_getfuncinfo(nc, &fi), SQ_OK);
  EXPECT_EQ(fi.funcid, reinterpret_cast<SQUserPointer>(&nop));
  // An unnamed native function still gets printable texts, and line -1 marks that it has no source
  // position.
  EXPECT_STREQ(fi.name, "unknown");
  EXPECT_STREQ(fi.source, "native");
  EXPECT_EQ(fi.line, -1);
  EXPECT_EQ(sq_ext_getfuncinfo(nc, nullptr), SQ_ERROR);
  EXPECT_EQ(sq_ext_getfuncinfo(I(1), &fi), SQ_ERROR);

  SQObjectPtr t = table_of_ints(f, 2);
  HSQOBJECT out;
  SQObjectPtr k1 = I(1), k9 = I(9);
  ASSERT_EQ(sq_direct_get(v, &t, &k1, &out, true), SQ_OK);
  EXPECT_EQ(_integer(out), 3);
  // The marker shows that a missing key is reported through the return code alone, leaving the
  // last error as it was.
  v->_lasterror = f.str("before");
  EXPECT_EQ(sq_direct_get(v, &t, &k9, &out, false), SQ_ERROR);
  EXPECT_STREQ(_stringval(v->_lasterror), "before");

  // Null, false and zero of either numeric type count as false.
  for (auto [val, truth] : {std::pair{SQObjectPtr(), false},
                            {I(0), false},
                            {F(0.0f), false},
                            {SQObjectPtr(false), false},
                            {I(2), true},
                            {t, true}})
    EXPECT_EQ(sq_direct_tobool(&val), truth);
  SQInteger res = 0;
  SQObjectPtr one = I(1), two = F(2.0f);
  ASSERT_TRUE(sq_direct_cmp(v, &one, &two, &res));
  EXPECT_LT(res, 0);
  // An integer and a table have no order, so the call itself fails and the result must not be
  // read.
  EXPECT_FALSE(sq_direct_cmp(v, &one, &t, &res));
  SQObjectPtr one_f = F(1.0f);
  EXPECT_TRUE(sq_direct_is_equal(v, &one, &one_f));

  SQObjectPtr ud(SQUserData::Create(f.ss, 8));
  int tag;
  // The tag is set directly in the object, so the read below is tested apart from the tag setter.
  _userdata(ud)->_typetag = &tag;
  SQUserPointer p = nullptr, gottag = nullptr;
  ASSERT_EQ(sq_direct_getuserdata(&ud, &p, &gottag), SQ_OK);
  EXPECT_EQ(p, _userdata(ud)->Data());
  EXPECT_EQ(gottag, &tag);
  // The tag output may be null, but a table is still refused.
  EXPECT_EQ(sq_direct_getuserdata(&t, &p, nullptr), SQ_ERROR);
}
