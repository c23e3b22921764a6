// The binary BLK reader: turns a dump into one allocation holding the storage and the image used in place.
#include "blkBinFormat.h"
#include "blkShared.h"

#include <debug/kor_log.h>
#include <ioSys/kor_dataBlockUtils.h>

#include <algorithm>
#include <memory>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif
#include <string.h>

namespace
{
struct StorageDeleter
{
  void operator()(DataBlockShared *s) const { DataBlockShared::destroy(s); }
};
using StoragePtr = std::unique_ptr<DataBlockShared, StorageDeleter>;

constexpr uint64_t MAX_IMAGE_SIZE = 0x7FFFFFFF;
// Largest image made before its bytes arrive from a stream of unknown size.
constexpr uint64_t EAGER_IMAGE_SIZE = 16 << 20;

// How a value word is checked, by type code: it stays in the record, names a name, points to a text, points to a
// payload, or the code is no value type. A string whose bit 31 is set is moved from TEXT to NAME_REF.
enum : uint8_t
{
  IN_WORD,
  NAME_REF,
  TEXT,
  PAYLOAD,
  BAD_TYPE,
};
constexpr uint8_t value_class(int type)
{
  switch (type)
  {
  case DataBlock::TYPE_STRING:
    return TEXT;
  case DataBlock::TYPE_INT:
  case DataBlock::TYPE_REAL:
  case DataBlock::TYPE_BOOL:
  case DataBlock::TYPE_R3OZEZOD:
    return IN_WORD;
  case DataBlock::TYPE_NONE:
    return BAD_TYPE;
  default:
    return type < DataBlock::TYPE_COUNT ? PAYLOAD : BAD_TYPE;
  }
}
constexpr uint8_t TYPE_SIZES[DataBlock::TYPE_COUNT] = {0, 4, 4, 4, 8, 12, 16, 8, 12, 1, 4, 48, 8, 16};
// By type code clamped to 14: the class and the payload size (0 unless a payload).
struct TypeTables
{
  uint8_t cls[16];
  uint8_t payload[16];
  constexpr TypeTables() : cls(), payload()
  {
    for (int t = 0; t < 16; t++)
    {
      cls[t] = value_class(t);
      payload[t] = cls[t] == PAYLOAD ? TYPE_SIZES[t] : 0;
    }
  }
};
constexpr TypeTables TYPES;

// A record fits when its name id is at most nameMax and x = (value word & mask[class]), as a signed 32-bit number,
// lies in 0 .. hi[class] - payload size. Every limit is below 2^31: the image and the name space are smaller.
struct ParamLimits
{
  int32_t nameMax;
  int32_t hi[8];
  int32_t mask[8];

  ParamLimits(const char *area, uint32_t areaSize, uint32_t nameCount)
  {
    // A text offset has a zero byte at or after it inside the area exactly when it is not beyond the area's last.
    const char *lastZero = areaSize ? (const char *)memrchr(area, 0, areaSize) : nullptr;
    const int32_t textEnd = lastZero ? int32_t(lastZero - area) + 1 : 0;
    nameMax = int32_t(std::min(nameCount, DataBlock::NO_PARAM_NAME_ID)) - 1; // the last id stands for no name
    const int32_t his[8] = {INT32_MAX, nameMax, textEnd - 1, int32_t(areaSize), -1, -1, -1, -1};
    const int32_t masks[8] = {0, 0x7FFFFFFF, -1, -1, 0, 0, 0, 0};
    memcpy(hi, his, sizeof(hi));
    memcpy(mask, masks, sizeof(mask));
  }
};

// Records i .. count-1 one by one; nonzero when one does not fit.
uint32_t params_bad_scalar(const char *rec, uint32_t i, uint32_t count, const ParamLimits &lim)
{
  uint32_t bad = 0;
  for (; i < count; i++)
  {
    uint32_t head, v;
    memcpy(&head, rec + i * 8, 4);
    memcpy(&v, rec + i * 8 + 4, 4);
    const uint32_t type = (head >> 24) < 14 ? head >> 24 : 14;
    uint32_t cls = TYPES.cls[type];
    cls -= (cls == TEXT) & (v >> 31);
    const int32_t x = int32_t(v & uint32_t(lim.mask[cls]));
    const int32_t hi = lim.hi[cls] - TYPES.payload[type];
    const int32_t name = int32_t(head & 0xFFFFFFu);
    bad |= uint32_t(x < 0) | uint32_t(x > hi) |
           uint32_t(name > lim.nameMax && uint32_t(name) != DataBlock::NO_PARAM_NAME_ID);
  }
  return bad;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same eight records at a time; returns how many it checked (a multiple of 8) and sets *bad.
__attribute__((target("avx2"))) uint32_t params_bad_avx2(const char *rec, uint32_t count, const ParamLimits &lim,
                                                         uint32_t *bad)
{
  const __m256i typeMax = _mm256_set1_epi32(14), lowByte = _mm256_set1_epi32(int(0x80808000u));
  const __m256i clsTab = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)TYPES.cls));
  const __m256i sizeTab = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)TYPES.payload));
  const __m256i hiTab = _mm256_loadu_si256((const __m256i *)lim.hi),
                maskTab = _mm256_loadu_si256((const __m256i *)lim.mask);
  const __m256i nameMax = _mm256_set1_epi32(lim.nameMax), nameBits = _mm256_set1_epi32(0xFFFFFF);
  const __m256i text = _mm256_set1_epi32(TEXT), zero = _mm256_setzero_si256();
  __m256i acc = zero;
  uint32_t i = 0;
  for (; i + 8 <= count; i += 8)
  {
    const __m256 a = _mm256_loadu_ps((const float *)(rec + i * 8));
    const __m256 b = _mm256_loadu_ps((const float *)(rec + i * 8 + 32));
    const __m256i head = _mm256_castps_si256(_mm256_shuffle_ps(a, b, 0x88)); // the records' first words
    const __m256i v = _mm256_castps_si256(_mm256_shuffle_ps(a, b, 0xDD));    // and their value words, paired
    const __m256i type = _mm256_or_si256(_mm256_min_epu32(_mm256_srli_epi32(head, 24), typeMax), lowByte);
    __m256i cls = _mm256_shuffle_epi8(clsTab, type);
    const __m256i size = _mm256_shuffle_epi8(sizeTab, type);
    cls = _mm256_add_epi32(cls, _mm256_and_si256(_mm256_cmpeq_epi32(cls, text), _mm256_srai_epi32(v, 31)));
    const __m256i x = _mm256_and_si256(v, _mm256_permutevar8x32_epi32(maskTab, cls));
    const __m256i hi = _mm256_sub_epi32(_mm256_permutevar8x32_epi32(hiTab, cls), size);
    acc = _mm256_or_si256(acc, _mm256_or_si256(_mm256_cmpgt_epi32(zero, x), _mm256_cmpgt_epi32(x, hi)));
    const __m256i name = _mm256_and_si256(head, nameBits);
    acc = _mm256_or_si256(acc,
                          _mm256_andnot_si256(_mm256_cmpeq_epi32(name, nameBits), _mm256_cmpgt_epi32(name, nameMax)));
  }
  *bad = !_mm256_testz_si256(acc, acc);
  return i;
}
#endif

// Nonzero when a parameter record's name id or value word points outside the name space or the data area.
uint32_t params_bad(const char *rec, uint32_t count, const ParamLimits &lim)
{
  uint32_t done = 0, bad = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  if (__builtin_cpu_supports("avx2")) done = params_bad_avx2(rec, count, lim, &bad);
#endif
  return bad | params_bad_scalar(rec, done, count, lim);
}

// Where the parts of a dump's image lie: the data area from 0, the parameter records from the next multiple of 4,
// the block records from the next multiple of 8 after them.
struct DumpLayout
{
  uint32_t blocks, params, areaSize;
  uint64_t paramsAt, paramsEnd, blocksAt, imageSize;

  DumpLayout(uint32_t blocks, uint32_t params, uint32_t areaSize) : blocks(blocks), params(params), areaSize(areaSize)
  {
    paramsAt = (uint64_t(areaSize) + 3) & ~uint64_t(3);
    paramsEnd = paramsAt + uint64_t(params) * sizeof(DataBlock::Param);
    blocksAt = (paramsEnd + 7) & ~uint64_t(7);
    imageSize = blocksAt + uint64_t(blocks) * sizeof(DataBlock);
  }
  // The fewest bytes of input that can hold the dump: every block record takes at least 3.
  uint64_t leastInput() const
  {
    return uint64_t(areaSize) + uint64_t(params) * sizeof(DataBlock::Param) + uint64_t(blocks) * 3;
  }
};

// Reads the data area and the parameter records into the image, or, without one (null), into `head`, which then
// grows only by the bytes that really arrived. The records are checked piece by piece as they arrive, while each
// piece is still in the cache. The reason of a rejection, or null.
const char *read_area_and_params(IGenLoad &crd, const DumpLayout &dump, uint32_t nameCount, char *image,
                                 kor::Vector<char> &head)
{
  char *area = image;
  if (image)
    crd.read(area, int(dump.areaSize));
  else
  {
    if (!blkbin::read_growing(crd, head, dump.areaSize)) return "data area beyond the end of the stream";
    head.resize_noinit(size_t(dump.paramsAt));
    area = head.data();
  }
  if (dump.paramsAt > dump.areaSize) memset(area + dump.areaSize, 0, size_t(dump.paramsAt - dump.areaSize));

  const ParamLimits limits(area, dump.areaSize, nameCount);
  constexpr uint32_t PARAMS_PIECE = 4096;
  uint32_t badParams = 0;
  for (uint32_t at = 0; at < dump.params; at += PARAMS_PIECE)
  {
    const uint32_t n = dump.params - at < PARAMS_PIECE ? dump.params - at : PARAMS_PIECE;
    const uint32_t bytes = n * sizeof(DataBlock::Param);
    char *piece;
    if (image)
    {
      piece = area + dump.paramsAt + uint64_t(at) * sizeof(DataBlock::Param);
      crd.read(piece, int(bytes));
    }
    else
    {
      if (!blkbin::read_growing(crd, head, bytes)) return "parameter records beyond the end of the stream";
      piece = head.data() + head.size() - bytes;
    }
    badParams |= params_bad(piece, n, limits);
  }
  return badParams ? "parameter record out of range" : nullptr;
}

// One block record as the dump holds it, with the image offset of its parameter records.
struct BlockRecord
{
  uint32_t nameId, firstChild, ofs;
  uint16_t paramCount, childCount;
};

// Reads the block records in order and hands each to `take(i, record)`. Children are consecutive records after their
// parent, numbered breadth first, each record claimed once; the depth grows by one each time the records pass the
// last child of the level before. Every record takes at least 3 bytes, which bounds how far ahead the window may
// read. The reason of a rejection, or null.
template <class Take>
const char *read_block_records(IGenLoad &crd, const DumpLayout &dump, uint32_t nameCount, Take &&take)
{
  blkbin::VarintWindow win(crd);
  uint32_t nextChild = 1, depth = 1, levelEnd = 0;
  uint64_t paramOfs = dump.paramsAt;
  for (uint32_t i = 0; i < dump.blocks; i++)
  {
    if (i > levelEnd)
    {
      if (++depth > DataBlock::maxBlockDepth) return "blocks nested too deep";
      levelEnd = nextChild - 1;
    }
    BlockRecord r;
    win.setAhead(uint64_t(dump.blocks - 1 - i) * 3);
    if (win.available() >= blkbin::VarintWindow::MAX_RECORD)
    {
      const uint8_t *p = win.cursor();
      r.nameId = blkbin::decode_varint<5>(p);
      r.paramCount = uint16_t(blkbin::decode_varint<3>(p));
      r.childCount = uint16_t(blkbin::decode_varint<3>(p));
      r.firstChild = r.childCount ? blkbin::decode_varint<5>(p) : 0;
      win.consume(p);
    }
    else
    {
      r.nameId = win.varint<5>();
      r.paramCount = uint16_t(win.varint<3>());
      r.childCount = uint16_t(win.varint<3>());
      r.firstChild = r.childCount ? win.varint<5>() : 0;
    }
    if (r.nameId > nameCount) return "block name out of range";
    if (r.childCount &&
        (r.firstChild != nextChild || r.firstChild <= i || uint64_t(r.firstChild) + r.childCount > dump.blocks))
      return "child index out of range";
    const uint64_t paramBytes = uint64_t(r.paramCount) * sizeof(DataBlock::Param);
    if (paramOfs + paramBytes > dump.paramsEnd) return "parameter count out of range";
    r.ofs = uint32_t(paramOfs);
    take(i, r);
    nextChild += r.childCount;
    paramOfs += paramBytes;
  }
  if (nextChild != dump.blocks) return "blocks outside the tree";
  if (paramOfs != dump.paramsEnd) return "parameters outside the blocks";
  return nullptr;
}

} // namespace

bool DataBlock::loadFromBinDump(IGenLoad &crd, const DBNameMap *sharedNames)
{
  uint32_t keptFlags = shared ? shared->blkFlags : 0;
  auto fail = [&](const char *why)
  {
    logerr("BLK binary dump rejected: %s", why);
    if (shared) shared->blkFlags &= ~DataBlockShared::VALID;
    return false;
  };

  DBNameMap names;
  if (!dblk::read_names(crd, names, nullptr)) return fail("bad name table");
  const uint32_t blocks = blkbin::read_varint(crd);
  const uint32_t params = blkbin::read_varint(crd);
  const uint32_t areaSize = blkbin::read_varint(crd);
  if (blocks == 0) return fail("no root block");
  const DumpLayout dump(blocks, params, areaSize);
  if (dump.imageSize > MAX_IMAGE_SIZE) return fail("sizes too large");

  // When the stream's size is known, sizes it cannot hold fail at once and the image is made before reading;
  // otherwise only a small image is made up front, and a larger one waits until the data area and the parameter
  // records have arrived, so that memory follows the bytes the stream really holds.
  const int64_t rest = blkbin::stream_rest(crd);
  if (rest >= 0 && dump.leastInput() > uint64_t(rest)) return fail("sizes beyond the end of the stream");
  StoragePtr storage;
  if (rest >= 0 || dump.imageSize <= EAGER_IMAGE_SIZE) storage.reset(DataBlockShared::create(size_t(dump.imageSize)));
  kor::Vector<char> head(tmpmem);
  const uint32_t nameCount = uint32_t(names.nameCount()) + (sharedNames ? uint32_t(sharedNames->nameCount()) : 0);
  if (const char *why = read_area_and_params(crd, dump, nameCount, storage ? storage->getImage() : nullptr, head))
    return fail(why);

  // With the image made, records are built in place as they are read; otherwise they wait for it.
  kor::Vector<BlockRecord> records(tmpmem);
  DataBlock *blockRecords = storage ? reinterpret_cast<DataBlock *>(storage->getImage() + dump.blocksAt) : nullptr;
  auto place = [&](DataBlock *at, const BlockRecord &r)
  { new (at) DataBlock(storage.get(), int(r.nameId) - 1, r.paramCount, r.childCount, r.firstChild, r.ofs); };
  const char *why = read_block_records(crd, dump, nameCount,
                                       [&](uint32_t i, const BlockRecord &r)
                                       {
                                         if (blockRecords)
                                           place(blockRecords + i, r);
                                         else
                                           records.push_back(r);
                                       });
  if (why) return fail(why);
  if (!storage)
  {
    storage.reset(DataBlockShared::create(size_t(dump.imageSize)));
    if (!head.empty()) memcpy(storage->getImage(), head.data(), head.size());
    blockRecords = reinterpret_cast<DataBlock *>(storage->getImage() + dump.blocksAt);
    for (uint32_t i = 0; i < blocks; i++) place(blockRecords + i, records[i]);
  }
  memset(storage->getImage() + dump.paramsEnd, 0, size_t(dump.blocksAt - dump.paramsEnd));

  storage->nameMap.swap(names); // the names just read, without copying them
  storage->roDataBlocks = blocks;
  storage->blocksStartsAt = uint32_t(dump.blocksAt);
  storage->blkFlags = keptFlags;
  if (sharedNames)
  {
    storage->roNameMap = sharedNames;
    sharedNames->refCount.fetch_add(1, std::memory_order_acq_rel);
  }
  DataBlockShared *s = storage.release();
  attachImage(s, *s->imageBlock(0));
  return true;
}
