// RoDataBlock: a read-only block tree kept as one memory image, loaded with one read and used in place.
#pragma once

#include <stdint.h>

class IGenLoad;

// The stored image is little-endian and starts with the root record; its offsets count bytes from the image's start
// and loading turns them into pointers in place. Names are sorted byte-wise (as strcmp orders them) and a name id is
// the position of the name in the table. Only lookups: DataBlock::setFrom copies a block out for changes.
class RoDataBlock
{
public:
  // 8 bytes: the value itself (int, real, bool in its low byte, colour), or for strings and the wider types a
  // signed offset from the name table's address to the text or to the value's bytes.
  struct Param
  {
    int32_t v;
    uint16_t nameId;
    uint16_t type;
  };
  // Stored as a 32-bit offset and a 32-bit count; loaded, a pointer (null for no entries) and the count.
  template <typename T> struct Table
  {
    T *ptr;
    uint32_t count;
    uint32_t reserved;
  };
  // Entries stored as 8 bytes each, a 32-bit offset of a zero-terminated name (negative: none); loaded, a pointer.
  struct NameTable
  {
    Table<const char *> names;
  };

  Table<Param> params;
  Table<RoDataBlock> blocks; // the children: consecutive records
  NameTable *nameMap;        // stored as a 32-bit offset, negative for none
  int32_t nameId;            // -1: no name
  int32_t reserved;

  // No parameters, no children, no name table, no name.
  static RoDataBlock emptyBlock;

  // Reads an image of size bytes (-1: a 32-bit size comes first in the stream) into one tmpmem block and returns
  // its root, which the caller frees with tmpmem->free. An image whose records, tables, names or values lie outside
  // it, overlap what loading rewrites, or lack a name table is refused: logged, null returned. Stream failures throw
  // IGenLoad::LoadException.
  static RoDataBlock *load(IGenLoad &crd, int size);

  // Turns this block's stored offsets into pointers relative to base, then its children's, depth first. The name
  // table is converted by load alone.
  void patchData(void *base);

  // The id of the name, or -1 when the block has no name table or the table lacks it.
  int getNameId(const char *name) const;
  // The text of a name id; null without a name table, for an id outside it, or for a name stored as none.
  const char *getName(int id) const;
  const char *getBlockName() const { return getName(nameId); }

  uint32_t paramCount() const { return params.count; }
  uint32_t blockCount() const { return blocks.count; }
  const Param &getParam(uint32_t i) const { return params.ptr[i]; }
  RoDataBlock *getBlock(uint32_t i) const { return blocks.ptr + i; }
  // Where a parameter's value lies: the record's own value word, or the text or bytes its offset names.
  const char *paramData(const Param &p) const;

  // The first child after index after (-1: from the first) whose name id is nameId, or null.
  RoDataBlock *getBlockByName(int nameId, int after = -1);
  // The index of the first parameter after index after (-1: from the first) whose name id is nameId, or -1.
  int findParam(int nameId, int after = -1) const;
};

static_assert(sizeof(RoDataBlock) == 48, "the block record is part of the image layout");
static_assert(sizeof(RoDataBlock::Param) == 8 && sizeof(RoDataBlock::NameTable) == 16);
