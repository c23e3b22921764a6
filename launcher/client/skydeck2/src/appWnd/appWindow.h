// The application window: one UI-engine view in a GTK top-level window, its page loaded from the file manager.
#pragma once

#include <api.h>

#include <util/kor_string.h>

class FileManager;

class AppWindow
{
public:
  explicit AppWindow(FileManager &fileMgr);
  ~AppWindow();
  AppWindow(const AppWindow &) = delete;
  AppWindow &operator=(const AppWindow &) = delete;

  // Makes the window (width x height, title bar and controls) and loads `page`; true at once when it exists. False
  // when the window can't be made, or after it was made when the page is missing.
  bool create(int width, int height, const char *page);
  // Loads the page, localized, from the file manager; false when the file manager lacks it.
  bool loadSkin(const char *page);
  // Fits the top-level window to the page's content size.
  bool adjustWindowSize();

  // Flushes the log, stores `code` as the exit code and closes the window (exit_launcher).
  static void exit(int code);
  // The view's widget, or null before create.
  static HWINDOW getAppWnd() { return appWnd; }

  static AppWindow *instance;
  static HWINDOW appWnd;

private:
  static uint32_t sciterNotify(SCITER_CALLBACK_NOTIFICATION *notification, void *param);
  // Answers a resource request from the file manager: 0 served or left to the engine, 1 discarded.
  uint32_t loadData(SCN_LOAD_DATA *params);

  FileManager &fileMgr;
  String pageName;
};

// The UI engine's table, fetched once from libsciter-gtk.so beside the executable, else by its bare name; without
// it a line goes to standard error and the process ends with exit code 1.
UiEngineApi *SAPI();

// The one application window of the process.
extern AppWindow app_window;
