// Temporary fatal path: logs the message and ends the process with code 1.
#include <debug/kor_assert.h>
#include <debug/kor_fatal.h>
#include <debug/kor_log.h>

#include <unistd.h>

void _core_set_fatal_ctx(const char *, int) {}

void _core_fatal_fmt(const char *file, int line, const char *fmt, const KorvoSafeArg *args, int count)
{
  logmessage_fmt(LOGLEVEL_FATAL, fmt, args, count);
  logmessage(LOGLEVEL_FATAL, "FATAL ERROR at %s,%d", file, line);
  _exit(1);
}

bool default_assertion_handler(bool, const char *file, int line, const char *, const char *cond, const char *fmt,
                               const KorvoSafeArg *args, int count)
{
  logmessage(LOGLEVEL_ERR, "assertion failed: %s", cond);
  _core_fatal_fmt(file, line, fmt ? fmt : cond, fmt ? args : nullptr, fmt ? count : 0);
  return false;
}

kgs_assertion_handler_t kgs_assertion_handler = &default_assertion_handler;
