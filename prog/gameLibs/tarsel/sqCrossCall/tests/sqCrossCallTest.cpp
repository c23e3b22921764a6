// Deep copies between two real VMs and calls into another VM: copied types, failures and their texts, stack
// heights, self-containing values.
#include <sqCrossCall/sqCrossCall.h>

#include "sqratTestVm.h"

#include <sqstdblob.h>

#include <string>

namespace
{
// call_target is static and cannot reach the fixture, so the destination VM is passed through this
// global, set anew by each SetUp.
HSQUIRRELVM target = nullptr;

class CrossCall : public sqrat_test::VmTest
{
protected:
  // Both VMs need the blob library, since a blob's copy is created on the destination. The -2
  // makes "cross" demand at least two stack slots, this and the path, because sq_cross_call reads
  // slot 2 unconditionally.
  void SetUp() override
  {
    VmTest::SetUp();
    v2 = open();
    target = v2;
    for (HSQUIRRELVM vm : {v, v2})
    {
      sq_pushroottable(vm);
      sqstd_register_bloblib(vm);
      sq_poptop(vm);
    }
    Sqrat::RootTable(v).SquirrelFunc("cross", &call_target, -2);
  }
  void TearDown() override
  {
    sq_close(v2);
    VmTest::TearDown();
  }
  // Runs on the calling VM's stack: slot 1 is this, slot 2 the path, slot 3 the first argument.
  // The root is popped again, as sq_cross_call pushes it itself.
  static SQInteger call_target(HSQUIRRELVM vm)
  {
    sq_pushroottable(target);
    HSQOBJECT root;
    sq_getstackobj(target, -1, &root);
    sq_poptop(target);
    return sq_cross_call(vm, target, root);
  }
  // Copies the script expression's value from v to v2's root slot "copy"; the result of the copy.
  bool copy(const std::string &expr, String *err)
  {
    EXPECT_TRUE(run(("::src <- " + expr).c_str())) << err;
    SQInteger top = sq_gettop(v), top2 = sq_gettop(v2);
    sq_pushroottable(v2);
    sq_pushstring(v2, "copy", -1);
    sq_pushobj(v, Sqrat::RootTable(v).GetSlot("src").GetObject());
    bool ok = sq_cross_push(v, -1, v2, err);
    // Root table, key and copy: a failed copy must also leave exactly one value, or the newslot
    // below would take the wrong slots.
    EXPECT_EQ(sq_gettop(v2), top2 + 3);
    sq_newslot(v2, -3, SQFalse);
    sq_settop(v2, top2);
    sq_poptop(v);
    EXPECT_EQ(sq_gettop(v), top);
    return ok;
  }
  std::string show(const char *expr)
  {
    sqrat_test::out.clear();
    EXPECT_TRUE(run((std::string("println(") + expr + ")").c_str(), v2)) << this->err;
    return sqrat_test::out;
  }
  HSQUIRRELVM v2 = nullptr;
};
} // namespace

TEST_F(CrossCall, CopiesByType)
{
  String err;
  // Stale text, to prove that a successful copy clears it.
  err = "old message";
  ASSERT_TRUE(copy("{a = 1, b = [true, 2.5, \"x\"]}", &err));
  EXPECT_TRUE(err.empty()); // emptied at depth 0
  EXPECT_EQ(show("copy.a, copy.b[0], copy.b[1], copy.b[2], copy.b.len()"), "1 true 2.5 x 3\n");
  ASSERT_TRUE(run("::copy <- 0", v2));
  // The copied length ends at the first zero byte, so only "a" arrives.
  ASSERT_TRUE(copy("\"a\\x00b\"", &err));
  EXPECT_EQ(show("copy.len()"), "1\n");
  ASSERT_TRUE(copy("(function() { local b = blob(3); b[0] = 1; b[2] = 3; return b })()", &err));
  EXPECT_EQ(show("copy.len(), copy[0], copy[1], copy[2]"), "3 1 0 3\n");
  // A length of 0 is still a valid blob, not a failure.
  ASSERT_TRUE(copy("blob(0)", &err));
  EXPECT_EQ(show("copy.len()"), "0\n");
  // A class is refused by copy_plain, so the stack walk turns its members into a table.
  ASSERT_TRUE(copy("class { x = 1; y = \"s\" }", &err));
  EXPECT_EQ(show("typeof copy, copy.x, copy.y"), "table 1 s\n");

  // The same VM: a deep copy on its own stack.
  ASSERT_TRUE(run("::same <- [1, {k = 2}]")) << this->err;
  sq_pushobj(v, Sqrat::RootTable(v).GetSlot("same").GetObject());
  ASSERT_TRUE(sq_cross_push(v, -1, v, &err));
  HSQOBJECT a, b;
  sq_getstackobj(v, -1, &a);
  sq_getstackobj(v, -2, &b);
  // The copy lies above its source on the one stack; different raw values show that the array is
  // not shared.
  EXPECT_NE(a._unVal.raw, b._unVal.raw);
  sq_pop(v, 2);
}

// Plain data is copied without the stack walk, anything else by it: both give the same copy, nested anywhere.
TEST_F(CrossCall, NestedDataCopiesAlikeWithAndWithoutTheStackWalk)
{
  String err;
  // keep holds a strong reference, so the weakref in the expression still has a target when it is
  // copied.
  ASSERT_TRUE(run("::keep <- {k = 5}\n::C <- class { f = 3 }")) << this->err;
  const char *show_all = "copy.t.s, copy.t.l[1][1], copy.w[0].k, copy.b.len(), copy.z.len(), copy.n.len()";
  // The instance of C is no blob, so its presence sends the whole value through the stack walk;
  // without it copy_plain does all the work.
  for (const char *extra : {"", ", i = C()"})
  {
    std::string expr = std::string("{t = {s = \"x\", l = [1, [2, 3]]}, w = [::keep.weakref()], b = blob(2), "
                                   "z = \"a\\x00b\", n = {[1] = 2, [2.5] = 3}") +
                       extra + "}";
    ASSERT_TRUE(copy(expr, &err)) << extra;
    EXPECT_TRUE(err.empty());
    EXPECT_EQ(show(show_all), "x 3 5 2 1 2\n") << extra;
  }
  EXPECT_EQ(show("typeof copy.i, copy.i.f"), "table 3\n");
}

TEST_F(CrossCall, FailuresLeaveOneValueAndTheirText)
{
  String err;
  EXPECT_FALSE(copy("{f = function() {}}", &err));
  std::string text = err.str();
  EXPECT_EQ(text.rfind("Unexpected obj #", 0), 0u) << text;
  EXPECT_NE(text.find(" type 8000100 (depth: 1)"), std::string::npos) << text;
  EXPECT_EQ(show("copy.len()"), "0\n"); // the dropped partial table

  // Unlike a table, which drops the failed pair, an array keeps its length and holds null at the
  // failed index.
  EXPECT_FALSE(copy("[1, function() {}, 3]", &err));
  EXPECT_EQ(show("copy.len(), copy[0], copy[1], copy[2]"), "3 1 null 3\n");
  EXPECT_FALSE(copy("class { function m() {} }", &err));

  EXPECT_FALSE(copy("(function() { local t = {x = 1}; t.self <- t; return t })()", &err));
  EXPECT_NE(std::string(err.str()).find("Recursive or too deeply nested"), std::string::npos) << err.str();
  // A cycle through two containers: a and b are both open in the chain when a is met again.
  EXPECT_FALSE(copy("(function() { local a = [1], b = [a]; a.append(b); return a })()", &err));
}

TEST_F(CrossCall, CallsIntoTheOtherVm)
{
  // The two k values reveal which object became this: f(1, 2) gives 1 + 2 + 10 = 13 with the root,
  // m.f(1) gives 1 + 100 = 101 with m.
  ASSERT_TRUE(run("::k <- 10\n::f <- function(a, b) { return {sum = a + b + this.k} }\n"
                  "::m <- {k = 100, function f(a) { return a + this.k }, n = 5, nat = print}\n"
                  "::bad <- function() { throw \"no\" }",
                  v2))
      << err;
  SQInteger top2 = sq_gettop(v2);
  // A null error means the call must succeed and print its text. A native closure such as nat
  // gives null, since only OT_CLOSURE is called.
  const struct
  {
    const char *call, *printed, *error;
  } cases[] = {
      {"cross(\"f\", 1, 2).sum", "13\n", nullptr},
      {"cross([\"m\", \"f\"], 1)", "101\n", nullptr},
      {"cross([\"m\", \"nope\"], 1)", "null\n", nullptr},
      {"cross([\"m\", \"n\"])", "null\n", nullptr},
      {"cross([\"m\", \"nat\"])", "null\n", nullptr},
      {"cross(\"missing\")", "null\n", nullptr},
      {"cross(5)", "null\n", nullptr}, // root itself is no closure
      {"cross(\"bad\")", nullptr, "Failed to call function in another VM"},
      {"cross(\"f\", function() {}, 1)", nullptr, "Unexpected obj #3 type 8000100 (depth: 0)"},
  };
  for (const auto &c : cases)
  {
    sqrat_test::out.clear();
    bool ok = run((std::string("println(") + c.call + ")").c_str());
    EXPECT_EQ(ok, c.error == nullptr) << c.call << ": " << err;
    if (c.error)
      EXPECT_EQ(err, c.error) << c.call;
    else
      EXPECT_EQ(sqrat_test::out, c.printed) << c.call;
    // Every exit, errors included, must restore the target's stack height.
    EXPECT_EQ(sq_gettop(v2), top2) << c.call;
  }
}
