// One log line: the header (banner, time stamp, tags, source context) and the message, built once and written
// to each file the line goes to.
#pragma once

#include "logInternal.h"

#include <debug/kor_log.h>

#include <cstdint>

namespace debug_internal
{
struct LineSpec
{
  uint32_t tag;
  uint32_t tag2; // 0 for none
  int time;      // ms since start, -1 for none
  bool newline;
  const char *fmt;
  const void *args;
  int count; // negative: args points to a va_list
};

class LogLine
{
public:
  explicit LogLine(const LineSpec &spec) : spec(spec) {}
  ~LogLine();
  LogLine(const LogLine &) = delete;
  LogLine &operator=(const LogLine &) = delete;

  // Writes the line to an open file; the main file's lines are copied to the debug console first.
  // False when the file is not open.
  bool writeTo(LogFile &f, bool main_file);
  // Appends the line to a file opened and closed for it.
  void appendTo(const char *path);
  bool endsWithNewline() const { return len > 0 && text[len - 1] == '\n'; }

private:
  static constexpr int LINE_SIZE = 4096;

  void build();
  void buildHeader(LimitedBufferWriter &w);
  const char *pending() const { return text + (bannerDone ? bannerLen : 0); }

  LineSpec spec;
  bool built = false;
  bool bannerDone = false; // the thread banner goes only with the first file written
  int bannerLen = 0;
  int len = 0;
  char *text = stackBuf;
  char *heapBuf = nullptr;
  char stackBuf[LINE_SIZE];
};

// The console form of a line, used while the main file can't be opened.
void write_console_line(int level, const char *fmt, const void *args, int count, bool newline);
} // namespace debug_internal
