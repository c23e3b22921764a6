// Floating-point exceptions: unmasked on x87 operations when enabled, all five masked otherwise.
#include <osApiWrappers/kor_fpuExceptions.h>

#include <atomic>
#include <cfenv>
#include <cstdint>

static std::atomic<bool> g_should_throw_float_exceptions = false;

// x87 control word mask bits of the invalid-operation, divide-by-zero and overflow exceptions.
static constexpr uint16_t X87_TRAPPED_MASKS = 0x01 | 0x04 | 0x08;

void update_float_exceptions_this_thread(bool enable)
{
  if (!enable)
  {
    fedisableexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INEXACT);
    return;
  }
  fesetenv(FE_DFL_ENV);
  uint16_t cw;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  cw &= uint16_t(~X87_TRAPPED_MASKS);
  __asm__ volatile("fldcw %0" : : "m"(cw));
}

void enable_float_exceptions(bool enable)
{
  g_should_throw_float_exceptions = enable;
  update_float_exceptions_this_thread(enable);
}

void update_float_exceptions()
{
  update_float_exceptions_this_thread(g_should_throw_float_exceptions);
}
bool is_float_exceptions_enabled()
{
  return g_should_throw_float_exceptions;
}
