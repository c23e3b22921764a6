// A script VM for the binding framework's tests: captured print and error output, captured log lines (the
// framework's diagnostics), and scripts run from source text.
#pragma once

#include <sqrat.h>
#include <sqstdaux.h>

#include <debug/kor_logSys.h>
#include <osApiWrappers/kor_threadId.h>
#include <gtest/gtest.h>

#include <stdarg.h>
#include <string>
#include <vector>

namespace sqrat_test
{
inline std::string out, errs;
inline std::vector<std::string> logLines;
// The text arguments of each captured line, joined by '|'.
inline std::vector<std::string> logArgs;

inline void print_to(std::string &s, const SQChar *fmt, va_list args)
{
  char buf[4096];
  vsnprintf(buf, sizeof buf, fmt, args);
  s += buf;
}
inline void print_out(HSQUIRRELVM, const SQChar *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  print_to(out, fmt, args);
  va_end(args);
}
inline void print_err(HSQUIRRELVM, const SQChar *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  print_to(errs, fmt, args);
  va_end(args);
}
// Keeps each log line's text and suppresses its output.
inline int capture_log(int level, const char *fmt, const void *args, int count, const char *, int)
{
  if (level == LOGLEVEL_FATAL) return 1;
  const KorvoSafeArg *a = static_cast<const KorvoSafeArg *>(args);
  bool text = count == 1 && strcmp(fmt, "%s") == 0 && a[0].varType == KorvoSafeArg::TYPE_STR && a[0].value.s;
  logLines.push_back(text ? a[0].value.s : fmt);
  std::string joined;
  for (int i = 0; i < count; i++)
    joined += std::string(i ? "|" : "") + (a[i].varType == KorvoSafeArg::TYPE_STR && a[i].value.s ? a[i].value.s : "");
  logArgs.push_back(joined);
  return 0;
}

// Opens a VM for one test; closes it at the end unless the test closed it.
class VmTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    init_main_thread_id();
    out.clear();
    errs.clear();
    logLines.clear();
    logArgs.clear();
    set_debug_console_handle(stderr);
    previousLog = debug_set_log_callback(capture_log);
    v = open();
  }
  void TearDown() override
  {
    if (v) sq_close(v);
    debug_set_log_callback(previousLog);
  }
  static HSQUIRRELVM open()
  {
    HSQUIRRELVM vm = sq_open(1024);
    sq_setprintfunc(vm, print_out, print_err);
    sqstd_seterrorhandlers(vm);
    return vm;
  }

  // Compiles and runs source with the root table as this; false with the error text in err.
  bool run(const char *source, HSQUIRRELVM vm = nullptr)
  {
    vm = vm ? vm : v;
    SQInteger top = sq_gettop(vm);
    err.clear();
    // The root table's slots are the script's bindings.
    sq_pushroottable(vm);
    HSQOBJECT root;
    sq_getstackobj(vm, -1, &root);
    bool ok = SQ_SUCCEEDED(sq_compile(vm, source, SQInteger(strlen(source)), "test.nut", SQTrue, &root));
    if (ok)
    {
      sq_pushroottable(vm);
      ok = SQ_SUCCEEDED(sq_call(vm, 1, SQFalse, SQTrue));
    }
    if (!ok)
    {
      sq_getlasterror(vm);
      const SQChar *text = nullptr;
      err = SQ_SUCCEEDED(sq_getstring(vm, -1, &text)) ? text : "(no error text)";
    }
    sq_settop(vm, top);
    return ok;
  }
  // The last log line, or "" when nothing was logged.
  static std::string lastLog() { return logLines.empty() ? std::string() : logLines.back(); }

  HSQUIRRELVM v = nullptr;
  std::string err;
  log_callback_t previousLog = nullptr;
};
} // namespace sqrat_test
