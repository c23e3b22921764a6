// Demo mode's idle timer.
#include <debug/kor_demoMode.h>
#include <debug/kor_log.h>
#include <perfMon/kor_time.h>

// Time is only polled here: forcing the mode starts the clock, a reset moves its start to now, and
// the check compares the clock with start plus timeout.
static bool demo_mode = false;
static int demo_idle_timeout_ms = 0;
static int demo_idle_start_ms = 0;

void korvo_force_demo_mode(bool demo, int idle_timeout_ms)
{
  measure_cpu_freq();
  demo_mode = demo;
  demo_idle_timeout_ms = idle_timeout_ms;
  demo_idle_start_ms = get_time_msec();
  logmessage(LOGLEVEL_DEBUG, "force %s mode, timeout=%d ms, idleStartT=%d", demo ? "DEMO" : "normal", idle_timeout_ms,
             demo_idle_start_ms);
}

bool korvo_is_demo_mode()
{
  return demo_mode;
}
void korvo_demo_reset_idle_timer()
{
  demo_idle_start_ms = get_time_msec();
}

bool korvo_demo_check_idle_timeout()
{
  // A timeout of 0 switches the check off; start 5000 with timeout 3000 gives true from 8000 on.
  return demo_mode && demo_idle_timeout_ms != 0 && get_time_msec() >= demo_idle_start_ms + demo_idle_timeout_ms;
}

void korvo_demo_idle_timer_set_IS(bool) {}
void korvo_demo_final_quit(const char *) {}
