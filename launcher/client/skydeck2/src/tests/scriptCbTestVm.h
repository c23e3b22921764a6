// A script machine for the callback tests: the machine's error output, the log and failed assertions captured,
// scripts run and expressions evaluated from text with the root table's slots bound.
#pragma once

#include "launcherTestUtil.h"
#include "scriptCb/scriptCb.h"

#include <debug/kor_assert.h>
#include <osApiWrappers/kor_threadId.h>
#include <sqstdaux.h>
#include <sqstdblob.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace scriptcb_test
{
inline std::mutex captureLock;
inline std::string errorOutput;
inline std::vector<std::string> failedAssertions;

inline void print_error(HSQUIRRELVM, const SQChar *fmt, ...)
{
  char buf[1024];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, sizeof(buf), fmt, args);
  va_end(args);
  std::lock_guard<std::mutex> guard(captureLock);
  errorOutput += buf;
}

inline void print_nothing(HSQUIRRELVM, const SQChar *, ...) {}

// Records the assertion's message (its condition when it has none) and continues.
inline bool record_assertion(bool, const char *, int, const char *, const char *cond, const char *fmt,
                             const KorvoSafeArg *, int)
{
  std::lock_guard<std::mutex> guard(captureLock);
  failedAssertions.push_back(fmt ? fmt : cond);
  return false;
}

// Root closures that record their calls in the root slot "out".
inline const char *const PRELUDE = R"(
r.out <- ""
r.f0 <- function() { r.out += $"f0 {this == r};" }
r.f1 <- function(a) { r.out += $"f1 {typeof a} {a};" }
r.f2 <- function(a, b) { r.out += $"f2 {a} {typeof b} {b};" }
r.g1 <- function(a) { r.out += $"g1 {a};" }
local function fail(_a = null) { throw "boom" }
r.fail <- fail
r.answer <- null
r.ask <- function() { r.out += "asked;"; return r.answer }
r.make <- @() @(a) r.out += $"made {a};"
)";

// One machine per test with the PRELUDE's closures; the queue is left empty and active, and no assertion may fail
// unless the test takes it.
class ScriptCbTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    init_main_thread_id();
    errorOutput.clear();
    failedAssertions.clear();
    previousHandler = kgs_assertion_handler;
    kgs_assertion_handler = record_assertion;
    vm = sq_open(1024);
    sq_setprintfunc(vm, print_nothing, print_error);
    sqstd_seterrorhandlers(vm);
    sq_pushroottable(vm);
    sqstd_register_bloblib(vm);
    sq_poptop(vm);
    run(PRELUDE);
  }
  void TearDown() override
  {
    handles.clear();
    cb_queue.clear();
    cb_queue.activate();
    sq_close(vm);
    kgs_assertion_handler = previousHandler;
    EXPECT_EQ(takeAssertions(), std::vector<std::string>());
  }

  // Compiles and runs source with the root table as `this`, its slots bound and `r` naming it; a failure fails
  // the test.
  void run(const std::string &source) { call(source, false); }
  // The value of a script expression.
  Sqrat::Object eval(const std::string &expr) { return call("return (" + expr + ")", true); }
  // A heap handle of the expression's value, as the owning callbacks take it.
  std::unique_ptr<Sqrat::Object> owned(const std::string &expr) { return std::make_unique<Sqrat::Object>(eval(expr)); }
  // The text form of the expression's value.
  std::string text(const std::string &expr)
  {
    Sqrat::Object v = eval(expr);
    sq_pushobj(vm, v.GetObject());
    sq_tostring(vm, -1);
    const SQChar *s = "";
    sq_getstring(vm, -1, &s);
    std::string t = s;
    sq_pop(vm, 2);
    return t;
  }
  // A handle of a root slot's value that lives as long as the test, for borrowing callbacks.
  const Sqrat::Object *fn(const char *name)
  {
    handles.push_back(std::make_unique<Sqrat::Object>(eval(name)));
    return handles.back().get();
  }
  // What the PRELUDE's closures recorded.
  std::string out() { return text("out"); }
  // Runs the queue dry as the main loop does.
  static void drain()
  {
    while (cb_queue.act())
    {
    }
  }
  static std::vector<std::string> takeAssertions()
  {
    std::lock_guard<std::mutex> guard(captureLock);
    std::vector<std::string> taken;
    taken.swap(failedAssertions);
    return taken;
  }
  static std::string errors()
  {
    std::lock_guard<std::mutex> guard(captureLock);
    return errorOutput;
  }

  LogCapture log;
  HSQUIRRELVM vm = nullptr;

private:
  Sqrat::Object call(const std::string &body, bool result)
  {
    const std::string source = "let r = getroottable()\n" + body;
    const SQInteger top = sq_gettop(vm);
    sq_pushroottable(vm);
    HSQOBJECT root;
    sq_getstackobj(vm, -1, &root);
    bool ok = SQ_SUCCEEDED(sq_compile(vm, source.data(), SQInteger(source.size()), "test.nut", SQTrue, &root));
    Sqrat::Object value;
    if (ok)
    {
      sq_pushroottable(vm);
      ok = SQ_SUCCEEDED(sq_call(vm, 1, result, SQTrue));
    }
    if (ok && result)
    {
      HSQOBJECT o;
      sq_getstackobj(vm, -1, &o);
      value = Sqrat::Object(o, vm);
    }
    EXPECT_TRUE(ok) << source << "\n" << errors();
    sq_settop(vm, top);
    return value;
  }

  kgs_assertion_handler_t previousHandler = nullptr;
  std::vector<std::unique_ptr<Sqrat::Object>> handles;
};
} // namespace scriptcb_test
