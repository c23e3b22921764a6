// Named mounts: the registry of mount names and their folders, and the resolution of "%name/rest" paths.
#include <osApiWrappers/kor_namedMounts.h>

#include <debug/kor_assert.h>
#include <debug/kor_log.h>
#include <osApiWrappers/kor_rwlock.h>
#include <util/kor_string.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// Keeps one process-wide table from mount names to folders and splits "%name/rest" into a folder
// and a remainder. Setting a mount checks the name and trims the folder before taking the
// exclusive lock, while lookups share the lock. Path resolution and validation both go through
// kd_get_named_mount_path, which takes the lock itself. The pointers handed out refer to strings
// inside the table and outlive the lock, so they hold only until that mount is set again or
// removed.
static constexpr const char *SRC_FILE = "prog/engine/osApiWrappers/namedMounts";

namespace
{
// is_transparent, together with std::equal_to<>, lets find() take a string_view, so a name inside
// a longer path is looked up without building a std::string. This works because the standard gives
// equal hashes to a string and a view of the same characters.
struct NameHash
{
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

struct Registry
{
  std::unordered_map<std::string, std::string, NameHash, std::equal_to<>> named_mounts;
  OSReadWriteLock named_mounts_rwlock;
};

struct SharedHold
{
  OSReadWriteLock &lock;
  explicit SharedHold(OSReadWriteLock &l) : lock(l) { lock.lockRead(); }
  ~SharedHold() { lock.unlockRead(); }
};

struct ExclusiveHold
{
  OSReadWriteLock &lock;
  explicit ExclusiveHold(OSReadWriteLock &l) : lock(l) { lock.lockWrite(); }
  ~ExclusiveHold() { lock.unlockWrite(); }
};

// Built on first use, so that static initialisers elsewhere may already resolve names.
Registry &registry()
{
  static Registry r;
  return r;
}

bool is_mount_name_char(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
} // namespace

void kd_set_named_mount_path(const char *mount_name, const char *folder)
{
  if (*mount_name == '%') mount_name++;
  Registry &r = registry();
  // A null folder removes the mount, and removing an unknown name does nothing. This comes before
  // the name checks, so a removal never asserts.
  if (!folder)
  {
    ExclusiveHold hold(r.named_mounts_rwlock);
    if (auto it = r.named_mounts.find(std::string_view(mount_name)); it != r.named_mounts.end())
      r.named_mounts.erase(it);
    return;
  }

  // The length is measured after the leading '%' was skipped, so "%game" counts as 4 characters.
  if (strlen(mount_name) >= MAX_MOUNT_NAME_LEN)
  {
    kor_assert_failed(false, SRC_FILE, __LINE__, __FUNCTION__, "strlen(mount_name) < MAX_MOUNT_NAME_LEN",
                      "too long mount_name=%s", mount_name);
    return;
  }
  for (const char *m = mount_name; *m; m++)
    if (!is_mount_name_char(*m))
    {
      kor_assert_failed(false, SRC_FILE, __LINE__, __FUNCTION__,
                        "(*m >= 'a' && *m <= 'z') || (*m >= 'A' && *m <= 'Z') || (*m >= '0' && *m <= '9') || *m == '_'",
                        "invalid mount_name=%s", mount_name);
      return;
    }

  // The current folder is stored as an empty string. Trailing separators are trimmed because the
  // resolver keeps the slash of the path: "data/" is stored as "data", and "%m/a" then joins to
  // "data/a".
  std::string dir = strcmp(folder, ".") == 0 ? std::string() : std::string(folder);
  while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();

  ExclusiveHold hold(r.named_mounts_rwlock);
  // Setting a known name replaces its folder. Map nodes don't move on a rehash, so pointers to the
  // other mounts' strings survive an insertion.
  r.named_mounts.insert_or_assign(std::string(mount_name), std::move(dir));
}

const char *kd_get_named_mount_path(const char *mount_name, int len)
{
  // A negative len means that the name runs to its terminator; otherwise at most len characters
  // are read, fewer if the terminator comes first.
  std::string_view name =
      len < 0 ? std::string_view(mount_name) : std::string_view(mount_name, strnlen(mount_name, len));
  Registry &r = registry();
  SharedHold hold(r.named_mounts_rwlock);
  auto it = r.named_mounts.find(name);
  // Null means an unknown mount, while an empty string is a mount on the current folder, so
  // callers must test the pointer and not the text.
  return it == r.named_mounts.end() ? nullptr : it->second.c_str();
}

bool kd_check_named_mount_in_path_valid(const char *path)
{
  if (!path || *path != '%') return true;
  const char *slash = strchr(path + 1, '/');
  // For "%m/a.txt" the slash is at index 2, so the length passed is 2 - 0 - 1 = 1, which is just
  // "m".
  return kd_get_named_mount_path(path + 1, slash ? int(slash - path - 1) : -1) != nullptr;
}

// Returns the part of the path that follows the folder. When there is no mount or it isn't set,
// the result is the path pointer itself and the folder is "", which kd_resolve_named_mount relies
// on.
const char *kd_resolve_named_mount_in_path(const char *path, const char **folder)
{
  *folder = "";
  if (!path || *path != '%') return path;
  const char *name = path + 1;
  const char *slash = strchr(name, '/');
  if (!slash)
  {
    const char *dir = kd_get_named_mount_path(name, -1);
    if (!dir)
    {
      logerr("named mount <%s> not set", name);
      return path;
    }
    *folder = dir;
    return "";
  }
  int len = int(slash - name);
  const char *dir = kd_get_named_mount_path(name, len);
  if (!dir)
  {
    logerr("named mount <%.*s> not set for %s", len, name, path);
    return path;
  }
  *folder = dir;
  // With the folder "data", "%m/a" yields "data" and "/a". With an empty folder the slash is
  // skipped and the rest is "a", since "/a" would name a file at the root.
  return *dir ? slash : slash + 1;
}

bool kd_resolve_named_mount(String &out, const char *path)
{
  const char *folder = "";
  const char *rest = kd_resolve_named_mount_in_path(path, &folder);
  // Compares pointers, not text: a resolved rest starts after the '%' or is a literal, so it can't
  // equal path. On false, out is left untouched.
  if (rest == path) return false;
  out.setStr(folder);
  out.append(rest, int(strlen(rest)));
  return true;
}

const char *kd_get_named_mount_by_path(const char *path)
{
  Registry &r = registry();
  SharedHold hold(r.named_mounts_rwlock);
  for (const auto &[name, dir] : r.named_mounts)
    if (strncmp(path, dir.c_str(), dir.size()) == 0) return name.c_str();
  return nullptr;
}

void kd_dump_named_mounts()
{
  Registry &r = registry();
  SharedHold hold(r.named_mounts_rwlock);
  int count = int(r.named_mounts.size());
  logdbg("registered %d named mount(s)%s", count, count ? ":" : "");
  std::vector<std::pair<const char *, const char *>> pairs;
  pairs.reserve(r.named_mounts.size());
  for (const auto &[name, dir] : r.named_mounts) pairs.emplace_back(name.c_str(), dir.c_str());
  // The hash table has no useful order, so the pairs are sorted by name to make dumps comparable.
  // They point into the table, which is why the shared hold lasts until the last line is logged.
  std::sort(pairs.begin(), pairs.end(), [](const auto &a, const auto &b) { return strcmp(a.first, b.first) < 0; });
  for (const auto &[name, dir] : pairs) logdbg("  %%%s = %s", name, dir);
}
