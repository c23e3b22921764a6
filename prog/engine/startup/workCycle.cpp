// The empty work cycle.
#include <startup/kor_workCycle.h>

namespace workcycle_internal
{
void idle_loop() {}
void set_title(const char *, bool) {}
void set_title_tooltip(const char *, const char *, bool) {}
void *get_root_display()
{
  return nullptr;
}
} // namespace workcycle_internal

namespace workcycleperf
{
float get_avg_cpu_only_cycle_time_usec()
{
  return 0.f;
}
void reset_summed_cpu_only_cycle_time() {}
} // namespace workcycleperf
