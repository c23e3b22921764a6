// Default methods of tables and arrays, called through the embedding API.
#include "baselibTestSupport.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace
{
// Wraps a plain integer so that argument lists and expected elements can be written briefly.
SQObjectPtr I(SQInteger i)
{
  return SQObjectPtr(i);
}

// Callbacks: each sees (this, value, key, container) or, for reduce, (this, acc, value, key, container).
SQInteger double_it(HSQUIRRELVM v)
{
  SQInteger x;
  sq_getinteger(v, 2, &x);
  sq_pushinteger(v, x * 2);
  // Returning 1 tells the VM that the top of the stack is the result; the rest of the frame needs
  // no popping.
  return 1;
}

SQInteger is_odd(HSQUIRRELVM v)
{
  SQInteger x;
  sq_getinteger(v, 2, &x);
  sq_pushbool(v, x & 1);
  return 1;
}

SQInteger add_acc(HSQUIRRELVM v)
{
  SQInteger a, x;
  // With reduce the accumulator takes slot 2 and pushes the value to slot 3, one further than in
  // the other callbacks.
  sq_getinteger(v, 2, &a);
  sq_getinteger(v, 3, &x);
  sq_pushinteger(v, a + x);
  return 1;
}

// Fails with null as its error when the value is 2, else returns the key.
SQInteger skip_two(HSQUIRRELVM v)
{
  SQInteger x;
  sq_getinteger(v, 2, &x);
  if (x == 2)
  {
    sq_pushnull(v);
    return sq_throwobject(v);
  }
  // Slot 3 is the key, so mapping [1, 2, 3] gives [0, 2]: index 0, nothing for the 2, then index
  // 2.
  sq_push(v, 3);
  return 1;
}

SQInteger fail_text(HSQUIRRELVM v)
{
  // A string error, which the sort is expected to pass on unchanged.
  return sq_throwerror(v, "boom");
}

SQInteger fail_int(HSQUIRRELVM v)
{
  // An error that is not a string, for which the sort is expected to report its own message.
  sq_pushinteger(v, 7);
  return sq_throwobject(v);
}

SQInteger cmp_desc(HSQUIRRELVM v)
{
  // The top of the stack is the second argument, so for (1, 2) this compares 2 with 1 and answers
  // 1, which places larger values first.
  SQInteger r = sq_cmp(v);
  sq_pushinteger(v, r);
  return 1;
}

SQInteger cmp_half(HSQUIRRELVM v)
{
  // A numeric answer that is not an integer, to show how the sort converts it.
  sq_pushfloat(v, 0.5f);
  return 1;
}

SQInteger cmp_string(HSQUIRRELVM v)
{
  sq_pushstring(v, "x", -1);
  return 1;
}

// Appends to the array being sorted (kept in the registry slot "target").
SQInteger cmp_grow(HSQUIRRELVM v)
{
  sq_pushregistrytable(v);
  sq_pushstring(v, "target", -1);
  // sq_rawget replaces the key with the value found, so the array is now on top. After the 0 is
  // pushed it sits at -2, where sq_arrayappend expects it.
  sq_rawget(v, -2);
  sq_pushinteger(v, 0);
  sq_arrayappend(v, -2);
  // The answer itself is a valid one, so the failure can come from nothing but the changed size.
  sq_pushinteger(v, 0);
  return 1;
}

// Reads the storage directly and without type checks, so the array must hold nothing but integers.
std::vector<SQInteger> ints_of(const SQObject &a)
{
  std::vector<SQInteger> out;
  for (SQInteger i = 0; i < _array(a)->Size(); i++) out.push_back(_integer(_array(a)->_values[uint32_t(i)]));
  return out;
}
} // namespace

// Heap sort does not keep the order of equal elements, but equal integers and equal strings cannot
// be told apart, so the output must still match Python's stable sort exactly. The fixed seed gives
// the same data on every run.
TEST(BaselibArray, SortMatchesPythonSorted)
{
  VmFamily f;
  std::mt19937 rng(1234);
  const int n = 10000;
  SQObjectPtr ints = arr(f, {}), strs = arr(f, {});
  std::ostringstream in;
  for (int i = 0; i < n; i++)
  {
    // Shifts the generator's 32-bit range to -2147483648 through 2147483647, so that both signs
    // occur.
    SQInteger x = SQInteger(rng()) - (1ll << 31);
    _array(ints)->Append(I(x));
    in << x << "\n";
  }
  std::string sin;
  for (int i = 0; i < n; i++)
  {
    std::string s;
    // k starts between 0 and 5 and the loop includes 0, giving one to six letters. An alphabet of
    // four forces many duplicates and shared prefixes.
    for (int k = int(rng() % 6); k >= 0; k--) s += char('a' + rng() % 4);
    _array(strs)->Append(f.str(s.c_str()));
    sin += s + "\n";
  }
  std::string expect = run_python("import sys\nfor x in sorted(int(l) for l in sys.stdin): print(x)\n", in.str());
  // Python sorts encoded bytes here because the VM orders strings byte by byte.
  std::string expects = run_python("import sys\nfor x in sorted(l.rstrip('\\n').encode() for l in sys.stdin):"
                                   " sys.stdout.write(x.decode()+'\\n')\n",
                                   sin);
  // Stops early when Python printed nothing, before thousands of lines are compared with an empty
  // text.
  ASSERT_FALSE(expect.empty());

  MethodResult r = call_method(f, ints, "sort");
  ASSERT_TRUE(r.ok) << r.err;
  std::ostringstream got;
  for (SQInteger x : ints_of(ints)) got << x << "\n";
  EXPECT_EQ(got.str(), expect);

  ASSERT_TRUE(call_method(f, strs, "sort").ok);
  std::string gots;
  for (SQInteger i = 0; i < n; i++) gots += std::string(_stringval(_array(strs)->_values[uint32_t(i)])) + "\n";
  EXPECT_EQ(gots, expects);

  // A comparator that reverses the natural order (sq_cmp compares the top value with the one below).
  r = call_method(f, ints, "sort", {native_fn(f, cmp_desc)});
  ASSERT_TRUE(r.ok) << r.err;
  std::vector<SQInteger> desc = ints_of(ints);
  // Ascending order seen from the back is descending order from the front, with duplicates
  // allowed.
  EXPECT_TRUE(std::is_sorted(desc.rbegin(), desc.rend()));
}

namespace
{
// A native callback captures nothing, so the log is a global; it has to be cleared before each run
// that uses it.
std::string pairs_text;

// Records each pair it is asked about, then answers the three-way comparison of two integers.
SQInteger cmp_logged(HSQUIRRELVM v)
{
  SQInteger x, y;
  sq_getinteger(v, 2, &x);
  sq_getinteger(v, 3, &y);
  pairs_text += std::to_string(x) + "," + std::to_string(y) + " ";
  sq_pushinteger(v, x < y ? -1 : (x > y ? 1 : 0));
  return 1;
}

// Does nothing itself: what matters is that a hook is set, since the sort must ask about the same
// pairs with and without one.
void ignore_debug_event(HSQUIRRELVM, SQInteger, const SQChar *, SQInteger, const SQChar *) {}
} // namespace

// Which pairs the comparator sees, and in which order, is the heap sort's: checked against a python3 transcription
// of the sift, for a native comparator, a script one, and a script one while a debug hook is set.
TEST(BaselibArray, SortAsksTheComparatorInTheHeapSortsOrder)
{
  VmFamily f;
  std::mt19937 rng(99);
  std::vector<SQInteger> vals;
  std::string in;
  for (int i = 0; i < 300; i++)
  {
    // 300 values out of 1000 make repeats likely, which exercises the tie rules of the sift.
    vals.push_back(SQInteger(rng() % 1000));
    in += std::to_string(vals.back()) + "\n";
  }
  // Indexes start at 0 but children are at root * 2, so the first child of root 0 is index 0
  // itself and the sift begins by comparing a[0] with a[1]. This oddity is part of the expected
  // order and must stay. The script prints the log on one line and the sorted values on the next.
  std::string expect = run_python("import sys\n"
                                  "a = [int(l) for l in sys.stdin]\n"
                                  "log = []\n"
                                  "def cmp(x, y):\n"
                                  "    log.append('%d,%d ' % (x, y))\n"
                                  "    return (x > y) - (x < y)\n"
                                  "def sift(root, bottom):\n"
                                  "    while root * 2 <= bottom:\n"
                                  "        c = root * 2\n"
                                  "        if c < bottom and cmp(a[c], a[c + 1]) <= 0: c += 1\n"
                                  "        if cmp(a[root], a[c]) >= 0: return\n"
                                  "        a[root], a[c] = a[c], a[root]\n"
                                  "        root = c\n"
                                  "n = len(a)\n"
                                  "for i in range(n // 2, -1, -1): sift(i, n - 1)\n"
                                  "for i in range(n - 1, 0, -1):\n"
                                  "    a[0], a[i] = a[i], a[0]\n"
                                  "    sift(0, i - 1)\n"
                                  "print(''.join(log))\n"
                                  "print(' '.join(map(str, a)))\n",
                                  in);
  ASSERT_FALSE(expect.empty());
  // Joins with single spaces, as the last line of the Python script does, so that the two texts
  // can be compared whole.
  auto sorted_text = [](const SQObjectPtr &a)
  {
    std::string t;
    for (SQInteger i = 0; i < _array(a)->Size(); i++)
      t += (i ? " " : "") + std::to_string(_integer(_array(a)->_values[uint32_t(i)]));
    return t;
  };
  // The sort works in place, so each run needs its own unsorted array with the same values.
  auto fresh = [&]()
  {
    SQObjectPtr a = arr(f, {});
    for (SQInteger x : vals) _array(a)->Append(I(x));
    return a;
  };

  SQObjectPtr a = fresh();
  pairs_text.clear();
  ASSERT_TRUE(call_method(f, a, "sort", {native_fn(f, cmp_logged)}).ok);
  EXPECT_EQ(pairs_text + "\n" + sorted_text(a) + "\n", expect);

  // The script returns its comparator together with the array it logs to, so the test can read the
  // log from outside. Each call appends two entries, one per argument.
  const char src[] = "let log = []\n"
                     "return [function(p, q) { log.append(p); log.append(q); return p <=> q }, log]\n";
  // The size leaves out the terminating zero of the literal.
  ASSERT_EQ(sq_compile(f.v, src, sizeof(src) - 1, "cmp.nut", SQTrue, nullptr), SQ_OK);
  HSQOBJECT compiled;
  sq_getstackobj(f.v, -1, &compiled);
  // A plain HSQOBJECT holds no reference, so the closure is put into an SQObjectPtr before it is
  // popped from the stack.
  SQObjectPtr main = compiled;
  sq_poptop(f.v);
  MethodResult made = call_value(f, main, f.v->_roottable);
  ASSERT_TRUE(made.ok) << made.err;
  SQObjectPtr cmp = _array(made.res)->_values[0], log = _array(made.res)->_values[1];
  for (bool hooked : {false, true})
  {
    if (hooked) sq_setnativedebughook(f.v, ignore_debug_event);
    // Emptied in place because the comparator captured this very array; a new one would not
    // receive its entries.
    _array(log)->_values.resize(0);
    a = fresh();
    ASSERT_TRUE(call_method(f, a, "sort", {cmp}).ok) << hooked;
    std::string got;
    // Reads the log two entries at a time and rebuilds the "x,y " form that the Python script
    // prints.
    for (SQInteger i = 0; i + 1 < _array(log)->Size(); i += 2)
      got += std::to_string(_integer(_array(log)->_values[uint32_t(i)])) + "," +
             std::to_string(_integer(_array(log)->_values[uint32_t(i + 1)])) + " ";
    EXPECT_EQ(got + "\n" + sorted_text(a) + "\n", expect) << hooked;
  }
  sq_setnativedebughook(f.v, nullptr);
}

// Covers what a comparator may return, how its failures are reported and when it is ignored
// altogether.
TEST(BaselibArray, SortComparatorRules)
{
  VmFamily f;
  SQObjectPtr a = arr(f, {I(3), I(1), I(2)});
  // One more argument beside the comparator: the natural order.
  ASSERT_TRUE(call_method(f, a, "sort", {native_fn(f, fail_text), I(0)}).ok);
  // fail_text would have ended the sort with an error, so success shows that it was not called.
  EXPECT_EQ(show(a), "[1, 2, 3]");
  // 0.5 truncates to 0: all equal, still a permutation.
  ASSERT_TRUE(call_method(f, a, "sort", {native_fn(f, cmp_half)}).ok);
  EXPECT_EQ(_array(a)->Size(), 3);

  // Each comparator breaks a different rule and is paired with the exact message the sort must
  // give.
  struct Case
  {
    SQFUNCTION cmp;
    const char *err;
  } cases[] = {
      {fail_text, "boom"},
      {fail_int, "compare func failed"},
      {cmp_string, "numeric value expected as return value of the compare function"},
      {cmp_grow, "array resized during sort operation"},
  };
  for (const Case &c : cases)
  {
    // A new array for each case, as a sort that stops halfway may leave its elements reordered and
    // cmp_grow changes the length.
    SQObjectPtr b = arr(f, {I(3), I(1), I(2)});
    sq_pushregistrytable(f.v);
    sq_pushstring(f.v, "target", -1);
    sq_pushobj(f.v, b);
    // sq_rawset takes the key and value off the stack, leaving the registry table for the pop that
    // follows. Just cmp_grow reads this slot.
    sq_rawset(f.v, -3);
    sq_poptop(f.v);
    MethodResult r = call_method(f, b, "sort", {native_fn(f, c.cmp)});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, c.err);
  }
  // The natural order of values that cannot be compared fails the sort.
  EXPECT_FALSE(call_method(f, arr(f, {I(1), f.table()}), "sort").ok);
}

// Both bounds run from two before the start of the five elements to two past their end, so
// negative, reversed and out-of-range bounds all occur: 15 slices with one bound and 225 with two.
TEST(BaselibArray, SliceMatchesPython)
{
  VmFamily f;
  SQObjectPtr a = arr(f, {I(10), I(11), I(12), I(13), I(14)});
  std::string got;
  for (int s = -7; s <= 7; s++)
  {
    got += show(call_method(f, a, "slice", {I(s)}).res) + "\n";
    for (int e = -7; e <= 7; e++) got += show(call_method(f, a, "slice", {I(s), I(e)}).res) + "\n";
  }
  std::string expect = run_python("a=[10,11,12,13,14]\n"
                                  "show=lambda l:'['+', '.join(map(str,l))+']'\n"
                                  "for s in range(-7,8):\n"
                                  "  print(show(a[s:]))\n"
                                  "  for e in range(-7,8): print(show(a[s:e]))\n",
                                  "");
  EXPECT_EQ(got, expect);
  // Float bounds truncate toward zero: 1.9 becomes 1 and -1.5 becomes -1, which is a[1:-1].
  EXPECT_EQ(show(call_method(f, a, "slice", {SQObjectPtr(1.9f), SQObjectPtr(-1.5f)}).res), "[11, 12, 13]");
}

TEST(BaselibArray, EditingMethods)
{
  VmFamily f;
  // One call on a fresh [1, 2]. The long extend case puts its bad argument after seven valid ones,
  // so that late arguments are checked too.
  struct Case
  {
    const char *method;
    std::vector<SQObjectPtr> args;
    const char *after;            // receiver afterwards, or the error text when it starts with '!'
    const char *result = nullptr; // when the result is not the receiver
  } cases[] = {
      {"append", {I(3), I(4)}, "[1, 2, 3, 4]"},
      {"extend", {arr(f, {I(3)}), arr(f, {})}, "[1, 2, 3]"},
      {"extend",
       {arr(f, {}), arr(f, {}), arr(f, {}), arr(f, {}), arr(f, {}), arr(f, {}), arr(f, {}), I(3)},
       "!only arrays can be used to extend array"},
      {"pop", {}, "[1]", "2"},
      {"top", {}, "[1, 2]", "2"},
      {"insert", {I(2), I(3)}, "[1, 2, 3]"},
      {"insert", {SQObjectPtr(0.7f), I(3)}, "[3, 1, 2]"},
      {"insert", {I(3), I(3)}, "!index out of range"},
      {"insert", {I(-1), I(3)}, "!index out of range"},
      {"remove", {I(0)}, "[2]", "1"},
      {"remove", {I(2)}, "!idx out of range"},
      {"remove", {I(-1)}, "!idx out of range"},
      {"resize", {I(4), I(7)}, "[1, 2, 7, 7]"},
      {"resize", {I(1)}, "[1]"},
      {"resize", {I(-1)}, "!resizing to negative length"},
      {"reverse", {}, "[2, 1]"},
      {"clear", {}, "[]"},
      {"swap", {I(-1), I(0)}, "[2, 1]"},
      {"swap", {I(0), I(2)}, "!index is out of range"},
      {"replace", {arr(f, {I(5)})}, "[5]"},
      {"replace_with", {arr(f, {})}, "[]"},
  };
  for (const Case &c : cases)
  {
    // Rebuilt for every case, so no case depends on an earlier one.
    SQObjectPtr a = arr(f, {I(1), I(2)});
    MethodResult r = call_method(f, a, c.method, c.args);
    if (c.after[0] == '!')
    {
      EXPECT_FALSE(r.ok) << c.method;
      // Adding 1 skips the '!' that marks an expected error.
      EXPECT_EQ(r.err, c.after + 1) << c.method;
      continue;
    }
    ASSERT_TRUE(r.ok) << c.method << ": " << r.err;
    EXPECT_EQ(show(a), c.after) << c.method;
    // A method with no listed result must return the receiver itself, compared by identity, and
    // not an equal copy.
    if (c.result)
      EXPECT_EQ(show(r.res), c.result) << c.method;
    else
      EXPECT_TRUE(sq_isidentical(r.res, a)) << c.method;
  }

  // With three elements, -1 must mean index 2, which two elements could not tell apart from index
  // 1.
  SQObjectPtr three = arr(f, {I(1), I(2), I(3)});
  ASSERT_TRUE(call_method(f, three, "swap", {I(-1), I(0)}).ok);
  EXPECT_EQ(show(three), "[3, 2, 1]");
  EXPECT_EQ(call_method(f, arr(f, {}), "top").err, "top() on a empty array");
  EXPECT_EQ(call_method(f, arr(f, {}), "pop").err, "empty array");
  // An array extended by itself, and replaced by itself (kept, not emptied).
  ASSERT_TRUE(call_method(f, three, "extend", {three}).ok);
  // Three elements become six: the copying stops at the length the array had before the call.
  EXPECT_EQ(show(three), "[3, 2, 1, 3, 2, 1]");
  ASSERT_TRUE(call_method(f, three, "replace", {three}).ok);
  EXPECT_EQ(show(three), "[3, 2, 1, 3, 2, 1]");

  // Every changing method refuses a frozen reference; building methods accept it.
  SQObjectPtr frozen = sq_frozen(three);
  // append is the one method in this list that is given an argument; the rest are called bare.
  for (const char *m : {"append", "pop", "reverse", "sort", "clear"})
    EXPECT_EQ(call_method(f, frozen, m,
                          std::string(m) == "append" ? std::vector<SQObjectPtr>{I(1)} : std::vector<SQObjectPtr>{})
                  .err,
              "Cannot modify immutable object")
        << m;
  EXPECT_EQ(call_method(f, frozen, "swap", {I(0), I(1)}).err, "Cannot modify immutable object");
  // map builds a new array, so it works on a frozen receiver.
  EXPECT_TRUE(call_method(f, frozen, "map", {native_fn(f, double_it)}).ok);
  EXPECT_TRUE(_integer(call_method(f, frozen, "is_frozen").res));
  EXPECT_FALSE(_integer(call_method(f, three, "is_frozen").res));
}

TEST(BaselibArray, Constructor)
{
  VmFamily f;
  SQObjectPtr ctor;
  // The constructor is fetched from the array type's class and called as a plain function, with
  // null as its this.
  ASSERT_TRUE(f.v->GetBuiltInClassForType(OT_ARRAY)->Get(f.str("constructor"), ctor));
  EXPECT_EQ(show(call_value(f, ctor, SQObjectPtr(), {I(3)}).res), "[null, null, null]");
  // The size 2.9 truncates to 2, and the second argument fills every element.
  EXPECT_EQ(show(call_value(f, ctor, SQObjectPtr(), {SQObjectPtr(2.9f), f.str("x")}).res), "['x', 'x']");
  EXPECT_EQ(show(call_value(f, ctor, SQObjectPtr(), {I(0), I(1)}).res), "[]");
  // A negative size is refused and not clamped to an empty array.
  EXPECT_EQ(call_value(f, ctor, SQObjectPtr(), {I(-1)}).err, "array size must be non-negative");
  // A size beyond the storage's 32-bit count fills only the storage that was made.
  MethodResult big = call_value(f, ctor, SQObjectPtr(), {I((SQInteger(1) << 32) + 1), I(7)});
  ASSERT_TRUE(big.ok) << big.err;
  // 2^32 + 1 cut to 32 bits is 1, so one element is made and filled.
  EXPECT_EQ(show(big.res), "[7]");
}

// Runs each callback method over small arrays, including empty input, default values and failing
// callbacks.
TEST(BaselibArray, CallbackWalks)
{
  VmFamily f;
  SQObjectPtr a = arr(f, {I(1), I(2), I(3)});
  EXPECT_EQ(show(call_method(f, a, "map", {native_fn(f, double_it)}).res), "[2, 4, 6]");
  EXPECT_EQ(show(call_method(f, a, "filter", {native_fn(f, is_odd)}).res), "[1, 3]");
  // Without a start value the first element serves as one: 1, then 1 + 2, then 3 + 3.
  EXPECT_EQ(show(call_method(f, a, "reduce", {native_fn(f, add_acc)}).res), "6");
  // With 10 as the start the sum is 16; the further argument 99 has no effect.
  EXPECT_EQ(show(call_method(f, a, "reduce", {native_fn(f, add_acc), I(10), I(99)}).res), "16");
  EXPECT_EQ(show(call_method(f, arr(f, {}), "reduce", {native_fn(f, add_acc)}).res), "null");
  // reduce of one element gives it without calling back.
  EXPECT_EQ(show(call_method(f, arr(f, {I(5)}), "reduce", {native_fn(f, fail_text)}).res), "5");
  // A callback failing with a null error drops that element from map; any other failure ends it.
  EXPECT_EQ(show(call_method(f, a, "map", {native_fn(f, skip_two)}).res), "[0, 2]");
  EXPECT_EQ(call_method(f, a, "map", {native_fn(f, fail_text)}).err, "boom");
  // filter differs from map here: a null error ends it and does not drop the element.
  EXPECT_EQ(call_method(f, a, "filter", {native_fn(f, skip_two)}).err, "<null>");
  // A callback taking only (this, value) gets two values.
  EXPECT_EQ(show(call_method(f, a, "map", {native_fn(f, double_it, 2)}).res), "[2, 4, 6]");

  SQObjectPtr b = arr(f, {I(1), I(2), I(3)});
  // apply writes the results back into its receiver, where map leaves the receiver alone.
  ASSERT_TRUE(call_method(f, b, "apply", {native_fn(f, double_it)}).ok);
  EXPECT_EQ(show(b), "[2, 4, 6]");
  EXPECT_EQ(show(call_method(f, a, "findindex", {native_fn(f, is_odd)}).res), "0");
  EXPECT_EQ(show(call_method(f, arr(f, {I(2), I(3)}), "findvalue", {native_fn(f, is_odd)}).res), "3");
  // The second argument is returned when nothing matches; without it the answer is null, as the
  // next check shows.
  EXPECT_EQ(show(call_method(f, arr(f, {I(2)}), "findvalue", {native_fn(f, is_odd), I(-1)}).res), "-1");
  EXPECT_EQ(show(call_method(f, arr(f, {I(2)}), "findvalue", {native_fn(f, is_odd)}).res), "null");
  EXPECT_EQ(call_method(f, a, "findvalue", {native_fn(f, is_odd), I(0), I(0)}).err,
            "Too many arguments for findvalue()");
  // each discards what the callback returns and gives null.
  EXPECT_EQ(show(call_method(f, a, "each", {native_fn(f, double_it)}).res), "null");

  // Searches go by the VM's equality: 1 equals 1.0.
  EXPECT_EQ(show(call_method(f, a, "indexof", {SQObjectPtr(3.0f)}).res), "2");
  // A value that is absent gives null and not -1.
  EXPECT_EQ(show(call_method(f, a, "indexof", {I(9)}).res), "null");
  EXPECT_EQ(show(call_method(f, a, "contains", {I(2)}).res), "true");
  EXPECT_EQ(show(call_method(f, a, "hasvalue", {I(9)}).res), "false");
  EXPECT_EQ(show(call_method(f, a, "hasindex", {I(2)}).res), "true");
  EXPECT_EQ(show(call_method(f, a, "hasindex", {I(3)}).res), "false");
  EXPECT_EQ(show(call_method(f, a, "len").res), "3");
}

// An array converts either as a list of [key, value] pairs or as a list of simple values that each
// become both key and value. Mixing the two forms is refused whichever comes first, and a repeated
// key keeps its last value.
TEST(BaselibArray, Totable)
{
  VmFamily f;
  struct Case
  {
    SQObjectPtr a;
    const char *expect; // the table, or the error after '!'
  } cases[] = {
      {arr(f, {}), "{}"},
      {arr(f, {arr(f, {I(1), f.str("a")}), arr(f, {I(2), f.str("b")})}), "{1: 'a', 2: 'b'}"},
      {arr(f, {arr(f, {I(1), f.str("a")}), arr(f, {I(1), f.str("b")})}), "{1: 'b'}"},
      {arr(f, {f.str("x"), f.str("y")}), "{'x': 'x', 'y': 'y'}"},
      {arr(f, {I(1), SQObjectPtr(true)}), "{1: 1, true: true}"},
      {arr(f, {arr(f, {I(1), I(2), I(3)})}),
       "!totable() expected array of pairs [[key, value], ...], size of the each pair array must be exactly 2 "
       "elements"},
      {arr(f, {I(1), arr(f, {I(2), I(3)})}),
       "!totable() expected array of pairs [[key, value], ...] or array of simple types [\"key1\", \"key2\", ...]"},
      {arr(f, {arr(f, {I(1), I(2)}), I(3)}),
       "!totable() expected array of pairs [[key, value], ...] or array of simple types [\"key1\", \"key2\", ...]"},
  };
  for (const Case &c : cases)
  {
    MethodResult r = call_method(f, c.a, "totable");
    // The '!' marks an expected error text, as in the table of editing methods.
    if (c.expect[0] == '!')
      EXPECT_EQ(r.err, c.expect + 1);
    else
      EXPECT_EQ(show(r.res), c.expect);
  }
}

TEST(BaselibTable, Methods)
{
  VmFamily f;
  // Builds a new table on each call, so the edits made to one do not show in the others.
  auto ab = [&] { return tbl(f, {{f.str("a"), I(1)}, {f.str("b"), I(2)}}); };
  SQObjectPtr t = ab();
  EXPECT_EQ(show(call_method(f, t, "len").res), "2");
  EXPECT_EQ(show(call_method(f, t, "rawget", {f.str("a")}).res), "1");
  EXPECT_EQ(call_method(f, t, "rawget", {f.str("z")}).err, "the index doesn't exist");
  EXPECT_EQ(show(call_method(f, t, "rawin", {f.str("b")}).res), "true");
  EXPECT_EQ(show(call_method(f, t, "hasindex", {f.str("z")}).res), "false");
  EXPECT_EQ(show(call_method(f, t, "hasvalue", {SQObjectPtr(2.0f)}).res), "true");
  // A table promises no key order, so just the length of the text is compared; it is the same for
  // either order.
  EXPECT_EQ(show(call_method(f, t, "keys").res).size(), std::string("['a', 'b']").size());
  EXPECT_EQ(show(call_method(f, t, "map", {native_fn(f, double_it)}).res), "{'a': 2, 'b': 4}");
  // The callback returns the key for 'a' and fails with null on the value 2, so 'b' is dropped, as
  // with arrays.
  EXPECT_EQ(show(call_method(f, t, "map", {native_fn(f, skip_two)}).res), "{'a': 'a'}");
  EXPECT_EQ(show(call_method(f, t, "filter", {native_fn(f, is_odd)}).res), "{'a': 1}");
  EXPECT_EQ(show(call_method(f, t, "reduce", {native_fn(f, add_acc)}).res), "3");
  EXPECT_EQ(show(call_method(f, t, "reduce", {native_fn(f, add_acc), I(10)}).res), "13");
  EXPECT_EQ(show(call_method(f, f.table(), "reduce", {native_fn(f, add_acc)}).res), "null");
  EXPECT_EQ(show(call_method(f, t, "findindex", {native_fn(f, is_odd)}).res), "'a'");
  EXPECT_EQ(show(call_method(f, t, "findvalue", {native_fn(f, is_odd)}).res), "1");
  EXPECT_EQ(show(call_method(f, t, "getfuncinfos").res), "null");
  MethodResult pairs = call_method(f, t, "topairs");
  ASSERT_TRUE(pairs.ok);
  EXPECT_EQ(_array(pairs.res)->Size(), 2);
  // Either pair may come first, and both ['a', 1] and ['b', 2] print as 8 characters.
  EXPECT_EQ(show(_array(pairs.res)->_values[0]).size(), 8u);

  SQObjectPtr u = ab();
  EXPECT_TRUE(sq_isidentical(call_method(f, u, "rawset", {f.str("c"), I(3)}).res, u));
  EXPECT_EQ(show(call_method(f, u, "rawdelete", {f.str("a")}).res), "1");
  // Deleting an absent key is no error: the first call gives the removed value, the second null.
  EXPECT_EQ(show(call_method(f, u, "rawdelete", {f.str("a")}).res), "null");
  EXPECT_EQ(show(u), "{'b': 2, 'c': 3}");
  ASSERT_TRUE(call_method(f, u, "clear").ok);
  EXPECT_EQ(show(u), "{}");
  EXPECT_EQ(call_method(f, sq_frozen(t), "rawset", {f.str("c"), I(3)}).err, "Cannot modify immutable object");
  EXPECT_EQ(call_method(f, sq_frozen(t), "swap", {f.str("a"), f.str("b")}).err, "Cannot modify immutable object");

  // Replacing with another table, and with itself (kept, not emptied).
  SQObjectPtr r = ab();
  ASSERT_TRUE(call_method(f, r, "replace_with", {tbl(f, {{I(7), I(8)}})}).ok);
  EXPECT_EQ(show(r), "{7: 8}");
  ASSERT_TRUE(call_method(f, r, "replace_with", {r}).ok);
  EXPECT_EQ(show(r), "{7: 8}");

  // Swap exchanges two present keys; a missing one changes nothing.
  SQObjectPtr s = ab();
  ASSERT_TRUE(call_method(f, s, "swap", {f.str("a"), f.str("b")}).ok);
  EXPECT_EQ(show(s), "{'a': 2, 'b': 1}");
  SQObjectPtr only = tbl(f, {{f.str("a"), I(1)}});
  // The failed swap must leave the table as it was, without a slot for the missing key.
  EXPECT_EQ(call_method(f, only, "swap", {f.str("a"), f.str("missing")}).err, "the index doesn't exist");
  EXPECT_EQ(show(only), "{'a': 1}");
}

// __merge leaves its receiver alone and returns a new container, while __update changes the
// receiver. Both accept several sources.
TEST(BaselibTable, UpdateAndMerge)
{
  VmFamily f;
  SQObjectPtr a = tbl(f, {{f.str("a"), I(1)}});
  MethodResult m = call_method(f, a, "__merge", {tbl(f, {{f.str("b"), I(2)}}), tbl(f, {{f.str("a"), I(3)}})});
  ASSERT_TRUE(m.ok) << m.err;
  // Sources apply from left to right over the receiver's content, so the 3 of the last one
  // replaces the original 1.
  EXPECT_EQ(show(m.res), "{'a': 3, 'b': 2}");
  EXPECT_EQ(show(a), "{'a': 1}");

  SQObjectPtr u = tbl(f, {{f.str("x"), I(0)}});
  MethodResult r = call_method(f, u, "__update", {tbl(f, {{f.str("y"), I(1)}}), I(5)});
  // Parameters count from the receiver, so the 5, which is the second source, is number 3.
  EXPECT_EQ(r.err, "parameter 3 has an invalid type 'integer' ; expected: 'table|class|instance'");
  // Sources are handled one by one: the first had already been applied when the second was
  // refused, and its slot stays.
  EXPECT_EQ(show(u), "{'x': 0, 'y': 1}");
  EXPECT_EQ(call_method(f, u, "__merge", {f.table(), f.str("s")}).err,
            "parameter 3 has an invalid type 'string' ; expected: 'table|class|instance'");
  EXPECT_EQ(call_method(f, sq_frozen(u), "__update", {f.table()}).err, "Cannot modify immutable object");

  // A class as source copies its members; merging into a class gives a new class.
  sq_newclass(f.v, SQFalse);
  HSQOBJECT co;
  sq_getstackobj(f.v, -1, &co);
  // The reference is taken before the pop below, which could otherwise release the class.
  SQObjectPtr cls(co);
  sq_poptop(f.v);
  ASSERT_TRUE(_class(cls)->NewSlot(f.ss, f.str("k"), I(4), false));
  ASSERT_TRUE(call_method(f, u, "__update", {cls}).ok);
  EXPECT_EQ(show(u), "{'k': 4, 'x': 0, 'y': 1}");
  SQObjectPtr merge;
  // Taken from the table type's class so that it can be called with a class as its this.
  ASSERT_TRUE(f.v->GetBuiltInClassForType(OT_TABLE)->Get(f.str("__merge"), merge));
  MethodResult mc = call_value(f, merge, cls, {tbl(f, {{f.str("z"), I(9)}})});
  ASSERT_TRUE(mc.ok) << mc.err;
  ASSERT_EQ(sq_type(mc.res), OT_CLASS);
  // The result must be a separate class, holding the member k of the receiver and z from the
  // source.
  EXPECT_FALSE(sq_isidentical(mc.res, cls));
  SQObjectPtr val;
  EXPECT_TRUE(_class(mc.res)->Get(f.str("k"), val) && _class(mc.res)->Get(f.str("z"), val));
}

TEST(BaselibShared, CloneTostringWeakref)
{
  VmFamily f;
  SQObjectPtr t = tbl(f, {{f.str("a"), arr(f, {I(1)})}});
  MethodResult c = call_method(f, t, "clone");
  ASSERT_TRUE(c.ok);
  // The clone is a different table with equal content, so the text must match while the identity
  // does not.
  EXPECT_FALSE(sq_isidentical(c.res, t));
  EXPECT_EQ(show(c.res), show(t));
  EXPECT_EQ(sq_type(call_method(f, t, "weakref").res), OT_WEAKREF);
  // Checks just the type, because a table's default text contains its address and changes from run
  // to run.
  EXPECT_EQ(sq_type(call_method(f, t, "tostring").res), OT_STRING);
}
