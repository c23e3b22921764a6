// The start-up hooks of the entry point and the engine's random seed.
#include <startup/kor_initHooks.h>

#include "startupInternal.h"

#include <debug/kor_quit.h>
#include <math/kor_mathBase.h>
#include <osApiWrappers/kor_direct.h>
#include <osApiWrappers/kor_platform.h>
#include <osApiWrappers/kor_threadId.h>
#include <perfMon/kor_profiler.h>
#include <perfMon/kor_time.h>

#include <time.h>

namespace korvo_random
{
// Runs the kernel and core start-up steps and holds the random seed, which is 0 until the core
// step sets it.
uint32_t g_rnd_seed = 0;
} // namespace korvo_random

uint32_t mix_rnd_seed(uint32_t x)
{
  // Unsigned arithmetic wraps modulo 2^32, so the result depends on x alone.
  x *= 0x68E31DA4u;
  x ^= x >> 8;
  x -= 0x4AD685B3u;
  x ^= x << 8;
  x *= 0x1B56C4E9u;
  x ^= x >> 8;
  return x;
}

void apply_hinstance(void *instance, void *)
{
  win32_set_instance(instance);
}

void default_crt_init_kernel_lib()
{
  init_profile_timer();
  init_quit_crit_sec();
  check_cpuid();
  kd_init_local_conv();
  init_main_thread_id();
}

void default_crt_init_core_lib()
{
  // The nanosecond counter lets starts within the same second get different seeds.
  korvo_random::g_rnd_seed = mix_rnd_seed(uint32_t(time(nullptr)) + uint32_t(ref_time_ticks()));
  init_math();
}
