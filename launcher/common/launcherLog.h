// The launcher's log files (a timed name in ".launcher_log" or the "log_dir" folder, 30-day cleanup) and the
// registration of CA bundles with the SDK HTTP client.
#pragma once

#include <zenmo2/zePath.h>

#include <cstddef>
#include <string>

// prefix + "YYYY_MM_DD_hh_mm_ss_PID." + ext, from the local time and the process id.
std::string getTimedFname(const char *ext, const char *prefix);
// Chooses the log folder (".launcher_log"-like `subfolder` beside the executable, or the "log_dir" option), creates
// it, starts the engine log on a timed file there and removes old files; the file's path (valid for the run), or
// null when the folder can't be made (launcher_log_folder_error says why). In a "log_dir" folder only timed logs and
// crash dumps are ever removed. When the folder beside the executable can't be written (a read-only install), the
// subfolder of the user's state folder takes its place, and the log says so.
const char *launcher_init_log_system(const char *subfolder, const char *ext);
// Why the last launcher_init_log_system returned null, naming the folders tried; empty after a success.
const std::string &launcher_log_folder_error();
// The launcher's own folder among the user's state folders: the executable's name below $XDG_STATE_HOME, or below
// ~/.local/state of the user database's home folder; empty without either.
ZePath launcher_state_folder();
// The browser log path beside the launcher's log ("browser_" + timed name), made on the first call.
const char *launcher_get_browser_log_path(const char *ext);
// The 4 built-in content hosts.
const char *const *launcher_get_default_cdn_ca_hosts(size_t &count);
// Registers the CA file (null: "ca-bundle.crt"; a relative name lies beside the executable) for each host (null:
// the built-in hosts); false, registering nothing, when the file doesn't exist.
bool launcher_add_ca(const char *const *hosts, size_t count, const char *ca_file);

// The cleanup of step 7 over `folder` with the time `now`: every entry that is not a folder and whose own
// status-change time is more than 30 days old is removed (links themselves, never their targets); with
// `onlyOwnFiles`, only regular files named like timed logs or crash dumps.
void launcher_remove_old_logs(const std::string &folder, long long now, bool onlyOwnFiles);
