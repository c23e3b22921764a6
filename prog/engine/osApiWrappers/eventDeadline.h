// The absolute deadline of a timed event wait.
#pragma once

#include <ctime>

inline timespec event_wait_deadline(timespec now, unsigned timeout_ms)
{
  timespec t;
  t.tv_sec = now.tv_sec + timeout_ms / 1000;
  t.tv_nsec = now.tv_nsec + long(timeout_ms % 1000) * 1000000;
  if (t.tv_nsec > 999999999)
  {
    t.tv_nsec -= 1000000000;
    t.tv_sec++;
  }
  return t;
}
