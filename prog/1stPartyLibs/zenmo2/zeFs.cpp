// ZeFs: whole-file I/O, special folders, file facts, folder creation, copies, moves and unique file names.
#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>

#include "zeRandom.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace
{
ZePath readExePath()
{
  char link[64], buf[4096] = {};
  snprintf(link, sizeof(link), "/proc/%d/exe", int(getpid()));
  ssize_t n = readlink(link, buf, sizeof(buf) - 1);
  return n > 0 ? ZePath(std::string(buf)) : ZePath();
}

const ZePath &exePath()
{
  static const ZePath path = readExePath();
  return path;
}

// Read during static initialisation, before an update can replace the executable on disk.
[[maybe_unused]] const bool exePathReadAtStartup = (exePath(), true);

// Creates `path` as a new empty file, mode 0600; false with errno set when it exists or can't be made.
bool createExclusive(const ZePath &path)
{
  int fd = open(path.noLongPrefixPath(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool writeAll(int fd, const char *data, size_t size)
{
  while (size > 0)
  {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

// Reads up to `size` bytes; the count read, or -1 on an error.
ssize_t readAll(int fd, char *data, size_t size)
{
  size_t got = 0;
  while (got < size)
  {
    ssize_t n = read(fd, data + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += size_t(n);
  }
  return ssize_t(got);
}

// Where saving `path` writes: the final target of a symbolic link, else the path itself.
ZePath saveTarget(const ZePath &path)
{
  struct stat st;
  if (lstat(path.noLongPrefixPath(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  if (!realpath(path.noLongPrefixPath(), resolved)) return path;
  return ZePath(std::string(resolved));
}

// The temporary name's prefix for saving `target`, in its folder: ".zesave-NAME-" names the target, so that what an
// interrupted save left can be told apart; ".zesave-" alone when that name would be too long for the folder.
std::string savePrefix(const ZePath &target)
{
  const ZePath folder = target.base();
  const std::string name = target.file().str();
  const std::string head = folder.str().empty() ? std::string() : folder.str() + "/";
  if (!name.empty() && name.size() + 17 <= NAME_MAX) return head + ".zesave-" + name + "-";
  return head + ".zesave-";
}

bool saveBytes(const ZePath &path, const char *data, size_t size)
{
  ZePath target = saveTarget(path);
  std::string prefix = savePrefix(target);

  ZePath temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++)
  {
    std::string letters = ze_random_letters(8);
    if (letters.empty()) break;
    temp = ZePath(prefix + letters);
    fd = open(temp.noLongPrefixPath(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0)
  {
    ZeDebug::out("Couldn't save file %s, errno %d", path.noLongPrefixPath(), errno);
    return false;
  }

  struct stat old;
  bool ok = (stat(target.noLongPrefixPath(), &old) != 0 || fchmod(fd, old.st_mode & 07777) == 0) &&
            writeAll(fd, data, size) && fsync(fd) == 0;
  ok = (close(fd) == 0) && ok;
  ok = ok && rename(temp.noLongPrefixPath(), target.noLongPrefixPath()) == 0;
  if (!ok)
  {
    int err = errno;
    unlink(temp.noLongPrefixPath());
    ZeDebug::out("Couldn't save file %s, errno %d", path.noLongPrefixPath(), err);
  }
  return ok;
}
} // namespace

std::string ZeFs::savePrefix(const ZePath &path)
{
  return ::savePrefix(saveTarget(path));
}

int ZeFs::removeSaveLeftovers(const ZePath &path)
{
  const ZePath target = saveTarget(path);
  const std::string prefix = savePrefix(target);
  const ZePath folder = target.base();
  const std::string head = folder.str().empty() ? std::string() : folder.str() + "/";
  const std::string own = prefix.substr(head.size()); // the entry names' start
  if (own == ".zesave-") return 0;                    // no name of the target's own
  DIR *dir = opendir(folder.str().empty() ? "." : folder.noLongPrefixPath());
  if (!dir) return 0;
  int removed = 0;
  while (const dirent *entry = readdir(dir))
  {
    const std::string name = entry->d_name;
    if (name.size() != own.size() + 8 || name.compare(0, own.size(), own) != 0) continue;
    if (!std::all_of(name.begin() + long(own.size()), name.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
      continue;
    const std::string full = head + name;
    if (unlink(full.c_str()) != 0) continue;
    ZeDebug::out("Removed %s left by an interrupted save", full.c_str());
    removed++;
  }
  closedir(dir);
  return removed;
}

namespace
{
// Reads the whole file into the room `room(size)` gives for its size (null: none to be had), with the log line of
// each failure; the room is asked for only once the file is open.
template <typename Room> bool load_whole(const ZePath &path, Room room)
{
  const char *name = path.noLongPrefixPath();
  struct stat st;
  if (stat(name, &st) != 0)
  {
    ZeDebug::out("Couldn't get file %s stats, error %d", name, errno);
    return false;
  }
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
  {
    ZeDebug::out("Couldn't open file %s for reading, error %d", name, errno);
    return false;
  }
  const size_t size = size_t(st.st_size);
  char *at = room(size);
  // Memory that can't be had fails the load with its own line, as a failed read does: nothing is thrown.
  if (!at && size)
  {
    ZeDebug::out("Couldn't get %llu bytes for file %s, error %d", (unsigned long long)size, name, errno);
    close(fd);
    return false;
  }
  errno = 0;
  ssize_t got = readAll(fd, at, size);
  int err = errno;
  close(fd);
  if (got != ssize_t(size))
  {
    ZeDebug::out("%llu bytes read from file %s, %llu expected, error %d", (unsigned long long)(got < 0 ? 0 : got), name,
                 (unsigned long long)size, err);
    return false;
  }
  return true;
}
} // namespace

bool ZeFs::loadFile(const ZePath &path, std::vector<char> &data)
{
  return load_whole(path,
                    [&](size_t size)
                    {
                      data.assign(size, 0);
                      return data.data();
                    });
}

bool ZeFs::loadFile(const ZePath &path, ZeFileBytes &data)
{
  return load_whole(path, [&](size_t size) { return data.allocate(size); });
}

char *ZeFileBytes::allocate(size_t size)
{
  release();
  if (size == 0) return nullptr;
  void *room = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (room == MAP_FAILED) return nullptr;
  madvise(room, size, MADV_HUGEPAGE); // a hint: without huge pages the read is as before
  bytes = static_cast<char *>(room);
  length = size;
  return bytes;
}

void ZeFileBytes::release()
{
  if (bytes) munmap(bytes, length);
  bytes = nullptr;
  length = 0;
}

bool ZeFs::saveFile(const ZePath &path, const std::vector<char> &data)
{
  return saveBytes(path, data.data(), data.size());
}

bool ZeFs::saveFile(const ZePath &path, const std::string &data)
{
  return saveBytes(path, data.data(), data.size());
}

ZePath ZeFs::getTempDir()
{
  const char *dir = getenv("TMPDIR");
  return ZePath(std::string(dir ? dir : "/tmp"));
}

ZePath ZeFs::getTempFilePath(const std::string &name)
{
  return ZePath::combine(getTempDir(), name);
}

ZePath ZeFs::getRandomTempFilePath()
{
  ZePath dir = getTempDir();
  for (int attempt = 0; attempt < 100; attempt++)
  {
    std::string letters = ze_random_letters(8);
    if (letters.empty()) break;
    ZePath path = ZePath::combine(dir, letters);
    if (createExclusive(path)) return path;
    if (errno != EEXIST)
    {
      ZeDebug::out("Couldn't create file %s, error %d", path.noLongPrefixPath(), errno);
      return ZePath();
    }
  }
  ZeDebug::out("Couldn't create a temporary file in %s", dir.noLongPrefixPath());
  return ZePath();
}

ZePath ZeFs::getInexistentFilename(const ZePath &path)
{
  const int TRIES = 2147483647;
  for (int attempt = 0; attempt < TRIES; attempt++)
  {
    uint32_t r;
    if (!ze_random_bytes(&r, sizeof(r))) break;
    char suffix[16];
    snprintf(suffix, sizeof(suffix), ".%d", int(r & 0x7FFFFFFF));
    ZePath candidate(path.str() + suffix);
    if (createExclusive(candidate)) return candidate;
    if (errno != EEXIST)
    {
      ZeDebug::out("Couldn't create file %s, error %d", candidate.noLongPrefixPath(), errno);
      return ZePath();
    }
  }
  ZeDebug::out("Couldn't find unique number for %s after %d tries", path.noLongPrefixPath(), TRIES);
  return ZePath();
}

ZePath ZeFs::getCurrentDir()
{
  char buf[4096];
  return getcwd(buf, sizeof(buf)) ? ZePath(std::string(buf)) : ZePath(std::string("."));
}

ZePath ZeFs::getCurrentExePath()
{
  return exePath();
}

ZePath ZeFs::getCurrentExeDir()
{
  return exePath().base();
}

ZePath ZeFs::getHomeDir()
{
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? size_t(size) : 16384);
  passwd entry, *found = nullptr;
  while (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
  // A home text starting with "~" would expand itself for ever; take it as no entry.
  if (!found || !found->pw_dir || found->pw_dir[0] == '~') return ZePath();
  return ZePath(std::string(found->pw_dir));
}

ZePath ZeFs::getUserDir(const char *xdgVariable, const char *homeRelative)
{
  const char *value = getenv(xdgVariable);
  if (value && value[0] == '/') return ZePath(std::string(value));
  const ZePath home = getHomeDir();
  if (home.str().empty()) return ZePath();
  return ZePath::combine(home, homeRelative);
}

bool ZeFs::setCurrentDir(const ZePath &path)
{
  return chdir(path.noLongPrefixPath()) == 0;
}

bool ZeFs::fileExists(const ZePath &path)
{
  return access(path.noLongPrefixPath(), F_OK) == 0;
}

bool ZeFs::dirExists(const ZePath &path)
{
  struct stat st;
  return stat(path.noLongPrefixPath(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ZeFs::isDir(const ZePath &path)
{
  return dirExists(path);
}

int64_t ZeFs::getFileSize(const ZePath &path)
{
  struct stat st;
  return stat(path.noLongPrefixPath(), &st) == 0 ? int64_t(st.st_size) : -1;
}

int64_t ZeFs::getFileTime(const ZePath &path)
{
  struct stat st;
  return stat(path.noLongPrefixPath(), &st) == 0 ? int64_t(st.st_mtime) : 0;
}

bool ZeFs::setFileTime(const ZePath &path, int64_t time)
{
  timespec times[2] = {{0, 0}, {time_t(time), 0}};
  return utimensat(AT_FDCWD, path.noLongPrefixPath(), times, 0) == 0;
}

uint64_t ZeFs::getFreeDiskSpace(const ZePath &path)
{
  struct statvfs st;
  if (statvfs(path.noLongPrefixPath(), &st) != 0) return 0;
  // The blocks this process may write: those reserved for the superuser are free only to it.
  return uint64_t(st.f_frsize) * uint64_t(st.f_bavail);
}

bool ZeFs::removeFile(const ZePath &path)
{
  if (unlink(path.noLongPrefixPath()) == 0) return true;
  ZeDebug::out("Couldn't delete file %s, error %d", path.noLongPrefixPath(), errno);
  return false;
}

bool ZeFs::removeDir(const ZePath &path)
{
  if (rmdir(path.noLongPrefixPath()) == 0) return true;
  ZeDebug::out("Couldn't delete folder %s, error %d", path.noLongPrefixPath(), errno);
  return false;
}

bool ZeFs::createDir(const ZePath &path)
{
  if (mkdir(path.noLongPrefixPath(), 0777) == 0) return true;
  ZeDebug::out("Couldn't create folder %s, error %d", path.noLongPrefixPath(), errno);
  return false;
}

bool ZeFs::createTree(const ZePath &path)
{
  for (const ZePath &p : path.tree())
    if (!dirExists(p) && !createDir(p)) return false;
  return true;
}

namespace
{
// The parent folder of `to` exists, or is made when `create` allows.
bool prepareFolder(const ZePath &to, bool create)
{
  ZePath folder = to.base();
  if (folder.str().empty() || ZeFs::dirExists(folder)) return true;
  return create && ZeFs::createTree(folder);
}
} // namespace

bool ZeFs::copyFile(const ZePath &from, const ZePath &to, bool createFolders)
{
  if (!fileExists(from) || !prepareFolder(to, createFolders)) return false;
  int in = open(from.noLongPrefixPath(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = open(to.noLongPrefixPath(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (out < 0)
  {
    close(in);
    return false;
  }
  // Truncating the target only after this check keeps a copy onto itself from emptying the file.
  struct stat a, b;
  bool ok = fstat(in, &a) == 0 && fstat(out, &b) == 0 && !(a.st_dev == b.st_dev && a.st_ino == b.st_ino) &&
            (!S_ISREG(b.st_mode) || ftruncate(out, 0) == 0);
  std::vector<char> buf(65536);
  while (ok)
  {
    ssize_t n = readAll(in, buf.data(), buf.size());
    if (n <= 0)
    {
      ok = n == 0;
      break;
    }
    ok = writeAll(out, buf.data(), size_t(n));
  }
  ok = (close(out) == 0) && ok;
  ok = (close(in) == 0) && ok;
  return ok;
}

bool ZeFs::moveFile(const ZePath &from, const ZePath &to, bool createFolders)
{
  if (!prepareFolder(to, createFolders)) return false;
  if (rename(from.noLongPrefixPath(), to.noLongPrefixPath()) == 0) return true;
  ZeDebug::out("Couldn't rename %s to %s, error %d", from.noLongPrefixPath(), to.noLongPrefixPath(), errno);
  return false;
}

bool ZeFs::isWritable(const ZePath &path)
{
  return access(path.noLongPrefixPath(), W_OK) == 0;
}
