// The call sequence: parameter binding, native calls and their checks, returns, tail calls, class calls, closure
// creation, and the error handler and debug hook dispatch, over assembled functions and native closures.
#include "testAssembler.h"

#include <gtest/gtest.h>

#include <stdexcept>

// Functions are written with designated initializers; the members left out keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace
{
// nparamscheck has three forms: 0 takes any number of arguments, a positive number demands exactly
// that many, and a negative one at least its absolute value. "this" is included in the count.
// Without a name, messages call the closure 'unknown'.
SQObjectPtr native(VmFamily &f, SQFUNCTION fn, const char *name = nullptr, SQInteger nparamscheck = 0)
{
  SQNativeClosure *nc = SQNativeClosure::Create(f.ss, fn, 0);
  nc->_nparamscheck = nparamscheck;
  if (name) nc->_name = f.str(name);
  return SQObjectPtr(nc);
}

// The returned closure becomes the holder of the freshly assembled prototype, so pointers taken
// from it are valid as long as the closure is.
SQObjectPtr closure(VmFamily &f, const AsmFunction &fn)
{
  return SQObjectPtr(SQClosure::Create(f.ss, assemble(f.ss, fn)));
}

std::string lasterror(HSQUIRRELVM v)
{
  return sq_type(v->_lasterror) == OT_STRING ? _stringval(v->_lasterror) : "<not a string>";
}

// Pushes this and the arguments, calls, pops them again.
bool call(HSQUIRRELVM v, SQObjectPtr c, std::vector<SQObjectPtr> args, SQObjectPtr &res)
{
  // The first entry of args becomes "this". The callee's frame starts at the old top, and popping
  // back to that index leaves the stack as it was found, whether the call succeeded or not.
  SQInteger base = v->_top;
  for (SQObjectPtr &a : args) v->Push(a);
  bool ok = v->Call(c, SQInteger(args.size()), base, res, SQFalse);
  v->Pop(v->_top - base);
  return ok;
}

SQInteger ret_null(HSQUIRRELVM)
{
  return 0;
}
// Leaves two values and returns 1: the result has to be the topmost, "top", and the 7 has to
// vanish with the frame.
SQInteger ret_top(HSQUIRRELVM v)
{
  sq_pushinteger(v, 7);
  sq_pushstring(v, "top", -1);
  return 1;
}
SQInteger ret_error(HSQUIRRELVM v)
{
  return sq_throwerror(v, "own error");
}
SQInteger ret_this(HSQUIRRELVM v)
{
  sq_push(v, 1);
  return 1;
}
// The count includes "this" but no outer values here, since native() creates closures without any;
// the number returned is the number of arguments passed.
SQInteger ret_nargs(HSQUIRRELVM v)
{
  sq_pushinteger(v, sq_gettop(v));
  return 1;
}
// Index -1 is the last slot of the frame, which holds an outer value when the closure has one.
SQInteger ret_outer(HSQUIRRELVM v)
{
  sq_push(v, -1);
  return 1;
}
SQInteger throws_std(HSQUIRRELVM v)
{
  // Leaves a value in the frame before the throw, so the test can see that the slot is cleared.
  sq_pushinteger(v, 1);
  throw std::runtime_error("host failure");
}
SQInteger throws_int(HSQUIRRELVM)
{
  // Not derived from std::exception, so there is no text to take over and the general message has
  // to serve.
  throw 42;
}
SQInteger push_many(HSQUIRRELVM v)
{
  // Called with "this" alone, the frame holds 601 values after the loop. That is more than the 512
  // slots a new stack has, so the pushes have to make it grow or fail.
  for (int i = 0; i < 600; i++) sq_pushinteger(v, i);
  sq_pushinteger(v, sq_gettop(v));
  return 1;
}

// Returns the value of slot 1, the first argument after "this". The tests use 0xFF as first
// operand for a return without a value.
const SQInstruction RETURN_ARG1(_OP_RETURN, 1, 1);
} // namespace

TEST(SqCall, NativeParameterChecks)
{
  VmFamily f;
  struct Case
  {
    SQInteger check, nargs;
    const char *error; // null: the call runs
  } const cases[] = {
      {2, 3, "wrong number of parameters passed to native closure 'fn' (3 passed, 2 required)"},
      {-2, 1, "wrong number of parameters passed to native closure 'fn' (1 passed, at least 2 required)"},
      {-2, 5, nullptr},
      {2, 2, nullptr},
      {0, 9, nullptr},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.check << " with " << c.nargs);
    SQObjectPtr fn = native(f, &ret_nargs, "fn", c.check), res;
    std::vector<SQObjectPtr> args(size_t(c.nargs), SQObjectPtr(SQInteger(1)));
    // Compared after accepted and refused calls alike, so a frame left behind on either path is
    // noticed.
    SQInteger depth = f.v->_callstacksize;
    bool ok = call(f.v, fn, args, res);
    EXPECT_EQ(f.v->_callstacksize, depth);
    if (!c.error)
    {
      ASSERT_TRUE(ok) << lasterror(f.v);
      EXPECT_EQ(_integer(res), c.nargs) << "the frame holds exactly the arguments";
      continue;
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(lasterror(f.v), c.error);
  }

  SQObjectPtr unnamed = native(f, &ret_null, nullptr, 1), res;
  EXPECT_FALSE(call(f.v, unnamed, {SQObjectPtr(), SQObjectPtr()}, res));
  EXPECT_EQ(lasterror(f.v), "wrong number of parameters passed to native closure 'unknown' (2 passed, 1 required)");

  // Type checks cover this too, stop at the shorter of list and arguments, and -1 takes anything.
  SQObjectPtr typed = native(f, &ret_null, "typed");
  // The list starts with "this": '.' accepts anything there, and "s|o" wants a string or null as
  // parameter 1. The call with three arguments passes because the third has no entry to be checked
  // against.
  ASSERT_TRUE(CompileTypemask(_nativeclosure(typed)->_typecheck, ".s|o"));
  EXPECT_TRUE(call(f.v, typed, {SQObjectPtr(SQInteger(1)), f.str("x"), SQObjectPtr(SQInteger(3))}, res));
  EXPECT_TRUE(call(f.v, typed, {f.table(), SQObjectPtr()}, res));
  EXPECT_FALSE(call(f.v, typed, {f.table(), SQObjectPtr(SQInteger(5))}, res));
  EXPECT_EQ(lasterror(f.v), "parameter 1 has an invalid type 'integer' ; expected: 'null|string'");
}

TEST(SqCall, NativeResults)
{
  VmFamily f;
  // Starts as 5 so that the null seen after the first call must have been written by it.
  SQObjectPtr res(SQInteger(5));
  ASSERT_TRUE(call(f.v, native(f, &ret_null), {f.v->_roottable}, res));
  EXPECT_TRUE(sq_isnull(res));
  ASSERT_TRUE(call(f.v, native(f, &ret_top), {f.v->_roottable}, res));
  EXPECT_STREQ(_stringval(res), "top");
  EXPECT_EQ(f.v->_top, 0) << "the frame's pushes are gone";
  EXPECT_FALSE(call(f.v, native(f, &ret_error), {f.v->_roottable}, res));
  EXPECT_EQ(lasterror(f.v), "own error");

  SQObjectPtr typed = native(f, &ret_top, "typed");
  // The string "top" is neither integer nor float. The native function has run by then, so the
  // call fails on its result and not on its arguments.
  _nativeclosure(typed)->_result_type_mask = _RT_INTEGER | _RT_FLOAT;
  EXPECT_FALSE(call(f.v, typed, {f.v->_roottable}, res));
  EXPECT_EQ(lasterror(f.v), "Function 'typed' returned invalid type 'string', expected 'number'");
  EXPECT_STREQ(_stringval(res), "top") << "the result stays in retval";
  _nativeclosure(typed)->_result_type_mask = _RT_NULL | _RT_STRING;
  EXPECT_TRUE(call(f.v, typed, {f.v->_roottable}, res));
  SQObjectPtr nulls = native(f, &ret_null);
  _nativeclosure(nulls)->_result_type_mask = _RT_NULL;
  EXPECT_TRUE(call(f.v, nulls, {f.v->_roottable}, res)) << "bit 0x1 accepts null";

  // No-discard: refused only where the caller drops the result.
  SQObjectPtr nd = native(f, &ret_top);
  _nativeclosure(nd)->_nodiscard = 1;
  EXPECT_TRUE(call(f.v, nd, {f.v->_roottable}, res)) << "Call delivers the result, so it is used";
  EXPECT_STREQ(_stringval(res), "top");
  // Both start as true to show that CallNative clears them even when it fails.
  bool suspend = true, tailcall = true;
  f.v->Push(f.v->_roottable);
  // A target of -1 means that the caller drops the result, which is what the no-discard flag
  // refuses. The same call with target 0 keeps it and succeeds.
  EXPECT_FALSE(f.v->CallNative(_nativeclosure(nd), 1, 0, res, -1, suspend, tailcall));
  EXPECT_EQ(lasterror(f.v), "Discarding return value of function '<unknown>' with 'nodiscard' attribute");
  EXPECT_FALSE(suspend || tailcall);
  EXPECT_TRUE(f.v->CallNative(_nativeclosure(nd), 1, 0, res, 0, suspend, tailcall));
  f.v->Pop();
  EXPECT_EQ(f.v->_callstacksize, 0);
}

TEST(SqCall, NativeOuterValuesAndEnvironment)
{
  VmFamily f;
  SQNativeClosure *nc = SQNativeClosure::Create(f.ss, &ret_outer, 1);
  SQObjectPtr fn(nc), res;
  // With two arguments the frame is "this", 1, "outer", so the last slot read by ret_outer is this
  // value.
  nc->_outervalues[0] = f.str("outer");
  ASSERT_TRUE(call(f.v, fn, {f.v->_roottable, SQObjectPtr(SQInteger(1))}, res));
  EXPECT_STREQ(_stringval(res), "outer") << "outer values follow the arguments";

  SQObjectPtr env = f.table(), self = native(f, &ret_this);
  SQWeakRef *w = _table(env)->GetWeakRef(f.ss->_allocctx, OT_TABLE, 0);
  // The environment field is a plain pointer, so the reference that the closure holds has to be
  // added by hand.
  __ObjAddRef(w);
  _nativeclosure(self)->_env = w;
  ASSERT_TRUE(call(f.v, self, {f.v->_roottable}, res));
  EXPECT_EQ(_table(res), _table(env));
  // env and res both hold the table after the call above. Both have to let go before the weak
  // reference loses its target.
  env.Null();
  res.Null();
  ASSERT_TRUE(call(f.v, self, {f.v->_roottable}, res));
  EXPECT_TRUE(sq_isnull(res)) << "a dead environment makes this null";
}

// A host exception stops at the native boundary: the call fails with its text and the VM is as before.
TEST(SqCall, HostExceptionsBecomeScriptErrors)
{
  VmFamily f;
  for (SQFUNCTION fn : {&throws_std, &throws_int})
  {
    SQObjectPtr res;
    // Occupies slot 0, so "this" lands in slot 1 and the value pushed by throws_std in slot 2.
    // After the call the top has to be 1 again and slot 2 null.
    f.v->Push(f.str("below"));
    EXPECT_FALSE(call(f.v, native(f, fn), {f.v->_roottable}, res));
    EXPECT_EQ(lasterror(f.v), fn == &throws_std ? "host failure" : "unknown native exception");
    EXPECT_EQ(f.v->_callstacksize, 0);
    EXPECT_EQ(f.v->ci, nullptr);
    EXPECT_EQ(f.v->_nnativecalls, 0);
    EXPECT_EQ(f.v->_top, 1);
    EXPECT_TRUE(sq_isnull(f.v->GetAt(2))) << "the native frame's slots are cleared";
    f.v->Pop();
  }
}

// API pushes never write past the stack: outside metamethods it grows, inside one the call fails.
TEST(SqCall, ApiPushesRespectTheStackBound)
{
  VmFamily f;
  SQObjectPtr res;
  ASSERT_TRUE(call(f.v, native(f, &push_many), {f.v->_roottable}, res)) << lasterror(f.v);
  EXPECT_EQ(_integer(res), 601);
  EXPECT_GE(f.v->_stack.size(), 602u);

  // Needs a new VM: the stack of the first has already grown and would take the pushes without
  // trouble.
  VmFamily g;
  SQObjectPtr gres;
  uint32_t size = g.v->_stack.size();
  // Pretends that a metamethod is running, the state in which the stack must not be resized. The
  // push that needs slot 513 is then turned into an error of the call.
  g.v->_nmetamethodscall = 1;
  EXPECT_FALSE(call(g.v, native(g, &push_many), {g.v->_roottable}, gres));
  g.v->_nmetamethodscall = 0;
  EXPECT_EQ(g.v->_stack.size(), size);
  EXPECT_EQ(lasterror(g.v), "stack overflow, cannot resize stack while in a metamethod, stack.size = 512, "
                            "required = 513");
  EXPECT_EQ(g.v->_top, 0);
  // The overflow mark has to be gone as well, or it would fail the following call although that
  // fits the stack.
  EXPECT_EQ(g.v->_pushoverflow, 0);
  ASSERT_TRUE(call(g.v, native(g, &ret_top), {g.v->_roottable}, gres)) << "the next call is not affected";
}

TEST(SqCall, NativeStackDepth)
{
  VmFamily f;
  SQObjectPtr res, fn = native(f, &ret_null);
  // The depth is set by hand instead of nesting a hundred calls. At 99 one more call fits, at 100
  // it is refused.
  f.v->_nnativecalls = 99;
  EXPECT_TRUE(call(f.v, fn, {f.v->_roottable}, res));
  f.v->_nnativecalls = 100;
  EXPECT_FALSE(call(f.v, fn, {f.v->_roottable}, res));
  EXPECT_EQ(lasterror(f.v), "Native stack overflow");
  // A script closure started through Call counts against the same limit as a native one.
  SQObjectPtr script = closure(f, AsmFunction{.code = {RETURN_ARG1}, .params = {"this", "x"}});
  EXPECT_FALSE(call(f.v, script, {f.v->_roottable, SQObjectPtr()}, res));
  EXPECT_EQ(lasterror(f.v), "Native stack overflow");
  EXPECT_EQ(f.v->_nnativecalls, 100);
  f.v->_nnativecalls = 0;
}

TEST(SqCall, ScriptParameterBinding)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  // this, a, b = default from slot 5 of the creating frame.
  AsmFunction fn{.name = "f", .source = "src.nut", .params = {"this", "a", "b"}, .lines = {{0, 10}}};
  // Slot 5 would be read when a running frame creates the closure. Here nothing does, so the
  // default value is put into the closure by hand below.
  fn.defaults = {5};
  SQObjectPtr c = closure(f, fn);
  _closure(c)->_defaultparams[0] = f.str("dflt");
  struct Case
  {
    int nargs;
    const char *error;
  } const cases[] = {
      {1, "wrong number of parameters passed to 'f' src.nut:10 (1 passed, 3 required)"},
      {2, nullptr},
      {3, nullptr},
      {4, "wrong number of parameters passed to 'f' src.nut:10 (4 passed, 3 required)"},
  };
  for (const Case &t : cases)
  {
    SCOPED_TRACE(t.nargs);
    // Pushes 0, 1, 2 and so on, so with three arguments slot 2 holds 2. With two arguments that
    // slot is the missing "b" and has to receive the default.
    for (int i = 0; i < t.nargs; i++) v->Push(SQObjectPtr(SQInteger(i)));
    // Binds the parameters and sets up the frame without running an instruction, which lets the
    // test look at the slots and leave again with LeaveFrame.
    bool ok = v->StartCall<false>(_closure(c), -1, t.nargs, 0, false);
    EXPECT_EQ(ok, !t.error);
    if (t.error)
    {
      EXPECT_EQ(lasterror(v), t.error);
      EXPECT_EQ(v->_callstacksize, 0) << "no frame pushed";
      // A refused start leaves the arguments where they are, so the caller has to pop them.
      v->Pop(t.nargs);
      continue;
    }
    EXPECT_EQ(v->_top, 8) << "the frame spans the stack size";
    EXPECT_EQ(v->ci->_ip, _closure(c)->_function->_instructions);
    if (t.nargs == 2)
    {
      EXPECT_STREQ(_stringval(v->GetAt(2)), "dflt");
    }
    else
    {
      EXPECT_EQ(_integer(v->GetAt(2)), 2);
    }
    v->LeaveFrame();
    EXPECT_EQ(v->_top, t.nargs) << "the caller's top comes back";
    v->Pop(t.nargs);
  }

  SQObjectPtr noname = closure(f, AsmFunction{.params = {"this", "a"}});
  v->Push(v->_roottable);
  EXPECT_FALSE(v->StartCall<false>(_closure(noname), -1, 1, 0, false));
  EXPECT_EQ(lasterror(v), "wrong number of parameters passed to 'unknown' unknown:0 (1 passed, 2 required)");
  v->Pop();

  // Declared types: this is never checked, later parameters are.
  AsmFunction typed{.params = {"this", "s"}};
  // The first call passes null for both. "this" would fail its integer mask if it were checked,
  // and null is allowed for "s", so success shows that the first mask is ignored.
  typed.masks = {_RT_INTEGER, _RT_STRING | _RT_NULL};
  SQObjectPtr tc = closure(f, typed);
  v->Push(SQObjectPtr());
  v->Push(SQObjectPtr());
  ASSERT_TRUE(v->StartCall<false>(_closure(tc), -1, 2, 0, false));
  v->LeaveFrame();
  v->Pop(2);
  v->Push(v->_roottable);
  v->Push(SQObjectPtr(SQFloat(1.5f)));
  EXPECT_FALSE(v->StartCall<false>(_closure(tc), -1, 2, 0, false));
  EXPECT_EQ(lasterror(v), "parameter 1 has an invalid type 'float' ; expected: 'null|string'");
  v->Pop(2);
}

TEST(SqCall, VariableArguments)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  // The last parameter collects the surplus arguments. With "this" alone it still gets an array,
  // an empty one, and not null.
  AsmFunction fn{.params = {"this", "vargv"}};
  fn.varparams = true;
  SQObjectPtr c = closure(f, fn);
  v->Push(v->_roottable);
  ASSERT_TRUE(v->StartCall<false>(_closure(c), -1, 1, 0, false));
  ASSERT_EQ(sq_type(v->GetAt(1)), OT_ARRAY);
  EXPECT_EQ(_array(v->GetAt(1))->Size(), 0);
  v->LeaveFrame();
  v->Pop();

  // Pushes 0 to 3: 0 becomes "this", and 1, 2, 3 move into the array, so element i holds i + 1.
  for (SQInteger i = 0; i < 4; i++) v->Push(SQObjectPtr(i));
  ASSERT_TRUE(v->StartCall<false>(_closure(c), -1, 4, 0, false));
  SQArray *a = _array(v->GetAt(1));
  ASSERT_EQ(a->Size(), 3);
  for (SQInteger i = 0; i < 3; i++) EXPECT_EQ(_integer(a->_values[uint32_t(i)]), i + 1);
  EXPECT_TRUE(sq_isnull(v->GetAt(2)) && sq_isnull(v->GetAt(3))) << "the extra slots are cleared";
  v->LeaveFrame();
  v->Pop(4);

  AsmFunction two{.name = "g", .params = {"this", "a", "rest"}};
  two.varparams = true;
  // The mask of "rest" applies to the collected arguments one by one. 2 passes and "x" fails,
  // reported as parameter 3, its position among the arguments, although "rest" itself is parameter
  // 2.
  two.masks = {~0u, ~0u, _RT_INTEGER};
  SQObjectPtr g = closure(f, two);
  v->Push(v->_roottable);
  EXPECT_FALSE(v->StartCall<false>(_closure(g), -1, 1, 0, false));
  EXPECT_EQ(lasterror(v), "wrong number of parameters passed to 'g' unknown:0 (1 passed, at least 2 required)");
  // The root table pushed for the refused call is still in place and serves as "this" here, which
  // makes the four values popped at the end.
  v->Push(SQObjectPtr(SQInteger(1)));
  v->Push(SQObjectPtr(SQInteger(2)));
  v->Push(f.str("x"));
  EXPECT_FALSE(v->StartCall<false>(_closure(g), -1, 4, 0, false));
  EXPECT_EQ(lasterror(v), "parameter 3 has an invalid type 'string' ; expected: 'integer'");
  EXPECT_EQ(v->_callstacksize, 0);
  v->Pop(4);
}

TEST(SqCall, CallsOfScriptClosuresAndValues)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  // An environment would replace "this", so this first case goes without one and checks plain
  // passing: slot 1 comes back as the result.
  SQObjectPtr c = closure(f, AsmFunction{.code = {RETURN_ARG1}, .params = {"this", "x"}}), res;
  ASSERT_TRUE(call(v, c, {v->_roottable, f.str("back")}, res)) << lasterror(v);
  EXPECT_STREQ(_stringval(res), "back");
  EXPECT_EQ(v->_callstacksize, 0);
  EXPECT_EQ(v->_nnativecalls, 0);

  // Closures bound to an environment see its target as this.
  SQObjectPtr self = closure(f, AsmFunction{.code = {SQInstruction(_OP_RETURN, 1, 0)}}), env = f.table();
  _closure(self)->_env = _table(env)->GetWeakRef(f.ss->_allocctx, OT_TABLE, 0);
  // As with native closures, the raw environment pointer needs its reference added by hand.
  __ObjAddRef(_closure(self)->_env);
  ASSERT_TRUE(call(v, self, {v->_roottable}, res));
  EXPECT_EQ(_table(res), _table(env));

  EXPECT_FALSE(call(v, f.table(), {v->_roottable}, res));
  EXPECT_EQ(lasterror(v), "attempt to call 'table'");
  EXPECT_FALSE(call(v, SQObjectPtr(SQInteger(3)), {v->_roottable}, res));
  EXPECT_EQ(lasterror(v), "attempt to call 'integer'");
}

namespace
{
SQInteger ctor_sets_field(HSQUIRRELVM v)
{
  // Slots are addressed from the frame's base: "this" at 0 and the first argument at 1. The
  // reference is used before the push below, as a push may resize the stack and leave it dangling.
  SQObjectPtr &self = v->GetAt(v->_stackbase);
  _instance(self)->_values[0] = v->GetAt(v->_stackbase + 1);
  // Must not become the result; calling a class yields the new instance.
  sq_pushinteger(v, 99);
  return 1;
}
SQInteger ctor_fails(HSQUIRRELVM v)
{
  return sq_throwerror(v, "ctor failed");
}
SQInteger builtin_ctor(HSQUIRRELVM v)
{
  // True when the constructor received null as "this", so the caller can read that back from the
  // result.
  sq_pushbool(v, sq_gettype(v, 1) == OT_NULL);
  return 1;
}
} // namespace

TEST(SqCall, CallingClasses)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  SQObjectPtr cls(SQClass::Create(v, nullptr)), res;
  // Added first and therefore value 0 of the instance, the index that ctor_sets_field writes.
  ASSERT_TRUE(_class(cls)->NewSlot(f.ss, f.str("field"), SQObjectPtr(), false));
  ASSERT_TRUE(_class(cls)->NewSlot(f.ss, f.ss->_constructorname, native(f, &ctor_sets_field), false));
  // The null passed as "this" is only a place holder, which the new instance takes over before the
  // constructor runs.
  ASSERT_TRUE(call(v, cls, {SQObjectPtr(), f.str("init")}, res)) << lasterror(v);
  ASSERT_EQ(sq_type(res), OT_INSTANCE) << "the instance, not what the constructor returned";
  EXPECT_STREQ(_stringval(_instance(res)->_values[0]), "init");

  SQObjectPtr failing(SQClass::Create(v, nullptr));
  _class(failing)->NewSlot(f.ss, f.ss->_constructorname, native(f, &ctor_fails), false);
  EXPECT_FALSE(call(v, failing, {SQObjectPtr()}, res));
  EXPECT_EQ(lasterror(v), "ctor failed");

  SQObjectPtr plain(SQClass::Create(v, nullptr));
  ASSERT_TRUE(call(v, plain, {SQObjectPtr()}, res));
  EXPECT_EQ(sq_type(res), OT_INSTANCE);

  // Built-in type classes: their constructor makes the value from a null this.
  SQObjectPtr &intclass = f.ss->_generator_default_delegate;
  // Despite its name the variable refers to the default class of generators. As it has no
  // constructor yet, the call fails; one is added next.
  EXPECT_FALSE(call(v, intclass, {SQObjectPtr(SQInteger(1))}, res));
  EXPECT_EQ(lasterror(v), "built-in type 'generator' has no constructor");
  _class(intclass)->NewSlot(f.ss, f.ss->_constructorname, native(f, &builtin_ctor), true);
  // The integer 1 is passed as "this", but the constructor sees null and returns true. In contrast
  // to ordinary classes that return value is the result.
  ASSERT_TRUE(call(v, intclass, {SQObjectPtr(SQInteger(1))}, res));
  EXPECT_EQ(sq_type(res), OT_BOOL);
  EXPECT_EQ(_integer(res), 1);
}

TEST(SqCall, MetaMethodCallsPopTheirArguments)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  SQObjectPtr res, ok = native(f, &ret_nargs), bad = native(f, &ret_error);
  // CallMetaMethod takes its arguments from the top of the stack and removes them itself, on
  // failure too. That is why no pop follows and the top is checked instead.
  v->Push(SQObjectPtr(SQInteger(1)));
  v->Push(SQObjectPtr(SQInteger(2)));
  EXPECT_TRUE(v->CallMetaMethod(ok, MT_ADD, 2, res));
  EXPECT_EQ(_integer(res), 2);
  EXPECT_EQ(v->_top, 0);
  v->Push(SQObjectPtr(SQInteger(1)));
  EXPECT_FALSE(v->CallMetaMethod(bad, MT_ADD, 1, res));
  EXPECT_EQ(v->_top, 0);
  // The depth of metamethod calls has to fall back after a failure as well; left raised, it would
  // keep the stack from growing later.
  EXPECT_EQ(v->_nmetamethodscall, 0);
}

TEST(SqCall, ClosureAndClassCreation)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  SQObjectPtr host = closure(f, AsmFunction{});
  v->Push(v->_roottable);
  // A live frame is needed because CLOSURE_OP and CLASS_OP read their slots from it. It starts at
  // 0, so frame slots and absolute stack indices are the same here.
  ASSERT_TRUE(v->StartCall<false>(_closure(host), -1, 1, 0, false));
  v->GetAt(2) = SQObjectPtr(SQInteger(5));
  v->GetAt(3) = f.str("d");

  AsmFunction inner{.params = {"this", "p"}};
  // Captures slot 2, which holds 5, while the default comes from slot 3 with "d". Both closures
  // made from this prototype have to share one outer object, or a write through one would stay
  // hidden from the other.
  inner.outers = {SQOuterVar(f.str("x"), SQObjectPtr(SQInteger(2)), otLOCAL, 1)};
  inner.defaults = {3};
  inner.masks = {~0u, _RT_STRING};
  SQFunctionProto *proto = assemble(f.ss, inner);
  // Keeps the prototype alive through the failing creation below, whatever happens to the
  // closures.
  SQObjectPtr hold(proto), c1, c2;
  ASSERT_TRUE(v->CLOSURE_OP(c1, proto));
  ASSERT_TRUE(v->CLOSURE_OP(c2, proto));
  EXPECT_EQ(_outer(_closure(c1)->_outervalues[0]), _outer(_closure(c2)->_outervalues[0]))
      << "one outer per captured slot";
  EXPECT_STREQ(_stringval(_closure(c1)->_defaultparams[0]), "d");

  // The default is checked when the closure is created. An integer in slot 3 now breaks the string
  // mask of "p", and the target has to keep its old value.
  v->GetAt(3) = SQObjectPtr(SQInteger(4));
  SQObjectPtr target(SQInteger(1));
  EXPECT_FALSE(v->CLOSURE_OP(target, proto));
  EXPECT_EQ(lasterror(v), "default param (1) type 'integer' differs from the declared type 'string'");
  EXPECT_EQ(_integer(target), 1) << "target unchanged";

  // The second operand names the slot of the base class. Slot 2 holds the integer 5 and is
  // refused, and -1 asks for a class without a base.
  EXPECT_FALSE(v->CLASS_OP(target, 2));
  EXPECT_EQ(lasterror(v), "trying to inherit from a integer");
  ASSERT_TRUE(v->CLASS_OP(target, -1));
  v->GetAt(4) = target;
  SQObjectPtr derived;
  ASSERT_TRUE(v->CLASS_OP(derived, 4));
  EXPECT_EQ(_class(derived)->_base, _class(target));
  // Leaving the frame closes the outer value: it takes over the 5 from slot 2, so the closures can
  // still read it after the slot is gone.
  v->LeaveFrame();
  EXPECT_TRUE(_outer(_closure(c1)->_outervalues[0])->IsClosed());
  EXPECT_EQ(_integer(*_outer(_closure(c1)->_outervalues[0])->_valptr), 5);
}

namespace
{
struct Event
{
  SQInteger type, line;
  std::string src, fn;
  bool operator==(const Event &o) const { return type == o.type && line == o.line && src == o.src && fn == o.fn; }
};
// Lets gtest print a mismatch as readable events, with the type shown as its letter.
std::ostream &operator<<(std::ostream &os, const Event &e)
{
  return os << char(e.type) << " " << e.src << ":" << e.line << " " << e.fn;
}
// Global because the native hook is a plain function without a user pointer. Tests that compare
// the list clear it first.
std::vector<Event> events;
void native_hook(HSQUIRRELVM, SQInteger type, const SQChar *src, SQInteger line, const SQChar *fn)
{
  // Null pointers are replaced by text, since building a std::string from null is undefined; this
  // also makes a missing name visible in the comparison.
  events.push_back({type, line, src ? src : "<null>", fn ? fn : "<null>"});
}
// A script hook: (this, type, source, line, name) on the stack.
SQInteger script_hook(HSQUIRRELVM v)
{
  const SQChar *src = "<null>", *fn = "<null>";
  SQInteger type, line;
  sq_getinteger(v, 2, &type);
  sq_getinteger(v, 4, &line);
  // Source and name are fetched as strings only after a type check, so a null in their place keeps
  // the "<null>" marker.
  if (sq_gettype(v, 3) == OT_STRING) sq_getstring(v, 3, &src);
  if (sq_gettype(v, 5) == OT_STRING) sq_getstring(v, 5, &fn);
  events.push_back({type, line, src, fn});
  EXPECT_EQ(sq_gettype(v, 1), OT_TABLE) << "the root table is this";
  // Fails on purpose after recording the event: the calls have to go on and the hook has to stay
  // installed.
  return sq_throwerror(v, "hook error");
}

AsmFunction traced(const char *name, uint32_t line)
{
  // The one line entry at instruction 0 covers both instructions, so the events of this function
  // all show the same line.
  return AsmFunction{.name = name, .source = "t.nut", .code = {RETURN_ARG1, RETURN_ARG1}, .lines = {{0, line}}};
}
} // namespace

// Nested script calls and two tail calls through one frame, as the interpreter drives them.
TEST(SqHooks, CallReturnAndTailCallTraces)
{
  for (bool scripted : {false, true})
  {
    SCOPED_TRACE(scripted ? "script hook" : "native hook");
    VmFamily f;
    HSQUIRRELVM v = f.v;
    events.clear();
    if (scripted)
    {
      v->Push(native(f, &script_hook));
      sq_setdebughook(v);
    }
    else
      sq_setnativedebughook(v, &native_hook);
    SQObjectPtr outer = closure(f, traced("outer", 3)), inner = closure(f, traced("inner", 7)),
                tail = closure(f, traced("tail", 12)), res;
    v->Push(v->_roottable);
    ASSERT_TRUE(v->StartCall<true>(_closure(outer), -1, 1, 0, false));
    // Marks the frame as the start of a run, which Call would otherwise do. Return then reports
    // true for it, and a tail call out of it is refused.
    v->ci->_root = SQTrue;
    v->GetAt(2) = v->_roottable;
    // The new frame starts at slot 2, where "this" was just placed, and its result goes to slot 1
    // of the outer frame.
    ASSERT_TRUE(v->StartCall<true>(_closure(inner), 1, 1, 2, false));
    // Replaces the running function within the same frame, with the single argument taken from
    // slot 0. After two of these the frame stands for three calls, which is the count checked
    // below.
    ASSERT_TRUE(v->TailCall(_closure(tail), 0, 1));
    ASSERT_TRUE(v->TailCall(_closure(tail), 0, 1));
    EXPECT_EQ(v->ci->_ncalls, 3);
    v->GetAt(v->_stackbase + 1) = f.str("result");
    // False because this is not the root frame: the caller goes on. The second Return, out of the
    // root frame, gives true and hands its value over in res.
    EXPECT_FALSE(v->Return<true>(1, 1, res));
    EXPECT_STREQ(_stringval(v->GetAt(1)), "result") << "delivered to the caller's target slot";
    EXPECT_FALSE(v->TailCall(_closure(tail), 0, 1));
    EXPECT_EQ(lasterror(v), "root calls cannot invoke tailcalls");
    EXPECT_TRUE(v->Return<true>(1, 1, res));
    EXPECT_STREQ(_stringval(res), "result");
    EXPECT_EQ(v->_callstacksize, 0);
    // The reused frame reports one return for each of its three calls, all under the name of the
    // function that ran last. So "inner" has a call event but no return, and calls and returns
    // still balance at four each. The refused tail call adds no event.
    const std::vector<Event> expected = {
        {'c', 3, "t.nut", "outer"}, {'c', 7, "t.nut", "inner"}, {'c', 12, "t.nut", "tail"}, {'c', 12, "t.nut", "tail"},
        {'r', 12, "t.nut", "tail"}, {'r', 12, "t.nut", "tail"}, {'r', 12, "t.nut", "tail"}, {'r', 3, "t.nut", "outer"},
    };
    EXPECT_EQ(events, expected);
    EXPECT_TRUE(v->_debughook) << "a failing hook stays installed";
    v->Pop();
    EXPECT_EQ(v->_top, 0);
  }
}

namespace
{
void throwing_hook(HSQUIRRELVM, SQInteger, const SQChar *, SQInteger, const SQChar *)
{
  throw std::runtime_error("hook failure");
}
} // namespace

// A host exception from the native hook stops at the hook: the call goes on and the frames stay consistent.
TEST(SqHooks, HostExceptionsInTheNativeHook)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  sq_setnativedebughook(v, &throwing_hook);
  SQObjectPtr c = closure(f, traced("f", 3)), res;
  ASSERT_TRUE(call(v, c, {v->_roottable}, res)) << lasterror(v);
  // The call has succeeded, yet the text of the hook's exception remains as the last error.
  EXPECT_EQ(lasterror(v), "hook failure");
  EXPECT_EQ(v->_callstacksize, 0);
  EXPECT_EQ(v->_nnativecalls, 0);
  EXPECT_EQ(v->_top, 0);
  EXPECT_TRUE(v->_debughook);
}

TEST(SqHooks, PlainInstancesReportNothing)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  events.clear();
  sq_setnativedebughook(v, &native_hook);
  SQObjectPtr c = closure(f, traced("f", 3)), res;
  v->Push(v->_roottable);
  // The instances with a false argument send no events even with a hook installed; the choice
  // between the two is made by the caller, as Call does below.
  ASSERT_TRUE(v->StartCall<false>(_closure(c), -1, 1, 0, false));
  v->ci->_root = SQTrue;
  EXPECT_TRUE(v->Return<false>(0xFF, 0, res));
  v->Pop();
  EXPECT_TRUE(events.empty());
  // Call picks the debug instance while a hook is set, which also reports the line.
  ASSERT_TRUE(call(v, c, {v->_roottable}, res));
  EXPECT_EQ(events, (std::vector<Event>{{'c', 3, "t.nut", "f"}, {'l', 3, "t.nut", "f"}, {'r', 3, "t.nut", "f"}}));
}

namespace
{
std::vector<std::string> handled;
SQInteger error_handler(HSQUIRRELVM v)
{
  // The handler receives the root table as "this" and the error as its one argument.
  EXPECT_EQ(sq_gettop(v), 2);
  EXPECT_EQ(sq_gettype(v, 1), OT_TABLE);
  const SQChar *s = "<not a string>";
  if (sq_gettype(v, 2) == OT_STRING) sq_getstring(v, 2, &s);
  handled.push_back(s);
  // A result that nobody should use; the end of the test checks that the last error is still the
  // original text.
  sq_pushinteger(v, 1);
  return 1;
}
SQInteger report_error(HSQUIRRELVM v)
{
  // Runs while its own native frame is on top, which is how the test gets error events without
  // script source or line.
  v->CallErrorHandler(v->_lasterror);
  return 0;
}
} // namespace

TEST(SqHooks, ErrorHandlerAndErrorEvents)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  events.clear();
  handled.clear();
  sq_setnativedebughook(v, &native_hook);
  v->Push(native(f, &error_handler));
  sq_seterrorhandler(v);

  // Inside a native frame: empty source and line 0; a table error arrives without text.
  SQObjectPtr res;
  v->_lasterror = f.str("native failure");
  ASSERT_TRUE(call(v, native(f, &report_error, "nf"), {v->_roottable}, res));
  v->_lasterror = f.table();
  ASSERT_TRUE(call(v, native(f, &report_error, "nf"), {v->_roottable}, res));
  EXPECT_EQ(events, (std::vector<Event>{{'e', 0, "", "native failure"}, {'e', 0, "", "<null>"}}));
  EXPECT_EQ(handled, (std::vector<std::string>{"native failure", "<not a string>"}));

  // Inside a script frame: the line of the failing instruction, whose pointer comes back afterwards.
  events.clear();
  AsmFunction fn{.name = "s", .source = "e.nut", .code = {RETURN_ARG1, RETURN_ARG1}, .lines = {{0, 4}, {1, 9}}};
  SQObjectPtr c = closure(f, fn);
  v->Push(v->_roottable);
  ASSERT_TRUE(v->StartCall<false>(_closure(c), -1, 1, 0, false));
  // The instruction pointer stands one past the instruction being run. At index 2 the failing one
  // is index 1, whose line entry says 9; taking the pointer as it is would look beyond the code.
  v->ci->_ip += 2;
  v->CallErrorHandler(f.str("script failure"));
  EXPECT_EQ(v->ci->_ip, _closure(c)->_function->_instructions + 2);
  v->LeaveFrame();
  v->Pop();
  EXPECT_EQ(events, (std::vector<Event>{{'e', 9, "e.nut", "script failure"}}));

  // A run whose start fails with no frame left reports to the handler, which sees the binding error.
  handled.clear();
  // Called with "this" alone, it fails before a frame exists. The error must still reach the
  // handler, and just once.
  SQObjectPtr two = closure(f, AsmFunction{.name = "two", .code = {RETURN_ARG1}, .params = {"this", "a"}});
  EXPECT_FALSE(call(v, two, {v->_roottable}, res));
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0], "wrong number of parameters passed to 'two' unknown:0 (1 passed, 2 required)");
  EXPECT_EQ(lasterror(v), handled[0]) << "the handler's own result does not replace the error";
  EXPECT_EQ(v->_top, 0);
}
