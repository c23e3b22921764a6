// The process-wide registries of image shared name maps and BLK dictionaries, their lock and the unmount hook.
#include <debug/kor_assert.h>
#include <debug/kor_log.h>
#include <ioSys/kor_dataBlockUtils.h>
#include <ioSys/kor_zstdIo.h>
#include <osApiWrappers/kor_critsec.h>
#include <osApiWrappers/kor_vromfs.h>

#include <string.h>
#include <vector>

namespace
{
struct SharedNameMapRec
{
  DBNameMap *names;
  uint64_t key;
};

struct BlkDDictRec
{
  ZSTD_DDict *ddict;
  uint8_t hash[32];
  const VirtualRomFsData *image; // holds the dictionary's bytes
  uint32_t rc;
};

// Locks are taken in one order: the image table's shared hold first, then ccGlobGuard. Unmounting holds the table
// exclusively when it calls the hook, which then takes ccGlobGuard: the same order.
WinCritSec ccGlobGuard;
std::vector<SharedNameMapRec> sharedNameMaps;
std::vector<BlkDDictRec> blkDDict;

constexpr size_t NAMEMAP_HEAD = 40;

class TableReadHold
{
public:
  enum Adopt
  {
    ADOPT
  };
  TableReadHold() { VromReadHandle::lock.lockRead(); }
  // Takes over a shared hold the thread already has.
  explicit TableReadHold(Adopt) {}
  ~TableReadHold() { VromReadHandle::lock.unlockRead(); }
  TableReadHold(const TableReadHold &) = delete;
  TableReadHold &operator=(const TableReadHold &) = delete;
};

// The content of the image's shared-name-map file, or an empty span when it has none or it is too short.
kor::Span<const char> namemap_file(const VirtualRomFsData *image)
{
  if (!image || image->fileNames.size() == 0) return {};
  uint32_t last = image->fileNames.size() - 1;
  if (strcmp(image->fileNames[last], dblk::SHARED_NAMEMAP_FNAME) != 0) return {};
  const RomTab<const char> &data = image->fileData[last];
  if (!data.ptr || data.size() < NAMEMAP_HEAD) return {};
  return {data.ptr, data.size()};
}

void dict_file_name(const uint8_t *hash, char (&name)[70])
{
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 32; i++)
  {
    name[i * 2] = hex[hash[i] >> 4];
    name[i * 2 + 1] = hex[hash[i] & 15];
  }
  memcpy(name + 64, ".dict", 6);
}

// Binary search in the image's sorted file table.
kor::Span<const char> find_in_image(const VirtualRomFsData *image, const char *name)
{
  uint32_t lo = 0, hi = image->fileNames.size();
  while (lo < hi)
  {
    uint32_t mid = (lo + hi) / 2;
    int c = strcmp(image->fileNames[mid], name);
    if (c == 0) return {image->fileData[mid].ptr, image->fileData[mid].size()};
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return {};
}
} // namespace

bool dblk::check_shared_name_map_valid(const VirtualRomFsData *image, const char **errMsg)
{
  if (!image)
  {
    *errMsg = "binary format with shared namemap (\\3, \\4, \\5) may be read from vromfs only";
    return false;
  }
  uint32_t n = image->fileNames.size();
  if (n && strcmp(image->fileNames[n - 1], SHARED_NAMEMAP_FNAME) == 0 && image->fileData[n - 1].ptr) return true;
  *errMsg = "missing shared namemap for binary format (\\3, \\4, \\5)";
  return false;
}

DBNameMap *dblk::get_vromfs_shared_name_map(const VirtualRomFsData *image)
{
  kor::Span<const char> file = namemap_file(image);
  if (!file.data()) return nullptr;
  uint64_t key;
  memcpy(&key, file.data(), sizeof(key));

  TableReadHold table;
  WinAutoLock guard(ccGlobGuard);
  for (SharedNameMapRec &r : sharedNameMaps)
    if (r.key == key)
    {
      r.names->refCount.fetch_add(1, std::memory_order_acq_rel);
      return r.names;
    }

  DBNameMap *names = create_db_names();
  bool ok = false;
  try
  {
    ZstdLoadFromMemCB zcrd(kor::Span<const char>(file.data() + NAMEMAP_HEAD, file.size() - NAMEMAP_HEAD));
    ok = read_names(zcrd, *names, nullptr);
  }
  catch (...)
  {
    destroy_db_names(names);
    throw;
  }
  if (!ok)
  {
    destroy_db_names(names);
    return nullptr;
  }
  names->refCount.store(1, std::memory_order_release);
  sharedNameMaps.push_back({names, key});
  return names;
}

int dblk::release_vromfs_shared_name_map(DBNameMap *names)
{
  if (!names) return -1;
  return names->refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
}

int dblk::discard_unused_shared_name_maps()
{
  WinAutoLock guard(ccGlobGuard);
  std::erase_if(sharedNameMaps,
                [](const SharedNameMapRec &r)
                {
                  if (r.names->refCount.load(std::memory_order_acquire) != 0) return false;
                  destroy_db_names(r.names);
                  return true;
                });
  if (sharedNameMaps.empty()) std::vector<SharedNameMapRec>().swap(sharedNameMaps);
  return int(sharedNameMaps.size());
}

// A cached dictionary with the hash, its use counted; null when none is cached. The caller holds ccGlobGuard.
static ZSTD_DDict_s *cached_ddict(const uint8_t *hash)
{
  for (BlkDDictRec &r : blkDDict)
    if (memcmp(r.hash, hash, 32) == 0)
    {
      r.rc++;
      return r.ddict;
    }
  return nullptr;
}

ZSTD_DDict_s *dblk::get_vromfs_blk_ddict(const VirtualRomFsData *image)
{
  kor::Span<const char> file = namemap_file(image);
  if (!file.data()) return nullptr;
  const uint8_t *hash = (const uint8_t *)file.data() + 8;
  char name[70];
  dict_file_name(hash, name);

  // One shared hold is kept until the dictionary is registered, so that its image cannot leave meanwhile. A
  // dictionary found elsewhere brings the lookup's own hold: ours is released first, as the table lets a waiting
  // writer in before a second shared hold of the same thread.
  VromReadHandle::lock.lockRead();
  {
    WinAutoLock guard(ccGlobGuard);
    if (ZSTD_DDict_s *d = cached_ddict(hash))
    {
      VromReadHandle::lock.unlockRead();
      return d;
    }
  }
  const VirtualRomFsData *holder = image;
  kor::Span<const char> dict = find_in_image(image, name);
  if (!dict.data())
  {
    VromReadHandle::lock.unlockRead();
    VirtualRomFsData *found = nullptr;
    dict = vromfs_get_file_data(name, &found);
    if (!dict.data()) return nullptr;
    holder = found;
  }
  TableReadHold table(TableReadHold::ADOPT);
  WinAutoLock guard(ccGlobGuard);
  if (ZSTD_DDict_s *d = cached_ddict(hash)) return d; // registered by another thread meanwhile
  ZSTD_DDict *ddict = zstd_create_ddict(dict, true);
  if (!ddict) return nullptr;
  BlkDDictRec rec{ddict, {}, holder, 1};
  memcpy(rec.hash, hash, 32);
  blkDDict.push_back(rec);
  if (vromfsinternal::on_vromfs_unmounted != &blk_ddict_on_vromfs_unmounted)
    vromfsinternal::on_vromfs_unmounted = &blk_ddict_on_vromfs_unmounted;
  return ddict;
}

int dblk::release_vromfs_blk_ddict(ZSTD_DDict_s *ddict)
{
  if (!ddict) return -1;
  WinAutoLock guard(ccGlobGuard);
  for (BlkDDictRec &r : blkDDict)
    if (r.ddict == ddict) return r.rc ? int(--r.rc) : 0;
  return -1;
}

int dblk::discard_unused_blk_ddict()
{
  WinAutoLock guard(ccGlobGuard);
  std::erase_if(blkDDict,
                [](const BlkDDictRec &r)
                {
                  if (r.rc != 0) return false;
                  zstd_destroy_ddict(r.ddict);
                  return true;
                });
  if (blkDDict.empty()) std::vector<BlkDDictRec>().swap(blkDDict);
  return int(blkDDict.size());
}

void blk_ddict_on_vromfs_unmounted(VirtualRomFsData *image)
{
  WinAutoLock guard(ccGlobGuard);
  std::erase_if(blkDDict,
                [image](const BlkDDictRec &r)
                {
                  if (r.image != image) return false;
                  KOR_ASSERTF(r.rc == 0, "vromfs=%p is unmounted while dict=%p rc=%d > 0", (const void *)image,
                              (const void *)r.ddict, int(r.rc));
                  zstd_destroy_ddict(r.ddict);
                  return true;
                });
  if (blkDDict.empty()) std::vector<BlkDDictRec>().swap(blkDDict);
}

ZSTD_CDict_s *dblk::create_vromfs_blk_cdict(const VirtualRomFsData *image, int level)
{
  kor::Span<const char> file = namemap_file(image);
  if (!file.data()) return nullptr;
  char name[70];
  dict_file_name((const uint8_t *)file.data() + 8, name);
  kor::Span<const char> dict = find_in_image(image, name);
  if (!dict.data()) return nullptr;
  return zstd_create_cdict(dict, level, false);
}
