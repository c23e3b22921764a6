// The block tree: records and storage, names, child blocks, image-to-owned conversion, clearing and accounting.
#include "blkShared.h"

#include <debug/kor_assert.h>
#include <debug/kor_log.h>
#include <ioSys/kor_dataBlockUtils.h>
#include <util/kor_string.h>

// Keeps a block's parameters and children either in the tree's image, read in place, or in a
// private buffer. The two halves switch separately: convertToOwned sets ofs to OWNED,
// convertToBlocksOwned does so with firstBlockId. The buffer holds the Param records, then
// payloads over 4 bytes, then the child pointers at its end. A tree's blocks share one
// DataBlockShared with the names, record pools and image, and the topmost block destroys it. Edits
// of the child list convert it first, so offsets into the buffer must be worked out after that.
bool DataBlock::fatalOnMissingFile = true;
bool DataBlock::fatalOnLoadFailed = true;
bool DataBlock::fatalOnBadVarType = true;
bool DataBlock::fatalOnMissingVar = true;
bool DataBlock::strongTypeChecking = false;
bool DataBlock::allowVarTypeChange = false;
bool DataBlock::singleBlockChecking = false;
bool DataBlock::parseIncludesAsParams = false;
bool DataBlock::parseCommentsAsParams = false;
bool DataBlock::parseOverridesNotApply = false;
bool DataBlock::parseOverridesIgnored = false;
bool DataBlock::writeOneParamBlockCompact = false;
bool DataBlock::allowSimpleString = false;
bool DataBlock::allowIncludesOutsideRoot = false;

DataBlock DataBlock::emptyBlock;

DataBlock::DataBlock(IMemAlloc *)
    : shared(DataBlockShared::create()), nameIdAndFlags(TOP_MOST_FLAG), paramsCount(0), blocksCount(0), firstBlockId(0),
      ofs(0), data(nullptr)
{
}

// A child uses its parent's storage, so its name goes to the tree's name map. The id is stored one
// higher, so that 0 means no name: id 4 is kept as 5.
DataBlock::DataBlock(DataBlockShared *s, const char *name)
    : shared(s), nameIdAndFlags(0), paramsCount(0), blocksCount(0), firstBlockId(0), ofs(0), data(s->newData())
{
  if (name) nameIdAndFlags = uint32_t(addNameId(name) + 1) & NAME_ID_MASK;
}

DataBlock::DataBlock(DataBlockShared *s, int nameId, uint16_t paramsCount, uint16_t blocksCount, uint32_t firstBlockId,
                     uint32_t ofs)
    : shared(s), nameIdAndFlags(uint32_t(nameId + 1) & NAME_ID_MASK), paramsCount(paramsCount),
      blocksCount(blocksCount), firstBlockId(firstBlockId), ofs(ofs), data(nullptr)
{
}

DataBlock::~DataBlock()
{
  if (!shared && !data) return; // moved from
  // The child pointers may lie in data, and records and buffers belong to shared, so the children
  // go first, then data, then the storage.
  destroyChildren();
  releaseData();
  if (topMost()) DataBlockShared::destroy(shared);
}

// Makes this block the root over storage, taking the record's name, counts and offsets. Old
// children and buffer are released while shared still points at the old storage. The block then
// owns the new one: with TOP_MOST_FLAG set, its destructor destroys it.
void DataBlock::attachImage(DataBlockShared *storage, const DataBlock &record)
{
  clearData();
  releaseData();
  if (topMost()) DataBlockShared::destroy(shared);
  shared = storage;
  nameIdAndFlags = TOP_MOST_FLAG | (record.nameIdAndFlags & NAME_ID_MASK);
  paramsCount = record.paramsCount;
  blocksCount = record.blocksCount;
  firstBlockId = record.firstBlockId;
  ofs = record.ofs;
}

// Names

int DataBlock::getNameId(const char *name) const
{
  if (!name || !shared) return -1;
  size_t len = strlen(name);
  return blk_find_name(*shared, name, len);
}

// Looks in the read-only map first and adds to the tree's own map only when the name is not there.
// Read-only ids come first: with 100 of them, own name 3 gets id 103, and getName subtracts the
// 100 again.
int DataBlock::addNameId(const char *name)
{
  if (!name || !shared) return -1;
  size_t len = strlen(name);
  unsigned hash = DBNameMapBase::string_hash(name, len);
  uint32_t ro = 0;
  if (const DBNameMap *m = shared->roNameMap; m && m->nameCount())
  {
    int id = m->getNameId(name, len, hash);
    if (id >= 0) return id;
    ro = uint32_t(m->nameCount());
  }
  return shared->nameMap.addNameId(name, len, hash) + int(ro);
}

const char *DataBlock::getName(int nameId) const
{
  if (nameId < 0 || !shared) return nullptr;
  uint32_t ro = shared->roNameCount();
  if (uint32_t(nameId) < ro) return shared->roNameMap->getName(nameId);
  return shared->nameMap.getName(int(uint32_t(nameId) - ro));
}

uint32_t DataBlock::nameCount() const
{
  return shared ? shared->roNameCount() + uint32_t(shared->nameMap.nameCount()) : 0;
}

bool DataBlock::isValidNameId(int nameId) const
{
  return nameId >= 0 && uint32_t(nameId) < nameCount();
}

const char *DataBlock::getBlockName() const
{
  return getName(getBlockNameId());
}

// A null or empty name is refused, so a name can be replaced here but not removed.
void DataBlock::changeBlockName(const char *name)
{
  if (!KOR_VERIFY(this != &emptyBlock)) return;
  if (!KOR_VERIFY(name && *name)) return;
  uint32_t id = uint32_t(addNameId(name));
  nameIdAndFlags = (nameIdAndFlags & ~NAME_ID_MASK) | ((id + 1) & NAME_ID_MASK);
}

// Children

bool DataBlock::isImageRecord(const DataBlock *b) const
{
  return shared->isImageRecord(b);
}

// Valid only once the children are owned. The start follows from size and count: 64 bytes with two
// 8-byte pointers give 48. So data->size and blocksCount must change together.
uint32_t DataBlock::blocksOffset() const
{
  return data->size - uint32_t(blocksCount) * sizeof(DataBlock *);
}

// Child i (below blocksCount) from the own list or the image; null, reported, when the image has no such record.
DataBlock *DataBlock::childAt(uint32_t i) const
{
  if (isBlocksOwned())
  {
    DataBlock *b;
    // The bytes before the list need not add up to a multiple of the pointer size, so pointers are
    // copied out rather than read in place.
    memcpy(&b, data->bytes + blocksOffset() + i * sizeof(DataBlock *), sizeof(b));
    return b;
  }
  // A 32-bit sum could wrap round to a small index and pass the range check.
  uint64_t index = uint64_t(firstBlockId) + i;
  if (index >= shared->roDataBlocks)
  {
    String text;
    text.printf(0, "BLK child record %d of block '%s' is beyond the %d block records of the image in file '%s'", index,
                getBlockName(), shared->roDataBlocks, resolveFilename());
    reportNonFatal(text.str());
    return nullptr;
  }
  return const_cast<DataBlock *>(shared->imageBlock(uint32_t(index)));
}

DataBlock *DataBlock::getBlock(uint32_t i)
{
  return i < blocksCount ? childAt(i) : nullptr;
}

const DataBlock *DataBlock::getBlock(uint32_t i) const
{
  return i < blocksCount ? childAt(i) : nullptr;
}

// Searches from after + 1, or from 0 when after is negative. Id -1 becomes want 0, the stored form
// of no name, and so finds unnamed children.
int DataBlock::findBlock(int nameId, int after) const
{
  if (nameId < -1) return -1;
  uint32_t want = uint32_t(nameId + 1);
  for (uint32_t i = after < 0 ? 0 : uint32_t(after) + 1; i < blocksCount; i++)
  {
    const DataBlock *b = childAt(i);
    if (b && (b->nameIdAndFlags & NAME_ID_MASK) == want) return int(i);
  }
  return -1;
}

// The bound is exclusive and cut to blocksCount: before = 3 tries 2, 1 and 0. Passing a found
// index back in continues towards the front.
int DataBlock::findBlockRev(int nameId, int before) const
{
  if (nameId < -1 || before <= 0) return -1;
  uint32_t want = uint32_t(nameId + 1);
  for (uint32_t i = uint32_t(before) < blocksCount ? uint32_t(before) : blocksCount; i-- > 0;)
  {
    const DataBlock *b = childAt(i);
    if (b && (b->nameIdAndFlags & NAME_ID_MASK) == want) return int(i);
  }
  return -1;
}

uint32_t DataBlock::blockCountById(int nameId) const
{
  uint32_t n = 0;
  for (int i = findBlock(nameId, -1); i >= 0; i = findBlock(nameId, i)) n++;
  return n;
}

// With checkSingle and singleBlockChecking both set, a second child of the same name is logged,
// but the result is still the first match past after.
const DataBlock *DataBlock::getBlockByName(int nameId, int after, bool checkSingle) const
{
  if (checkSingle && singleBlockChecking)
  {
    int first = findBlock(nameId, -1);
    if (first >= 0 && findBlock(nameId, first) >= 0)
      logerr("BLK: more than one block '%s' in <%s>", getName(nameId), resolveFilename(false));
  }
  int i = findBlock(nameId, after);
  return i < 0 ? nullptr : childAt(uint32_t(i));
}

DataBlock *DataBlock::getBlockByName(int nameId, int after, bool checkSingle)
{
  return const_cast<DataBlock *>(static_cast<const DataBlock *>(this)->getBlockByName(nameId, after, checkSingle));
}

// A null name keeps id -1, so the first unnamed child is reused if there is one.
DataBlock *DataBlock::addBlock(const char *name)
{
  int id = -1;
  if (name && (id = getNameId(name)) < 0) return addNewBlock(name); // a new name: no child can have it
  if (DataBlock *b = getBlockByName(id, -1, false)) return b;
  return addNewBlock(name);
}

// Appends even when a child of that name exists. An image range cannot grow, so the list is
// converted first; null is returned if that fails or the list is full.
DataBlock *DataBlock::addNewBlock(const char *name)
{
  if (!KOR_VERIFY(this != &emptyBlock)) return nullptr;
  if (!convertToBlocksOwned()) return nullptr;
  if (blocksCount >= maxBlocksCount)
  {
    String text;
    text.printf(0, "DataBlock::addNewBlock(%s) blockCount=%d reaches limit of %d max blocks", name, blocksCount,
                maxBlocksCount);
    reportNonFatal(text.str());
    return nullptr;
  }
  DataBlock *b = new (shared->blocksAllocator.allocateOneBlock()) DataBlock(shared, name);
  DataBlockOwned *d = ensureData();
  memcpy(d->insertAt(d->size, sizeof(b)), &b, sizeof(b));
  blocksCount++;
  return b;
}

// Destroys a child and gives its record back: to the pool, or, for an image record, overwritten with fill.
void DataBlock::freeChildRecord(DataBlock *child, uint8_t fill)
{
  child->~DataBlock();
  // An image record was not taken from blocksAllocator, so it cannot be given back there and is
  // only overwritten.
  if (isImageRecord(child))
    memset((void *)child, fill, sizeof(DataBlock));
  else
    shared->blocksAllocator.freeOneBlock(child);
}

bool DataBlock::removeBlock(uint32_t i)
{
  if (i >= blocksCount || !convertToBlocksOwned()) return false;
  freeChildRecord(childAt(i), 0x7E);
  // The offset is computed from the old count, so blocksCount drops only after the erase.
  data->erase(blocksOffset() + i * sizeof(DataBlock *), sizeof(DataBlock *));
  blocksCount--;
  return true;
}

bool DataBlock::removeBlock(const char *name)
{
  int id = getNameId(name);
  if (!blocksCount || id < 0) return false;
  int i = findBlockRev(id, blocksCount);
  if (i < 0) return false;
  // Going from the last match to the first, a removal shifts only the entries behind i, so the
  // indexes still to be visited stay right.
  for (; i >= 0; i = findBlockRev(id, i)) removeBlock(uint32_t(i));
  return true;
}

bool DataBlock::swapBlocks(uint32_t i, uint32_t j)
{
  if (i >= blocksCount || j >= blocksCount) return false;
  if (i == j) return true;
  if (!convertToBlocksOwned()) return false;
  // Taken after the conversion, which may create the buffer or move its bytes.
  char *list = data->bytes + blocksOffset();
  char tmp[sizeof(DataBlock *)];
  memcpy(tmp, list + i * sizeof(tmp), sizeof(tmp));
  memcpy(list + i * sizeof(tmp), list + j * sizeof(tmp), sizeof(tmp));
  memcpy(list + j * sizeof(tmp), tmp, sizeof(tmp));
  return true;
}

// Ownership and raw access

DataBlockOwned *DataBlock::ensureData()
{
  if (!data) data = shared->newData();
  return data;
}

void DataBlock::releaseData()
{
  if (!data) return;
  shared->freeData(data);
  data = nullptr;
}

// Puts the image's parameters ahead of any child pointers already in the buffer. Strings are
// stored in the shared storage unless they refer to a name by id, and values up to 4 bytes stay in
// p.v. Larger ones become payloads, with p.v as their offset past the records: payloads of 12 and
// 8 bytes get offsets 0 and 12.
void DataBlock::convertToOwned()
{
  if (!KOR_VERIFY(!isOwned())) return;
  DataBlockOwned *d = ensureData();
  if (paramsCount)
  {
    const char *image = shared->getImage();
    const Param *src = (const Param *)(image + ofs);
    d->insertAt(0, getUsedSize());
    uint32_t payloads = 0;
    for (uint32_t i = 0; i < paramsCount; i++)
    {
      Param p = src[i];
      int size = dblk::get_type_size(p.type);
      if (p.type == TYPE_STRING)
      {
        if (!(p.v & STRING_NAME_REF)) p.v = blk_store_string(*shared, image + p.v, strlen(image + p.v));
      }
      else if (size > 4)
      {
        memcpy(d->insertAt(getUsedSize() + payloads, size), image + p.v, size);
        p.v = payloads;
        payloads += size;
      }
      // The address is taken from d->bytes each time, because inserting a payload can move the
      // buffer.
      memcpy(d->bytes + i * sizeof(Param), &p, sizeof(Param));
    }
  }
  ofs = OWNED;
}

// Only pointers are copied; the child records stay in the image. The whole range is checked before
// anything is changed, so a false return leaves the block as it was.
bool DataBlock::convertToBlocksOwned()
{
  if (isBlocksOwned()) return true;
  if (blocksCount && uint64_t(firstBlockId) + blocksCount > shared->roDataBlocks)
  {
    String text;
    text.printf(0, "BLK children %d..%d of block '%s' are beyond the %d block records of the image in file '%s'",
                firstBlockId, uint64_t(firstBlockId) + blocksCount - 1, getBlockName(), shared->roDataBlocks,
                resolveFilename());
    reportNonFatal(text.str());
    return false;
  }
  DataBlockOwned *d = ensureData();
  char *list = d->insertAt(d->size, uint32_t(blocksCount) * sizeof(DataBlock *));
  for (uint32_t i = 0; i < blocksCount; i++)
  {
    const DataBlock *b = shared->imageBlock(firstBlockId + i);
    memcpy(list + i * sizeof(b), &b, sizeof(b));
  }
  firstBlockId = OWNED;
  return true;
}

const DataBlock::Param *DataBlock::getParamsPtr() const
{
  if (!paramsCount) return nullptr;
  return isOwned() ? (const Param *)data->bytes : (const Param *)(shared->getImage() + ofs);
}

// At most one of getBlockROPtr and getBlockRWPtr is non-null for a block. This one gives
// consecutive records in the image, the other a list of pointers, so the two must be walked
// differently.
const DataBlock *DataBlock::getBlockROPtr() const
{
  if (isBlocksOwned() || !blocksCount) return nullptr;
  return childAt(0);
}

void *DataBlock::getBlockRWPtr()
{
  if (!isBlocksOwned() || !blocksCount) return nullptr;
  return data->bytes + blocksOffset();
}

uint32_t DataBlock::complexParamsSize() const
{
  uint32_t blocks = isBlocksOwned() ? uint32_t(blocksCount) * sizeof(DataBlock *) : 0;
  return data ? data->size - getUsedSize() - blocks : 0;
}

// With STRING_NAME_REF set, the other bits are a name id. Otherwise p.v is an offset, into the
// name map's text for owned parameters and into the image for the rest.
const char *DataBlock::paramString(const Param &p) const
{
  if (p.v & STRING_NAME_REF) return getName(int(p.v & ~STRING_NAME_REF));
  return isOwned() ? shared->nameMap.text.getData(p.v) : shared->getImage() + p.v;
}

const char *DataBlock::payload(const Param &p) const
{
  return isOwned() ? data->bytes + getUsedSize() + p.v : shared->getImage() + p.v;
}

// For a non-string value of up to 4 bytes the result points into p itself, so p must outlive it.
const char *DataBlock::getParamData(const Param &p) const
{
  if (p.type == TYPE_STRING) return paramString(p);
  return dblk::get_type_size(p.type) > 4 ? payload(p) : (const char *)&p.v;
}

// Clearing and accounting

void DataBlock::destroyChildren()
{
  for (uint32_t i = 0; i < blocksCount; i++)
    if (DataBlock *b = childAt(i)) freeChildRecord(b, 0x7F);
}

// Children go before the size drops to 0, as their pointers may sit in the buffer. The buffer
// itself is kept for reuse, and names stay in the tree's map.
void DataBlock::clearData()
{
  if (!shared) return;
  destroyChildren();
  if (data) data->size = 0;
  paramsCount = blocksCount = 0;
  firstBlockId = ofs = 0;
}

void DataBlock::clearParams()
{
  if (!paramsCount) return;
  if (isOwned())
  {
    uint32_t blocks = isBlocksOwned() ? uint32_t(blocksCount) * sizeof(DataBlock *) : 0;
    // Slides the child pointers over the records and payloads; the ranges can overlap, hence
    // memmove. Of 64 bytes with two 8-byte pointers, the last 16 remain.
    memmove(data->bytes, data->bytes + data->size - blocks, blocks);
    data->size = blocks;
  }
  else
    ofs = 0;
  paramsCount = 0;
}

// The root loses its name, its contents and the tree's own names. An unnamed child is just
// emptied, while a named one is reported and left alone.
void DataBlock::reset()
{
  if (topMost())
  {
    nameIdAndFlags = TOP_MOST_FLAG;
    clearData();
    // Comes after clearData, which may still need names to report a child record beyond the image.
    shared->nameMap.reset(false);
    return;
  }
  bool named = getBlockNameId() >= 0;
  KOR_ASSERTF(!named, "trying to reset child datablock: nameId=%d topMost=%d", getBlockNameId(), int(topMost()));
  if (!named) clearData();
}

// Counts the buffer's capacity, not its used size. A block without a buffer adds nothing for
// itself, but its children are still visited.
size_t DataBlock::subtreeBuffersUsed() const
{
  size_t sum = data ? data->capacity + sizeof(DataBlock) + sizeof(DataBlockOwned) : 0;
  for (uint32_t i = 0; i < blocksCount; i++)
    if (const DataBlock *b = childAt(i)) sum += b->subtreeBuffersUsed();
  return sum;
}

size_t DataBlock::memUsed() const
{
  size_t sum = subtreeBuffersUsed();
  if (shared)
    sum += sizeof(DataBlockShared) +
           uint32_t(sizeof(DataBlockShared) + shared->blocksStartsAt + sizeof(DataBlock) * shared->roDataBlocks);
  return sum;
}
