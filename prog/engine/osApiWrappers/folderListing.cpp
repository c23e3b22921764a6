// Folder listings: files with a given ending from real folders, through the directory search, and mounted images.
#include <osApiWrappers/kor_folderListing.h>

#include "fileNames.h"
#include "realFolderSearch.h"
#include "vromfsLookup.h"

#include <debug/kor_log.h>
#include <osApiWrappers/kor_findFiles.h>
#include <osApiWrappers/kor_namedMounts.h>
#include <osApiWrappers/kor_wildcard.h>
#include <util/kor_string.h>

#include <algorithm>

// A copy of the name; the empty name is added as a null string.
static void add_name(kor::Vector<SimpleString> &out, const char *name)
{
  out.push_back(*name ? SimpleString(name) : SimpleString());
}

static bool is_skipped_folder(const char *name)
{
  static const char *const skipped[] = {"cvs", ".svn", ".git", ".", ".."};
  for (const char *s : skipped)
    if (kd_stricmp(name, s) == 0) return true;
  return false;
}

// "folder/name", or "./name" for the empty folder; both parts fit a path buffer, so the sum fits twice its size.
static void join_listed(char (&buf)[KD_MAX_PATH * 2], const char *folder, const char *name)
{
  if (!*folder) folder = ".";
  const size_t folder_len = strlen(folder);
  memcpy(buf, folder, folder_len);
  buf[folder_len] = '/';
  memcpy(buf + folder_len + 1, name, strlen(name) + 1);
}

int find_real_files_in_folder(kor::Vector<SimpleString> &out, const char *folder, const char *suffix, bool subdirs)
{
  uint32_t before = out.size();
  const char *sep = *folder ? "/" : "";
  PathBuf mask;
  // A cut mask would search another folder or match other names, so such a folder lists nothing.
  if (snprintf(mask, sizeof(mask), "%s%s*%s", folder, sep, suffix) >= int(sizeof(mask))) return 0;
  // One pass over the folder: the files fitting the mask's name part as they come, then its subfolders in the order
  // found.
  const char *name_mask = mask + strlen(folder) + strlen(sep);
  PathBuf all;
  snprintf(all, sizeof(all), "%s%s*", folder, sep);
  char path[KD_MAX_PATH * 2];
  kor::Vector<SimpleString> subfolders;
  alefind_t find;
  if (kd_find_first_names_only(all, KD_ATTR_FOLDER, &find)) do
    {
      if (find.attr & KD_ATTR_FOLDER)
      {
        if (subdirs && !is_skipped_folder(find.name)) subfolders.push_back(SimpleString(find.name));
        continue;
      }
      if (!wildcardfit(name_mask, find.name)) continue;
      join_listed(path, folder, find.name);
      add_name(out, path);
    } while (kd_find_next(&find));
  kd_find_close(&find);

  for (const SimpleString &name : subfolders)
  {
    join_listed(path, folder, name.str());
    find_real_files_in_folder(out, path, suffix, true);
  }
  return int(out.size() - before);
}

static void add_image_name(kor::Vector<SimpleString> &out, const VromfsNames &image, const char *name)
{
  if (!image.mountPath)
  {
    add_name(out, name);
    return;
  }
  String full;
  full.printf(0, "%s%s", image.mountPath, name);
  add_name(out, full.str());
}

static bool ends_with(const char *text, const char *suffix, size_t suffix_len)
{
  size_t len = strlen(text);
  return suffix_len <= len && memcmp(text + len - suffix_len, suffix, suffix_len) == 0;
}

// The files of every image under the normalised, lower-case folder text `dir` ("" for an image's root).
static void list_images_at(kor::Vector<SimpleString> &out, const char *dir, const char *suffix, bool subdirs)
{
  size_t suffix_len = strlen(suffix);
  vromfs_for_each_image(
      [&](const VromfsNames &image)
      {
        const char *rel = dir;
        if (image.mountPath)
        {
          size_t mp_len = strlen(image.mountPath);
          if (strncmp(dir, image.mountPath, mp_len) != 0) return;
          rel += mp_len;
        }
        size_t rel_len = strlen(rel);
        // The names are sorted, so those that begin with `rel` form one run starting at its lower bound.
        auto it = std::lower_bound(image.names.begin(), image.names.end(), rel,
                                   [](const char *a, const char *b) { return strcmp(a, b) < 0; });
        for (; it != image.names.end() && strncmp(*it, rel, rel_len) == 0; ++it)
        {
          const char *rest = *it + rel_len;
          if (!subdirs && strchr(rest, '/')) continue;
          if (ends_with(rest, suffix, suffix_len)) add_image_name(out, image, *it);
        }
      });
}

int find_vromfs_files_in_folder(kor::Vector<SimpleString> &out, const char *folder, const char *suffix, bool subdirs)
{
  uint32_t before = out.size();
  PathBuf lower_suffix;
  snprintf(lower_suffix, sizeof(lower_suffix), "%s", suffix);
  kd_strlwr(lower_suffix);
  auto pass = [&](const char *base)
  {
    PathBuf dir;
    snprintf(dir, sizeof(dir), "%s%s/", base, *folder ? folder : ".");
    kd_simplify_fname_c(dir);
    kd_strlwr(dir);
    list_images_at(out, dir, lower_suffix, subdirs);
  };
  pass("");
  for (int i = 0; i < KF_MAX_BASE_PATHS && kf_base_path[i]; i++)
    if (*kf_base_path[i] && kf_base_path_vrom_mounted[i]) pass(kf_base_path[i]);
  return int(out.size() - before);
}

int find_file_in_vromfs(kor::Vector<SimpleString> &out, const char *name)
{
  if (!name) return 0;
  String text(name);
  if (name[0] == '%') kd_resolve_named_mount(text, name);
  text.toLower();
  uint32_t before = out.size();
  vromfs_for_each_image(
      [&](const VromfsNames &image)
      {
        for (const char *entry : image.names)
          if (ends_with(entry, text.str(), size_t(text.length()))) add_image_name(out, image, entry);
      });
  return int(out.size() - before);
}

int find_files_in_folder(kor::Vector<SimpleString> &out, const char *folder, const char *suffix, bool vromfs,
                         bool realfs, bool subdirs)
{
  if (!folder) folder = "";
  if (!suffix) suffix = "";
  if (strcmp(suffix, "*") == 0 || strcmp(suffix, "*.*") == 0)
    suffix = "";
  else if (suffix[0] == '*' && suffix[1] == '.' && !strpbrk(suffix + 1, "*?"))
    suffix++;
  if (strpbrk(suffix, "*?"))
  {
    logerr("%s: bad file_suffix_to_match=\"%s\", no wildcard matching allowed!", "find_files_in_folder", suffix);
    return 0;
  }
  String resolved;
  if (folder[0] == '%' && kd_resolve_named_mount(resolved, folder)) folder = resolved.str();

  if (!vromfs && !realfs) return 0;
  if (!realfs) return find_vromfs_files_in_folder(out, folder, suffix, subdirs);
  if (!vromfs) return find_real_files_in_folder(out, folder, suffix, subdirs);

  int before = int(out.size());
  if (vromfs_first_priority)
  {
    find_vromfs_files_in_folder(out, folder, suffix, subdirs);
    find_real_files_in_folder(out, folder, suffix, subdirs);
  }
  else
  {
    find_real_files_in_folder(out, folder, suffix, subdirs);
    find_vromfs_files_in_folder(out, folder, suffix, subdirs);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return int(out.size()) - before;
}
