// Defaults of the kernel's process-wide hooks and switches.
#include <debug/kor_kernelHooks.h>

// Gives the hook pointers callable defaults, so they start non-null: the two getters answer null
// and the leak handler does nothing.
DataBlock *default_get_settings()
{
  return nullptr;
}
DataBlock *default_get_game_params()
{
  return nullptr;
}
static void ignore_memory_leak() {}

DataBlock *(*kgs_get_settings)() = &default_get_settings;
DataBlock *(*kgs_get_game_params)() = &default_get_game_params;
void (*kgs_on_memory_leak_detected_handler)() = &ignore_memory_leak;
bool kgs_app_active = true;
bool kgs_execute_quiet = false;
