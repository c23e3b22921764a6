// The fatal path: the message with its origin and call stack goes to the log, the hooks run, the process ends.
#include "hookGuard.h"

#include <debug/kor_fatal.h>
#include <debug/kor_log.h>
#include <debug/kor_logSys.h>
#include <debug/kor_quit.h>
#include <osApiWrappers/kor_stackHlp.h>

#include <cstdarg>

// Typed-argument and va_list entries meet in vfatal, which reads the origin stored earlier by the
// same thread: _core_fatal_fmt stores it itself, the va_list entries rely on a previous
// _core_set_fatal_ctx. The message is logged and flushed before the fatal handler is asked, so a
// declined error is on record too. The quit lock is held from the start and given back only when
// the handler declines or something throws.
void (*kgs_pre_shutdown_handler)() = nullptr;
bool (*kgs_fatal_handler)(const char *msg, const char *call_stack, const char *file, int line) = nullptr;
void (*kgs_report_fatal_error)(const char *title, const char *msg, const char *call_stack) = nullptr;
thread_local int (*kgs_fill_fatal_context)(char *buf, int size, bool terse) = nullptr;
std::atomic<int> g_debug_is_in_fatal{0};

namespace kernel_internal
{
CallbackGuard callback_guard = {};
}
using namespace kernel_internal;

// Where the calling thread's fatal error came from.
struct FatalOrigin
{
  static constexpr unsigned STACK_SIZE = 64;
  static constexpr unsigned EXT_STACK_SIZE = 32;
  const char *file = "<unknown>";
  int line = 0;
  unsigned depth = 0;
  void *stack[STACK_SIZE] = {};
  void *extEntries[EXT_STACK_SIZE] = {};
  stackhelp::ext::CallStackInfo extStack;
};
static constinit thread_local FatalOrigin fatal_origin;

static constexpr int MESSAGE_SIZE = 4096;
static constexpr int STACK_TEXT_SIZE = 8192;

void _core_set_fatal_ctx(const char *file, int line)
{
  FatalOrigin &o = fatal_origin;
  // Without a usable file and line the earlier origin stays, but the stack is captured anew on
  // every call.
  if (file && line >= 0)
  {
    while (*file == '.' || *file == '/' || *file == '\\') file++;
    o.file = file;
    o.line = line;
  }
  o.depth = stackhlp_fill_stack(o.stack, FatalOrigin::STACK_SIZE, 0);
  o.extStack = stackhelp::ext::capture_extended_call_stack({o.extEntries, FatalOrigin::EXT_STACK_SIZE});
}

// Returns only when the fatal handler declines to end the process.
static void vfatal(const char *fmt, const void *args, int count)
{
  g_debug_is_in_fatal.exchange(1);
  enter_quit_lock();
  try
  {
    flush_debug_file();
    run_guarded(kgs_pre_shutdown_handler);

    char msg[MESSAGE_SIZE];
    int len = KorvoSafeArg::mixed_print_fmt(msg, sizeof(msg), fmt ? fmt : "", args, count);
    if (auto fill = kgs_fill_fatal_context)
    {
      int k = fill(msg + len, MESSAGE_SIZE - len, false);
      // A negative result adds nothing and an overlong one is clamped: len 4000 with k 200 gives
      // 4095, so the terminator stays inside msg.
      len = k < 0 ? len : len + k < MESSAGE_SIZE ? len + k : MESSAGE_SIZE - 1;
      msg[len] = 0;
    }

    FatalOrigin &o = fatal_origin;
    char stackText[STACK_TEXT_SIZE];
    stackhelp::ext::get_call_stack(stackText, sizeof(stackText), {o.stack, o.depth}, o.extStack);

    logmessage(LOGLEVEL_FATAL, "FATAL ERROR:\n%s,%d:\n    %s\n%s", o.file, o.line, msg, stackText);
    flush_debug_file();

    if (auto handler = kgs_fatal_handler)
    {
      GuardedHookScope scope(handler);
      // A handler already running further up the stack is skipped, and the process then ends as if
      // it had agreed.
      if (scope.mayRun() && !handler(msg, stackText, o.file, o.line))
      {
        leave_quit_lock();
        g_debug_is_in_fatal.exchange(0);
        return;
      }
    }

    close_all();
    flush_debug_file();

    if (auto report = kgs_report_fatal_error)
    {
      GuardedHookScope scope(report);
      if (scope.mayRun()) report("FATAL ERROR", msg, stackText);
    }
  }
  catch (...)
  {
    // Without this, a throwing hook would leave the lock held and the flag set in a process that
    // goes on.
    leave_quit_lock();
    g_debug_is_in_fatal.exchange(0);
    throw;
  }
  quit_game(1, false, nullptr);
}

void _core_fatal_fmt(const char *file, int line, const char *fmt, const KorvoSafeArg *args, int count)
{
  _core_set_fatal_ctx(file, line);
  vfatal(fmt, args, count);
}

void _core_cvfatal(const char *fmt, va_list list)
{
  // Where va_list is an array type, the parameter is really a pointer and &list has the wrong
  // type; a local copy gives a true va_list address.
  va_list copy;
  va_copy(copy, list);
  vfatal(fmt, &copy, -1);
  va_end(copy);
}

void _core_cfatal(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  _core_cvfatal(fmt, ap);
  va_end(ap);
}
