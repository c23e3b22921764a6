// Opening documents, folders and programs: "open" and "explore" through xdg-open, "start" runs the program itself.
#pragma once

// How a started program's console shows on platforms that have one; not used here.
enum class OpenConsoleMode
{
  Show,
  Hide,
};

// Starts the child and returns at once; the child is reaped when it ends. True when the program was started.
// "open" (or null) runs xdg-open with `file` and `params`, "explore" runs it with `dir`; both drop LD_PRELOAD and
// LD_LIBRARY_PATH from the child's environment. "start" runs the program `file` itself with `params` as its one
// argument. "open" and "start" run in `dir` when it can be entered. An empty `params` counts as none.
bool os_shell_execute(const char *op, const char *file, const char *params, const char *dir, bool force_sync = false,
                      OpenConsoleMode mode = OpenConsoleMode::Show);
// Not supported here: reported through the assertion handler.
bool os_shell_execute_w(const wchar_t *op, const wchar_t *file, const wchar_t *params, const wchar_t *dir,
                        bool force_sync = false, OpenConsoleMode mode = OpenConsoleMode::Show);
