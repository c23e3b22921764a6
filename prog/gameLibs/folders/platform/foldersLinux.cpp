// The standard folders on Linux: the executable's link in /proc, the working folder, the XDG and home folders.
#include "../foldersInternal.h"

#include <debug/kor_assert.h>
#include <osApiWrappers/kor_direct.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace folders::internal
{
String game_name;

void platform_initialize(const char *app_name)
{
  game_name = app_name;
}

void truncate_exe_dir(String &path)
{
  if (path.empty()) return;
  kd_simplify_fname_c(path.data());
  path.updateSz();
  char *p = strrchr(path.data(), '/');
  if (!p)
  {
    KOR_ASSERTF(p, "dir=%s (size=%d) PATH_DELIM=%c", path.str(), path.length(), '/');
    path = "./";
    return;
  }
  p[1] = 0;
  path.updateSz();
}

String get_exe_dir()
{
  // Read with the engine's path limit first; a link that fills it may be longer, so it is read again with twice
  // the room, and a path that fills that too is refused as cut.
  char buf[2 * KD_MAX_PATH];
  ssize_t len = readlink("/proc/self/exe", buf, KD_MAX_PATH);
  if (len == KD_MAX_PATH) len = readlink("/proc/self/exe", buf, sizeof(buf));
  if (len < 0 || len == ssize_t(sizeof(buf))) return String();
  buf[len] = 0;
  String path(buf);
  truncate_exe_dir(path);
  return path;
}

void get_current_work_dir(String &out)
{
  char buf[3 * KD_MAX_PATH];
  if (getcwd(buf, sizeof(buf))) out = buf;
}

String get_game_dir()
{
  String dir;
  get_current_work_dir(dir);
  return dir;
}

String get_gamedata_dir()
{
  KOR_ASSERT(!game_name.empty());
  const char *xdg = getenv("XDG_CONFIG_HOME");
  const char *home = getenv("HOME");
  String dir;
  if (xdg && *xdg)
    dir.printf(0, "%s/%s", xdg, game_name.str());
  else if (home)
    dir.printf(0, "%s/%s/%s", home, ".config", game_name.str());
  else
  {
    String cwd;
    get_current_work_dir(cwd);
    dir.printf(0, "%s/%s/%s", cwd.str(), ".config", game_name.str());
  }
  return dir;
}

String get_local_appdata_dir()
{
  return get_gamedata_dir();
}

String get_common_appdata_dir()
{
  return get_gamedata_dir();
}

String get_downloads_dir()
{
  String dir;
  dir.printf(0, "%s/%s", get_gamedata_dir().str(), "downloads");
  return dir;
}

// The shared "/tmp" lets any user create names in it, so the temporary folder is one of the user's own there.
String get_temp_dir()
{
  String dir;
  dir.printf(0, "/tmp/korvo-%u/", unsigned(geteuid()));
  return dir;
}
} // namespace folders::internal
