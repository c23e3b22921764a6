// Test helpers of the settings loader: BLK text in and out, the command line, and catching log lines and fatals.
#pragma once

#include <debug/kor_fatal.h>
#include <debug/kor_log.h>
#include <debug/kor_logSys.h>
#include <ioSys/kor_dataBlock.h>
#include <ioSys/kor_dataBlockUtils.h>
#include <ioSys/kor_memIo.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

inline DataBlock blk_of(const std::string &text)
{
  DataBlock b;
  EXPECT_TRUE(dblk::load_text(b, kor::Span<const char>(text.data(), text.size()), dblk::ReadFlags())) << text;
  return b;
}

inline std::string compact(const DataBlock &blk)
{
  DynamicMemGeneralSaveCB cb(tmpmem);
  EXPECT_TRUE(blk.saveToTextStreamCompact(cb));
  return std::string(cb.data() ? cb.data() : "", size_t(cb.size()));
}

// The compact text of the tree that text parses to, for comparing trees written in any layout.
inline std::string norm(const std::string &text)
{
  return compact(blk_of(text));
}

// The command line of the test process, filled once: kgs_init_argv takes the first table only.
void init_test_command_line();

// Collects log lines (kept out of the log) and fatal errors (which then return) for its scope.
class LogCatcher
{
public:
  struct Line
  {
    int level;
    std::string text;
  };
  static inline std::vector<Line> lines;
  static inline std::vector<std::string> fatals;

  LogCatcher()
  {
    lines.clear();
    fatals.clear();
    prevLog = debug_set_log_callback(&onLog);
    prevFatal = kgs_fatal_handler;
    kgs_fatal_handler = &onFatal;
  }
  ~LogCatcher()
  {
    debug_set_log_callback(prevLog);
    kgs_fatal_handler = prevFatal;
  }
  LogCatcher(const LogCatcher &) = delete;
  LogCatcher &operator=(const LogCatcher &) = delete;

  static bool has(int level, const std::string &text)
  {
    for (const Line &l : lines)
      if (l.level == level && l.text == text) return true;
    return false;
  }

private:
  log_callback_t prevLog;
  bool (*prevFatal)(const char *, const char *, const char *, int);

  static int onLog(int level, const char *fmt, const void *args, int count, const char *, int)
  {
    if (level == LOGLEVEL_FATAL) return 0;
    char buf[4096];
    KorvoSafeArg::mixed_print_fmt(buf, sizeof(buf), fmt, args, count);
    lines.push_back({level, buf});
    return 0;
  }
  static bool onFatal(const char *msg, const char *, const char *, int)
  {
    fatals.push_back(msg);
    return false;
  }
};
