// Process-level services of the SDK: sleeping, the 32-bit millisecond tick count and the system id.
#pragma once

#include <zenmo2/zePath.h>

#include <cstdint>
#include <string>

class ZeSystem
{
public:
  // Suspends the calling thread for `ms` milliseconds; 0 yields for about 30 microseconds.
  static void sleep(unsigned ms);

  // Milliseconds of the monotonic clock, cut to 32 bits (wraps after about 49.7 days).
  static uint32_t tickCount();
  // Milliseconds from tick `from` to the later tick `to`, across one wrap of the count.
  static uint32_t ticksElapsed(uint32_t from, uint32_t to) { return to - from; }

  // "unknown_" and the id kept in the system-id file; "unknown_" alone while there is no valid one.
  static std::string getSystemId();
  // An id is 36 characters: upper-case hex digits in groups of 8-4-4-4-12 joined by '-'.
  // Adopts the file when it holds an id, else writes a new random one there (its folder must exist).
  // Set it before other threads ask for the id.
  static bool setSystemIdPath(const ZePath &path);

  static ZePath systemIdPath;
};
