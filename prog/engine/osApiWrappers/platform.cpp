// Platform facts of Linux on x86-64 and the window functions of other platforms, which do nothing here.
#include <osApiWrappers/kor_platform.h>

#include <cstring>

// Translates between platform ids and their names and answers host queries with fixed Linux x86-64
// values. The table is indexed by id, so its order must match the TargetPlatform values, and both
// conversions depend on that. The window functions only store and return handles or do nothing,
// which lets shared code call them without platform checks.
const char *const target_platform_names[TP_TOTAL] = {
    "unknown", "win32",   "win64",   "iOS",     "android",      "macosx", "ps3",     "ps4",
    "xbox360", "linux64", "linux32", "xboxOne", "xboxScarlett", "tvOS",   "nswitch", "ps5",
};

static void *prog_hinstance = nullptr;
static void *prog_hwnd = nullptr;
static void *win32_empty_mouse_cursor = nullptr;

const char *get_platform_string_by_id(int id)
{
  if (id < 0 || id >= TP_TOTAL) return target_platform_names[TP_UNKNOWN];
  return target_platform_names[id];
}

TargetPlatform get_platform_id_by_string(const char *text)
{
  if (!text || !*text) return TP_UNKNOWN;
  // Entry 0 is the name for unknown, so it is skipped; that text falls through to the TP_UNKNOWN
  // return below.
  for (int id = 1; id < TP_TOTAL; id++)
    if (strcmp(text, target_platform_names[id]) == 0) return TargetPlatform(id);
  // An accepted alias that isn't in the table, so converting the id back never yields this
  // spelling.
  if (strcmp(text, "win32_wow64") == 0) return TP_WIN32;
  return TP_UNKNOWN;
}

const char *get_platform_string_id()
{
  return "linux64";
}
const char *get_host_platform_string()
{
  return "linux";
}
const char *get_host_arch_string()
{
  return "x86_64";
}

ConsoleModel get_console_model()
{
  static const ConsoleModel model = ConsoleModel::UNKNOWN;
  return model;
}

const char *get_console_model_revision(ConsoleModel model)
{
  // Switches on the numeric value. Values not listed give an empty string, never null, so the
  // result can be printed directly.
  switch (int(model))
  {
  case 2:
    return "PRO";
  case 4:
    return "S";
  case 5:
    return "X";
  case 6:
    return "LOCKHART";
  case 7:
    return "ANACONDA";
  case 9:
    return "PRO";
  default:
    return "";
  }
}

void *get_console_window_handle()
{
  return nullptr;
}

void flash_window(void *, bool) {}
bool detect_os_compatibility_mode(char *, int)
{
  return false;
}
void *win32_get_instance()
{
  return prog_hinstance;
}
void win32_set_instance(void *instance)
{
  // Only the pointer is kept for win32_get_instance; nothing here uses or frees what it points to.
  prog_hinstance = instance;
}
void *win32_get_main_wnd()
{
  return prog_hwnd;
}
void win32_set_main_wnd(void *wnd)
{
  prog_hwnd = wnd;
}
void *win32_init_empty_mouse_cursor()
{
  // Nothing assigns this static pointer, so the result is null on each call.
  return win32_empty_mouse_cursor;
}
void win32_set_window_title(const char *) {}
void win32_set_window_title_utf8(const char *) {}
void win32_set_window_title_tooltip_utf8(const char *, const char *) {}
