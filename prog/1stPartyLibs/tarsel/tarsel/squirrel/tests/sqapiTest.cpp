// The embedding API's lifecycle, handlers, hooks and options.
#include "vmTestSupport.h"

#include <gtest/gtest.h>

namespace
{
// Exercises the embedding API around a VM rather than the scripts in it: opening and closing,
// error and debug handlers, stored pointers and callbacks, the watchdog, compile options and the
// allocator. Most tests set something through the API, then read it back through a getter or the
// VM's own fields. The small native functions and hooks record what they see in file-level
// variables, which outlive a test, so a test that counts events clears its list first. call_native
// supplies the running state that some checks need.
SQInteger noop(HSQUIRRELVM)
{
  return 0;
}

// Starts at a value that is none of the expected states, so a callback that did not run is
// noticed.
SQInteger state_seen = -1;
SQInteger record_state(HSQUIRRELVM v)
{
  state_seen = sq_getvmstate(v);
  return 0;
}

// Calls a native function on v with the root table as this.
bool call_native(HSQUIRRELVM v, SQFUNCTION fn)
{
  SQObjectPtr c(SQNativeClosure::Create(v->_sharedstate, fn, 0)), res;
  v->Push(v->_roottable);
  // The only parameter is the root table just pushed, so the call's base is the top slot; the pop
  // below removes it again.
  bool ok = v->Call(c, 1, v->_top - 1, res, SQFalse);
  v->Pop();
  return ok;
}
} // namespace

TEST(SqApi, OpenCloseAndThreads)
{
  // Live allocations before the VM exists; the last check wants the same number, so whatever the
  // family allocated must be freed by then.
  uint32_t before = sqmemtrace::mem_cur_ptrs;
  HSQUIRRELVM v = sq_open(100);
  // The stack gets 512 slots beyond the request: 100 + 512 = 612 here and 10 + 512 = 522 for the
  // thread below.
  EXPECT_EQ(v->_stack.size(), 612u);
  EXPECT_EQ(sq_getallocctx(v)->vm, v);
  EXPECT_EQ(_thread(v->_sharedstate->_rootvm), v);
  EXPECT_EQ(sq_getvmstate(v), 0);
  // State 1 exists only while a call is running, so it has to be read from inside a native
  // function.
  call_native(v, &record_state);
  EXPECT_EQ(state_seen, 1);
  // Set by hand to see state 2 without a real suspension, and reset before the VM is used again.
  v->_suspended = SQTrue;
  EXPECT_EQ(sq_getvmstate(v), 2);
  v->_suspended = SQFalse;

  HSQUIRRELVM th = sq_newthread(v, 10);
  ASSERT_EQ(sq_type(v->Top()), OT_THREAD);
  EXPECT_EQ(_thread(v->Top()), th);
  EXPECT_EQ(refcount(v->Top()), 1u) << "the pushed value is the thread's only reference";
  EXPECT_EQ(th->_stack.size(), 522u);
  EXPECT_EQ(_table(th->_roottable), _table(v->_roottable));
  EXPECT_EQ(th->_sharedstate, v->_sharedstate);
  // Closing through a thread destroys the whole family.
  sq_close(th);
  EXPECT_EQ(sqmemtrace::mem_cur_ptrs, before);
}

TEST(SqApi, ErrorHandlerAndDebugHooks)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  SQObjectPtr handler(SQNativeClosure::Create(f.ss, &noop, 0));
  // An integer is not accepted as a handler: it is neither stored nor popped, so the test removes
  // it itself.
  v->Push(SQObjectPtr(SQInteger(5)));
  sq_seterrorhandler(v);
  EXPECT_EQ(v->_top, 1) << "another type stays on the stack";
  EXPECT_TRUE(sq_isnull(v->_errorhandler));
  v->Pop();
  v->Push(handler);
  sq_seterrorhandler(v);
  EXPECT_EQ(v->_top, 0);
  EXPECT_EQ(sq_geterrorhandler(v)._unVal.pNativeClosure, _nativeclosure(handler));
  // The two references are the local variable and the VM's _errorhandler field.
  EXPECT_EQ(refcount(handler), 2u) << "geterrorhandler adds no reference";
  // Null is accepted where the integer was not: it is popped and clears the handler.
  v->PushNull();
  sq_seterrorhandler(v);
  EXPECT_TRUE(sq_isnull(v->_errorhandler));
  EXPECT_EQ(v->_top, 0);

  v->Push(handler);
  sq_setdebughook(v);
  EXPECT_TRUE(v->_debughook);
  EXPECT_EQ(v->_top, 0);
  // A refused value leaves the earlier hook in place.
  v->Push(f.table());
  sq_setdebughook(v);
  EXPECT_EQ(v->_top, 1);
  EXPECT_EQ(_nativeclosure(v->_debughook_closure), _nativeclosure(handler));
  v->Pop();
  // Passing a null native hook turns hooks off altogether, including the closure set above.
  sq_setnativedebughook(v, nullptr);
  EXPECT_FALSE(v->_debughook);
  EXPECT_TRUE(sq_isnull(v->_debughook_closure));
  EXPECT_EQ(v->_debughook_native, nullptr);
}

namespace
{
// Copies the strings, so the event does not depend on the hook's pointers after it returns. The
// two flags keep a null pointer apart from an empty string, which look alike once copied.
struct HookEvent
{
  SQInteger type, line;
  std::string src, fn;
  bool src_null, fn_null;
};
std::vector<HookEvent> hook_events;
void record_hook(HSQUIRRELVM, SQInteger type, const SQChar *src, SQInteger line, const SQChar *fn)
{
  hook_events.push_back({type, line, src ? src : "", fn ? fn : "", !src, !fn});
}
} // namespace

TEST(SqApi, FinalizingAVmReportsToItsDebugHook)
{
  VmFamily f;
  hook_events.clear();
  HSQUIRRELVM th = sq_newthread(f.v, 0);
  // Only the thread gets the hook, so the single event below comes from it and not from the main
  // VM.
  sq_setnativedebughook(th, &record_hook);
  // The stack held the thread's only reference, so this pop finalizes it.
  f.v->Pop();
  ASSERT_EQ(hook_events.size(), 1u);
  EXPECT_EQ(hook_events[0].type, 'x');
  EXPECT_EQ(hook_events[0].line, -1);
  EXPECT_EQ(hook_events[0].src, "");
  EXPECT_FALSE(hook_events[0].src_null);
  EXPECT_EQ(hook_events[0].fn, "");
}

namespace
{
void print_a(HSQUIRRELVM, const SQChar *, ...) {}
void print_b(HSQUIRRELVM, const SQChar *, ...) {}
SQInteger release_hook(SQUserPointer, SQInteger)
{
  return 0;
}
// Stands for the id of the running thread, which lets the test switch threads without starting
// one.
SQInteger thread_id_value = 1;
SQInteger thread_id(HSQUIRRELVM)
{
  return thread_id_value;
}
bool access_seen = false;
SQInteger record_access(HSQUIRRELVM v)
{
  access_seen = sq_canaccessfromthisthread(v);
  return 0;
}
void call_hook(HSQUIRRELVM, SQInteger, SQBool, SQBool) {}
std::vector<bool> watchdog_kicks;
bool watchdog(HSQUIRRELVM, bool kick)
{
  watchdog_kicks.push_back(kick);
  return true;
}
void line_hook(HSQUIRRELVM, const SQChar *, SQInteger) {}
void compiler_error(HSQUIRRELVM, SQMessageSeverity, const SQChar *, const SQChar *, SQInteger, SQInteger,
                    const SQChar *)
{
}
void diag(HSQUIRRELVM, const SQDiagnosticRecord *) {}
} // namespace

TEST(SqApi, PointersHooksAndPrintFunctions)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  int a = 0, b = 0;
  sq_setprintfunc(v, &print_a, &print_b);
  EXPECT_EQ(sq_getprintfunc(v), &print_a);
  EXPECT_EQ(sq_geterrorfunc(v), &print_b);
  sq_setforeignptr(v, &a);
  sq_setsharedforeignptr(v, &b);
  EXPECT_EQ(sq_getforeignptr(v), &a);
  EXPECT_EQ(sq_getsharedforeignptr(v), &b);
  sq_setvmreleasehook(v, &release_hook);
  EXPECT_EQ(sq_getvmreleasehook(v), &release_hook);
  sq_setvmreleasehook(v, nullptr);
  sq_setsharedreleasehook(v, &release_hook);
  EXPECT_EQ(sq_getsharedreleasehook(v), &release_hook);
  sq_setsharedreleasehook(v, nullptr);
  // The setter returns the hook it replaces: null the first time, line_hook the second.
  EXPECT_EQ(sq_set_compile_line_hook(v, &line_hook), nullptr);
  EXPECT_EQ(sq_set_compile_line_hook(v, nullptr), &line_hook);
  sq_setcompilererrorhandler(v, &compiler_error);
  EXPECT_EQ(sq_getcompilererrorhandler(v), &compiler_error);
  sq_setcompilerdiaghandler(v, &diag);
  EXPECT_EQ(f.ss->_compilerdiaghandler, &diag);
  EXPECT_EQ(sq_limitthreadaccess(v, 42), 0);
  EXPECT_EQ(v->_limit_thread_access, 42);

  // Owner thread: any thread may touch an idle VM; inside a call only the recorded one.
  EXPECT_EQ(sq_set_thread_id_function(v, &thread_id), nullptr);
  // The VM is recorded as owned by thread 1 while the id function reports 2. That is accepted
  // while idle and refused during a call, until the reported id is 1 again.
  v->_current_thread = 1;
  thread_id_value = 2;
  EXPECT_TRUE(sq_canaccessfromthisthread(v));
  call_native(v, &record_access);
  EXPECT_FALSE(access_seen);
  thread_id_value = 1;
  call_native(v, &record_access);
  EXPECT_TRUE(access_seen);
  EXPECT_EQ(sq_set_thread_id_function(v, nullptr), &thread_id);
  thread_id_value = 2;
  call_native(v, &record_access);
  EXPECT_TRUE(access_seen);
}

TEST(SqApi, HooksAreCopiedIntoThreadsAtCreation)
{
  VmFamily f;
  // Created before the hooks are set, this thread keeps null, while the one created afterwards
  // gets both.
  HSQUIRRELVM before = sq_newthread(f.v, 0);
  EXPECT_EQ(sq_set_sq_call_hook(f.v, &call_hook), nullptr);
  EXPECT_EQ(sq_set_watchdog_hook(f.v, &watchdog), nullptr);
  HSQUIRRELVM after = sq_newthread(f.v, 0);
  EXPECT_EQ(before->_sq_call_hook, nullptr);
  EXPECT_EQ(after->_sq_call_hook, &call_hook);
  EXPECT_EQ(after->_watchdog_hook, &watchdog);
  EXPECT_EQ(sq_set_sq_call_hook(f.v, nullptr), &call_hook);
  EXPECT_EQ(after->_sq_call_hook, &call_hook) << "later changes do not reach existing threads";
  f.v->Pop(2);
}

TEST(SqApi, Watchdog)
{
  VmFamily f;
  watchdog_kicks.clear();
  // Without a hook a kick does nothing, and setting the timeout records none either.
  sq_kick_watchdog(f.v);
  EXPECT_EQ(sq_set_watchdog_timeout_msec(f.v, 300), 0);
  EXPECT_TRUE(watchdog_kicks.empty());
  sq_set_watchdog_hook(f.v, &watchdog);
  // Returns the previous 300 and stores the negative value as 0. With a hook installed, setting
  // the timeout also kicks once, which is the single true checked below.
  EXPECT_EQ(sq_set_watchdog_timeout_msec(f.v, -5), 300);
  EXPECT_EQ(f.ss->_watchdogtimeout, 0u);
  EXPECT_EQ(watchdog_kicks, std::vector<bool>{true});
  sq_kick_watchdog(f.v);
  EXPECT_EQ(watchdog_kicks.size(), 2u);
  EXPECT_EQ(sq_set_watchdog_hook(f.v, nullptr), &watchdog);
}

TEST(SqApi, CompileOptionsAndFlags)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  sq_setcompilationoption(v, SQ_COMPILE_OPTION_CLOSURE_HOISTING, true);
  sq_setcompilationoption(v, 0x8, true);
  EXPECT_TRUE(sq_checkcompilationoption(v, 0x2));
  EXPECT_FALSE(sq_checkcompilationoption(v, 0x4));
  // Options are independent bits: clearing 0x2 leaves the 0x8 set before.
  sq_setcompilationoption(v, 0x2, false);
  EXPECT_FALSE(sq_checkcompilationoption(v, 0x2));
  EXPECT_EQ(f.ss->_compileoptions, 0x8u);

  sq_forbidglobalconstrewrite(v, 1);
  // The switch changes only bit 0x400: 0x14 becomes 0x414 and goes back to 0x14.
  EXPECT_EQ(f.ss->_langfeatures, 0x414u);
  sq_forbidglobalconstrewrite(v, 0);
  EXPECT_EQ(f.ss->_langfeatures, 0x14u);

  sq_notifyallexceptions(v, 7);
  sq_lineinfo_in_expressions(v, 1);
  sq_enablevartrace(v, 1);
  // The setters take integers, and any nonzero value counts as on, as the 7 above shows.
  EXPECT_TRUE(f.ss->_notifyallexceptions);
  EXPECT_TRUE(f.ss->_lineinfoinexpr);
  EXPECT_TRUE(f.ss->_vartrace);
  sq_notifyallexceptions(v, 0);
  EXPECT_FALSE(f.ss->_notifyallexceptions);
  // The trace flag can be stored even though support for it is reported as absent.
  EXPECT_EQ(sq_isvartracesupported(), SQFalse);
}

TEST(SqApi, AllocatorEntries)
{
  VmFamily f;
  SQAllocContext ctx = sq_getallocctx(f.v);
  EXPECT_EQ(ctx, f.ss->_allocctx);
  void *p = sq_malloc(ctx, 24);
  // The caller passes the old size as well as the new one, and must later free with the current
  // size, 30.
  p = sq_realloc(ctx, p, 24, 30);
  sq_free(ctx, p, 30);
  // The freed 30-byte block comes back for a request of 32, so both sizes share one cache bucket.
  EXPECT_EQ(sq_malloc(ctx, 32), p) << "the family's cache served it";
  sq_free(ctx, p, 32);
}
