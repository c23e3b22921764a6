// The scoped lag timer and the lag watchdog thread.
#include <debug/kor_lagTimer.h>

#include <debug/kor_log.h>
#include <osApiWrappers/kor_stackHlp.h>
#include <perfMon/kor_time.h>

ScopedLagTimer::ScopedLagTimer(const char *label, int limit_ms)
    : limitMs(limit_ms), startMs(get_time_msec()), label(label)
{
}

ScopedLagTimer::~ScopedLagTimer()
{
  const int passed = time_msec_elapsed(get_time_msec(), startMs);
  if (passed >= limitMs) logmessage(KOR_LOG_TAG('L', 'A', 'G', ' '), "WARNING: %s lag timeout %dms", label, passed);
}

LagTestThread lag_test;

LagTestThread::LagTestThread()
    : KoThread("LagTestThread", 65536, 0, ~uint64_t(0)), beginMs(-1), deadlineMs(-1), dumpStacks(false)
{
  os_event_create(&wake, "lag_test");
}

LagTestThread::~LagTestThread()
{
  // The body waits on `wake`: stop it before the event goes away.
  terminate(true, -1, &wake);
  os_event_destroy(&wake);
}

void LagTestThread::begin(int timeout_ms, bool dump_stacks)
{
  dumpStacks = dump_stacks;
  const int now = get_time_msec();
  beginMs = now;
  deadlineMs = time_msec_add(now, timeout_ms);
  start();
  os_event_set(&wake);
}

void LagTestThread::end(bool log)
{
  const int since = beginMs;
  deadlineMs = -1;
  beginMs = -1;
  if (!log || since == -1) return;
  const int passed = time_msec_elapsed(get_time_msec(), since);
  if (passed > 1) logmessage(LOGLEVEL_DEBUG, "Lag: %dms", passed);
}

// Sleeps until the deadline or the next begin or end, instead of spinning, and reports a passed deadline once.
void LagTestThread::execute()
{
  while (!terminating)
  {
    const int since = beginMs, deadline = deadlineMs;
    if (deadline <= 0)
    {
      os_event_wait(&wake, 0);
      continue;
    }
    const int now = get_time_msec();
    const int left = time_msec_elapsed(deadline, now);
    if (left > 0)
    {
      os_event_wait(&wake, unsigned(left));
      continue;
    }
    if (dumpStacks) dump_all_thread_callstacks();
    logmessage(LOGLEVEL_DEBUG, "Lag TIMEOUT: %dms", time_msec_elapsed(get_time_msec(), since));
    int seen = deadline;
    deadlineMs.compare_exchange_strong(seen, -1); // a begin meanwhile keeps its own deadline
  }
}
