// The VM object: stack primitives, frames and the stack reserve, open outers, suspension, finalization, and the
// exact texts of error raising and stack information.
#include "testAssembler.h"

#include <debug/kor_logSys.h>

#include <gtest/gtest.h>

// Drives a VM from C++ through its internal methods and fields instead of running scripts, then
// checks stack slots, counters and the exact error text. Each test opens its own VmFamily, so no
// VM state passes between tests. Frames are entered and left by hand, and each EnterFrame that
// adds a frame needs a matching LeaveFrame before the values below it are popped. Results produced
// inside native callbacks reach the test bodies through namespace-level variables.
TEST(SqVM, InitSizesAndCallStackGrowth)
{
  VmFamily f;
  EXPECT_EQ(f.v->_stack.size(), 512u);
  EXPECT_EQ(f.v->_alloccallstacksize, 4);
  EXPECT_EQ(f.v->_callstacksize, 0);
  EXPECT_EQ(f.v->ci, nullptr);
  for (SQInteger i = 0; i < 5; i++) ASSERT_TRUE(f.v->EnterFrame(i, i + 1, false));
  EXPECT_EQ(f.v->_alloccallstacksize, 8);
  EXPECT_EQ(f.v->ci, &f.v->_callstack[4]);
  // The previous base is kept as a distance: the fifth frame starts at slot 4 and the fourth at
  // slot 3, so 4 - 3 = 1.
  EXPECT_EQ(f.v->ci->_prevstkbase, 1);
  ASSERT_TRUE(f.v->EnterFrame(4, 5, true));
  EXPECT_EQ(f.v->ci->_ncalls, 2) << "a tail call counts in the current frame";
  EXPECT_EQ(f.v->_callstacksize, 5);
  // Five leaves are enough for six EnterFrame calls, because the tail call reused the fifth frame.
  for (int i = 0; i < 5; i++) f.v->LeaveFrame();
  EXPECT_EQ(f.v->ci, nullptr);
  EXPECT_EQ(f.v->_top, 0);
  EXPECT_EQ(f.v->_stackbase, 0);
}

TEST(SqVM, StackPrimitives)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  // Slots 0 to 3 hold 1 to 4. With the base at 1, Remove(1) takes out the frame's own first value,
  // the 2 in slot 1, and moves 3 and 4 down; GetAt counts from the bottom of the whole stack
  // instead.
  for (SQInteger i = 1; i <= 4; i++) v->Push(SQObjectPtr(i));
  ASSERT_TRUE(v->EnterFrame(1, 4, false)); // this = 2, args 3 4
  v->Remove(1);
  EXPECT_EQ(v->_top, 3);
  EXPECT_EQ(_integer(v->GetAt(1)), 3);
  EXPECT_TRUE(sq_isnull(v->GetAt(3)));
  v->Remove(-1);
  EXPECT_EQ(_integer(v->Top()), 3);
  EXPECT_EQ(_integer(v->GetUp(-1)), 3);
  SQObjectPtr moved = f.table();
  v->Push(std::move(moved));
  EXPECT_TRUE(sq_isnull(moved));
  EXPECT_EQ(sq_type(v->PopGet()), OT_TABLE);
  v->GetAt(v->_top).Null();
  // The caller's top comes back as it was at the call, its pushed values included.
  v->LeaveFrame();
  EXPECT_EQ(v->_top, 4);
  v->Pop(4);
  EXPECT_EQ(v->_top, 0);
}

// Popping below the bottom of the stack would write outside it: the process stops, in every build.
TEST(SqVMDeathTest, PoppingPastTheStackStopsTheProcess)
{
  // The threadsafe style runs the test binary afresh for the child process instead of continuing
  // from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // EXPECT_DEATH matches only what the child writes to stderr, so the console output is pointed
  // there before the VM is used. One value is pushed and two are popped.
  EXPECT_DEATH(
      {
        set_debug_console_handle(stderr);
        VmFamily f;
        f.v->Push(SQObjectPtr(SQInteger(1)));
        f.v->Pop(2);
      },
      "stack underflow");
  EXPECT_DEATH(
      {
        set_debug_console_handle(stderr);
        VmFamily f;
        f.v->Pop();
      },
      "stack underflow");
}

TEST(SqVM, StackReserveAndOuterRelocation)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  // The slot is written directly, so _top stays 0 and slot 3 lies above it.
  v->GetAt(3) = SQObjectPtr(SQInteger(33));
  SQObjectPtr outer;
  v->FindOuter(outer, &v->_stack._vals[3]);
  ASSERT_EQ(sq_type(outer), OT_OUTER);
  SQObjectPtr again;
  v->FindOuter(again, &v->_stack._vals[3]);
  EXPECT_EQ(_outer(again), _outer(outer)) << "one outer per slot";
  // The two local pointers account for two references; the third belongs to the VM, which keeps
  // the outer in its open list.
  EXPECT_EQ(refcount(outer), 3u);

  // A top that reaches size - 511 grows the stack to top + 1024 and moves the outer with it.
  ASSERT_TRUE(v->EnterFrame(0, 0, false));
  EXPECT_EQ(v->_stack.size(), 512u);
  // For a size of 512 the limit is 1: the frame with top 0 stays below it, while top 1 reaches it
  // and gives 1 + 1024 = 1025 slots.
  ASSERT_TRUE(v->EnterFrame(0, 1, false));
  EXPECT_EQ(v->_stack.size(), 1u + 1024u);
  // The outer points straight into the stack array, so it has to be aimed at the same index in the
  // new array or it would dangle.
  EXPECT_EQ(_outer(outer)->_valptr, &v->_stack._vals[3]);
  EXPECT_EQ(_integer(*_outer(outer)->_valptr), 33);
  v->LeaveFrame();
  v->LeaveFrame();
  // Both frames start at slot 0, so slot 3 counts as theirs even above their tops; closing copies
  // the 33 into the outer itself.
  EXPECT_TRUE(_outer(outer)->IsClosed());
  EXPECT_EQ(_integer(_outer(outer)->_value), 33);

  // Inside a metamethod the stack never moves; 15 free slots are the least.
  v->_nmetamethodscall = 1;
  SQInteger size = v->_stack.size();
  ASSERT_TRUE(v->EnterFrame(0, size - 15, false));
  EXPECT_EQ(v->_stack.size(), uint32_t(size));
  SQInteger css = v->_callstacksize, base = v->_stackbase, top = v->_top;
  // With 1025 slots, top 1010 leaves exactly 15 free and passes. Top 1011 would need 1026, and the
  // refusal must leave the frame count, base and top untouched.
  EXPECT_FALSE(v->EnterFrame(1, size - 14, false));
  EXPECT_EQ(v->_callstacksize, css);
  EXPECT_EQ(v->_stackbase, base);
  EXPECT_EQ(v->_top, top);
  char expected[200];
  snprintf(expected, sizeof(expected),
           "stack overflow, cannot resize stack while in a metamethod, stack.size = %d, required = %d", int(size),
           int(size - 14 + 15));
  EXPECT_STREQ(_stringval(v->_lasterror), expected);
  v->_nmetamethodscall = 0;
  // One leave is enough, since the refused call added no frame.
  v->LeaveFrame();
  v->GetAt(3).Null();
}

TEST(SqVM, LeavingAFrameNullsItsSlotsAndClosesItsOuters)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  v->Push(SQObjectPtr(SQInteger(100)));    // the caller's value
  ASSERT_TRUE(v->EnterFrame(1, 4, false)); // this and two locals
  v->GetAt(2) = SQObjectPtr(SQInteger(7));
  SQObjectPtr a, b;
  v->FindOuter(a, &v->_stack._vals[2]); // two closures capturing one local share one outer
  v->FindOuter(b, &v->_stack._vals[2]);
  // Slot 4 is the first one past the frame's top; leaving must clear it too, or the string would
  // stay referenced from a dead slot.
  v->GetAt(4) = f.str("above the top");
  v->LeaveFrame();
  EXPECT_EQ(v->_top, 1);
  for (SQInteger i = 1; i <= 4; i++) EXPECT_TRUE(sq_isnull(v->GetAt(i))) << i;
  EXPECT_EQ(_integer(v->GetAt(0)), 100);
  ASSERT_TRUE(_outer(a)->IsClosed());
  EXPECT_EQ(_integer(_outer(a)->_value), 7);
  // The closed value lives on after the slot is reused, and a change through one is seen by the other.
  v->GetAt(2) = SQObjectPtr(SQInteger(-1));
  *_outer(b)->_valptr = SQObjectPtr(SQInteger(8));
  EXPECT_EQ(_integer(*_outer(a)->_valptr), 8);
  EXPECT_EQ(v->_openouters, nullptr);
  // The slot is above _top, so the Pop below does not reach it.
  v->GetAt(2).Null();
  v->Pop();
}

TEST(SqVM, SuspendRules)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  v->_nnativecalls = 2;
  EXPECT_EQ(v->Suspend(), SQ_SUSPEND_FLAG);
  v->_nnativecalls = 3;
  EXPECT_EQ(v->Suspend(), SQ_ERROR);
  EXPECT_STREQ(_stringval(v->_lasterror), "cannot suspend through native calls/metamethods");
  // Back to the permitted count, so that the next refusal can come only from the suspended flag.
  v->_nnativecalls = 2;
  v->_suspended = SQTrue;
  EXPECT_EQ(v->Suspend(), SQ_ERROR);
  EXPECT_STREQ(_stringval(v->_lasterror), "cannot suspend an already suspended vm");
  v->_suspended = SQFalse;
  v->_nnativecalls = 0;
  // Sixteen bytes hold 15 characters and the terminator, which is where the message is cut.
  char buf[16];
  EXPECT_FALSE(v->GetVarTrace(SQObjectPtr(), SQObjectPtr(), buf, sizeof(buf)));
  EXPECT_STREQ(buf, "vartrace is dis");
}

namespace
{
int vm_releases = 0;
SQInteger count_vm_release(SQUserPointer, SQInteger)
{
  vm_releases++;
  return 0;
}
} // namespace

TEST(SqVM, FinalizeRunsTheReleaseHookOnce)
{
  VmFamily f;
  // The counter outlives a single run of the test, so it is reset for repeated runs.
  vm_releases = 0;
  HSQUIRRELVM th = sq_newthread(f.v, 0);
  sq_setvmreleasehook(th, &count_vm_release);
  th->Finalize();
  th->Finalize();
  EXPECT_EQ(vm_releases, 1);
  EXPECT_TRUE(sq_isnull(th->_roottable));
  // sq_newthread left the thread on the parent's stack; dropping it must not run the hook again.
  f.v->Pop();
  EXPECT_EQ(vm_releases, 1);
}

TEST(SqErrors, ExactTexts)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  auto last = [&]() { return std::string(_stringval(v->_lasterror)); };
  v->Raise_IdxError(f.str("foo"));
  EXPECT_EQ(last(), "the index 'foo' (type='string') does not exist");
  v->Raise_IdxError(SQObjectPtr(SQInteger(7)));
  EXPECT_EQ(last(), "the index '7' (type='integer') does not exist");
  v->Raise_IdxError(f.table());
  EXPECT_EQ(last(), "the index table does not exist");
  v->Raise_IdxError(SQObjectPtr(SQFloat(0.5f)));
  EXPECT_EQ(last(), "the index '0.5' (type='float') does not exist");
  // Floats print with 14 significant digits, which shows the single-precision rounding of one
  // third.
  v->Raise_IdxError(SQObjectPtr(SQFloat(1.0f / 3.0f)));
  EXPECT_EQ(last(), "the index '0.33333334326744' (type='float') does not exist");
  // The description of the value is cut to 49 characters, the opening quote and 48 of the 100
  // letters, so the closing quote and the type are lost while the end of the sentence remains.
  std::string hundred(100, 'x');
  v->Raise_IdxError(f.str(hundred.c_str()));
  EXPECT_EQ(last(), "the index '" + std::string(48, 'x') + " does not exist");
  v->Raise_CompareError(f.table(), SQObjectPtr(SQInteger(1)));
  EXPECT_EQ(last(), "comparison between table and '1' (type='integer')");
  v->Raise_ParamTypeError(2, _RT_TABLE | _RT_ARRAY, OT_STRING);
  EXPECT_EQ(last(), "parameter 2 has an invalid type 'string' ; expected: 'table|array'");
  v->Raise_ParamTypeError(1, _RT_WEAKREF, OT_NULL);
  EXPECT_EQ(last(), "parameter 1 has an invalid type 'null' ; expected: 'weakref'");
  v->Raise_ParamTypeError(3, 0xC020, OT_INTEGER);
  EXPECT_EQ(last(), "parameter 3 has an invalid type 'integer' ; expected: 'table|class|instance'");
  // Script and native closures share one printed name, so "function" appears twice, and a user
  // pointer prints as "userdata".
  v->Raise_ParamTypeError(1, _RT_NULL | _RT_CLOSURE | _RT_NATIVECLOSURE | _RT_USERPOINTER, OT_BOOL);
  EXPECT_EQ(last(), "parameter 1 has an invalid type 'bool' ; expected: 'null|function|function|userdata'");
  // A formatted message is cut to its format's length plus 99 characters.
  v->Raise_Error("%s!", std::string(500, 'y').c_str());
  // The format "%s!" has 3 characters, so 3 + 99 = 102 remain and the exclamation mark is dropped.
  EXPECT_EQ(last(), std::string(102, 'y'));
  SQObjectPtr value = f.table();
  v->Raise_Error(value);
  // A raised value is kept as the same object, not turned into text.
  EXPECT_EQ(_table(v->_lasterror), _table(value));
}

namespace
{
SQStackLevelInfo seen_level0, seen_level1;
SQRESULT seen_beyond, seen_info0;
SQFunctionInfo seen_fi;
std::string seen_fi_error;
// Runs as level 0 with the script frame at level 1. It has to collect everything during the call,
// because its own frame is gone once it returns.
SQInteger probe_stack(HSQUIRRELVM v)
{
  seen_level0 = seen_level1 = SQStackLevelInfo{};
  sq_stackinfos(v, 0, &seen_level0);
  sq_stackinfos(v, 1, &seen_level1);
  SQStackLevelInfo untouched = {"x", "y", 99};
  // Levels run from 0 to _callstacksize - 1, so this is the first one past the end; the preset
  // fields show that a failed query writes no name.
  seen_beyond = sq_stackinfos(v, v->_callstacksize, &untouched);
  EXPECT_STREQ(untouched.funcname, "x");
  seen_info0 = sq_getfunctioninfo(v, 0, &seen_fi);
  seen_fi_error = _stringval(v->_lasterror);
  EXPECT_EQ(sq_getfunctioninfo(v, 1, &seen_fi), SQ_OK);
  return 0;
}
} // namespace

TEST(SqErrors, StackInformation)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  AsmFunction fn;
  fn.name = "caller";
  fn.source = "test.nut";
  fn.code.assign(20, SQInstruction(_OP_DATA_NOP));
  fn.lines = {{0, 40}, {6, 41}, {12, 45}};
  SQObjectPtr clo(SQClosure::Create(f.ss, assemble(f.ss, fn)));

  // A script frame at instruction 7 (line 41) calling a native function.
  v->Push(v->_roottable);
  ASSERT_TRUE(v->EnterFrame(0, 1 + fn.stacksize, false));
  v->ci->_closure = clo;
  v->ci->_ip = _closure(clo)->_function->_instructions + 7;
  SQNativeClosure *nc = SQNativeClosure::Create(f.ss, &probe_stack, 0);
  SQObjectPtr native(nc), res;
  nc->_name = f.str("probe");
  v->Push(v->_roottable);
  ASSERT_TRUE(v->Call(native, 1, v->_top - 1, res, SQFalse));
  v->Pop();

  EXPECT_STREQ(seen_level0.funcname, "probe");
  EXPECT_STREQ(seen_level0.source, "NATIVE");
  EXPECT_EQ(seen_level0.line, -1);
  EXPECT_STREQ(seen_level1.funcname, "caller");
  EXPECT_STREQ(seen_level1.source, "test.nut");
  EXPECT_EQ(seen_level1.line, 41);
  EXPECT_EQ(seen_beyond, SQ_ERROR);
  EXPECT_EQ(seen_info0, SQ_ERROR);
  EXPECT_EQ(seen_fi_error, "the object is not a closure");
  EXPECT_EQ(seen_fi.funcid, _closure(clo)->_function);
  EXPECT_STREQ(seen_fi.name, "caller");
  EXPECT_STREQ(seen_fi.source, "test.nut");
  EXPECT_EQ(seen_fi.line, 40) << "the prototype's first line";

  // Unnamed prototypes and native closures.
  AsmFunction anon;
  anon.code.assign(2, SQInstruction(_OP_DATA_NOP));
  v->ci->_closure = SQObjectPtr(SQClosure::Create(f.ss, assemble(f.ss, anon)));
  // The pointer must move with the closure, since lines are looked up relative to the current
  // prototype's instructions.
  v->ci->_ip = _closure(v->ci->_closure)->_function->_instructions;
  SQFunctionInfo fi;
  ASSERT_EQ(sq_getfunctioninfo(v, 0, &fi), SQ_OK);
  EXPECT_STREQ(fi.name, "unknown");
  EXPECT_STREQ(fi.source, "unknown");
  SQStackLevelInfo si;
  ASSERT_EQ(sq_stackinfos(v, 0, &si), SQ_OK);
  // Here a missing name stays null, whereas sq_getfunctioninfo above substitutes "unknown".
  EXPECT_EQ(si.funcname, nullptr);
  EXPECT_EQ(si.source, nullptr);
  nc->_name.Null();
  v->ci->_closure = native;
  ASSERT_EQ(sq_stackinfos(v, 0, &si), SQ_OK);
  EXPECT_STREQ(si.funcname, "unknown");
  EXPECT_EQ(sq_getfunctioninfo(v, -1, &fi), SQ_ERROR);
  EXPECT_EQ(sq_stackinfos(v, -1, &si), SQ_ERROR);
  v->LeaveFrame();
  v->Pop();
}
