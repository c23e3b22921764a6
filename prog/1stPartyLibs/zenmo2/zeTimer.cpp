// ZeTimer: a POSIX timer notifying on a system thread, guarded by a registry of live timers.
//
// The notification carries a key rather than the object's address. An expiry looks the key up under the
// registry lock and fires the timer while holding it; stop() removes the key under the same lock, so after
// stop() or destruction no notification, however late, can reach the object.
#include <zenmo2/zeTimer.h>

#include "zeMonotonic.h"

#include <mutex>
#include <unordered_map>

namespace
{
struct Registry
{
  std::mutex lock;
  std::unordered_map<uint64_t, ZeTimer *> timers;
  uint64_t lastKey = 0;
};

// Never destroyed, so timers that outlive static destruction still find it.
Registry &registry()
{
  static Registry *r = new Registry;
  return *r;
}
} // namespace

ZeTimer::ZeTimer()
{
  ze_init_monotonic_cond(cond);
  pthread_mutex_init(&mutex, nullptr);
}

ZeTimer::~ZeTimer()
{
  stop();
  pthread_cond_destroy(&cond);
  pthread_mutex_destroy(&mutex);
}

bool ZeTimer::start(unsigned ms)
{
  periodMs = ms;
  if (!key)
  {
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    key = ++r.lastKey;
    r.timers[key] = this;
  }
  if (!hasTimer)
  {
    sigevent ev = {};
    ev.sigev_notify = SIGEV_THREAD;
    ev.sigev_notify_function = &ZeTimer::timerProcLinux;
    ev.sigev_value.sival_ptr = reinterpret_cast<void *>(uintptr_t(key));
    if (timer_create(CLOCK_MONOTONIC, &ev, &timerId) != 0) return false;
    hasTimer = true;
  }
  return arm();
}

bool ZeTimer::arm()
{
  itimerspec spec = {};
  spec.it_value.tv_sec = time_t(periodMs / 1000);
  spec.it_value.tv_nsec = long(periodMs % 1000) * 1000000L;
  spec.it_interval = spec.it_value;
  return timer_settime(timerId, 0, &spec, nullptr) == 0;
}

bool ZeTimer::reset()
{
  return hasTimer && arm();
}

void ZeTimer::stop()
{
  if (key)
  {
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.timers.erase(key);
    key = 0;
  }
  if (hasTimer)
  {
    timer_delete(timerId);
    hasTimer = false;
  }
}

void ZeTimer::timerProcLinux(sigval value)
{
  uint64_t k = uint64_t(reinterpret_cast<uintptr_t>(value.sival_ptr));
  Registry &r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.timers.find(k);
  if (it != r.timers.end()) it->second->fire();
}

void ZeTimer::fire()
{
  pthread_mutex_lock(&mutex);
  fired = true;
  expiries++;
  pthread_cond_signal(&cond);
  pthread_mutex_unlock(&mutex);
}

bool ZeTimer::check() const
{
  pthread_mutex_lock(&mutex);
  bool result = fired;
  fired = false;
  pthread_mutex_unlock(&mutex);
  return result;
}

bool ZeTimer::wait(int ms) const
{
  pthread_mutex_lock(&mutex);
  uint64_t seen = expiries;
  if (ms < 0)
  {
    while (expiries == seen) pthread_cond_wait(&cond, &mutex);
  }
  else
  {
    timespec deadline = ze_deadline_after_ms(ms);
    while (expiries == seen && pthread_cond_timedwait(&cond, &mutex, &deadline) == 0)
    {
    }
  }
  bool result = expiries != seen;
  pthread_mutex_unlock(&mutex);
  return result;
}
