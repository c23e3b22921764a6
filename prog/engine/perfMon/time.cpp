// Clocks, local time and sleeping over clock_gettime, localtime_r and nanosleep.
#include <perfMon/kor_time.h>

#include <perfMon/kor_profiler.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <sched.h>
#include <unistd.h>
#include <x86intrin.h>

// Elapsed times come from the monotonic clock, and local dates from the realtime one.
// measure_cpu_freq() reads both once as a shared base, which get_time_msec() and
// time_msec_to_localtime() count from, so it must run before them. Sleeps resume after signals,
// and sleep_msec() can report itself to the profiler.
static constexpr int64_t NSEC_PER_SEC = 1000000000;

static int64_t startup_ref_time = 0;
static int64_t startup_localtime_ticks = 0;
static std::once_flag measured;

static int64_t clock_nsec(clockid_t id)
{
  timespec ts;
  clock_gettime(id, &ts);
  return int64_t(ts.tv_sec) * NSEC_PER_SEC + ts.tv_nsec;
}

void measure_cpu_freq(const void *)
{
  std::call_once(measured,
                 []
                 {
                   startup_ref_time = clock_nsec(CLOCK_MONOTONIC);
                   int64_t now = clock_nsec(CLOCK_REALTIME);
                   // The offset of this very moment, daylight saving included.
                   time_t secs = time_t(now / NSEC_PER_SEC);
                   tm local;
                   // tm_gmtoff is in seconds east of UTC, so UTC-4 gives -14400. If the conversion
                   // fails, the base stays in UTC.
                   int64_t offset = localtime_r(&secs, &local) ? local.tm_gmtoff : 0;
                   startup_localtime_ticks = now + offset * NSEC_PER_SEC;
                 });
}

int64_t ref_time_ticks()
{
  return clock_nsec(CLOCK_MONOTONIC);
}

int64_t get_time_nsec(int64_t ref)
{
  return ref_time_ticks() - ref;
}

int get_time_usec(int64_t ref)
{
  return int((ref_time_ticks() - ref) / 1000);
}

int get_time_msec()
{
  // An int holds about 24.8 days of milliseconds, so compare results with the wrap-aware time_msec
  // helpers.
  return int((ref_time_ticks() - startup_ref_time) / 1000000);
}

int64_t time_msec_to_localtime(int64_t msec)
{
  return msec + startup_localtime_ticks / 1000000;
}

int get_local_time(KorvoDateTime *dt)
{
  time_t now = time(nullptr);
  tm local;
  if (!dt || now == time_t(-1) || !localtime_r(&now, &local)) return errno ? errno : -1;
  dt->year = uint16_t(local.tm_year + 1900);
  dt->month = uint16_t(local.tm_mon + 1);
  dt->day = uint16_t(local.tm_mday);
  dt->hour = uint16_t(local.tm_hour);
  dt->minute = uint16_t(local.tm_min);
  dt->second = uint16_t(local.tm_sec);
  dt->microsecond = 0;
  return 0;
}

int get_timezone_minutes(int64_t &)
{
  return 0;
}

int get_process_uid()
{
  return int(getpid());
}

void sleep_usec(uint64_t usec)
{
  if (!usec)
  {
    sched_yield();
    return;
  }
  // nanosleep rejects a nanosecond part of a full second or more, hence the split: 1500000 becomes
  // 1 s and 500000000 ns.
  timespec left = {time_t(usec / 1000000), long(usec % 1000000) * 1000};
  // An interrupted call stores the unslept time in `left`, so the retry waits only for the rest;
  // other errors end the loop.
  while (nanosleep(&left, &left) != 0 && errno == EINTR)
    ;
}

void sleep_msec(int msec)
{
  uint64_t start = __rdtsc();
  if (msec <= 0)
    sched_yield();
  else
    sleep_usec(uint64_t(msec) * 1000);
  uint64_t end = __rdtsc();
  if ((ko_profiler::active_mode & 2) && end - start > profiler_ticks_to_us)
    ko_profiler::create_leaf_event_raw(9, start, end);
}

void terminate_process(int code)
{
  // Skips atexit handlers and stdio flushing, so buffered output is lost.
  _exit(code);
}
