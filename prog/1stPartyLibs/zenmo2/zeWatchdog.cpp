// ZeWatchdog: the loop that takes pings, tells a stalled process from a stalled watchdog, and fires.
#include <zenmo2/zeDebug.h>
#include <zenmo2/zeSystem.h>
#include <zenmo2/zeWatchdog.h>

#include <unistd.h>

namespace
{
// Past the time-out by more than this, the watchdog itself was held up (a stopped process, a sleeping
// machine, a clock jump): the time is not held against the owner.
const uint32_t MAX_OVERSHOOT_MS = 999;
const unsigned PASS_MS = 100;
} // namespace

ZeWatchdog::ZeWatchdog(unsigned seconds)
    : ZeBetterThread("Watchdog thread"), timeoutMs(seconds * 1000), lastPingMs(ZeSystem::tickCount())
{
  enabledEvent.set();
}

ZeWatchdog::~ZeWatchdog()
{
  stopEvent.set();
  doneEvent.wait(-1);
}

void ZeWatchdog::action()
{
  lastPingMs = ZeSystem::tickCount();
  uint32_t elapsed;
  for (;;)
  {
    if (stopEvent.check()) return;
    if (pingEvent.check())
    {
      lastPingMs = ZeSystem::tickCount();
      pingEvent.reset();
      ZeSystem::sleep(PASS_MS);
      enabledEvent.wait(PASS_MS);
      continue;
    }
    elapsed = ZeSystem::ticksElapsed(lastPingMs, ZeSystem::tickCount());
    uint32_t timeout = timeoutMs;
    if (elapsed <= timeout)
    {
      ZeSystem::sleep(PASS_MS);
      enabledEvent.wait(PASS_MS);
      continue;
    }
    if (pingEvent.check() || !enabledEvent.check())
    {
      enabledEvent.wait(PASS_MS);
      continue;
    }
    uint32_t overshoot = elapsed - timeout;
    if (overshoot > MAX_OVERSHOOT_MS)
    {
      ZeDebug::out("Unexpected time wrap in %u.%03u seconds detected", overshoot / 1000, overshoot % 1000);
      pingEvent.set();
      enabledEvent.wait(PASS_MS);
      continue;
    }
    break;
  }

  expiredEvent.set();
  ZeDebug::out("Watchdog hasn't been pinged for %u seconds (%u.%03u)", unsigned(timeoutMs) / 1000, elapsed / 1000,
               elapsed % 1000);
  if (Hook terminate = terminateHook)
  {
    ZeDebug::out("Process terminated");
    terminate();
    _exit(100);
  }
  if (Hook fallback = fallbackHook) fallback();
  __builtin_trap();
}
