// Pack images, whose file data stay in the pack file, and images of a single file.
#include <ioSys/kor_vromfsLoad.h>

#include "vromfsFormat.h"

#include <debug/kor_assert.h>
#include <debug/kor_log.h>
#include <memory/kor_memBase.h>
#include <osApiWrappers/kor_direct.h>
#include <osApiWrappers/kor_files.h>

#include <cstring>
#include <new>

using namespace vromfs_format;

static_assert(sizeof(VirtualRomFsSingleFile) == 120, "the inline texts follow a 120-byte fixed part");

namespace
{
// The directory header of a pack body: the table references, then hdrSz and the digest table.
constexpr uint32_t PACK_DIR_HEAD = 48;

// What an open holds until it returns; everything still held is released on the way out.
struct PackOpen
{
  IMemAlloc *alloc;
  const char *name;
  int flags;
  file_ptr_t fp = nullptr;
  char *image = nullptr;

  ~PackOpen()
  {
    if (fp) kf_close(fp);
    if (image) alloc->free(image);
  }
  bool read(void *dst, uint64_t size) { return size <= INT32_MAX && kf_read(fp, dst, int(size)) == int(size); }
  // Logs why the pack is refused, unless the caller asked for quiet, and gives null.
  VirtualRomFsPack *refuse(const char *why = nullptr)
  {
    if (flags & KF_QUIET_MISSING) return nullptr;
    if (why) logerr("%s <%s>: %s", "open_vromfs_pack", name, why);
    logerr("%s <%s>  failed", "open_vromfs_pack", name);
    return nullptr;
  }
};

// The tables, name texts and digest table of a pack directory lie within its `hdr_sz` bytes, and every entry's
// bytes within `data_limit` bytes of the body, so that no lookup or read can leave the directory or the file.
bool pack_directory_in_bounds(const char *dir, uint32_t hdr_sz, uint64_t data_limit)
{
  const uint64_t names_ofs = rd32(dir), count = rd32(dir + 4);
  const uint64_t data_ofs = rd32(dir + 16), data_cnt = rd32(dir + 20);
  if (data_cnt != count) return false;
  if (names_ofs % 8 || names_ofs + 8 * count > hdr_sz || data_ofs % 8 || data_ofs + 16 * count > hdr_sz) return false;
  for (uint64_t i = 0; i < count; i++)
  {
    const uint32_t text = rd32(dir + names_ofs + 8 * i);
    if (!(text & 0x80000000u) && (text >= hdr_sz || !memchr(dir + text, 0, hdr_sz - text))) return false;
    const char *e = dir + data_ofs + 16 * i;
    const uint64_t ofs = rd32(e), size = rd32(e + 4);
    if (size && ofs + size > data_limit) return false;
  }
  const uint64_t digests = rd32(dir + 40);
  return !digests || digests + 20 * count <= hdr_sz;
}
} // namespace

VirtualRomFsPack *open_vromfs_pack(const char *name, IMemAlloc *alloc, int open_flags)
{
  logdbg("%s <%s>", "open_vromfs_pack", name);
  PackOpen po{alloc, name, open_flags};
  po.fp = kf_open(name, open_flags | KF_READ);
  if (!po.fp) return po.refuse();
  FileStat st;
  const bool have_stat = kf_fstat(po.fp, &st) == 0;

  VirtualRomFsDataHdr hdr;
  if (!po.read(&hdr, sizeof(hdr)) || !known_magic(hdr.label) || !known_target(hdr.target)) return po.refuse();
  uint32_t ext_size = 0;
  int64_t attr_ofs = 0;
  VirtualRomFsExtHdr eh = {0, 0, 0};
  if (hdr.label == MAGIC_EXT)
  {
    if (!po.read(&eh, sizeof(eh)) || eh.size < sizeof(eh)) return po.refuse();
    ext_size = eh.size;
    uint32_t skip = ext_size - sizeof(eh);
    if (eh.flags & VirtualRomFsExtHdr::FLAG_ATTRIBUTES)
    {
      char ofs[4];
      if (skip < 4 || !po.read(ofs, 4)) return po.refuse();
      attr_ofs = int32_t(rd32(ofs));
      skip -= 4;
    }
    if (skip && kf_seek_rel(po.fp, skip) != 0) return po.refuse();
  }

  char head[PACK_DIR_HEAD];
  if (hdr.packedSize() || !po.read(head, sizeof(head))) return po.refuse();
  uint64_t names_ref;
  memcpy(&names_ref, head, 8);
  if (names_ref <= 47) return po.refuse();
  // A body without the 48-byte header has no hdrSz: what lies there would size the allocation.
  const uint32_t hdr_sz = rd32(head + 32);
  if (rd32(head) < PACK_DIR_HEAD || hdr_sz < PACK_DIR_HEAD) return po.refuse("no pack directory header");

  // The pack must hold the whole body it describes, and every entry within it.
  const uint64_t body_ofs = sizeof(hdr) + ext_size;
  const int64_t file_size = kf_length(po.fp);
  if (hdr_sz > hdr.fullSz) return po.refuse("the directory is larger than the body");
  if (file_size < 0 || uint64_t(file_size) < body_ofs + hdr.fullSz)
    return po.refuse("the pack file is shorter than its body");

  const char *real = kf_get_real_name(name);
  if (!real) return po.refuse();
  const size_t path_len = strlen(real);

  po.image = (char *)alloc->tryAlloc(uint64_t(hdr_sz) + path_len + 33);
  if (!po.image) return po.refuse();
  memset(po.image, 0, sizeof(VirtualRomFsPack));
  auto *fs = (VirtualRomFsPack *)po.image;
  fs->mtime = -1;
  fs->firstPriority = 1;
  fs->flags = eh.flags;
  fs->version = eh.version;

  char *dir = po.image + VirtualRomFsData::FS_OFFS;
  if (kf_seek_to(po.fp, int64_t(body_ofs)) != 0 || !po.read(dir, hdr_sz)) return po.refuse();
  if (!pack_directory_in_bounds(dir, hdr_sz, hdr.fullSz))
    return po.refuse("a directory entry lies outside the directory or the body");
  fs->mtime = have_stat ? st.mtime : -1;
  patch_fs(fs, (void *)uintptr_t(body_ofs));

  if (attr_ofs < 0) return po.refuse();
  if (attr_ofs > 0)
  {
    if (int64_t(hdr_sz) - attr_ofs < 1) return po.refuse();
    const uint8_t *block = (const uint8_t *)dir + attr_ofs;
    if (block[0] == 1)
    {
      if (uint64_t(attr_ofs) + fs->fileNames.count + 1 > hdr_sz) return po.refuse();
      fs->attrData = block + 1;
      fs->attrVersion = 1;
    }
  }

  fs->backedMark = 0;
  const uint32_t digests = rd32(dir + 40);
  fs->contentDigests = digests ? (const uint8_t *)dir + digests : (const uint8_t *)uintptr_t(1);
  if (!fs->isValid()) return po.refuse();
  char *inline_path = po.image + VirtualRomFsData::FS_OFFS + hdr_sz;
  if (inline_path != fs->getFilePath())
  {
    kor_assert_failed(
        false, __FILE__, __LINE__, __FUNCTION__, "(char *)fs + FS_OFFS + hdr.pack.hdrSz == fs->getFilePath()",
        "fs=%p getFilePath()=%p inlinePtr=%p", (void *)fs, (const void *)fs->getFilePath(), (void *)inline_path);
    return po.refuse();
  }
  memcpy(inline_path, real, path_len + 1);
  po.image = nullptr;
  return fs;
}

namespace
{
// What a backed pack's contentDigests points at; nothing in this system makes one, they are only released here.
struct VromfsBackingRecord
{
  struct CachedEntry
  {
    CachedEntry *next;
    IMemAlloc *alloc;
  };
  VirtualRomFsPack *basePack;
  CachedEntry *cached;
};
} // namespace

void close_vromfs_pack(VirtualRomFsPack *pack, IMemAlloc *alloc)
{
  if (!pack || !pack->isValid()) return;
  if (pack->backedMark == VirtualRomFsPack::BACKED_MARK)
  {
    auto *backing = (VromfsBackingRecord *)const_cast<uint8_t *>(pack->contentDigests);
    for (VromfsBackingRecord::CachedEntry *e = backing->cached, *next; e; e = next)
    {
      next = e->next;
      if (e->alloc) e->alloc->free(e);
    }
    backing->cached = nullptr;
    close_vromfs_pack(backing->basePack, alloc);
    alloc->free(backing);
  }
  alloc->free(pack);
}

// Copies a name after the fixed part, lowered and normalised; returns where the next text may go.
static char *put_name(VirtualRomFsSingleFile *f, char *at, const char *name)
{
  if (!name)
  {
    f->entryName = nullptr;
    return at;
  }
  const size_t len = strlen(name) + 1;
  memcpy(at, name, len);
  kd_simplify_fname_c(kd_strlwr(at));
  f->entryName = at;
  return at + len;
}

static VirtualRomFsSingleFile *make_single(IMemAlloc *alloc, size_t extra)
{
  auto *f = new (alloc->alloc(sizeof(VirtualRomFsSingleFile) + extra)) VirtualRomFsSingleFile();
  f->mtime = -1;
  f->firstPriority = 1;
  f->fileNames.ptr = &f->entryName;
  f->fileNames.count = 1;
  f->fileData.ptr = &f->entry;
  f->fileData.count = 1;
  f->ownerAlloc = alloc;
  return f;
}

VirtualRomFsSingleFile *VirtualRomFsSingleFile::make_file_link(IMemAlloc *alloc, const char *file_path, int offset,
                                                               int size, const char *name)
{
  const size_t path_len = strlen(file_path) + 1;
  VirtualRomFsSingleFile *f = make_single(alloc, path_len + (name ? strlen(name) + 1 : 0));
  char *texts = (char *)(f + 1);
  memcpy(texts, file_path, path_len);
  put_name(f, texts + path_len, name);
  // A lookup takes a null data pointer for a miss: offset 0 is kept as -1, which readers read from 0.
  f->entry.ptr = (const char *)intptr_t(offset ? offset : -1);
  f->entry.count = uint32_t(size);
  f->hdrSz = uint32_t(texts - ((char *)f + FS_OFFS));
  f->backedMark = 0;
  f->contentDigests = (const uint8_t *)uintptr_t(1);
  return f;
}

VirtualRomFsSingleFile *VirtualRomFsSingleFile::make_mem_data(IMemAlloc *alloc, void *data, int size, const char *name,
                                                              bool copy)
{
  const size_t name_len = name ? strlen(name) + 1 : 0;
  VirtualRomFsSingleFile *f = make_single(alloc, name_len + (copy ? size_t(size) : 0));
  char *bytes = put_name(f, (char *)(f + 1), name);
  if (copy) memcpy(bytes, data, size_t(size));
  f->entry.ptr = copy ? bytes : (const char *)data;
  f->entry.count = uint32_t(size);
  f->contentDigests = nullptr;
  return f;
}

void VirtualRomFsSingleFile::release()
{
  if (ownerAlloc) ownerAlloc->free(this);
}
