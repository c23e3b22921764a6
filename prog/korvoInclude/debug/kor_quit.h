// Ending the process in order: shutdown hooks, flushed logs, the quit lock, and an optional restart.
#pragma once

#include <osApiWrappers/kor_cpuJobs.h>

// Shutdown hooks run by close_all, each skipped when null and never entered again while it runs.
extern void (*kgs_shutdown)();
extern void (*kgs_post_shutdown_handler)();

// Creates the quit lock, which the first thread to quit or take the fatal path keeps.
void init_quit_crit_sec();
// Flushes the logs and runs the shutdown hooks.
void close_all();
// Ends the process with `status` (-1 skips close_all). With `restart`, first re-executes the program with its own
// arguments followed by the null-terminated `extra_args`.
[[noreturn]] void quit_game(int status, bool restart = false, const char **extra_args = nullptr);
// The shutdown of quit_game without ending the process.
void shutdown_game_instance(int status);
