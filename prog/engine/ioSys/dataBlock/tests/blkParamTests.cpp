// Typed parameters: the nine operations of every type family, across types, int and int64 widening, conflicts,
// string storage, and the single-parameter operations.
#include "blkTestUtil.h"

#include <string>

namespace
{
// One type family: its code, two distinct values, a parameter of another type and the nine operations.
#define BLK_FAMILY(FAMILY, NAME, T, CODE, A, B)                                                                        \
  struct FAMILY                                                                                                        \
  {                                                                                                                    \
    using Type = T;                                                                                                    \
    static constexpr int code = DataBlock::CODE;                                                                       \
    static T a() { return A; }                                                                                         \
    static T b() { return B; }                                                                                         \
    static T get(const DataBlock &blk, int i) { return blk.get##NAME(i); }                                             \
    static T get(const DataBlock &blk, const char *n) { return blk.get##NAME(n); }                                     \
    static T get(const DataBlock &blk, const char *n, T def) { return blk.get##NAME(n, def); }                         \
    static T getById(const DataBlock &blk, int id, T def) { return blk.get##NAME##ByNameId(id, def); }                 \
    static bool set(DataBlock &blk, int i, T v) { return blk.set##NAME(i, v); }                                        \
    static int set(DataBlock &blk, const char *n, T v) { return blk.set##NAME(n, v); }                                 \
    static int setById(DataBlock &blk, int id, T v) { return blk.set##NAME##ByNameId(id, v); }                         \
    static int add(DataBlock &blk, const char *n, T v) { return blk.add##NAME(n, v); }                                 \
    static int addById(DataBlock &blk, int id, T v) { return blk.addNew##NAME##ByNameId(id, v); }                      \
  };

// Twelve consecutive values fill the 4 by 3 elements, so matrix(0.5f) runs from 0.5 in m[0][0] to
// 11.5 in m[3][2]. With no two alike, a lost or misplaced element changes the comparison.
TMatrix matrix(float base)
{
  TMatrix m;
  for (int i = 0; i < 12; i++) m.m[i / 3][i % 3] = base + float(i);
  return m;
}

// The brace values are wrapped in parentheses because the preprocessor splits macro arguments at
// commas that only braces enclose. The int64 values lie outside the 32-bit range, so a cut to int
// would show.
BLK_FAMILY(StrFamily, Str, const char *, TYPE_STRING, "alpha", "beta gamma")
BLK_FAMILY(IntFamily, Int, int, TYPE_INT, 7, -300000)
BLK_FAMILY(Int64Family, Int64, int64_t, TYPE_INT64, int64_t(1) << 40, -(int64_t(1) << 50))
BLK_FAMILY(RealFamily, Real, float, TYPE_REAL, 1.5f, -2.25f)
BLK_FAMILY(BoolFamily, Bool, bool, TYPE_BOOL, true, false)
BLK_FAMILY(ColorFamily, R3ozezod, R3OZEZOD, TYPE_R3OZEZOD, R3OZEZOD(0x80ff0010u), R3OZEZOD(1, 2, 3, 4))
BLK_FAMILY(Point2Family, Point2, Point2, TYPE_POINT2, (Point2{1, 2}), (Point2{-3, 4.5f}))
BLK_FAMILY(Point3Family, Point3, Point3, TYPE_POINT3, (Point3{1, 2, 3}), (Point3{-4, 5, -6}))
BLK_FAMILY(Point4Family, Point4, Point4, TYPE_POINT4, (Point4{1, 2, 3, 4}), (Point4{-5, 6, -7, 8}))
BLK_FAMILY(IPoint2Family, IPoint2, IPoint2, TYPE_IPOINT2, (IPoint2{1, -2}), (IPoint2{300, 400}))
BLK_FAMILY(IPoint3Family, IPoint3, IPoint3, TYPE_IPOINT3, (IPoint3{1, -2, 3}), (IPoint3{-7, 8, 9}))
BLK_FAMILY(IPoint4Family, IPoint4, IPoint4, TYPE_IPOINT4, (IPoint4{1, 2, 3, 4}), (IPoint4{-1, -2, -3, -4}))
BLK_FAMILY(TmFamily, Tm, TMatrix, TYPE_MATRIX, matrix(0.5f), matrix(-20))

template <typename F> class BlkFamily : public testing::Test
{
protected:
  using T = typename F::Type;
  Sinks sinks;
  Reporter reporter;
  // Members are destroyed in reverse order, so the guard goes before the reporter it points to.
  DataBlock::InstallReporterRAII guard{&reporter};
  DataBlock blk;

  // What the getters without a default must return when there is nothing to read; for the string
  // family it is a null pointer.
  static T zero() { return T{}; }
  // A parameter of a type that none of the family's operations accept.
  int addOther(const char *name)
  {
    // An int would not do as the foreign value, since int and int64 accept each other. Real serves
    // every family but its own, which gets a bool.
    return F::code == DataBlock::TYPE_REAL ? blk.addBool(name, true) : blk.addReal(name, 9.0f);
  }
};

using Families = testing::Types<StrFamily, IntFamily, Int64Family, RealFamily, BoolFamily, ColorFamily, Point2Family,
                                Point3Family, Point4Family, IPoint2Family, IPoint3Family, IPoint4Family, TmFamily>;
TYPED_TEST_SUITE(BlkFamily, Families);
} // namespace

TYPED_TEST(BlkFamily, AddGetSetFindRemove)
{
  using F = TypeParam;
  // The fixture is a base class that depends on the template parameter, so its members need this->
  // to be found.
  DataBlock &blk = this->blk;
  blk.addInt64("before", 1); // a larger payload ahead of the family's own
  ASSERT_EQ(F::add(blk, "x", F::a()), 1);
  int id = blk.getNameId("x");
  EXPECT_EQ(blk.getParamType(1), F::code);
  EXPECT_TRUE(same_value(F::get(blk, 1), F::a()));
  EXPECT_TRUE(same_value(F::get(blk, "x"), F::a()));
  EXPECT_TRUE(same_value(F::get(blk, "x", F::b()), F::a()));
  EXPECT_TRUE(same_value(F::getById(blk, id, F::b()), F::a()));

  EXPECT_EQ(F::set(blk, "x", F::b()), 1);
  EXPECT_TRUE(same_value(F::get(blk, "x"), F::b()));
  EXPECT_TRUE(F::set(blk, 1, F::a()));
  EXPECT_TRUE(same_value(F::get(blk, 1), F::a()));
  EXPECT_EQ(F::setById(blk, id, F::b()), 1);
  EXPECT_TRUE(same_value(F::get(blk, 1), F::b()));
  EXPECT_EQ(F::set(blk, "y", F::a()), 2); // set by a new name appends
  EXPECT_EQ(F::addById(blk, id, F::a()), 3);
  EXPECT_EQ(blk.getInt64("before"), 1);

  // The block now holds before, x=b, y=a, x=a at indices 0 to 3. findParam(id, 1) starts behind
  // index 1 and finds 3; findParamRev looks below its start index, so from 4 it finds 3 and from 3
  // it finds 1.
  EXPECT_EQ(blk.paramCountById(id), 2u);
  EXPECT_EQ(blk.findParam(id), 1);
  EXPECT_EQ(blk.findParam(id, 1), 3);
  EXPECT_EQ(blk.findParamRev(id, int(blk.paramCount())), 3);
  EXPECT_EQ(blk.findParamRev(id, 3), 1);
  EXPECT_TRUE(same_value(F::get(blk, 3), F::a()));
  EXPECT_TRUE(same_value(F::get(blk, "x"), F::b())); // by name: the first of that name

  // Ids that are not names of the tree change nothing.
  EXPECT_EQ(F::setById(blk, 1000, F::a()), -1);
  EXPECT_EQ(F::addById(blk, 1000, F::a()), -1);
  EXPECT_EQ(F::addById(blk, -1, F::a()), -1);
  EXPECT_EQ(blk.paramCount(), 4u);

  // Removal by name takes both x records, so the count drops from 4 to 2 and y moves from index 2
  // to 1 with its value intact.
  EXPECT_TRUE(blk.removeParam("x"));
  EXPECT_EQ(blk.paramCount(), 2u);
  EXPECT_EQ(blk.findParam(id), -1);
  EXPECT_TRUE(same_value(F::get(blk, "y"), F::a()));
  EXPECT_FALSE(blk.removeParam(blk.paramCount()));
  EXPECT_TRUE(this->reporter.messages.empty());
}

TYPED_TEST(BlkFamily, MissingParamsAndIndices)
{
  using F = TypeParam;
  DataBlock &blk = this->blk;
  F::add(blk, "x", F::a());

  // A bad index is answered quietly with zero or false, and so is a missing name when the caller
  // gives a default. The remaining case, a missing name with no default, has to be reported.
  EXPECT_TRUE(same_value(F::get(blk, 5), this->zero()));
  EXPECT_TRUE(same_value(F::get(blk, -1), this->zero()));
  EXPECT_TRUE(same_value(F::get(blk, "nope", F::b()), F::b()));
  EXPECT_TRUE(same_value(F::getById(blk, -1, F::b()), F::b()));
  EXPECT_FALSE(F::set(blk, 1, F::b()));
  EXPECT_TRUE(this->reporter.messages.empty());

  EXPECT_TRUE(same_value(F::get(blk, "nope"), this->zero()));
  ASSERT_EQ(this->reporter.messages.size(), 1u);
  EXPECT_EQ(this->reporter.last(), std::string("BLK param missing: block='(null)', param='nope' in file 'unknown' "
                                               "(req type: ") +
                                       blk_type_name(F::code) + ")");
  EXPECT_TRUE(this->reporter.messages[0].serious); // fatalOnMissingVar is on
}

TYPED_TEST(BlkFamily, OtherTypesAreReportedAndKept)
{
  using F = TypeParam;
  DataBlock &blk = this->blk;
  this->addOther("x");
  int otherType = blk.getParamType(0);
  std::string wrongType = std::string("BLK param wrong type: block='(null)', param='x'\nQueried <") +
                          blk_type_name(F::code) + "(" + blk_type_short_id(F::code) + ")> but type is <" +
                          blk_type_name(otherType) + "(" + blk_type_short_id(otherType) + ")>\nin file 'unknown'";

  EXPECT_TRUE(same_value(F::get(blk, 0), this->zero()));
  EXPECT_EQ(this->reporter.last(), wrongType);
  EXPECT_FALSE(this->reporter.messages.back().serious); // strongTypeChecking is off
  EXPECT_TRUE(same_value(F::get(blk, "x", F::b()), F::b()));
  EXPECT_TRUE(same_value(F::getById(blk, 0, F::b()), F::b()));
  // A default does not silence a type mismatch as it does a missing parameter: the reads by index,
  // by name and by id report once each. Id 0 is x, the first name of a fresh tree.
  EXPECT_EQ(this->reporter.messages.size(), 3u);

  // Setters never replace a value of another type, and never report success for it.
  std::string conflict = std::string("BLK param 'x' (type ") + blk_type_name(F::code) + ") already exists with type " +
                         blk_type_name(otherType) + " in file 'unknown', block '(null)'";
  size_t before = this->reporter.messages.size();
  EXPECT_FALSE(F::set(blk, 0, F::a()));
  EXPECT_EQ(F::set(blk, "x", F::a()), -1);
  EXPECT_EQ(F::setById(blk, 0, F::a()), -1);
  EXPECT_EQ(blk.getParamType(0), otherType);
  size_t setReports = F::code == DataBlock::TYPE_STRING ? 0 : 3; // a string meeting another type says nothing
  ASSERT_EQ(this->reporter.messages.size(), before + setReports);
  if (setReports)
  {
    EXPECT_EQ(this->reporter.last(), conflict);
  }

  // Adders report the conflict and append all the same.
  EXPECT_EQ(F::add(blk, "x", F::a()), 1);
  EXPECT_EQ(this->reporter.last(), conflict);
  EXPECT_TRUE(this->reporter.messages.back().serious); // fatalOnBadVarType is on
  EXPECT_EQ(blk.paramCount(), 2u);
  // Read by index, because a lookup by name would stop at the first x, which still has the other
  // type.
  EXPECT_TRUE(same_value(F::get(blk, 1), F::a()));
}

TEST(BlkParams, IntAndInt64Widen)
{
  Reporter reporter;
  DataBlock::InstallReporterRAII guard(&reporter);
  DataBlock blk;
  const int64_t big = int64_t(1) << 40;

  // getInt on int64, getInt64 on int.
  blk.addInt64("small64", 5);
  blk.addInt64("big64", int64_t(1) << 32);
  blk.addInt("neg", -5);
  EXPECT_EQ(blk.getInt("small64"), 5);
  EXPECT_EQ(blk.getInt64("neg"), -5);
  EXPECT_TRUE(reporter.messages.empty());
  // The low 32 bits of 2^32 are all zero, so a getter that merely truncated would return 0 and not
  // the default 9. The value does not fit an int, which is reported, though not as serious.
  EXPECT_EQ(blk.getInt("big64", 9), 9);
  ASSERT_EQ(reporter.messages.size(), 1u);
  EXPECT_EQ(reporter.last(), "BLK getInt() for int64=0x100000000: block='(null)', param='big64'\nin file 'unknown'");
  EXPECT_FALSE(reporter.messages[0].serious);

  // An int64 that fits keeps an int an int; one that does not turns it into an int64 behind the other payloads.
  EXPECT_EQ(blk.setInt64("neg", 1), 2);
  EXPECT_EQ(blk.getParamType(2), DataBlock::TYPE_INT);
  // The record keeps index 2 while its value grows from 32 to 64 bits; the checks on small64 and
  // big64 make sure the neighbours stayed readable.
  EXPECT_EQ(blk.setInt64("neg", big), 2);
  EXPECT_EQ(blk.getParamType(2), DataBlock::TYPE_INT64);
  EXPECT_EQ(blk.getInt64("neg"), big);
  EXPECT_EQ(blk.getInt64("small64"), 5);
  EXPECT_EQ(blk.getInt64("big64"), int64_t(1) << 32);
  // The record stays int64 even for a small value: setInt widens -3, sign included.
  EXPECT_TRUE(blk.setInt(2, -3));
  EXPECT_EQ(blk.getParamType(2), DataBlock::TYPE_INT64);
  EXPECT_EQ(blk.getInt64(2), -3);

  // A promotion with an own child list behind the payloads keeps the children.
  DataBlock *child = blk.addNewBlock("child");
  blk.addInt("late", 1);
  EXPECT_EQ(blk.setInt64("late", -big), 3);
  EXPECT_EQ(blk.getInt64("late"), -big);
  EXPECT_EQ(blk.getBlock(0), child);
  EXPECT_EQ(reporter.messages.size(), 1u);
}

TEST(BlkParams, DeprecatedTypeChangeNamesTheOldTypeFirst)
{
  Reporter reporter;
  DataBlock::InstallReporterRAII guard(&reporter);
  DataBlock blk;
  blk.changeBlockName("blk");
  blk.addInt("v", 1);

  EXPECT_FALSE(blk.setReal(0, 2.0f));
  EXPECT_EQ(reporter.last(), "BLK param 'v' (type real) already exists with type int in file 'unknown', block 'blk'");
  EXPECT_TRUE(reporter.messages.back().serious);

  // The flag is static, so it would carry over into later tests if it stayed set. The check in
  // between is an EXPECT, which continues after a failure, so the reset is reached. Even with the
  // flag on, the setter returns -1 and the int stays 1; the difference is the report, which is no
  // longer serious.
  DataBlock::allowVarTypeChange = true;
  EXPECT_EQ(blk.setReal("v", 2.0f), -1);
  DataBlock::allowVarTypeChange = false;
  EXPECT_EQ(reporter.last(), "BLK deprecated type change for param 'v' from int to real (even if "
                             "allowVarTypeChange=true) in block 'blk'\n in file 'unknown'");
  EXPECT_FALSE(reporter.messages.back().serious);
  EXPECT_EQ(blk.getInt("v"), 1);
}

TEST(BlkParams, RobustOpsTurnsOffTheConflictCheck)
{
  Sinks sinks;
  DataBlock blk;
  blk.addInt("v", 1);
  ImageTree img(blk);
  img.storage->blkFlags |= DataBlockShared::ROBUST_OPS;

  EXPECT_EQ(img.addReal("v", 2.0f), 1); // no conflict check
  EXPECT_EQ(img.getInt("missing"), 0);  // silenced without a reporter
  EXPECT_EQ(img.getReal(0), 0.0f);
  EXPECT_TRUE(sinks.logged.empty());
  EXPECT_TRUE(sinks.fatals.empty());

  // With a reporter installed the same two reads are reported, so the flag silences the default
  // log and fatal output but not a reporter.
  Reporter reporter;
  DataBlock::InstallReporterRAII guard(&reporter);
  EXPECT_EQ(img.getInt("missing"), 0);
  EXPECT_EQ(img.getReal(0), 0.0f);
  EXPECT_EQ(reporter.messages.size(), 2u);
}

TEST(BlkParams, StringStorage)
{
  DataBlock blk;
  blk.addNewBlock("blockName");
  blk.addStr("s", "blockName");
  // The top bit of v marks a reference to a name, with the name id in the lower 31 bits: id 5
  // would be stored as 0x80000005. A text equal to a known name thus needs no copy of its own;
  // with the bit clear the parameter has its own copy.
  EXPECT_EQ(blk.getParamsPtr()[0].v, 0x80000000u | uint32_t(blk.getNameId("blockName")));
  EXPECT_STREQ(blk.getStr("s"), "blockName");
  blk.addStr("self", "self"); // the parameter's own name is a name by the time the value is stored
  EXPECT_TRUE(blk.getParamsPtr()[1].v & 0x80000000u);

  // Equal or shorter texts rewrite the copy in place; longer ones get a new copy.
  blk.addStr("t", "abcdef");
  const char *copy = blk.getStr("t");
  EXPECT_TRUE(blk.setStr(2, "xyz"));
  // EXPECT_EQ and EXPECT_NE on two char pointers compare addresses, which tells a rewrite in place
  // from a new copy; EXPECT_STREQ compares the text.
  EXPECT_EQ(blk.getStr("t"), copy);
  EXPECT_STREQ(copy, "xyz");
  EXPECT_EQ(blk.setStr("t", "abcdefghij"), 2);
  EXPECT_NE(blk.getStr("t"), copy);
  EXPECT_STREQ(blk.getStr("t"), "abcdefghij");
  EXPECT_EQ(blk.setStr("t", "t"), 2); // a name, but it fits the copy: written in place
  EXPECT_FALSE(blk.getParamsPtr()[2].v & 0x80000000u);
  EXPECT_STREQ(blk.getStr("t"), "t");

  blk.addStr("w", "ab");
  EXPECT_EQ(blk.setStr("w", "blockName"), 3); // longer, and a name: a reference
  EXPECT_TRUE(blk.getParamsPtr()[3].v & 0x80000000u);
  // The new text is shorter, but w refers to a name at this point. Writing in place would change
  // the name itself, and with it the value of s and the name of the child block, which the next
  // checks rule out.
  EXPECT_EQ(blk.setStr("w", "x"), 3); // a name's text is never written over
  EXPECT_STREQ(blk.getStr("s"), "blockName");
  EXPECT_STREQ(blk.getStr("w"), "x");
  EXPECT_STREQ(blk.getBlock(0)->getBlockName(), "blockName");

  // Every insertion of a text makes its own copy; null is stored as the empty text.
  blk.addStr("u1", "same");
  blk.addStr("u2", "same");
  EXPECT_NE(blk.getStr("u1"), blk.getStr("u2"));
  blk.addStr("n", nullptr);
  EXPECT_STREQ(blk.getStr("n"), "");

  // Long texts get pages of their own.
  std::string longText(20000, 'q');
  blk.addStr("long", longText.c_str());
  EXPECT_EQ(blk.getStr("long"), longText);
  EXPECT_STREQ(blk.getStr("u1"), "same");
}

TEST(BlkParams, SingleParamOperations)
{
  DataBlock blk;
  blk.addPoint3("p", Point3{1, 2, 3});
  blk.addInt("i", 5);
  blk.addPoint4("q", Point4{4, 5, 6, 7});

  EXPECT_EQ(blk.getParamType(3), -1);
  EXPECT_EQ(blk.getParamNameId(3), -1);
  EXPECT_EQ(blk.getParamName(3), nullptr);
  EXPECT_STREQ(blk.getParamName(1), "i");
  EXPECT_EQ(blk.findParam(-1), -1);
  EXPECT_EQ(blk.findParamRev(blk.getNameId("i"), 0), -1);

  // Records with three and four floats trade places here, and both must still read back whole
  // through their new indices. Swapping an index with itself succeeds; index 3 equals the count
  // and is refused.
  EXPECT_TRUE(blk.swapParams(0, 2));
  EXPECT_TRUE(blk.swapParams(1, 1));
  EXPECT_FALSE(blk.swapParams(0, 3));
  EXPECT_STREQ(blk.getParamName(0), "q");
  EXPECT_TRUE(same_value(blk.getPoint4(0), Point4{4, 5, 6, 7}));
  EXPECT_TRUE(same_value(blk.getPoint3(2), Point3{1, 2, 3}));

  blk.changeParamName(1, "renamed");
  // Index 7 does not exist; the call must not even enter the new name in the name map.
  blk.changeParamName(7, "ignored");
  EXPECT_EQ(blk.getInt("renamed"), 5);
  EXPECT_EQ(blk.getNameId("ignored"), -1);

  // Removing a record keeps the later payloads readable.
  EXPECT_TRUE(blk.removeParam(0u));
  EXPECT_TRUE(same_value(blk.getPoint3("p"), Point3{1, 2, 3}));
  // Three ways to find nothing: a name whose record is gone, a name the tree has not seen, and an
  // empty block.
  EXPECT_FALSE(blk.removeParam("q"));
  EXPECT_FALSE(blk.removeParam("unknown"));
  EXPECT_FALSE(DataBlock().removeParam("p"));
}

TEST(BlkParams, ParamCountAndNameIdLimits)
{
  Reporter reporter;
  DataBlock::InstallReporterRAII guard(&reporter);
  DataBlock blk;
  int id = blk.addNameId("n");
  // 65535 is the largest 16-bit unsigned value. Adding by id avoids a name lookup on each round,
  // and ASSERT stops at the first failure instead of reporting thousands.
  for (int i = 0; i < 65535; i++) ASSERT_EQ(blk.addNewIntByNameId(id, i), i);
  EXPECT_EQ(blk.addInt("n", 1), -1);
  // A set by a new name would have to append, so it meets the same limit as the add: both return
  // -1 with one report each, and the count stays as it was.
  EXPECT_EQ(blk.setInt("other", 1), -1);
  EXPECT_EQ(blk.paramCount(), 65535u);
  EXPECT_EQ(blk.getInt(65534), 65534);
  ASSERT_EQ(reporter.messages.size(), 2u);
  EXPECT_EQ(reporter.messages[0].text,
            "BLK param 'n' not added: block '(null)' already holds 65535 params in file 'unknown'");
  EXPECT_FALSE(reporter.messages[0].serious);
}
