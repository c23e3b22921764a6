// Desktop and window helpers over GTK and GLib.
#include "linuxDesktop.h"

#include "appWindow.h"

#include <debug/kor_log.h>
#include <zenmo2/zePath.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cctype>
#include <clocale>
#include <gtk/gtk.h>

namespace
{
// The application window's top-level GTK window, or null.
GtkWindow *topWindow()
{
  // Looked up afresh on each call, so no pointer outlives the window.
  HWINDOW wnd = AppWindow::getAppWnd();
  if (!wnd) return nullptr;
  GtkWidget *top = gtk_widget_get_toplevel(wnd);
  // GTK returns the topmost ancestor even when the widget is not inside a window, hence the type
  // check.
  return GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}
} // namespace

void set_window_title(const char *title)
{
  if (GtkWindow *w = topWindow()) gtk_window_set_title(w, title);
}

void get_window_size(int &width, int &height)
{
  if (GtkWindow *w = topWindow()) gtk_window_get_size(w, &width, &height);
}

void set_window_size(int width, int height)
{
  GtkWindow *w = topWindow();
  if (!w) return;
  // GTK keeps a fixed-size window at least as large as its default size, so a smaller size needs a new default.
  if (!gtk_window_get_resizable(w)) gtk_window_set_default_size(w, width, height);
  gtk_window_resize(w, width, height);
}

void move_window_on_center()
{
  // This policy also centres the window again when its size changes later.
  if (GtkWindow *w = topWindow()) gtk_window_set_position(w, GTK_WIN_POS_CENTER_ALWAYS);
}

bool linux_spawn(const char *file, const std::vector<std::string> &args, const char *text)
{
  logdbg("Running %s %s", file, text);
  // The pointers borrow from file and args, which must stay unchanged until the spawn call
  // returns; g_spawn_async needs the closing null.
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(file));
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  // A bare file name may give an empty folder; the child then gets null and inherits the
  // launcher's working directory.
  const std::string folder = ZePath(std::string(file)).base().str();
  GError *error = nullptr;
  if (g_spawn_async(folder.empty() ? nullptr : folder.c_str(), argv.data(), nullptr, GSpawnFlags(0), nullptr, nullptr,
                    nullptr, &error))
    return true;
  if (error)
  {
    logdbg("Couldn't run %s %s, error %s", file, text, error->message);
    g_error_free(error);
  }
  else
    logdbg("Couldn't run %s %s", file, text);
  return false;
}

bool linux_shell_execute(const char *file, const char *params)
{
  std::vector<std::string> args;
  // Not split at spaces: "-a b" reaches the program as one argument.
  if (params && *params) args.push_back(params);
  return linux_spawn(file, args, params ? params : "");
}

void linux_open_url(const char *url)
{
  g_app_info_launch_default_for_uri_async(url, nullptr, nullptr, nullptr, nullptr);
}

std::string location_from_locale(const char *locale)
{
  auto letter = [](char c) { return isalpha((unsigned char)c) != 0; };
  auto lower = [](char c) { return char(tolower((unsigned char)c)); };
  // The tests stop at the first failure, so a short name is not read past its end. "C" gives "en",
  // because its second character is the terminating zero.
  if (!locale || !letter(locale[0]) || !letter(locale[1])) return "en";
  // "de_AT.UTF-8" gives "at", while "fr" has no country and falls through to "fr".
  if (locale[2] == '_' && letter(locale[3]) && letter(locale[4])) return {lower(locale[3]), lower(locale[4])};
  return {lower(locale[0]), lower(locale[1])};
}

std::string linux_get_location()
{
  // A null locale only queries the setting. Until the program has chosen a locale this is "C", and
  // the result is "en".
  return location_from_locale(setlocale(LC_MESSAGES, nullptr));
}

void linux_get_resolutions(std::set<std::pair<int, int>> &out)
{
  // Opens a connection of its own, separate from GTK's, so every return after this point has to
  // close it.
  Display *dpy = XOpenDisplay(nullptr);
  if (!dpy) return;
  XRRScreenResources *res = XRRGetScreenResources(dpy, DefaultRootWindow(dpy));
  if (!res)
  {
    XCloseDisplay(dpy);
    return;
  }
  for (int o = 0; o < res->noutput; o++)
  {
    XRROutputInfo *info = XRRGetOutputInfo(dpy, res, res->outputs[o]);
    // An output that cannot be described is skipped, and the rest are still read.
    if (!info) continue;
    // An output lists only mode ids; the sizes are in the shared table, so each id is searched for
    // there. Modes that differ only in refresh rate fall together in the set: 1920x1080 at 60 and
    // at 75 Hz is one entry.
    for (int m = 0; m < info->nmode; m++)
      for (int k = 0; k < res->nmode; k++)
        if (res->modes[k].id == info->modes[m])
        {
          out.insert({int(res->modes[k].width), int(res->modes[k].height)});
          break;
        }
    XRRFreeOutputInfo(info);
  }
  XRRFreeScreenResources(res);
  XCloseDisplay(dpy);
}

void linux_get_def_resolution(int &width, int &height)
{
  GdkScreen *screen = gdk_screen_get_default();
  if (!screen || !gdk_screen_get_display(screen)) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  width = gdk_screen_get_width(screen);
  height = gdk_screen_get_height(screen);
  G_GNUC_END_IGNORE_DEPRECATIONS
}
