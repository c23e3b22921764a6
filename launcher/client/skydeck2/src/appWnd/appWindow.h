// The application window: one UI-engine view in a GTK top-level window, its page loaded from the file manager.
#pragma once

#include <api.h>

#include <util/kor_string.h>
#include <zenmo2/zeHttp.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class FileManager;

// The result of AppWindow::getValue: a kind and its payload.
struct ElementValue
{
  enum Kind : int
  {
    NONE = 0,
    INTEGER = 1,
    FLOAT = 2,
    STRING = 3, // UTF-8 text in AppWindow::retBuff
    BOOL = 4,
  };
  Kind kind = NONE;
  int i = 0;
  float f = 0;
  const char *s = nullptr;
  bool b = false;
};

class AppWindow : public IHttpCallback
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

  // Loads the UI again: the files, then the page (or only the window's size), then the scripts (window_hooks).
  bool reloadSkin(bool onlyResize);
  // Non-empty text: handed to the carousel behaviour.
  static void updateCarousel(const char *html);
  // Attach / detach the window-level handler as loadSkin attaches it.
  static int setEH();
  static int detachEH();
  // Leaves `out` unchanged.
  static void getUiHtml(std::vector<char> &out);

  // Flushes the log, stores `code` as the exit code and closes the window (window_hooks.exitLauncher).
  static void exit(int code);
  // The view's widget, or null before create.
  static HWINDOW getAppWnd() { return appWnd; }

  // Non-empty text: its tags removed, as the window title.
  static void setCaption(const char *text);
  // Every text outside '<'...'>' pairs, each pair giving one space; the whole text when it holds no pair.
  static void getHtmlFreeText(const char *text, std::string &out);
  // True when every character is an ASCII letter, digit, '-' or '_' (the empty text too).
  static bool isElementId(const char *text);

  // DOM operations. An id finds the first element of the page whose id equals it (never read as a selector); a
  // target is an id when isElementId holds, else a CSS selector whose every match is taken. A missing element
  // is logged by the target forms; setters then do nothing and getters give their default.
  static HELEMENT findElement(const char *id);
  // Marks the id index stale: every change of the page's elements made outside the setters below calls it.
  static void domChanged();
  static HELEMENT findElement(const char *id, const char *parentId);
  static void findElements(const char *selector, std::vector<HELEMENT> &list);
  static std::vector<HELEMENT> findElementsByIdOrSelector(const char *target);
  static void setControlState(const char *target, uint32_t set, uint32_t clear);
  static uint32_t getControlState(const char *id);
  static void enable(const char *target);
  static void disable(const char *target);
  static void check(const char *target);
  static void uncheck(const char *target);
  static bool isEnabled(const char *id);
  static bool isChecked(const char *id);
  static bool isVisible(const char *id);
  static bool exists(const char *id);
  static void setHtml(const char *id, const char *html);
  static void setOuterHtml(const char *id, const char *html);
  static void setText(const char *id, const char *text);
  static void setAttribute(const char *target, const char *name, const char *value);
  static void setStyleAttribute(const char *target, const char *name, const char *value);
  static void show(const char *target);
  static void hide(const char *target);
  static void display(const char *target, bool on);
  static void setValueInt(const char *id, int value);
  static void setValueReal(const char *id, float value);
  static void setValueBool(const char *id, bool value);
  static void setValueStr(const char *id, const char *utf8);
  static void setValue(const char *id, const char16_t *text);
  static int getValueInt(const char *id, int def);
  static float getValueReal(const char *id, float def);
  static bool getValueBool(const char *id, bool def);
  // The text in retBuff, or `def` itself when the element is missing.
  static const char *getValueStr(const char *id, const char *def);
  static ElementValue getValue(const char *id);
  static void deleteElement(const char *id, bool updateParent);
  // Hides the children that reach outside the element's content box.
  static void hidePartialOverflow(const char *id);

  // Modal message boxes over the window, with the watchdog paused; a caption that is not empty is the box's
  // title. Without a display the text is logged, and questMessage answers No.
  static void infoMessage(const char *text, const char *caption);
  static void errorMessage(const char *text, const char *caption);
  static bool questMessage(const char *text, const char *caption);
  // Closes an open drop-down: a synthetic mouse-up on a focused single select.
  static void freeFocusFromSelect();

  // Remote resources: the SDK HTTP client's reports, on its request thread. The body goes to the main thread,
  // which hands it to the engine only while the same page is loaded.
  bool onHttpStart(const std::string &url) override;
  void onHttpResponse(const std::string &url, const std::vector<char> &body) override;
  void onHttpError(const std::string &, int) override {}
  void onHttpEnd(const std::string &) override {}
  void onHttpProgress(const std::string &, int) override {}

  static std::atomic<AppWindow *> instance;
  // Counts page loads, so that a body requested by an earlier page is dropped.
  static std::atomic<uint32_t> pageLoads;
  static HWINDOW appWnd;
  static HELEMENT fakeFocusTarget;  // the focus sink of the current page, made on first need
  static std::string retBuff;       // text returned by getValueStr and getValue, until the next such call
  static std::u16string unicodeStr; // values handed to the engine

private:
  static uint32_t sciterNotify(SCITER_CALLBACK_NOTIFICATION *notification, void *param);
  // Answers a resource request from the file manager: 0 served or left to the engine, 1 discarded.
  uint32_t loadData(SCN_LOAD_DATA *params);

  FileManager &fileMgr;
  String pageName;
};

// The engine's string receivers: UTF-16 text into a std::u16string, UTF-16 text as UTF-8 into a std::string (a
// null text empties either), and 8-bit text into a std::string.
void sciter_zestringw_getter(const char16_t *text, uint32_t n, void *param);
void sciter_zestringw_to_string_getter(const char16_t *text, uint32_t n, void *param);
void sciter_zestring_getter(const char *text, uint32_t n, void *param);

// The UI engine's table, fetched once from libsciter-gtk.so beside the executable, else by its bare name; without
// it a line goes to standard error and the process ends with exit code 1.
UiEngineApi *SAPI();

// The one application window of the process.
extern AppWindow app_window;

// What the window asks of the layers above it. Start-up installs every hook before the window exists; a step whose
// hook is null is left out.
struct WindowHooks
{
  // AppWindow::exit's end: closes the window, or stops the main loop when there is none.
  void (*exitLauncher)() = nullptr;
  // reloadSkin's steps around the page: the UI files mounted again, then the scripts started again.
  void (*reloadFiles)() = nullptr;
  void (*reloadScript)() = nullptr;
  // A window event's root script function named by the page, with run_script_func's contract.
  bool (*runScriptFunc)(const char *name, bool *outResult, bool logIfMissing) = nullptr;
  // Registers the CA bundle for an https URL's host before a remote resource is requested.
  void (*addCaUrl)(const char *url) = nullptr;
};
extern WindowHooks window_hooks;

// The message boxes' seam: while a box is set, infoMessage, errorMessage and questMessage call it instead of GTK,
// and its answer is questMessage's. The launcher sets none; a program hosting the shell may.
enum class MessageBoxKind
{
  Info,
  Error,
  Question,
};
typedef bool (*message_box_t)(MessageBoxKind kind, const char *text, const char *caption);
// Sets the box (null restores GTK's) and returns the previous one.
message_box_t set_message_box(message_box_t box);
