// Script value handles and plain value conversion in a real VM: reads, pushes, references, slots, iteration,
// calls, type errors and the stack checker.
#include "sqratTestVm.h"

#include <sqStackChecker.h>

#include <math.h>

using sqrat_test::VmTest;
using SqratObject = VmTest;

namespace
{
// Pushes a value made by script source (an expression).
void push_expr(HSQUIRRELVM v, const char *expr)
{
  // The "return " prefix turns an expression into a whole script: "2.9" compiles as "return 2.9",
  // so the call leaves that value behind.
  std::string src = std::string("return ") + expr;
  ASSERT_TRUE(SQ_SUCCEEDED(sq_compile(v, src.c_str(), SQInteger(src.size()), "expr", SQTrue))) << expr;
  // The root table is passed as the script's this, which is the single argument counted in
  // sq_call.
  sq_pushroottable(v);
  ASSERT_TRUE(SQ_SUCCEEDED(sq_call(v, 1, SQTrue, SQTrue))) << expr;
  // After the call the closure still lies under its result. Removing it leaves a net growth of one
  // slot, which the caller must pop.
  sq_remove(v, -2);
}

// The count includes the handle's own reference, so a value held by a single handle and nothing
// else gives 1.
SQUnsignedInteger refs(HSQUIRRELVM v, Sqrat::Object &o)
{
  return sq_getrefcount(v, &o.GetObject());
}
} // namespace

TEST_F(SqratObject, IntegerAndFloatReads)
{
  // An integer too wide for the target keeps its low bits: 4294967301 is 2^32 + 5, so the 32-bit
  // read gives 5 and the 64-bit read gives it whole. Floats truncate toward zero, so -2.9 gives
  // -2.
  const struct
  {
    const char *expr;
    int32_t i32;
    // Floats stop at the 32-bit limits even when read as 64-bit, so 1e30 gives INT32_MAX in this
    // column too.
    int64_t i64;
    float f;
  } cases[] = {
      {"4294967301", 5, 4294967301LL, 4294967301.0f},
      {"2.9", 2, 2, 2.9f},
      {"-2.9", -2, -2, -2.9f},
      {"true", 1, 1, 1.0f},
      {"false", 0, 0, 0.0f},
      // Out of the 32-bit range a float saturates; NaN reads as 0.
      {"2147483647.0", INT32_MAX, INT32_MAX, 2147483647.0f},
      {"2147483648.0", INT32_MAX, INT32_MAX, 2147483648.0f},
      {"-2147483649.0", INT32_MIN, INT32_MIN, -2147483649.0f},
      {"1e30", INT32_MAX, INT32_MAX, 1e30f},
      {"-1e30", INT32_MIN, INT32_MIN, -1e30f},
  };
  for (const auto &c : cases)
  {
    push_expr(v, c.expr);
    EXPECT_EQ(Sqrat::Var<int>(v, -1).value, c.i32) << c.expr;
    EXPECT_EQ(Sqrat::Var<int64_t>(v, -1).value, c.i64) << c.expr;
    EXPECT_EQ(Sqrat::Var<float>(v, -1).value, c.f) << c.expr;
    sq_poptop(v);
  }
  // The three values pushed from here on stay stacked until the sq_pop of 3; each read looks at
  // the newest one through index -1.
  sq_pushfloat(v, -INFINITY);
  EXPECT_EQ(Sqrat::Var<int>(v, -1).value, INT32_MIN);
  sq_pushfloat(v, NAN);
  EXPECT_EQ(Sqrat::Var<int>(v, -1).value, 0);
  EXPECT_EQ(Sqrat::Var<int64_t>(v, -1).value, 0);
  sq_pushinteger(v, 300);
  EXPECT_EQ(Sqrat::Var<uint8_t>(v, -1).value, 44); // the low bits, no range check
  sq_pop(v, 3);
  // Conversions among integers, floats and bools count as valid reads, so none of the above may
  // log a diagnostic.
  EXPECT_TRUE(sqrat_test::logLines.empty());
}

TEST_F(SqratObject, MismatchedReadsAreDiagnosticsWithFallbacks)
{
  // Digits in a string are not parsed: "2" read as a number is a mismatch and falls back to 0.
  sq_pushstring(v, "2", -1);
  EXPECT_EQ(Sqrat::Var<int>(v, -1).value, 0);
  EXPECT_EQ(lastLog(), "wrong type (integer expected, got string)");
  EXPECT_EQ(Sqrat::Var<float>(v, -1).value, 0.0f);
  EXPECT_EQ(lastLog(), "wrong type (float expected, got string)");
  Sqrat::Table t = Sqrat::Var<Sqrat::Table>(v, -1).value;
  EXPECT_EQ(lastLog(), "wrong type (table expected, got string)");
  EXPECT_EQ(t.GetType(), OT_STRING); // the handle keeps the value
  EXPECT_EQ(Sqrat::Var<Sqrat::Array>(v, -1).value.GetType(), OT_STRING);
  EXPECT_EQ(lastLog(), "wrong type (array expected, got string)");
  EXPECT_EQ(Sqrat::Var<Sqrat::Function>(v, -1).value.GetFunc()._type, OT_STRING);
  EXPECT_EQ(lastLog(), "wrong type (closure expected, got string)");
  // Taken after the string mismatches, so that the comparison below shows whether the null reads
  // added a line.
  size_t diagnostics = sqrat_test::logLines.size();

  sq_pushnull(v);
  EXPECT_TRUE(Sqrat::Var<Sqrat::Array>(v, -1).value.IsNull());
  EXPECT_TRUE(Sqrat::Var<Sqrat::Table>(v, -1).value.IsNull());
  EXPECT_TRUE(Sqrat::Var<Sqrat::Function>(v, -1).value.IsNull());
  EXPECT_FALSE(Sqrat::Var<bool>(v, -1).value);
  EXPECT_EQ(sqrat_test::logLines.size(), diagnostics); // null is no mismatch
  sq_pop(v, 2);
}

TEST_F(SqratObject, TextReadsKeepTheStringReferenced)
{
  // Unlike the numeric reads of a string, a text read of a number converts it: 7 becomes "7" with
  // size 1.
  sq_pushinteger(v, 7);
  {
    Sqrat::Var<const char *> text(v, -1);
    EXPECT_STREQ(text.value, "7");
    EXPECT_EQ(text.size, 1);
  }
  sq_poptop(v);
  // The explicit length keeps the bytes after the embedded zero; a measured length would stop at
  // 1.
  sq_pushstring(v, "a\0b", 3);
  Sqrat::Var<const char *> text(v, -1);
  // This bare copy of the object adds no reference, so once the stack slot is popped the count
  // shows what the Var itself holds.
  HSQOBJECT str = text.obj;
  sq_poptop(v);
  EXPECT_EQ(text.size, 3);
  EXPECT_EQ(memcmp(text.value, "a\0b", 3), 0);
  EXPECT_EQ(sq_getvmrefcount(v, &str), 1u); // only the Var holds the string
  Sqrat::Var<const char *> moved(std::move(text));
  EXPECT_EQ(sq_getvmrefcount(v, &str), 1u);
  // The comma expression pushes the string before yielding index -1, so the Var finds it on the
  // top. The string is still alive because moved holds it.
  EXPECT_EQ(Sqrat::Var<eastl::string>(v, (sq_pushobj(v, str), -1)).value, eastl::string("a\0b", 3));
  sq_poptop(v);
}

TEST_F(SqratObject, PushesByNativeType)
{
  Sqrat::Table t(v);
  // 4000000000u is above INT32_MAX, so printing it unchanged shows that an unsigned value is
  // widened and does not turn negative.
  t.SetValue("b", true).SetValue("i", int16_t(-3)).SetValue("u", 4000000000u).SetValue("f", 1.5f);
  t.SetValue("s", "text").SetValue("z", eastl::string("x\0y", 3)).SetValue("h", Sqrat::Object(v, 42));
  sq_pushroottable(v);
  sq_pushstring(v, "t", -1);
  // sq_newslot consumes the key and this value, leaving the root table for sq_poptop to remove.
  sq_pushobj(v, t.GetObject());
  sq_newslot(v, -3, SQFalse);
  sq_poptop(v);
  ASSERT_TRUE(run("println(typeof t.b, t.i, t.u, t.f, t.s, t.z.len(), t.h)")) << err;
  EXPECT_EQ(sqrat_test::out, "bool -3 4000000000 1.5 text 3 42\n");
  // A null text pointer becomes script null, not an empty string.
  Sqrat::Object null_text(v, static_cast<const char *>(nullptr));
  EXPECT_TRUE(null_text.IsNull());
}

TEST_F(SqratObject, ReferencesFollowCopiesMovesAndRelease)
{
  Sqrat::Table t(v);
  EXPECT_EQ(refs(v, t), 1u);
  {
    Sqrat::Object copy(t);
    EXPECT_EQ(refs(v, t), 2u);
    Sqrat::Object moved(std::move(copy));
    EXPECT_TRUE(copy.IsNull());
    EXPECT_EQ(refs(v, t), 2u);
    // Copy and move assignment of a handle to itself must leave its one reference in place,
    // neither dropped nor doubled.
    Sqrat::Object &self = moved;
    moved = self;
    moved = std::move(self);
    EXPECT_EQ(refs(v, t), 2u);
    Sqrat::Object other(v, 5);
    // The integer is replaced and the table gains a third holder: t, moved and other.
    other = moved;
    EXPECT_EQ(refs(v, t), 3u);
  }
  EXPECT_EQ(refs(v, t), 1u);
  // A second handle keeps the table alive through both releases of t. The repeated Release must
  // not take away keep's reference, so the count ends at 1.
  Sqrat::Object keep(t);
  t.Release();
  t.Release();
  EXPECT_TRUE(t.IsNull());
  // A released handle still knows its VM, whereas a default-constructed one has none.
  EXPECT_EQ(t.GetVM(), v);
  EXPECT_EQ(refs(v, keep), 1u);
  Sqrat::Object empty;
  empty.Release();
  EXPECT_EQ(empty.GetVM(), nullptr);
}

TEST_F(SqratObject, SlotLookups)
{
  ASSERT_TRUE(run("::t <- {a = 1, s = \"str\", n = 5}\n::arr <- [10, 20]\n")) << err;
  Sqrat::Object t = Sqrat::RootTable(v).GetSlot("t");
  sq_pushobj(v, t.GetObject());
  ASSERT_TRUE(run("::d <- {d = 2}")) << err;
  sq_pushobj(v, Sqrat::RootTable(v).GetSlot("d").GetObject());
  // sq_setdelegate pops d and sets it on the table below, so a single sq_poptop then removes t.
  ASSERT_TRUE(SQ_SUCCEEDED(sq_setdelegate(v, -2)));
  sq_poptop(v);
  SQInteger top = sq_gettop(v);
  EXPECT_EQ(t.GetSlot("a").GetVar<int>().value, 1);
  EXPECT_EQ(t.GetSlot("d").GetVar<int>().value, 2); // through the delegate
  EXPECT_TRUE(t.RawGetSlot("d").IsNull());
  // The template argument selects raw access: with false the lookup also follows the delegate,
  // with true it stays in the table itself, as the two reads of "d" below show.
  Sqrat::Object missing = t.GetSlotImpl<false>("nope", 4);
  EXPECT_TRUE(missing.IsNull());
  EXPECT_EQ(missing.GetVM(), v);
  EXPECT_EQ(Sqrat::RootTable(v).GetSlot("arr").GetSlot(1).GetVar<int>().value, 20);
  EXPECT_TRUE(Sqrat::RootTable(v).GetSlot("arr").GetSlot(5).IsNull());
  EXPECT_EQ(t.GetSlotImpl<true>(Sqrat::Object(v, "a")).GetVar<int>().value, 1);
  EXPECT_TRUE(t.GetSlotImpl<true>(Sqrat::Object(v, "d")).IsNull());
  EXPECT_EQ(t.GetSlotImpl<false>(Sqrat::Object(v, "d")).GetVar<int>().value, 2);
  EXPECT_EQ(t.RawGetSlotValue<eastl::string>("s", "def"), "str");
  // Slot n holds the integer 5. This getter returns the default on a type mismatch instead of
  // converting the number to text.
  EXPECT_EQ(t.RawGetSlotValue<eastl::string>("n", "def"), "def");
  EXPECT_EQ(t.RawGetSlotValue<eastl::string>("nope", "def"), "def");
  EXPECT_EQ(sq_gettop(v), top);
}

TEST_F(SqratObject, BindValueEnumerationsAndConstTable)
{
  ASSERT_TRUE(run("class C {}\n::C <- C")) << err;
  Sqrat::Object cls = Sqrat::RootTable(v).GetSlot("C");
  // The 5 is the key's length and 3 the value. The last argument makes the slot static, and the
  // script reads it from the class itself; label is read through an instance.
  cls.BindValue("count", 5, 3, true);
  cls.BindValue(Sqrat::Object(v, "label"), "L", false);
  Sqrat::Enumeration e(v);
  e.Const("A", 1).Const("B", "two");
  // Constants are resolved while a script compiles, so E must be in the const table before run is
  // called.
  Sqrat::ConstTable(v).BindValue("E", 1, e, false);
  ASSERT_TRUE(run("println(C.count, C().label, E.A, E.B)")) << err;
  EXPECT_EQ(sqrat_test::out, "3 L 1 two\n");
}

TEST_F(SqratObject, NextIteratesEveryElement)
{
  Sqrat::Table empty(v);
  Sqrat::Object::iterator it;
  EXPECT_FALSE(empty.Next(it));
  ASSERT_TRUE(run("::t <- {a = 1, b = 2, c = 3}")) << err;
  Sqrat::Object t = Sqrat::RootTable(v).GetSlot("t");
  // The sum 1 + 2 + 3 = 6 does not depend on the order in which the table yields its slots.
  SQInteger top = sq_gettop(v), sum = 0, steps = 0;
  Sqrat::Object::iterator i3;
  while (t.Next(i3))
  {
    steps++;
    sum += i3.getValue().GetVar<int>().value;
    EXPECT_EQ(i3.getKey().GetType(), OT_STRING);
  }
  EXPECT_EQ(steps, 3);
  EXPECT_EQ(sum, 6);
  EXPECT_EQ(sq_gettop(v), top);
}

TEST_F(SqratObject, FunctionCalls)
{
  ASSERT_TRUE(run("::obj <- {k = 10, function add(a, b) { return a + b + this.k }, function fail() { throw \"bad\" }, "
                  "notfn = 5}"))
      << err;
  Sqrat::Object obj = Sqrat::RootTable(v).GetSlot("obj");
  SQInteger top = sq_gettop(v);
  int result = 0;
  // The function runs with obj as its this, so k takes part: 1 + 2 + 10 = 13, and with strings "a"
  // + "b" + 10 gives "ab10".
  EXPECT_TRUE(Sqrat::Function(obj, "add").Evaluate(result, 1, 2));
  EXPECT_EQ(result, 13);
  eastl::string text;
  EXPECT_TRUE(Sqrat::Function(obj, "add").Evaluate(text, "a", "b"));
  EXPECT_EQ(text, "ab10");
  EXPECT_TRUE(Sqrat::Function(obj, "add").Execute(1, 2));

  sqrat_test::errs.clear();
  // The marker value shows that a failed call leaves the output argument untouched.
  result = -1;
  EXPECT_FALSE(Sqrat::Function(obj, "fail").Evaluate(result));
  EXPECT_EQ(result, -1);
  EXPECT_NE(sqrat_test::errs.find("Failed to call squirrel function fail\n"), std::string::npos) << sqrat_test::errs;
  EXPECT_FALSE(Sqrat::Function(obj, "fail").Execute());
  EXPECT_EQ(sq_gettop(v), top);

  // Construction logs the mismatch but still keeps the slot's value, here the integer 5.
  Sqrat::Function notfn(obj, "notfn");
  EXPECT_EQ(lastLog(), "function not found in slot");
  EXPECT_EQ(notfn.GetFunc()._type, OT_INTEGER);
  Sqrat::Function empty;
  EXPECT_FALSE(empty.Evaluate(result));
  EXPECT_FALSE(empty.Execute());
  EXPECT_EQ(lastLog(), "check failed: vm");
  EXPECT_EQ(sq_gettop(v), top);
}

TEST_F(SqratObject, TypeErrorTextAndStackChecker)
{
  sq_pushinteger(v, 1);
  SQInteger top = sq_gettop(v);
  EXPECT_EQ(Sqrat::FormatTypeError(v, -1, "Foo"), "wrong type (Foo expected, got integer)");
  // When _typeof throws, the message falls back to "unknown" in place of a type name.
  ASSERT_TRUE(run("class K { function _typeof() { throw \"no\" } }\n::k <- K()")) << err;
  sq_pushobj(v, Sqrat::RootTable(v).GetSlot("k").GetObject());
  EXPECT_EQ(Sqrat::FormatTypeError(v, -1, "Foo"), "wrong type (Foo expected, got unknown)");
  sq_poptop(v);
  EXPECT_EQ(sq_gettop(v), top);
  // The checker remembers the depth at its construction. Each check compares the present top with
  // that depth plus the offset and returns the top.
  SqStackChecker check(v);
  sq_pushnull(v);
  EXPECT_EQ(check.check(1), top + 1);
  sq_poptop(v);
  EXPECT_EQ(check.check(0), top);
  sq_poptop(v);
  EXPECT_EQ(check.check(-1), top - 1);
  // Replaces the integer popped above, so the depth is back at its starting value when the checker
  // is destroyed.
  sq_pushnull(v);
}

TEST(SqratObjectDeath, UnbalancedStackIsFatal)
{
  // In this style the child process runs the test again from its start, so it opens its own VM
  // before reaching the statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  HSQUIRRELVM v = sq_open(1024);
  // The unbalanced push happens in the child alone, so the parent's stack is untouched and its VM
  // closes normally. The log goes to stderr because that is where the pattern is matched.
  EXPECT_DEATH(
      {
        set_debug_console_handle(stderr);
        SqStackChecker check(v);
        sq_pushnull(v);
      },
      "sq_gettop\\(vm\\) == prevTop \\+ offset");
  sq_close(v);
}
