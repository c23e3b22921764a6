// Directory search: one entry at a time through a name mask with wildcards, across the base paths.
#pragma once

#include <osApiWrappers/kor_direct.h>

#include <cstdint>
#include <dirent.h>

struct RealFind;

enum
{
  // Entry attribute of a folder; as a search filter it lets folders be returned too.
  KD_ATTR_FOLDER = 0x10,
  // Set on every entry a search returns.
  KD_ATTR_READONLY = 0x01,
  // Never set by the Linux search; as filters they change nothing.
  KD_ATTR_HIDDEN = 0x02,
  KD_ATTR_SYSTEM = 0x04,
};

// A search's state, owned by the caller; one thread uses a record at a time.
struct alefind_t
{
  // -1 before the search or after its end, -2 during a single search of an absolute mask, else the base-path slot.
  int basePathIndex;
  uint32_t attrFilter;
  // The pooled folder reader; null when none is held.
  RealFind *realFind;
  // The named mount's folder joined with the mask as given.
  char mask[468];

  // The current entry: name without folder, times in whole seconds (-1 and sizes 0 when it could not be examined),
  // the low 32 bits of its size and its whole size, and its attributes.
  char name[KD_MAX_PATH];
  int64_t atime, mtime, ctime;
  uint32_t size;
  uint32_t attr;
  int64_t fullSize;
};

// Starts a search and fills the first entry; false when nothing matches (no reader is then held).
bool kd_find_first(const char *mask, char attr_filter, alefind_t *find);
// The next entry; false at the end, where the reader is released.
bool kd_find_next(alefind_t *find);
// Releases the reader if one is held (true); false when none was. Every search is closed, also after its end.
bool kd_find_close(alefind_t *find);

DIR *opendir_impl(const char *path);
dirent *readdir_impl(DIR *dir);
int closedir_impl(DIR *dir);
