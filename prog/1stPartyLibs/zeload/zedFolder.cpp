// Writes below a game folder through folder descriptors reached without following links: the resolution of a
// path, the walk to its folder, and the calls made relative to that folder.
#include <zeload/zedFolder.h>

#include <zenmo2/zeDebug.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{
// The most links one resolution follows, as the system's own limit.
constexpr int LINK_LIMIT = 40;
// Bytes a copy moves through its buffer at a time where the kernel can't copy the files itself.
constexpr size_t COPY_CHUNK = 1 << 20;

// A descriptor closed with its holder.
class Fd
{
public:
  explicit Fd(int fd = -1) : fd(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  void reset(int held = -1)
  {
    if (fd >= 0) close(fd);
    fd = held;
  }
  int release() { return std::exchange(fd, -1); }
  int get() const { return fd; }

private:
  int fd;
};

// Appends the parts of a path text to `todo`, the first one last (taken from the back).
void pushParts(std::vector<std::string> &todo, const std::string &text)
{
  const size_t before = todo.size();
  for (size_t from = 0; from <= text.size();)
  {
    const size_t to = std::min(text.find('/', from), text.size());
    if (to > from) todo.push_back(text.substr(from, to - from));
    from = to + 1;
  }
  std::reverse(todo.begin() + std::ptrdiff_t(before), todo.end());
}

// `path` with every link on its way resolved as the system follows them when it writes the path (its own name
// included), into `out`: absolute, without links, "." or "..". A part that is not there (or can't be looked at) is
// taken as written from there on: no link lies below it, and the write finds it as the resolution did. False past
// LINK_LIMIT links, or for a link that can't be read.
bool resolveWritten(const std::string &path, std::string &out)
{
  std::string current; // resolved so far; empty for "/"
  if (path.empty() || path[0] != '/')
  {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof(cwd))) return false;
    if (strcmp(cwd, "/") != 0) current = cwd;
  }
  std::vector<std::string> todo;
  pushParts(todo, path);
  bool absent = false;
  int links = 0;
  while (!todo.empty())
  {
    std::string part = std::move(todo.back());
    todo.pop_back();
    if (part == ".") continue;
    if (part == "..")
    {
      current.erase(std::min(current.size(), current.rfind('/')));
      continue;
    }
    std::string next = current + "/" + part;
    struct stat st;
    if (!absent && lstat(next.c_str(), &st) != 0) absent = true;
    if (!absent && S_ISLNK(st.st_mode))
    {
      char target[PATH_MAX];
      const ssize_t length = readlink(next.c_str(), target, sizeof(target));
      if (++links > LINK_LIMIT || length <= 0 || size_t(length) >= sizeof(target))
      {
        errno = ELOOP;
        return false;
      }
      if (target[0] == '/') current.clear();
      pushParts(todo, std::string(target, size_t(length)));
      continue;
    }
    current = std::move(next);
  }
  out = current.empty() ? "/" : current;
  return true;
}

// The path resolved as resolveWritten does, but for `asItself` its own name taken as it is (a link there stays the
// link): the name of the place an operation on the entry itself works on.
bool resolvePlace(const std::string &path, bool asItself, std::string &out)
{
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!asItself || name.empty() || name == "." || name == "..") return resolveWritten(path, out);
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (!resolveWritten(folder, out)) return false;
  out = (out == "/" ? "" : out) + "/" + name;
  return true;
}

// Whether the resolved place lies in the resolved folder `inside` (or is it).
bool isWithin(const std::string &resolved, const std::string &inside)
{
  return resolved == inside || (resolved.size() > inside.size() && resolved.compare(0, inside.size(), inside) == 0 &&
                                (inside == "/" || resolved[inside.size()] == '/'));
}

// The part of a place within `inside` below it; empty for the folder itself.
std::string below(const std::string &resolved, const std::string &inside)
{
  if (resolved.size() <= inside.size()) return std::string();
  return resolved.substr(inside == "/" ? 1 : inside.size() + 1);
}

// Opens `rel` (parts without ".", ".." or links) below the folder `dir` with no link followed and never above it.
// Where the kernel lacks openat2, one part at a time, none of them followed when it is a link.
int openBeneath(int dir, const std::string &rel, int flags, mode_t mode)
{
  open_how how = {};
  how.flags = uint64_t(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? uint64_t(mode) : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof(how));
  if (fd >= 0 || errno != ENOSYS) return int(fd);
  std::vector<std::string> parts;
  pushParts(parts, rel);
  Fd current(fcntl(dir, F_DUPFD_CLOEXEC, 0));
  while (current.get() >= 0 && parts.size() > 1)
  {
    current.reset(openat(current.get(), parts.back().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    parts.pop_back();
  }
  if (current.get() < 0 || parts.empty()) return current.release();
  return openat(current.get(), parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

// The folder `rel` below `dir` (a copy of `dir` for an empty one), reached with no link followed; with `make` its
// missing levels are made on the way.
int openFolder(int dir, const std::string &rel, bool make)
{
  if (rel.empty()) return fcntl(dir, F_DUPFD_CLOEXEC, 0);
  const int flags = O_PATH | O_DIRECTORY;
  const int fd = openBeneath(dir, rel, flags, 0);
  if (fd >= 0 || errno != ENOENT || !make) return fd;
  std::vector<std::string> parts;
  pushParts(parts, rel);
  Fd current(fcntl(dir, F_DUPFD_CLOEXEC, 0));
  for (; current.get() >= 0 && !parts.empty(); parts.pop_back())
  {
    int next = openBeneath(current.get(), parts.back(), flags, 0);
    if (next < 0 && errno == ENOENT)
    {
      if (mkdirat(current.get(), parts.back().c_str(), 0777) != 0 && errno != EEXIST) return -1;
      next = openBeneath(current.get(), parts.back(), flags, 0);
    }
    current.reset(next);
  }
  return current.release();
}

// Makes the folder and those above it that are missing, links on the way followed.
bool makeTree(const ZePath &folder)
{
  for (const ZePath &level : folder.tree())
    if (mkdir(level.str().c_str(), 0777) != 0 && errno != EEXIST) return false;
  return true;
}

bool writeAllAt(int fd, const char *data, size_t count, off_t at)
{
  while (count > 0)
  {
    const ssize_t n = pwrite(fd, data, count, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
    {
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    count -= size_t(n);
    at += n;
  }
  return true;
}

// Copies the first `size` bytes of `in` into `out`: in the kernel where the files allow it, else through a buffer.
bool copyBytes(int in, int out, int64_t size)
{
  off_t from = 0, to = 0;
  bool inKernel = true;
  std::vector<char> buffer;
  while (from < size)
  {
    if (inKernel)
    {
      const ssize_t n = copy_file_range(in, &from, out, &to, size_t(size - from), 0);
      if (n > 0) continue;
      if (n == 0) errno = EIO; // the source is shorter than it was
      if (n == 0 || (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)) return false;
      inKernel = false;
      buffer.resize(COPY_CHUNK);
    }
    const ssize_t n = pread(in, buffer.data(), std::min<size_t>(COPY_CHUNK, size_t(size - from)), from);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
    {
      if (n == 0) errno = EIO;
      return false;
    }
    if (!writeAllAt(out, buffer.data(), size_t(n), to)) return false;
    from += n;
    to += n;
  }
  return true;
}
} // namespace

struct ZedFolder::Place
{
  Fd folder;
  std::string name;
};

namespace
{
// Puts a copy of the file `in` (whose status is `st`) at the place, over what is there: written beside it under a
// hidden name with its mode and times, then renamed over it. The copy's descriptor (open for reading and writing),
// or -1 with errno kept.
int copyInto(const ZedFolder::Place &place, int in, const struct stat &st)
{
  const std::string temp = "." + place.name + ".zedcopy";
  const int folder = place.folder.get();
  unlinkat(folder, temp.c_str(), 0); // a crash's leftover
  Fd copy(openat(folder, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  const timespec times[2] = {st.st_atim, st.st_mtim};
  const bool ok = copy.get() >= 0 && copyBytes(in, copy.get(), int64_t(st.st_size)) &&
                  fchmod(copy.get(), st.st_mode & 07777) == 0 && futimens(copy.get(), times) == 0 &&
                  renameat(folder, temp.c_str(), folder, place.name.c_str()) == 0;
  if (ok) return copy.release();
  const int error = errno;
  if (copy.get() >= 0) unlinkat(folder, temp.c_str(), 0);
  errno = error;
  return -1;
}
} // namespace

ZedFolder::ZedFolder(ZePath root) : root(std::move(root)) {}

ZedFolder::ZedFolder(ZePath root, const ZePath &outer) : root(std::move(root))
{
  ZePath simple = this->root, inside = outer;
  simple.simplify();
  inside.simplify();
  if (!outer.str().empty() && (simple == inside || inside.isRootOf(simple))) this->outer = outer;
}

bool ZedFolder::refuse(const ZePath &path) const
{
  ZeDebug::out("%s leads out of %s, not written", path.str().c_str(), root.str().c_str());
  errno = ZED_LEADS_OUT;
  return false;
}

bool ZedFolder::openRoot(bool make, int &fd, std::string &inside) const
{
  fd = -1;
  if (outer.str().empty())
  {
    if (!resolveWritten(root.str(), inside)) return false;
    fd = ::open(root.str().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && make && makeTree(root))
      fd = ::open(root.str().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd >= 0;
  }
  const ZedFolder top(outer);
  int topFd = -1;
  std::string topInside;
  if (!top.openRoot(make, topFd, topInside)) return false;
  const Fd held(topFd);
  if (!resolveWritten(root.str(), inside)) return false;
  if (!isWithin(inside, topInside)) return top.refuse(root);
  fd = openFolder(topFd, below(inside, topInside), make);
  if (fd < 0 && (errno == ELOOP || errno == EXDEV)) return top.refuse(root);
  return fd >= 0;
}

bool ZedFolder::reach(const ZePath &path, bool asItself, bool make, Place &place) const
{
  int rootFd = -1;
  std::string inside, resolved;
  if (!openRoot(make, rootFd, inside)) return false;
  const Fd held(rootFd);
  if (!resolvePlace(path.str(), asItself, resolved) || resolved == inside || !isWithin(resolved, inside))
    return refuse(path);
  const std::string rel = below(resolved, inside);
  const size_t slash = rel.rfind('/');
  place.name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  place.folder.reset(openFolder(rootFd, slash == std::string::npos ? std::string() : rel.substr(0, slash), make));
  if (place.folder.get() >= 0) return true;
  return errno == ELOOP || errno == EXDEV ? refuse(path) : false;
}

int ZedFolder::openForWriting(const ZePath &path) const
{
  Place place;
  if (!reach(path, false, true, place)) return -1;
  Fd fd(openBeneath(place.folder.get(), place.name, O_RDWR | O_CREAT, 0644));
  if (fd.get() < 0)
  {
    if (errno == ELOOP || errno == EXDEV) refuse(path);
    return -1;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode) || st.st_nlink <= 1) return fd.release();
  // Another name shares the bytes (a backup made with hard links, a deduplicated copy): it keeps them.
  const int own = copyInto(place, fd.get(), st);
  if (own >= 0) ZeDebug::out("File %s has other hard links: written as a copy of its own", path.str().c_str());
  return own;
}

bool ZedFolder::makeFolder(const ZePath &folder) const
{
  int rootFd = -1;
  std::string inside, resolved;
  if (!openRoot(true, rootFd, inside)) return false;
  const Fd held(rootFd);
  if (!resolveWritten(folder.str(), resolved) || !isWithin(resolved, inside)) return refuse(folder);
  const Fd made(openFolder(rootFd, below(resolved, inside), true));
  if (made.get() >= 0) return true;
  return errno == ELOOP || errno == EXDEV ? refuse(folder) : false;
}

bool ZedFolder::setTime(const ZePath &path, int64_t time) const
{
  Place place;
  if (!reach(path, false, false, place)) return false;
  struct stat st;
  if (fstatat(place.folder.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(st.st_mode)) return refuse(path);
  const timespec times[2] = {{0, 0}, {time_t(time), 0}};
  return utimensat(place.folder.get(), place.name.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool ZedFolder::setMode(const ZePath &path, mode_t mode) const
{
  Place place;
  if (!reach(path, false, false, place)) return false;
  if (fchmodat(place.folder.get(), place.name.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0) return true;
  return errno == EOPNOTSUPP ? refuse(path) : false; // a link put in its place
}

bool ZedFolder::remove(const ZePath &path, bool asItself) const
{
  Place place;
  return reach(path, asItself, false, place) && unlinkat(place.folder.get(), place.name.c_str(), 0) == 0;
}

bool ZedFolder::removeFolder(const ZePath &folder) const
{
  Place place;
  return reach(folder, true, false, place) && unlinkat(place.folder.get(), place.name.c_str(), AT_REMOVEDIR) == 0;
}

bool ZedFolder::move(const ZedFolder &from, const ZePath &source, const ZedFolder &to, const ZePath &target,
                     bool asItself)
{
  Place in, out;
  if (!from.reach(source, asItself, false, in) || !to.reach(target, false, true, out)) return false;
  if (renameat2(in.folder.get(), in.name.c_str(), out.folder.get(), out.name.c_str(), 0) == 0) return true;
  if (errno != EXDEV) return false;
  const Fd file(openBeneath(in.folder.get(), in.name, O_RDONLY, 0));
  struct stat st;
  if (file.get() < 0 || fstat(file.get(), &st) != 0) return false;
  const Fd copy(copyInto(out, file.get(), st));
  if (copy.get() < 0) return false;
  if (unlinkat(in.folder.get(), in.name.c_str(), 0) != 0) ZeDebug::out("Couldn't remove file %s", source.str().c_str());
  return true;
}

bool zed_leads_outside(const ZePath &path, const ZePath &root)
{
  std::string inside, resolved;
  return !resolveWritten(root.str(), inside) || !resolveWritten(path.str(), resolved) || !isWithin(resolved, inside);
}

bool zed_write_refused(const ZePath &path, const ZePath &root)
{
  if (!zed_leads_outside(path, root)) return false;
  ZeDebug::out("%s leads out of %s, not written", path.str().c_str(), root.str().c_str());
  errno = ZED_LEADS_OUT;
  return true;
}
