// The self-updater's paths beside the executable; the hand-off and the desktop entry in their least form.
#include "startApp.h"

#include "shell.h"

#include <zenmo2/zeFs.h>

void get_startapp_paths(ZePath *updater, ZePath *failed_marker, ZePath *restart_marker)
{
  const ZePath folder = ZeFs::getCurrentExePath().base();
  if (updater) *updater = ZePath::combine(folder, "orvanta_selfupdater");
  if (failed_marker) *failed_marker = ZePath::combine(folder, "startapp.failed");
  if (restart_marker) *restart_marker = ZePath::combine(folder, "launcher_restart.rq");
}

void start_self_updater()
{
  // The self-updater is not started yet: the launcher runs without it.
  selfupdate_fallback = true;
}

void createApplicationLink() {}
