// Object size statistics: sizes of known value trees by the counting rules, sharing and cycles, the limit check,
// the text report, and a deep nesting that must not exhaust the native stack.
#include "testAssembler.h"

#include <memtrace.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// Checks the object size counter against byte counts worked out by hand. The fixture calls the
// native entries on its own VM, and size_of, histogram and report pick the total, one histogram
// table or the text out of what they return. Expected totals start with 16 for the root's slot and
// add the bytes of the reachable strings, containers, classes and closures. The helpers
// array_bytes and table_bytes read the real capacity and node count, so the sums hold however the
// containers grow.
class MemTrace : public ::testing::Test
{
protected:
  // Calls a native function with a null this and the arguments; the result, or null on failure.
  SQObjectPtr call(SQFUNCTION fn, std::vector<SQObjectPtr> args, bool expect_ok = true)
  {
    SQObjectPtr c(SQNativeClosure::Create(f.ss, fn, 0)), res;
    // Index of the null this pushed next, where the called function's stack begins. The pop below
    // returns to it whether the call succeeds or fails.
    SQInteger base = v->_top;
    v->Push(SQObjectPtr());
    for (SQObjectPtr &a : args) v->Push(a);
    bool ok = v->Call(c, SQInteger(args.size()) + 1, base, res, SQFalse);
    v->Pop(v->_top - base);
    EXPECT_EQ(ok, expect_ok);
    return res;
  }
  SQInteger slot(const SQObjectPtr &table, const SQObjectPtr &key)
  {
    SQObjectPtr val;
    // A missing slot or a value of another type gives -1, which no size or count can equal, so the
    // comparison in the test fails with a visible number.
    if (!_table(table)->Get(key, val) || sq_type(val) != OT_INTEGER) return -1;
    return _integer(val);
  }
  SQInteger size_of(const SQObjectPtr &o) { return slot(call(sqmemtrace::get_tarsel_object_size, {o}), f.str("size")); }
  SQObjectPtr histogram(const SQObjectPtr &o, const char *name)
  {
    SQObjectPtr h;
    _table(call(sqmemtrace::get_tarsel_object_size, {o}))->Get(f.str(name), h);
    return h;
  }
  std::string report(const SQObjectPtr &o)
  {
    SQObjectPtr s = call(sqmemtrace::get_tarsel_object_size_as_string, {o});
    return sq_type(s) == OT_STRING ? std::string(_stringval(s), size_t(_string(s)->_len)) : "<none>";
  }
  SQObjectPtr array(std::vector<SQObjectPtr> items)
  {
    SQObjectPtr a(SQArray::Create(f.ss, 0));
    for (SQObjectPtr &i : items) _array(a)->Append(i);
    return a;
  }
  // Capacity counts, not length: room for four values gives 72 + 64 = 136 bytes even if only three
  // are in use.
  size_t array_bytes(const SQObjectPtr &a) { return 72 + 16 * _array(a)->_values.capacity(); }
  size_t table_bytes(const SQObjectPtr &t) { return 96 + 40 * size_t(_table(t)->AllocatedNodes()); }

  VmFamily f;
  // Declared after f because members are initialized in declaration order and this reads f.v.
  HSQUIRRELVM v = f.v;
};

TEST_F(MemTrace, SizesOfSimpleValues)
{
  EXPECT_EQ(size_of(SQObjectPtr(SQInteger(5))), 16);
  EXPECT_EQ(size_of(SQObjectPtr()), 16);
  // The slot, a fixed 65 bytes and one byte per character: 16 + 65 + 3 = 84.
  EXPECT_EQ(size_of(f.str("abc")), 16 + 65 + 3);
  SQObjectPtr empty = f.table();
  // A table without entries still owns one node, which explains the 40 bytes in the next sum and
  // the histogram key 1.
  ASSERT_EQ(_table(empty)->AllocatedNodes(), 1);
  EXPECT_EQ(size_of(empty), 16 + 96 + 40);
  EXPECT_EQ(slot(histogram(empty, "table_nodes_histogram"), SQObjectPtr(SQInteger(1))), 1);
  SQObjectPtr counts = histogram(SQObjectPtr(SQInteger(5)), "type_count_histogram");
  EXPECT_EQ(slot(counts, f.str("integer")), 1);
  EXPECT_EQ(_table(counts)->CountUsed(), 1);
  // Values inside a container add no slot of their own; user pointers count 16 wherever they are.
  SQObjectPtr nums = array(
      {SQObjectPtr(SQInteger(1)), SQObjectPtr(SQFloat(2)), SQObjectPtr(true), SQObjectPtr(SQUserPointer(nullptr))});
  // The last 16 is the user pointer; the integer, the float and the bool are already covered by
  // the array's storage.
  EXPECT_EQ(size_of(nums), SQInteger(16 + array_bytes(nums) + 16));

  // An instance walks its class's members with its own field values.
  SQObjectPtr cls(SQClass::Create(v, nullptr));
  ASSERT_TRUE(_class(cls)->NewSlot(f.ss, f.str("f"), f.str("v"), false));
  ASSERT_TRUE(_class(cls)->NewSlot(f.ss, f.str("g"), SQObjectPtr(SQInteger(1)), false));
  SQObjectPtr inst(_class(cls)->CreateInstance(v));
  // Replaces the default "v" in this instance only, so the sum below shows which of the two
  // strings is walked.
  _instance(inst)->_values[0] = f.str("own");
  ASSERT_EQ(_class(cls)->_defaultvalues.size(), 2u);
  // The member names f and g take 66 bytes each and "own" takes 68, while the default "v" does not
  // appear: 16 + 112 + 16 + 132 + 68 = 344.
  EXPECT_EQ(size_of(inst), 16 + 112 + 16 + (65 + 1) * 2 + 65 + 3);
}

TEST_F(MemTrace, SharedObjectsCountOnceAndClassesPerOccurrence)
{
  SQObjectPtr s = f.str("xyz");
  SQObjectPtr a = array({s, s, s});
  // The three occurrences share one string body, so its 68 bytes are added once, while the report
  // below still lists three strings.
  EXPECT_EQ(size_of(a), SQInteger(16 + array_bytes(a) + 65 + 3));
  std::string r = report(a);
  EXPECT_NE(r.find("Total strings = 3\nUnique strings = 1\n"), std::string::npos) << r;
  EXPECT_NE(r.find("String lengths histogram:\n  3 chars = 3 items\n"), std::string::npos) << r;
  EXPECT_NE(r.find("  string = 3 items\n"), std::string::npos) << r;

  // One table under two keys counts once; one class under two keys counts twice, its members walked each time.
  SQObjectPtr shared = f.table();
  SQObjectPtr cls(SQClass::Create(v, nullptr));
  ASSERT_TRUE(_class(cls)->NewSlot(f.ss, f.str("m"), shared, false));
  SQObjectPtr root = f.table(4);
  _table(root)->NewSlot(f.str("a"), cls);
  _table(root)->NewSlot(f.str("b"), cls);
  _table(root)->NewSlot(f.str("t"), shared);
  _table(root)->NewSlot(f.str("u"), shared);
  size_t class_bytes = 432 + 40 * size_t(_class(cls)->_members->AllocatedNodes());
  // The class is walked twice, yet its key m is a shared string and is paid for once: 264 + 66 =
  // 330 bytes.
  size_t keys = 4 * (65 + 1) + (65 + 1); // a, b, t, u and m
  EXPECT_EQ(size_of(root), SQInteger(16 + table_bytes(root) + 2 * class_bytes + table_bytes(shared) + keys));
  SQObjectPtr counts = histogram(root, "type_count_histogram");
  EXPECT_EQ(slot(counts, f.str("class")), 2);
  EXPECT_EQ(slot(counts, f.str("table")), 5); // root, then shared through m twice and through t and u

  // Two closures of one prototype count the prototype once.
  AsmFunction fn;
  // One return is enough of a body, as the closures are only measured and not called.
  fn.code = {SQInstruction(_OP_RETURN, 0xFF, 0)};
  SQFunctionProto *p = assemble(f.ss, fn);
  SQObjectPtr hold(p);
  SQObjectPtr c1(SQClosure::Create(f.ss, p)), c2(SQClosure::Create(f.ss, p));
  SQObjectPtr pair = array({c1, c2});
  // BlockSize appears once although both closures refer to the prototype; the histogram below
  // still counts two closures.
  EXPECT_EQ(size_of(pair), SQInteger(16 + array_bytes(pair) + 88 + p->BlockSize()));
  EXPECT_EQ(slot(histogram(pair, "type_count_histogram"), f.str("closure")), 2);
}

TEST_F(MemTrace, CyclesAreReportedAndSkipped)
{
  SQObjectPtr t = f.table();
  _table(t)->NewSlot(f.str("self"), t);
  // The table's bytes are added once, with 69 for the key "self"; following the inner reference
  // again would never end.
  EXPECT_EQ(size_of(t), SQInteger(16 + table_bytes(t) + 65 + 4));
  std::string r = report(t);
  // rfind with position 0 can match only at the start, so the warning has to be the very first
  // line.
  EXPECT_EQ(r.rfind("WARNING: Recursion detected\nSize = ", 0), 0u) << r;
  // Unlike the shared tables of the previous test, an occurrence that closes a cycle is left out
  // of the type counts.
  EXPECT_EQ(slot(histogram(t, "type_count_histogram"), f.str("table")), 1);
}

TEST_F(MemTrace, LimitCheck)
{
  SQObjectPtr one(SQInteger(1)), i(SQInteger(7));
  EXPECT_EQ(sq_type(call(sqmemtrace::is_tarsel_object_larger_than, {i, one})), OT_BOOL);
  EXPECT_TRUE(_integer(call(sqmemtrace::is_tarsel_object_larger_than, {i, one})));
  SQObjectPtr a = array({f.str("abc"), f.table()});
  // The measured size serves as the limit, so the boundary is tested without byte numbers. The
  // comparison is strict: a limit equal to the size gives false, and one byte less gives true.
  SQObjectPtr full(size_of(a));
  EXPECT_FALSE(_integer(call(sqmemtrace::is_tarsel_object_larger_than, {a, full})));
  EXPECT_TRUE(_integer(call(sqmemtrace::is_tarsel_object_larger_than, {a, SQObjectPtr(_integer(full) - 1)})));
  for (SQInteger bad : {SQInteger(0), SQInteger(-3)})
  {
    // The call itself must fail here, so expect_ok is false and the message is read from the VM's
    // last error.
    call(sqmemtrace::is_tarsel_object_larger_than, {i, SQObjectPtr(bad)}, false);
    EXPECT_STREQ(_stringval(v->_lasterror), ("size limit must be positive, got " + std::to_string(bad)).c_str());
  }
}

TEST_F(MemTrace, ReportOfAnInteger)
{
  // The whole text is compared, which fixes the order of the sections and shows that an empty
  // histogram keeps its heading and blank line.
  EXPECT_EQ(report(SQObjectPtr(SQInteger(3))), "Size = 16\n"
                                               "Size histogram:\n"
                                               "  16 bytes = 1 items (integer)\n"
                                               "\n"
                                               "Type count histogram:\n"
                                               "  integer = 1 items\n"
                                               "\n"
                                               "Type size histogram:\n"
                                               "  integer = 16 bytes\n"
                                               "\n"
                                               "Table allocated nodes histogram:\n"
                                               "\n"
                                               "Table used nodes histogram:\n"
                                               "\n"
                                               "String lengths histogram:\n"
                                               "\n"
                                               "Array lengths histogram:\n"
                                               "\n"
                                               "Total strings = 0\n"
                                               "Unique strings = 0\n");
}

TEST_F(MemTrace, ReportSortsSizesAndNamesKindsPerSize)
{
  // An array [1, true, "ab", {}]: the array, the string and the table have their own sizes; inside values add none.
  SQObjectPtr t = f.table();
  SQObjectPtr a = array({SQObjectPtr(SQInteger(1)), SQObjectPtr(true), f.str("ab"), t});
  std::string r = report(a);
  char expected[512];
  snprintf(expected, sizeof(expected),
           "Size = %zu\nSize histogram:\n  %zu bytes = 1 items (array)\n  %zu bytes = 1 items (table)\n"
           "  67 bytes = 1 items (string)\n\n",
           16 + array_bytes(a) + table_bytes(t) + 67, 16 + array_bytes(a), table_bytes(t));
  // Sizes are listed from largest to smallest: the array has at least 16 + 72 + 64 = 152 bytes
  // with the root slot, the table 136 and the string 67.
  EXPECT_EQ(r.rfind(expected, 0), 0u) << r;
  EXPECT_NE(
      r.find("Table allocated nodes histogram:\n  1 nodes = 1 items\n\nTable used nodes histogram:\n  0 nodes = 1 "
             "items\n\nString lengths histogram:\n  2 chars = 1 items\n\nArray lengths histogram:\n  4 len = 1 "
             "items\n\nTotal strings = 1\nUnique strings = 1\n"),
      std::string::npos)
      << r;
}

TEST_F(MemTrace, DeepNestingNeedsNoNativeStack)
{
  const int depth = 100000;
  SQObjectPtr inner = array({});
  for (int i = 0; i < depth; i++) inner = array({inner});
  SQObjectPtr one = array({});
  // The innermost array is empty and each of the 100,000 around it holds one item, so two
  // capacities suffice to compute the total.
  SQInteger expected = SQInteger(16 + array_bytes(one) + size_t(depth) * array_bytes(array({one})));
  EXPECT_EQ(size_of(inner), expected);
  // Releasing the chain element by element, so the test itself does not recurse that deep either.
  while (_array(inner)->Size())
  {
    SQObjectPtr next;
    _array(inner)->Get(0, next);
    // next already holds the inner array, so emptying the outer one does not free the rest of the
    // chain. The assignment below then releases a single empty array.
    _array(inner)->Resize(0);
    inner = next;
  }
}
} // namespace
