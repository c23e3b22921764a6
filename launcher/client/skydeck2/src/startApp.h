// The self-updater hand-off and the desktop entry.
#pragma once

#include <zenmo2/zePath.h>

// Fills each non-null argument: "orvanta_selfupdater", "startapp.failed", "launcher_restart.rq" beside the executable.
void get_startapp_paths(ZePath *updater, ZePath *failed_marker, ZePath *restart_marker);
// The hand-off of start-up. In this form the self-updater is not started: it only sets selfupdate_fallback.
void start_self_updater();
// Writes the desktop entry when it is missing; empty in this form.
void createApplicationLink();
