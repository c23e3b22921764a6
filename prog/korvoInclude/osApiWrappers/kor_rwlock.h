// Reader-writer locks: the platform's, and one whose exclusive side the owning thread may take again.
#pragma once

#include <osApiWrappers/kor_lockProfiler.h>
#include <osApiWrappers/kor_threadId.h>

#include <atomic>
#include <cstdint>
#include <pthread.h>

typedef pthread_rwlock_t os_rwlock_t;

// Each returns the platform result and reports a failure through the assertion handler.
int os_rwlock_init(os_rwlock_t &lock);
// Initialises a lock on which a waiting writer keeps new shared holds out, so that steady readers cannot starve it;
// a thread must then never ask for a second shared hold while it has one (it would wait behind the writer).
int os_rwlock_init_writer_first(os_rwlock_t &lock);
int os_rwlock_destroy(os_rwlock_t &lock);
int os_rwlock_acquire_read_lock(os_rwlock_t &lock);
int os_rwlock_release_read_lock(os_rwlock_t &lock);
int os_rwlock_acquire_write_lock(os_rwlock_t &lock);
int os_rwlock_release_write_lock(os_rwlock_t &lock);
// True when the hold was taken without waiting; a busy lock is not a failure.
bool os_rwlock_try_acquire_read_lock(os_rwlock_t &lock);
bool os_rwlock_try_acquire_write_lock(os_rwlock_t &lock);

// A shared hold: the uncontended case takes it without reading the time-stamp counter.
inline void os_rwlock_lock_read_profiled(os_rwlock_t &lock)
{
  if (os_rwlock_try_acquire_read_lock(lock)) return;
  ScopeLockProfiler profile(LOCK_PROFILE_READ);
  os_rwlock_acquire_read_lock(lock);
}

inline void os_rwlock_lock_write_profiled(os_rwlock_t &lock)
{
  ScopeLockProfiler profile(LOCK_PROFILE_WRITE);
  os_rwlock_acquire_write_lock(lock);
}

// Stops in the debugger on a programming error; kills the process without one.
inline void os_rwlock_debug_break()
{
  __asm__ volatile("int3");
}

class OSReadWriteLock
{
public:
  OSReadWriteLock() { os_rwlock_init(lock); }
  ~OSReadWriteLock() { os_rwlock_destroy(lock); }
  OSReadWriteLock(const OSReadWriteLock &) = delete;
  OSReadWriteLock &operator=(const OSReadWriteLock &) = delete;

  void lockRead() { os_rwlock_lock_read_profiled(lock); }
  void unlockRead() { os_rwlock_release_read_lock(lock); }
  void lockWrite() { os_rwlock_lock_write_profiled(lock); }
  void unlockWrite() { os_rwlock_release_write_lock(lock); }

private:
  os_rwlock_t lock;
};

// The owner may take the exclusive side again; it must not ask for a shared hold while it has it. A waiting writer
// keeps new shared holds out, so no thread may take a second shared hold.
class OSReentrantReadWriteLock
{
public:
  OSReentrantReadWriteLock() { os_rwlock_init_writer_first(lock); }
  ~OSReentrantReadWriteLock() { os_rwlock_destroy(lock); }
  OSReentrantReadWriteLock(const OSReentrantReadWriteLock &) = delete;
  OSReentrantReadWriteLock &operator=(const OSReentrantReadWriteLock &) = delete;

  void lockRead() { os_rwlock_lock_read_profiled(lock); }
  void unlockRead() { os_rwlock_release_read_lock(lock); }

  void lockWrite()
  {
    const int64_t self = get_current_thread_id();
    if (owner.load(std::memory_order_relaxed) != self)
    {
      os_rwlock_lock_write_profiled(lock);
      if (self == 0) os_rwlock_debug_break();
      owner.store(self, std::memory_order_relaxed);
    }
    writeCount++;
  }

  void unlockWrite()
  {
    if (owner.load(std::memory_order_relaxed) != get_current_thread_id() || writeCount < 1) os_rwlock_debug_break();
    if (--writeCount == 0)
    {
      owner.store(0, std::memory_order_relaxed);
      os_rwlock_release_write_lock(lock);
    }
  }

private:
  os_rwlock_t lock;
  // Read by other threads only to learn that they are not the owner.
  std::atomic<int64_t> owner = 0;
  int32_t writeCount = 0;
};
