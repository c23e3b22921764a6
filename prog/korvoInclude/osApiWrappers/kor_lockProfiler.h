// Times lock waits with the time-stamp counter and offers the long ones to the profiler as leaf events.
#pragma once

#include <perfMon/kor_profiler.h>

#include <cstdint>
#include <x86intrin.h>

// Profiler description numbers of the lock waits.
enum : uint32_t
{
  LOCK_PROFILE_CRITSEC = 1,
  LOCK_PROFILE_SPINLOCK = 3,
  LOCK_PROFILE_WRITE = 5,
  LOCK_PROFILE_READ = 6,
};

inline uint64_t lock_profile_ticks()
{
  return __rdtsc();
}

// Offers a wait to the profiler when it lasted longer than a microsecond's worth of ticks and events are recorded.
inline void lock_profile_wait(uint32_t token, uint64_t start, uint64_t end)
{
  if (end - start > profiler_ticks_to_us && (ko_profiler::active_mode & 2))
    ko_profiler::create_leaf_event_raw(token, start, end);
}

// Times the wait of the scope it lives in.
class ScopeLockProfiler
{
public:
  explicit ScopeLockProfiler(uint32_t token) : start(lock_profile_ticks()), token(token) {}
  ~ScopeLockProfiler() { lock_profile_wait(token, start, lock_profile_ticks()); }
  ScopeLockProfiler(const ScopeLockProfiler &) = delete;
  ScopeLockProfiler &operator=(const ScopeLockProfiler &) = delete;

private:
  uint64_t start;
  uint32_t token;
};
