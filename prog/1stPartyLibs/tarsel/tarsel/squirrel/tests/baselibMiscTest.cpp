// Default methods of functions, classes, weak references and userdata, called through the embedding API.
#include "baselibTestSupport.h"

#include <gtest/gtest.h>

namespace
{
// The tests read the signature data of closures built on this body and do not run it, so returning
// 0 (no value pushed) is enough.
SQInteger nop(HSQUIRRELVM)
{
  return 0;
}

SQObjectPtr slot(VmFamily &f, const SQObjectPtr &t, const char *key)
{
  // A missing key records a failure through EXPECT but does not stop the test; the caller then
  // gets the null this starts with.
  SQObjectPtr val;
  EXPECT_TRUE(_table(t)->Get(f.str(key), val)) << key;
  return val;
}
} // namespace

TEST(BaselibFunction, NativeDescriptionWithoutDeclaration)
{
  VmFamily f;
  struct Case
  {
    // The parameter rule counts 'this': 3 means exactly three, while -2 means at least two plus
    // varargs, so 'arg1' is still listed. Zero lists just 'this' and also reports varargs.
    SQInteger rule;
    const char *params, *varargs, *mask;
  } cases[] = {
      {3, "['this', 'arg1', 'arg2']", "false", "0"},
      {-2, "['this', 'arg1']", "true", "-1"},
      {0, "['this']", "true", "-1"},
  };
  for (const Case &c : cases)
  {
    SQObjectPtr fn = native_fn(f, nop, c.rule);
    MethodResult r = call_method(f, fn, "getfuncinfos");
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(show(slot(f, r.res, "native")), "true");
    EXPECT_EQ(show(slot(f, r.res, "parameters")), c.params) << c.rule;
    EXPECT_EQ(show(slot(f, r.res, "varargs")), c.varargs) << c.rule;
    EXPECT_EQ(show(slot(f, r.res, "varargs_type_mask")), c.mask) << c.rule;
    EXPECT_EQ(show(slot(f, r.res, "paramscheck")), std::to_string(c.rule));
    EXPECT_EQ(show(slot(f, r.res, "defparams")), "[]");
    EXPECT_EQ(show(slot(f, r.res, "src")), "null");
  }
}

TEST(BaselibDelegable, GetfuncinfosThroughTheCallMetamethod)
{
  VmFamily f;
  SQObjectPtr t = f.table(), mt = f.table(), callee = native_fn(f, nop, 2);
  // Having _call in the delegate is what makes the table describable as a function; the 2 expected
  // below is the callee's own rule.
  _table(mt)->NewSlot(f.str("_call"), callee);
  _table(t)->SetDelegate(_table(mt));
  MethodResult r = call_method(f, t, "getfuncinfos");
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(show(slot(f, r.res, "required_params")), "2");

  sq_newuserdata(f.v, 8);
  HSQOBJECT ud;
  sq_getstackobj(f.v, -1, &ud);
  // Take a counted reference before the pop, since the stack slot may be the userdata's last
  // owner.
  SQObjectPtr u(ud);
  sq_poptop(f.v);
  EXPECT_EQ(show(call_method(f, u, "getfuncinfos").res), "null");
  _userdata(u)->SetDelegate(_table(mt));
  EXPECT_EQ(sq_type(call_method(f, u, "getfuncinfos").res), OT_TABLE);
  EXPECT_EQ(show(call_method(f, sq_frozen(u), "is_frozen").res), "true");
  EXPECT_EQ(call_method(f, u, "clone").err, "cloning a userdata");
}

TEST(BaselibWeakref, RefAndConstructor)
{
  VmFamily f;
  SQObjectPtr t = f.table();
  MethodResult w = call_method(f, t, "weakref");
  ASSERT_EQ(sq_type(w.res), OT_WEAKREF);
  EXPECT_TRUE(sq_isidentical(call_method(f, w.res, "ref").res, t));
  SQObjectPtr ctor;
  ASSERT_TRUE(f.v->GetBuiltInClassForType(OT_WEAKREF)->Get(f.str("constructor"), ctor));
  EXPECT_EQ(show(call_value(f, ctor, SQObjectPtr(), {SQObjectPtr(SQInteger(5))}).res), "5");
  // This copy keeps the weak reference itself alive while t, the last strong reference to the
  // table, is dropped; ref must then give null.
  SQObjectPtr wr = w.res;
  t.Null();
  w.res.Null();
  EXPECT_EQ(show(call_method(f, wr, "ref").res), "null");
}
