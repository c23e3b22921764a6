// The binary BLK reader: turns a dump into one allocation holding the storage and the image used in place.
#include "blkBinFormat.h"
#include "blkShared.h"

#include <debug/kor_log.h>
#include <ioSys/kor_dataBlockUtils.h>

#include <memory>
#include <string.h>

namespace
{
struct StorageDeleter
{
  void operator()(DataBlockShared *s) const { DataBlockShared::destroy(s); }
};
using StoragePtr = std::unique_ptr<DataBlockShared, StorageDeleter>;

constexpr uint64_t MAX_IMAGE_SIZE = 0x7FFFFFFF;

// Every value word of the parameter records must point inside the data area or the name space.
bool params_fit(const DataBlock::Param *params, uint32_t count, const char *area, uint32_t areaSize, uint32_t nameCount)
{
  for (uint32_t i = 0; i < count; i++)
  {
    const DataBlock::Param &p = params[i];
    if (p.type == DataBlock::TYPE_NONE || p.type >= DataBlock::TYPE_COUNT || p.nameId >= nameCount) return false;
    if (p.type == DataBlock::TYPE_STRING)
    {
      if (p.v & 0x80000000u)
      {
        if ((p.v & 0x7FFFFFFFu) >= nameCount) return false;
      }
      else if (p.v >= areaSize || !memchr(area + p.v, 0, areaSize - p.v))
        return false;
      continue;
    }
    int size = dblk::get_type_size(p.type);
    if (size > 4 && uint64_t(p.v) + uint64_t(size) > areaSize) return false;
  }
  return true;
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
  uint32_t blocks = blkbin::read_varint(crd);
  uint32_t params = blkbin::read_varint(crd);
  uint32_t areaSize = blkbin::read_varint(crd);
  if (blocks == 0) return fail("no root block");

  uint64_t paramsAt = (uint64_t(areaSize) + 3) & ~uint64_t(3);
  uint64_t paramsEnd = paramsAt + uint64_t(params) * sizeof(Param);
  uint64_t blocksAt = (paramsEnd + 7) & ~uint64_t(7);
  uint64_t imageSize = blocksAt + uint64_t(blocks) * sizeof(DataBlock);
  if (imageSize > MAX_IMAGE_SIZE) return fail("sizes too large");

  // Data area and parameter records are collected first, so that memory follows the bytes the stream really holds.
  kor::Vector<char> head(tmpmem);
  if (!blkbin::read_growing(crd, head, areaSize)) return fail("data area beyond the end of the stream");
  head.resize(size_t(paramsAt), '\0');
  if (!blkbin::read_growing(crd, head, paramsEnd - paramsAt))
    return fail("parameter records beyond the end of the stream");

  uint32_t nameCount = uint32_t(names.nameCount()) + (sharedNames ? uint32_t(sharedNames->nameCount()) : 0);
  if (!params_fit((const Param *)(head.data() + paramsAt), params, head.data(), areaSize, nameCount))
    return fail("parameter record out of range");

  // Children are consecutive records after their parent, numbered breadth first, each record claimed once.
  struct Record
  {
    uint32_t nameId, firstChild;
    uint16_t paramCount, childCount;
  };
  kor::Vector<Record> records(tmpmem);
  uint32_t nextChild = 1;
  uint64_t paramOfs = paramsAt;
  for (uint32_t i = 0; i < blocks; i++)
  {
    Record r;
    r.nameId = blkbin::read_varint(crd);
    r.paramCount = blkbin::read_varint16(crd);
    r.childCount = blkbin::read_varint16(crd);
    r.firstChild = r.childCount ? blkbin::read_varint(crd) : 0;
    if (r.nameId > nameCount) return fail("block name out of range");
    if (r.childCount &&
        (r.firstChild != nextChild || r.firstChild <= i || uint64_t(r.firstChild) + r.childCount > blocks))
      return fail("child index out of range");
    if (paramOfs + uint64_t(r.paramCount) * sizeof(Param) > paramsEnd) return fail("parameter count out of range");
    records.push_back(r);
    nextChild += r.childCount;
    paramOfs += uint64_t(r.paramCount) * sizeof(Param);
  }
  if (nextChild != blocks) return fail("blocks outside the tree");
  if (paramOfs != paramsEnd) return fail("parameters outside the blocks");

  StoragePtr storage(DataBlockShared::create(size_t(imageSize)));
  char *image = storage->getImage();
  if (!head.empty()) memcpy(image, head.data(), head.size());
  memset(image + paramsEnd, 0, size_t(blocksAt - paramsEnd));
  paramOfs = paramsAt;
  for (uint32_t i = 0; i < blocks; i++)
  {
    const Record &r = records[i];
    new (image + blocksAt + uint64_t(i) * sizeof(DataBlock))
        DataBlock(storage.get(), int(r.nameId) - 1, r.paramCount, r.childCount, r.firstChild, uint32_t(paramOfs));
    paramOfs += uint64_t(r.paramCount) * sizeof(Param);
  }

  for (int id = 0; id < names.nameCount(); id++)
  {
    unsigned len = 0;
    const char *name = names.getName(id, &len);
    storage->nameMap.addNameId(name, len);
  }
  storage->roDataBlocks = blocks;
  storage->blocksStartsAt = uint32_t(blocksAt);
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
