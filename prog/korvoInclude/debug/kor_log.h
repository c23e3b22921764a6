// The process-wide log: one call with a level or four-character tag, a format and typed arguments.
#pragma once

#include <util/kor_safeArg.h>

#include <cstdarg>

// Log levels. -1 logs nothing and calls no hook; any other value is a four-character tag.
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
  return int(uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
             uint32_t(uint8_t(d)) << 24);
}

// Writes one line: the level's or tag's header, then the formatted message.
void logmessage_fmt(int level, const char *fmt, const KorvoSafeArg *args, int count);
// The same with C variable arguments.
void cvlogmessage(int level, const char *fmt, va_list list);
// A debug line from C variable arguments; cdebug_ leaves the line open for the next call to continue.
void cdebug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void cdebug_(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

template <typename... A> inline void logmessage(int level, const char *fmt, const A &...a)
{
  KorvoSafeArgArray<A...> arr(a...);
  logmessage_fmt(level, fmt, arr.a, arr.count);
}
template <typename... A> inline void logerr(const char *fmt, const A &...a)
{
  logmessage(LOGLEVEL_ERR, fmt, a...);
}
template <typename... A> inline void logwarn(const char *fmt, const A &...a)
{
  logmessage(LOGLEVEL_WARN, fmt, a...);
}
template <typename... A> inline void logdbg(const char *fmt, const A &...a)
{
  logmessage(LOGLEVEL_DEBUG, fmt, a...);
}
template <typename... A> inline void logremark(const char *fmt, const A &...a)
{
  logmessage(LOGLEVEL_REMARK, fmt, a...);
}

// Source context of the calling thread's next line; `newline` false leaves that line open.
void __log_set_ctx(const char *file, int line, int unused = 0, bool newline = true);
void __log_set_ctx_ln(bool newline);
// A hash kept per thread for callers; the log does not print it.
void __log_set_ctx_hash(unsigned hash);
unsigned __log_get_ctx_hash();
// Logs "cp: file,line" at debug level.
void __debug_cp(const char *file, int line);

// Writes the text to the debug console, when there is one.
void out_debug_str(const char *text);
// Formats with the C library (at most 1023 characters) and writes the result to the debug console.
void out_debug_str_fmt(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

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
