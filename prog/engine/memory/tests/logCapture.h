// Test helper: collects the formatted log lines of its lifetime through the log callback, writing none.
#pragma once

#include <debug/kor_log.h>
#include <debug/kor_logSys.h>
#include <util/kor_safeArg.h>

#include <string>
#include <vector>

struct LoggedLine
{
  int level;
  std::string text;
};

class LogCapture
{
public:
  LogCapture() : previous(debug_set_log_callback(&collect)) { lines().clear(); }
  ~LogCapture() { debug_set_log_callback(previous); }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  static std::vector<LoggedLine> &lines()
  {
    static std::vector<LoggedLine> list;
    return list;
  }

private:
  log_callback_t previous;

  static int collect(int level, const char *fmt, const void *args, int count, const char *, int)
  {
    char buf[1024];
    KorvoSafeArg::mixed_print_fmt(buf, sizeof(buf), fmt, args, count);
    lines().push_back({level, buf});
    return 0;
  }
};

// The formatter's text of one format and its arguments.
template <typename... A> std::string formatted(const char *fmt, const A &...a)
{
  KorvoSafeArgArray<A...> args(a...);
  char buf[256];
  KorvoSafeArg::print_fmt(buf, sizeof(buf), fmt, args.a, args.count);
  return buf;
}
