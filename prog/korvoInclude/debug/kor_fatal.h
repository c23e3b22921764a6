// The single fatal-error path: log the message and call stack, run the hooks, end the process with code 1.
#pragma once

#include <util/kor_safeArg.h>

#include <atomic>
#include <cstdarg>

// Records the calling thread's fatal origin (file, line and call stack).
void _core_set_fatal_ctx(const char *file, int line);
// Records the origin, then takes the fatal path; returns only when a fatal handler lets it.
void _core_fatal_fmt(const char *file, int line, const char *fmt, const KorvoSafeArg *args, int count);
// The fatal path with C variable arguments, from the origin recorded before.
void _core_cfatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void _core_cvfatal(const char *fmt, va_list list);

template <typename... A> inline void kor_fatal_at(const char *file, int line, const char *fmt, const A &...a)
{
  KorvoSafeArgArray<A...> arr(a...);
  _core_fatal_fmt(file, line, fmt, arr.a, arr.count);
}

#define KOR_FATAL(...) kor_fatal_at(__FILE__, __LINE__, __VA_ARGS__)

// Hooks of the fatal path, each skipped when null and never entered again while it runs.
// Runs first.
extern void (*kgs_pre_shutdown_handler)();
// Gets the message and call stack; false makes the fatal call return to its caller.
extern bool (*kgs_fatal_handler)(const char *msg, const char *call_stack, const char *file, int line);
// Shows the error to the user.
extern void (*kgs_report_fatal_error)(const char *title, const char *msg, const char *call_stack);
// Appends the calling thread's context to a fatal message; returns the characters written.
extern thread_local int (*kgs_fill_fatal_context)(char *buf, int size, bool terse);

// 1 while the fatal path runs.
extern std::atomic<int> g_debug_is_in_fatal;
