// Critical sections: recursive mutexes that live in storage the caller owns.
#pragma once

#include <pthread.h>

// Storage for one critical section; the engine never allocates it.
struct alignas(alignof(pthread_mutex_t)) CritSecStorage
{
  unsigned char raw[sizeof(pthread_mutex_t)];
};

void create_critical_section(void *cc, const char *name = nullptr);
void destroy_critical_section(void *cc);
void enter_critical_section(void *cc, const char *name = nullptr);
int enter_critical_section_raw(void *cc);
void leave_critical_section(void *cc);
bool try_enter_critical_section(void *cc);
int full_leave_critical_section(void *cc);
void multi_enter_critical_section(void *cc, int enter_cnt);

class WinCritSec
{
public:
  WinCritSec() { create_critical_section(&storage, nullptr); }
  ~WinCritSec() { destroy_critical_section(&storage); }
  WinCritSec(const WinCritSec &) = delete;
  WinCritSec &operator=(const WinCritSec &) = delete;

  void lock() { enter_critical_section(&storage, nullptr); }
  void unlock() { leave_critical_section(&storage); }
  bool tryLock() { return try_enter_critical_section(&storage); }
  void *handle() { return &storage; }

private:
  CritSecStorage storage;
};

// Holds a critical section for the scope.
class WinAutoLock
{
public:
  explicit WinAutoLock(WinCritSec &cs) : cs(cs) { cs.lock(); }
  ~WinAutoLock() { cs.unlock(); }
  WinAutoLock(const WinAutoLock &) = delete;
  WinAutoLock &operator=(const WinAutoLock &) = delete;

private:
  WinCritSec &cs;
};
