// The location table: the standard folders by name, and locations added from path patterns over them.
#include <folders/folders.h>

#include "foldersInternal.h"

#include <debug/kor_assert.h>
#include <debug/kor_log.h>
#include <eastl/string.h>
#include <ioSys/kor_dataBlock.h>
#include <osApiWrappers/kor_direct.h>
#include <util/kor_gccBogusRestrict.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace folders
{
static std::unordered_map<std::string, std::string> storage;
static bool initialized = false;

// The standard locations in their fixed order: the names and the getters.
static const char *const patterns[] = {"exedir",       "gamedir",       "gamedatadir", "tempdir",
                                       "localappdata", "commonappdata", "downloads"};
static String (*const pFuncs[])() = {get_exe_dir,           get_game_dir,           get_gamedata_dir, get_temp_dir,
                                     get_local_appdata_dir, get_common_appdata_dir, get_downloads_dir};
static_assert(sizeof(patterns) / sizeof(patterns[0]) == sizeof(pFuncs) / sizeof(pFuncs[0]));

static String created(String dir)
{
  if (!kd_dir_exist(dir.str()))
  {
    logdbg("Folders: Creating %s", dir.str());
    kd_mkdir(dir.str());
  }
  return dir;
}

String get_exe_dir()
{
  return internal::get_exe_dir();
}

String get_game_dir()
{
  return internal::get_game_dir();
}

String get_gamedata_dir()
{
  return created(internal::get_gamedata_dir());
}

String get_local_appdata_dir()
{
  return created(internal::get_local_appdata_dir());
}

String get_common_appdata_dir()
{
  return created(internal::get_common_appdata_dir());
}

String get_downloads_dir()
{
  return created(internal::get_downloads_dir());
}

// The temporary folder lies in the shared "/tmp", where another user could have made that name first. It is
// created private (0700) and used only while it is a real folder of this user that nobody else can enter.
String get_temp_dir()
{
  String dir = internal::get_temp_dir();
  if (mkdir(dir.str(), 0700) == 0) logdbg("Folders: Creating %s", dir.str());
  int fd = open(dir.str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  bool own = fd >= 0 && fstat(fd, &st) == 0 && st.st_uid == geteuid();
  bool private_dir = own && ((st.st_mode & 077) == 0 || fchmod(fd, st.st_mode & 0700) == 0);
  if (fd >= 0) close(fd);
  if (private_dir) return dir;
  logerr("Folders: %s is not a private folder of this user", dir.str());
  return String();
}

void initialize(const char *app_name)
{
  internal::platform_initialize(app_name);
  for (size_t i = 0; i < sizeof(patterns) / sizeof(patterns[0]); i++)
  {
    String path = pFuncs[i]();
    storage.try_emplace(patterns[i], path.str());
  }
  initialized = true;
}

// From `from` on, each hit is replaced and the search goes on after the replacement, which is never searched again.
static void replace_all_occurences(eastl::string &text, const char *from, const char *to)
{
  size_t from_len = strlen(from), to_len = strlen(to);
  KOR_GCC12_BOGUS_RESTRICT_BEGIN
  for (size_t pos = text.find(from); pos != eastl::string::npos; pos = text.find(from, pos + to_len))
    text.replace(pos, from_len, to);
  KOR_GCC12_BOGUS_RESTRICT_END
}

static int lup(const char *name, const char *const *table, int count)
{
  for (int i = 0; i < count; i++)
    if (strcmp(name, table[i]) == 0) return i;
  return -1;
}

// Expands the first "{location}" of the path with that standard location; empty when there is none to expand.
static eastl::string replace_pattern(const char *path)
{
  eastl::string text(path ? path : "");
  size_t startIdx = text.find('{'), endIdx = text.find('}');
  if (startIdx >= endIdx || endIdx == eastl::string::npos)
  {
    KOR_ASSERT(startIdx < endIdx && endIdx != eastl::string::npos);
    return {};
  }
  eastl::string fn = text.substr(startIdx + 1, endIdx - startIdx - 1);
  for (char &c : fn)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  int fnIdx = lup(fn.c_str(), patterns, int(sizeof(patterns) / sizeof(patterns[0])));
  if (fnIdx == -1)
  {
    KOR_ASSERTF(fnIdx != -1, "Failed to find substitution function %s", fn.c_str());
    return {};
  }
  eastl::string expanded = text.substr(0, startIdx) + pFuncs[fnIdx]().str() + text.substr(endIdx + 1);
  replace_all_occurences(expanded, "//", "/");
  replace_all_occurences(expanded, "\\/", "/");
  return expanded;
}

void add_location(const char *name, const char *path, bool create)
{
  eastl::string expanded = replace_pattern(path);
  storage.try_emplace(name, expanded);
  logdbg("Added location: %s -> %s, create flag: %d", name, expanded.c_str(), int(create));
  if (!create) return;
  bool result = kd_mkdir(expanded.c_str());
  KOR_ASSERTF(result, "Failed to create directory <%s>. Maybe location is not writable", expanded.c_str());
}

void load_custom_folders(const DataBlock &blk)
{
  if (!initialized)
  {
    KOR_ASSERT(initialized);
    return;
  }
  for (uint32_t i = 0, n = blk.paramCount(); i < n; i++)
    if (blk.getParamType(i) == DataBlock::TYPE_STRING && blk.getParamName(i)) // a nameless one names no location
      add_location(blk.getParamName(i), blk.getStr(int(i)), true);
}

void remove_location(const char *name)
{
  storage.erase(name);
}

const char *get_path(const char *name, const char *default_path)
{
  auto it = storage.find(name);
  return it == storage.end() ? default_path : it->second.c_str();
}
} // namespace folders
