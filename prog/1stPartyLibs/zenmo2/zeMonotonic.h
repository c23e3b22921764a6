// Condition variables and deadlines on the monotonic clock, shared by events and timers.
#pragma once

#include <pthread.h>
#include <time.h>

// Initialises a condition variable whose timed waits run on the monotonic clock.
void ze_init_monotonic_cond(pthread_cond_t &cond);
// The monotonic time `ms` milliseconds from now, as a valid absolute time.
timespec ze_deadline_after_ms(int ms);
