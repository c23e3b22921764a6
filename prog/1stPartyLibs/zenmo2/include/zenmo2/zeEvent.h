// A manual-reset event: once set it stays set, waking every waiter, until reset.
#pragma once

#include <pthread.h>

class ZeEvent
{
public:
  ZeEvent();
  ~ZeEvent();
  ZeEvent(const ZeEvent &) = delete;
  ZeEvent &operator=(const ZeEvent &) = delete;

  // The flag, without waiting or clearing it.
  bool check() const;
  // Waits for the flag at most `ms` milliseconds (negative: without limit); returns the flag.
  bool wait(int ms) const;
  void set();
  void reset();

  // Polls the events every 50 ms; the index of the first set one, or -1 after `ms` (negative: without limit).
  static int waitMultiple(const ZeEvent *const *events, int count, int ms);
  static int waitMultiple(const ZeEvent &first, const ZeEvent &second, int ms);

private:
  mutable pthread_cond_t cond;
  mutable pthread_mutex_t mutex;
  bool flag = false;
};
