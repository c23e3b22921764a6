// The default assertion handler: fatal without a debugger, logged as an error and continued with one.
#include <debug/kor_assert.h>
#include <debug/kor_fatal.h>
#include <debug/kor_log.h>
#include <debug/kor_logSys.h>
#include <osApiWrappers/kor_platform.h>

#include <cstdio>
#include <cstring>

kgs_assertion_handler_t kgs_assertion_handler = &default_assertion_handler;

bool default_assertion_handler(bool verify, const char *file, int line, const char *func, const char *cond,
                               const char *fmt, const KorvoSafeArg *args, int count)
{
  char text[1024];
  int n = snprintf(text, sizeof(text), "%s failed in %s:%d,%s() :\n\"%s\"%s%s\n", verify ? "verify" : "assert",
                   file ? file : "", line, func ? func : "", cond ? cond : "", fmt ? "\n\n" : "", fmt ? fmt : "");
  if (n >= int(sizeof(text))) memcpy(text + sizeof(text) - 4, "...", 4);

  // The text is the format, so the caller's own format is filled with the caller's arguments.
  if (is_debugger_present())
  {
    logmessage_fmt(LOGLEVEL_ERR, text, args, count);
    flush_debug_file();
    return true;
  }
  _core_fatal_fmt(file, line, text, args, count);
  return false;
}
