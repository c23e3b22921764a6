// Image dumps: relocation, the file and memory loaders, the dissectors, and the digest and version readers.
#include <ioSys/kor_vromfsLoad.h>

#include "vromfsFormat.h"

#include <debug/kor_assert.h>
#include <debug/kor_log.h>
#include <hash/kor_md5.h>
#include <ioSys/kor_zstdIo.h>
#include <memory/kor_memBase.h>
#include <osApiWrappers/kor_files.h>

#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

using namespace vromfs_format;

namespace vromfs_format
{
// These masks are format framing shared with the dump writer, not protection: they stay for compatibility only.
static const uint8_t ZSTD_HEAD_MASK[16] = {0x5A, 0x3C, 0x96, 0xE1, 0x0F, 0x7B, 0x2D, 0xC4,
                                           0x81, 0x6E, 0xB3, 0x47, 0xD9, 0x12, 0xA5, 0x38};
static const uint8_t ZSTD_TAIL_MASK[16] = {0xC3, 0x29, 0x74, 0xBE, 0x1D, 0x8A, 0x56, 0xF0,
                                           0x3B, 0xE7, 0x62, 0x9D, 0x04, 0xCF, 0x18, 0xA6};

// XOR undoes itself, so the same call scrambles and unscrambles, and two calls restore the data.
// Bodies under 16 bytes stay as they are, 16 to 31 bytes get the head mask only, and from 32 bytes
// on the two masked ranges cannot overlap.
void scramble_zstd_body(char *data, uint32_t size)
{
  if (size >= 16)
    for (int i = 0; i < 16; i++) data[i] ^= char(ZSTD_HEAD_MASK[i]);
  if (size >= 32)
  {
    // The tail is placed from the size rounded down to a multiple of 4. For 50 bytes that is 48,
    // so bytes 32 to 47 are masked and the last two are left alone.
    char *tail = data + (size & ~3u) - 16;
    for (int i = 0; i < 16; i++) tail[i] ^= char(ZSTD_TAIL_MASK[i]);
  }
}

// The directory ends behind the data table, or behind the head when there are no entries, and is
// cut to the body. With a table at 80 and 2 entries it is 80 + 32 = 112 bytes. Reads up to offset
// 24, so the body must be known to hold at least that much.
uint64_t directory_size(const char *body, uint64_t body_size)
{
  uint64_t head = rd32(body) == 48 ? 48 : 32;
  uint64_t count = rd32(body + 20);
  uint64_t end = count ? rd32(body + 16) + 16 * count : 0;
  uint64_t size = end > head ? end : head;
  return size < body_size ? size : body_size;
}

// The gate before `patch_fs`, which checks nothing itself. `names_limit` bounds the name table and
// its texts, while `body_size` bounds the data table and the contents; they differ when only the
// directory will be copied, as in `make_non_intrusive_vromfs`.
bool check_directory(const char *body, uint64_t body_size, uint64_t names_limit)
{
  if (body_size < 32) return false;
  // The 32-bit fields are widened so that the sums below cannot wrap: 0xFFFFFFF0 + 0x20 would come
  // out as 0x10 in 32 bits and pass the limits.
  uint64_t names_ofs = rd32(body), names_cnt = rd32(body + 4);
  uint64_t data_ofs = rd32(body + 16), data_cnt = rd32(body + 20);
  // Equal counts also mean that a body with names has data entries, so the pack branch of
  // `patch_fs` is not taken for a body that passed here.
  if (data_cnt != names_cnt) return false;
  if (names_ofs >= 48 && body_size < 48) return false;
  if (names_cnt)
  {
    // Relocation writes pointers over both tables: neither may reach into the head or into the other table.
    uint64_t head = names_ofs >= 48 ? 48 : 32;
    if (names_ofs < head || data_ofs < head) return false;
    // Two half-open ranges overlap when each starts before the other ends. Two names at 48 end at
    // 64, so a data table at 64 passes and one at 56 fails.
    if (names_ofs < data_ofs + 16 * data_cnt && data_ofs < names_ofs + 8 * names_cnt) return false;
    // The multiple of 8 matters because each 8-byte slot is overwritten in place with a pointer.
    if (names_ofs % 8 || names_ofs + 8 * names_cnt > names_limit) return false;
    for (uint64_t i = 0; i < names_cnt; i++)
    {
      uint32_t text = rd32(body + names_ofs + 8 * i);
      // The top bit marks an entry without a text; `patch_fs` turns it into a null name, so there
      // is no offset to check.
      if (text & 0x80000000u) continue;
      // The terminator must come before the limit as well, so that reading the name as a C string
      // stops inside the image.
      if (text >= names_limit || !memchr(body + text, 0, names_limit - text)) return false;
    }
    if (data_ofs % 8 || data_ofs + 16 * data_cnt > body_size) return false;
    for (uint64_t i = 0; i < data_cnt; i++)
    {
      const char *e = body + data_ofs + 16 * i;
      uint64_t ofs = rd32(e), size = rd32(e + 4);
      // An empty file may carry any offset, since `patch_fs` does not use it.
      if (size && ofs + size > body_size) return false;
    }
  }
  if (names_ofs == 48)
  {
    // Zero means no digest table; otherwise it needs 20 bytes for each name.
    // `dissect_vromfs_dump_body` builds its digest span relying on this.
    uint64_t digests = rd32(body + 40);
    if (digests && digests + 20 * names_cnt > body_size) return false;
  }
  return true;
}
} // namespace vromfs_format

// Turns the offsets of both tables into pointers in place. Call it once, on a body that passed
// `check_directory`: a second pass would take pointers for offsets. Names point into the image
// itself; contents point into `data_base` when it is given, and that buffer must then outlive
// `fs`.
void patch_fs(VirtualRomFsData *fs, void *data_base)
{
  char *base = (char *)fs + VirtualRomFsData::FS_OFFS;
  uint32_t names_ofs = rd32(base), names_cnt = rd32(base + 4);
  uint32_t data_ofs = rd32(base + 16), data_cnt = rd32(base + 20);

  fs->fileNames.ptr = nullptr;
  fs->fileNames.count = names_cnt;
  if (names_cnt)
  {
    const char **names = (const char **)(base + names_ofs);
    for (uint32_t i = 0; i < names_cnt; i++)
    {
      // The offset is read from the same slot that the next line overwrites, so the read has to
      // come first.
      uint32_t text = rd32(&names[i]);
      names[i] = (text & 0x80000000u) ? nullptr : base + text;
    }
    fs->fileNames.ptr = names;
  }

  fs->fileData.ptr = nullptr;
  fs->fileData.count = data_cnt;
  uint32_t entries = data_cnt ? data_cnt : names_cnt;
  if (!entries) return;
  auto *data = (RomTab<const char> *)(base + data_ofs);
  const char *from = data_base ? (const char *)data_base : base;
  for (uint32_t i = 0; i < entries; i++)
  {
    // Offset and size share the 8 bytes that the pointer is about to cover, so both are fetched
    // before the entry is written. An empty file in a dump with data gets address 1 and count 0:
    // not null, yet with nothing to read behind it.
    uint32_t ofs = rd32(&data[i]), size = rd32((const char *)&data[i] + 4);
    if (!data_cnt)
      data[i].ptr = size ? (const char *)uintptr_t(ofs) : nullptr; // pack offsets stay plain numbers
    else
      data[i].ptr = size ? from + ofs : (const char *)uintptr_t(1);
    data[i].count = size;
    data[i]._resv = 0;
  }
  fs->fileData.ptr = data;
}

// Gives a value to the head fields that the directory does not supply, as the memory comes
// straight from an allocator. Callers then put in flags and version from the extension header,
// `patch_fs` fills the two tables, and the attribute step comes last.
static void init_head(VirtualRomFsData *fs, int64_t mtime)
{
  fs->attrData = nullptr;
  fs->attrVersion = 0;
  fs->mtime = mtime;
  fs->version = 0;
  fs->flags = 0;
  fs->firstPriority = 1;
  fs->_pad = 0;
}

// An image loaded whole is never a pack: the body's digest-table field must not read as a pack marker.
static void clear_pack_marker(char *body, uint64_t body_size)
{
  // Offset 40 exists as a head field only when the names start at 48 or later. Run this after
  // `check_directory`, which still needs the digest offset kept there.
  if (body_size >= 48 && rd32(body) >= 48) memset(body + 40, 0, 8);
}

// The attribute block at `attr_ofs` of a loaded body; false for a malformed one.
static bool take_attributes(VirtualRomFsData *fs, int64_t attr_ofs, uint64_t body_size)
{
  if (attr_ofs < 0) return false;
  // Zero stands for a dump without attributes, which is fine; a negative offset was refused above.
  if (attr_ofs == 0) return true;
  if (int64_t(body_size) - attr_ofs < 1) return false;
  const uint8_t *block = (const uint8_t *)fs + VirtualRomFsData::FS_OFFS + attr_ofs;
  // A block of another version is ignored, and the load succeeds without attributes.
  if (block[0] != 1) return true;
  // One version byte and one byte per file: 10 files need 11 bytes. The count comes from
  // `fileNames`, so `patch_fs` must have run before.
  if (uint64_t(attr_ofs) + fs->fileNames.count + 1 > body_size) return false;
  fs->attrData = block + 1;
  fs->attrVersion = 1;
  return true;
}

static void md5_feed(md5_ctx &ctx, kor::Span<const char> s)
{
  const unsigned char *p = (const unsigned char *)s.data();
  for (size_t left = s.size(); left;)
  {
    // `md5_append` takes an int length, so large spans go in pieces of at most 1 GiB: 2.5 GiB is
    // fed as 1, 1 and 0.5. An empty span makes no call, so its null pointer is never passed on.
    int n = left > (1u << 30) ? (1 << 30) : int(left);
    md5_append(&ctx, p, n);
    p += n;
    left -= size_t(n);
  }
}

// Hashes the parts in the order given as if they were one run of bytes, so the parts of a file
// load must be listed in file order to match the MD5 of the dump.
static void log_loaded(const char *name, std::initializer_list<kor::Span<const char>> parts)
{
  md5_ctx ctx;
  md5_init(&ctx);
  for (kor::Span<const char> s : parts) md5_feed(ctx, s);
  unsigned char d[16];
  md5_finish(&ctx, d);
  logdbg("loaded vromfs dump <%s> MD5=%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X", name, d[0],
         d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
}

// Whether a packed body (unscrambled already for zstd) can unpack to `fullSz` bytes at all: the zstd frames'
// bound, or zlib's largest ratio. Checked before the image is allocated, so a header cannot ask for more memory
// than its body could fill.
static bool packed_body_fits(const VirtualRomFsDataHdr &hdr, const char *src)
{
  constexpr uint64_t ZLIB_MAX_RATIO = 1032;
  // A zlib body of 1000 bytes may claim up to 1000 * 1032 + 64 = 1032064 bytes. The product is
  // formed in 64 bits so that a large packed size cannot wrap.
  if (!hdr.zstdPacked()) return hdr.fullSz <= uint64_t(hdr.packedSize()) * ZLIB_MAX_RATIO + 64;
  unsigned long long bound = ZSTD_decompressBound(src, hdr.packedSize());
  return bound != ZSTD_CONTENTSIZE_ERROR && hdr.fullSz <= bound;
}

// Unpacks a packed body into `dst` of exactly `fullSz` bytes; `src` is unscrambled already for zstd. A damaged or
// short body is a failed load, logged, not an assertion: it comes from a file.
static bool unpack_body(const VirtualRomFsDataHdr *hdr, const char *src, char *dst)
{
  if (hdr->zstdPacked())
  {
    // The result is either a size or an error code in the same type, so it is tested for an error
    // before it is compared with the expected size.
    size_t sz = zstd_decompress(dst, hdr->fullSz, src, hdr->packedSize());
    return !ZSTD_isError(sz) && sz == hdr->fullSz;
  }
  // Goes in as the room in `dst` and comes back as the number of bytes written, so zlib cannot
  // write past `fullSz`.
  uLongf sz = hdr->fullSz;
  int err = uncompress((Bytef *)dst, &sz, (const Bytef *)src, hdr->packedSize());
  if (err != Z_OK)
  {
    logerr("vromfs dump: zlib body of %u bytes does not unpack (error %d)", hdr->packedSize(), err);
    return false;
  }
  // zlib is content with a stream that ends early; the rest of the image would then be memory that
  // nothing has filled.
  if (sz != hdr->fullSz)
  {
    logerr("vromfs dump: zlib body unpacks to %u bytes, the header says %u", unsigned(sz), hdr->fullSz);
    return false;
  }
  return true;
}

namespace
{
// What a file load holds until it returns, and what it has read so far; everything still held is released on the
// way out. Each step reads on from where the one before stopped; false for a dump that fails it.
struct DumpLoad
{
  // Owns `image` and `packed`, while `ext` comes from `midmem`; the destructor has to return each
  // block to the allocator it came from.
  IMemAlloc *alloc;
  file_ptr_t fp = nullptr;
  char *image = nullptr;
  char *packed = nullptr;
  char *ext = nullptr;

  VirtualRomFsDataHdr hdr;
  uint64_t left = 0; // bytes of the file after what the headers took
  uint32_t extSize = 0;
  uint16_t extFlags = 0;
  uint32_t extVersion = 0;
  int64_t attrOfs = 0;
  // Meaningful only while `hasDigest` is set; `digestSpan` gives an empty span otherwise.
  char digest[16];
  bool hasDigest = false;
  char signature[1024];
  int sigLen = 0;

  explicit DumpLoad(IMemAlloc *alloc) : alloc(alloc) {}
  ~DumpLoad()
  {
    if (fp) kf_close(fp);
    if (packed) alloc->free(packed);
    if (ext) midmem->free(ext);
    if (image) alloc->free(image);
  }
  // Sizes above INT32_MAX are refused before the cast to int could change them, and a short read
  // counts as a failure.
  bool read(void *dst, uint64_t size) { return size <= INT32_MAX && kf_read(fp, dst, int(size)) == int(size); }

  char *body() const { return image + VirtualRomFsData::FS_OFFS; }
  // Holds the bytes of the dump only between `readBody` and `patch_fs`, which writes pointers into
  // them.
  kor::Span<const char> plain() const { return kor::Span<const char>(body(), hdr.fullSz); }
  kor::Span<const char> stored() const
  {
    // Without packing there is no separate copy, so the stored form is the body in the image.
    return hdr.packedSize() ? kor::Span<const char>(packed, hdr.packedSize()) : plain();
  }
  kor::Span<const char> headerSpan() const { return kor::Span<const char>((const char *)&hdr, sizeof(hdr)); }
  kor::Span<const char> extSpan() const { return kor::Span<const char>(ext, extSize); }
  kor::Span<const char> digestSpan() const
  {
    return kor::Span<const char>(hasDigest ? digest : nullptr, hasDigest ? sizeof(digest) : 0);
  }
  kor::Span<const char> signatureSpan() const { return kor::Span<const char>(signature, size_t(sigLen)); }

  // The header with a known magic and target, and the extension header of the extended form. Sizes are held to
  // what the file holds before anything is allocated for them.
  bool readHeaders()
  {
    if (!read(&hdr, sizeof(hdr)) || !known_magic(hdr.label) || !known_target(hdr.target)) return false;
    const int64_t fileLen = kf_length(fp);
    if (fileLen < 0) return false;
    // Cannot go below zero for a file whose header has just been read in full.
    left = uint64_t(fileLen) - sizeof(hdr);
    if (hdr.label != MAGIC_EXT) return true;
    VirtualRomFsExtHdr eh;
    // The size counts the extension header itself, and `left` is still measured from its start, so
    // the two can be compared directly. Only `size - sizeof(eh)` more bytes are read afterwards.
    if (!read(&eh, sizeof(eh)) || eh.size < sizeof(eh) || eh.size > left) return false;
    extSize = eh.size;
    left -= extSize;
    ext = (char *)midmem->tryAlloc(extSize < 16 ? 16 : extSize);
    if (!ext) return false;
    memcpy(ext, &eh, sizeof(eh));
    if (!read(ext + sizeof(eh), extSize - sizeof(eh))) return false;
    extFlags = eh.flags;
    extVersion = eh.version;
    if (eh.flags & VirtualRomFsExtHdr::FLAG_ATTRIBUTES)
    {
      // The attribute offset takes bytes 8 to 11, which a shorter extension header does not have.
      if (extSize < 12) return false;
      // Read as signed, so a value with the top bit set becomes negative and is refused later by
      // `take_attributes`.
      attrOfs = int32_t(rd32(ext + 8));
    }
    return true;
  }

  // The body, unpacked into a new image whose head carries `mtime`; a packed body also stays as stored (the zstd
  // scramble undone only while it unpacks). A packed body that cannot unpack to the full size fails before the image
  // is allocated.
  bool readBody(int64_t mtime)
  {
    const uint32_t packedSz = hdr.packedSize();
    if ((packedSz ? packedSz : hdr.fullSz) > left) return false;
    if (packedSz)
    {
      packed = (char *)alloc->tryAlloc(packedSz);
      if (!packed || !read(packed, packedSz)) return false;
      // Must come before the size check, which walks the zstd frames and needs their real headers.
      if (hdr.zstdPacked()) scramble_zstd_body(packed, packedSz);
      if (!packed_body_fits(hdr, packed)) return false;
    }
    // The sum is made in 64 bits: a full size near 4 GiB would otherwise wrap to a tiny
    // allocation.
    image = (char *)alloc->tryAlloc(uint64_t(hdr.fullSz) + VirtualRomFsData::FS_OFFS);
    if (!image) return false;
    auto *fs = (VirtualRomFsData *)image;
    init_head(fs, mtime);
    fs->flags = extFlags;
    fs->version = extVersion;
    if (!packedSz) return read(body(), hdr.fullSz);
    bool ok = unpack_body(&hdr, packed, body());
    // Puts the mask back, whether or not unpacking worked, so that `stored()` shows the signature
    // check and the logged MD5 the same bytes as the file.
    if (hdr.zstdPacked()) scramble_zstd_body(packed, packedSz);
    return ok;
  }

  // The digest, when the file has one, and the signature after it, up to its size; a cut digest is a cut file.
  bool readTrailer()
  {
    // No bytes at all means that the file ends with the body and has no digest; 1 to 15 bytes fail
    // the load.
    int digestGot = kf_read(fp, digest, sizeof(digest));
    if (digestGot != 0 && digestGot != int(sizeof(digest))) return false;
    hasDigest = digestGot == int(sizeof(digest));
    sigLen = hasDigest ? kf_read(fp, signature, sizeof(signature)) : 0;
    if (sigLen < 0) sigLen = 0;
    return true;
  }

  // Whether the dump may be used: a signature, when there is one and a checker, must verify (and the digest is not
  // needed); a dump without one needs the checker's leave (without a checker, its digest or allow_unchecked); a
  // digest that is relied on must be the MD5 of the plain body.
  bool trusted(VromfsSignatureChecker *checker, const kor::Span<const uint8_t> *extra, bool allowUnchecked) const
  {
    bool checkDigest = false;
    if (hasDigest && sigLen > 0)
    {
      // A signature without a checker cannot be verified, so the digest has to match instead,
      // whatever `allowUnchecked` says.
      if (!checker)
        checkDigest = true;
      else
      {
        VromfsDumpSections sec;
        sec.header = headerSpan();
        sec.headerExt = extSpan();
        // With signed contents the signature covers the unpacked body, so the sections are
        // presented as not packed; otherwise it covers the body as stored.
        sec.body = hdr.signedContents() ? plain() : stored();
        sec.packed = hdr.signedContents() ? false : hdr.packedSize() != 0;
        sec.md5 = digestSpan();
        sec.signature = signatureSpan();
        if (!check_vromfs_dump_signature(*checker, sec, extra)) return false;
      }
    }
    else if (hasDigest)
    {
      if (checker && !checker->allowAbsentSignature()) return false;
      checkDigest = true;
    }
    else if (checker ? !checker->allowAbsentSignature() : !allowUnchecked)
      return false;
    // Reached without a digest check in two cases: the signature verified, or there is no digest
    // and the checker or `allowUnchecked` gave leave.
    if (!checkDigest) return true;
    md5_ctx ctx;
    md5_init(&ctx);
    md5_feed(ctx, plain());
    unsigned char d[16];
    md5_finish(&ctx, d);
    return memcmp(d, digest, sizeof(d)) == 0;
  }
};
} // namespace

VirtualRomFsData *load_vromfs_dump(const char *name, IMemAlloc *alloc, VromfsSignatureCheckerFactory factory,
                                   const kor::Span<const uint8_t> *extra, int open_flags, bool allow_unchecked)
{
  logdbg("%s <%s>", "load_vromfs_dump", name);
  std::unique_ptr<VromfsSignatureChecker> checker = factory ? factory() : nullptr;
  // From here on each early return releases the file and the buffers through the destructor.
  DumpLoad ld(alloc);
  ld.fp = kf_open(name, open_flags | KF_READ);
  if (!ld.fp) return nullptr;
  FileStat st;
  const int64_t mtime = kf_fstat(ld.fp, &st) == 0 ? st.mtime : -1;
  // The order is that of the file, as each step reads on from the position the last one left, and
  // `||` stops at the first failure.
  if (!ld.readHeaders() || !ld.readBody(mtime) || !ld.readTrailer()) return nullptr;
  // This and the log line below hash the body, which for an unpacked dump is the image itself.
  // Both must stay ahead of `clear_pack_marker` and `patch_fs`, which change it.
  if (!ld.trusted(checker.get(), extra, allow_unchecked)) return nullptr;
  log_loaded(name, {ld.headerSpan(), ld.extSpan(), ld.stored(), ld.digestSpan(), ld.signatureSpan()});

  auto *fs = (VirtualRomFsData *)ld.image;
  char *body = ld.body();
  if (!check_directory(body, ld.hdr.fullSz, ld.hdr.fullSz)) return nullptr;
  clear_pack_marker(body, ld.hdr.fullSz);
  patch_fs(fs, nullptr);
  if (!take_attributes(fs, ld.attrOfs, ld.hdr.fullSz)) return nullptr;
  // Hands the image to the caller; left set, it would be freed by the destructor on return.
  ld.image = nullptr;
  return fs;
}

// Builds the image from a dump in memory, which is neither changed nor pointed into afterwards, so
// it may go once this returns. What follows the body enters only the logged MD5, and with no file
// behind it the modification time is -1.
VirtualRomFsData *load_vromfs_dump_from_mem(kor::Span<const char> dump, IMemAlloc *alloc)
{
  if (dump.size() < sizeof(VirtualRomFsDataHdr)) return nullptr;
  VirtualRomFsDataHdr hdr;
  memcpy(&hdr, dump.data(), sizeof(hdr));
  if (!known_magic(hdr.label) || !known_target(hdr.target)) return nullptr;

  uint64_t body_ofs = sizeof(hdr);
  int64_t attr_ofs = 0;
  VirtualRomFsExtHdr eh = {0, 0, 0};
  if (hdr.label == MAGIC_EXT)
  {
    if (dump.size() < body_ofs + sizeof(eh)) return nullptr;
    memcpy(&eh, dump.data() + body_ofs, sizeof(eh));
    // The size includes the extension header's own fixed part, so adding it to `body_ofs` leads
    // straight to the body.
    if (eh.size < sizeof(eh) || body_ofs + eh.size > dump.size()) return nullptr;
    if (eh.flags & VirtualRomFsExtHdr::FLAG_ATTRIBUTES)
    {
      if (eh.size < 12) return nullptr;
      attr_ofs = int32_t(rd32(dump.data() + body_ofs + 8));
    }
    body_ofs += eh.size;
  }
  uint32_t packed_sz = hdr.packedSize();
  if (body_ofs + (packed_sz ? packed_sz : hdr.fullSz) > dump.size()) return nullptr;

  const char *src = dump.data() + body_ofs;
  char *copy = nullptr; // the unscrambled zstd body
  // Only zstd needs the copy, because unscrambling edits in place and the dump is const; a zlib
  // body is unpacked straight from the dump.
  if (packed_sz && hdr.zstdPacked())
  {
    copy = (char *)midmem->tryAlloc(packed_sz < 16 ? 16 : packed_sz);
    if (!copy) return nullptr;
    memcpy(copy, src, packed_sz);
    scramble_zstd_body(copy, packed_sz);
    src = copy;
  }
  char *image = packed_sz && !packed_body_fits(hdr, src)
                    ? nullptr
                    : (char *)alloc->tryAlloc(uint64_t(hdr.fullSz) + VirtualRomFsData::FS_OFFS);
  // Null for a body that cannot fill its full size and for a failed allocation alike, so the copy
  // is released in one place.
  if (!image)
  {
    if (copy) midmem->free(copy);
    return nullptr;
  }
  auto *fs = (VirtualRomFsData *)image;
  init_head(fs, -1);
  fs->flags = eh.flags;
  fs->version = eh.version;
  char *body = image + VirtualRomFsData::FS_OFFS;
  log_loaded("mem://", {dump});

  bool ok = true;
  if (!packed_sz)
    memcpy(body, src, hdr.fullSz);
  else
    ok = unpack_body(&hdr, src, body);
  if (copy) midmem->free(copy);

  // The same order as in the file load: directory check, pack marker, pointers, then attributes,
  // which need the file count.
  ok = ok && check_directory(body, hdr.fullSz, hdr.fullSz);
  if (ok)
  {
    clear_pack_marker(body, hdr.fullSz);
    patch_fs(fs, nullptr);
    ok = take_attributes(fs, attr_ofs, hdr.fullSz);
  }
  if (ok) return fs;
  alloc->free(image);
  return nullptr;
}

VirtualRomFsData *load_crypted_vromfs_dump(const char *, IMemAlloc *)
{
  return nullptr;
}

// Cuts a dump into spans that point into it, so it must outlive `out`. Nothing is unpacked or
// verified. The 16 digest bytes are required here, while the file loader also takes a dump that
// ends with its body. On failure `out` stays empty.
bool dissect_vromfs_dump(kor::Span<const char> dump, VromfsDumpSections &out)
{
  out = VromfsDumpSections();
  if (dump.size() < sizeof(VirtualRomFsDataHdr)) return false;
  VirtualRomFsDataHdr hdr;
  memcpy(&hdr, dump.data(), sizeof(hdr));
  if (!known_magic(hdr.label)) return false;

  uint64_t pos = sizeof(hdr);
  kor::Span<const char> header(dump.data(), pos), header_ext;
  if (hdr.label == MAGIC_EXT)
  {
    if (dump.size() < 24) return false;
    uint16_t ext_size = rd16(dump.data() + pos);
    if (ext_size < 8 || pos + ext_size > dump.size()) return false;
    header_ext = kor::Span<const char>(dump.data() + pos, ext_size);
    pos += ext_size;
  }
  uint64_t body_size = hdr.packedSize() ? hdr.packedSize() : hdr.fullSz;
  if (pos + body_size + 16 > dump.size()) return false;
  kor::Span<const char> body(dump.data() + pos, body_size);
  kor::Span<const char> md5(dump.data() + pos + body_size, 16);
  pos += body_size + 16;
  kor::Span<const char> signature;
  // For signed contents, all that follows the digest is the signature, and it may not be missing.
  // For other dumps, trailing bytes are accepted but not reported.
  if (hdr.signedContents())
  {
    if (pos == dump.size()) return false;
    signature = kor::Span<const char>(dump.data() + pos, dump.size() - pos);
  }

  out.header = header;
  out.headerExt = header_ext;
  out.body = body;
  out.md5 = md5;
  out.signature = signature;
  out.packed = hdr.packedSize() != 0;
  return true;
}

// Works on a plain body only, since the directory offsets refer to the unpacked bytes. The
// resulting spans point into `s.body`.
bool dissect_vromfs_dump_body(const VromfsDumpSections &s, VromfsDumpBodySections &out)
{
  out = VromfsDumpBodySections();
  if (s.packed) return false;
  if (!KOR_VERIFY(s.header.size() >= sizeof(VirtualRomFsDataHdr))) return false;

  int64_t attr_ofs = 0;
  if (rd32(s.header.data()) == MAGIC_EXT)
  {
    if (!KOR_VERIFY(s.headerExt.size() >= sizeof(VirtualRomFsExtHdr))) return false;
    if (rd16(s.headerExt.data() + 2) & VirtualRomFsExtHdr::FLAG_ATTRIBUTES)
    {
      if (s.headerExt.size() < 12) return false;
      attr_ofs = int32_t(rd32(s.headerExt.data() + 8));
      // With the flag set the offset must be positive, because 0 serves below as the sign that
      // there are no attributes.
      if (attr_ofs < 1) return false;
    }
  }

  const char *body = s.body.data();
  uint64_t size = s.body.size();
  if (size < 32 || !check_directory(body, size, size)) return false;
  uint64_t count = rd32(body + 4);
  uint64_t data_ofs = rd32(body + 16);
  uint64_t data_end = data_ofs + 16 * count;

  kor::Span<const char> digests, data_area;
  if (rd32(body) == 48)
  {
    uint64_t digests_ofs = rd32(body + 40);
    if (digests_ofs) digests = kor::Span<const char>(body + digests_ofs, 20 * count);
  }
  if (count)
  {
    // The contents are taken as one run from the start of the first entry to the end of the last.
    // With the first at 256 and the last at 1000 with 24 bytes, the area is 768 bytes long. The
    // entries between are not checked for order here.
    const char *first = body + data_ofs, *last = body + data_end - 16;
    uint64_t first_ofs = rd32(first), first_size = rd32(first + 4);
    // The first file marks the start of the area, so it cannot be empty, and it must lie behind
    // the data table.
    if (first_size == 0 || first_ofs < data_end || first_ofs >= size) return false;
    uint64_t hdr_sz = rd32(body) == 48 ? rd32(body + 32) : 0;
    // When the head states its size, the contents must start at that size rounded up to 16: 100
    // gives 112, and 112 stays 112.
    if (hdr_sz && first_ofs != ((hdr_sz + 15) & ~uint64_t(15))) return false;
    uint64_t last_end = uint64_t(rd32(last)) + rd32(last + 4);
    if (last_end > size || last_end < first_ofs) return false;
    data_area = kor::Span<const char>(body + first_ofs, last_end - first_ofs);
  }
  kor::Span<const char> attributes;
  if (attr_ofs)
  {
    if (uint64_t(attr_ofs) + count + 1 > size) return false;
    attributes = kor::Span<const char>(body + attr_ofs, count + 1);
  }

  out.directory = kor::Span<const char>(body, directory_size(body, size));
  out.digests = digests;
  out.attributes = attributes;
  out.dataArea = data_area;
  out.count = int32_t(count);
  return true;
}

// Missing attributes or another version leave `a` as it was and still count as success. On version
// 1, `attrData` points into the span, which has to outlive `a`.
bool init_vromfs_file_attr(VirtualRomFsFileAttributes &a, const VromfsDumpBodySections &b)
{
  if (b.attributes.empty() || uint8_t(b.attributes[0]) != 1) return true;
  if (b.attributes.size() < size_t(b.count) + 1) return false;
  a.attrData = (const uint8_t *)b.attributes.data() + 1;
  a.attrVersion = 1;
  return true;
}

// Copies just the directory into a new image; contents and attributes stay in the buffer behind
// `s.body`, which must outlive the result. `b` must have been cut from the same `s`. The caller
// owns the image and frees it through `alloc`.
VirtualRomFsData *make_non_intrusive_vromfs(const VromfsDumpSections &s, const VromfsDumpBodySections &b,
                                            IMemAlloc *alloc, unsigned *out_hdr_size)
{
  uint64_t dir_size = b.directory.size();
  // Checked again with the directory size as the limit for names: the full body was the limit
  // before, but a name text behind the directory would not be in the copy.
  if (!check_directory(s.body.data(), s.body.size(), dir_size)) return nullptr;
  if (out_hdr_size) *out_hdr_size = unsigned(s.header.size() + s.headerExt.size() + dir_size);

  char *image = (char *)alloc->tryAlloc(dir_size + VirtualRomFsData::FS_OFFS);
  if (!image) return nullptr;
  auto *fs = (VirtualRomFsData *)image;
  init_head(fs, -1);
  if (s.headerExt.size() >= sizeof(VirtualRomFsExtHdr))
  {
    fs->flags = rd16(s.headerExt.data() + 2);
    fs->version = rd32(s.headerExt.data() + 4);
  }
  char *body = image + VirtualRomFsData::FS_OFFS;
  memcpy(body, b.directory.data(), dir_size);
  clear_pack_marker(body, dir_size);
  // The cast only suits the parameter type: `patch_fs` computes addresses from this base and
  // writes nothing through it.
  patch_fs(fs, const_cast<char *>(s.body.data()));
  if (!init_vromfs_file_attr(*fs, b))
  {
    alloc->free(image);
    return nullptr;
  }
  return fs;
}

VirtualRomFsData *make_non_intrusive_vromfs(kor::Span<const char> dump, IMemAlloc *alloc, unsigned *out_hdr_size,
                                            int *out_md5_ofs, int *out_signature_ofs)
{
  VromfsDumpSections s;
  VromfsDumpBodySections b;
  if (!dissect_vromfs_dump(dump, s) || s.packed || !dissect_vromfs_dump_body(s, b)) return nullptr;
  VirtualRomFsData *fs = make_non_intrusive_vromfs(s, b, alloc, out_hdr_size);
  if (!fs) return nullptr;

  // The spans point into `dump`, so the pointer difference is the offset from its start.
  size_t md5Offset = size_t(s.md5.data() - dump.data());
  KOR_ASSERT(md5Offset > 0 && md5Offset < dump.size());
  if (out_md5_ofs) *out_md5_ofs = int(md5Offset);
  // Stays -1 when the dump has no signature.
  if (out_signature_ofs) *out_signature_ofs = -1;
  if (!s.signature.empty())
  {
    size_t signatureOffset = size_t(s.signature.data() - dump.data());
    KOR_ASSERT(signatureOffset > 0 && signatureOffset < dump.size());
    if (out_signature_ofs) *out_signature_ofs = int(signatureOffset);
  }
  return fs;
}

// Opens a dump file and reads its header; null unless the header is complete with known magic and target.
static file_ptr_t open_dump(const char *name, VirtualRomFsDataHdr &hdr)
{
  file_ptr_t fp = kf_open(name, KF_READ);
  if (!fp) return nullptr;
  // On success the file stands right behind the header, where both callers read on, and closing it
  // becomes their task.
  if (kf_read(fp, &hdr, sizeof(hdr)) == int(sizeof(hdr)) && known_magic(hdr.label) && known_target(hdr.target))
    return fp;
  kf_close(fp);
  return nullptr;
}

// Skips to the digest and reads it without hashing the body, so it tells what the file states, not
// whether it matches.
bool get_vromfs_dump_digest(const char *name, unsigned char digest[16])
{
  VirtualRomFsDataHdr hdr;
  file_ptr_t fp = open_dump(name, hdr);
  if (!fp) return false;
  bool ok = true;
  if (hdr.label == MAGIC_EXT)
  {
    VirtualRomFsExtHdr eh;
    // The seek passes over the rest of the extension header: a size of 12 leaves 4 bytes to skip
    // after the fixed 8.
    ok = kf_read(fp, &eh, sizeof(eh)) == int(sizeof(eh)) && eh.size >= sizeof(eh) &&
         kf_seek_rel(fp, eh.size - int(sizeof(eh))) == 0;
  }
  ok = ok && kf_seek_rel(fp, hdr.packedSize() ? hdr.packedSize() : hdr.fullSz) == 0;
  // Getting all 16 bytes is what shows that the file is long enough; `digest` is meaningful only
  // when this returns true.
  ok = ok && kf_read(fp, digest, 16) == 16;
  kf_close(fp);
  return ok;
}

// Only the extended form carries a version. A result of 0 can mean a failed open, a dump without
// the extension header, or a stored version of 0.
uint32_t get_vromfs_dump_version(const char *name)
{
  VirtualRomFsDataHdr hdr;
  file_ptr_t fp = open_dump(name, hdr);
  if (!fp) return 0;
  VirtualRomFsExtHdr eh;
  bool ok = hdr.label == MAGIC_EXT && kf_read(fp, &eh, sizeof(eh)) == int(sizeof(eh)) && eh.size >= sizeof(eh);
  kf_close(fp);
  return ok ? eh.version : 0;
}
