// The SDK's recursive lock: the thread that holds it may take it again.
#pragma once

#include <pthread.h>

class ZeCriticalSection
{
public:
  ZeCriticalSection();
  ~ZeCriticalSection();
  ZeCriticalSection(const ZeCriticalSection &) = delete;
  ZeCriticalSection &operator=(const ZeCriticalSection &) = delete;

  // Blocks until the calling thread holds the lock; released after as many unlocks as locks.
  void lock() const;
  void unlock() const;

private:
  mutable pthread_mutex_t mutex;
};
