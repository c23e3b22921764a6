// The launcher's native script API: the script machine's set-up, per-pass pump, root-function calls, reload and
// shutdown; the state its parts share; the root-table constants and functions; the few system facts the shell
// asks for.
//
// Everything that touches the machine runs on the main thread. Other threads only test scriptStoppedEvt, set the
// events of mustWaitEvents, call IScriptCall::callBool and push into the script callback queue.
#pragma once

#include "scriptCb/scriptCall.h"

#include <sqrat.h>
#include <squirrel.h>

#include <util/kor_string.h>
#include <zenmo2/zeEvent.h>

#include <cstdint>
#include <memory>
#include <vector>

class SqModules;
class ZeBetterThreadPool;
namespace sqfrp
{
class ObservablesGraph;
}

// The module manager of the current machine; null before init_script and after shutdown_script.
extern std::unique_ptr<SqModules> module_mgr;
// The observables graph of the machine; null before init_script and after shutdown_script.
extern std::unique_ptr<sqfrp::ObservablesGraph> frp_graph;
// Set when script shutdown begins, cleared by reload_script: jobs and request callbacks stop reporting to scripts.
extern ZeEvent scriptStoppedEvt;
// Operations whose end script shutdown waits for; each sets its event when it ends. Main thread only.
extern std::vector<std::unique_ptr<ZeEvent>> mustWaitEvents;
// How long script shutdown waits for the events of mustWaitEvents before it logs those still pending and goes on
// (30 s by default; tests shorten it).
extern uint32_t mustWaitEventsLimitMs;
// The scripts' worker threads, without a limit on running ones; script shutdown clears it.
extern ZeBetterThreadPool running_threads;

// Creates the machine (libraries, standard modules, the root-table API, the native modules, the observables graph)
// and runs "script.nut" from the file manager as "__main__". False without a "script.nut" (nothing created, nothing
// logged), or when it fails to compile or run ("Failed to run script.nut" and the error; the machine stays).
bool init_script();
// Delivers the event bus's events to the machine, runs one pass of its deferred calls and timers, then the
// deferred observable updates; nothing without a machine.
void act_script();
// Stops everything that involves scripts, in order: waitable events (pumping the queue and the projects and pinging
// the watchdog, for mustWaitEventsLimitMs at most), HTTP requests, worker threads, download projects, the callback
// queue, the event bus, the graph, the machine. Safe when no machine exists.
void shutdown_script();
// Clears the callback queue, shuts down, starts again and resends "onWindowCreated" and "onInitComplete" (as
// events when the bus has listeners from "native", else as root functions). Without a new machine ("script.nut"
// gone) the events are skipped with a log line.
void reload_script();
// Calls the root function `name` with the root table as `this`; stores the truth of its result in outResult when
// given and the call went through. False for a null or empty name or without a machine; a missing function gives
// false with logIfMissing ("Squirrel function \"%s\" not found"), else true; otherwise true, failed call or not.
bool run_script_func(const char *name, bool *outResult, bool logIfMissing);
// The machine, or null.
HSQUIRRELVM script_vm();

// Puts the 30 constants into vm's constant table and the 116 functions into its root table.
void registerApi(HSQUIRRELVM vm);
// Binds a native function under name in table by the API's rules: one 8-byte userdata holding the native, an exact
// parameter count, the arguments checked and converted by their declared kinds.
template <class F> void bind_api_function(Sqrat::TableBase &table, const char *name, F native)
{
  table.Func(name, native);
}

// The shell's exit for a launcher update, which exitToUpdateLauncher calls: installed by start-up; while it is null
// the call does nothing.
extern void (*exit_to_update_launcher_hook)();

// Starts the run-on-exit program (shellState.h) when its path is set and its start flag is on.
void run_exe_on_exit();
// Whether some environment entry begins with "SteamAppId".
bool is_launched_from_steam();
// The executable's built-in version: four dotted numbers.
String get_exe_version();
// For an "https" URL whose host is new: registers "ca-bundle.crt" beside the executable for that host.
void add_ca_url(const char *url);
