// The least of the launcher's native script API that the shell needs: the script machine's set-up, its per-pass
// work and shutdown, root-function calls, and the few root functions that reach the shell.
#pragma once

#include <util/kor_string.h>

#include <squirrel.h>

class ZeBetterThreadPool;

// Creates the script machine (standard libraries and modules, the event bus binding, the shell's root functions)
// and runs "script.nut" from the file manager; false, logged, when it does not compile or run.
bool init_script();
// Delivers the event bus's pending events to the script machine, then runs one pass of its deferred calls and
// timers.
void act_script();
// Shuts the scripts down in order: worker threads, download projects, the callback queue, the event bus, the
// machine. Safe when no machine exists.
void shutdown_script();
// Calls the root function `name` with the root table as `this`; stores its bool result in `result` when given.
// A missing function logs "Squirrel function \"%s\" not found" and gives false with logMissing, else true. A null
// or empty name gives false.
bool run_script_func(const char *name, bool *result, bool logMissing);
// Clears the callback queue, restarts the script machine from "script.nut" and raises the start-up events.
void reload_script();
// Starts the program the scripts registered for the exit, if any.
void run_exe_on_exit();
// Whether some environment entry begins with "SteamAppId".
bool is_launched_from_steam();
// The executable's built-in version: four dotted numbers.
String get_exe_version();
// For an "https" URL whose host is new: registers "ca-bundle.crt" beside the executable for that host.
void add_ca_url(const char *url);
// The script machine, or null.
HSQUIRRELVM script_vm();

// The scripts' worker threads, without a limit on running ones.
extern ZeBetterThreadPool running_threads;
// The program to run on exit and its parameters and working folder; empty until the scripts set them.
extern String exe_on_exit, exe_on_exit_params, exe_on_exit_folder;
