// Time stamps of log lines: switching them on and off, and the wall-clock form.
#include "logInternal.h"

#include <perfMon/kor_time.h>

#include <cstdio>

namespace debug_internal
{
std::atomic<log_timestamp_cb_t> override_timestamp_cb{nullptr};
}

using namespace debug_internal;

// The local second of the day and the process time when the wall-clock stamp was switched on.
static int wall_start_sec = 0;
static int wall_start_msec = 0;
static int wall_digits = 0;
static int wall_divisor = 1;

static int hhmmss_timestamp_cb(char *buf, int size, int msec)
{
  if (msec < 0) // a continued line carries no time
    return 0;
  int since = msec - wall_start_msec;
  int s = wall_start_sec + since / 1000;
  int h = s / 3600 % 24, m = s % 3600 / 60, sec = s % 60;
  int n = wall_digits ? snprintf(buf, size, "%2d:%02d:%02d.%0*d", h, m, sec, wall_digits, since % 1000 / wall_divisor)
                      : snprintf(buf, size, "%2d:%02d:%02d", h, m, sec);
  return n >= 0 && n < size ? n : 0;
}

void debug_enable_timestamps(bool enabled, bool wall_clock, int digits)
{
  timestampEnabled = enabled;
  if (!wall_clock) return;
  KorvoDateTime t = {};
  get_local_time(&t);
  wall_start_sec = t.hour * 3600 + t.minute * 60 + t.second;
  wall_start_msec = get_time_msec();
  wall_digits = digits <= 0 ? 0 : digits > 3 ? 3 : digits;
  wall_divisor = wall_digits == 1 ? 100 : wall_digits == 2 ? 10 : 1;
  override_timestamp_cb.store(&hhmmss_timestamp_cb, std::memory_order_release);
}

void debug_override_log_timestamp_format(log_timestamp_cb_t cb)
{
  override_timestamp_cb.store(cb, std::memory_order_release);
}
