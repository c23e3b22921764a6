// The embedding API for calls, errors, threads and compilation, driven through native closures.
#include "testAssembler.h"

#include <sqmem.h>

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace
{
// Drives calls, tail calls, suspension, generators, errors and compilation through the stack-based
// API. Native functions at the top play the callee or the caller, and script closures are mostly
// assembled from hand-written instructions, so a test picks the exact registers and opcodes; the
// last test compiles real source. A call pushes the callee, then this, then arguments; afterwards
// the callee remains, with the result above it if one was asked for. Tests therefore check the
// stack height as well as the values, and reset it between steps.
std::string lasterror(HSQUIRRELVM v)
{
  return sq_type(v->_lasterror) == OT_STRING ? _stringval(v->_lasterror) : "<not a string>";
}

SQInteger return5(HSQUIRRELVM v)
{
  sq_pushinteger(v, 5);
  return 1;
}

// Calls free variable 0 (a native closure) with this; returns what that returns.
SQInteger call_inner(HSQUIRRELVM v)
{
  // Free variables lie above the parameters on entry, so with one of them the top value is the
  // closure to call.
  sq_push(v, -1);
  sq_push(v, 1);
  // Passing SQ_ERROR on makes the outer call fail with the error the inner one left.
  if (SQ_FAILED(sq_call(v, 1, SQTrue, SQFalse))) return SQ_ERROR;
  return 1;
}

SQInteger push_callee(HSQUIRRELVM v)
{
  if (SQ_FAILED(sq_getcallee(v))) return SQ_ERROR;
  EXPECT_EQ(sq_getlocal(v, 0, 0), nullptr); // the top frame is native
  return 1;
}

SQInteger try_suspend(HSQUIRRELVM v)
{
  // The result of sq_suspendvm must be the function's own return value, as that is how the VM
  // learns of the suspension.
  return sq_suspendvm(v);
}

SQInteger try_tailcall(HSQUIRRELVM v)
{
  // The callee is an integer on purpose, so that the tail call is refused.
  sq_pushinteger(v, 1);
  sq_push(v, 1);
  return sq_tailcall(v, 1);
}

int hook_calls = 0;
// Checks the shape of the call as well as counting it, so it suits only calls with one parameter
// and a wanted result.
void count_call(HSQUIRRELVM, SQInteger nparams, SQBool retval, SQBool)
{
  EXPECT_EQ(nparams, 1);
  EXPECT_EQ(retval, SQTrue);
  hook_calls++;
}

std::vector<std::string> diags;
void record_diag(HSQUIRRELVM, const SQDiagnosticRecord *r)
{
  diags.push_back(r->message);
}
using I = SQInstruction;

SQObjectPtr script(VmFamily &f, const AsmFunction &fn)
{
  return SQObjectPtr(SQClosure::Create(f.ss, assemble(f.ss, fn)));
}

// Script code: calls literal 0 with this and returns what it returns.
AsmFunction calls_literal(SQObjectPtr callee)
{
  // Register 1 gets the callee and register 2 a copy of this from register 0. The call takes one
  // parameter starting at register 2 and puts its result in register 1, which is returned.
  // Register 3 stays free for callers that add a local.
  return AsmFunction{.code = {I(_OP_LOAD, 1, 0), I(_OP_MOVE, 2, 0), I(_OP_CALL, 1, 1, 2, 1), I(_OP_RETURN, 1, 1)},
                     .literals = {callee},
                     .stacksize = 4};
}

std::string local_name;
SQInteger read_caller_local(HSQUIRRELVM v)
{
  // Level 1 is the script function that called this one, and index 0 its first local. On success
  // the value is also pushed, so returning 1 hands it to the script.
  const SQChar *name = sq_getlocal(v, 1, 0);
  local_name = name ? name : "<none>";
  return name ? 1 : 0;
}

SQInteger tailcall_free_variable(HSQUIRRELVM v)
{
  sq_push(v, -1); // free variable 0, the script closure
  sq_push(v, 1);
  return sq_tailcall(v, 1);
}

SQInteger suspend(HSQUIRRELVM v)
{
  return sq_suspendvm(v);
}
} // namespace

TEST(SqCallApi, ScriptCallsLocalsTailCallsAndSuspension)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  SQInteger n = 0;
  // return 5
  sq_pushobj(v, script(f, {.code = {I(_OP_LOADINT, 1, 5), I(_OP_RETURN, 1, 1)}, .stacksize = 2}));
  sq_pushroottable(v);
  ASSERT_EQ(sq_call(v, 1, SQTrue, SQFalse), SQ_OK);
  // The closure is still in slot 1 and the result lies above it in slot 2.
  ASSERT_EQ(sq_gettop(v), 2);
  EXPECT_EQ(sq_gettype(v, 1), OT_CLOSURE);
  ASSERT_EQ(sq_getinteger(v, 2, &n), SQ_OK);
  EXPECT_EQ(n, 5);
  sq_settop(v, 0);

  // local x = 42; return read_caller_local()
  AsmFunction withlocal = calls_literal(SQObjectPtr(SQNativeClosure::Create(f.ss, read_caller_local, 0)));
  // Goes in front of the call so that register 3 already holds 42 when the native function looks
  // at it.
  withlocal.code.insert(withlocal.code.begin(), I(_OP_LOADINT, 3, 42));
  // The local x lives in register 3 and is visible from instruction 0 to 4, which spans all five
  // instructions after the insertion.
  withlocal.locals = {{"x", 0, 4, 3}};
  sq_pushobj(v, script(f, withlocal));
  sq_pushroottable(v);
  ASSERT_EQ(sq_call(v, 1, SQTrue, SQFalse), SQ_OK);
  EXPECT_EQ(local_name, "x");
  ASSERT_EQ(sq_getinteger(v, -1, &n), SQ_OK);
  EXPECT_EQ(n, 42);
  sq_settop(v, 0);

  // A native function called from script code hands its call over to a script closure returning 7.
  sq_pushobj(v, script(f, {.code = {I(_OP_LOADINT, 1, 7), I(_OP_RETURN, 1, 1)}, .stacksize = 2}));
  // Takes the script closure just pushed off the stack as free variable 0.
  sq_newclosure(v, tailcall_free_variable, 1);
  // Keeps a reference, so the closure survives the pop below until it becomes a literal.
  SQObjectPtr tailcaller = v->Top();
  sq_poptop(v);
  sq_pushobj(v, script(f, calls_literal(tailcaller)));
  sq_pushroottable(v);
  ASSERT_EQ(sq_call(v, 1, SQTrue, SQFalse), SQ_OK) << lasterror(v);
  ASSERT_EQ(sq_getinteger(v, -1, &n), SQ_OK);
  EXPECT_EQ(n, 7);
  sq_settop(v, 0);

  // return suspend(): the call comes back with the VM suspended; waking it with 99 makes suspend() return 99.
  sq_pushobj(v, script(f, calls_literal(SQObjectPtr(SQNativeClosure::Create(f.ss, suspend, 0)))));
  sq_pushroottable(v);
  ASSERT_EQ(sq_call(v, 1, SQFalse, SQFalse), SQ_OK) << lasterror(v);
  EXPECT_EQ(sq_getvmstate(v), 2);
  // The value on top when the VM wakes becomes the result of the suspended call. The first SQTrue
  // below asks for that, and the second for the script's final result.
  sq_pushinteger(v, 99);
  ASSERT_EQ(sq_wakeupvm(v, SQTrue, SQTrue, SQFalse, SQFalse), SQ_OK) << lasterror(v);
  EXPECT_EQ(sq_getvmstate(v), 0);
  ASSERT_EQ(sq_getinteger(v, -1, &n), SQ_OK);
  EXPECT_EQ(n, 99);
}

TEST(SqCallApi, ResumingGenerators)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  // yield 1; yield 2; return
  AsmFunction g{.code = {I(_OP_LOADINT, 1, 1), I(_OP_YIELD, 1, 1, 2), I(_OP_LOADINT, 1, 2), I(_OP_YIELD, 1, 1, 2),
                         I(_OP_RETURN, 0xFF, 0)},
                .stacksize = 3,
                .generator = true};
  sq_pushobj(v, script(f, g));
  sq_pushroottable(v);
  // Calling a generator function runs none of its body; it returns a generator object.
  ASSERT_EQ(sq_call(v, 1, SQTrue, SQFalse), SQ_OK) << lasterror(v);
  // Removes the function, so the generator is the only value left and sits on top, where sq_resume
  // expects it.
  sq_remove(v, 1);
  ASSERT_EQ(sq_gettype(v, -1), OT_GENERATOR);
  for (SQInteger expected : {1, 2})
  {
    // Each resume runs to the next yield and pushes its value, which must be popped to bring the
    // generator back to the top.
    ASSERT_EQ(sq_resume(v, SQTrue, SQFalse), SQ_OK) << lasterror(v);
    SQInteger n = 0;
    ASSERT_EQ(sq_getinteger(v, -1, &n), SQ_OK);
    EXPECT_EQ(n, expected);
    sq_poptop(v);
  }
  // The third resume runs into the return and pushes nothing, as no result is wanted. The
  // generator is then dead, and a further resume fails.
  ASSERT_EQ(sq_resume(v, SQFalse, SQFalse), SQ_OK) << lasterror(v);
  EXPECT_EQ(sq_gettop(v), 1);
  EXPECT_EQ(sq_resume(v, SQTrue, SQFalse), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "resuming dead generator");
}

TEST(SqCallApi, CallsPopTheirParametersAndKeepTheCallee)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  hook_calls = 0;
  sq_set_sq_call_hook(v, count_call);
  sq_newclosure(v, return5, 0);
  sq_pushroottable(v);
  ASSERT_EQ(sq_call(v, 1, SQTrue, SQFalse), SQ_OK);
  ASSERT_EQ(sq_gettop(v), 2);
  EXPECT_EQ(sq_gettype(v, 1), OT_NATIVECLOSURE);
  SQInteger n = 0;
  ASSERT_EQ(sq_getinteger(v, 2, &n), SQ_OK);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(hook_calls, 1);
  // Taken off here because count_call expects one parameter, while the next call passes two.
  sq_set_sq_call_hook(v, nullptr);
  sq_settop(v, 0);

  sq_pushinteger(v, 3);
  sq_pushroottable(v);
  sq_pushinteger(v, 1);
  EXPECT_EQ(sq_call(v, 2, SQTrue, SQFalse), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "attempt to call 'integer'");
  // A failed call pops its parameters too: of the three values pushed, only the callee 3 remains.
  EXPECT_EQ(sq_gettop(v), 1);
  sq_settop(v, 0);

  // The callee seen from a nested native call is the native closure that called it.
  sq_newclosure(v, push_callee, 0);
  // push_callee becomes the free variable of call_inner, so the host calls call_inner and that
  // calls push_callee.
  sq_newclosure(v, call_inner, 1);
  sq_pushroottable(v);
  ASSERT_EQ(sq_call(v, 1, SQTrue, SQFalse), SQ_OK);
  ASSERT_EQ(sq_gettype(v, -1), OT_NATIVECLOSURE);
  EXPECT_EQ(_nativeclosure(v->Top())->_function, &call_inner);
  sq_settop(v, 0);
  // With no call running there is no callee to report.
  EXPECT_EQ(sq_getcallee(v), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "no closure in the calls stack");
}

TEST(SqCallApi, ThreadAndGeneratorRefusals)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  // Any value that is not a generator will do; the refusal leaves it on the stack.
  sq_newtable(v);
  EXPECT_EQ(sq_resume(v, SQTrue, SQFalse), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "only generators can be resumed");
  EXPECT_EQ(sq_gettop(v), 1);
  EXPECT_EQ(sq_wakeupvm(v, SQFalse, SQFalse, SQFalse, SQFalse), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "cannot resume a vm that is not running any code");

  // Suspending needs a script caller; called from the host it is refused.
  sq_settop(v, 0);
  sq_newclosure(v, try_suspend, 0);
  sq_pushroottable(v);
  EXPECT_EQ(sq_call(v, 1, SQFalse, SQFalse), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "cannot suspend through native calls/metamethods");
  sq_settop(v, 0);
  sq_newclosure(v, try_tailcall, 0);
  sq_pushroottable(v);
  EXPECT_EQ(sq_call(v, 1, SQFalse, SQFalse), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "only closure can be tail called");

  sq_settop(v, 0);
  EXPECT_EQ(sq_reservestack(v, 0), SQ_OK);
  // Larger than the whole current stack, so the request has to make it grow.
  SQInteger want = SQInteger(v->_stack.size()) + 10;
  EXPECT_EQ(sq_reservestack(v, want), SQ_OK);
  // Room is counted from the current top, so the new size is the top plus the requested slots.
  EXPECT_EQ(SQInteger(v->_stack.size()), v->_top + want);
  // Raised by hand to imitate a running metamethod, during which the stack must not move. It is
  // lowered again at the end to keep the count balanced.
  v->_nmetamethodscall++;
  EXPECT_EQ(sq_reservestack(v, SQInteger(v->_stack.size()) + 10), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "cannot resize stack while in a metamethod");
  v->_nmetamethodscall--;
}

TEST(SqCallApi, ErrorsAsValues)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  sq_newtable(v);
  // A plain handle without a reference of its own; once the throw pops the table, the last error
  // keeps it alive.
  HSQOBJECT t = v->Top();
  EXPECT_EQ(sq_throwobject(v), SQ_ERROR);
  EXPECT_EQ(sq_gettop(v), 0);
  EXPECT_TRUE(sq_isidentical(v->_lasterror, t));
  sq_getlasterror(v);
  EXPECT_TRUE(sq_isidentical(v->Top(), t));
  sq_reseterror(v);
  EXPECT_EQ(sq_type(v->_lasterror), OT_NULL);
  // The expected types are a bit mask, and the message joins their names with a bar.
  sq_throwparamtypeerror(v, 2, _RT_TABLE | _RT_ARRAY, OT_STRING);
  EXPECT_EQ(lasterror(v), "parameter 2 has an invalid type 'string' ; expected: 'table|array'");
  EXPECT_EQ(sq_throwerror(v, "plain"), SQ_ERROR);
  EXPECT_EQ(lasterror(v), "plain");
  SQChar *pad = sq_getscratchpad(v, 300);
  ASSERT_NE(pad, nullptr);
  // Writes the last of the 300 bytes requested, the furthest the buffer has to reach.
  pad[299] = 0;
}

TEST(SqCallApi, CompileEntriesReportSyntaxErrorsAndRefuseMissingTrees)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  diags.clear();
  sq_setcompilerdiaghandler(v, record_diag);
  const char bad[] = "return +";
  // A marker below the compile calls: a failure must leave it as the only value, and the later
  // success adds one closure above it.
  sq_pushinteger(v, 0);
  EXPECT_EQ(sq_compile(v, bad, sizeof(bad) - 1, "t.nut", SQFalse, nullptr), SQ_ERROR);
  EXPECT_EQ(sq_gettop(v), 1);
  EXPECT_EQ(diags.size(), 1u);
  EXPECT_NE(lasterror(v), "");
  EXPECT_EQ(sq_parsetoast(v, bad, sizeof(bad) - 1, "t.nut", SQFalse, SQFalse), nullptr);

  const char good[] = "return 1";
  EXPECT_EQ(sq_compile(v, good, sizeof(good) - 1, "t.nut", SQFalse, nullptr), SQ_OK);
  EXPECT_EQ(sq_gettop(v), 2);

  // Allocated but not filled by a parse, so it holds no tree, and both reading imports and
  // translating must refuse it.
  SqASTData *ast = sq_allocateASTData(v);
  ASSERT_NE(ast, nullptr);
  SQInteger num = 7;
  tagSQModuleImport *imports = nullptr;
  EXPECT_EQ(sq_getimports(v, ast, &num, &imports), SQ_ERROR);
  EXPECT_EQ(sq_getimports(v, nullptr, &num, &imports), SQ_ERROR);
  EXPECT_EQ(sq_translateasttobytecode(v, ast, nullptr, good, sizeof(good) - 1, SQFalse), SQ_ERROR);
  EXPECT_EQ(sq_gettop(v), 2);
  sq_releaseASTData(v, ast);
  // Releasing null is allowed, as is freeing an empty import list.
  sq_releaseASTData(v, nullptr);
  sq_freeimports(v, 0, nullptr);
}

TEST(SqCallApi, ResetStaticMemosOfNestedFunctions)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  // Word 1 is the hint of SET_LITERAL, whatever it looks like; word 2 is a memo head.
  AsmFunction inner{.code = {I(_OP_SET_LITERAL, 1, 0), I(_OP_LOAD_STATIC_MEMO, 1, 0), I(_OP_LOAD_STATIC_MEMO, 1, 0),
                             I(_OP_RETURN, 1, 1)},
                    .literals = {SQObjectPtr(SQInteger(0))},
                    .nstaticmemos = 1};
  // The memo sits in a nested function, so resetting through the outer closure works only if the
  // reset descends into it.
  AsmFunction outer{.code = {I(_OP_RETURN, 0xFF, 0)}, .functions = {inner}};
  SQObjectPtr c = script(f, outer);
  SQFunctionProto *p = _funcproto(_closure(c)->_function->_functions[0]);
  SQObjectPtr memo = f.table();
  // A weak reference shows whether the table is still alive without keeping it so.
  SQObjectPtr weak(_table(memo)->GetWeakRef(f.ss->_allocctx, OT_TABLE, 0));
  p->_staticmemos[0] = memo;
  f.ss->_hostrefs.AddRef(memo);
  // From here only the memo slot and the host reference list hold the table, so it dies only if
  // the reset drops both.
  memo.Null();

  sq_reset_static_memos(v, c);
  EXPECT_EQ(p->_instructions[1].op, _OP_LOAD_STATIC_MEMO); // the hint word stays
  // The memo instruction that follows the hint word is turned into a no-op.
  EXPECT_EQ(p->_instructions[2].op, _OP_DATA_NOP);
  EXPECT_EQ(sq_type(p->_staticmemos[0]), OT_NULL);
  EXPECT_EQ(sq_type(_realval(weak)), OT_NULL);
  // A value that is not a closure is accepted and ignored.
  sq_reset_static_memos(v, SQObjectPtr(SQInteger(1)));
}

// Runaway script recursion ends with a catchable "stack overflow" within a bounded amount of memory; the VM goes on,
// recursion 100,000 deep still works, and the host can lower the limit.
TEST(SqCallApi, RunawayRecursionStopsAtTheStackLimit)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  // The addition waits for the inner call, so no frame can be released early and the recursion
  // really uses the stack.
  const char src[] = "function down(n) { return 1 + down(n + 1) }\n"
                     "function depth(n) { return n == 0 ? 0 : 1 + depth(n - 1) }\n"
                     "local caught = null\n"
                     "try { down(0) } catch (e) { caught = e }\n"
                     "return caught + \" \" + depth(100000)\n";
  // Restarts the peak at the current use, so the later difference measures this script and not
  // earlier tests.
  sqmemtrace::mem_used_max = sqmemtrace::mem_used;
  uint32_t before = sqmemtrace::mem_used;
  ASSERT_EQ(sq_compile(v, src, sizeof(src) - 1, "recursion.nut", SQTrue, nullptr), SQ_OK);
  sq_pushroottable(v);
  ASSERT_EQ(sq_call(v, 1, SQTrue, SQFalse), SQ_OK) << lasterror(v);
  const SQChar *res = nullptr;
  ASSERT_EQ(sq_getstring(v, -1, &res), SQ_OK);
  // The first part is the caught error, the second the result of recursing 100,000 deep
  // afterwards, in the same run.
  EXPECT_STREQ(res, "stack overflow 100000");
  // The bound is 80 MiB, or 83,886,080 bytes, above the use at the start.
  EXPECT_LT(sqmemtrace::mem_used_max - before, 80u << 20);

  VmFamily small;
  v = small.v;
  // Returns the previous limit, which is the default for a new VM. The same depth of 100,000 that
  // worked above must now end in the error.
  EXPECT_EQ(sq_setstacklimit(v, 5000), SQ_DEFAULT_STACK_LIMIT);
  const char shallow[] = "function depth(n) { return n == 0 ? 0 : 1 + depth(n - 1) }\n"
                         "try { return depth(100000) } catch (e) { return e }\n";
  ASSERT_EQ(sq_compile(v, shallow, sizeof(shallow) - 1, "shallow.nut", SQTrue, nullptr), SQ_OK);
  sq_pushroottable(v);
  ASSERT_EQ(sq_call(v, 1, SQTrue, SQFalse), SQ_OK) << lasterror(v);
  ASSERT_EQ(sq_getstring(v, -1, &res), SQ_OK);
  EXPECT_STREQ(res, "stack overflow");
}
