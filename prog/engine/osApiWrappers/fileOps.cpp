// Folder operations by name: existence tests, rename, erase, folder creation and removal through the base paths.
#include <osApiWrappers/kor_direct.h>

#include "fileNames.h"
#include "vromfsLookup.h"

#include <osApiWrappers/kor_files.h>

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

bool kd_file_exist(const char *name)
{
  if (!name) return false;
  name = skip_dot_slash(name);
  if (has_prefix(name, "b64://")) return true;
  if (!*name || has_prefix(name, "asset://")) return false;
  char last = name[strlen(name) - 1];
  if (last == '/' || last == '\\') return false;

  VromfsHit hit;
  if (vromfs_find_file(name, VromfsLookup::BASE_PATHS, hit))
  {
    vromfs_release_hit();
    return true;
  }

  if (is_abs_fname(name))
  {
    PathBuf buf;
    copy_simplified(buf, name);
    return is_openable_file(buf);
  }
  return walk_base_paths(split_named_mount(name), Simplify::NONE,
                         [](char *path, int) { return is_openable_file(path); });
}

bool kd_dir_exist(const char *name)
{
  if (!name) return false;
  name = skip_dot_slash(name);
  if (is_abs_fname(name)) return is_folder(name);
  return walk_base_paths(split_named_mount(name), Simplify::NONE, [](char *path, int) { return is_folder(path); });
}

bool kd_erase(const char *name)
{
  if (!name) return false;
  name = skip_dot_slash(name);
  if (is_abs_fname(name))
  {
    bool ok = remove(name) == 0;
    if (kor_on_file_was_erased) kor_on_file_was_erased(name);
    return ok;
  }
  return walk_base_paths(split_named_mount(name), Simplify::AFTER_BASE,
                         [](char *path, int)
                         {
                           // remove also deletes an empty folder. A failure moves on to the next
                           // base path, so at most one match is erased.
                           if (remove(path) != 0) return false;
                           if (kor_on_file_was_erased) kor_on_file_was_erased(path);
                           return true;
                         });
}

bool kd_rename(const char *from, const char *to)
{
  if (!from || !to) return false;
  from = skip_dot_slash(from);
  to = skip_dot_slash(to);
  if (is_abs_fname(from)) return rename(from, to) == 0;

  SplitName src = split_named_mount(from);
  SplitName dst = split_named_mount(to);
  // An absolute target names one place whatever base path the source is found under.
  bool abs_to = is_abs_fname(to);
  PathBuf dst_abs;
  if (abs_to) copy_simplified(dst_abs, to);
  // The loop is written out because both names have to be built on the same base path, while
  // walk_base_paths builds one candidate at a time. With base "game/", "a.txt" and "b.txt" become
  // "game/a.txt" and "game/b.txt".
  for (int i = 0; i < KF_MAX_BASE_PATHS && kf_base_path[i]; i++)
  {
    const char *base = kf_base_path[i];
    PathBuf a, b;
    join_path(a, base, src.prefix, src.rest);
    kd_simplify_fname_c(a);
    if (!abs_to)
    {
      join_path(b, base, dst.prefix, dst.rest);
      kd_simplify_fname_c(b);
    }
    if (rename(a, abs_to ? dst_abs : b) == 0) return true;
  }
  return false;
}

// Creates the levels after the first skip characters, from the outside in. For "base/a/b" and skip
// 5 it makes "base/a" and then "base/a/b"; "base" itself must exist. Slashes are overwritten and
// restored in place, so path has to be writable.
bool mkdirRecursive(char *path, int skip)
{
  for (char *p = path + skip; *p; p++)
  {
    if (*p != '/') continue;
    size_t len = size_t(p - path);
    // The root slash and a drive prefix such as "C:" are not folders to create.
    if (!len || (len >= 2 && p[-1] == ':')) continue;
    *p = 0;
    // The result is ignored, since a parent usually exists already; a real failure shows up in the
    // last mkdir.
    mkdir(path, 0777);
    *p = '/';
  }
  if (!*path) return true;
  if (mkdir(path, 0777) == 0) return true;
  // An existing file of that name is no folder.
  return errno == EEXIST && is_folder(path);
}

bool kd_mkdir(const char *path)
{
  if (!path) return false;
  path = skip_dot_slash(path);
  if (is_abs_fname(path))
  {
    // Too long a name is refused, because the copy would cut it and a different folder would be
    // made.
    if (strlen(path) >= KD_MAX_PATH) return false;
    PathBuf buf;
    copy_simplified(buf, path);
    return mkdirRecursive(buf, 0);
  }
  // Passing base_len keeps the base path's own folders from being created; if they are missing,
  // mkdir fails and the next base path is tried.
  return walk_base_paths(split_named_mount(path), Simplify::AFTER_BASE,
                         [](char *cand, int base_len) { return mkdirRecursive(cand, base_len); });
}

bool kd_rmdir(const char *path)
{
  if (!path) return false;
  path = skip_dot_slash(path);
  if (is_abs_fname(path))
  {
    PathBuf buf;
    copy_simplified(buf, path);
    // rmdir removes only empty folders.
    return rmdir(buf) == 0;
  }
  return walk_base_paths(split_named_mount(path), Simplify::AFTER_BASE,
                         [](char *cand, int) { return rmdir(cand) == 0; });
}

bool kd_mkpath(const char *filename)
{
  if (!filename || !*filename || has_prefix(filename, "b64://") || has_prefix(filename, "asset://")) return false;
  PathBuf buf;
  copy_simplified(buf, filename);
  // The last component is taken as the file name: "a/b/c.txt" asks for "a/b". Without a slash
  // there is no folder to make.
  char *slash = strrchr(buf, '/');
  if (!slash) return true;
  *slash = 0;
  // A folder already present under any base path is enough; without this test kd_mkdir could
  // create a second one under an earlier base path.
  return kd_dir_exist(buf) || kd_mkdir(buf);
}
