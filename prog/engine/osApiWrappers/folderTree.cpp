// Folder trees: copying a file, and copying, moving and removing a folder with everything in it.
#include <osApiWrappers/kor_direct.h>

#include "fileNames.h"
#include "realFolderSearch.h"

#include <osApiWrappers/kor_files.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

// Creates a new empty file "<folder of target>/.copy-XXXXXX" for writing; its name goes to `temp`. An existing
// target lends the new file its permission bits, otherwise the umask applies as for any new file.
static int create_temp_beside(const char *target, PathBuf &temp)
{
  static std::atomic<unsigned> counter{0};
  const char *slash = strrchr(target, '/');
  int dir_len = slash ? int(slash - target + 1) : 0;
  struct stat st;
  bool replaces = stat(target, &st) == 0;
  for (int attempt = 0; attempt < 100; attempt++)
  {
    unsigned tag = unsigned(getpid()) * 2654435761u ^ counter.fetch_add(1) * 40503u ^ unsigned(attempt);
    if (snprintf(temp, sizeof(temp), "%.*s.copy-%08x", dir_len, target, tag) >= int(sizeof(temp))) return -1;
    int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0)
    {
      if (replaces) fchmod(fd, st.st_mode & 07777);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

static FILE *open_temp(int fd, const char *temp)
{
  FILE *fp = fdopen(fd, "wb");
  if (!fp)
  {
    close(fd);
    unlink(temp);
    return nullptr;
  }
  if (kor_on_file_open) kor_on_file_open(temp, fp, KF_WRITE | KF_CREATE);
  return fp;
}

// Where kf_open(to, KF_WRITE | KF_CREATE) would write, with a temporary file created there; null when no place fits.
static FILE *open_copy_target(const char *to, PathBuf &target, PathBuf &temp)
{
  if (kor_on_file_pre_open && !kor_on_file_pre_open(to)) return nullptr;
  int fd = -1;
  auto try_place = [&](const char *path)
  {
    if (is_folder(path)) return false;
    // An existing link is written through, as opening it would: the copy replaces the file it names.
    char linked[PATH_MAX];
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode) && realpath(path, linked) && strlen(linked) < sizeof(target))
      path = linked;
    fd = create_temp_beside(path, temp);
    if (fd < 0) return false;
    memcpy(target, path, strlen(path) + 1);
    return true;
  };
  if (is_abs_fname(to))
  {
    PathBuf buf;
    copy_simplified(buf, to);
    try_place(buf);
  }
  else
    walk_base_paths(split_named_mount(to), Simplify::WHOLE, [&](char *path, int) { return try_place(path); });
  return fd < 0 ? nullptr : open_temp(fd, temp);
}

static bool copy_bytes(file_ptr_t src, file_ptr_t dst)
{
  int64_t left = kf_length(src);
  if (left < 0) return false;
  char buf[4096];
  while (left > 0)
  {
    int chunk = left < int64_t(sizeof(buf)) ? int(left) : int(sizeof(buf));
    int got = kf_read(src, buf, chunk);
    if (got <= 0 || kf_write(dst, buf, got) != got) return false;
    left -= got;
  }
  return true;
}

// Copies all of `src` into the temporary file, then renames it to `target` and gives it the source's times.
// Closes both files; on failure the temporary file is removed and no target appears.
static bool finish_copy(file_ptr_t src, FILE *dst, const char *target, const char *temp)
{
  bool ok = copy_bytes(src, dst);
  ok = kf_close(dst) == 0 && ok;
  ok = ok && rename(temp, target) == 0;
  if (!ok)
    unlink(temp);
  else
  {
    FileStat st;
    if (kf_fstat(src, &st) == 0 && st.atime >= 0 && st.mtime >= 0)
    {
      timeval times[2] = {{time_t(st.atime), 0}, {time_t(st.mtime), 0}};
      utimes(target, times);
    }
  }
  kf_close(src);
  return ok;
}

bool kor::copy_file(const char *from, const char *to)
{
  if (!from || !to || !kd_file_exist(from) || !kd_mkpath(to)) return false;
  file_ptr_t src = kf_open(from, KF_READ);
  if (!src) return false;
  PathBuf target, temp;
  FILE *dst = open_copy_target(to, target, temp);
  if (!dst)
  {
    kf_close(src);
    return false;
  }
  return finish_copy(src, dst, target, temp);
}

// Copies one file found by listing a real folder; both paths are used as they are, never resolved or normalised.
static bool copy_listed_file(const char *from, const char *to)
{
  FILE *src = fopen(from, "rb");
  if (!src) return false;
  if (kor_on_file_open) kor_on_file_open(from, src, KF_READ);
  PathBuf temp;
  int fd = create_temp_beside(to, temp);
  FILE *dst = fd < 0 ? nullptr : open_temp(fd, temp);
  if (!dst)
  {
    kf_close(src);
    return false;
  }
  return finish_copy(src, dst, to, temp);
}

// "dir/name" in a path buffer; false when it does not fit, so that a cut name never stands for another file.
static bool child_path(PathBuf &buf, const char *dir, const char *name)
{
  return snprintf(buf, sizeof(buf), "%s/%s", dir, name) < int(sizeof(buf));
}

// A folder's path without trailing slashes, so that children join with one '/' and a link is not followed.
static void set_folder_path(PathBuf &buf, const char *path)
{
  snprintf(buf, sizeof(buf), "%s", path);
  for (size_t n = strlen(buf); n > 1 && buf[n - 1] == '/'; n--) buf[n - 1] = 0;
}

// The entry's kind without following a symbolic link.
static unsigned char entry_type(const char *path)
{
  struct stat st;
  if (lstat(path, &st) != 0) return DT_UNKNOWN;
  return S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
}

static bool erase_entry(const char *path)
{
  if (remove(path) != 0) return false;
  if (kor_on_file_was_erased) kor_on_file_was_erased(path);
  return true;
}

// Removes a real folder's contents, then the folder; links are removed as links.
static bool remove_tree(const char *dir)
{
  alefind_t find;
  if (kd_find_first_in_real_folder(dir, "*", KD_ATTR_FOLDER, &find) == FolderSearch::FOUND)
  {
    bool ok = true;
    do
    {
      PathBuf child;
      ok = child_path(child, dir, find.name);
      if (ok) ok = entry_type(child) == DT_DIR ? remove_tree(child) : erase_entry(child);
    } while (ok && kd_find_next(&find));
    kd_find_close(&find);
  }
  return rmdir(dir) == 0;
}

bool kor::remove_dirtree(const char *path)
{
  if (!path || !*path) return false;
  const char *real = kf_get_real_folder_name(path);
  if (!real) return false;
  PathBuf root;
  set_folder_path(root, real);
  struct stat st;
  if (lstat(root, &st) == 0 && S_ISLNK(st.st_mode)) return erase_entry(root);
  return remove_tree(root);
}

static bool copy_link(const char *from, const char *to)
{
  PathBuf target;
  ssize_t n = readlink(from, target, sizeof(target) - 1);
  if (n < 0 || n == ssize_t(sizeof(target) - 1)) return false;
  target[n] = 0;
  return symlink(target, to) == 0;
}

// Copies a real folder's contents into a real folder, creating it; links are copied as links.
static bool copy_tree(const char *src, const char *dst)
{
  if (mkdir(dst, 0777) != 0 && !(errno == EEXIST && is_folder(dst))) return false;
  alefind_t find;
  FolderSearch listed = kd_find_first_in_real_folder(src, "*", KD_ATTR_FOLDER, &find);
  if (listed != FolderSearch::FOUND) return listed == FolderSearch::EMPTY;
  bool ok = true;
  do
  {
    PathBuf child_from, child_to;
    if (!child_path(child_from, src, find.name) || !child_path(child_to, dst, find.name))
    {
      ok = false;
      continue;
    }
    switch (entry_type(child_from))
    {
    case DT_DIR:
      ok = copy_tree(child_from, child_to) && ok;
      break;
    case DT_LNK:
      ok = copy_link(child_from, child_to) && ok;
      break;
    default:
      ok = copy_listed_file(child_from, child_to) && ok;
      break;
    }
  } while (kd_find_next(&find));
  kd_find_close(&find);
  return ok;
}

bool kor::copy_folder(const char *from, const char *to)
{
  if (!from || !to) return false;
  if (!kd_dir_exist(to) && !kd_mkdir(to)) return false;
  PathBuf src, dst;
  const char *real = kf_get_real_folder_name(from);
  if (!real) return false;
  set_folder_path(src, real);
  real = kf_get_real_folder_name(to);
  if (!real) return false;
  set_folder_path(dst, real);
  return copy_tree(src, dst);
}

bool kor::move_folder(const char *from, const char *to)
{
  if (kd_rename(from, to)) return true;
  if (!copy_folder(from, to)) return false;
  // A removal that failed part-way may have taken source files already, so the copy stays.
  return remove_dirtree(from);
}
