// Demo mode: an idle timer that tells when an unattended demo should end.
#pragma once

void korvo_force_demo_mode(bool demo, int idle_timeout_ms);
bool korvo_is_demo_mode();
void korvo_demo_reset_idle_timer();
// True in demo mode when the idle time-out (not 0) has passed since the last reset.
bool korvo_demo_check_idle_timeout();
void korvo_demo_idle_timer_set_IS(bool);
void korvo_demo_final_quit(const char *);
