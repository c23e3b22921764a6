// The single fatal-error path: log the message and call stack, run the hooks, end the process with code 1.
#pragma once

#include <util/kor_safeArg.h>

// Records the calling thread's fatal origin (file, line and call stack).
void _core_set_fatal_ctx(const char *file, int line);
// Records the origin, then takes the fatal path; returns only when a fatal handler lets it.
void _core_fatal_fmt(const char *file, int line, const char *fmt, const KorvoSafeArg *args, int count);

template <typename... A>
inline void kor_fatal_at(const char *file, int line, const char *fmt, const A &...a)
{
  KorvoSafeArgArray<A...> arr(a...);
  _core_fatal_fmt(file, line, fmt, arr.a, arr.count);
}

#define KOR_FATAL(...) kor_fatal_at(__FILE__, __LINE__, __VA_ARGS__)
