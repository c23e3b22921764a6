// Read-only image dumps ("VRFs"/"VRFx"): their records, the loaders, the dissectors and the signature check.
#pragma once

#include <generic/kor_span.h>
#include <generic/kor_vector.h>
#include <ioSys/kor_genIo.h>
#include <osApiWrappers/kor_vromfs.h>

#include <cstdint>
#include <memory>

class IMemAlloc;
struct ZSTD_DDict_s;
typedef struct ZSTD_DDict_s ZSTD_DDict;

// The first 16 bytes of a dump.
struct VirtualRomFsDataHdr
{
  uint32_t label; // "VRFs" or "VRFx"
  uint32_t target;
  uint32_t fullSz;
  uint32_t packedSz; // bits 0-25 packed size, bit 30 zstd, bit 31 signed

  static constexpr uint32_t PACKED_SIZE_MASK = 0x03FFFFFFu;
  static constexpr uint32_t ZSTD_BIT = 1u << 30;
  static constexpr uint32_t SIGNED_BIT = 1u << 31;

  uint32_t packedSize() const { return packedSz & PACKED_SIZE_MASK; }
  bool zstdPacked() const { return packedSz & ZSTD_BIT; }
  bool signedContents() const { return packedSz & SIGNED_BIT; }
};

// Follows the header in a "VRFx" dump.
struct VirtualRomFsExtHdr
{
  uint16_t size;
  uint16_t flags;
  uint32_t version;

  static constexpr uint16_t FLAG_CONTENT_SIGNED = 1;
  static constexpr uint16_t FLAG_ATTRIBUTES = 2;
};

static_assert(sizeof(VirtualRomFsDataHdr) == 16 && sizeof(VirtualRomFsExtHdr) == 8);

struct VromfsDumpSections
{
  kor::Span<const char> header, headerExt, body, md5, signature;
  bool packed = false;
};

struct VromfsDumpBodySections
{
  kor::Span<const char> directory, digests, attributes, dataArea;
  int32_t count = 0;
};

enum EVirtualRomFsFileAttributes
{
  FILE_ATTR_PLAIN = 0,
  FILE_ATTR_BLK = 1,
  FILE_ATTR_NAMEMAP = 2,
};

// Fed the signed bytes of a dump piece by piece, then asked whether its signature matches them.
class VromfsSignatureChecker
{
public:
  virtual ~VromfsSignatureChecker() {}
  // False refuses the piece, which fails the check.
  virtual bool append(const void *data, int size) = 0;
  virtual bool checkSignature(const void *signature, int size) = 0;
  virtual bool allowAbsentSignature() const { return false; }
};

typedef std::unique_ptr<VromfsSignatureChecker> (*VromfsSignatureCheckerFactory)();

// An output stream that feeds a signature checker; once the checker refuses, further writes are dropped.
class CheckerAdapter : public IGenSave
{
public:
  explicit CheckerAdapter(VromfsSignatureChecker &c) : checker(c) {}

  void write(const void *ptr, int size) override;
  const char *getTargetName() override { return "Vromfs signature checker"; }
  int tell() override;
  void seekto(int) override;
  void seektoend(int) override;
  void beginBlock() override;
  void endBlock(unsigned) override;
  int getBlockLevel() override;
  void flush() override;

  VromfsSignatureChecker &checker;
  bool failed = false;
};

// Loads a dump file whole into one allocation from `alloc`. A dump that carries neither a digest nor a signature
// is refused unless `allow_unchecked` is set, since nothing would vouch for its contents.
VirtualRomFsData *load_vromfs_dump(const char *name, IMemAlloc *alloc, VromfsSignatureCheckerFactory factory = nullptr,
                                   const kor::Span<const uint8_t> *extra = nullptr, int open_flags = 0,
                                   bool allow_unchecked = false);
// Makes an image from dump bytes in memory; nothing is checked but the dump's structure.
VirtualRomFsData *load_vromfs_dump_from_mem(kor::Span<const char> dump, IMemAlloc *alloc);
// Enciphered dumps are not supported: always null.
VirtualRomFsData *load_crypted_vromfs_dump(const char *name, IMemAlloc *alloc);

bool dissect_vromfs_dump(kor::Span<const char> dump, VromfsDumpSections &out);
bool dissect_vromfs_dump_body(const VromfsDumpSections &s, VromfsDumpBodySections &out);

// An image over a plain dump in memory that copies only the directory; the dump must outlive it unchanged.
VirtualRomFsData *make_non_intrusive_vromfs(kor::Span<const char> dump, IMemAlloc *alloc, unsigned *out_hdr_size,
                                            int *out_md5_ofs, int *out_signature_ofs);
VirtualRomFsData *make_non_intrusive_vromfs(const VromfsDumpSections &s, const VromfsDumpBodySections &b,
                                            IMemAlloc *alloc, unsigned *out_hdr_size);

bool init_vromfs_file_attr(VirtualRomFsFileAttributes &a, const VromfsDumpBodySections &b);
// Relocates the two tables of a freshly copied directory; file data are taken from `data_base` when given.
void patch_fs(VirtualRomFsData *fs, void *data_base);

// An image of a plain dump file that keeps only its directory and the file's real path; entries are read from the
// file when opened. Null for any failure, including a directory or entry that lies outside the body or the file.
// Freed only by close_vromfs_pack with the same allocator, after it was unmounted.
VirtualRomFsPack *open_vromfs_pack(const char *name, IMemAlloc *alloc, int open_flags = 0);
// Frees a pack, and a backed pack's backing chain and base pack; anything that is not a pack is left alone.
void close_vromfs_pack(VirtualRomFsPack *pack, IMemAlloc *alloc);

// An image of exactly one file in one allocation: a range of a real file (then a one-entry pack) or bytes in memory.
struct VirtualRomFsSingleFile : VirtualRomFsPack
{
  void *_resv;
  // Where release() gives the image back.
  IMemAlloc *ownerAlloc;
  RomTab<const char> entry;
  // The only slot of the name table; null without a name.
  const char *entryName;

  // The `size` bytes at `offset` in the real file `file_path`; the name is lowered and normalised. Never null.
  static VirtualRomFsSingleFile *make_file_link(IMemAlloc *alloc, const char *file_path, int offset, int size,
                                                const char *name = nullptr);
  // `size` bytes in memory: copied into the image with `copy`, else the caller's bytes, which must outlive it.
  static VirtualRomFsSingleFile *make_mem_data(IMemAlloc *alloc, void *data, int size, const char *name, bool copy);
  // Gives the whole image, texts and copied bytes included, back to `ownerAlloc` in one free.
  void release();
};

bool get_vromfs_dump_digest(const char *name, unsigned char digest[16]);
uint32_t get_vromfs_dump_version(const char *name);

bool check_vromfs_dump_signature(VromfsSignatureChecker &checker, const VromfsDumpSections &s,
                                 const kor::Span<const uint8_t> *extra);
// The canonical form of one entry: 0 success, 1 kind 3, 2 a dictionary-packed block without `dict`, 3 a short name
// map.
int get_vromfs_entry_plain_representation(EVirtualRomFsFileAttributes kind, kor::Span<const char> data,
                                          ZSTD_DDict *dict, IGenSave &out, kor::Vector<char> *buf);
EVirtualRomFsFileAttributes guess_vromfs_file_type(const char *name, const kor::Span<const char> &data);
