// The hand-written main loop, shutdown in its fixed order, and the ways the launcher stops or restarts.
#include "shell.h"

#include "appWnd/appWindow.h"
#include "appWnd/linuxDesktop.h"
#include "appWnd/slides.h"
#include "script/scriptApi.h"
#include "script/serviceRequests.h"
#include "downloaderProject/projectMgr.h"
#include "scriptCb/scriptCb.h"
#include "startApp.h"
#include "statSender.h"
#include "steamPopup.h"

#include <tarsel/sqEventBus/sqEventBus.h>
#include <fileManager.h>

#include <debug/kor_log.h>
#include <debug/kor_logSys.h>
#include <perfMon/kor_time.h>
#include <startup/kor_argv.h>
#include <util/kor_delayedAction.h>
#include <zeload/zenmo2Downloader.h>
#include <zenmo2/zeFs.h>
#include <zenmo2/zeSystem.h>
#include <zenmo2/zeTimer.h>
#include <zenmo2/zeWatchdog.h>
#include <zenmo2/zenmo2Session.h>

#include <cstdint>
#include <cstdio>
#include <gtk/gtk.h>

// Drives the launcher's main thread from the first pass to the exit code. A pass runs scripts and
// delayed actions, drains the callback queue and the project reports, serves GTK, then checks the
// script tick and the restart marker, pinging the watchdog between steps. The loop lasts while
// continueLoop is set; stopLoop clears it, and shutdownLauncher then takes the parts down in a
// fixed order. Restart requests only set restart_app_request, which shutdown reads to start a new
// process.
void (*main_loop_trace)(const char *step) = nullptr;
void (*downloader_release_hook)() = nullptr;

namespace
{
void trace(const char *step)
{
  if (main_loop_trace) main_loop_trace(step);
}

void ping()
{
  trace("ping");
  ping_watchdog();
}

// Shutdown, after the loop; returns the exit code.
int shutdownLauncher()
{
  logdbg("Message loop stopped");
  flush_debug_file();
  // Scripts end first, while the session and the downloader still exist.
  shutdown_script();
  ping();
  if (steamEnabled) SteamPopupAsync::shutdown();
  if (zenmo2) zenmo2->free();
  zenmo2 = nullptr;
  flush_debug_file();
  ping();
  // A restart replaces run_exe_on_exit rather than adding to it, and a failed spawn turns the exit
  // code into 1.
  if (restart_app_request)
  {
    if (!run_new_app_instance()) launcher_return_code = 1;
  }
  else
    run_exe_on_exit();
  ping();

  release_downloader();

  stat_sender.shutdown();
  logdbg("Exit with code %d", launcher_return_code);
  flush_debug_file();
  return launcher_return_code;
}
} // namespace

// Seconds with three padded decimals: 1005 ms gives "1.005". Across a wrap, start 4294967000 and
// end 1234 give 296 + 1234 = 1530, so "1.530".
std::string release_time_text(uint32_t startMs, uint32_t endMs)
{
  const uint32_t took = endMs - startMs; // unsigned: right across a wrap of the 32-bit clock
  char text[32];
  snprintf(text, sizeof(text), "%u.%03u", took / 1000, took % 1000);
  return text;
}

void release_downloader()
{
  if (!zeload) return;
  // A release that hangs for a minute ends the process with code 100 instead of a crash dump.
  if (watchdog)
  {
    watchdog->timeoutMs = 60000;
    watchdog->terminateHook = flushLogs;
  }
  logdbg("Stopping zeload...");
  const uint32_t start = uint32_t(get_time_msec());
  if (downloader_release_hook) downloader_release_hook();
  // Cleared before zeload is freed, so that CDN calls made from here on take their "no downloader"
  // branch.
  cdn_downloader = nullptr;
  zeload->free();
  zeload = nullptr;
  logdbg("zeload stopped in %s seconds", release_time_text(start, uint32_t(get_time_msec())).c_str());
  flush_debug_file();
  ping();
  if (watchdog)
  {
    watchdog->timeoutMs = 30000;
    watchdog->terminateHook = nullptr;
  }
}

void ping_watchdog()
{
  if (watchdog) watchdog->pingEvent.set();
}

void main_loop_pass(ZeTimer &tickTimer, ZeTimer &markerTimer, const ZePath &marker)
{
  trace("act_script");
  act_script();
  trace("perform_delayed_actions");
  perform_delayed_actions();
  ping();
  // Each round takes one step from both sources and repeats until neither has more. The results go
  // into locals first, because a direct `||` of the two calls would skip the projects while
  // callbacks remain.
  for (bool more = true; more;)
  {
    trace("cb_queue.act");
    const bool queued = cb_queue.act();
    ping();
    trace("proj_mgr.act");
    const bool polled = proj_mgr.act();
    ping();
    more = queued || polled;
  }
  ping();
  trace("gtk");
  while (gtk_events_pending()) gtk_main_iteration();
  ping();
  if (tickTimer.check())
  {
    trace("on3SecTick");
    run_script_func("on3SecTick", nullptr, false);
  }
  // The timer check comes before the file check, so the disk is touched only when the timer fires.
  // Once the marker is found, launcher_update and the stopped timer keep it from being reported
  // again.
  if (!selfupdate_fallback && !launcher_update && markerTimer.check() && ZeFs::fileExists(marker))
  {
    launcher_update = true;
    markerTimer.stop();
    logdbg("Launcher restart request found");
  }
  trace("slides.act");
  slides.act();
  trace("sleep");
  ZeSystem::sleep(50);
}

int run_main_loop(ZeTimer &markerTimer, const ZePath &marker)
{
  ZeTimer tickTimer;
  tickTimer.start(3000);
  logdbg("Message loop started");
  while (continueLoop) main_loop_pass(tickTimer, markerTimer, marker);
  // tickTimer belongs to this run, while markerTimer is the caller's and is stopped only after
  // shutdown.
  tickTimer.stop();
  const int code = shutdownLauncher();
  markerTimer.stop();
  return code;
}

// Tells the scripts, then ends the loop. The bus event is preferred and the plain function is
// called only when nobody listens; its false result is logged but doesn't keep the loop running.
void stopLoop()
{
  if (sqeventbus::has_listeners("onApplicationExit", "native"))
  {
    sqeventbus::send_event("onApplicationExit", "native");
    // No new pass starts once continueLoop is cleared, so the scripts are run here to let them
    // handle the event.
    act_script();
  }
  else
  {
    bool result = true;
    if (run_script_func("onApplicationExit", &result, true) && !result) logdbg("onApplicationExit() returned false");
  }
  continueLoop = false;
  logdbg("Stop GTK loop");
}

// With a window this only asks GTK to close it, and continueLoop isn't touched here; without one
// the loop is stopped directly.
void exit_launcher()
{
  if (HWINDOW wnd = AppWindow::getAppWnd())
  {
    gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(wnd)));
    return;
  }
  logdbg("No application window, force exit");
  stopLoop();
}

void request_restart_application()
{
  restart_app_request = true;
}

void exit_to_update_launcher()
{
  ZePath marker;
  get_startapp_paths(nullptr, nullptr, &marker);
  if (ZeFs::fileExists(marker) && ZeFs::removeFile(marker))
    logdbg("Removed %s to let startapp restart Launcher after update", marker.str().c_str());
  logdbg("Exit to apply new Launcher update");
  AppWindow::exit(0);
  restart_app_request = true;
}

void reload_files()
{
  file_manager->clear();
  // The archive is mounted only when no load folders are given; otherwise the folders replace it
  // entirely.
  if (loadFolders.empty())
  {
    file_manager->addZip("", ZePath(std::string("launcherr.dat")), FileManager::Ask);
    return;
  }
  for (const ZePath &folder : loadFolders) file_manager->addFolder("", folder);
}

bool run_new_app_instance()
{
  // After the self-updater replaced the executable the link names the old file as "... (deleted)"; the new file
  // lies at the same path.
  std::string exe = ZeFs::getCurrentExePath().str();
  static const std::string deleted = " (deleted)";
  // The strict `>` keeps a name made of nothing but the suffix from being cut to an empty path.
  if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
    exe.resize(exe.size() - deleted.size());
  std::vector<std::string> args;
  std::string text;
  // Starts at 1 to leave out the program's own name. The joined text has no leading space: "-a"
  // and "-b" give "-a -b".
  for (int i = 1; i < kgs_argc; i++)
  {
    args.push_back(kgs_argv[i]);
    text += (i > 1 ? " " : "") + args.back();
  }
  logdbg("Trying to run new %s %s", exe.c_str(), text.c_str());
  return linux_spawn(exe.c_str(), args, text.c_str());
}

void init_restart_marker_timer(ZeTimer &timer)
{
  if (!selfupdate_fallback) timer.start(3000);
}
