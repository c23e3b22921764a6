// ZeSystem: sleeping and the monotonic tick count.
#include <zenmo2/zeSystem.h>

#include <cerrno>
#include <time.h>

// Sleeps through signal interruptions by continuing with the time left, and reads the monotonic
// clock as 32-bit milliseconds that wrap after about 49.7 days.
void ZeSystem::sleep(unsigned ms)
{
  timespec left = {time_t(ms / 1000), long(ms % 1000) * 1000000L};
  if (ms == 0) left.tv_nsec = 30000;
  while (nanosleep(&left, &left) != 0 && errno == EINTR)
  {
  }
}

uint32_t ZeSystem::tickCount()
{
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint32_t(uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u);
}
