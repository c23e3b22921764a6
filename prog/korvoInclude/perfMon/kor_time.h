// Clocks, local time and sleeping: monotonic nanoseconds, milliseconds since start, the local date and time.
#pragma once

#include <cstdint>

struct KorvoDateTime
{
  uint16_t year, month, day, hour, minute, second;
  uint32_t microsecond;
};

// Takes the time base on its first call (main makes it first of all); later calls do nothing.
void measure_cpu_freq(const void *unused = nullptr);

// Reference ticks are monotonic nanoseconds.
int64_t ref_time_ticks();
inline int64_t rel_ref_time_ticks(int64_t ref, int usec)
{
  return ref + int64_t(usec) * 1000;
}
inline int64_t ref_ticks_frequency()
{
  return 1000000000;
}
inline int64_t ref_time_delta_to_nsec(int64_t delta)
{
  return delta;
}
inline int64_t ref_time_delta_to_usec(int64_t delta)
{
  return delta / 1000;
}
int64_t get_time_nsec(int64_t ref);
int get_time_usec(int64_t ref);

// Milliseconds since start; wraps as a 32-bit int after about 24.8 days, so compare with the helpers below.
int get_time_msec();
// Local wall-clock milliseconds since the epoch for a get_time_msec() value.
int64_t time_msec_to_localtime(int64_t msec);

// Wrap-safe arithmetic on get_time_msec() values.
inline int time_msec_elapsed(int now, int since)
{
  return int(uint32_t(now) - uint32_t(since));
}
inline int time_msec_add(int t, int msec)
{
  return int(uint32_t(t) + uint32_t(msec));
}
inline bool time_msec_passed(int now, int deadline)
{
  return time_msec_elapsed(now, deadline) >= 0;
}

// Fills the local date and time; 0 on success, else the C library's error number (-1 when it has none).
int get_local_time(KorvoDateTime *dt);
// Returns 0 and leaves the argument unchanged.
int get_timezone_minutes(int64_t &minutes);
int get_process_uid();

// 0 yields the processor; otherwise sleeps the full time, whatever signals arrive.
void sleep_usec(uint64_t usec);
// 0 or less yields the processor.
void sleep_msec(int msec);
// Ends the process at once: no exit handlers, no flushing.
[[noreturn]] void terminate_process(int code);
