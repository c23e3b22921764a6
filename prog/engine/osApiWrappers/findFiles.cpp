// Directory search: pooled folder readers walking the folder of a mask under each base path in turn.
#include <osApiWrappers/kor_findFiles.h>

#include "fileNames.h"
#include "realFolderSearch.h"

#include <osApiWrappers/kor_critsec.h>
#include <osApiWrappers/kor_namedMounts.h>
#include <osApiWrappers/kor_wildcard.h>

#include <cstring>

// One open folder of a search: the folder's stream and the entry last read from it.
struct RealFind
{
  struct Entry
  {
    char name[256];
    unsigned char type;
  };

  Entry entry;
  struct stat st;
  // The mask the entry names must fit; points into the owning search's record.
  const char *fmask;
  // Null marks a free pool entry.
  DIR *dir;
  bool wantFolders;
  // False for a search of names only: entries are examined only when the folder doesn't tell their type.
  bool wantStatus;
  bool statOk;

  static RealFind rfPool[32];
  static WinCritSec critSec;
};

RealFind RealFind::rfPool[32];
WinCritSec RealFind::critSec;

DIR *opendir_impl(const char *path)
{
  return opendir(path);
}

dirent *readdir_impl(DIR *dir)
{
  return readdir(dir);
}

int closedir_impl(DIR *dir)
{
  return closedir(dir);
}

// A cleared pool entry that owns `dir`; null when all are in use.
static RealFind *take_real_find(DIR *dir)
{
  WinAutoLock lock(RealFind::critSec);
  for (RealFind &rf : RealFind::rfPool)
    if (!rf.dir)
    {
      memset(&rf, 0, sizeof(rf));
      rf.dir = dir;
      return &rf;
    }
  return nullptr;
}

static void release_real_find(alefind_t *find)
{
  if (!find->realFind) return;
  WinAutoLock lock(RealFind::critSec);
  closedir_impl(find->realFind->dir);
  find->realFind->dir = nullptr;
  find->realFind = nullptr;
}

static bool is_dot_entry(const char *name)
{
  return name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2]));
}

// Copies an entry name, which the folder reader keeps within its 255 bytes, to a buffer that holds any of them.
template <size_t N> static void copy_name(char (&to)[N], const char *name)
{
  static_assert(N >= sizeof(dirent::d_name));
  memcpy(to, name, strlen(name) + 1);
}

// Reads up to the next entry that fits the mask and the folder wish; false at the end of the folder.
static bool read_next_entry(RealFind *rf)
{
  while (const dirent *e = readdir_impl(rf->dir))
  {
    if (is_dot_entry(e->d_name) || !wildcardfit(rf->fmask, e->d_name)) continue;
    copy_name(rf->entry.name, e->d_name);
    rf->entry.type = e->d_type;

    // Examined relative to the open folder, so no path is built and the kernel walks no folder names again.
    const bool examine = rf->wantStatus || rf->entry.type == DT_UNKNOWN;
    rf->statOk = examine && fstatat(dirfd(rf->dir), e->d_name, &rf->st, 0) == 0;
    if (rf->entry.type == DT_UNKNOWN && rf->statOk && S_ISDIR(rf->st.st_mode)) rf->entry.type = DT_DIR;

    if (rf->entry.type == DT_DIR && !rf->wantFolders) continue;
    return true;
  }
  return false;
}

static void copy_entry(alefind_t *find, const RealFind *rf)
{
  copy_name(find->name, rf->entry.name);
  find->attr = KD_ATTR_READONLY | (rf->entry.type == DT_DIR ? KD_ATTR_FOLDER : 0);
  if (rf->statOk)
  {
    find->fullSize = rf->st.st_size;
    find->size = uint32_t(find->fullSize);
    find->atime = rf->st.st_atim.tv_sec;
    find->mtime = rf->st.st_mtim.tv_sec;
    find->ctime = rf->st.st_ctim.tv_sec;
  }
  else
  {
    find->size = 0;
    find->fullSize = 0;
    find->atime = find->mtime = find->ctime = -1;
  }
}

// Lists `folder` for names fitting `fmask`, reusing the reader the search holds.
static FolderSearch open_folder(alefind_t *find, const char *folder, const char *fmask)
{
  DIR *dir = opendir_impl(folder);
  if (!dir) return FolderSearch::FAILED;
  RealFind *rf = find->realFind;
  if (rf)
  {
    closedir_impl(rf->dir);
    rf->dir = dir;
  }
  else if (!(rf = find->realFind = take_real_find(dir)))
  {
    closedir_impl(dir);
    return FolderSearch::FAILED;
  }
  rf->fmask = fmask;
  rf->wantFolders = (find->attrFilter & KD_ATTR_FOLDER) != 0;
  rf->wantStatus = (find->attrFilter & KD_FIND_NAMES_ONLY) == 0;
  if (!read_next_entry(rf)) return FolderSearch::EMPTY;
  copy_entry(find, rf);
  return FolderSearch::FOUND;
}

// One attempt: the mask's folder under one base path.
static bool attempt(alefind_t *find, const char *base_path)
{
  PathBuf path, folder;
  snprintf(path, sizeof(path), "%s%s", base_path, find->mask);
  kd_simplify_fname_c(path);
  kd_get_fname_location(folder, path);
  // A mask without a folder part (such as "./*" under the empty base path) lists the working folder.
  return open_folder(find, *folder ? folder : "./", kd_get_fname(find->mask)) == FolderSearch::FOUND;
}

// Attempts with the base paths from slot `from` up to the first empty one; the first success keeps its slot.
static bool attempt_base_paths(alefind_t *find, int from)
{
  for (int i = from; i < KF_MAX_BASE_PATHS && kf_base_path[i]; i++)
    if (attempt(find, kf_base_path[i]))
    {
      find->basePathIndex = i;
      return true;
    }
  release_real_find(find);
  return false;
}

static void start_record(alefind_t *find, uint32_t filter)
{
  find->basePathIndex = -1;
  find->attrFilter = filter;
  find->realFind = nullptr;
}

static bool find_first(const char *mask, uint32_t filter, alefind_t *find)
{
  if (!find) return false;
  start_record(find, filter);
  if (!mask) return false;
  const char *folder = "";
  if (mask[0] == '%') mask = kd_resolve_named_mount_in_path(mask, &folder);
  snprintf(find->mask, sizeof(find->mask), "%s%s", folder, mask);

  if (!is_abs_fname(find->mask)) return attempt_base_paths(find, 0);
  if (attempt(find, ""))
  {
    find->basePathIndex = -2;
    return true;
  }
  release_real_find(find);
  return false;
}

bool kd_find_first(const char *mask, char attr_filter, alefind_t *find)
{
  return find_first(mask, uint8_t(attr_filter), find);
}

bool kd_find_first_names_only(const char *mask, char attr_filter, alefind_t *find)
{
  return find_first(mask, uint8_t(attr_filter) | KD_FIND_NAMES_ONLY, find);
}

bool kd_find_next(alefind_t *find)
{
  if (!find) return false;
  if (find->realFind && read_next_entry(find->realFind))
  {
    copy_entry(find, find->realFind);
    return true;
  }
  if (find->basePathIndex == -2)
  {
    release_real_find(find);
    find->basePathIndex = -1;
    return false;
  }
  // An ended search stays ended rather than starting over from the first base path.
  if (find->basePathIndex < 0 || find->basePathIndex >= KF_MAX_BASE_PATHS) return false;
  release_real_find(find);
  return attempt_base_paths(find, find->basePathIndex + 1);
}

bool kd_find_close(alefind_t *find)
{
  if (!find || !find->realFind) return false;
  release_real_find(find);
  return true;
}

FolderSearch kd_find_first_in_real_folder(const char *folder, const char *name_mask, char attr_filter, alefind_t *find)
{
  start_record(find, uint8_t(attr_filter));
  snprintf(find->mask, sizeof(find->mask), "%s", name_mask);
  PathBuf dir;
  if (snprintf(dir, sizeof(dir), "%s/", folder) >= int(sizeof(dir))) return FolderSearch::FAILED;
  FolderSearch found = open_folder(find, dir, find->mask);
  if (found == FolderSearch::FOUND)
    find->basePathIndex = -2;
  else
    release_real_find(find);
  return found;
}
