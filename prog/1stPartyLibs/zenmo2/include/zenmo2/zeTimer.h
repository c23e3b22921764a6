// A periodic timer with a fired flag that a thread can test or wait on.
#pragma once

#include <cstdint>
#include <pthread.h>
#include <signal.h>
#include <time.h>

class ZeTimer
{
public:
  ZeTimer();
  ~ZeTimer();
  ZeTimer(const ZeTimer &) = delete;
  ZeTimer &operator=(const ZeTimer &) = delete;

  // Arms the timer to expire every `periodMs` (0 disarms it); false when the system timer can't be made or armed.
  bool start(unsigned periodMs);
  // Whether the timer expired since the last check; clears the fired flag.
  bool check() const;
  // Waits for the next expiry at most `ms` milliseconds (negative: without limit); true when one came.
  bool wait(int ms) const;
  // Deletes the system timer; once it returns no expiry touches this object.
  void stop();
  // Restarts the current period from now; false when the timer is not started.
  bool reset();

  // The expiry notification; `value` carries the timer's registration key.
  static void timerProcLinux(sigval value);

private:
  bool arm();
  void fire();

  uint64_t key = 0; // registration of a started timer, 0 when stopped
  unsigned periodMs = 0;
  mutable bool fired = false;
  uint64_t expiries = 0;
  mutable pthread_cond_t cond;
  mutable pthread_mutex_t mutex;
  timer_t timerId = {};
  bool hasTimer = false;
};
