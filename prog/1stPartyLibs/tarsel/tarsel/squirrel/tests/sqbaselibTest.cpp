// The base functions, their registration, the types module filler and the call-stack description, called from C++.
#include "vmTestSupport.h"

#include <sqbaselib.h>

#include <gtest/gtest.h>

#include <stdarg.h>

#include <string>
#include <vector>

namespace
{
// Globals because the print callbacks are plain functions. They outlive each test's VM, so the
// fixture constructor empties them.
std::vector<std::string> printed, errprinted;

// Stores the format and the formatted text joined by "=", so a test can tell text passed as an
// argument from text used as the format: "%s" with "a" becomes "%s=a". Text beyond 511 characters
// is cut.
void record(std::vector<std::string> &out, const SQChar *fmt, va_list ap)
{
  char buf[512];
  vsnprintf(buf, sizeof buf, fmt, ap);
  out.push_back(std::string(fmt) + "=" + buf);
}
void print_fn(HSQUIRRELVM, const SQChar *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  record(printed, fmt, ap);
  va_end(ap);
}
// Writes to its own list, so tests can tell which of the two callbacks a function used.
void error_fn(HSQUIRRELVM, const SQChar *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  record(errprinted, fmt, ap);
  va_end(ap);
}

// googletest builds a new fixture for every test, so each one starts with a fresh VM and root
// table.
struct BaseLib : ::testing::Test
{
  BaseLib()
  {
    printed.clear();
    errprinted.clear();
  }

  SQObjectPtr root(const char *name) const
  {
    SQObjectPtr out;
    _table(f.v->_roottable)->Get(f.str(name), out);
    return out;
  }
  // Calls the function fn with the root table as this; the result, or the error text in err.
  SQObjectPtr call(const SQObjectPtr &fn, const std::vector<SQObjectPtr> &args, std::string *err = nullptr) const
  {
    // A call leaves the function and its result, or an error value, on the stack. Going back to
    // this height at the end keeps calls from piling up, whatever the outcome; out holds its own
    // reference, so the result survives.
    SQInteger top = sq_gettop(f.v);
    sq_pushobj(f.v, fn);
    sq_pushroottable(f.v);
    for (const SQObjectPtr &a : args) sq_pushobj(f.v, a);
    SQObjectPtr out;
    // The root table pushed as this counts as a parameter, hence the extra one.
    if (SQ_SUCCEEDED(sq_call(f.v, SQInteger(args.size()) + 1, SQTrue, SQFalse)))
      out = f.v->Top();
    else if (err)
    {
      // Pushes the error value, which need not be a string; a different type is replaced by a
      // marker instead of being read as text.
      sq_getlasterror(f.v);
      *err = sq_type(f.v->Top()) == OT_STRING ? _stringval(f.v->Top()) : "<not a string>";
    }
    else
      ADD_FAILURE() << "call failed";
    sq_settop(f.v, top);
    return out;
  }
  SQObjectPtr call(const char *name, const std::vector<SQObjectPtr> &args, std::string *err = nullptr) const
  {
    return call(root(name), args, err);
  }
  // Expects the call to fail. If it succeeds, the initial marker comes back and the caller's
  // comparison shows it. Passing err also keeps the failure from being reported as a test error.
  std::string fails(const char *name, const std::vector<SQObjectPtr> &args) const
  {
    std::string err = "<no error>";
    call(name, args, &err);
    return err;
  }

  VmFamily f;
};

SQObjectPtr i(SQInteger n)
{
  return SQObjectPtr(n);
}

// The returned 1 tells the VM that the value on top of the stack is the result.
SQInteger returns_42(HSQUIRRELVM v)
{
  sq_pushinteger(v, 42);
  return 1;
}
int calls_of_message = 0;
// The counter shows whether assert evaluated its message at all.
SQInteger counted_message(HSQUIRRELVM v)
{
  calls_of_message++;
  sq_pushstring(v, "never", -1);
  return 1;
}
SQInteger throws(HSQUIRRELVM v)
{
  return sq_throwerror(v, "inner");
}
SQObjectPtr native(const VmFamily &f, SQFUNCTION fn)
{
  return SQObjectPtr(SQNativeClosure::Create(f.ss, fn, 0));
}
} // namespace

TEST_F(BaseLib, RegistrationFollowsTheDeclarations)
{
  const struct
  {
    const char *name;
    // A positive number is the exact parameter count and a negative one the minimum, with this
    // included. So 2 means one argument, -1 any number and -2 at least one.
    SQInteger nparamscheck;
  } rows[] = {
      {"getroottable", 1}, {"getconsttable", 1}, {"assert", -2},        {"print", -1},    {"println", -1},
      {"error", -1},       {"errorln", -1},      {"compilestring", -2}, {"newthread", 2}, {"suspend", -1},
      {"array", -2},       {"type", 2},          {"callee", 1},         {"freeze", 2},    {"deduplicate_object", 2},
      {"getobjflags", 2}};
  // Equals the number of rows above, so a function added to the library has to be added to both.
  EXPECT_EQ(_table(f.v->_roottable)->CountUsed(), 16);
  for (const auto &r : rows)
  {
    SQObjectPtr fn = root(r.name);
    ASSERT_EQ(sq_type(fn), OT_NATIVECLOSURE) << r.name;
    EXPECT_EQ(_nativeclosure(fn)->_nparamscheck, r.nparamscheck) << r.name;
    EXPECT_STREQ(_stringval(_nativeclosure(fn)->_name), r.name);
  }
  EXPECT_TRUE(_nativeclosure(root("type"))->_purefunction);
  EXPECT_FALSE(_nativeclosure(root("print"))->_purefunction);
  EXPECT_EQ(fails("type", {}), "wrong number of parameters passed to native closure 'type' (1 passed, 2 required)");

  // sq_registerbaselib fills any table with fresh closures and leaves the stack as it was.
  SQObjectPtr t = f.table();
  // The registration writes into the table on top of the stack, so it must be pushed first and
  // popped by the caller.
  sq_pushobj(f.v, t);
  SQInteger top = sq_gettop(f.v);
  EXPECT_EQ(sq_registerbaselib(f.v), 0);
  EXPECT_EQ(sq_gettop(f.v), top);
  sq_pop(f.v, 1);
  SQObjectPtr p;
  ASSERT_TRUE(_table(t)->Get(f.str("print"), p));
  // Each registration creates its own closure object, while the C++ function behind it is the
  // same.
  EXPECT_NE(_nativeclosure(p), _nativeclosure(root("print")));
  EXPECT_EQ(_nativeclosure(p)->_function, _nativeclosure(root("print"))->_function);
}

TEST_F(BaseLib, PrintFamily)
{
  call("print", {}); // no callback set: nothing happens
  sq_setprintfunc(f.v, print_fn, error_fn);
  call("print", {f.str("a"), i(1)});
  // Each value is written by its own callback call. The middle entry is a single space, recorded
  // as format, "=" and text.
  EXPECT_EQ(printed, (std::vector<std::string>{"%s=a", " = ", "%s=1"}));
  printed.clear();
  call("println", {});
  // With no arguments just the newline is written; its entry is again the same text on both sides
  // of "=".
  EXPECT_EQ(printed, (std::vector<std::string>{"\n=\n"}));
  printed.clear();
  call("errorln", {SQObjectPtr(SQFloat(0.5f))});
  EXPECT_EQ(errprinted, (std::vector<std::string>{"%s=0.5", "\n=\n"}));
  errprinted.clear();

  // A failing _tostring writes the placeholder and the call still succeeds.
  SQObjectPtr bad = f.table(), del = f.table();
  _table(del)->NewSlot(f.str("_tostring"), native(f, throws));
  _table(bad)->SetDelegate(_table(del));
  std::string err = "<none>";
  // Passing err lets the test check for success itself: the marker stays unless the call fails.
  call(root("error"), {bad, i(2)}, &err);
  EXPECT_EQ(err, "<none>");
  // The placeholder is itself the format, so it shows on both sides of "=". The failing value does
  // not stop the next argument from being written.
  EXPECT_EQ(errprinted,
            (std::vector<std::string>{"< _tostring() call error >=< _tostring() call error >", " = ", "%s=2"}));
  EXPECT_TRUE(printed.empty());
}

TEST_F(BaseLib, Assert)
{
  calls_of_message = 0;
  // The condition holds, so the message function must not run; the counter stays 0.
  EXPECT_EQ(sq_type(call("assert", {i(1), native(f, counted_message)})), OT_NULL);
  EXPECT_EQ(calls_of_message, 0);
  // On failure the message function is called, and its integer result is turned into text.
  EXPECT_EQ(fails("assert", {i(0), native(f, returns_42)}), "42");
  EXPECT_EQ(fails("assert", {SQObjectPtr()}), "assertion failed");
  EXPECT_EQ(fails("assert", {SQObjectPtr(false), f.str("my text")}), "my text");
  // Float zero is false. The error inside the message function is dropped and the default text is
  // used, so "inner" does not reach the caller.
  EXPECT_EQ(fails("assert", {SQObjectPtr(SQFloat(0)), native(f, throws)}), "assertion failed");
  // An empty string is true.
  EXPECT_EQ(sq_type(call("assert", {f.str("")})), OT_NULL);
}

TEST_F(BaseLib, ValuesAndContainers)
{
  const struct
  {
    SQObjectPtr value;
    const char *name;
  } types[] = {{SQObjectPtr(), "null"},
               {i(1), "integer"},
               {SQObjectPtr(SQFloat(1)), "float"},
               {SQObjectPtr(true), "bool"},
               {f.str("s"), "string"},
               {f.table(), "table"},
               {root("print"), "function"},
               {SQObjectPtr(SQUserPointer(&f)), "userdata"}};
  // The names group internal types: a native closure is a "function" and a raw user pointer is
  // "userdata".
  for (const auto &t : types) EXPECT_STREQ(_stringval(call("type", {t.value})), t.name);

  SQObjectPtr a = call("array", {i(3)});
  ASSERT_EQ(sq_type(a), OT_ARRAY);
  ASSERT_EQ(_array(a)->Size(), 3);
  for (uint32_t k = 0; k < 3; k++) EXPECT_EQ(sq_type(_array(a)->_values[k]), OT_NULL);
  // With size 0 the fill value is unused.
  EXPECT_EQ(_array(call("array", {i(0), i(5)}))->Size(), 0);
  SQObjectPtr filled = call("array", {i(2), f.str("x")});
  EXPECT_STREQ(_stringval(_array(filled)->_values[1]), "x");
  EXPECT_EQ(fails("array", {i(-1)}), "array size must be non-negative");

  SQObjectPtr t = f.table();
  // Freezing marks the returned reference, not the table: both point to the same table, but t
  // itself still reports flags 0.
  SQObjectPtr frozen = call("freeze", {t});
  EXPECT_EQ(_table(frozen), _table(t));
  EXPECT_EQ(_integer(call("getobjflags", {frozen})), 1);
  EXPECT_EQ(_integer(call("getobjflags", {t})), 0);
  EXPECT_EQ(fails("freeze", {i(1)}), "Cannot freeze integer");

  SQObjectPtr dd = call("deduplicate_object", {call("array", {i(2)})});
  // The result carries the same flag value that freeze sets. Null, checked next, passes through
  // unchanged.
  EXPECT_EQ(dd._flags, 1u);
  EXPECT_EQ(sq_type(call("deduplicate_object", {SQObjectPtr()})), OT_NULL);

  EXPECT_EQ(_table(call("getroottable", {})), _table(f.v->_roottable));
  EXPECT_EQ(_table(call("getconsttable", {})), _table(f.ss->_consts));
  // Called straight from C++, there is no script function below it to return.
  EXPECT_EQ(fails("callee", {}), "no closure in the calls stack");
}

TEST_F(BaseLib, NewThreadHoldsTheFunction)
{
  SQObjectPtr fn = native(f, returns_42);
  SQObjectPtr th = call("newthread", {fn});
  ASSERT_EQ(sq_type(th), OT_THREAD);
  HSQUIRRELVM t = _thread(th);
  // The function is placed on the new thread's stack but not run: it is the one value there, not
  // the 42 it would return.
  EXPECT_EQ(sq_gettop(t), 1);
  EXPECT_EQ(_nativeclosure(t->Top()), _nativeclosure(fn));
  EXPECT_GE(t->_stack.size(), 17u);
}

TEST_F(BaseLib, CompileStringRegistersIntoTheBindings)
{
  SQObjectPtr bindings = f.table();
  // An existing value under a library name shows that registration overwrites the slot. That is
  // why the count below is 16 and not 17.
  _table(bindings)->NewSlot(f.str("print"), i(7));
  std::string err;
  // The error goes to err and is not checked, because this test looks at the bindings rather than
  // at the compiled result.
  call("compilestring", {f.str("return 1"), f.str("n"), bindings}, &err);
  SQObjectPtr p;
  ASSERT_TRUE(_table(bindings)->Get(f.str("print"), p));
  EXPECT_EQ(sq_type(p), OT_NATIVECLOSURE);
  EXPECT_EQ(_table(bindings)->CountUsed(), 16);
}

TEST_F(BaseLib, TypesModule)
{
  SQObjectPtr t = f.table();
  sq_pushobj(f.v, t);
  EXPECT_EQ(sq_registertypeslib(f.v), 0);
  sq_pop(f.v, 1);
  EXPECT_EQ(_table(t)->CountUsed(), 15);
  const struct
  {
    const char *name;
    SQObjectPtr *cls;
  } rows[] = {{"Integer", &f.ss->_integer_default_delegate},
              {"Function", &f.ss->_closure_default_delegate},
              {"Null", &f.ss->_null_default_delegate},
              {"UserData", &f.ss->_userdata_default_delegate}};
  for (const auto &r : rows)
  {
    SQObjectPtr c;
    ASSERT_TRUE(_table(t)->Get(f.str(r.name), c)) << r.name;
    // The module exposes the shared state's own default classes, not copies, so the identity of
    // the class is compared.
    EXPECT_EQ(_class(c), _class(*r.cls));
  }
  SQObjectPtr classof;
  ASSERT_TRUE(_table(t)->Get(f.str("classof"), classof));
  EXPECT_EQ(_class(call(classof, {i(1)})), _class(f.ss->_integer_default_delegate));
  // Native closures share one class with the type exposed as Function.
  EXPECT_EQ(_class(call(classof, {native(f, throws)})), _class(f.ss->_closure_default_delegate));
  SQObjectPtr cls(SQClass::Create(f.v, nullptr)), inst(_class(cls)->CreateInstance(f.v));
  // An instance yields the class it was created from rather than a built-in one.
  EXPECT_EQ(_class(call(classof, {inst})), _class(cls));
  AssertRecorder asserts;
  std::string err;
  // For a raw user pointer classof produces null, and the check against its declared return type
  // turns that into the error below.
  call(classof, {SQObjectPtr(SQUserPointer(&f))}, &err);
  EXPECT_EQ(err, "Function 'classof' returned invalid type 'null', expected 'class'");
}

namespace
{
// Holds a reference to a table of the test's VM. As a global it outlives the fixture, so the tests
// clear it at their end, before that VM is destroyed.
SQObjectPtr seen_infos;
SQInteger record_infos(HSQUIRRELVM v)
{
  // Level 0 is the running function itself. The call returns 1 with a table pushed, or 0 when the
  // level does not exist. Problems are thrown as script errors, which the fixture's call reports
  // as test failures.
  if (__sq_getcallstackinfos(v, 0) != 1) return sq_throwerror(v, "no level 0");
  seen_infos = v->Top();
  if (__sq_getcallstackinfos(v, 5) != 0) return sq_throwerror(v, "level 5 present");
  return 0;
}
} // namespace

TEST_F(BaseLib, CallStackInfosOfANativeLevel)
{
  SQObjectPtr fn = native(f, record_infos);
  _nativeclosure(fn)->_name = f.str("recorder");
  call(fn, {});
  ASSERT_EQ(sq_type(seen_infos), OT_TABLE);
  SQObjectPtr v;
  ASSERT_TRUE(_table(seen_infos)->Get(f.str("func"), v));
  EXPECT_STREQ(_stringval(v), "recorder");
  ASSERT_TRUE(_table(seen_infos)->Get(f.str("src"), v));
  EXPECT_STREQ(_stringval(v), "NATIVE");
  ASSERT_TRUE(_table(seen_infos)->Get(f.str("line"), v));
  // A native function has no source line, so -1 stands in, and its table of locals is empty.
  EXPECT_EQ(_integer(v), -1);
  ASSERT_TRUE(_table(seen_infos)->Get(f.str("locals"), v));
  EXPECT_EQ(_table(v)->CountUsed(), 0);
  seen_infos.Null();
}

namespace
{
SQInteger record_caller_infos(HSQUIRRELVM v)
{
  // Level 0 would be this native function; level 1 is the script function that called it.
  if (__sq_getcallstackinfos(v, 1) != 1) return sq_throwerror(v, "no level 1");
  seen_infos = v->Top();
  return 0;
}
} // namespace

TEST_F(BaseLib, CallStackInfosOfAScriptLevel)
{
  SQObjectPtr bindings = f.table();
  // The name must be in the bindings before compiling, so that the script can resolve rec.
  _table(bindings)->NewSlot(f.str("rec"), native(f, record_caller_infos));
  const char src[] = "local function f(x) {\n  local y = x * 2\n  rec()\n}\nf(4)\n";
  // The size leaves out the terminating zero of the array.
  ASSERT_EQ(sq_compile(f.v, src, sizeof src - 1, "infos.nut", SQFalse, &bindings), 0);
  // Keeps its own reference, so the compiled function survives being popped from the stack.
  SQObjectPtr main = f.v->Top();
  sq_poptop(f.v);
  call(main, {});
  ASSERT_EQ(sq_type(seen_infos), OT_TABLE);
  SQObjectPtr v, locals;
  ASSERT_TRUE(_table(seen_infos)->Get(f.str("func"), v));
  EXPECT_STREQ(_stringval(v), "f");
  ASSERT_TRUE(_table(seen_infos)->Get(f.str("src"), v));
  EXPECT_STREQ(_stringval(v), "infos.nut");
  ASSERT_TRUE(_table(seen_infos)->Get(f.str("line"), v));
  // The line is that of the active call: rec() stands on the third line of the source.
  EXPECT_EQ(_integer(v), 3);
  ASSERT_TRUE(_table(seen_infos)->Get(f.str("locals"), locals));
  // The call f(4) gives x = 4 and y = 4 * 2 = 8. Locals, parameters and this all appear in the
  // same table.
  ASSERT_TRUE(_table(locals)->Get(f.str("y"), v));
  EXPECT_EQ(_integer(v), 8);
  ASSERT_TRUE(_table(locals)->Get(f.str("x"), v));
  EXPECT_EQ(_integer(v), 4);
  EXPECT_TRUE(_table(locals)->Get(f.str("this"), v));
  seen_infos.Null();
}
