// Process clocks and local time: milliseconds since start, the local date and time, the process id.
#pragma once

#include <cstdint>

struct KorvoDateTime
{
  uint16_t year, month, day, hour, minute, second;
  uint32_t microsecond;
};

// Takes the time base on its first call; later calls do nothing.
void measure_cpu_freq(const void *unused = nullptr);
// Milliseconds since the time base.
int get_time_msec();
// Fills the local date and time; 0 on success, else an error number.
int get_local_time(KorvoDateTime *t);
int get_process_uid();
// Ends the process at once: no exit handlers, no flushing.
[[noreturn]] void terminate_process(int code);
