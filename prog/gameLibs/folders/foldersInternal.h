// The platform layer of the standard folders: how each location is computed. Nothing here creates a folder.
#pragma once

#include <util/kor_string.h>

namespace folders::internal
{
// The application's name, after which the per-user folder is named.
extern String game_name;

// Stores the name; a null or empty name empties it.
void platform_initialize(const char *app_name);

String get_exe_dir();
String get_game_dir();
String get_gamedata_dir();
String get_temp_dir();
String get_local_appdata_dir();
String get_common_appdata_dir();
String get_downloads_dir();

// The current working folder, without a trailing '/'; `out` is left as it was when it cannot be read.
void get_current_work_dir(String &out);
// Cuts an executable's path after its last '/', in place.
void truncate_exe_dir(String &path);
} // namespace folders::internal
