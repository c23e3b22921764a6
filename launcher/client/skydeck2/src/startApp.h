// The self-updater hand-off and the desktop entry.
#pragma once

#include <zenmo2/zePath.h>

#include <string>

// Fills each non-null argument: "orvanta_selfupdater", "startapp.failed", "launcher_restart.rq" beside the executable.
void get_startapp_paths(ZePath *updater, ZePath *failed_marker, ZePath *restart_marker);
// The hand-off of start-up: starts the self-updater unless it is missing or failed last time (then, and when it
// can't be started, selfupdate_fallback is set).
void start_self_updater();
// Starts the self-updater with the launcher's id, version and executable name; whether the child was created.
bool launchStartApp(const ZePath &updater, const ZePath &restart_marker);
// The desktop entry's name and window class. The launcher's window carries the same title and class, so that a
// desktop shows it under its entry.
inline constexpr const char *DESKTOP_ENTRY_NAME = "Ironvale";
inline constexpr const char *DESKTOP_ENTRY_WM_CLASS = "Ironvale (Vulkan, 64bit)";

// The folder of the user's desktop entries: $XDG_DATA_HOME/applications, or ~/.local/share/applications of the user
// database's home folder.
ZePath desktop_entry_folder();
// Writes "ironvale-launcher.desktop" in desktop_entry_folder() when it is missing; an existing one is kept.
void createApplicationLink();
// The desktop entry's Exec= value for `path`: '%' doubled, and in double quotes with `"`, '`', '$' and '\' escaped
// when the path holds a character the entry format reserves; then the file's own escape of each backslash.
std::string desktop_exec_argument(const std::string &path);
