// Keeps the fuzz targets' log lines out of the log.
#pragma once

#include <debug/kor_logSys.h>

inline int quiet_log(int, const char *, const void *, int, const char *, int)
{
  return 0;
}

struct QuietLog
{
  log_callback_t prev = debug_set_log_callback(&quiet_log);
  ~QuietLog() { debug_set_log_callback(prev); }
};
