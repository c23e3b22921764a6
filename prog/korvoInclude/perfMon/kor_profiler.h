// The profiler interface. It is empty in this system: nothing is recorded, the mode stays 0 and every call answers
// a constant, so that instrumented code links and runs.
#pragma once

#include <cstdint>

// Time-stamp-counter ticks per microsecond and per second.
extern uint32_t profiler_ticks_to_us;
extern int64_t profiler_ticks_frequency;

// Sets the profiler's timer up; nothing to do here.
void init_profile_timer();

namespace ko_profiler
{
struct EventData;
struct GpuEventData;
struct UniqueEventData;
struct ThreadStorage;
struct ProfilerPlugin;
struct TagSingleWordArgument;
struct Dumper;

// Bit 1 (2): events are recorded; bit 3 (8): tags are attached.
extern uint32_t active_mode;

// The current time-stamp-counter reading; always 0.
uint64_t get_current_cpu_ticks();

// Plugins: 0 from register, 1 from unregister, 2 from set_plugin_enabled.
int register_plugin(const char *name, ProfilerPlugin *plugin);
int unregister_plugin(const char *name);
int set_plugin_enabled(const char *name, bool enabled);

void create_event(uint32_t description, uint64_t cpu_ticks);
void add_mode(uint32_t mode);
void remove_mode(uint32_t mode);
void set_mode(uint32_t mode);
uint32_t get_current_mode();

// The out-parameters of the getters are left as they are.
void set_spike_parameters(uint32_t min_msec, uint32_t avg_mul, uint32_t add_msec);
void set_spike_save_parameters(uint32_t frames_before, uint32_t frames_after);
void get_spike_parameters(uint32_t &min_msec, uint32_t &avg_mul, uint32_t &add_msec);
void get_spike_save_parameters(uint32_t &frames_before, uint32_t &frames_after);
void set_sampling_parameters(uint32_t period_usec, uint32_t threads_period_usec, uint32_t threads_sampling_rate);
void get_sampling_parameters(uint32_t &period_usec, uint32_t &threads_period_usec, uint32_t &threads_sampling_rate);
void set_continuous_limits(uint32_t frames, uint32_t size_mb);
void pause_sampling();
void resume_sampling();
void sync_stop_sampling();

// Descriptions: always 0, no description.
uint32_t add_description(const char *file, int line, uint32_t flags, const char *name, uint32_t color);
uint32_t add_copy_description(const char *file, int line, uint32_t flags, const char *name, uint32_t color);
uint32_t get_tls_description(const char *file, int line, uint32_t flags, const char *name, uint32_t color);
// The name of a description and its colour; always null.
const char *get_description(uint32_t description, uint32_t &color);
uint32_t add_thread_description(const char *file, int line, const char *thread_name, uint32_t color);
void add_short_string_tag(uint32_t description, const char *text);
void add_short_string_tag(uint32_t description, const char *fmt, const TagSingleWordArgument *args, uint32_t count);

// 2 tells the caller to unregister the thread when it ends.
uint32_t register_thread(const char *thread_name, const char *file, uint32_t line);
uint32_t register_thread(uint32_t description);
void unregister_thread();
void request_dump();
void dump_frames(void (*dumper)(Dumper &, void *), void *context);
void shutdown();
void tick_frame();

// Dump servers: always 0, none started or stopped.
int start_network_dump_server(int port);
int stop_network_dump_server();
int start_file_dump_server(const char *path);
int stop_file_dump_server(const char *path);
int start_log_dump_server(const char *path);
int stop_log_dump_server(const char *path);

void create_leaf_event_raw(uint32_t description, uint64_t start_tick, uint64_t end_tick);
// Always null: no event was started, so none is ended.
EventData *start_event(uint32_t description, ThreadStorage *&storage);
void end_event(EventData &event, ThreadStorage &storage);
GpuEventData *start_gpu_event(uint32_t description, const char *name);
void end_gpu_event(GpuEventData &event);
UniqueEventData *get_unique_event(uint32_t description, uint32_t &index);
void end_unique_event(UniqueEventData &event, uint64_t start_tick);
void add_unique_event(UniqueEventData &event);
} // namespace ko_profiler
