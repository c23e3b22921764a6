// Monotonic clocks in reference ticks (nanoseconds), and sleeping.
#pragma once

#include <cstdint>

int64_t ref_time_ticks();
int get_time_usec(int64_t ref);
int get_time_msec();
void sleep_msec(int msec);
