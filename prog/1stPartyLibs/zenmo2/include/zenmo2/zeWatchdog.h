// ZeWatchdog: a thread that ends the process when its owner stops pinging it within the time-out.
#pragma once

#include <zenmo2/zeBetterThread.h>
#include <zenmo2/zeEvent.h>

#include <atomic>
#include <cstdint>

// The owner starts it with start(), pings it by setting pingEvent, pauses it by resetting enabledEvent and
// resumes it by setting enabledEvent again (after a ping, so that the pause is not counted). When it fires
// it calls terminateHook and exits with status 100, or without one calls fallbackHook and ends in a trap.
class ZeWatchdog : public ZeBetterThread
{
public:
  typedef void (*Hook)();

  explicit ZeWatchdog(unsigned seconds);
  ~ZeWatchdog() override;

  void action() override;

  std::atomic<uint32_t> timeoutMs; // may be changed while the watchdog runs
  ZeEvent expiredEvent;
  ZeEvent enabledEvent;
  uint32_t lastPingMs; // the watchdog thread's own
  ZeEvent pingEvent;
  std::atomic<Hook> terminateHook{nullptr};
  std::atomic<Hook> fallbackHook{nullptr};
};
