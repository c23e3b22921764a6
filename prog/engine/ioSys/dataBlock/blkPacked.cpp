// The compressed BLK forms: form 2 (zstd of form 1) and forms 3, 4 and 5 against an image's shared name map.
#include "blkPacked.h"

#include "blkBinFormat.h"

#include <ioSys/kor_chainedMemIo.h>
#include <ioSys/kor_dataBlockUtils.h>
#include <ioSys/kor_fileIo.h>
#include <ioSys/kor_memIo.h>
#include <ioSys/kor_zstdIo.h>
#include <util/kor_string.h>

#include <stdio.h>

// Packs a block's binary dump with zstd and unpacks it again, either self-contained or against
// names shared through an image. Form 2 carries the length of its frame in front, filled in after
// compression, so a reader can bound the frame and step past it. The shared-name writer chooses
// form 4 or 5 by whether a dictionary is given, and plain form 3 for a small dump that compression
// would enlarge. The readers hand the bytes, unpacked where needed, to loadFromBinDump.
static constexpr int PACK_LEVEL = 18;
// The header has 24 bits for the frame length, so 16777215 bytes is the most that fits.
static constexpr int64_t MAX_FORM2_FRAME = 1 << 24;
static constexpr int SMALL_DUMP = 128;

void dblk::pack_to_stream(const DataBlock &blk, IGenSave &cwr, int chunkSize)
{
  MemorySaveCB mem(chunkSize);
  blk.saveToStream(mem);
  int64_t plainSize = mem.tell();
  int p = cwr.tell();
  static const uint8_t zeros[4] = {};
  // Reserves the header, since the frame length is known only after compression. The target stream
  // must therefore be able to seek back.
  cwr.write(zeros, 4);
  MemoryLoadCB src(mem.takeMem(), true);
  int64_t packed = zstd_stream_compress_data(cwr, src, plainSize, PACK_LEVEL, 0);
  int e = cwr.tell();
  if (packed < 0) throw IGenSave::SaveException("zstd compression failed", e);
  if (int64_t(e) - p - 4 >= MAX_FORM2_FRAME) throw IGenSave::SaveException("packed BLK frame exceeds 16 MiB", e);
  // The form byte is lowest and the length lies above it: a frame of 1000 bytes (0x3E8) gives
  // 0x3E802, stored as 02 E8 03 00.
  uint32_t header = (uint32_t(e - p - 4) << 8) | 2;
  uint8_t le[4] = {uint8_t(header), uint8_t(header >> 8), uint8_t(header >> 16), uint8_t(header >> 24)};
  cwr.seekto(p);
  cwr.write(le, 4);
  // Returns to the end, so that the caller's next write follows the frame instead of overwriting
  // it.
  cwr.seekto(e);
}

// False if the file cannot be opened, if packing throws a SaveException or if closing fails.
bool dblk::pack_to_binary_file(const DataBlock &blk, const char *fileName, int chunkSize)
{
  FullFileSaveCB cwr(fileName);
  if (!cwr.fileHandle) return false;
  try
  {
    pack_to_stream(blk, cwr, chunkSize);
    return cwr.close();
  }
  catch (const IGenSave::SaveException &)
  {
    return false;
  }
}

static int64_t compress_dump(IGenSave &cwr, IGenLoad &dump, int size, int level, const ZSTD_CDict_s *cdict)
{
  return cdict ? zstd_stream_compress_data_with_dict(cwr, dump, size, level, cdict, 0)
               : zstd_stream_compress_data(cwr, dump, size, level, 0);
}

void dblk::pack_shared_nm_dump_to_stream(IGenSave &cwr, IGenLoad &dump, int size, int level, const ZSTD_CDict_s *cdict)
{
  const uint8_t packedForm = cdict ? 5 : 4;
  if (size >= SMALL_DUMP)
  {
    cwr.write(&packedForm, 1);
    if (compress_dump(cwr, dump, size, level, cdict) < 0) throw IGenSave::SaveException("zstd compression failed", 0);
    return;
  }
  // A small dump is compressed into memory first to compare sizes: 100 bytes that grow to 110 are
  // stored plain as form 3, while equal sizes stay packed. The start is kept because compressing
  // consumes the dump, which must be rewound for the plain copy.
  int start = dump.tell();
  MemorySaveCB packed(256);
  if (compress_dump(packed, dump, size, level, cdict) < 0) throw IGenSave::SaveException("zstd compression failed", 0);
  int packedSize = packed.tell();
  if (size < packedSize)
  {
    static const uint8_t plainForm = 3;
    cwr.write(&plainForm, 1);
    dump.seekto(start);
    copy_stream_to_stream(dump, cwr, size);
    return;
  }
  cwr.write(&packedForm, 1);
  MemoryLoadCB in(packed.takeMem(), true);
  copy_stream_to_stream(in, cwr, packedSize);
}

void dblk::pack_shared_nm_dump_to_stream(IGenSave &cwr, IGenLoad &dump, int size, const ZSTD_CDict_s *cdict)
{
  pack_shared_nm_dump_to_stream(cwr, dump, size, PACK_LEVEL, cdict);
}

bool DataBlock::saveBinDumpWithSharedNamemap(IGenSave &cwr, const DBNameMap *sharedNames, bool pack,
                                             const ZSTD_CDict_s *cdict) const
{
  // The dump is built in memory first, so its size is known and a failed dump leaves cwr
  // untouched.
  MemorySaveCB mem(128 << 10);
  if (!saveDumpToBinStream(mem, sharedNames)) return false;
  int size = mem.tell();
  MemoryLoadCB dump(mem.takeMem(), true);
  if (pack)
  {
    dblk::pack_shared_nm_dump_to_stream(cwr, dump, size, PACK_LEVEL, cdict);
    return true;
  }
  static const uint8_t plainForm = 3;
  cwr.write(&plainForm, 1);
  copy_stream_to_stream(dump, cwr, size);
  return true;
}

bool DataBlock::loadBinDumpWithSharedNamemap(IGenLoad &crd, const DBNameMap *sharedNames, const ZSTD_DDict_s *ddict)
{
  uint8_t form = 0;
  crd.read(&form, 1);
  // Form 1 is loaded without the shared map, and form 2 is not accepted here.
  if (form == 1) return loadFromBinDump(crd, nullptr);
  if (form == 3) return loadFromBinDump(crd, sharedNames);
  if (form != 4 && form != 5) return false;

  // The frame has no stored length in these forms, so all that is left of the stream is taken as
  // the frame.
  int64_t rest = crd.getTargetDataSize() - crd.tell();
  if (rest <= 0 || rest > INT32_MAX) return false;
  ZstdLoadCB zcrd(crd, int(rest), form == 5 ? ddict : nullptr, true);
  bool ok = loadFromBinDump(zcrd, sharedNames);
  zcrd.ceaseReading();
  zcrd.close();
  return ok;
}

// Expects the form byte to have been read already; the three bytes here are the length that
// pack_to_stream put above it.
bool blk_load_packed_form(DataBlock &blk, IGenLoad &crd)
{
  uint8_t sz[3];
  crd.read(sz, 3);
  int packedSize = int(sz[0] | (sz[1] << 8) | (sz[2] << 16));
  if (packedSize == 0) return false;
  // A negative rest skips this check.
  if (int64_t rest = blkbin::stream_rest(crd); rest >= 0 && packedSize > rest) return false;
  ZstdLoadCB zcrd(crd, packedSize, nullptr, true);
  uint8_t inner = 0;
  zcrd.read(&inner, 1);
  // The frame must hold a form-1 stream; another packed form inside it is refused.
  if (inner != 1) return false;
  bool ok = blk.loadFromBinDump(zcrd, nullptr);
  // Skips what the dump left of the frame, so that the input stands right behind it.
  zcrd.ceaseReading();
  zcrd.close();
  return ok;
}

namespace
{
// Gives back the references a vromfs load took, however it ends.
struct SharedRefs
{
  DBNameMap *names = nullptr;
  ZSTD_DDict_s *ddict = nullptr;
  ~SharedRefs()
  {
    if (ddict) dblk::release_vromfs_blk_ddict(ddict);
    if (names) dblk::release_vromfs_shared_name_map(names);
  }
};
} // namespace

bool blk_load_vromfs_form(DataBlock &blk, IGenLoad &crd, int form, std::string &err)
{
  const VirtualRomFsData *image = crd.getTargetVromFs();
  const char *msg = nullptr;
  if (!dblk::check_shared_name_map_valid(image, &msg))
  {
    err = msg;
    return false;
  }
  kor::Span<const char> rom = crd.getTargetRomData();
  int pos = crd.tell();
  if (!rom.data() || pos < 0 || size_t(pos) > rom.size())
  {
    char buf[128];
    snprintf(buf, sizeof(buf), "bad ROM data for file: rom=(%p,%d) crd.tell()=%d)", (const void *)rom.data(),
             int(rom.size()), pos);
    err = buf;
    return false;
  }
  // Declared before the zstd reader, so it is destroyed after it and the dictionary outlives its
  // use.
  SharedRefs refs;
  refs.names = dblk::get_vromfs_shared_name_map(image);
  if (!refs.names)
  {
    err = "failed to load shared namemap for binary format (\\3, \\4, \\5)";
    return false;
  }
  if (form == 5 && !(refs.ddict = dblk::get_vromfs_blk_ddict(image)))
  {
    err = "missing BLK dictionary for binary format (\\5)";
    return false;
  }
  if (form == 3) return blk.loadFromBinDump(crd, refs.names);
  // Unpacks straight from the image's memory, from pos to the end of the ROM data, so crd itself
  // does not advance, unlike for form 3.
  ZstdLoadFromMemCB zcrd(kor::Span<const char>(rom.data() + pos, rom.size() - size_t(pos)), refs.ddict, true);
  return blk.loadFromBinDump(zcrd, refs.names);
}
