// Events on a POSIX mutex and a condition variable bound to the monotonic clock.
#include <osApiWrappers/kor_events.h>

#include "eventDeadline.h"

#include <debug/kor_assert.h>
#include <debug/kor_fatal.h>

#include <cerrno>

// Events made of a flag, signaled, guarded by a mutex, with a condition variable to sleep on.
// Setters raise the flag and wake one sleeper; both public waits go through event_wait, which
// sleeps until the flag is up or the deadline passes. Whether a wait lowers the flag depends on
// the wait function called, as the creation argument for it is ignored.
static constexpr unsigned POLL_ONLY = 0xFFFFFFFFu;
// The two special time-outs run opposite to Win32 habit: 0 waits without end and 0xFFFFFFFF only
// looks at the flag.
static constexpr unsigned NO_LIMIT = 0;

void os_event_create(os_event_t *e, const char *name, bool, bool initial_state)
{
  KOR_ASSERT(e);
  if (!e) return;
  int r = pthread_mutex_init(&e->mutex, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // event_wait computes its deadline from CLOCK_MONOTONIC, so the condition variable must measure
  // by the same clock; a change of wall time then neither shortens nor stretches a wait.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  if (r == 0)
  {
    r = pthread_cond_init(&e->cond, &attr);
    if (r != 0) pthread_mutex_destroy(&e->mutex);
  }
  pthread_condattr_destroy(&attr);
  e->signaled = initial_state ? 1 : 0;
  if (r != 0) KOR_FATAL("failed to create os event '%s' with error %d (0x%x)", name, r, r);
}

int os_event_destroy(os_event_t *e)
{
  if (!e) return -1;
  int rc = pthread_cond_destroy(&e->cond);
  int rm = pthread_mutex_destroy(&e->mutex);
  if (rm != 0) return -2;
  return rc != 0 ? -1 : 0;
}

int os_event_set(os_event_t *e)
{
  if (!e) return -1;
  if (int r = pthread_mutex_lock(&e->mutex)) return r;
  // Sets are not counted: two sets before a wait release one resetting wait.
  if (e->signaled) return pthread_mutex_unlock(&e->mutex);
  e->signaled = 1;
  pthread_mutex_unlock(&e->mutex);
  return pthread_cond_signal(&e->cond);
}

int os_event_set_strict(os_event_t *e)
{
  if (!e) return -1;
  if (int r = pthread_mutex_lock(&e->mutex)) return r;
  if (e->signaled)
  {
    pthread_mutex_unlock(&e->mutex);
    return 0;
  }
  e->signaled = 1;
  // Signalling before the unlock keeps a waiter from returning, and perhaps destroying the event,
  // until the signal has been sent.
  int r = pthread_cond_signal(&e->cond);
  pthread_mutex_unlock(&e->mutex);
  return r;
}

int os_event_reset(os_event_t *e)
{
  if (!e) return -1;
  if (int r = pthread_mutex_lock(&e->mutex)) return r;
  e->signaled = 0;
  return pthread_mutex_unlock(&e->mutex);
}

static int event_wait(os_event_t *e, unsigned timeout_ms, bool reset)
{
  if (!e) return -1;
  if (int r = pthread_mutex_lock(&e->mutex)) return r;
  if (e->signaled)
  {
    if (reset) e->signaled = 0;
    pthread_mutex_unlock(&e->mutex);
    return 0;
  }
  if (timeout_ms == POLL_ONLY)
  {
    pthread_mutex_unlock(&e->mutex);
    return ETIMEDOUT;
  }

  int r = 0;
  if (timeout_ms == NO_LIMIT)
  {
    while (!e->signaled && r == 0) r = pthread_cond_wait(&e->cond, &e->mutex);
  }
  else
  {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The deadline is fixed once, so a spurious wake-up does not restart the time-out. At 5.9 s
    // with 250 ms the nanoseconds reach 1150000000, which carries over to 6.15 s.
    const timespec deadline = event_wait_deadline(now, timeout_ms);
    while (!e->signaled && r == 0) r = pthread_cond_timedwait(&e->cond, &e->mutex, &deadline);
  }

  // If a set arrives just as the wait times out, r is ETIMEDOUT and the flag stays up for another
  // waiter.
  if (reset && r == 0) e->signaled = 0;
  // A set wakes one sleeper. Whoever leaves it set passes the wake on, so every thread asleep in a wait that
  // leaves the event set sees it, not only the first.
  if (e->signaled) pthread_cond_signal(&e->cond);
  pthread_mutex_unlock(&e->mutex);
  return r;
}

int os_event_wait(os_event_t *e, unsigned timeout_ms)
{
  return event_wait(e, timeout_ms, true);
}
int os_event_wait_noreset(os_event_t *e, unsigned timeout_ms)
{
  return event_wait(e, timeout_ms, false);
}
