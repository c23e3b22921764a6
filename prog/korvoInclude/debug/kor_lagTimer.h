// Reports of work that takes too long: a scope timer, and a watchdog thread for a marked stretch of work.
#pragma once

#include <osApiWrappers/kor_events.h>
#include <osApiWrappers/kor_threads.h>

#include <atomic>

// Logs with the tag "LAG " when the scope lasted at least `limit_ms`.
class ScopedLagTimer
{
public:
  ScopedLagTimer(const char *label, int limit_ms);
  ~ScopedLagTimer();
  ScopedLagTimer(const ScopedLagTimer &) = delete;
  ScopedLagTimer &operator=(const ScopedLagTimer &) = delete;

private:
  int limitMs;
  int startMs;
  const char *label;
};

// Watches one stretch of work at a time, between begin and end; a stretch past its deadline is logged once.
class LagTestThread : public KoThread
{
public:
  LagTestThread();
  ~LagTestThread() override;

  // Marks the start of a stretch that must end within `timeout_ms`, and starts the thread when it is not running.
  // With `dump_stacks` a time-out also logs every thread's call stack.
  void begin(int timeout_ms, bool dump_stacks);
  // Marks the end; with `log`, logs the stretch's length when it was longer than 1 ms.
  void end(bool log);

  void execute() override;

private:
  std::atomic<int> beginMs;
  std::atomic<int> deadlineMs;
  std::atomic<bool> dumpStacks;
  os_event_t wake;
};

// Made during static initialisation; nothing starts it until begin is called.
extern LagTestThread lag_test;
