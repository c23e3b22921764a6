// The job system's seam for tests: how a worker waits for its wake event.
#pragma once

#include <osApiWrappers/kor_events.h>

namespace cpujobs_internal
{
// os_event_wait by default; a test puts a clock of its own behind the idle time-out. Non-zero means timed out.
extern int (*wait_wake_event)(os_event_t *wake, unsigned timeout_ms);
} // namespace cpujobs_internal
