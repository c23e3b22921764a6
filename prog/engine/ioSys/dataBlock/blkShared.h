// Inside a data-block tree: the storage its blocks share, the blocks' own buffers and the type names.
#pragma once

#include "fixedBlockAllocator.h"

#include <debug/kor_fatal.h>
#include <ioSys/kor_dataBlock.h>
#include <ioSys/kor_dbNameMap.h>
#include <memory/kor_memBase.h>

#include <new>
#include <stdint.h>
#include <string.h>

// A block's buffer: parameter records, then the payloads of values larger than 4 bytes, then (when the block owns
// its child list) the child pointers.
struct DataBlockOwned
{
  char *bytes = nullptr;
  uint32_t size = 0;
  uint32_t capacity = 0;

  // Grows by doubling below 4096 bytes and by half from there, never to less than 16 bytes nor than need.
  void reserve(uint32_t need)
  {
    if (need <= capacity) return;
    uint32_t cap = capacity < 4096 ? capacity * 2 : capacity + capacity / 2;
    if (cap < 16) cap = 16;
    if (cap < need) cap = need;
    bytes = (char *)memrealloc_default(bytes, cap);
    capacity = cap;
  }

  // Opens n bytes at pos, moving the tail up; returns where they are.
  char *insertAt(uint32_t pos, uint32_t n)
  {
    if (n == 0) return bytes + pos;
    reserve(size + n);
    memmove(bytes + pos + n, bytes + pos, size - pos);
    size += n;
    return bytes + pos;
  }

  void erase(uint32_t pos, uint32_t n)
  {
    if (n == 0) return;
    memmove(bytes + pos, bytes + pos + n, size - pos - n);
    size -= n;
  }

  void release()
  {
    memfree_anywhere(bytes);
    bytes = nullptr;
    size = capacity = 0;
  }
};

static_assert(sizeof(DataBlockOwned) == 16);

// One allocation holds this fixed part and, behind it, the image of a tree read from the binary form.
struct DataBlockShared
{
  enum : uint32_t
  {
    ROBUST_LOAD = 1u << 0,
    ROBUST_OPS = 1u << 1,
    BINARY_ONLY = 1u << 2,
    VALID = 1u << 3,
    NO_INCLUDES = 1u << 4, // the text came from outside: its includes are refused
  };

  DBNameMap nameMap; // own names, and the string pages of string values
  const DBNameMap *roNameMap = nullptr;
  uint32_t roDataBlocks = 0;   // block records in the image
  uint32_t blocksStartsAt = 0; // image offset of the block records
  char *srcFilename = nullptr;
  uint32_t blkFlags = VALID;
  FixedBlockAllocator blocksAllocator{sizeof(DataBlock)};
  FixedBlockAllocator dataAllocator{sizeof(DataBlockOwned)};

  // A storage with imageSize bytes of image behind it.
  static DataBlockShared *create(size_t imageSize = 0)
  {
    return new (memalloc(sizeof(DataBlockShared) + imageSize)) DataBlockShared;
  }
  static void destroy(DataBlockShared *s)
  {
    if (!s) return;
    s->~DataBlockShared();
    memfree_anywhere(s);
  }

  DataBlockShared() = default;
  DataBlockShared(const DataBlockShared &) = delete;
  DataBlockShared &operator=(const DataBlockShared &) = delete;
  // Gives back the tree's unit of the read-only map; the pools report records still in use.
  ~DataBlockShared()
  {
    releaseRoNameMap();
    memfree_anywhere(srcFilename);
  }

  char *getImage() { return (char *)(this + 1); }
  const char *getImage() const { return (const char *)(this + 1); }
  const DataBlock *imageBlock(uint32_t i) const { return (const DataBlock *)(getImage() + blocksStartsAt) + i; }
  bool isImageRecord(const DataBlock *b) const
  {
    const DataBlock *first = imageBlock(0);
    return b >= first && b < first + roDataBlocks;
  }

  uint32_t roNameCount() const { return roNameMap ? uint32_t(roNameMap->nameCount()) : 0; }
  void releaseRoNameMap()
  {
    if (roNameMap) roNameMap->refCount.fetch_sub(1, std::memory_order_acq_rel);
    roNameMap = nullptr;
  }

  // Keeps a copy of the name (null when it is null or empty).
  void setSrcFilename(const char *name)
  {
    if (name == srcFilename) return;
    char *copy = name && *name ? str_dup(name, strmem) : nullptr;
    memfree_anywhere(srcFilename);
    srcFilename = copy;
  }

  DataBlockOwned *newData() { return new (dataAllocator.allocateOneBlock()) DataBlockOwned; }
  void freeData(DataBlockOwned *d)
  {
    d->release();
    dataAllocator.freeOneBlock(d);
  }
};

// Library code outside the class that needs a block's storage.
struct DataBlockInternals
{
  static DataBlockShared *storage(const DataBlock &b) { return b.shared; }
};

// The id of a name of known length in the tree's id space (read-only names first), or -1.
inline int blk_find_name(const DataBlockShared &s, const char *name, size_t len)
{
  unsigned hash = DBNameMapBase::string_hash(name, len);
  uint32_t ro = 0;
  if (s.roNameMap)
  {
    int id = s.roNameMap->getNameId(name, len, hash);
    if (id >= 0) return id;
    ro = uint32_t(s.roNameMap->nameCount());
  }
  int id = s.nameMap.getNameId(name, len, hash);
  return id < 0 ? -1 : id + int(ro);
}

// Appends a text and its NUL to the tree's string pages and returns its location, which keeps bit 31 clear.
inline uint32_t blk_store_string(DataBlockShared &s, const char *text, size_t len)
{
  StringTableAllocator &pages = s.nameMap.text;
  uint32_t loc = pages.storeString(text, len);
  if (pages.pages.size() >= (1u << (31 - pages.maxPageShift)))
    KOR_FATAL("BLK string pages are full: %d pages of up to %d bytes", pages.pages.size(), 1u << pages.maxPageShift);
  return loc;
}

// "int", "point3", ...: the type's name in messages and in BLK text; "unknown" for codes from 14 up.
const char *blk_type_name(int type);
// "i", "p3", ...: the type's short id in BLK text; "err" for codes from 14 up.
const char *blk_type_short_id(int type);
