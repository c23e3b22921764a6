// Setting up the log: its files, tag filters, time stamps, hooks, flushing and the debug console.
#pragma once

#include <generic/kor_span.h>

#include <cstdint>
#include <cstdio>

// Starts the log on one file. A path ending in '/' names a folder: the file is then named by the local date,
// time and process id. A null path logs to the debug console only.
void start_classic_debug_system(const char *path, bool timestamps = true, bool wall_clock = false, int digits = 0,
                                bool append = false);
// Starts the log on a folder of files (debug, logerr, logwarn, fatalerr) named after the executable.
void start_debug_system(const char *exe_path, const char *dir = nullptr, bool stamp = true);

// Lines of the allowed tags only (when any), never of the ignored ones; promoted tags also go to a hook.
// An empty span empties its list; at most 32 tags are kept.
void debug_setup_tags(kor::Span<const int> allowed, kor::Span<const int> ignored, kor::Span<const int> promoted);
// Called for a passed line whose tag is promoted; the result is not used.
typedef int (*log_promoted_tag_cb_t)(int level, const char *fmt, const void *args, int count);
extern log_promoted_tag_cb_t kgs_on_promoted_log_tag;

// Called for every line with its source context; the line is written only when it returns a value above 0.
// `args` is a KorvoSafeArg array, or with a negative count a va_list.
typedef int (*log_callback_t)(int level, const char *fmt, const void *args, int count, const char *ctx_file,
                              int ctx_line);
log_callback_t debug_set_log_callback(log_callback_t cb);

// Time stamps: process time as seconds and hundredths, or with `wall_clock` the local time of day with
// `digits` (0 to 3) fraction digits.
void debug_enable_timestamps(bool enabled, bool wall_clock = false, int digits = 0);
// Writes the stamp of a line at time `msec` into `buf`; returns the characters written.
typedef int (*log_timestamp_cb_t)(char *buf, int size, int msec);
void debug_override_log_timestamp_format(log_timestamp_cb_t cb);

// Thread numbers behind the tag, and a banner with the thread's name before its first line.
void debug_enable_thread_ids(bool enable);
void debug_set_thread_name(const char *name);
// Whether errors, warnings and fatal lines also go to files of their own.
void debug_allow_level_files(bool allow);

void flush_debug_file();
// Flushes, then flushes after every line when `enable` (or a forced flush) is set.
void debug_flush(bool enable);
void force_debug_flush(bool value);
// Closes the files; a later line reopens the main file for appending.
void close_debug_files();

const char *get_log_filename();
const char *get_log_directory();
// Reads the last bytes of the main file (at most `size`); returns the count read.
int tail_debug_file(char *buf, int size);

// The debug console: a C stream that receives every console line and a copy of every main-file line.
void set_debug_console_handle(FILE *handle);
FILE *get_debug_console_handle();
// The handle value that means no console.
inline FILE *debug_console_none()
{
  return reinterpret_cast<FILE *>(intptr_t(-1));
}

// The user's home folder, or a private folder in the temporary folder when there is no home.
void get_home_or_temp_dir_name(char *buf, int size);

namespace debug_internal
{
const char *get_logfilename_for_sending();
const char *get_logging_directory();
// Completes the crash dump's file name with the local time.
void setupCrashDumpFileName();
} // namespace debug_internal
