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
// Writes "ironvale-launcher.desktop" in ~/.local/share/applications when it is missing; an existing one is kept.
void createApplicationLink();
// The desktop entry's Exec= value for `path`: '%' doubled, and in double quotes with `"`, '`', '$' and '\' escaped
// when the path holds a character the entry format reserves; then the file's own escape of each backslash.
std::string desktop_exec_argument(const std::string &path);
