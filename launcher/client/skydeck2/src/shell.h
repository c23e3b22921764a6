// The launcher shell's lifecycle: start-up, the main loop, shutdown and restart, over the state of shellState.h.
#pragma once

#include "shellState.h"

#include <zenmo2/zePath.h>

#include <cstdint>
#include <string>

class ZeTimer;

// The process entry's steps: argument table, base paths, working folder, the log; returns KorvoWinMain's result.
int launcher_main(int argc, char **argv);
// Start-up, the main loop and shutdown; the exit code. The parameters are not used.
int KorvoWinMain(int, bool);
// Points the hooks of the layers below at the shell's steps: the window's (WindowHooks) at exit_launcher,
// reload_files, reload_script, run_script_func and add_ca_url, the scripts' exit_to_update_launcher_hook at
// exit_to_update_launcher. KorvoWinMain calls it first; a program that hosts the shell's layers without
// KorvoWinMain calls it itself.
void install_shell_hooks();
// Adds every "addpath" value (a relative one from the launch folder) as a base path, then "".
void korvo_init_base_path();
// Makes new_root the working folder, or the executable's folder when it is null.
void korvo_change_root_directory(const char *new_root);
// The SDK log's receiver: the text into the engine log at debug level.
void zeDebug(const char *text);
// The atexit handler: deletes the watchdog.
void exitAppHandler();
// Flushes the engine log; the watchdog's hook.
void flushLogs();

// Raises "onApplicationExit", then clears continueLoop whatever the script answers; the window's "destroy" handler.
void stopLoop();
// Closes the application window (leading to stopLoop), or stops the loop when there is none.
void exit_launcher();
// Removes the restart marker, exits with 0 and requests the restart.
void exit_to_update_launcher();
// Mounts the UI into fileMgr: each "data" folder of loadFolders, else the signed pack "launcherr.dat" beside the
// executable (an unsigned one after the user agrees). A failed mount is left to the readers of the files.
void mount_ui();
// Clears fileMgr and mounts the UI again as start-up did.
void reload_files();
// Starts this executable again with this instance's arguments, one by one, without a shell; whether it spawned.
bool run_new_app_instance();
// Starts the restart-marker timer with 3000 ms unless selfupdate_fallback is set.
void init_restart_marker_timer(ZeTimer &timer);

// The time from startMs to endMs of the 32-bit millisecond clock as seconds and three-digit milliseconds.
std::string release_time_text(uint32_t startMs, uint32_t endMs);
// Releases the downloader under the watchdog's 60 s period and termination hook, logging the time it took.
void release_downloader();
// Called just before the downloader is released, inside the span whose time is logged; null by default (a program
// hosting the shell may stand in for a slow release through it).
extern void (*downloader_release_hook)();
// The main loop until continueLoop clears, then shutdown; returns launcher_return_code.
int run_main_loop(ZeTimer &markerTimer, const ZePath &marker);
// One pass of the main loop.
void main_loop_pass(ZeTimer &tickTimer, ZeTimer &markerTimer, const ZePath &marker);
// Called with each step's name as a pass runs it (test builds trace the order through it); null by default.
extern void (*main_loop_trace)(const char *step);
