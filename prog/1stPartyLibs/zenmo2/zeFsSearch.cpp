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
// Which entries go into a search's result. FILES stands for everything that isn't a folder, so
// pipes, sockets and links that aren't followed count as files too.
enum class Kind
{
  FILES,
  DIRS,
  ANY,
};

// Device and inode together tell a folder apart whichever path leads to it. That is how a link
// back to an outer folder is recognised, though its path is a new one.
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
  // This also closes the descriptor the DIR was made from, so a caller that used fdopendir must
  // not close that one again.
  closedir(dir);
  return names;
}

// One run of find(). It holds references to the caller's masks and result, so it must not outlive
// the call.
struct Search
{
  const std::string &mask;
  const ZeFs::Masks &excludeMasks;
  Kind kind;
  bool recursive;
  bool follow; // false: links are files of their own, never entered
  ZeFs::Paths &result;
  // Holds just the chain from the start down to the current folder, not every folder seen. A link
  // in a/b back to a is a loop and is skipped, while two links side by side to the same outside
  // folder are both searched, each under its own path.
  std::vector<FolderId> inside;     // the folders the search is in, outermost first
  ZeFs::Paths *dirResult = nullptr; // when set: the folders go here, everything else to result

  // One matching mask is enough, and an empty list excludes nothing. This only keeps a path out of
  // the result: an excluded folder is still entered.
  bool excluded(const ZePath &path) const
  {
    return std::any_of(excludeMasks.begin(), excludeMasks.end(), [&](const std::string &m) { return path.match(m); });
  }

  void scan(const ZePath &folder)
  {
    for (const Entry &e : examine(folder))
    {
      // A looping folder is neither listed nor entered. Without recursion nothing can loop, so
      // such a link is listed like any other entry.
      if (recursive && e.isDir && std::find(inside.begin(), inside.end(), e.id) != inside.end())
      {
        reportLoop(e.path);
        continue;
      }
      ZeFs::Paths &target = dirResult && e.isDir ? *dirResult : result;
      // With dirResult set, both kinds are wanted and `kind` has no say. Otherwise the comparison
      // does it: for FILES the left side is false, so only entries with isDir false pass.
      bool kindMatches = dirResult || kind == Kind::ANY || (kind == Kind::DIRS) == e.isDir;
      // The mask is held against the last part of the path, the exclude masks against the whole
      // path. With flags 0, "*" also matches names that begin with a dot.
      if (kindMatches && fnmatch(mask.c_str(), e.path.file().str().c_str(), 0) == 0 && !excluded(e.path))
        target.insert(target.end(), e.path); // mostly in order: the entries come sorted by name
      if (recursive && e.isDir)
      {
        // The id must be on the list while the folder's contents are scanned and gone before its
        // neighbours are, or a second way to the same folder would pass for a loop.
        inside.push_back(e.id);
        scan(e.path);
        inside.pop_back();
      }
    }
  }

  struct Entry
  {
    ZePath path;
    bool isDir;
    // Stays {0, 0} for entries that needed no stat. It is read only when isDir is true, and only a
    // stat sets that.
    FolderId id;
  };

  // The folder's entries in path order, closed again before any is entered. The type the folder gives spares a stat for
  // what is no folder (nor, when following, a link); a folder is examined for its id.
  std::vector<Entry> examine(const ZePath &folder) const
  {
    std::vector<Entry> entries;
    DIR *dir = opendir(folder.str().empty() ? "." : folder.noLongPrefixPath());
    // A folder that can't be opened counts as having no entries, so the search goes on with the
    // others.
    if (!dir) return entries;
    while (dirent *e = readdir(dir))
    {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      Entry entry = {ZePath::combine(folder, e->d_name), false, {0, 0}};
      const unsigned char type = e->d_type;
      if (type == DT_UNKNOWN || type == DT_DIR || (follow && type == DT_LNK))
      {
        struct stat st;
        // When following, this describes the link's target, so a link to a folder becomes a folder
        // here, and a link to nothing fails and is left out.
        if (fstatat(dirfd(dir), e->d_name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        {
          ZeDebug::out("Couldn't read FS stat for %s, error = %d", entry.path.noLongPrefixPath(), errno);
          continue;
        }
        entry.isDir = S_ISDIR(st.st_mode);
        entry.id = {st.st_dev, st.st_ino};
      }
      entries.push_back(std::move(entry));
    }
    // Closing before the recursion keeps a deep tree from holding one descriptor per level.
    closedir(dir);
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.path < b.path; });
    return entries;
  }

  static void reportLoop(const ZePath &path)
  {
    // readlink adds no terminating zero, so the buffer is zeroed and its last byte kept back. On a
    // real folder readlink fails, which selects the second message.
    char target[4096] = {};
    if (readlink(path.noLongPrefixPath(), target, sizeof(target) - 1) > 0)
      ZeDebug::out("Symlink %s pointed to %s was already visited during search", path.noLongPrefixPath(), target);
    else
      ZeDebug::out("Folder %s was already visited during search", path.noLongPrefixPath());
  }
};

ZeFs::Paths find(const ZePath &folder, const std::string &mask, const ZeFs::Masks &excludeMasks, Kind kind,
                 bool recursive, bool follow = true, ZeFs::Paths *dirResult = nullptr)
{
  ZeFs::Paths result;
  Search search = {mask, excludeMasks, kind, recursive, follow, result, {}, dirResult};
  struct stat st;
  // The start is the outermost folder, so a link back to it is caught as well. stat and opendir
  // both follow links, so a start that is itself a link is searched even when `follow` is false.
  if (recursive && stat(folder.str().empty() ? "." : folder.noLongPrefixPath(), &st) == 0)
    search.inside.push_back({st.st_dev, st.st_ino});
  search.scan(folder);
  return result;
}

// Removes everything inside the open folder `dir`, never following a symbolic link.
bool removeBelow(int dir, const ZePath &path)
{
  // closedir closes the descriptor it lists from, but `dir` is still needed for the calls below
  // and belongs to the caller. Hence the duplicate.
  int listFd = dup(dir);
  DIR *d = listFd < 0 ? nullptr : fdopendir(listFd);
  // A failed fdopendir doesn't take the descriptor over, so it is closed here.
  if (!d && listFd >= 0) close(listFd);
  std::vector<Name> names = listNames(d);
  std::sort(names.begin(), names.end());

  bool ok = true;
  for (const Name &listed : names)
  {
    const std::string &name = listed.name;
    ZePath entry = ZePath::combine(path, name);
    // The listing's type is the entry's own; only an unknown one needs a stat.
    struct stat st = {};
    // Only folder or not matters below, so S_IFREG stands for every other type, links included:
    // unlinkat then removes the link and not its target.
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
      // O_NOFOLLOW makes this fail if the name has become a link since the listing. When the
      // folder can't be opened its removal is still tried, which works if it is empty.
      int sub = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0)
      {
        // The call stands before `&& ok` so that it runs even after an earlier failure. One entry
        // that can't be removed doesn't stop the rest.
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

// One pass fills both lists. `dirs` is cleared because find() adds to it, while `files` is
// replaced by the returned result. The mask applies to both, but folders that don't match it are
// still entered.
void ZeFs::findAllNoFollow(const ZePath &folder, const std::string &mask, Paths &files, Paths &dirs)
{
  dirs.clear();
  files = find(folder, mask, Masks(), Kind::FILES, true, false, &dirs);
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

// Hidden entries count too, since "*" matches them here. A folder that can't be opened yields no
// entries and so also gives true.
bool ZeFs::isEmptyDir(const ZePath &folder)
{
  return find(folder, "*", Masks(), Kind::ANY, false).empty();
}

// Empties the folder first, since only an empty one can be removed. A missing folder is no failure
// of the emptying step: with keepRoot the answer is then true, without it removeDir decides.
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
