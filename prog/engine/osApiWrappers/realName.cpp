// Real-name lookups: the path at which a name is found as a readable file, a folder, or an image entry.
#include <osApiWrappers/kor_files.h>

#include "fileNames.h"
#include "vromfsLookup.h"

// Holds any path the lookups build, so that a found name is never cut.
static thread_local char frn_tls[KD_MAX_PATH];

// A hit leaves the image table held, so the hold is released at once, as only the entry's
// existence matters here. A miss returns without a release.
static bool in_images(const char *path)
{
  VromfsHit hit;
  if (!vromfs_find_file(path, VromfsLookup::ONE_NAME, hit)) return false;
  vromfs_release_hit();
  return true;
}

// The argument itself when the found path equals it, else the per-thread copy.
static const char *result(const char *name, const char *found)
{
  // Callers get their own pointer back when the name was already exact. Otherwise the text lives
  // in the per-thread buffer, and a later lookup on the same thread may overwrite it.
  if (strcmp(name, found) == 0) return name;
  snprintf(frn_tls, sizeof(frn_tls), "%s", found);
  return frn_tls;
}

static const char *find_real(const char *name, const SplitName &split, bool folder)
{
  const char *found = nullptr;
  // The path is gathered here and not in frn_tls, because name may be the result of an earlier
  // lookup and must stay intact until result() compares it.
  PathBuf hit;
  walk_base_paths(split, Simplify::WHOLE,
                  [&](char *path, int)
                  {
                    if (!(folder ? is_folder(path) : is_openable_file(path))) return false;
                    snprintf(hit, sizeof(hit), "%s", path);
                    found = hit;
                    return true;
                  });
  return found ? result(name, found) : nullptr;
}

static const char *find_in_images(const char *name, const SplitName &split)
{
  const char *found = nullptr;
  PathBuf hit;
  walk_base_paths(split, Simplify::WHOLE,
                  [&](char *path, int)
                  {
                    if (!in_images(path)) return false;
                    snprintf(hit, sizeof(hit), "%s", path);
                    found = hit;
                    return true;
                  });
  // The walk tries the bare name only if one of the base paths is empty. Otherwise it is tried
  // here with an empty base, since an image may hold the entry under that name.
  if (!found && !has_empty_base_path())
  {
    join_path(hit, "", split.prefix, split.rest);
    if (in_images(hit)) found = hit;
  }
  return found ? result(name, found) : nullptr;
}

static const char *find_name(const char *name, bool folder, bool images)
{
  if (!name) return nullptr;
  if (folder) images = false;

  // An absolute name isn't joined to base paths. It is normalised and tested once, with images
  // before the disk whatever vromfs_first_priority says.
  if (is_abs_fname(name))
  {
    snprintf(frn_tls, sizeof(frn_tls), "%s", name);
    kd_simplify_fname_c(frn_tls);
    bool ok = folder ? is_folder(frn_tls) : (images && in_images(frn_tls)) || is_openable_file(frn_tls);
    if (!ok) return nullptr;
    return strcmp(frn_tls, name) == 0 ? name : frn_tls;
  }

  SplitName split = split_named_mount(name);
  if (!images) return find_real(name, split, folder);
  // The flag decides which path is returned when a name exists both in an image and on disk.
  if (vromfs_first_priority)
  {
    if (const char *s = find_in_images(name, split)) return s;
    return find_real(name, split, false);
  }
  if (const char *s = find_real(name, split, false)) return s;
  return find_in_images(name, split);
}

const char *kf_get_real_name(const char *name)
{
  return find_name(name, false, false);
}
const char *kf_get_real_folder_name(const char *name)
{
  return find_name(name, true, false);
}
// The one entry point here that also consults images, so the returned path need not exist on disk.
const char *kf_get_abs_fname(const char *name)
{
  return find_name(name, false, true);
}
