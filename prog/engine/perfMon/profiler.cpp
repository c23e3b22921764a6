// The empty profiler: every call does nothing or answers its constant.
#include <perfMon/kor_profiler.h>

// Satisfies the profiler interface without recording anything: functions ignore their arguments,
// and those with a result return a fixed one. No call here changes the three globals or any other
// state, so calls need no order. Reference outputs are not written, so a caller that reads one
// afterwards must have set it itself.
uint32_t profiler_ticks_to_us = 1;
int64_t profiler_ticks_frequency = 1;

void init_profile_timer() {}

namespace ko_profiler
{
// At 0 every mask test on it fails, so sleep_msec skips its event. set_mode() and add_mode() leave
// it alone.
uint32_t active_mode = 0;

uint64_t get_current_cpu_ticks()
{
  return 0;
}

int register_plugin(const char *, ProfilerPlugin *)
{
  return 0;
}
int unregister_plugin(const char *)
{
  return 1;
}
int set_plugin_enabled(const char *, bool)
{
  return 2;
}

void create_event(uint32_t, uint64_t) {}
void add_mode(uint32_t) {}
void remove_mode(uint32_t) {}
void set_mode(uint32_t) {}
uint32_t get_current_mode()
{
  return 0;
}

void set_spike_parameters(uint32_t, uint32_t, uint32_t) {}
void set_spike_save_parameters(uint32_t, uint32_t) {}
void get_spike_parameters(uint32_t &, uint32_t &, uint32_t &) {}
void get_spike_save_parameters(uint32_t &, uint32_t &) {}
void set_sampling_parameters(uint32_t, uint32_t, uint32_t) {}
void get_sampling_parameters(uint32_t &, uint32_t &, uint32_t &) {}
void set_continuous_limits(uint32_t, uint32_t) {}
void pause_sampling() {}
void resume_sampling() {}
void sync_stop_sampling() {}

uint32_t add_description(const char *, int, uint32_t, const char *, uint32_t)
{
  return 0;
}
uint32_t add_copy_description(const char *, int, uint32_t, const char *, uint32_t)
{
  return 0;
}
uint32_t get_tls_description(const char *, int, uint32_t, const char *, uint32_t)
{
  return 0;
}
const char *get_description(uint32_t, uint32_t &)
{
  return nullptr;
}
uint32_t add_thread_description(const char *, int, const char *, uint32_t)
{
  return 0;
}
void add_short_string_tag(uint32_t, const char *) {}
void add_short_string_tag(uint32_t, const char *, const TagSingleWordArgument *, uint32_t) {}

// Both overloads answer the same 2, so the result cannot tell threads apart.
uint32_t register_thread(const char *, const char *, uint32_t)
{
  return 2;
}
uint32_t register_thread(uint32_t)
{
  return 2;
}
void unregister_thread() {}
void request_dump() {}
// The callback is never invoked, so a caller must not wait for it to run.
void dump_frames(void (*)(Dumper &, void *), void *) {}
void shutdown() {}
void tick_frame() {}

int start_network_dump_server(int)
{
  return 0;
}
int stop_network_dump_server()
{
  return 0;
}
int start_file_dump_server(const char *)
{
  return 0;
}
int stop_file_dump_server(const char *)
{
  return 0;
}
int start_log_dump_server(const char *)
{
  return 0;
}
int stop_log_dump_server(const char *)
{
  return 0;
}

void create_leaf_event_raw(uint32_t, uint64_t, uint64_t) {}
// Returns null with the storage reference unchanged. end_event() takes references, so a caller
// must test the pointer before dereferencing it for that call.
EventData *start_event(uint32_t, ThreadStorage *&)
{
  return nullptr;
}
void end_event(EventData &, ThreadStorage &) {}
GpuEventData *start_gpu_event(uint32_t, const char *)
{
  return nullptr;
}
void end_gpu_event(GpuEventData &) {}
// Null again, and the reference argument keeps the caller's value.
UniqueEventData *get_unique_event(uint32_t, uint32_t &)
{
  return nullptr;
}
void end_unique_event(UniqueEventData &, uint64_t) {}
void add_unique_event(UniqueEventData &) {}
} // namespace ko_profiler
