// The self-updater hand-off and the desktop entry.
#pragma once

#include <zenmo2/zePath.h>

// Fills each non-null argument: "orvanta_selfupdater", "startapp.failed", "launcher_restart.rq" beside the executable.
void get_startapp_paths(ZePath *updater, ZePath *failed_marker, ZePath *restart_marker);
// The hand-off of start-up: starts the self-updater unless it is missing or failed last time (then, and when it
// can't be started, selfupdate_fallback is set).
void start_self_updater();
// Starts the self-updater with the launcher's id, version and executable name; whether the child was created.
bool launchStartApp(const ZePath &updater, const ZePath &restart_marker);
// Writes the desktop entry when it is missing; empty in this form.
void createApplicationLink();
