// The process-wide log: one call with a level or four-character tag, a format and typed arguments.
#pragma once

#include <util/kor_safeArg.h>

#include <cstdarg>

enum
{
  LOGLEVEL_FATAL = 0,
  LOGLEVEL_ERR = 1,
  LOGLEVEL_WARN = 2,
  LOGLEVEL_DEBUG = 3,
  LOGLEVEL_REMARK = 4,
};

// A four-character tag as a log level: KOR_LOG_TAG('H','T','T','P').
constexpr int KOR_LOG_TAG(char a, char b, char c, char d)
{
  return int(uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24);
}

void logmessage_fmt(int level, const char *fmt, const KorvoSafeArg *args, int count);
// Sets the source file and line that the calling thread's next log line carries.
void __log_set_ctx(const char *file, int line, int unused, bool newline);
void cvlogmessage(int level, const char *fmt, va_list list);

template <typename... A>
inline void logmessage(int level, const char *fmt, const A &...a)
{
  KorvoSafeArgArray<A...> arr(a...);
  logmessage_fmt(level, fmt, arr.a, arr.count);
}
template <typename... A>
inline void logerr(const char *fmt, const A &...a)
{
  logmessage(LOGLEVEL_ERR, fmt, a...);
}
template <typename... A>
inline void logwarn(const char *fmt, const A &...a)
{
  logmessage(LOGLEVEL_WARN, fmt, a...);
}
template <typename... A>
inline void logdbg(const char *fmt, const A &...a)
{
  logmessage(LOGLEVEL_DEBUG, fmt, a...);
}
template <typename... A>
inline void logremark(const char *fmt, const A &...a)
{
  logmessage(LOGLEVEL_REMARK, fmt, a...);
}

// Writes a bounded run of text into a caller's buffer, always keeping room for the terminator.
struct LimitedBufferWriter
{
  char *pos;
  int room;

  LimitedBufferWriter(char *buf, int size) : pos(buf), room(size) {}
  void append(const char *text, int len);
  void avprintf(const char *fmt, va_list list);
  void aprintf(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
};
