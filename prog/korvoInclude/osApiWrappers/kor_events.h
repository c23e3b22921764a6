// Events: a flag under a mutex and a monotonic-clock condition variable, waited on with a time-out in milliseconds.
#pragma once

#include <pthread.h>
#include <cstdint>

// The caller owns the storage. `signaled` is 1 when set, 0 when reset, and is only touched under `mutex`.
struct os_event_t
{
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  int32_t signaled;
};

// Failing to create an event is fatal. The manual-reset flag is not used: the wait call picks the reset behaviour.
void os_event_create(os_event_t *e, const char *name = nullptr, bool manual_reset = false, bool initial_state = false);
// 0, or -1 when the condition variable and -2 when the mutex could not be destroyed.
int os_event_destroy(os_event_t *e);

// Sets the event and wakes a waiter after releasing the mutex.
int os_event_set(os_event_t *e);
// Sets the event and wakes a waiter while still holding the mutex.
int os_event_set_strict(os_event_t *e);
int os_event_reset(os_event_t *e);

// Time-outs in milliseconds: 0 waits without limit, 0xFFFFFFFF only polls.
// Results: 0 the event was set, 110 (ETIMEDOUT) it was not, -1 a null event, else the platform error.
// Consumes the set: the event is reset when the wait returns 0.
int os_event_wait(os_event_t *e, unsigned timeout_ms);
// Leaves the event set.
int os_event_wait_noreset(os_event_t *e, unsigned timeout_ms);
