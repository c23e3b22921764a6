// Standard folders of the running application, and a process-wide table of named locations built on them.
#pragma once

#include <util/kor_string.h>

class DataBlock;

namespace folders
{
// Sets the application's name and enters the seven standard locations into the table; call once at start-up.
void initialize(const char *app_name);

// Each location computed now, without the table; a path that cannot be determined is empty. The folder of the
// executable ends in '/', the others do not, except the temporary folder. All but the first two are created when
// missing.
String get_exe_dir();
String get_game_dir();
String get_gamedata_dir();
String get_temp_dir();
String get_local_appdata_dir();
String get_common_appdata_dir();
String get_downloads_dir();

// Adds a location whose path may start with a standard one in braces ("{gamedatadir}/shots"); a name already in
// the table keeps its first path. With `create` the folder is made.
void add_location(const char *name, const char *path, bool create);
void remove_location(const char *name);
// The stored path of the location, valid until it is removed; `default_path` itself when there is none.
const char *get_path(const char *name, const char *default_path);
// Adds a created location for every string parameter of the block, in the block's order.
void load_custom_folders(const DataBlock &blk);
} // namespace folders
