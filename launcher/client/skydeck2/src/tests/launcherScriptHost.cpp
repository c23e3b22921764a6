// launcherScriptHost DIR [options]: hosts the script machine as the launcher does, without a window, on the files
// of DIR. Every 10 ms it runs the main loop's script steps until the script exits (60 s at most), then shuts the
// scripts down. stdout gets every log line as it is formed, without time stamps. The exit status is the
// launcher's exit code; 1 when the scripts don't start, 3 at the time limit.
//
// Options: --app-id TEXT, --release-suffix TEXT, --launcher-version TEXT, --reload-after N (reload_script after
// pass N), --poll-http (httprequests::poll at the start of every pass, as a script that polls would; the launcher
// itself never polls the client), --sdk-log (the SDK's log lines to stdout as well), --page FILE (opens the application
// window on FILE of DIR before the scripts start, as start-up does; the window's events are run in every pass), --dump
// SELECTOR (with --page: when the window is closed, the UI engine's dump of every match), --downloader DIR (a real
// downloader as `zeload`, its configuration in DIR, without DHT or local discovery; released after the scripts shut
// down).
#include "appWnd/appWindow.h"
#include "script/scriptApi.h"
#include "downloaderProject/projectMgr.h"
#include "scriptCb/scriptCb.h"
#include "shell.h"

#include <asyncHTTPClient/asyncHTTPClient.h>
#include <fileManager.h>

#include <debug/kor_logSys.h>
#include <osApiWrappers/kor_threadId.h>
#include <perfMon/kor_time.h>
#include <util/kor_delayedAction.h>
#include <util/kor_safeArg.h>
#include <zeload/zedLoader.h>
#include <zenmo2/zeDebug.h>
#include <zenmo2/zeSystem.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <string>

namespace
{
// Writes "ADDR" in place of every hexadecimal address ("0x" and its digits) of the text, and "N" in place of the
// count of every duration " in <digits> ms", so that lines compare across runs.
void maskVarying(char *text)
{
  char *out = text;
  for (const char *p = text; *p;)
  {
    if (p[0] == '0' && p[1] == 'x' && isxdigit((unsigned char)p[2]))
    {
      for (p += 2; isxdigit((unsigned char)*p); p++)
      {
      }
      memcpy(out, "ADDR", 4);
      out += 4;
      continue;
    }
    if (strncmp(p, " in ", 4) == 0 && isdigit((unsigned char)p[4]))
    {
      const char *q = p + 4;
      while (isdigit((unsigned char)*q)) q++;
      if (strncmp(q, " ms", 3) == 0)
      {
        memcpy(out, " in N", 5);
        out += 5;
        p = q;
        continue;
      }
    }
    *out++ = *p++;
  }
  *out = 0;
}

// Every line to stdout, but the file manager's link lines, whose names are content hashes; addresses and times masked.
int printLine(int level, const char *fmt, const void *args, int count, const char *, int)
{
  if (strcmp(fmt, "%s link to %s") == 0) return 0;
  char buf[16384];
  if (count >= 0)
    KorvoSafeArg::mixed_print_fmt(buf, sizeof(buf), fmt, args, count);
  else
    snprintf(buf, sizeof(buf), "%s", fmt);
  maskVarying(buf);
  if (level >= LOGLEVEL_FATAL && level <= LOGLEVEL_REMARK && level != LOGLEVEL_DEBUG)
    printf("[%c] %s\n", "FEWDR"[level], buf);
  else
    printf("%s\n", buf);
  fflush(stdout);
  return 0;
}

void printSdkLine(const char *text)
{
  printf("%s\n", text);
  fflush(stdout);
}

int usage()
{
  fprintf(stderr, "usage: launcherScriptHost DIR [--app-id TEXT] [--release-suffix TEXT] [--launcher-version TEXT] "
                  "[--reload-after N] [--poll-http] [--sdk-log] [--page FILE [--dump SELECTOR]] [--downloader DIR]\n");
  return 2;
}

// The main loop's script steps: the pump, the delayed actions, then the queue and the projects until both idle;
// the HTTP client first when pollHttp is set, then the window's events when a window is open.
void pass(bool pollHttp)
{
  if (pollHttp) httprequests::poll();
  if (AppWindow::appWnd)
    while (gtk_events_pending()) gtk_main_iteration();
  act_script();
  perform_delayed_actions();
  for (bool more = true; more;)
  {
    const bool queued = cb_queue.act();
    const bool polled = proj_mgr.act();
    more = queued || polled;
  }
}
// The UI engine's test hook from the library the window loaded; null when it is not there.
UiStandInTest *engineHook()
{
  void *lib = dlopen("libsciter-gtk.so", RTLD_NOW | RTLD_NOLOAD);
  auto entry = lib ? reinterpret_cast<UiStandInTest *(*)()>(dlsym(lib, "UiStandInTestApi")) : nullptr;
  return entry ? entry() : nullptr;
}

const char *dumpSelector = nullptr;

// The window is closing: the page's dump, when asked for.
gboolean onDelete(GtkWidget *, GdkEvent *, gpointer)
{
  if (UiStandInTest *hook = dumpSelector ? engineHook() : nullptr)
  {
    printf("%s", hook->dump(AppWindow::appWnd, dumpSelector));
    fflush(stdout);
  }
  return FALSE;
}

// Opens the window on page as start-up does; false without a display or a page.
bool openWindow(AppWindow &window, const char *page)
{
  if (!gtk_init_check(nullptr, nullptr))
  {
    fprintf(stderr, "no display\n");
    return false;
  }
  if (!window.create(400, 300, page)) return false;
  GtkWidget *top = gtk_widget_get_toplevel(AppWindow::appWnd);
  g_signal_connect(top, "delete-event", G_CALLBACK(onDelete), nullptr);
  g_signal_connect(top, "destroy", G_CALLBACK(+[](GtkWidget *, gpointer) { stopLoop(); }), nullptr);
  gtk_window_present(GTK_WINDOW(top));
  UiStandInTest *hook = engineHook();
  return !hook || hook->idle(AppWindow::appWnd, 10000);
}
} // namespace

int main(int argc, char **argv)
{
  init_main_thread_id();
  install_shell_hooks();
  if (argc < 2) return usage();
  const char *dir = argv[1];
  long reloadAfter = -1;
  bool pollHttp = false;
  const char *page = nullptr;
  const char *downloaderConfig = nullptr;
  for (int i = 2; i < argc; i++)
  {
    const std::string opt = argv[i];
    if (opt == "--poll-http")
    {
      pollHttp = true;
      continue;
    }
    if (opt == "--sdk-log")
    {
      ZeDebug::appendNewLine = false;
      ZeDebug::redirectDebug(printSdkLine);
      continue;
    }
    if (i + 1 >= argc) return usage();
    const char *value = argv[++i];
    if (opt == "--app-id")
      app_id = value;
    else if (opt == "--release-suffix")
      release_suffix = value;
    else if (opt == "--launcher-version")
      appSettings.launcherVersion = value;
    else if (opt == "--reload-after")
      reloadAfter = strtol(value, nullptr, 10);
    else if (opt == "--page")
      page = value;
    else if (opt == "--dump")
      dumpSelector = value;
    else if (opt == "--downloader")
      downloaderConfig = value;
    else
      return usage();
  }

  FileManager files(false, true);
  file_manager = &files;
  if (!files.addFolder("", ZePath(std::string(dir))))
  {
    fprintf(stderr, "cannot mount %s\n", dir);
    return 2;
  }
  debug_set_log_callback(printLine);
  AppWindow window(files);
  if (downloaderConfig)
  {
    ZedLoader *loader = new ZedLoader(ZePath(std::string(downloaderConfig)));
    loader->setDHT(false);
    loader->setLSD(false);
    zeload = loader;
  }
  if (page && !openWindow(window, page))
  {
    fprintf(stderr, "cannot open the window on %s\n", page);
    return 2;
  }

  if (!init_script())
  {
    if (script_vm()) shutdown_script();
    release_downloader();
    debug_set_log_callback(nullptr);
    return 1;
  }
  const int64_t start = get_time_msec();
  bool timedOut = false;
  for (long n = 1; continueLoop; n++)
  {
    pass(pollHttp);
    if (n == reloadAfter) reload_script();
    if (get_time_msec() - start > 60000)
    {
      printf("time limit reached\n");
      timedOut = true;
      break;
    }
    ZeSystem::sleep(10);
  }
  shutdown_script();
  release_downloader();
  debug_set_log_callback(nullptr);
  file_manager = nullptr;
  return timedOut ? 3 : launcher_return_code;
}
