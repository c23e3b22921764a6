// Clocks, local time and sleeping, checked against clock_gettime, time and localtime_r.
#include <perfMon/kor_profiler.h>
#include <perfMon/kor_time.h>

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace
{
// Reads the system clock directly, so the expected values do not pass through the functions under
// test.
int64_t clock_ns(clockid_t id)
{
  timespec ts;
  clock_gettime(id, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Takes the time base under a zone that keeps daylight saving all year (UTC-5, and UTC-4 in summer time),
// bracketed by monotonic readings.
struct TimeBase : testing::Environment
{
  // The base is taken somewhere between these two readings; its exact value is not visible here,
  // so tests work with the bounds.
  static inline int64_t before = 0, after = 0;
  void SetUp() override
  {
    // Summer time starts on day 0 at 00:00 and ends on day 365 at 25:00, which is 00:00 standard
    // time on 1 January, so no gap is left. The zone must be set before measure_cpu_freq(), which
    // reads the offset once.
    setenv("TZ", "EST5EDT,0/0,J365/25", 1);
    tzset();
    before = clock_ns(CLOCK_MONOTONIC);
    measure_cpu_freq(nullptr);
    after = clock_ns(CLOCK_MONOTONIC);
    measure_cpu_freq(nullptr); // later calls keep the base
  }
};
// The initialiser registers the environment before main runs; gtest then owns the object and calls
// SetUp() ahead of the first test.
[[maybe_unused]] const auto *time_base = testing::AddGlobalTestEnvironment(new TimeBase);

// Runs `body` while SIGALRM arrives every 20 ms through a handler without SA_RESTART; returns the signal count.
template <typename F> int with_alarms(F body)
{
  // Static because the handler must be a lambda without captures to convert to a plain function
  // pointer. Being shared between calls, it is reset on each one.
  static volatile sig_atomic_t alarms;
  alarms = 0;
  struct sigaction sa = {}, old;
  sa.sa_handler = [](int) { alarms = alarms + 1; };
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGALRM, &sa, &old);
  itimerval timer = {{0, 20000}, {0, 20000}}, off = {};
  setitimer(ITIMER_REAL, &timer, nullptr);
  body();
  // The timer stops before the old handler returns: a late SIGALRM under the default action would
  // end the process.
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  return alarms;
}
} // namespace

TEST(Time, ReferenceTicksAreMonotonicNanoseconds)
{
  // A reading taken between two others of the same clock must lie between them, which checks both
  // the clock source and the nanosecond unit.
  int64_t a = clock_ns(CLOCK_MONOTONIC);
  int64_t t = ref_time_ticks();
  int64_t b = clock_ns(CLOCK_MONOTONIC);
  EXPECT_LE(a, t);
  EXPECT_LE(t, b);

  int64_t ref = ref_time_ticks();
  int64_t nsec = get_time_nsec(ref);
  EXPECT_GE(nsec, 0);
  EXPECT_LE(nsec, get_time_nsec(ref));
  int usec = get_time_usec(ref_time_ticks());
  EXPECT_GE(usec, 0);
  EXPECT_LT(usec, 1000000);
}

TEST(Time, MillisecondsSinceStartFollowTheMonotonicClock)
{
  for (int i = 0; i < 3; i++)
  {
    int64_t a = clock_ns(CLOCK_MONOTONIC);
    int msec = get_time_msec();
    int64_t b = clock_ns(CLOCK_MONOTONIC);
    // The base is no later than `after` and the reading no earlier than `a`, so a - after is the
    // least possible elapsed time; b - before is the greatest. With a base between 0 and 1 ms and
    // a reading between 10 and 11 ms, the result must be 9 to 11.
    EXPECT_GE(msec, (a - TimeBase::after) / 1000000);
    EXPECT_LE(msec, (b - TimeBase::before) / 1000000);
  }
  int first = get_time_msec();
  EXPECT_LE(first, get_time_msec());
}

TEST(Time, ConversionsAndConstants)
{
  EXPECT_EQ(ref_ticks_frequency(), 1000000000);
  EXPECT_EQ(rel_ref_time_ticks(100, 3), 3100);
  EXPECT_EQ(rel_ref_time_ticks(100, -3), -2900);
  // The product exceeds 32 bits, so the multiplication has to be done in 64.
  EXPECT_EQ(rel_ref_time_ticks(0, INT_MAX), int64_t(INT_MAX) * 1000);
  EXPECT_EQ(ref_time_delta_to_nsec(-77), -77);
  struct
  {
    // Division truncates toward zero: -1999 gives -1 and -999 gives 0, where rounding down would
    // give -2 and -1. The last case is 1099511627776 ns, beyond the 32-bit range.
    int64_t delta, usec;
  } cases[] = {{-1999, -1}, {-1000, -1}, {-999, 0}, {0, 0}, {999, 0}, {1999, 1}, {int64_t(1) << 40, 1099511627}};
  for (auto c : cases) EXPECT_EQ(ref_time_delta_to_usec(c.delta), c.usec) << c.delta;

  int64_t minutes = 1234;
  EXPECT_EQ(get_timezone_minutes(minutes), 0);
  // The argument keeps its value, so the 0 above is a return code and not a written result.
  EXPECT_EQ(minutes, 1234);
  EXPECT_EQ(get_process_uid(), int(getpid()));
}

TEST(Time, MillisecondArithmeticSurvivesTheWrap)
{
  int start = INT_MAX - 5;
  int deadline = time_msec_add(start, 10);
  // Five steps reach INT_MAX, the sixth lands on INT_MIN and the tenth on INT_MIN + 4.
  EXPECT_EQ(deadline, INT_MIN + 4);
  EXPECT_FALSE(time_msec_passed(start, deadline));
  // A plain comparison would call this passed, since INT_MAX is greater than the wrapped deadline.
  EXPECT_FALSE(time_msec_passed(INT_MAX, deadline));
  EXPECT_FALSE(time_msec_passed(INT_MIN + 3, deadline));
  // The deadline itself already counts as passed.
  EXPECT_TRUE(time_msec_passed(INT_MIN + 4, deadline));
  EXPECT_TRUE(time_msec_passed(INT_MIN + 100, deadline));
  EXPECT_EQ(time_msec_elapsed(INT_MIN + 4, start), 10);
  EXPECT_EQ(time_msec_elapsed(100, 250), -150);
  EXPECT_TRUE(time_msec_passed(get_time_msec(), time_msec_add(get_time_msec(), -1)));
}

TEST(Time, LocalTimeOfAProcessTimeIncludesDaylightSaving)
{
  // The zone of the time base is in summer time all year: local time is UTC - 4 h, not UTC - 5 h.
  int64_t real_ms = clock_ns(CLOCK_REALTIME) / 1000000;
  int64_t local_ms = time_msec_to_localtime(get_time_msec());
  // The expected difference is -14400000 ms. Using the standard offset would give -18000000, far
  // outside the one-second tolerance.
  EXPECT_NEAR(double(local_ms - real_ms), -4.0 * 3600 * 1000, 1000.0);
}

TEST(Time, LocalDateAndTimeMatchLocaltime)
{
  KorvoDateTime dt = {};
  tm expect = {};
  for (int tries = 0; tries < 5; tries++)
  {
    time_t t = time(nullptr);
    ASSERT_EQ(get_local_time(&dt), 0);
    // Both sides must describe the same second, so a try that crosses a boundary is repeated, up
    // to five times.
    if (time(nullptr) != t) continue; // a second boundary passed in between
    localtime_r(&t, &expect);
    break;
  }
  EXPECT_EQ(dt.year, expect.tm_year + 1900);
  EXPECT_EQ(dt.month, expect.tm_mon + 1);
  EXPECT_EQ(dt.day, expect.tm_mday);
  EXPECT_EQ(dt.hour, expect.tm_hour);
  EXPECT_EQ(dt.minute, expect.tm_min);
  EXPECT_EQ(dt.second, expect.tm_sec);
  EXPECT_EQ(dt.microsecond, 0u);
  EXPECT_GE(dt.month, 1);
  EXPECT_LE(dt.month, 12);
  EXPECT_NE(get_local_time(nullptr), 0);
}

TEST(Time, SleepLastsItsFullTimeThroughSignals)
{
  int64_t start = 0, end = 0;
  // About ten signals arrive during 200 ms. A sleep that gave up at the first one would last only
  // about 20 ms and fail the duration check.
  int alarms = with_alarms(
      [&]
      {
        start = clock_ns(CLOCK_MONOTONIC);
        sleep_usec(200000);
        end = clock_ns(CLOCK_MONOTONIC);
      });
  // Without at least one signal the duration check would prove nothing about interruption.
  EXPECT_GT(alarms, 0);
  EXPECT_GE(end - start, 200000000);

  alarms = with_alarms(
      [&]
      {
        start = clock_ns(CLOCK_MONOTONIC);
        sleep_msec(150);
        end = clock_ns(CLOCK_MONOTONIC);
      });
  EXPECT_GT(alarms, 0);
  EXPECT_GE(end - start, 150000000);
}

TEST(Time, ZeroOrNegativeSleepsOnlyYield)
{
  int64_t start = clock_ns(CLOCK_MONOTONIC);
  sleep_msec(0);
  // Converted to unsigned without a check, -5 would become an enormous sleep.
  sleep_msec(-5);
  sleep_usec(0);
  EXPECT_LT(clock_ns(CLOCK_MONOTONIC) - start, 1000000000);
}

TEST(TimeDeathTest, TerminateProcessSkipsExitHandlersAndFlushing)
{
  char path[] = "/tmp/kor_terminate_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The statement runs in a child process, so the parent survives to inspect the file. The empty
  // pattern requires that the exit handler wrote nothing to stderr.
  EXPECT_EXIT(
      {
        FILE *f = fopen(path, "w");
        fputs("buffered", f);
        atexit([] { fputs("exit handler ran", stderr); });
        terminate_process(7);
      },
      testing::ExitedWithCode(7), "^$");
  struct stat st;
  ASSERT_EQ(stat(path, &st), 0);
  // The text was still in the stdio buffer when the child ended, so the file opened for writing
  // stays empty.
  EXPECT_EQ(st.st_size, 0);
  unlink(path);
}

TEST(Profiler, IsEmpty)
{
  EXPECT_EQ(ko_profiler::active_mode, 0u);
  EXPECT_EQ(profiler_ticks_to_us, 1u);
  EXPECT_EQ(profiler_ticks_frequency, 1);
  EXPECT_EQ(ko_profiler::add_description("f", 1, 0, "name", 0), 0u);
  EXPECT_EQ(ko_profiler::add_copy_description("f", 1, 0, "name", 0), 0u);
  EXPECT_EQ(ko_profiler::add_thread_description("f", 1, "thread", 0), 0u);
  EXPECT_EQ(ko_profiler::register_thread(0), 2u);
  // Starts as null because start_event() takes it by reference and does not set it.
  ko_profiler::ThreadStorage *storage = nullptr;
  EXPECT_EQ(ko_profiler::start_event(1, storage), nullptr);
  ko_profiler::create_leaf_event_raw(9, 1, 2);
  ko_profiler::add_short_string_tag(1, "tag");
  ko_profiler::unregister_thread();
}
