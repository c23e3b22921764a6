// Helpers over data blocks that need no tree: type sizes, name tables and binary files.
#pragma once

#include <ioSys/kor_dataBlock.h>
#include <ioSys/kor_dbNameMap.h>

#include <stdint.h>

class IGenLoad;
class IGenSave;

namespace dblk
{
// Bytes of a value of that type code; a string counts its 4-byte reference, codes above 14 count as 14 (0).
inline int get_type_size(int type)
{
  static constexpr uint8_t sizes[DataBlock::TYPE_COUNT + 1] = {0, 4, 4, 4, 8, 12, 16, 8, 12, 1, 4, 48, 8, 16, 0};
  return sizes[unsigned(type) < DataBlock::TYPE_COUNT ? type : DataBlock::TYPE_COUNT];
}

// Renumbering statistics of shrink_names_saving_order; it only adds to them.
struct ShrinkStats
{
  uint32_t added;
  uint32_t removed;
  uint32_t placeholders;
};

// Name tables: a varint count, a varint byte total, then the names with their zero bytes. The optional hash is that
// of the stored name bytes (0 for an empty table). Readers empty the map first and reject a malformed table.
bool write_names(IGenSave &cwr, const DBNameMap &names, uint64_t *hash);
bool write_names_base(IGenSave &cwr, const DBNameMapBase &names, uint64_t *hash);
bool read_names(IGenLoad &crd, DBNameMap &names, uint64_t *hash);
bool read_names_base(IGenLoad &crd, DBNameMapBase &names, uint64_t *hash);

// True when the name was new; false when it was present or null.
bool add_name_to_name_map(DBNameMap &names, const char *name);
DBNameMap *create_db_names();
void destroy_db_names(DBNameMap *names);
int db_names_count(DBNameMap *names);

// A map holding every name of current in which each name of old that current still holds keeps its id; freed ids
// take new names of current, then placeholder texts.
DBNameMap *shrink_names_saving_order(const DBNameMap &current, const DBNameMap &old, ShrinkStats &stats);

// Writes the form byte 1 and the dump into a new file.
bool save_to_binary_file(const DataBlock &blk, const char *fileName);
} // namespace dblk

// The placeholder text of a number: its Base64 digits, least significant first.
void make_placeholder_str(int n, char (&buf)[16]);
