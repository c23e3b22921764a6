// The shell's process-wide state, created empty before main, and the operations that only touch it.
#include "shellState.h"

#include <fileManager.h>

#include <zenmo2/zeWatchdog.h>

// Objects here are constructed in this order and destroyed in reverse, but the order against other
// source files isn't fixed, so their static initialisers must not use these.
std::string app_id;
std::string release_suffix;
AppSettings appSettings;
std::set<ZePath> loadFolders;
FileManager fileMgr(true, false);
ZeWatchdog *watchdog = nullptr;
IZenmo2Session *zenmo2 = nullptr;
IZenmo2Downloader *zeload = nullptr;
bool continueLoop = true;
bool startapp_enabled = true;
bool selfupdate_fallback = false;
bool restart_app_request = false;
bool launcher_update = false;
int launcher_return_code = 0;
bool enable_mount_dir = false;
bool do_crash_before_sciter = false;
bool do_crash_after_sciter = false;
bool steamEnabled = false;
String run_path_on_exit, run_params_on_exit, run_on_exit_shellexec_directory;
bool run_on_exit_shellexec = false;

const char *get_launcher_version()
{
  // The pointer holds only until launcherVersion is next changed.
  return appSettings.launcherVersion.c_str();
}

void ping_watchdog()
{
  if (watchdog) watchdog->pingEvent.set();
}

void request_restart_application()
{
  // Only records the request; the main loop runs on until continueLoop is cleared.
  restart_app_request = true;
}
