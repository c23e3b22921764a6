// The launcher shell: the process-wide state of a run, start-up, the main loop, shutdown and restart.
#pragma once

#include <math/kor_mathBase.h>
#include <util/kor_string.h>
#include <zenmo2/zePath.h>

#include <cstdint>
#include <set>
#include <string>

class FileManager;
class IZenmo2Downloader;
class IZenmo2Session;
class ZeTimer;
class ZeWatchdog;

// The launcher's settings record, filled at start-up.
struct AppSettings
{
  IPoint2 windowSize{-1, -1}; // settings.blk "size"
  String launcherVersion;     // get_exe_version(), then the first word of version.txt
  String startPage;           // "main.html"
  String statProject;         // settings.blk "statProject"
};

// Process-wide state, created empty before main and owned by the shell for the whole run.
extern std::string app_id;         // "appIdLinux" (default "-") plus the release suffix
extern std::string release_suffix; // the configuration BLK's value under the key "releaseSuffix" names
extern AppSettings appSettings;
extern std::set<ZePath> loadFolders; // the "data" folders; empty when the UI pack is used
extern FileManager fileMgr;          // checkSignatures on, mountFoldersWithoutAsking off
extern ZeWatchdog *watchdog;
extern IZenmo2Session *zenmo2;
extern IZenmo2Downloader *zeload;
extern bool continueLoop;        // the main loop runs while set (initially true)
extern bool startapp_enabled;    // the self-updater hand-off is in force (initially true)
extern bool selfupdate_fallback; // the launcher runs without the self-updater
extern bool restart_app_request; // shutdown starts a new instance instead of the run-on-exit program
extern bool launcher_update;     // the self-updater asked for a restart
extern int launcher_return_code; // the process exit code
extern bool enable_mount_dir;    // "devmount": scripts may mount folders
extern bool do_crash_before_sciter;
extern bool do_crash_after_sciter;
extern bool steamEnabled;

// The process entry's steps: argument table, base paths, working folder, the log; returns KorvoWinMain's result.
int launcher_main(int argc, char **argv);
// Start-up, the main loop and shutdown; the exit code. The parameters are not used.
int KorvoWinMain(int, bool);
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
const char *get_launcher_version();

// Raises "onApplicationExit", then clears continueLoop whatever the script answers; the window's "destroy" handler.
void stopLoop();
// Closes the application window (leading to stopLoop), or stops the loop when there is none.
void exit_launcher();
// Shutdown then starts a new launcher instance instead of the run-on-exit program.
void request_restart_application();
// Removes the restart marker, exits with 0 and requests the restart.
void exit_to_update_launcher();
// Clears the file manager and mounts the UI again as start-up did.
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
// Sets the watchdog's ping event (nothing without a watchdog).
void ping_watchdog();
// The main loop until continueLoop clears, then shutdown; returns launcher_return_code.
int run_main_loop(ZeTimer &markerTimer, const ZePath &marker);
// One pass of the main loop.
void main_loop_pass(ZeTimer &tickTimer, ZeTimer &markerTimer, const ZePath &marker);
// Called with each step's name as a pass runs it (test builds trace the order through it); null by default.
extern void (*main_loop_trace)(const char *step);
