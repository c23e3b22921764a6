// Read-only images of file trees held in memory, and the table that mounts them into every file lookup.
#pragma once

#include <generic/kor_span.h>
#include <osApiWrappers/kor_rwlock.h>

#include <cstdint>

// A relocated table reference: the table's first element and its element count.
template <typename T> struct RomTab
{
  T *ptr;
  uint32_t count;
  uint32_t _resv;

  T &operator[](uint32_t i) const { return ptr[i]; }
  uint32_t size() const { return count; }
};

struct VirtualRomFsFileAttributes
{
  // One attribute byte per file (the attribute block after its version byte); null when the image has none.
  const uint8_t *attrData;
  uint8_t attrVersion;
};

// One allocation: this 32-byte head, then a copy of the plain body (or of its directory) whose first two table
// references are relocated in place into `fileNames` and `fileData`.
struct VirtualRomFsData : VirtualRomFsFileAttributes
{
  static constexpr int FS_OFFS = 32;

  int64_t mtime;
  uint32_t version;
  uint16_t flags;
  uint8_t firstPriority;
  uint8_t _pad;
  RomTab<const char *> fileNames;
  // Per file its bytes; an empty file has pointer 1 and size 0; for a pack the pointer holds the data's offset.
  RomTab<RomTab<const char>> fileData;
};

// An image whose directory is in memory while the file data stay in a pack file.
struct VirtualRomFsPack : VirtualRomFsData
{
  static constexpr uint32_t BACKED_MARK = 0x42434B44;

  uint32_t hdrSz;
  uint32_t backedMark;
  // The relocated digest table, or the value 1 without one; never null in a pack.
  const uint8_t *contentDigests;

  bool isValid() const { return (const char *)fileNames.ptr >= (const char *)(this + 1) && contentDigests != nullptr; }
  const char *getFilePath() const { return isValid() ? (const char *)this + FS_OFFS + hdrSz : nullptr; }

  // Finds the image that really holds entry *index of a backed pack and rewrites *index to its index there.
  static VirtualRomFsData *(*resolve_backed_entry)(VirtualRomFsPack *pack, int *index, int count, int flags,
                                                   const char *mount_path);
};

static_assert(sizeof(VirtualRomFsData) == 64 && sizeof(VirtualRomFsPack) == 80,
              "the image head and the relocated directory must keep the dump's layout");

struct VromReadHandle
{
  // Lookups take shared holds; mounting, unmounting and replacing take the exclusive side.
  static OSReentrantReadWriteLock lock;
};

namespace vromfsinternal
{
// Called with every image that leaves the table, while the exclusive hold is kept.
extern void (*on_vromfs_unmounted)(VirtualRomFsData *fs);
} // namespace vromfsinternal

enum
{
  MAX_VROMFS_COUNT = 64,
  MAX_VROMFS_STRIP_PREFIXES = 16,
};

// The table keeps `mount_path` (owned by the caller) and normalises and lower-cases its text in place.
void add_vromfs(VirtualRomFsData *fs, bool at_front = false, char *mount_path = nullptr);
// The mount path the image had, so that the caller can free it; null when none or when the image was not mounted.
char *remove_vromfs(VirtualRomFsData *fs);
// Puts `fs` in slot `index` (keeping the slot's mount path and strip prefixes); returns the image that was there.
VirtualRomFsData *replace_vromfs(int index, VirtualRomFsData *fs);
const char *get_vromfs_mount_path(VirtualRomFsData *fs);
// Returns the previous mount path; null and no change when the image is not mounted.
char *set_vromfs_mount_path(VirtualRomFsData *fs, char *path);
// Strip prefixes separated by ';', each a leading folder text dropped from a name before it is looked up.
bool set_vromfs_strip_prefixes_str(VirtualRomFsData *fs, const char *list);

// A found entry with a non-null data pointer leaves the caller one shared hold on VromReadHandle::lock, to be
// released with VromReadHandle::lock.unlockRead() once the data is no longer needed; a miss leaves no hold.
kor::Span<const char> vromfs_get_file_data_one(const char *name, VirtualRomFsData **out);
// The same through the base paths, as the file API looks names up.
kor::Span<const char> vromfs_get_file_data(const char *name, VirtualRomFsData **out);
// The table's leading occupied slots; the caller holds a shared hold.
kor::Span<VirtualRomFsData *> vromfs_get_entries_unsafe();
