// The embedding API for closures, classes and instances: free variables, environments, class creation, instance
// tests, user pointers with type tags, release hooks and member handles.
#include "testAssembler.h"

#include <gtest/gtest.h>

namespace
{
// Reads the VM's error slot directly, so no test has to push and pop the error on the stack it is
// checking. A non-string error gives a fixed marker, which then fails the text comparison.
std::string lasterror(HSQUIRRELVM v)
{
  return sq_type(v->_lasterror) == OT_STRING ? _stringval(v->_lasterror) : "<not a string>";
}

// If the read fails, the odd starting value comes back, so the caller's own comparison fails as
// well as the check in here.
SQInteger int_at(HSQUIRRELVM v, SQInteger idx)
{
  SQInteger n = -12345;
  EXPECT_EQ(sq_getinteger(v, idx, &n), SQ_OK);
  return n;
}

SQInteger nop(HSQUIRRELVM)
{
  return 0;
}

// Returns its this.
SQInteger return_this(HSQUIRRELVM v)
{
  sq_push(v, 1);
  return 1;
}

// The hook is a plain function that receives just the pointer and the size, so its calls have to
// be collected outside the test body.
std::vector<std::pair<SQUserPointer, SQInteger>> released;
SQInteger record_release(SQUserPointer p, SQInteger size)
{
  released.push_back({p, size});
  return 1;
}
} // namespace

TEST(SqClosureApi, NativeFreeVariables)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  sq_pushinteger(v, 1); // a
  sq_pushinteger(v, 2); // b
  sq_pushinteger(v, 3); // c
  // The closure takes its free variables off the stack from the top down: c becomes index 0, b
  // index 1 and a index 2. The closure is then the one value left.
  sq_newclosure(v, nop, 3);
  ASSERT_EQ(sq_gettop(v), 1);
  for (SQUnsignedInteger n = 0; n < 3; n++)
  {
    EXPECT_STREQ(sq_getfreevariable(v, 1, n), "@NATIVE");
    // Index n holds 3 - n: n = 0 reads c, which is 3, and n = 2 reads a, which is 1.
    EXPECT_EQ(int_at(v, -1), SQInteger(3 - n));
  }
  // A successful read leaves the value on the stack, so the three reads have to be dropped before
  // the stack height is checked again.
  sq_settop(v, 1);
  // With three free variables, index 3 is one past the end. The result is null and nothing is
  // pushed, so a caller must not pop after a null name.
  EXPECT_EQ(sq_getfreevariable(v, 1, 3), nullptr);
  EXPECT_EQ(sq_gettop(v), 1);

  sq_pushinteger(v, 9);
  // A failed write leaves the value on the stack, and the next call uses that same 9. The
  // successful write pops it, which puts the closure back on top.
  EXPECT_EQ(sq_setfreevariable(v, 1, 3), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "invalid free var index");
  EXPECT_EQ(sq_gettop(v), 2);
  ASSERT_EQ(sq_setfreevariable(v, 1, 0), SQ_OK);
  EXPECT_EQ(_integer(_nativeclosure(v->Top())->_outervalues[0]), 9);
  sq_pushinteger(v, 1);
  sq_pushinteger(v, 1);
  // Index -2 is the lower integer, standing where a closure should be, so it is the target's type
  // that is refused.
  EXPECT_EQ(sq_setfreevariable(v, -2, 0), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "unexpected type integer");
  sq_settop(v, 1);

  // The count is set directly in the object to show that a negative count is reported with its
  // sign.
  _nativeclosure(v->Top())->_nparamscheck = -2;
  SQInteger np = 0, nf = 0;
  ASSERT_EQ(sq_getclosureinfo(v, 1, &np, &nf), SQ_OK);
  EXPECT_EQ(np, -2);
  EXPECT_EQ(nf, 3);
  sq_pushinteger(v, 1);
  EXPECT_EQ(sq_getclosureinfo(v, -1, &np, &nf), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "the object is not a closure");
  EXPECT_EQ(sq_getclosurename(v, -1), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "the target is not a closure");
  // A native closure without a name is not an error: the call succeeds and pushes null, so callers
  // must check the type before reading a string.
  ASSERT_EQ(sq_getclosurename(v, 1), SQ_OK);
  EXPECT_EQ(sq_gettype(v, -1), OT_NULL);
}

TEST(SqClosureApi, ScriptFreeVariablesWriteThroughTheirOuter)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  AsmFunction fn;
  fn.name = "g";
  fn.params = {"this", "x", "y"};
  // The body is a lone return because the function is inspected and never run.
  fn.code = {SQInstruction(_OP_RETURN, 0xFF)};
  fn.outers = {SQOuterVar(f.str("captured"), SQObjectPtr(SQInteger(0)), otLOCAL, 1)};
  SQObjectPtr proto(assemble(f.ss, fn));
  SQOuter *outer = SQOuter::Create(f.ss, nullptr);
  SQObjectPtr holder(outer);
  // Pointing the outer at its own storage makes it independent of a stack slot. Reads and writes
  // through _valptr then reach the 7 stored on the next line.
  outer->_valptr = &outer->_value;
  outer->_value = SQInteger(7);
  SQObjectPtr c1(SQClosure::Create(f.ss, _funcproto(proto))), c2(SQClosure::Create(f.ss, _funcproto(proto)));
  // Both closures get the same outer, which is what lets a write through one be seen through the
  // other.
  _closure(c1)->_outervalues[0] = holder;
  _closure(c2)->_outervalues[0] = holder;

  sq_pushobj(v, c1);
  SQInteger np = 0, nf = 0;
  ASSERT_EQ(sq_getclosureinfo(v, 1, &np, &nf), SQ_OK);
  // The count includes this: this, x and y make three.
  EXPECT_EQ(np, 3);
  EXPECT_EQ(nf, 1);
  EXPECT_STREQ(sq_getfreevariable(v, 1, 0), "captured");
  EXPECT_EQ(int_at(v, -1), 7);
  sq_poptop(v);
  EXPECT_EQ(sq_getfreevariable(v, 1, 1), nullptr);
  sq_pushinteger(v, 8);
  ASSERT_EQ(sq_setfreevariable(v, 1, 0), SQ_OK);
  // The 8 was written through c1 but is read through c2. Had the write replaced the slot in c1
  // instead of the value behind the outer, c2 would still give 7.
  EXPECT_EQ(_integer(*_outer(_closure(c2)->_outervalues[0])->_valptr), 8);
  ASSERT_EQ(sq_getclosurename(v, 1), SQ_OK);
  EXPECT_STREQ(_stringval(v->Top()), "g");
}

TEST(SqClosureApi, BindEnvReplacesThis)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  sq_newclosure(v, return_this, 0);
  _nativeclosure(v->Top())->_nparamscheck = 1;
  sq_pushinteger(v, 1);
  // An integer cannot be an environment. The refused value stays on the stack, hence the height of
  // 2 and the explicit pop.
  EXPECT_EQ(sq_bindenv(v, 1), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "invalid environment");
  EXPECT_EQ(sq_gettop(v), 2);
  sq_poptop(v);
  sq_newtable(v);
  SQObjectPtr env = v->Top(); // the environment is held only weakly by the copy
  ASSERT_EQ(sq_bindenv(v, 1), SQ_OK);
  ASSERT_EQ(sq_gettop(v), 2);
  // The bound copy takes the place of the environment on the stack, while the original stays below
  // it with no environment set.
  SQNativeClosure *bound = _nativeclosure(v->Top());
  EXPECT_NE(bound, _nativeclosure(v->GetAt(0)));
  EXPECT_EQ(bound->_nparamscheck, 1);
  EXPECT_EQ(_nativeclosure(v->GetAt(0))->_env, nullptr);

  // Whatever this the caller passes, the copy sees the environment.
  SQObjectPtr fn = v->Top(), res;
  // The base is taken before the push, so it is the slot of the first argument, the one the callee
  // sees as this.
  SQInteger base = v->_top;
  sq_pushinteger(v, 5);
  ASSERT_TRUE(v->Call(fn, 1, base, res, SQFalse));
  EXPECT_TRUE(sq_isidentical(res, env));
  // Once the environment is gone the copy runs with null.
  sq_settop(v, 2);
  // Both env and res hold the table, res because the call returned it. Both must be cleared, or
  // the weak reference would still find a live object.
  env.Null();
  res.Null();
  sq_pushinteger(v, 5);
  ASSERT_TRUE(v->Call(fn, 1, base, res, SQFalse)) << lasterror(v);
  EXPECT_EQ(sq_type(res), OT_NULL);
  sq_settop(v, 0);
  sq_pushinteger(v, 1);
  sq_newtable(v);
  // The table is a valid environment here, so the error has to come from the integer target.
  EXPECT_EQ(sq_bindenv(v, 1), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "the target is not a closure");
}

TEST(SqClosureApi, ClassesInstancesAndTypeTags)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  // The addresses of these locals serve as tags, and their values do not matter.
  int basetag = 0, othertag = 0;
  sq_newtable(v);
  EXPECT_EQ(sq_newclass(v, SQTrue), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "invalid base type");
  EXPECT_EQ(sq_gettype(v, -1), OT_TABLE);
  sq_poptop(v);

  ASSERT_EQ(sq_newclass(v, SQFalse), SQ_OK); // 1: base
  ASSERT_EQ(sq_settypetag(v, 1, &basetag), SQ_OK);
  // The class is pushed again because creating the derived class consumes its base, and index 1 is
  // still needed below.
  sq_push(v, 1);
  ASSERT_EQ(sq_newclass(v, SQTrue), SQ_OK); // 2: derived, which locked the base
  EXPECT_TRUE(_class(v->GetAt(0))->IsLocked());
  ASSERT_EQ(sq_getbase(v, 2), SQ_OK);
  EXPECT_EQ(_class(v->Top()), _class(v->GetAt(0)));
  sq_poptop(v);
  ASSERT_EQ(sq_getbase(v, 1), SQ_OK);
  EXPECT_EQ(sq_gettype(v, -1), OT_NULL);
  sq_poptop(v);
  // Deriving has locked the base, so its user data size is fixed. The derived class can still be
  // changed, but this must happen before an instance is made from it.
  EXPECT_EQ(sq_setclassudsize(v, 1, 16), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "the class is locked");
  ASSERT_EQ(sq_setclassudsize(v, 2, 16), SQ_OK);

  ASSERT_EQ(sq_createinstance(v, 2), SQ_OK); // 3
  SQInstance *inst = _instance(v->Top());
  ASSERT_NE(inst->_userpointer, nullptr); // the reserved user data
  int native = 0;
  ASSERT_EQ(sq_setinstanceup(v, 3, &native), SQ_OK);
  SQUserPointer p = nullptr;
  // The derived class has no tag of its own, so the match with basetag is found by going up to the
  // base.
  ASSERT_EQ(sq_getinstanceup(v, 3, &p, &basetag), SQ_OK);
  EXPECT_EQ(p, &native);
  p = nullptr;
  // A tag mismatch still fills in the pointer. Callers must go by the return code, not by whether
  // p was set.
  EXPECT_EQ(sq_getinstanceup(v, 3, &p, &othertag), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "invalid type tag");
  EXPECT_EQ(p, &native);
  SQUserPointer tag = nullptr;
  ASSERT_EQ(sq_gettypetag(v, 3, &tag), SQ_OK);
  EXPECT_EQ(tag, nullptr); // the derived class carries none
  ASSERT_EQ(sq_getclass(v, 3), SQ_OK);
  EXPECT_EQ(_class(v->Top()), _class(v->GetAt(1)));
  sq_poptop(v);

  // Instance tests: ordinary and built-in type classes.
  sq_push(v, 1);
  sq_push(v, 3);
  // The class lies below the value being tested.
  EXPECT_EQ(sq_instanceof(v), SQTrue);
  sq_pop(v, 2);
  struct Case
  {
    SQObjectPtr cls, val;
    SQBool expected;
  } cases[] = {
      {f.ss->_integer_default_delegate, SQObjectPtr(SQInteger(3)), SQTrue},
      {f.ss->_closure_default_delegate, SQObjectPtr(SQNativeClosure::Create(f.ss, nop, 0)), SQTrue},
      {f.ss->_float_default_delegate, SQObjectPtr(SQInteger(3)), SQFalse},
      {v->GetAt(0), f.table(), SQFalse},
  };
  for (Case &c : cases)
  {
    sq_pushobj(v, c.cls);
    sq_pushobj(v, c.val);
    EXPECT_EQ(sq_instanceof(v), c.expected);
    sq_pop(v, 2);
  }
  sq_pushinteger(v, 1);
  sq_pushinteger(v, 1);
  // The failure comes back through the boolean return type, so it must be compared with SQ_ERROR
  // and not tested for truth.
  EXPECT_EQ(sq_instanceof(v), SQBool(SQ_ERROR));
  EXPECT_EQ(lasterror(v), "invalid param type");
  sq_pop(v, 2);

  // Type tags of other values.
  v->_lasterror = f.str("before");
  sq_newtable(v);
  // This failure sets no error text, and the marker stored beforehand is still there. The setter
  // below does report one.
  EXPECT_EQ(sq_gettypetag(v, -1, &tag), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "before");
  EXPECT_EQ(sq_settypetag(v, -1, &basetag), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "invalid object type");
  EXPECT_EQ(sq_setinstanceup(v, -1, nullptr), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "the object is not a class instance");
  sq_poptop(v);
  sq_newuserdata(v, 4);
  ASSERT_EQ(sq_settypetag(v, -1, &othertag), SQ_OK);
  ASSERT_EQ(sq_getobjtypetag(&v->Top(), &tag), SQ_OK);
  EXPECT_EQ(tag, &othertag);
}

TEST(SqClosureApi, ReleaseHooks)
{
  // The list outlives a single test run, so entries left by an earlier run would upset the counts
  // below.
  released.clear();
  VmFamily f;
  HSQUIRRELVM v = f.v;
  int native = 0;
  ASSERT_EQ(sq_newclass(v, SQFalse), SQ_OK);
  ASSERT_EQ(sq_createinstance(v, -1), SQ_OK);
  sq_setinstanceup(v, -1, &native);
  sq_setreleasehook(v, -1, record_release);
  EXPECT_EQ(sq_getreleasehook(v, -1), &record_release);
  // The stack holds the last reference to the instance, so popping it runs the hook at once.
  sq_poptop(v);
  ASSERT_EQ(released.size(), 1u);
  // The class reserves no user data, so the hook is given a size of 0 along with the pointer set
  // by hand.
  EXPECT_EQ(released[0], std::make_pair(SQUserPointer(&native), SQInteger(0)));

  SQUserPointer data = sq_newuserdata(v, 24);
  sq_setreleasehook(v, -1, record_release);
  sq_poptop(v);
  ASSERT_EQ(released.size(), 2u);
  EXPECT_EQ(released[1].first, data);

  sq_pushinteger(v, 1);
  // Setting a hook on an integer is ignored without an error, and reading it back gives null.
  sq_setreleasehook(v, -1, record_release);
  EXPECT_EQ(sq_getreleasehook(v, -1), nullptr);
}

TEST(SqClosureApi, MemberHandles)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  ASSERT_EQ(sq_newclass(v, SQFalse), SQ_OK);
  sq_pushstring(v, "field", -1);
  sq_pushinteger(v, 1);
  sq_newslot(v, 1, SQFalse);
  sq_pushstring(v, "method", -1);
  sq_newclosure(v, nop, 0);
  sq_newslot(v, 1, SQFalse);

  HSQMEMBERHANDLE field{}, method{};
  sq_pushstring(v, "method", -1);
  ASSERT_EQ(sq_getmemberhandle(v, 1, &method), SQ_OK);
  // Methods are shared through the class while fields have a value per instance, and the handle
  // records which kind it found.
  EXPECT_EQ(method.shared, SQTrue);
  sq_pushstring(v, "field", -1);
  ASSERT_EQ(sq_getmemberhandle(v, 1, &field), SQ_OK);
  EXPECT_EQ(field.shared, SQFalse);
  EXPECT_EQ(field.index, 0);
  sq_pushstring(v, "none", -1);
  // The failed lookup leaves its key on the stack. The field handle is used again below, so it has
  // to come through this call intact.
  EXPECT_EQ(sq_getmemberhandle(v, 1, &field), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "wrong index");
  EXPECT_EQ(sq_gettop(v), 2);
  sq_poptop(v);

  ASSERT_EQ(sq_createinstance(v, 1), SQ_OK);
  sq_pushinteger(v, 5);
  ASSERT_EQ(sq_setbyhandle(v, 2, &field), SQ_OK);
  ASSERT_EQ(sq_getbyhandle(v, 2, &field), SQ_OK);
  EXPECT_EQ(int_at(v, -1), 5);
  sq_poptop(v);
  ASSERT_EQ(sq_getbyhandle(v, 1, &field), SQ_OK); // the class keeps its default
  EXPECT_EQ(int_at(v, -1), 1);
  sq_poptop(v);
  ASSERT_EQ(sq_getbyhandle(v, 2, &method), SQ_OK);
  EXPECT_EQ(sq_gettype(v, -1), OT_NATIVECLOSURE);
  sq_poptop(v);
  sq_pushinteger(v, 1);
  EXPECT_EQ(sq_setbyhandle(v, -1, &field), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "wrong type(expected class or instance)");
  // The refused value stays on the stack with the class and the instance.
  EXPECT_EQ(sq_gettop(v), 3);
}
