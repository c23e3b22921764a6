// The base-path list: 64 ordered slots whose texts live in one static block, never on the heap.
#include <osApiWrappers/kor_basePath.h>

#include "vromfsLookup.h"

#include <debug/kor_log.h>
#include <osApiWrappers/kor_direct.h>

#include <cstring>

// Keeps an ordered list of base paths as pointers into one text block that is filled front to
// back. Occupied slots stay contiguous from 0, so the first null ends the list. Adding appends a
// text, removing only drops its pointer, and the space comes back when a later add runs out of
// room or the list is cleared. Nothing here takes a lock.
const char *kf_base_path[KF_MAX_BASE_PATHS];
bool kf_base_path_vrom_mounted[KF_MAX_BASE_PATHS];

static char fn_storage[4096];
static char *fn_next_ptr = fn_storage;
static int fn_remove_cnt = 0;

// Copies a text into the block; null when it does not fit.
static const char *store_text(const char *text)
{
  size_t need = strlen(text) + 1;
  if (need > size_t(fn_storage + sizeof(fn_storage) - fn_next_ptr)) return nullptr;
  char *at = fn_next_ptr;
  memcpy(at, text, need);
  fn_next_ptr += need;
  return at;
}

// Packs the texts of the occupied slots to the block's start, dropping those of removed entries.
static void rebuild_strings()
{
  // Slot order can differ from block order, so packing in place could overwrite a text not yet
  // moved: with "a" stored first and "b" then added at the front, writing "b" to offset 0 would
  // destroy "a".
  static char copy[sizeof(fn_storage)];
  memcpy(copy, fn_storage, sizeof(fn_storage));
  fn_next_ptr = fn_storage;
  fn_remove_cnt = 0;
  for (int i = 0; i < KF_MAX_BASE_PATHS && kf_base_path[i]; i++)
    kf_base_path[i] = store_text(copy + (kf_base_path[i] - fn_storage));
}

static int find_slot(const char *path)
{
  for (int i = 0; i < KF_MAX_BASE_PATHS && kf_base_path[i]; i++)
    if (kd_stricmp(kf_base_path[i], path) == 0) return i;
  return -1;
}

static int used_slots()
{
  int n = 0;
  while (n < KF_MAX_BASE_PATHS && kf_base_path[n]) n++;
  return n;
}

bool kd_add_base_path(const char *path, bool at_front)
{
  if (!path || find_slot(path) >= 0) return false;
  int used = used_slots();
  if (used == KF_MAX_BASE_PATHS) return false;

  const char *text = store_text(path);
  // Compaction gains room only if an entry was removed since the last one. It moves texts, so
  // pointers obtained earlier may then show other text.
  if (!text && fn_remove_cnt)
  {
    rebuild_strings();
    text = store_text(path);
  }
  if (!text) return false;

  int target = used;
  if (at_front)
  {
    memmove(&kf_base_path[1], &kf_base_path[0], sizeof(kf_base_path[0]) * used);
    target = 0;
  }
  kf_base_path[target] = text;
  // The flags are indexed by slot, so a shift of the list makes them stale.
  rebuild_basepath_vrom_mounted();
  return true;
}

// Returns the stored text, not `path`; it stays readable until a later add compacts the block or,
// after a clear, overwrites it.
const char *kd_remove_base_path(const char *path)
{
  if (!path) return nullptr;
  int slot = find_slot(path);
  if (slot < 0) return nullptr;
  const char *text = kf_base_path[slot];
  memmove(&kf_base_path[slot], &kf_base_path[slot + 1], sizeof(kf_base_path[0]) * (KF_MAX_BASE_PATHS - 1 - slot));
  kf_base_path[KF_MAX_BASE_PATHS - 1] = nullptr;
  fn_remove_cnt++;
  rebuild_basepath_vrom_mounted();
  return text;
}

void kd_clear_base_paths()
{
  memset(kf_base_path, 0, sizeof(kf_base_path));
  memset(kf_base_path_vrom_mounted, 0, sizeof(kf_base_path_vrom_mounted));
  fn_next_ptr = fn_storage;
  fn_remove_cnt = 0;
}

void kd_dump_base_paths()
{
  logdbg("Base path list:");
  for (int i = 0; i < KF_MAX_BASE_PATHS && kf_base_path[i]; i++) logdbg("%i: '%s'", i, kf_base_path[i]);
  logdbg("End of base path list");
}

const char *kf_next_base_path(int *index)
{
  // The unsigned compare also turns away a negative index.
  if (unsigned(*index) >= unsigned(KF_MAX_BASE_PATHS)) return nullptr;
  for (int i = *index; i < KF_MAX_BASE_PATHS; i++)
    if (kf_base_path[i])
    {
      *index = i + 1;
      return kf_base_path[i];
    }
  *index = KF_MAX_BASE_PATHS;
  return nullptr;
}

void rebuild_basepath_vrom_mounted()
{
  for (int i = 0; i < KF_MAX_BASE_PATHS; i++)
  {
    const char *base = kf_base_path[i];
    kf_base_path_vrom_mounted[i] = base && (!*base || vromfs_mount_path_begins_with(base));
  }
}
