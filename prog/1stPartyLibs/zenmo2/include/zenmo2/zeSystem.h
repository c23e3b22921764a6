// Process-level services of the SDK: sleeping and the 32-bit millisecond tick count.
#pragma once

#include <cstdint>

class ZeSystem
{
public:
  // Suspends the calling thread for `ms` milliseconds; 0 yields for about 30 microseconds.
  static void sleep(unsigned ms);

  // Milliseconds of the monotonic clock, cut to 32 bits (wraps after about 49.7 days).
  static uint32_t tickCount();
  // Milliseconds from tick `from` to the later tick `to`, across one wrap of the count.
  static uint32_t ticksElapsed(uint32_t from, uint32_t to) { return to - from; }
};
