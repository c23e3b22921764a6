// ZeEvent: a flag under a mutex with a condition on the monotonic clock, and the polling multi-wait.
#include <zenmo2/zeEvent.h>
#include <zenmo2/zeSystem.h>

#include "zeMonotonic.h"

#include <cstdint>

// Lets threads wait for a flag that stays set until it is reset, so one set releases every waiter
// and later waits return at once. Flag reads and writes happen under the mutex; the multi-wait
// instead polls each event in turn.
ZeEvent::ZeEvent()
{
  ze_init_monotonic_cond(cond);
  pthread_mutex_init(&mutex, nullptr);
}

ZeEvent::~ZeEvent()
{
  pthread_cond_destroy(&cond);
  pthread_mutex_destroy(&mutex);
}

bool ZeEvent::check() const
{
  pthread_mutex_lock(&mutex);
  bool result = flag;
  pthread_mutex_unlock(&mutex);
  return result;
}

bool ZeEvent::wait(int ms) const
{
  pthread_mutex_lock(&mutex);
  if (ms < 0)
  {
    while (!flag) pthread_cond_wait(&cond, &mutex);
  }
  else if (!flag)
  {
    // The deadline is fixed once, so spurious wakeups don't lengthen the wait.
    timespec deadline = ze_deadline_after_ms(ms);
    while (!flag && pthread_cond_timedwait(&cond, &mutex, &deadline) == 0)
    {
    }
  }
  // Read again after the loop, so a set that coincides with the timeout still counts.
  bool result = flag;
  pthread_mutex_unlock(&mutex);
  return result;
}

void ZeEvent::set()
{
  pthread_mutex_lock(&mutex);
  flag = true;
  pthread_cond_broadcast(&cond);
  pthread_mutex_unlock(&mutex);
}

void ZeEvent::reset()
{
  pthread_mutex_lock(&mutex);
  flag = false;
  pthread_mutex_unlock(&mutex);
}

int ZeEvent::waitMultiple(const ZeEvent *const *events, int count, int ms)
{
  if (!events || count <= 0) return -1;
  uint32_t limit = ms < 0 ? 0x7FFFFFFFu : uint32_t(ms);
  uint32_t start = ZeSystem::tickCount();
  for (;;)
  {
    // Checking before the time test means ms = 0 still tests each event once; the lowest set index
    // wins.
    for (int i = 0; i < count; i++)
      if (events[i]->check()) return i;
    if (ZeSystem::ticksElapsed(start, ZeSystem::tickCount()) >= limit) return -1;
    ZeSystem::sleep(50);
  }
}

int ZeEvent::waitMultiple(const ZeEvent &first, const ZeEvent &second, int ms)
{
  const ZeEvent *events[] = {&first, &second};
  return waitMultiple(events, 2, ms);
}
