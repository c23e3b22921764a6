// The image mount table: 64 slots of images with mount paths and strip prefixes, and the locked name lookups.
#include <osApiWrappers/kor_vromfs.h>

#include "vromfsLookup.h"

#include <debug/kor_assert.h>
#include <debug/kor_log.h>
#include <osApiWrappers/kor_basePath.h>
#include <osApiWrappers/kor_direct.h>
#include <osApiWrappers/kor_namedMounts.h>

#include <cstdio>
#include <cstring>

OSReentrantReadWriteLock VromReadHandle::lock;
void (*vromfsinternal::on_vromfs_unmounted)(VirtualRomFsData *fs) = nullptr;
VirtualRomFsData *(*VirtualRomFsPack::resolve_backed_entry)(VirtualRomFsPack *, int *, int, int,
                                                            const char *) = nullptr;

static VirtualRomFsData *vromfs[MAX_VROMFS_COUNT];
static char *vromfsMp[MAX_VROMFS_COUNT];
static uint32_t vromfsMpLen[MAX_VROMFS_COUNT];
// Per slot: low 16 bits the prefix length (0 ends the list), high 16 bits its offset in vromfsSpStorage.
static uint32_t vromfsSp[MAX_VROMFS_COUNT][MAX_VROMFS_STRIP_PREFIXES];
static char vromfsSpStorage[1024];

namespace
{
struct ExclusiveHold
{
  ExclusiveHold() { VromReadHandle::lock.lockWrite(); }
  ~ExclusiveHold() { VromReadHandle::lock.unlockWrite(); }
};
} // namespace

static int find_slot(const VirtualRomFsData *fs)
{
  for (int i = 0; i < MAX_VROMFS_COUNT && vromfs[i]; i++)
    if (vromfs[i] == fs) return i;
  return -1;
}

static void set_slot_mount_path(int slot, char *path)
{
  vromfsMp[slot] = path;
  if (path)
  {
    kd_simplify_fname_c(path);
    kd_strlwr(path);
  }
  vromfsMpLen[slot] = path ? uint32_t(strlen(path)) : 0;
}

static void move_slot(int to, int from)
{
  vromfs[to] = vromfs[from];
  vromfsMp[to] = vromfsMp[from];
  vromfsMpLen[to] = vromfsMpLen[from];
  memcpy(vromfsSp[to], vromfsSp[from], sizeof(vromfsSp[0]));
}

static void clear_slot(int slot)
{
  vromfs[slot] = nullptr;
  vromfsMp[slot] = nullptr;
  vromfsMpLen[slot] = 0;
  memset(vromfsSp[slot], 0, sizeof(vromfsSp[0]));
}

void add_vromfs(VirtualRomFsData *fs, bool at_front, char *mount_path)
{
  ExclusiveHold hold;
  bool uses_named_mount = mount_path && mount_path[0] == '%';
  KOR_ASSERTF(!uses_named_mount, "mount_path=\"%s\", named mounts must be resolved first!", mount_path);

  int empty = 0;
  while (empty < MAX_VROMFS_COUNT && vromfs[empty]) empty++;
  if (empty == MAX_VROMFS_COUNT)
  {
    KOR_ASSERT(0 && "all vromfs are used, cannot add");
    return;
  }

  int slot = empty;
  if (at_front)
  {
    for (int i = empty; i > 0; i--) move_slot(i, i - 1);
    slot = 0;
  }
  clear_slot(slot);
  vromfs[slot] = fs;
  set_slot_mount_path(slot, mount_path);
  rebuild_basepath_vrom_mounted();
}

char *remove_vromfs(VirtualRomFsData *fs)
{
  if (!fs) return nullptr;
  ExclusiveHold hold;
  int slot = find_slot(fs);
  if (slot < 0)
  {
    KOR_ASSERT(0 && "try to remove fs which not added");
    return nullptr;
  }
  char *mount_path = vromfsMp[slot];
  for (int i = slot; i + 1 < MAX_VROMFS_COUNT; i++) move_slot(i, i + 1);
  clear_slot(MAX_VROMFS_COUNT - 1);
  rebuild_basepath_vrom_mounted();
  if (vromfsinternal::on_vromfs_unmounted) vromfsinternal::on_vromfs_unmounted(fs);
  return mount_path;
}

VirtualRomFsData *replace_vromfs(int index, VirtualRomFsData *fs)
{
  if (!fs || index < 0 || index >= MAX_VROMFS_COUNT) return nullptr;
  ExclusiveHold hold;
  VirtualRomFsData *old = vromfs[index];
  if (!old) return nullptr;
  vromfs[index] = fs;
  rebuild_basepath_vrom_mounted();
  if (vromfsinternal::on_vromfs_unmounted) vromfsinternal::on_vromfs_unmounted(old);
  return old;
}

const char *get_vromfs_mount_path(VirtualRomFsData *fs)
{
  VromReadHandle::lock.lockRead();
  int slot = find_slot(fs);
  const char *path = slot < 0 ? nullptr : vromfsMp[slot];
  VromReadHandle::lock.unlockRead();
  return path;
}

char *set_vromfs_mount_path(VirtualRomFsData *fs, char *path)
{
  ExclusiveHold hold;
  int slot = find_slot(fs);
  if (slot < 0) return nullptr;
  char *old = vromfsMp[slot];
  set_slot_mount_path(slot, path);
  rebuild_basepath_vrom_mounted();
  return old;
}

// The offset of a stored prefix text equal to [item, item + len), appending it when absent; -1 when out of room.
static int store_strip_prefix(const char *item, size_t len)
{
  const size_t last = sizeof(vromfsSpStorage) - 1;
  size_t ofs = 0;
  while (ofs < last && vromfsSpStorage[ofs])
  {
    size_t stored = strlen(vromfsSpStorage + ofs);
    if (stored == len && memcmp(vromfsSpStorage + ofs, item, len) == 0) return ofs == last ? -1 : int(ofs);
    ofs += stored + 1;
  }
  if (ofs + len > last) return -1;
  memcpy(vromfsSpStorage + ofs, item, len);
  vromfsSpStorage[ofs + len] = 0;
  return int(ofs);
}

bool set_vromfs_strip_prefixes_str(VirtualRomFsData *fs, const char *list)
{
  ExclusiveHold hold;
  int slot = find_slot(fs);
  if (slot < 0) return false;
  if (!list) list = "";
  if (strchr(list, '\\'))
  {
    KOR_ASSERTF(0, "strip_prefixes_str=\"%s\" shall not contain '\\'", list);
    return false;
  }
  for (const char *p = list; *p; p++)
    if ((*p >= 'A' && *p <= 'Z') || *p == ' ' || *p == '\t')
    {
      KOR_ASSERTF(0, "strip_prefixes_str=\"%s\" shall not contain uppercase letters and spaces", list);
      return false;
    }

  uint32_t *entries = vromfsSp[slot];
  memset(entries, 0, sizeof(vromfsSp[0]));
  if (!*list) return true;

  int used = 0;
  for (const char *item = list;;)
  {
    const char *end = strchrnul(item, ';');
    size_t len = size_t(end - item);
    if (!len)
      logwarn("empty strip-prefix in \"%s\"", list);
    else
    {
      if (used == MAX_VROMFS_STRIP_PREFIXES)
      {
        KOR_ASSERTF(0, "too many items in strip_prefixes_str=\"%s\", max %d allowed", list,
                    int(MAX_VROMFS_STRIP_PREFIXES));
        return false;
      }
      int ofs = store_strip_prefix(item, len);
      if (ofs < 0)
      {
        KOR_ASSERTF(0, "not enough room to set strip_prefixes_str=\"%s\"", list);
        return false;
      }
      entries[used++] = uint32_t(len) | uint32_t(ofs) << 16;
    }
    if (!*end) return true;
    item = end + 1;
  }
}

static int compare_name(const char *a, const char *b)
{
  return strcmp(a ? a : "", b ? b : "");
}

// The index of `name` among the image's sorted names, or -1.
static int find_name(const VirtualRomFsData *fs, const char *name)
{
  uint32_t n = fs->fileNames.count;
  if (!n) return -1;
  const char *const *names = fs->fileNames.ptr;
  int c = compare_name(name, names[0]);
  if (c <= 0) return c == 0 ? 0 : -1;
  if (n == 1) return -1;
  c = compare_name(name, names[n - 1]);
  if (c >= 0) return c == 0 ? int(n - 1) : -1;

  uint32_t lo = 0, hi = n - 1;
  for (;;)
  {
    uint32_t mid = (lo + hi) / 2;
    c = compare_name(name, names[mid]);
    if (c == 0) return int(mid);
    if (mid == lo) return -1;
    if (c > 0)
      lo = mid;
    else
      hi = mid;
  }
}

static const char *strip_prefix(int slot, const char *rel)
{
  for (uint32_t e : vromfsSp[slot])
  {
    uint32_t len = e & 0xFFFF;
    if (!len) break;
    if (strncmp(rel, vromfsSpStorage + (e >> 16), len) == 0) return rel + len;
  }
  return rel;
}

// The lookup form of prefix and rest joined: normalised and lower-cased.
static void lookup_name(char (&buf)[KD_MAX_PATH], const char *prefix, const char *rest)
{
  snprintf(buf, sizeof(buf), "%s%s", prefix, rest);
  kd_simplify_fname_c(buf);
  kd_strlwr(buf);
}

// Splits a leading named mount off a name into its folder (empty when none) and the rest, which it returns.
static const char *split_named_mount(const char *name, const char **prefix)
{
  *prefix = "";
  if (name[0] != '%') return name;
  const char *rest = kd_resolve_named_mount_in_path(name, prefix);
  if (!*prefix) *prefix = "";
  return rest;
}

// Looks a name in lookup form up in the table; the caller holds a shared hold.
static kor::Span<const char> find_locked(const char *buf, VirtualRomFsData **out)
{
  for (int i = 0; i < MAX_VROMFS_COUNT && vromfs[i]; i++)
  {
    const char *rel = buf;
    if (vromfsMpLen[i])
    {
      if (strncmp(buf, vromfsMp[i], vromfsMpLen[i]) != 0) continue;
      rel = buf + vromfsMpLen[i];
    }
    rel = strip_prefix(i, rel);
    int k = find_name(vromfs[i], rel);
    if (k < 0) continue;

    VirtualRomFsData *fs = vromfs[i];
    auto *pack = static_cast<VirtualRomFsPack *>(fs);
    bool is_pack = pack->isValid();
    if (is_pack && !out) return {};
    if (out) *out = fs;
    RomTab<const char> entry = fs->fileData[k];
    if (entry.count && VirtualRomFsPack::resolve_backed_entry && is_pack &&
        pack->backedMark == VirtualRomFsPack::BACKED_MARK)
    {
      VirtualRomFsData *real = VirtualRomFsPack::resolve_backed_entry(pack, &k, 1, 0, vromfsMp[i]);
      if (out) *out = real;
      if (!real) return {};
      entry = real->fileData[k];
    }
    return kor::Span<const char>(entry.ptr, entry.count);
  }
  return {};
}

// Ends a lookup under the shared hold: a hit keeps the hold for the caller, a miss releases it.
static kor::Span<const char> hand_off(kor::Span<const char> found, VirtualRomFsData **out)
{
  if (found.data()) return found;
  if (out) *out = nullptr;
  VromReadHandle::lock.unlockRead();
  return {};
}

// A hit hands the lookup's own hold to the caller instead of taking a second one: with writers let in first, a
// second shared hold in one thread would wait behind a waiting writer that waits for the first. Named mounts are
// resolved before the hold is taken, so that no other lock (nor the log) is waited for while it is kept.
kor::Span<const char> vromfs_get_file_data_one(const char *name, VirtualRomFsData **out)
{
  if (out) *out = nullptr;
  if (!name) return {};
  const char *prefix;
  const char *rest = split_named_mount(name, &prefix);
  char buf[KD_MAX_PATH];
  lookup_name(buf, prefix, rest);
  VromReadHandle::lock.lockRead();
  return hand_off(find_locked(buf, out), out);
}

kor::Span<const char> vromfs_get_file_data(const char *name, VirtualRomFsData **out)
{
  if (out) *out = nullptr;
  if (!name) return {};
  const char *prefix;
  const char *rest = split_named_mount(name, &prefix);

  char joined[KD_MAX_PATH], buf[KD_MAX_PATH];
  bool has_empty_base = false;
  // One shared hold for every try: the base-path flags change with the table, so they are read under it too. A
  // joined name still starting with '%' names a mount already found unknown above, so it is not resolved again.
  VromReadHandle::lock.lockRead();
  for (int i = 0; i < KF_MAX_BASE_PATHS && kf_base_path[i]; i++)
  {
    if (!*kf_base_path[i]) has_empty_base = true;
    if (!kf_base_path_vrom_mounted[i]) continue;
    snprintf(joined, sizeof(joined), "%s%s", kf_base_path[i], prefix);
    lookup_name(buf, joined, rest);
    kor::Span<const char> found = find_locked(buf, out);
    if (found.data()) return found;
    if (out) *out = nullptr;
  }
  if (has_empty_base) return hand_off({}, out);
  lookup_name(buf, prefix, rest);
  return hand_off(find_locked(buf, out), out);
}

kor::Span<VirtualRomFsData *> vromfs_get_entries_unsafe()
{
  size_t n = 0;
  while (n < MAX_VROMFS_COUNT && vromfs[n]) n++;
  return kor::Span<VirtualRomFsData *>(vromfs, n);
}

void vromfs_for_each_image(void (*visit)(void *ctx, const VromfsNames &image), void *ctx)
{
  VromReadHandle::lock.lockRead();
  for (int i = 0; i < MAX_VROMFS_COUNT && vromfs[i]; i++)
  {
    const RomTab<const char *> &names = vromfs[i]->fileNames;
    VromfsNames image = {vromfsMp[i] && *vromfsMp[i] ? vromfsMp[i] : nullptr,
                         kor::Span<const char *const>(names.ptr, names.count)};
    visit(ctx, image);
  }
  VromReadHandle::lock.unlockRead();
}

bool vromfs_mount_path_begins_with(const char *base_path)
{
  size_t len = strlen(base_path);
  ExclusiveHold hold;
  for (int i = 0; i < MAX_VROMFS_COUNT && vromfs[i]; i++)
    // Mount paths are stored in lower case, and lookups lower-case the names joined with a base path.
    if (vromfsMpLen[i] && kd_strnicmp(vromfsMp[i], base_path, int(len)) == 0) return true;
  return false;
}
