// The work-cycle interface. It is empty in this system: nothing runs and the cycle time is 0.
#pragma once

namespace workcycle_internal
{
void idle_loop();
void set_title(const char *title, bool utf8);
void set_title_tooltip(const char *title, const char *tooltip, bool utf8);
// Always null.
void *get_root_display();
} // namespace workcycle_internal

namespace workcycleperf
{
// Always 0.
float get_avg_cpu_only_cycle_time_usec();
void reset_summed_cpu_only_cycle_time();
} // namespace workcycleperf
