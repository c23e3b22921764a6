// Platform facts: target-platform names, the host strings, debugger detection and the functions of other platforms.
#pragma once

enum TargetPlatform : int
{
  TP_UNKNOWN = 0,
  TP_WIN32 = 1,
  TP_WIN64 = 2,
  TP_IOS = 3,
  TP_ANDROID = 4,
  TP_MACOSX = 5,
  TP_PS3 = 6,
  TP_PS4 = 7,
  TP_XBOX360 = 8,
  TP_LINUX64 = 9,
  TP_LINUX32 = 10,
  TP_XBOXONE = 11,
  TP_XBOX_SCARLETT = 12,
  TP_TVOS = 13,
  TP_NSWITCH = 14,
  TP_PS5 = 15,
  TP_TOTAL
};

// The names indexed by TargetPlatform.
extern const char *const target_platform_names[TP_TOTAL];

// "unknown" for 0 and for ids outside the table.
const char *get_platform_string_by_id(int id);
// The id whose name equals the whole text, case-sensitive; "win32_wow64" is TP_WIN32; anything else TP_UNKNOWN.
TargetPlatform get_platform_id_by_string(const char *text);
const char *get_platform_string_id();
const char *get_host_platform_string();
const char *get_host_arch_string();

// True when another process traces this one (TracerPid in /proc/self/status).
bool is_debugger_present();

// This platform has no console model: always UNKNOWN.
enum class ConsoleModel : int
{
  UNKNOWN = 0,
};
ConsoleModel get_console_model();
const char *get_console_model_revision(ConsoleModel model);
void *get_console_window_handle();

// Window and instance functions kept for other platforms; they only store values or do nothing.
void flash_window(void *window, bool flag);
bool detect_os_compatibility_mode(char *buf, int size);
void *win32_get_instance();
void win32_set_instance(void *instance);
void *win32_get_main_wnd();
void win32_set_main_wnd(void *wnd);
void *win32_init_empty_mouse_cursor();
void win32_set_window_title(const char *title);
void win32_set_window_title_utf8(const char *title);
void win32_set_window_title_tooltip_utf8(const char *title, const char *tooltip);
