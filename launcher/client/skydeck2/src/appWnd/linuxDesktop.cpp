// Desktop and window helpers over GTK and GLib.
#include "linuxDesktop.h"

#include "appWindow.h"

#include <debug/kor_log.h>
#include <zenmo2/zePath.h>

#include <gtk/gtk.h>

namespace
{
// The application window's top-level GTK window, or null.
GtkWindow *topWindow()
{
  HWINDOW wnd = AppWindow::getAppWnd();
  if (!wnd) return nullptr;
  GtkWidget *top = gtk_widget_get_toplevel(wnd);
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
  if (GtkWindow *w = topWindow()) gtk_window_resize(w, width, height);
}

void move_window_on_center()
{
  if (GtkWindow *w = topWindow()) gtk_window_set_position(w, GTK_WIN_POS_CENTER_ALWAYS);
}

bool linux_spawn(const char *file, const std::vector<std::string> &args, const char *text)
{
  logdbg("Running %s %s", file, text);
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(file));
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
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
  if (params && *params) args.push_back(params);
  return linux_spawn(file, args, params ? params : "");
}
