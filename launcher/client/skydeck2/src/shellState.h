// The launcher shell's process-wide state: created empty before main, filled by start-up, read and changed by every
// layer of the shell. It stands below all of them and includes nothing of theirs.
#pragma once

#include <math/kor_mathBase.h>
#include <util/kor_string.h>
#include <zenmo2/zePath.h>

#include <set>
#include <string>

class FileManager;
class IZenmo2Downloader;
class IZenmo2Session;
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
// The program to start at shutdown, its parameter text and folder (empty: unset), and whether it is started. The
// scripts' API keeps them; nothing sets them in this program, and a project that does not stop at shutdown clears
// the path and parameters.
extern String run_path_on_exit, run_params_on_exit, run_on_exit_shellexec_directory;
extern bool run_on_exit_shellexec;

// The launcher version of appSettings.
const char *get_launcher_version();
// Sets the watchdog's ping event (nothing without a watchdog).
void ping_watchdog();
// Shutdown then starts a new launcher instance instead of the run-on-exit program.
void request_restart_application();
