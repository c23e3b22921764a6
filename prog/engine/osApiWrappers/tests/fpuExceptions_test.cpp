// Floating-point exceptions: the x87 masks each setting leaves, and a real trap when enabled.
#include <osApiWrappers/kor_fpuExceptions.h>

#include <gtest/gtest.h>

#include <cfenv>
#include <csignal>
#include <cstdint>
#include <thread>

// Checks which floating-point exceptions are unmasked after the setting changes, that a new thread
// can take over the stored flag, and that an enabled division by zero really raises a signal. The
// helper stores the calling thread's x87 control word, where a set mask bit means the exception
// does not trap. The fixture's teardown restores the default environment, because unmasked
// exceptions would carry over into later tests on the same thread.
static uint16_t x87_control_word()
{
  uint16_t cw;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  return cw;
}

class FloatExceptions : public testing::Test
{
protected:
  void TearDown() override
  {
    enable_float_exceptions(false);
    fesetenv(FE_DFL_ENV);
  }
};

TEST_F(FloatExceptions, EnablingUnmasksInvalidDivideAndOverflow)
{
  enable_float_exceptions(true);
  EXPECT_TRUE(is_float_exceptions_enabled());
  // 0x3D selects invalid (0x01), zero divide (0x04), overflow (0x08), underflow (0x10) and inexact
  // (0x20), leaving out denormal (0x02). With the first three unmasked, 0x30 remains.
  EXPECT_EQ(x87_control_word() & 0x3D, 0x30); // underflow and inexact stay masked

  enable_float_exceptions(false);
  EXPECT_FALSE(is_float_exceptions_enabled());
  EXPECT_EQ(x87_control_word() & 0x3D, 0x3D);
  EXPECT_EQ(fegetexcept(), 0);
}

TEST_F(FloatExceptions, NewThreadsApplyTheStoredFlag)
{
  enable_float_exceptions(true);
  uint16_t cw = 0;
  std::thread(
      [&]
      {
        update_float_exceptions();
        cw = x87_control_word();
        update_float_exceptions_this_thread(false);
      })
      .join();
  // 0x0D is 0x01 + 0x04 + 0x08, the three masks that must be clear.
  EXPECT_EQ(cw & 0x0D, 0);

  update_float_exceptions_this_thread(false);
  EXPECT_TRUE(is_float_exceptions_enabled()); // the stored flag is untouched
}

TEST_F(FloatExceptions, EnabledDivisionByZeroTraps)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Only the handler exits with 42; reaching the end gives 0. On x86-64 Linux long double uses the
  // x87 unit, and volatile keeps the division at run time.
  EXPECT_EXIT(
      {
        signal(SIGFPE, [](int) { _exit(42); });
        enable_float_exceptions(true);
        volatile long double one = 1;
        volatile long double zero = 0;
        volatile long double r = one / zero;
        (void)r;
        _exit(0);
      },
      testing::ExitedWithCode(42), "");
}
