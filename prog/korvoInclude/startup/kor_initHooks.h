// Start-up hooks of the entry point, the CPU description, the engine's random seed and the message-box reporter.
#pragma once

#include <cstdint>

// The CPU description: "<brand> label mark", e.g. "<Intel(R) Core(TM) i7 CPU> SSE42 popcnt"; empty until
// check_cpuid.
extern char kgs_cpu_name[128];

namespace korvo_random
{
// The engine random generator's seed, set by default_crt_init_core_lib.
extern uint32_t g_rnd_seed;
} // namespace korvo_random

// Stores the program instance handle; `other` is ignored.
void apply_hinstance(void *instance, void *other);
// Before the base paths and the log: the profile timer, the quit lock, the CPU description, the case tables and the
// main thread's id.
void default_crt_init_kernel_lib();
// Last before the program's own code: seeds the random generator from the clocks, then sets up the math library.
void default_crt_init_core_lib();
// Writes the CPU description into kgs_cpu_name; never fails.
void check_cpuid();

// A kgs_report_fatal_error that shows the message and the start of the call stack in a modal box; nothing in quiet
// mode.
void messagebox_report_fatal_error(const char *caption, const char *message, const char *call_stack);
