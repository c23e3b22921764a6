// Desktop and window helpers over GTK and GLib.
#pragma once

#include <string>
#include <vector>

// The application window's top-level window: title, size, position. Nothing happens without the window, and
// get_window_size then leaves its outputs unchanged.
void set_window_title(const char *title);
void get_window_size(int &width, int &height);
void set_window_size(int width, int height);
void move_window_on_center();

// Starts `file` without a shell and without searching the path, in the folder that holds it, with `params` as one
// argument (none when null or empty); whether it spawned. Logs "Running %s %s", and its failure.
bool linux_shell_execute(const char *file, const char *params);
// The same with `args` passed one by one after `file`; `text` is what the log lines show after the file name.
bool linux_spawn(const char *file, const std::vector<std::string> &args, const char *text);
