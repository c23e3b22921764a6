// Static memos and purity: which expressions are cached, the warnings of static(), and which functions count as pure.
#include "compilerTestSupport.h"

#include <sqbaselib.h>
#include <sqclosure.h>
#include <sqcompiler.h>
#include <sqfuncproto.h>
#include <sqtable.h>
#include <sqvm.h>
#include <squirrel.h>

#include <gtest/gtest.h>

#include <string>

namespace
{
SQInteger g_calls = 0;

SQInteger countCalls(HSQUIRRELVM v)
{
  sq_pushinteger(v, ++g_calls);
  return 1;
}

// A VM whose global constants hold the pure native "count", which counts its calls, and the base library's
// "freeze", as the module system binds it.
struct MemoVm : CompilerVm
{
  MemoVm()
  {
    g_calls = 0;
    sq_newclosure(v, countCalls, 0);
    sq_mark_pure_inplace(v, -1);
    SQObjectPtr fn = v->Top();
    sq_pop(v, 1);
    _table(ss->_consts)->NewSlot(SQObjectPtr(SQString::Create(ss, "count")), fn);
    sq_newtable(v);
    sq_registerbaselib(v);
    SQObjectPtr freeze;
    _table(v->Top())->Get(SQObjectPtr(SQString::Create(ss, "freeze")), freeze);
    sq_pop(v, 1);
    _table(ss->_consts)->NewSlot(SQObjectPtr(SQString::Create(ss, "freeze")), freeze);
  }

  // Compiles and runs src, leaving its result in result and its closure in closure; false on any failure.
  bool run(const std::string &src)
  {
    hooks.clear();
    if (SQ_FAILED(sq_compile(v, src.data(), SQInteger(src.size()), "t.nut", SQFalse))) return false;
    closure = v->Top();
    sq_pushroottable(v);
    if (SQ_FAILED(sq_call(v, 1, SQTrue, SQFalse)))
    {
      sq_pop(v, 1);
      return false;
    }
    result = v->Top();
    sq_pop(v, 2);
    return true;
  }

  // Calls the function value f with no arguments; its integer result, or -1.
  SQInteger call(const SQObjectPtr &f)
  {
    v->Push(f);
    sq_pushroottable(v);
    if (SQ_FAILED(sq_call(v, 1, SQTrue, SQFalse)))
    {
      sq_pop(v, 1);
      return -1;
    }
    SQInteger r = sq_type(v->Top()) == OT_INTEGER ? _integer(v->Top()) : -1;
    sq_pop(v, 2);
    return r;
  }

  bool warned(const char *textId) const
  {
    for (const SeenHookCall &h : hooks)
      if (h.textId == textId) return true;
    return false;
  }

  SQObjectPtr closure, result;
};
} // namespace

TEST(StaticMemo, APureCallInAFunctionRunsOnceUntilTheReset)
{
  MemoVm vm;
  ASSERT_TRUE(vm.run("return function() { return count(1, \"a\") }"));
  SQObjectPtr f = vm.result;
  EXPECT_EQ(vm.call(f), 1);
  EXPECT_EQ(vm.call(f), 1);
  EXPECT_EQ(g_calls, 1);
  SQCompilation::ResetStaticMemos(_closure(f)->_function, vm.ss);
  EXPECT_EQ(vm.call(f), 2);
  EXPECT_EQ(vm.call(f), 2);
  EXPECT_EQ(g_calls, 2);
}

TEST(StaticMemo, WhereTheGateMemoizes)
{
  struct Case
  {
    const char *src; // returns a function whose two calls give equal results when memoized
    bool memoized;
  } cases[] = {
      {"return function() { return count(2) }", true},
      {"return function() { local x = count(2)\n return x }", true},
      {"return function() { return [count(2)][0] }", true},
      {"return function() { local a = 0\n return a + count(2) }", false}, // operands of operators are not gated
      {"#disable-optimizer\nreturn function() { return count(2) }", false},
      {"return function() { local a = 1\n return count(a) }", false},
      {"return function() { let a = 1\n return count(a) }", true},
      {"return function() { return count(function() { return 1 }) }", true},
      {"return function() { local a = 1\n return count(function() { return a }) }", false},
      {"return function() { return count(function() { yield 1 }) }", false},
      {"return function() { return count(function() { throw 1 }) }", false},
      {"return function() { return count(\"abc\"[1]) }", true},
      {"return function() { return count(5[1]) }", false},
      {"return function() { return static(count(1) + 2) }", true},
      // A binding that cannot be reassigned is constant only when what it is bound to cannot change.
      {"let a = 5\nreturn function() { return count(a) }", true},
      {"let a = []\nreturn function() { return count(a) }", false},
      {"let a = freeze([1])\nreturn function() { return count(a) }", true},
      {"let a = freeze([[1], {b = []}])\nreturn function() { return count(a) }", true},
      {"let a = []\nlet b = freeze(a)\nreturn function() { return count(b) }", false},
      {"let a = freeze([[]].top())\nreturn function() { return count(a) }", false},
      {"const C = [1]\nreturn function() { return count(C) }", true},
      {"#allow-auto-freeze\nlet a = [1, {b = 2}]\nreturn function() { return count(a) }", true},
      {"#allow-auto-freeze\nlet a = ([1])\nreturn function() { return count(a) }", false},
      {"#allow-auto-freeze\nlet a = 1 ? [1] : [2]\nreturn function() { return count(a) }", true},
      {"#allow-auto-freeze\nlet a = null ?? [1]\nreturn function() { return count(a) }", false},
      {"let a = \"a,b\".split(\",\")\nreturn function() { return count(a) }", false},
      {"return function() { let a = \"a,b\".split(\",\")\n return count(a) }", true},
      {"let a = 5\nlet b = a\nreturn function() { return count(b) }", true},
      {"let a = []\nlet b = a\nreturn function() { return count(b) }", false},
  };
  for (const Case &c : cases)
  {
    MemoVm vm;
    ASSERT_TRUE(vm.run(c.src)) << c.src << (vm.hooks.empty() ? "" : vm.hooks[0].message);
    SQObjectPtr f = vm.result;
    SQInteger first = vm.call(f), second = vm.call(f);
    if (std::string(c.src).find("5[1]") != std::string::npos) continue; // fails at run time either way
    EXPECT_EQ(first == second, c.memoized) << c.src << ": " << first << " " << second;
  }
  // At the top level outside loops nothing is cached.
  MemoVm vm;
  ASSERT_TRUE(vm.run("local a = count(1)\nlocal b = count(1)\nreturn b"));
  EXPECT_EQ(_integer(vm.result), 2);
}

TEST(StaticMemo, ExplicitStaticWarnsButStillCaches)
{
  MemoVm vm;
  ASSERT_TRUE(vm.run("return function() { return static(5) }"));
  EXPECT_TRUE(vm.warned("static-too-simple"));
  ASSERT_TRUE(vm.run("const C = 4\nreturn function() { return static(C) }"));
  EXPECT_TRUE(vm.warned("static-too-simple"));
  ASSERT_TRUE(vm.run("return function() { local x = 2\n return static(x + count()) }"));
  ASSERT_FALSE(vm.hooks.empty());
  EXPECT_EQ(vm.hooks[0].textId, "not-a-const");
  EXPECT_EQ(vm.hooks[0].column, 15); // at x
  SQObjectPtr f = vm.result;
  EXPECT_EQ(vm.call(f), vm.call(f));
  ASSERT_TRUE(vm.run("return function() { return static(count(7)) }"));
  EXPECT_FALSE(vm.warned("not-a-const") || vm.warned("static-too-simple"));
  ASSERT_TRUE(vm.run("let log = []\nreturn function() { return static(count(log)) }"));
  ASSERT_FALSE(vm.hooks.empty());
  EXPECT_EQ(vm.hooks[0].textId, "not-a-const");
  EXPECT_EQ(vm.hooks[0].column, 40); // at log
}

// A cached value computed from a binding whose contents change would go stale: such expressions are computed anew.
TEST(StaticMemo, ContentsThatChangeAreNeverCached)
{
  struct Case
  {
    const char *src; // calls its function, changes the contents, calls it again: the two results joined by "|"
    const char *result;
  } cases[] = {
      {"let log = []\nlet f = @() \", \".join(log)\nlog.append(\"a\")\nlet r = f()\nlog.append(\"b\")\n"
       "return $\"{r}|{f()}\"",
       "a|a, b"},
      {"let p = \"a,b\".split(\",\")\nlet f = @() \"+\".join(p)\nlet r = f()\np.append(\"c\")\n"
       "return $\"{r}|{f()}\"",
       "a+b|a+b+c"},
      {"let log = [\"a\"]\nlet s = freeze(log)\nlet f = @() \"+\".join(s)\nlet r = f()\nlog.append(\"b\")\n"
       "return $\"{r}|{f()}\"",
       "a|a+b"},
  };
  for (const Case &c : cases)
  {
    MemoVm vm;
    ASSERT_TRUE(vm.run(c.src)) << c.src << (vm.hooks.empty() ? "" : vm.hooks[0].message);
    ASSERT_EQ(sq_type(vm.result), OT_STRING) << c.src;
    EXPECT_STREQ(_stringval(vm.result), c.result) << c.src;
  }
}

TEST(Purity, FunctionsThatTouchOutsideStateAreNotPure)
{
  struct Case
  {
    const char *fn;
    bool pure;
  } cases[] = {
      {"function(a) { return a * 2 + 1 }", true},
      {"function(a, b) { return a < b ? a : b }", true},
      {"function() { return ::x }", false},
      {"function(o, k) { return o[k] }", false},
      {"function(o) { o.f += 1 }", false},
      {"function(o) { o.f++ }", false},
      {"function(o) { return o.f++ }", false},
      {"function(a) { return [a] }", false},
      {"function(a) { return a() }", false},
  };
  for (const Case &c : cases)
  {
    MemoVm vm;
    ASSERT_TRUE(vm.run(std::string("return ") + c.fn)) << c.fn;
    EXPECT_EQ(sq_is_pure_function(&vm.result), c.pure) << c.fn;
  }
}
