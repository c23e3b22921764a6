// Copying blocks across trees by name text, copy and move, shrinking, comparing, and switching a block's storage.
#include "blkShared.h"

#include <debug/kor_assert.h>
#include <ioSys/kor_dataBlockUtils.h>

#include <utility>

static bool same_text(const char *a, const char *b)
{
  return a && b ? strcmp(a, b) == 0 : a == b;
}

void DataBlock::addParamsTo(DataBlock &dst) const
{
  if (!paramsCount) return;
  if (!dst.isOwned()) dst.convertToOwned();
  uint32_t count = paramsCount; // dst may be this block
  for (uint32_t i = 0; i < count; i++)
  {
    const Param &p = param(i);
    int type = int(p.type);
    const char *name = getName(paramNameId(p));
    int nameId = name ? dst.addNameId(name) : int(NO_PARAM_NAME_ID);
    // Strings and names live in pages that never move; a payload may, once dst's buffer grows.
    char bytes[sizeof(TMatrix)];
    const void *value = bytes;
    if (type == TYPE_STRING)
    {
      const char *text = paramString(p);
      value = text ? text : "";
    }
    else
      memcpy(bytes, getParamData(p), dblk::get_type_size(type));
    dst.checkTypeConflict(nameId, type);
    dst.insertParamRaw(dst.paramsCount, nameId, type, value);
  }
}

void DataBlock::appendParamsFrom(const DataBlock *src)
{
  if (src) src->addParamsTo(*this);
}

// Appends deep copies of src's parameters and children.
void DataBlock::copyContentFrom(const DataBlock &src)
{
  uint32_t children = src.blockCount(); // counted first, so that a block copied into itself ends
  src.addParamsTo(*this);
  for (uint32_t i = 0; i < children; i++)
    if (const DataBlock *child = src.getBlock(i)) addNewBlock(child, nullptr);
}

DataBlock *DataBlock::addNewBlock(const DataBlock *src, const char *name)
{
  if (!src) return nullptr;
  uint32_t children = src->blockCount();
  DataBlock *copy = addNewBlock(name ? name : src->getBlockName());
  if (!copy) return nullptr;
  src->addParamsTo(*copy);
  for (uint32_t i = 0; i < children; i++)
    if (const DataBlock *child = src->getBlock(i)) copy->addNewBlock(child, nullptr);
  return copy;
}

void DataBlock::setFrom(const DataBlock *src, const char *srcFilename)
{
  if (src == this) return;
  if (!KOR_VERIFY(this != &emptyBlock)) return;
  if (src && src->shared == shared)
  {
    // src may lie below this block, which clearing destroys: copy it out of the tree first.
    DataBlock copy(*src);
    return setFrom(&copy, srcFilename);
  }
  clearData();
  if (!src) return;
  if (srcFilename)
  {
    KOR_ASSERT(topMost() && "setFrom() may set src filename only to root BLK");
    shared->setSrcFilename(srcFilename);
  }
  copyContentFrom(*src);
}

DataBlock::DataBlock(const DataBlock &src) : DataBlock(midmem)
{
  if (const char *name = src.getBlockName()) nameIdAndFlags |= uint32_t(addNameId(name) + 1) & NAME_ID_MASK;
  setFrom(&src, nullptr);
}

DataBlock::DataBlock(DataBlock &&src)
    : shared(src.shared), nameIdAndFlags(src.nameIdAndFlags), paramsCount(src.paramsCount),
      blocksCount(src.blocksCount), firstBlockId(src.firstBlockId), ofs(src.ofs), data(src.data)
{
  if (src.topMost())
  {
    src.shared = nullptr;
    src.nameIdAndFlags = 0;
    src.paramsCount = src.blocksCount = 0;
    src.firstBlockId = src.ofs = 0;
    src.data = nullptr;
    return;
  }
  shared = DataBlockShared::create();
  nameIdAndFlags = TOP_MOST_FLAG;
  paramsCount = blocksCount = 0;
  firstBlockId = ofs = 0;
  data = nullptr;
  setFrom(&src, nullptr);
}

DataBlock &DataBlock::operator=(DataBlock &&src)
{
  if (&src == this) return *this;
  if (src.topMost())
  {
    std::swap(shared, src.shared);
    std::swap(nameIdAndFlags, src.nameIdAndFlags);
    std::swap(paramsCount, src.paramsCount);
    std::swap(blocksCount, src.blocksCount);
    std::swap(firstBlockId, src.firstBlockId);
    std::swap(ofs, src.ofs);
    std::swap(data, src.data);
    return *this;
  }
  if (src.shared == shared)
  {
    // Resetting this block may destroy src or clear the names it uses: copy it out of the tree first.
    DataBlock copy(src);
    reset();
    setFrom(&copy, nullptr);
    return *this;
  }
  reset();
  setFrom(&src, nullptr);
  return *this;
}

// Rebuilds the buffer of a block whose parameters are not in the image at its size: the child list, then every
// parameter again, dropping the payloads of removed parameters; the spare capacity goes.
void DataBlock::shrinkBlock()
{
  if (!isOwned() && paramsCount) return;
  DataBlockOwned old = *data;
  uint32_t listBytes = isBlocksOwned() ? uint32_t(blocksCount) * sizeof(DataBlock *) : 0;
  data->capacity = old.size ? (old.size > 16 ? old.size : 16) : 0;
  data->bytes = data->capacity ? (char *)memalloc(data->capacity) : nullptr;
  data->size = listBytes;
  if (listBytes) memcpy(data->bytes, old.bytes + old.size - listBytes, listBytes);

  const Param *params = (const Param *)old.bytes;
  uint32_t count = paramsCount;
  const char *payloads = old.bytes + count * sizeof(Param);
  paramsCount = 0;
  for (uint32_t i = 0; i < count; i++)
  {
    Param p = params[i];
    const void *value = &p.v;
    if (p.type == TYPE_STRING)
    {
      const char *text = paramString(p);
      value = text ? text : "";
    }
    else if (dblk::get_type_size(p.type) > 4)
      value = payloads + p.v;
    insertParamRaw(i, int(p.nameId), int(p.type), value);
  }
  memfree_anywhere(old.bytes);

  uint32_t fit = data->size > 16 ? data->size : 16;
  if (data->size == 0)
    data->release();
  else if (data->capacity > fit)
  {
    data->bytes = (char *)memrealloc_default(data->bytes, fit);
    data->capacity = fit;
  }
}

void DataBlock::shrink()
{
  if (!data) return;
  shrinkBlock();
  for (uint32_t i = 0; i < blocksCount; i++)
    if (DataBlock *b = childAt(i)) b->shrink();
  if (topMost()) shared->nameMap.shrink_to_fit();
}

bool DataBlock::operator==(const DataBlock &other) const
{
  if (this == &other) return true;
  if (paramsCount != other.paramsCount || blocksCount != other.blocksCount) return false;
  if (!same_text(getBlockName(), other.getBlockName())) return false;

  for (uint32_t i = 0; i < paramsCount; i++)
  {
    const Param &a = param(i), &b = other.param(i);
    if (a.type != b.type) return false;
    if (!same_text(getName(paramNameId(a)), other.getName(paramNameId(b)))) return false;
    if (a.type == TYPE_STRING)
    {
      if (!same_text(paramString(a), other.paramString(b))) return false;
    }
    else if (memcmp(getParamData(a), other.getParamData(b), dblk::get_type_size(a.type)) != 0)
      return false;
  }

  for (uint32_t i = 0; i < blocksCount; i++)
  {
    const DataBlock *a = childAt(i), *b = other.childAt(i);
    if (!a || !b ? a != b : !(*a == *b)) return false;
  }
  return true;
}

void DataBlock::setSharedNameMapAndClearData(DataBlock *src)
{
  KOR_ASSERT(hasNoNameId() && "setSharedNameMapAndClearData() must be called for root datablock");
  if (!hasNoNameId()) return;
  DataBlockShared *target = src ? src->shared : nullptr; // taken first: src may lie below this block
  reset();
  if (src)
  {
    if (target == shared) return;
    releaseData(); // the buffer record belongs to the pool of the storage being left
    if (topMost()) DataBlockShared::destroy(shared);
    shared = target;
    nameIdAndFlags &= ~TOP_MOST_FLAG;
    return;
  }
  if (topMost()) return;
  releaseData();
  shared = DataBlockShared::create();
  nameIdAndFlags |= TOP_MOST_FLAG;
}

void DataBlock::resetAndReleaseRoNameMap()
{
  reset();
  if (shared) shared->releaseRoNameMap();
}
