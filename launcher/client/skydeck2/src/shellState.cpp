// The shell's process-wide state, created empty before main.
#include "shell.h"

#include <fileManager.h>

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
