// The contended path of the spin lock: spin with pauses, then yield, sleeping a millisecond now and then.
#include <osApiWrappers/kor_spinlock.h>
#include <osApiWrappers/kor_lockProfiler.h>

#include <perfMon/kor_time.h>

void os_spinlock_lock_contended(os_spinlock_t *lock, uint32_t token)
{
  const uint64_t start = lock_profile_ticks();
  if (__atomic_exchange_n(lock, 1, __ATOMIC_ACQUIRE) != 0)
  {
    for (;;)
    {
      int counter = 8192;
      // The busy reads are plain loads; relaxed atomics compile to exactly that.
      while (__atomic_load_n(lock, __ATOMIC_RELAXED) != 0)
      {
        if (--counter > 0)
          _mm_pause();
        else if (counter == -1024)
        {
          sleep_usec(1000);
          counter = 0;
        }
        else
          sleep_usec(0);
      }
      int expected = 0;
      if (__atomic_compare_exchange_n(lock, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) break;
    }
  }
  const uint64_t end = lock_profile_ticks();
  if (end > start && (ko_profiler::active_mode & 2)) ko_profiler::create_leaf_event_raw(token, start, end);
}
