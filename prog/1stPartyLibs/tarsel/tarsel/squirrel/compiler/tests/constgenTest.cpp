// Compile-time constants: values computed with the VM's operations, frozen results, pure calls and error texts.
#include "compilerTestSupport.h"

#include <sqobject.h>
#include <sqstate.h>
#include <sqtable.h>
#include <sqvm.h>
#include <squirrel.h>

#include <gtest/gtest.h>

#include <string>

namespace
{
// A text of a script value that tells types apart: 7, 3.5, "a1", true, null, table.
std::string show(HSQUIRRELVM v, const SQObjectPtr &o)
{
  switch (sq_type(o))
  {
  case OT_NULL:
    return "null";
  case OT_INTEGER:
    return std::to_string(_integer(o));
  case OT_FLOAT:
  {
    char buf[32];
    // %g drops trailing zeros, so 0.0 becomes "0f" and only the suffix tells it from the integer
    // 0.
    snprintf(buf, sizeof buf, "%gf", double(_float(o)));
    return buf;
  }
  case OT_BOOL:
    return _integer(o) ? "true" : "false";
  case OT_STRING:
    return std::string("\"") + _stringval(o) + "\"";
  default:
    (void)v;
    // Other types give only their type name, so scripts that check such a value compare it
    // themselves and return a bool.
    return GetTypeName(o);
  }
}

// Compiles and runs src; its result as text, or "error: " and the first diagnostic's message.
std::string eval(CompilerVm &vm, const std::string &src)
{
  // The VM is reused between calls, and hooks[0] must be the first message of this compilation,
  // not of an earlier one.
  vm.hooks.clear();
  if (SQ_FAILED(sq_compile(vm.v, src.data(), SQInteger(src.size()), "t.nut", SQFalse)))
  {
    if (vm.hooks.empty()) return "error: none";
    std::string m = vm.hooks[0].message;
    // Cuts the seven characters of "ERROR: " so that the tables of expected texts hold only the
    // message.
    if (m.rfind("ERROR: ", 0) == 0) m = m.substr(7);
    return "error: " + m;
  }
  // The root table becomes this, the single argument counted in the sq_call below.
  sq_pushroottable(vm.v);
  if (SQ_FAILED(sq_call(vm.v, 1, SQTrue, SQFalse)))
  {
    // A failed call leaves only the compiled closure on the stack; a successful one leaves the
    // closure and the result, hence the 2 further down.
    sq_pop(vm.v, 1);
    return "runtime error: " + vm.lastError();
  }
  std::string r = show(vm.v, vm.v->Top());
  sq_pop(vm.v, 2);
  return r;
}

// Gives a different number on each call, which shows how often the compiler really calls a
// function marked pure. The counter lives as long as the process, so the first two calls give 1
// and 2.
SQInteger countingPure(HSQUIRRELVM v)
{
  static SQInteger calls = 0;
  sq_pushinteger(v, ++calls);
  return 1;
}

// Stack position 1 holds this, so the result shows which receiver the compiler passed.
SQInteger returnThis(HSQUIRRELVM v)
{
  sq_push(v, 1);
  return 1;
}

SQInteger notPure(HSQUIRRELVM v)
{
  sq_pushinteger(v, 1);
  return 1;
}

SQInteger raises(HSQUIRRELVM v) { return sq_throwerror(v, "no"); }

// A table whose delegate's _get always raises an error.
SQInteger tableWithFailingGet(HSQUIRRELVM v)
{
  sq_newtable(v);
  // The second table is the delegate. sq_newslot takes the key and closure off the stack,
  // sq_setdelegate takes the delegate, and the first table remains as the result.
  sq_newtable(v);
  sq_pushstring(v, "_get", -1);
  sq_newclosure(v, raises, 0);
  sq_newslot(v, -3, SQFalse);
  sq_setdelegate(v, -2);
  return 1;
}

// Adds a native closure to the global constants under name; pure marks it.
void addConstNative(CompilerVm &vm, const char *name, SQFUNCTION f, bool pure)
{
  sq_newclosure(vm.v, f, 0);
  if (pure) sq_mark_pure_inplace(vm.v, -1);
  // Holds a reference to the closure, so it survives the pop until the constants table has it.
  SQObjectPtr fn = vm.v->Top();
  sq_pop(vm.v, 1);
  _table(vm.ss->_consts)->NewSlot(SQObjectPtr(SQString::Create(vm.ss, name)), fn);
}
} // namespace

TEST(ConstEval, ValuesFollowTheVmOperations)
{
  CompilerVm vm;
  // x is defined nowhere, so the conditional rows pass only when the branch not taken is left
  // unevaluated. Shift counts wrap at 64: 1 << 65 shifts by 1 and gives 2. The unsigned shift -1
  // >>> 60 keeps the top four bits, 15.
  struct Case
  {
    const char *expr;
    const char *want;
  } cases[] = {
      {"1 + 2 * 3", "7"},
      {"7 / 2", "3"},
      {"7 / 2.0", "3.5f"},
      {"-7 % -1", "0"},
      {"\"a\" + 1", "\"a1\""},
      {"9223372036854775807 + 1", "-9223372036854775808"},
      {"true ? 1 : x", "1"},
      {"false ? x : 2", "2"},
      {"null ?? 5", "5"},
      {"0 ?? 5", "0"},
      {"0 || \"\"", "\"\""},
      {"1 && 0.0", "0f"},
      {"typeof 5", "\"integer\""},
      {"!0", "true"},
      {"~5", "-6"},
      {"1 << 65", "2"},
      {"-8 >> 1", "-4"},
      {"-1 >>> 60", "15"},
      {"2 <=> 1", "1"},
      {"1.5 < 2", "true"},
      {"1 == 1.0", "true"},
      {"\"a\" != \"a\"", "false"},
      {"\"a\" in {a = 1}", "true"},
      {"\"len\" in []", "false"},
      {"{a = 1, a = 2}.a", "2"},
      {"[1, [2, 3]][1][0]", "2"},
      {"{a = 1}?.b", "null"},
      {"[1]?[3]", "null"},
      {"class { x = 4 }.x", "4"},
      {"typeof class { x = 4 }", "\"table\""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(eval(vm, std::string("const C = ") + c.expr + "\nreturn C"), c.want) << c.expr;
  EXPECT_EQ(eval(vm, "return const (2 * 21)"), "42");
  EXPECT_EQ(eval(vm, "enum E { A = 3 }\nconst C = E.A * 2\nreturn C"), "6");
  // The call passes no argument, so the 5 comes from the default value 2 + 3.
  EXPECT_EQ(eval(vm, "const function f(a = 2 + 3) { return a }\nreturn f()"), "5");
}

TEST(ConstEval, ErrorsNameTheirCause)
{
  CompilerVm vm;
  // "impure" lacks the mark and is refused before any call, although its body would succeed;
  // "fails" has the mark, is called, and raises.
  addConstNative(vm, "impure", notPure, false);
  addConstNative(vm, "fails", raises, true);
  // Unlike the conditional, || needs both operands to be constant even when the left one decides.
  // The smallest integer is written as a subtraction because its positive counterpart does not fit
  // in 64 bits.
  struct Case
  {
    const char *expr;
    const char *want;
  } cases[] = {
      {"1 / 0", "error: integer division by zero"},
      {"1.0 % 0", "error: float modulo by zero"},
      {"(-9223372036854775807 - 1) / -1", "error: integer overflow"},
      {"true || x", "error: Identifier 'x' is not a compile-time constant"},
      {"{a = 1}.b", "error: Field 'b' not found in constant object"},
      {"[1, 2][5]", "error: integer slot 5 not found in constant object"},
      {"~1.5", "error: attempt to perform a bitwise op on a non-integer"},
      {"1 instanceof 2", "error: checking instance with non-class"},
      {"-\"s\"", "error: attempt to negate a string"},
      {"1.0 | 2", "error: bitwise op between 'float' and 'integer'"},
      {"x++", "error: increment expression is not allowed in constant"},
      {"clone [1]", "error: this unary expression is not allowed in constant"},
      {"::x", "error: root table access expression is not allowed in constant"},
      {"impure()", "error: Only calls to pure functions are allowed in constant expressions"},
      {"impure?()", "error: Nullable calls are not supported in constant expressions"},
      {"fails()", "error: Failed to evaluate constant initializer call"},
      {"{} < {}", "error: comparison between table and table"},
  };
  for (const Case &c : cases)
  {
    std::string got = eval(vm, std::string("const C = ") + c.expr + "\nreturn C");
    // Compares only as many characters as the expected text has, so a message may go on after it.
    EXPECT_EQ(got.substr(0, strlen(c.want)), c.want) << c.expr;
  }
  // A failed compilation must leave the stack at the height it had before.
  int64_t top = sq_gettop(vm.v);
  EXPECT_EQ(eval(vm, "local x = 1\nreturn const (x)"), "error: Identifier 'x' is not a compile-time constant");
  EXPECT_EQ(sq_gettop(vm.v), top);
}

TEST(ConstEval, PureCallsGetTheirReceiverAndResultsAreFrozen)
{
  CompilerVm vm;
  addConstNative(vm, "self", returnThis, true);
  addConstNative(vm, "count", countingPure, true);
  // Called by its constant name the function gets null as this; read out of a table it gets the table.
  EXPECT_EQ(eval(vm, "const C = self()\nreturn C"), "null");
  EXPECT_EQ(eval(vm, "const T = {f = self}\nconst C = T.f()\nreturn C == T"), "true");
  EXPECT_EQ(eval(vm, "const T = [self]\nconst C = T[0]()\nreturn C == T"), "true");
  // The two calls return 1 and 2; a result reused for both would give 2 instead of 3.
  EXPECT_EQ(eval(vm, "const C = count() + count()\nreturn C"), "3");
  // A failing _get answers "not found" and leaves no error behind.
  addConstNative(vm, "failingGet", tableWithFailingGet, true);
  EXPECT_EQ(eval(vm, "const C = \"k\" in failingGet()\nreturn C"), "false");
  EXPECT_EQ(sq_type(vm.v->_lasterror), OT_NULL);
  // Built and read values carry the frozen mark, so the VM refuses to change them.
  for (const char *src : {"const A = [1]\nA[0] = 2", "const T = {a = {}}\nT.a.b <- 1", "const A = [[1]]\nA[0].append(2)"})
  {
    std::string got = eval(vm, src);
    // A match at position 0 means the source compiled and the change was refused while running; a
    // compile error would start with "error: ".
    EXPECT_EQ(got.rfind("runtime error: ", 0), 0u) << src << " gave " << got;
  }
}
