// Naming rules shared by the file API and the folder operations: name kinds, named-mount splits, path joins, and
// the two object tests they apply.
#pragma once

#include <osApiWrappers/kor_basePath.h>
#include <osApiWrappers/kor_direct.h>
#include <osApiWrappers/kor_files.h>

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

typedef char PathBuf[KD_MAX_PATH];

inline bool is_folder(const char *path)
{
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

inline bool has_prefix(const char *s, const char *prefix)
{
  return strncmp(s, prefix, strlen(prefix)) == 0;
}

// A real file the file API may open: not refused by the pre-open hook, no asset, no folder, and with at least one
// read permission bit.
inline bool is_openable_file(const char *path)
{
  if (kor_on_file_pre_open && !kor_on_file_pre_open(path)) return false;
  if (has_prefix(path, "asset://")) return false;
  struct stat st;
  return stat(path, &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & (S_IRUSR | S_IRGRP | S_IROTH));
}

// Names used once as given: "\\\\server", "/..." and "asset://...".
inline bool is_abs_fname(const char *name)
{
  return (name[0] == '\\' && name[1] == '\\') || name[0] == '/' || has_prefix(name, "asset://");
}

// Skips one leading "./" or ".\\".
inline const char *skip_dot_slash(const char *name)
{
  return name[0] == '.' && (name[1] == '/' || name[1] == '\\') ? name + 2 : name;
}

// A name tried through the base paths: the named mount's folder (or empty) and the rest.
struct SplitName
{
  const char *prefix;
  const char *rest;
};

SplitName split_named_mount(const char *name);

// The base paths in use: the slots from 0 up to the first empty one.
inline int base_path_count()
{
  int n = 0;
  while (n < KF_MAX_BASE_PATHS && kf_base_path[n]) n++;
  return n;
}

inline bool has_empty_base_path()
{
  for (int i = 0; i < KF_MAX_BASE_PATHS && kf_base_path[i]; i++)
    if (!*kf_base_path[i]) return true;
  return false;
}

// "%s%s%s" into a path buffer, cut to its size.
inline void join_path(PathBuf &buf, const char *a, const char *b, const char *c)
{
  snprintf(buf, sizeof(buf), "%s%s%s", a, b, c);
}

// The name normalised in a path buffer.
inline void copy_simplified(PathBuf &buf, const char *name)
{
  snprintf(buf, sizeof(buf), "%s", name);
  kd_simplify_fname_c(buf);
}

enum class Simplify
{
  // Candidates are used as built.
  NONE,
  // The part after the base path is normalised; the base path's own text is kept.
  AFTER_BASE,
  // The whole candidate is normalised.
  WHOLE,
};

// Calls try_path(char *path, int base_len) with base path + prefix + rest for each base path in order until it
// returns true; false when none did. An empty base path with an empty prefix gives the rest as it is, except that
// AFTER_BASE normalises it.
template <typename F> bool walk_base_paths(const SplitName &name, Simplify how, F &&try_path)
{
  for (int i = 0; i < KF_MAX_BASE_PATHS && kf_base_path[i]; i++)
  {
    const char *base = kf_base_path[i];
    PathBuf buf;
    join_path(buf, base, name.prefix, name.rest);
    int base_len = int(strlen(base));
    if (base_len > int(sizeof(buf)) - 1) base_len = int(sizeof(buf)) - 1;
    if (how == Simplify::AFTER_BASE)
      kd_simplify_fname_c(buf + base_len);
    else if (how == Simplify::WHOLE && (*base || *name.prefix))
      kd_simplify_fname_c(buf);
    if (try_path(buf, base_len)) return true;
  }
  return false;
}
