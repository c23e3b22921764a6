// Desktop and window helpers over GTK and GLib.
#pragma once

#include <set>
#include <string>
#include <utility>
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
// Opens the URI in the desktop's default application; returns at once, a failure is not reported.
void linux_open_url(const char *url);
// The user's location, two lower-case letters from the message locale: the country of language_COUNTRY, else the
// language, "en" without one.
std::string linux_get_location();
// The same rule over a locale name (null: none).
std::string location_from_locale(const char *locale);
// Adds every mode size of every output of the X display, connected or not.
void linux_get_resolutions(std::set<std::pair<int, int>> &out);
// The default screen's size; the outputs stay unchanged without one.
void linux_get_def_resolution(int &width, int &height);
