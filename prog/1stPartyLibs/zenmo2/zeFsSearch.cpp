// ZeFs: searching folders for files and folders, and removing folder trees.
#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
enum class Kind
{
  FILES,
  DIRS,
  ANY,
};

struct FolderId
{
  dev_t dev;
  ino_t ino;
  bool operator==(const FolderId &o) const { return dev == o.dev && ino == o.ino; }
};

// An entry of a folder with its type as the listing gives it (DT_UNKNOWN when the file system doesn't).
struct Name
{
  std::string name;
  unsigned char type;
  bool operator<(const Name &o) const { return name < o.name; }
};

// The entries of an open folder, without "." and ".."; closes it. None for a null folder.
std::vector<Name> listNames(DIR *dir)
{
  std::vector<Name> names;
  if (!dir) return names;
  while (dirent *e = readdir(dir))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back({e->d_name, e->d_type});
  closedir(dir);
  return names;
}

struct Search
{
  const std::string &mask;
  const ZeFs::Masks &excludeMasks;
  Kind kind;
  bool recursive;
  bool follow; // false: links are files of their own, never entered
  ZeFs::Paths &result;
  std::vector<FolderId> inside; // the folders the search is in, outermost first

  bool excluded(const ZePath &path) const
  {
    return std::any_of(excludeMasks.begin(), excludeMasks.end(), [&](const std::string &m) { return path.match(m); });
  }

  void scan(const ZePath &folder)
  {
    const char *name = folder.str().empty() ? "." : folder.noLongPrefixPath();
    for (const Name &listed : listNames(opendir(name)))
    {
      const std::string &entry = listed.name;
      ZePath path = ZePath::combine(folder, entry);
      struct stat st = {};
      // Without following, the listing's type is the entry's own: only folders need their identity.
      const bool typeKnown = !follow && listed.type != DT_UNKNOWN && (listed.type != DT_DIR || !recursive);
      if (typeKnown)
        st.st_mode = listed.type == DT_DIR ? S_IFDIR : S_IFREG;
      else if ((follow ? stat(path.noLongPrefixPath(), &st) : lstat(path.noLongPrefixPath(), &st)) != 0)
      {
        ZeDebug::out("Couldn't read FS stat for %s, error = %d", path.noLongPrefixPath(), errno);
        continue;
      }
      bool isDir = S_ISDIR(st.st_mode);
      FolderId id = {st.st_dev, st.st_ino};
      if (recursive && isDir && std::find(inside.begin(), inside.end(), id) != inside.end())
      {
        reportLoop(path);
        continue;
      }
      bool kindMatches = kind == Kind::ANY || (kind == Kind::DIRS) == isDir;
      if (kindMatches && fnmatch(mask.c_str(), entry.c_str(), 0) == 0 && !excluded(path)) result.insert(path);
      if (recursive && isDir)
      {
        inside.push_back(id);
        scan(path);
        inside.pop_back();
      }
    }
  }

  static void reportLoop(const ZePath &path)
  {
    char target[4096] = {};
    if (readlink(path.noLongPrefixPath(), target, sizeof(target) - 1) > 0)
      ZeDebug::out("Symlink %s pointed to %s was already visited during search", path.noLongPrefixPath(), target);
    else
      ZeDebug::out("Folder %s was already visited during search", path.noLongPrefixPath());
  }
};

ZeFs::Paths find(const ZePath &folder, const std::string &mask, const ZeFs::Masks &excludeMasks, Kind kind,
                 bool recursive, bool follow = true)
{
  ZeFs::Paths result;
  Search search = {mask, excludeMasks, kind, recursive, follow, result, {}};
  struct stat st;
  if (recursive && stat(folder.str().empty() ? "." : folder.noLongPrefixPath(), &st) == 0)
    search.inside.push_back({st.st_dev, st.st_ino});
  search.scan(folder);
  return result;
}

// Removes everything inside the open folder `dir`, never following a symbolic link.
bool removeBelow(int dir, const ZePath &path)
{
  int listFd = dup(dir);
  DIR *d = listFd < 0 ? nullptr : fdopendir(listFd);
  if (!d && listFd >= 0) close(listFd);
  std::vector<Name> names = listNames(d);
  std::sort(names.begin(), names.end());

  bool ok = true;
  for (const Name &listed : names)
  {
    const std::string &name = listed.name;
    ZePath entry = ZePath::combine(path, name);
    struct stat st = {};
    if (listed.type != DT_UNKNOWN)
      st.st_mode = listed.type == DT_DIR ? S_IFDIR : S_IFREG;
    else if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    {
      ZeDebug::out("Couldn't read FS stat for %s, error = %d", entry.noLongPrefixPath(), errno);
      ok = false;
      continue;
    }
    if (S_ISDIR(st.st_mode))
    {
      int sub = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0)
      {
        ok = removeBelow(sub, entry) && ok;
        close(sub);
      }
      if (unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0)
      {
        ZeDebug::out("Folder %s removed", entry.noLongPrefixPath());
        continue;
      }
      ZeDebug::out("Couldn't delete folder %s, error %d", entry.noLongPrefixPath(), errno);
      ZeDebug::out("Couldn't remove folder %s", entry.noLongPrefixPath());
      ok = false;
      continue;
    }
    if (unlinkat(dir, name.c_str(), 0) == 0)
    {
      ZeDebug::out("File %s removed", entry.noLongPrefixPath());
      continue;
    }
    ZeDebug::out("Couldn't delete file %s, error %d", entry.noLongPrefixPath(), errno);
    ZeDebug::out("Couldn't remove file %s", entry.noLongPrefixPath());
    ok = false;
  }
  return ok;
}
} // namespace

ZeFs::Paths ZeFs::findFiles(const ZePath &folder, const std::string &mask, bool recursive)
{
  return find(folder, mask, Masks(), Kind::FILES, recursive);
}

ZeFs::Paths ZeFs::findFiles(const ZePath &folder, const std::string &mask, const Masks &excludeMasks, bool recursive)
{
  return find(folder, mask, excludeMasks, Kind::FILES, recursive);
}

ZeFs::Paths ZeFs::findFilesNoFollow(const ZePath &folder, const std::string &mask, bool recursive)
{
  return find(folder, mask, Masks(), Kind::FILES, recursive, false);
}

ZeFs::Paths ZeFs::findDirsNoFollow(const ZePath &folder, const std::string &mask, bool recursive)
{
  return find(folder, mask, Masks(), Kind::DIRS, recursive, false);
}

ZeFs::Paths ZeFs::findDirs(const ZePath &folder, const std::string &mask, bool recursive)
{
  return find(folder, mask, Masks(), Kind::DIRS, recursive);
}

ZeFs::Paths ZeFs::findDirs(const ZePath &folder, const std::string &mask, const Masks &excludeMasks, bool recursive)
{
  return find(folder, mask, excludeMasks, Kind::DIRS, recursive);
}

bool ZeFs::isEmptyDir(const ZePath &folder)
{
  return find(folder, "*", Masks(), Kind::ANY, false).empty();
}

bool ZeFs::removeTree(const ZePath &folder, bool keepRoot)
{
  bool ok = true;
  int dir = open(folder.str().empty() ? "." : folder.noLongPrefixPath(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0)
  {
    ok = removeBelow(dir, folder);
    close(dir);
  }
  else if (errno != ENOENT)
  {
    ZeDebug::out("Couldn't open folder %s, error %d", folder.noLongPrefixPath(), errno);
    ok = false;
  }
  if (keepRoot) return ok;
  if (!removeDir(folder))
  {
    ZeDebug::out("Couldn't remove folder %s", folder.noLongPrefixPath());
    return false;
  }
  return ok;
}
