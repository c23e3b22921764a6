// The empty profiler: every call does nothing or answers its constant.
#include <perfMon/kor_profiler.h>

uint32_t profiler_ticks_to_us = 1;
int64_t profiler_ticks_frequency = 1;

namespace ko_profiler
{
uint32_t active_mode = 0;

uint32_t add_description(const char *, int, uint32_t, const char *, uint32_t)
{
  return 0;
}
uint32_t add_copy_description(const char *, int, uint32_t, const char *, uint32_t)
{
  return 0;
}
uint32_t add_thread_description(const char *, int, const char *, uint32_t)
{
  return 0;
}
uint32_t register_thread(uint32_t)
{
  return 2;
}
void unregister_thread() {}
EventData *start_event(uint32_t, ThreadStorage *&)
{
  return nullptr;
}
void end_event(EventData &, ThreadStorage &) {}
void create_leaf_event_raw(uint32_t, uint64_t, uint64_t) {}
void add_short_string_tag(uint32_t, const char *) {}
} // namespace ko_profiler
