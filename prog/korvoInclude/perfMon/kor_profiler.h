// The profiler interface. It is empty in this system: nothing is recorded and the mode stays 0.
#pragma once

#include <cstdint>

// Time-stamp-counter ticks per microsecond and per second.
extern uint32_t profiler_ticks_to_us;
extern int64_t profiler_ticks_frequency;

namespace ko_profiler
{
struct EventData;
struct ThreadStorage;

// Bit 1 (2): events are recorded; bit 3 (8): tags are attached.
extern uint32_t active_mode;

uint32_t add_description(const char *file, int line, uint32_t flags, const char *name, uint32_t color);
uint32_t add_copy_description(const char *file, int line, uint32_t flags, const char *name, uint32_t color);
uint32_t add_thread_description(const char *file, int line, const char *thread_name, uint32_t color);
// 2 tells the caller to unregister the thread when it ends.
uint32_t register_thread(uint32_t description);
void unregister_thread();
EventData *start_event(uint32_t description, ThreadStorage *&storage);
void end_event(EventData &event, ThreadStorage &storage);
void create_leaf_event_raw(uint32_t description, uint64_t start_tick, uint64_t end_tick);
void add_short_string_tag(uint32_t description, const char *text);
} // namespace ko_profiler
