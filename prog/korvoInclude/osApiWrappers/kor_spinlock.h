// Spin locks: one 32-bit word, 0 free and 1 held, for brief holds only. Not recursive.
#pragma once

#include <cstdint>

typedef volatile int os_spinlock_t;

inline void os_spinlock_init(os_spinlock_t *lock)
{
  __atomic_store_n(lock, 0, __ATOMIC_RELAXED);
}
inline void os_spinlock_destroy(os_spinlock_t *) {}

// Returns only when the calling thread holds the lock; `token` names the wait for the profiler.
void os_spinlock_lock_contended(os_spinlock_t *lock, uint32_t token);

inline void os_spinlock_lock(os_spinlock_t *lock)
{
  if (__atomic_exchange_n(lock, 1, __ATOMIC_ACQUIRE) != 0) os_spinlock_lock_contended(lock, 3);
}
inline void os_spinlock_unlock(os_spinlock_t *lock)
{
  __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

class OSSpinlock
{
public:
  OSSpinlock() { os_spinlock_init(&word); }
  ~OSSpinlock() { os_spinlock_destroy(&word); }
  OSSpinlock(const OSSpinlock &) = delete;
  OSSpinlock &operator=(const OSSpinlock &) = delete;

  void lock() { os_spinlock_lock(&word); }
  void unlock() { os_spinlock_unlock(&word); }

private:
  os_spinlock_t word;
};
