// Bound functions in a real VM: the argument checks of every parameter kind against every kind of script value,
// for free functions, member functions and this; counts, results, stack functions and declaration strings.
#include "sqratTestVm.h"

using sqrat_test::VmTest;

namespace
{
// The parameter-kind functions and add_counted each add one, so an unchanged count shows that a
// refused call did not reach native code.
int calls = 0;

struct Counted
{
  int value = 0;
};
struct Other
{
};

int add_counted(int a, int b)
{
  return a + b + ++calls;
}

// One member per parameter kind; each counts its call.
struct Probe
{
  int s(const char *) { return ++calls; }
  int i(int) { return ++calls; }
  int f(float) { return ++calls; }
  int b(bool) { return ++calls; }
  int o(Sqrat::Object) { return ++calls; }
  int fn(Sqrat::Function) { return ++calls; }
  int a(Sqrat::Array) { return ++calls; }
  int p(Counted *) { return ++calls; }
  int r(Counted &) { return ++calls; }
  int none() { return ++calls; }
};

class SqratFunction : public VmTest
{
protected:
  void SetUp() override
  {
    VmTest::SetUp();
    calls = 0;
    Sqrat::Class<Counted> counted(v, "Counted");
    counted.Var("value", &Counted::value);
    Sqrat::Class<Other> other(v, "Other");
    Sqrat::Class<Probe> probe(v, "Probe");
    probe.Func("s", &Probe::s).Func("i", &Probe::i).Func("f", &Probe::f).Func("b", &Probe::b).Func("o", &Probe::o);
    probe.Func("fn", &Probe::fn).Func("a", &Probe::a).Func("p", &Probe::p).Func("r", &Probe::r);
    probe.Func("none", &Probe::none);
    Sqrat::RootTable root(v);
    root.Bind("Counted", counted).Bind("Other", other).Bind("Probe", probe);
    // The names repeat those of Probe's members, so the tests can reach either form by changing
    // only the prefix of the call.
    root.Func("s", [](const char *) { return ++calls; }).Func("i", [](int) { return ++calls; });
    root.Func("f", [](float) { return ++calls; }).Func("b", [](bool) { return ++calls; });
    root.Func("o", [](Sqrat::Object) { return ++calls; }).Func("fn", [](Sqrat::Function) { return ++calls; });
    root.Func("a", [](Sqrat::Array) { return ++calls; }).Func("p", [](Counted *) { return ++calls; });
    root.Func("r", [](Counted &) { return ++calls; });
    ASSERT_TRUE(run("class Sub(Counted) { constructor() { base.constructor() } }\n::Sub <- Sub\n"
                    "::probe <- Probe()\n"))
        << err;
  }
};
} // namespace

TEST_F(SqratFunction, ArgumentChecksOfEveryKind)
{
  // Script values, with their typeof names.
  const struct
  {
    const char *expr, *type;
  } values[] = {
      {"\"2\"", "string"},  {"5", "integer"},         {"2.7", "float"},     {"true", "bool"},
      {"null", "null"},     {"{}", "table"},          {"[]", "array"},      {"function() {}", "function"},
      {"Counted", "class"}, {"Counted()", "Counted"}, {"Other()", "Other"}, {"Sub()", "Counted"},
  };
  // Per parameter kind: the expected name, and one mark per value above ('+' accepted).
  const struct
  {
    // Position i in accepts belongs to values[i]. For fn, "----+--++---" has its marks at 4, 7 and
    // 8: null, a function and a class. Kinds b and o have no expected name because they refuse
    // nothing. Sub() at 11 is refused by p and r although its typeof name is Counted.
    const char *kind, *expected, *accepts;
  } kinds[] = {
      {"s", "string", "+-----------"}, {"i", "integer", "-++---------"}, {"f", "float", "-++---------"},
      {"b", nullptr, "++++++++++++"},  {"o", nullptr, "++++++++++++"},   {"fn", "closure", "----+--++---"},
      {"a", "array", "----+-+-----"},  {"p", "Counted", "---------+--"}, {"r", "Counted", "---------+--"},
  };
  // The empty prefix calls the free function, "probe." the member, which adds up to 2 * 9 * 12 =
  // 216 calls.
  for (const char *target : {"", "probe."})
    for (const auto &k : kinds)
      for (size_t i = 0; i < std::size(values); i++)
      {
        std::string call = std::string(target) + k.kind + "(" + values[i].expr + ")";
        int before = calls;
        bool accepted = k.accepts[i] == '+';
        EXPECT_EQ(run(call.c_str()), accepted) << call << ": " << err;
        EXPECT_EQ(calls, before + (accepted ? 1 : 0)) << call;
        if (!accepted)
        {
          EXPECT_EQ(err,
                    std::string("Wrong argument type, expected '") + k.expected + "', got '" + values[i].type + "'")
              << call;
        }
      }
}

TEST_F(SqratFunction, ThisMustBeAnInstanceOfTheClass)
{
  const struct
  {
    const char *self, *type;
  } cases[] = {{"5", "integer"}, {"null", "null"}, {"Counted()", "Counted"}, {"{}", "table"}, {"Probe", "class"}};
  for (const auto &c : cases)
  {
    // call passes its first argument as this, so each case puts a value of another kind where the
    // Probe instance belongs.
    std::string call = std::string("probe.none.call(") + c.self + ")";
    EXPECT_FALSE(run(call.c_str())) << call;
    EXPECT_EQ(err, std::string("wrong type (Probe expected, got ") + c.type + ")") << call;
  }
  // As this, an instance of a script subclass is accepted, although the same kind of instance is
  // refused as an argument; base.constructor has given it the native object.
  ASSERT_TRUE(run("class SubProbe(Probe) { constructor() { base.constructor() } }\nSubProbe().none()")) << err;
  EXPECT_EQ(calls, 1);
}

TEST_F(SqratFunction, WrongCountsAreRefusedBeforeTheThunk)
{
  // The numbers in the messages include this: i() passes 1 and needs 2, which is 1 plus the one
  // declared parameter.
  const struct
  {
    const char *call, *error;
  } cases[] = {
      {"i()", "wrong number of parameters passed to native closure 'i' (1 passed, 2 required)"},
      {"i(1, 2)", "wrong number of parameters passed to native closure 'i' (3 passed, 2 required)"},
      {"probe.i()", "wrong number of parameters passed to native closure 'i' (1 passed, 2 required)"},
      {"probe.none(1)", "wrong number of parameters passed to native closure 'none' (2 passed, 1 required)"},
  };
  for (const auto &c : cases)
  {
    EXPECT_FALSE(run(c.call)) << c.call;
    EXPECT_EQ(err, c.error);
  }
  // Bound without a count check, a thunk still refuses a short stack itself.
  Sqrat::RootTable(v).BindFunc("loose", &add_counted, &Sqrat::SqThunkGen<int (*)(int, int), false>::Func, 0);
  EXPECT_FALSE(run("loose(1)"));
  // Without name or counts, unlike the messages above: this one comes from the thunk, which needed
  // this and two arguments and got this and one.
  EXPECT_EQ(err, "wrong number of parameters");
  EXPECT_EQ(calls, 0);
}

TEST_F(SqratFunction, ConvertedArgumentsAndResults)
{
  // Static, so the lambdas below can use it without a capture and its address stays good for as
  // long as borrowed instances exist.
  static Counted shared;
  shared.value = 11;
  Sqrat::RootTable root(v);
  root.Func("trunc", [](int x) { return x; }).Func("truth", [](bool x) { return x; });
  // The string is pushed by its size, so the zero byte inside does not cut it and len() gives 3
  // rather than 1; a null pointer result arrives as null.
  root.Func("zero", []() { return eastl::string("a\0b", 3); }).Func("nothing", []() -> Counted * { return nullptr; });
  // copy returns by value and gets a new owned instance on each call; borrow returns the address
  // and gets the one instance of shared, so two calls compare equal.
  root.Func("copy", []() { return shared; }).Func("borrow", []() { return &shared; });
  root.Func("text", [](const char *s) { return s; });
  root.Func("tbl", [](Sqrat::Object o) { return o; });
  // The first parameter takes the instance, so script passes k alone: borrow().twice(3) is 11 * 3
  // = 33.
  Sqrat::Class<Counted>(v, "", false).GlobalFunc("twice", [](Counted *self, int k) { return self->value * k; });
  ASSERT_TRUE(run("println(trunc(2.7), trunc(-2.7), truth(\"\"), truth(0), zero().len(), nothing(), text(\"x\"))\n"
                  "local c = copy()\nc.value = 1\nprintln(c.value, borrow().value, borrow() == borrow())\n"
                  "println(borrow().twice(3), tbl([1]).len())"))
      << err;
  EXPECT_EQ(sqrat_test::out, "2 -2 true false 3 null x\n1 11 true\n33 1\n");
  EXPECT_EQ(shared.value, 11);
}

TEST_F(SqratFunction, StackFunctionsAndDeclarationStrings)
{
  Sqrat::Table lib(v);
  Sqrat::Object freevars[] = {Sqrat::Object(v, 40), Sqrat::Object(v, "!")};
  lib.SquirrelFunc(
      "plus",
      [](HSQUIRRELVM vm) -> SQInteger
      {
        // Index 1 is this and 2 the argument; "!" lands at 3 and 40 at 4, so plus(2) gives 2 + 40
        // = 42.
        SQInteger a, b;
        sq_getinteger(vm, 2, &a);
        // The free variables follow the argument; the VM makes the one pushed last its first.
        sq_getinteger(vm, 4, &b);
        sq_pushinteger(vm, a + b);
        return 1;
      },
      2, ".i", "adds forty", 2, freevars, Sqrat::FunctionPurity::Pure);
  lib.SquirrelFuncDeclString(
      [](HSQUIRRELVM vm) -> SQInteger
      {
        sq_pushinteger(vm, 7);
        return 1;
      },
      "pure seven(): int", "always seven");
  Sqrat::RootTable(v).SetValue("lib", lib);
  ASSERT_TRUE(run("println(lib.plus(2), lib.seven())")) << err;
  EXPECT_EQ(sqrat_test::out, "42 7\n");
  // The mask ".i" takes any this and requires an integer next; the message leaves this out of its
  // count, hence parameter 1.
  EXPECT_FALSE(run("lib.plus(\"x\")"));
  EXPECT_NE(err.find("parameter 1 has an invalid type 'string'"), std::string::npos) << err;
  Sqrat::Object plus = lib.GetSlot("plus");
  EXPECT_TRUE(sq_is_pure_function(&plus.GetObject()));
}
