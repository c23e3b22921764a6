// The launcher's entry: main's steps and KorvoWinMain's start-up, in their fixed order.
#include "shell.h"

#include "appWnd/appWindow.h"
#include "appWnd/linuxDesktop.h"
#include "breakpadSetup.h"
#include "script/scriptApi.h"
#include "script/serviceRequests.h"
#include "startApp.h"
#include "statSender.h"
#include "steamPopup.h"

#include <tarsel/sqEventBus/sqEventBus.h>
#include <fileManager.h>
#include <launcherLog.h>

#include <debug/kor_assert.h>
#include <debug/kor_fatal.h>
#include <debug/kor_hwExcept.h>
#include <debug/kor_kernelHooks.h>
#include <debug/kor_log.h>
#include <debug/kor_logSys.h>
#include <ioSys/kor_dataBlock.h>
#include <osApiWrappers/kor_basePath.h>
#include <osApiWrappers/kor_direct.h>
#include <osApiWrappers/kor_messageBox.h>
#include <perfMon/kor_time.h>
#include <startup/kor_argv.h>
#include <startup/kor_initHooks.h>
#include <startup/kor_settings.h>
#include <zeload/zenmo2Downloader.h>
#include <zenmo2/zeConfig.h>
#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>
#include <zenmo2/zeTimer.h>
#include <zenmo2/zeWatchdog.h>
#include <zenmo2/zenmo2Session.h>

#include <cctype>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtk/gtk.h>
#include <unistd.h>
#include <vector>

AppWindow app_window(fileMgr);

namespace
{
// Writes to address zero: the crash of the crash_before_sciter and crash_after_sciter options (a real fault also in
// sanitizer builds, whose null check would end the process first).
__attribute__((no_sanitize("undefined", "address"))) void crashNow()
{
  volatile int *zero = nullptr;
  *zero = 0;
}

// Raises a start-up event from "native": through the event bus when a script listens (delivered at once), else
// by the root function of that name. `sentLine` and `doneLine` are logged after the send or the call.
void raiseStartupEvent(const char *name, const char *sentLine, const char *doneLine)
{
  if (sqeventbus::has_listeners(name, "native"))
  {
    sqeventbus::send_event(name, "native");
    if (sentLine) logdbg("%s", sentLine);
    act_script();
    return;
  }
  run_script_func(name, nullptr, true);
  if (doneLine) logdbg("%s", doneLine);
}

// Releases what runs before a failed start-up returns, so that static destructors race no thread.
int failStartup(const char *line)
{
  logdbg("%s", line);
  shutdown_script();
  if (zenmo2) zenmo2->free();
  zenmo2 = nullptr;
  release_downloader();
  logdbg("Exit with code %d", 1);
  flush_debug_file();
  return 1;
}

// The configuration BLK named by settings.blk's "config": its release-suffix key, when "releaseSuffix" names one.
void readReleaseSuffix(const DataBlock &settings)
{
  const char *config = settings.getStr("config", nullptr);
  const char *suffixKey = settings.getStr("releaseSuffix", nullptr);
  if (!config) return;
  const std::string path = ZePath::combine(ZeFs::getCurrentExeDir(), config).str();
  if (!ZeFs::fileExists(ZePath(path)))
  {
    logdbg("%s doesn't exist", path.c_str());
    return;
  }
  DataBlock blk(tmpmem);
  if (!blk.load(path.c_str()))
  {
    logdbg("Couldn't parse %s", path.c_str());
    return;
  }
  if (!suffixKey) return;
  const char *suffix = blk.getStr(suffixKey, nullptr);
  if (!suffix || !*suffix) return;
  release_suffix = suffix;
  app_id += release_suffix;
  logdbg("Launcher ID changed to %s due to %s in %s", app_id.c_str(), suffixKey, path.c_str());
}

// version.txt: its text up to the first white space; an empty or missing file leaves the version as it is.
void readVersionFile()
{
  MemGeneralLoadCB *file = fileMgr.getFileHandle("version.txt");
  if (!file || file->size() <= 0) return;
  std::vector<char> text(file->data(), file->data() + file->size());
  text.push_back(0);
  for (size_t i = text.size(); i-- > 0;)
    if (isspace((unsigned char)text[i])) text[i] = 0;
  appSettings.launcherVersion = text.data();
  logdbg("Launcher version: %s", appSettings.launcherVersion.c_str());
}

// Mounts the UI: the "data" folders, else the signed pack "launcherr.dat" beside the executable.
void mountUi()
{
  if (loadFolders.empty())
  {
    fileMgr.addZip("", ZePath(std::string("launcherr.dat")), FileManager::Ask);
    return;
  }
  for (const ZePath &folder : loadFolders) fileMgr.addFolder("", folder);
}

void ignoreLog(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

// GTK with its warnings silenced during its start; false without a display. The windows' class is the desktop
// entry's (set after the start, which sets its own).
bool startGtk()
{
  g_log_set_handler("Gtk", G_LOG_LEVEL_WARNING, ignoreLog, nullptr);
  const bool started = gtk_init_check(&kgs_argc, &kgs_argv);
  g_log_set_handler("Gtk", G_LOG_LEVEL_WARNING, g_log_default_handler, nullptr);
  setlocale(LC_NUMERIC, "C");
  gdk_set_program_class(DESKTOP_ENTRY_WM_CLASS);
  if (!started)
  {
    const char *display = getenv("DISPLAY");
    logdbg("Couldn't open display %s", display && *display ? display : "(none)");
  }
  return started;
}

void setWindowIcon()
{
  const std::string icon = ZePath::combine(ZeFs::getCurrentExeDir(), "launcher.ico").str();
  GError *error = nullptr;
  if (gtk_window_set_default_icon_from_file(icon.c_str(), &error))
    logdbg("%s set as window icon", icon.c_str());
  else if (error)
    logdbg("Couldn't load icon %s, error %s", icon.c_str(), error->message);
  else
    logdbg("Couldn't load icon %s", icon.c_str());
  if (error) g_error_free(error);
}

void onDestroy(GtkWidget *, gpointer)
{
  stopLoop();
}

// A start without a folder for the log and the crash dumps goes no further: the reason goes to standard error and,
// unless the launcher runs quiet or without a display, into a message box; the exit code is 1.
int stopWithoutLogFolder()
{
  const std::string &reason = launcher_log_folder_error();
  fprintf(stderr, "%s\n", reason.c_str());
  const char *display = getenv("DISPLAY");
  if (!kgs_execute_quiet && display && *display) os_message_box(reason.c_str(), DESKTOP_ENTRY_NAME, 0);
  return 1;
}
} // namespace

void zeDebug(const char *text)
{
  logdbg("%s", text);
}

void exitAppHandler()
{
  delete watchdog;
  watchdog = nullptr;
}

void flushLogs()
{
  debug_flush(false);
}

const char *get_launcher_version()
{
  return appSettings.launcherVersion.c_str();
}

void korvo_init_base_path()
{
  char cwd[516];
  if (!getcwd(cwd, sizeof(cwd)))
  {
    KOR_ASSERTF(false, "Couldn't read the working folder");
    cwd[0] = 0;
  }
  std::string launchFolder = cwd;
  launchFolder += "/";
  int it = 1;
  while (const char *value = kgs_get_argv("addpath", it))
  {
    if (!*value) continue;
    std::string path = value[0] == '/' ? std::string(value) : launchFolder + value;
    if (path.back() != '/') path += '/';
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back(0);
    kd_simplify_fname_c(buf.data());
    kd_add_base_path(buf.data(), false);
  }
  kd_add_base_path("", false);
}

void korvo_change_root_directory(const char *new_root)
{
  if (new_root)
  {
    if (chdir(new_root) != 0) KOR_ASSERTF(false, "Couldn't change the working folder to %s", new_root);
    return;
  }
  char exe[516];
  ssize_t n = readlink("/proc/self/exe", exe, 515);
  if (n < 1 || n > 515)
  {
    KOR_ASSERTF(false, "Couldn't read /proc/self/exe");
    return;
  }
  exe[n] = 0;
  if (char *slash = strrchr(exe, '/')) slash[slash == exe ? 1 : 0] = 0;
  if (chdir(exe) != 0) KOR_ASSERTF(false, "Couldn't change the working folder to %s", exe);
}

int launcher_main(int argc, char **argv)
{
  measure_cpu_freq();
  setlocale(LC_NUMERIC, "C");
  kgs_init_argv(argc, argv);
  kgs_report_fatal_error = messagebox_report_fatal_error;
  int it = 1;
  if (kgs_get_argv("quiet", it)) kgs_execute_quiet = true;
  it = 1;
  if (!kgs_get_argv("noeh", it)) KorvoHwException::setHandler("main");
  signal(SIGPIPE, SIG_IGN);
  default_crt_init_kernel_lib();
  korvo_init_base_path();
  it = 1;
  korvo_change_root_directory(kgs_get_argv("rootdir", it));
  const char *logFile = launcher_init_log_system(".launcher_log", "txt");
  if (!logFile) return stopWithoutLogFolder();
  start_classic_debug_system(logFile, true, false, 0, false);
  it = 1;
  if (kgs_get_argv("copy_log_to_stdout", it)) set_debug_console_handle(stdout);
  static KorvoSettingsBlkHolder settingsHolder;
  default_crt_init_core_lib();
  return KorvoWinMain(0, false);
}

int KorvoWinMain(int, bool)
{
  ZeDebug::appendNewLine = false;
  ZeDebug::redirectDebug(zeDebug);
  enable_breakpad();

  watchdog = new ZeWatchdog(30);
  atexit(exitAppHandler);
  watchdog->fallbackHook = flushLogs;
  watchdog->start();

  DataBlock::fatalOnMissingFile = false;
  DataBlock::fatalOnLoadFailed = false;
  DataBlock::fatalOnBadVarType = false;
  DataBlock::fatalOnMissingVar = false;
  logdbg("Executable version %s", get_exe_version().c_str());

  ZeConfig cmdLine;
  cmdLine.parseCommandLine(kgs_argv, kgs_argc, 1);
  for (int i = 1; i < kgs_argc; i++) logdbg("Command line argument: %s", kgs_argv[i]);

  file_manager = &fileMgr;
  fileMgr.watchdog = watchdog;
  enable_mount_dir = cmdLine.getBool("devmount", false);
  for (const std::string &folder : cmdLine.getStrSet("data")) loadFolders.insert(ZePath(folder));
  mountUi();

  zenmo2 = zenmo2_create_session(nullptr);
  zeload = zenmo2_create_downloader();
  cdn_downloader = zeload;
  launcher_add_ca(nullptr, 0, "ca-bundle.crt");
  zeload->setTrackerExchange(false);

  MemGeneralLoadCB *settingsFile = fileMgr.getFileHandle("settings.blk");
  if (!settingsFile)
  {
    logdbg("settings.blk not found");
    return failStartup("Couldn't init Launcher");
  }
  DataBlock *settings = new DataBlock(tmpmem);
  if (!settings->loadFromStream(*settingsFile, nullptr, nullptr, 128))
  {
    delete settings;
    logdbg("Couldn't load settings.blk");
    return failStartup("Couldn't init Launcher");
  }

  appSettings.launcherVersion = get_exe_version();
  appSettings.windowSize = settings->getIPoint2("size", IPoint2{-1, -1});
  appSettings.startPage = "main.html";
  app_id = settings->getStr("appIdLinux", "-");
  logdbg("Launcher ID: %s", app_id.c_str());
  readReleaseSuffix(*settings);
  readVersionFile();
  appSettings.statProject = settings->getStr("statProject", "");
  if (app_id != "-") reconfigure_breakpad(app_id.c_str(), appSettings.launcherVersion.c_str());

  if (startapp_enabled && !restart_app_request) start_self_updater();
  if (selfupdate_fallback)
  {
    startapp_enabled = false;
    logdbg("Running with no startapp");
  }

  const bool scriptStarted = init_script();
  delete settings;
  if (!scriptStarted) return failStartup("Couldn't init Launcher");

  if (appSettings.statProject.empty()) logdbg("No statProject set in settings.blk");
  if (stat_sender.init(appSettings.statProject.empty() ? "unknown" : appSettings.statProject.c_str()))
  {
    zeload->enableStatsd();
    stat_sender.counter("start", 1);
  }
  stat_sender.counter("start_foreground", 1);

  do_crash_before_sciter = cmdLine.getBool("crash_before_sciter", false);
  do_crash_after_sciter = cmdLine.getBool("crash_after_sciter", false);
  ping_watchdog();

  ZePath restartMarker;
  get_startapp_paths(nullptr, nullptr, &restartMarker);
  ZeTimer markerTimer;
  init_restart_marker_timer(markerTimer);

  if (do_crash_before_sciter) crashNow();
  logdbg("Initializing Sciter...");
  SAPI();
  logdbg("Sciter successfully initialized");
  steamEnabled = SteamPopupAsync::init();

  // Without a display gtk_init would end the process on the spot; this is the window's failure instead.
  if (!startGtk()) return failStartup("Couldn't create Launcher window");
  setWindowIcon();

  if (!app_window.create(appSettings.windowSize.x, appSettings.windowSize.y, appSettings.startPage.c_str()))
    return failStartup("Couldn't create Launcher window");
  raiseStartupEvent("onWindowCreated", nullptr, nullptr);
  if (steamEnabled) SteamPopupAsync::setTopRight();

  HWINDOW wnd = AppWindow::getAppWnd();
  if (!wnd) return failStartup("Couldn't create Launcher window");
  GtkWidget *top = gtk_widget_get_toplevel(wnd);
  set_window_title(DESKTOP_ENTRY_NAME);
  gtk_window_present(GTK_WINDOW(top));
  move_window_on_center();

  raiseStartupEvent("onInitComplete", "event onInitComplete send", "onInitComplete() done");
  ping_watchdog();
  if (do_crash_after_sciter) crashNow();

  g_signal_connect(top, "destroy", G_CALLBACK(onDestroy), nullptr);
  createApplicationLink();
  return run_main_loop(markerTimer, restartMarker);
}
