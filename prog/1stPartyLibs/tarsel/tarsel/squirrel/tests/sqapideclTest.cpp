// Native closure checks through the embedding API: parameter counts and masks, names, docstrings and slots made
// from declaration strings.
#include "vmTestSupport.h"

#include <debug/kor_logSys.h>

#include <gtest/gtest.h>

namespace
{
// Gives the error text, or a marker that matches no expected message when the error is not a
// string.
std::string lasterror(HSQUIRRELVM v)
{
  return sq_type(v->_lasterror) == OT_STRING ? _stringval(v->_lasterror) : "<not a string>";
}

SQInteger nop(HSQUIRRELVM)
{
  return 0;
}

// Declarations and docstrings are stored by function address, so a second function is needed whose
// entries do not mix with those of the first.
SQInteger nop2(HSQUIRRELVM)
{
  return 0;
}

// Copies the masks into a standard vector so that whole lists can be compared and printed. Entry 0
// belongs to this.
std::vector<SQInteger> masks_of(const SQObjectPtr &o)
{
  const sqvector<SQInteger> &m = _nativeclosure(o)->_typecheck;
  return std::vector<SQInteger>(m._vals, m._vals + m.size());
}

// Calls the closure at the top with this and the given arguments; the call's result.
bool call_with(HSQUIRRELVM v, const std::vector<SQObjectPtr> &args)
{
  for (const SQObjectPtr &a : args) v->Push(a);
  // The first argument is this, so it counts towards the number passed. The arguments are gone
  // afterwards even if the call fails, which leaves the closure on top for the next check.
  return SQ_SUCCEEDED(sq_call(v, SQInteger(args.size()), SQFalse, SQFalse));
}

// Discards its input, so text expected on stderr cannot have come through the print hooks.
void print_nothing(HSQUIRRELVM, const SQChar *, ...) {}
} // namespace

TEST(SqDeclApi, ParamsCheckFromTypemaskStrings)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  sq_newclosure(v, nop, 0);
  SQObjectPtr nc = v->Top();
  // One letter stands for one parameter, beginning with this: t for a table as this, s for a
  // string as the first argument.
  ASSERT_EQ(sq_setparamscheck(v, 2, "ts"), SQ_OK);
  EXPECT_EQ(_nativeclosure(nc)->_nparamscheck, 2);
  EXPECT_EQ(masks_of(nc), (std::vector<SQInteger>{_RT_TABLE, _RT_STRING}));
  EXPECT_TRUE(call_with(v, {f.table(), f.str("s")}));
  // Parameters are numbered from this as 0, so the bad first argument is reported as parameter 1.
  EXPECT_FALSE(call_with(v, {f.table(), SQObjectPtr(SQInteger(1))}));
  EXPECT_EQ(lasterror(v), "parameter 1 has an invalid type 'integer' ; expected: 'string'");

  // A malformed mask: the new count stays, the old masks too.
  EXPECT_EQ(sq_setparamscheck(v, 3, "tz"), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "invalid typemask");
  EXPECT_EQ(_nativeclosure(nc)->_nparamscheck, 3);
  EXPECT_EQ(masks_of(nc), (std::vector<SQInteger>{_RT_TABLE, _RT_STRING}));
  // A bar with no type after it is malformed too.
  EXPECT_EQ(sq_setparamscheck(v, 3, "t|"), SQ_ERROR);

  // This count takes the number of parameters from the mask, here three. The bar joins table and
  // instance into one entry, spaces are skipped, and the dot becomes -1, which accepts any type.
  ASSERT_EQ(sq_setparamscheck(v, -99999, "t|x s ."), SQ_OK);
  EXPECT_EQ(_nativeclosure(nc)->_nparamscheck, 3);
  EXPECT_EQ(masks_of(nc), (std::vector<SQInteger>{_RT_TABLE | _RT_INSTANCE, _RT_STRING, -1}));
  // A null mask string drops the stored masks along with the count.
  ASSERT_EQ(sq_setparamscheck(v, 0, nullptr), SQ_OK);
  EXPECT_EQ(_nativeclosure(nc)->_nparamscheck, 0);
  EXPECT_TRUE(masks_of(nc).empty());

  ASSERT_EQ(sq_setnativeclosurename(v, -1, "named"), SQ_OK);
  EXPECT_STREQ(_stringval(_nativeclosure(nc)->_name), "named");
  ASSERT_EQ(sq_setnativeclosuredocstring(v, -1, "doc"), SQ_OK);
  SQObjectPtr doc;
  // The docstring is stored under the address of the native function, not in the closure, so
  // closures made from one function share it.
  ASSERT_TRUE(_table(f.ss->_docstrings)->Get(SQObjectPtr(reinterpret_cast<SQUserPointer>(&nop)), doc));
  EXPECT_STREQ(_stringval(doc), "doc");

  sq_pushinteger(v, 1);
  EXPECT_EQ(sq_setparamscheck(v, 1, "t"), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "native closure expected");
  EXPECT_EQ(sq_setnativeclosurename(v, -1, "x"), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "the object is not a nativeclosure");
  EXPECT_EQ(sq_setnativeclosuredocstring(v, -1, "x"), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "the object is not a nativeclosure");
}

TEST(SqDeclApi, SlotsFromDeclarationStrings)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  // Declarations mark an untyped parameter with the 32 low bits set. Where SQInteger has 64 bits
  // this is a positive number, not the -1 that a dot gives in a mask string.
  const SQInteger any = SQInteger(0xFFFFFFFFu);
  // A positive count is exact and a negative one is a minimum, both including this. The array case
  // needs this and size, giving -2, yet its optional parameter still gets a mask; the print case
  // needs just this, giving -1.
  struct Case
  {
    const char *decl, *name;
    SQInteger nparamscheck;
    std::vector<SQInteger> masks;
    SQUnsignedInteger32 result;
    bool pure;
  } cases[] = {
      {"pure sqrt(x: number): number", "sqrt", 2, {any, _RT_INTEGER | _RT_FLOAT}, _RT_INTEGER | _RT_FLOAT, true},
      {"array(size: int, [default_value]): array", "array", -2, {any, _RT_INTEGER, any}, _RT_ARRAY, false},
      {"print(...)", "print", -1, {any}, _RT_NULL, false},
      {"instance.match(str: string): bool", "match", 2, {_RT_INSTANCE, _RT_STRING}, _RT_BOOL, false},
  };
  sq_newtable(v);
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.decl);
    ASSERT_EQ(sq_new_closure_slot_from_decl_string(v, nop, 0, c.decl, nullptr), SQ_OK);
    // The new closure goes into the table and not onto the stack, so one table can take all the
    // cases.
    ASSERT_EQ(sq_gettop(v), 1);
    SQObjectPtr nc;
    ASSERT_TRUE(_table(v->Top())->Get(f.str(c.name), nc));
    ASSERT_EQ(sq_type(nc), OT_NATIVECLOSURE);
    EXPECT_STREQ(_stringval(_nativeclosure(nc)->_name), c.name);
    EXPECT_EQ(_nativeclosure(nc)->_nparamscheck, c.nparamscheck);
    EXPECT_EQ(masks_of(nc), c.masks);
    EXPECT_EQ(_nativeclosure(nc)->_result_type_mask, c.result);
    EXPECT_EQ(_nativeclosure(nc)->_purefunction != 0, c.pure);
  }

  // The object type guards this: a table there fails the check of parameter 0.
  SQObjectPtr match;
  ASSERT_TRUE(_table(v->Top())->Get(f.str("match"), match));
  sq_pushobj(v, match);
  EXPECT_FALSE(call_with(v, {f.table(), f.str("s")}));
  EXPECT_EQ(lasterror(v), "parameter 0 has an invalid type 'table' ; expected: 'instance'");
  sq_settop(v, 1);

  // The declaration is kept under the complement of the function's address, a docstring under the address.
  SQObjectPtr decl, doc;
  SQTable *docs = _table(f.ss->_docstrings);
  SQObjectPtr key(reinterpret_cast<SQUserPointer>(&nop2)),
      notkey(reinterpret_cast<SQUserPointer>(~reinterpret_cast<uintptr_t>(&nop2)));
  ASSERT_EQ(sq_new_closure_slot_from_decl_string(v, nop2, 0, "f()", nullptr), SQ_OK);
  EXPECT_TRUE(docs->Get(notkey, decl));
  EXPECT_FALSE(docs->Get(key, doc));
  // Declaring the same function again replaces the stored declaration, and the docstring passed
  // this time appears under the plain address.
  ASSERT_EQ(sq_new_closure_slot_from_decl_string(v, nop2, 0, "f(a)", "the doc"), SQ_OK);
  ASSERT_TRUE(docs->Get(notkey, decl));
  EXPECT_STREQ(_stringval(decl), "f(a)");
  ASSERT_TRUE(docs->Get(key, doc));
  EXPECT_STREQ(_stringval(doc), "the doc");

  // Free variables are popped first; the target lies right below them.
  sq_pushinteger(v, 1);
  sq_pushinteger(v, 2);
  ASSERT_EQ(sq_new_closure_slot_from_decl_string(v, nop, 2, "withfree()", nullptr), SQ_OK);
  EXPECT_EQ(sq_gettop(v), 1);
  SQObjectPtr wf;
  ASSERT_TRUE(_table(v->Top())->Get(f.str("withfree"), wf));
  // The value pushed last becomes index 0, so 1 and 2 come out as 2 and 1.
  EXPECT_EQ(_integer(_nativeclosure(wf)->_outervalues[0]), 2);
  EXPECT_EQ(_integer(_nativeclosure(wf)->_outervalues[1]), 1);
}

TEST(SqDeclApiDeathTest, MalformedDeclarationStopsTheProcess)
{
  // The child process starts the test program afresh instead of continuing from a fork, which
  // matters if other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // No print function has been set on this VM, so the message about the missing error function is
  // what ends up on stderr.
  EXPECT_DEATH(
      {
        set_debug_console_handle(stderr);
        VmFamily f;
        sq_newtable(f.v);
        sq_new_closure_slot_from_decl_string(f.v, nop, 0, "(", nullptr);
      },
      "print error function");
  // With print functions in place the process gets as far as the complaint about the string
  // itself. Those functions discard their text, so the match relies on the debug console being
  // stderr.
  EXPECT_DEATH(
      {
        set_debug_console_handle(stderr);
        VmFamily f;
        sq_setprintfunc(f.v, print_nothing, print_nothing);
        sq_newtable(f.v);
        sq_new_closure_slot_from_decl_string(f.v, nop, 0, "(", nullptr);
      },
      "Invalid function type string");
}
