// Helpers over data blocks: type sizes, the 64-bit integer reader, text savers, name tables and binary files.
#pragma once

#include <ioSys/kor_dataBlock.h>
#include <generic/kor_bitFlagsMask.h>
#include <generic/kor_span.h>
#include <ioSys/kor_dbNameMap.h>

#include <stdint.h>

class IGenLoad;
class IGenSave;
struct VirtualRomFsData;

namespace dblk
{
// Bytes of a value of that type code; a string counts its 4-byte reference, codes above 14 count as 14 (0).
inline int get_type_size(int type)
{
  static constexpr uint8_t sizes[DataBlock::TYPE_COUNT + 1] = {0, 4, 4, 4, 8, 12, 16, 8, 12, 1, 4, 48, 8, 16, 0};
  return sizes[unsigned(type) < DataBlock::TYPE_COUNT ? type : DataBlock::TYPE_COUNT];
}

// Writes the tree to a new or truncated file in the indented or the compact style; false when it cannot be opened
// or a write fails.
bool save_to_text_file(const DataBlock &blk, const char *fileName);
bool save_to_text_file_compact(const DataBlock &blk, const char *fileName);
// The limited style: stops after max_out_line_num line ends (negative: no limit) with "...\n" and returns false;
// children at depth max_level_depth (below 1: no limit) are written as "name{ ... }".
bool print_to_text_stream_limited(const DataBlock &blk, IGenSave &cb, int max_out_line_num, int max_level_depth,
                                  int init_indent);

enum ReadFlag : uint32_t
{
  READ_TOLERANT = 1,         // errors tolerated, type changes not reported
  READ_NO_TEXT = 2,          // the text form is refused
  READ_KEEP_FLAGS = 4,       // the tree's tolerance and binary-only bits are put back after the load
  READ_UNQUOTED_STRINGS = 8, // DataBlock::allowSimpleString for the duration of the load
  READ_UNTRUSTED = 16,       // the text came from outside: its includes are refused
};
using ReadFlags = BitFlagsMask<ReadFlag>;
inline constexpr ReadFlags operator|(ReadFlag a, ReadFlag b)
{
  return ReadFlags(a) | ReadFlags(b);
}

// The loaders under read flags; each returns the loader's result.
bool load(DataBlock &blk, const char *fileName, ReadFlags flags, DataBlock::IFileNotify *notify = nullptr);
bool load_text(DataBlock &blk, kor::Span<const char> text, ReadFlags flags, const char *fileName = nullptr,
               DataBlock::IFileNotify *notify = nullptr);
bool load_from_stream(DataBlock &blk, IGenLoad &crd, ReadFlags flags, const char *fileName = nullptr,
                      DataBlock::IFileNotify *notify = nullptr, unsigned sizeHint = 0);
// READ_TOLERANT and READ_NO_TEXT as the tree's flags have them; set_flag and clr_flag ignore the other flags.
ReadFlags get_flags(const DataBlock &blk);
void set_flag(DataBlock &blk, ReadFlags flags);
void clr_flag(DataBlock &blk, ReadFlags flags);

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

// Form 2: a 4-byte header (compressed size << 8 | 2) and a zstd frame of the form-1 stream. A frame of 16 MiB or
// more does not fit the header and throws IGenSave::SaveException.
void pack_to_stream(const DataBlock &blk, IGenSave &cwr, int chunkSize = 16384);
bool pack_to_binary_file(const DataBlock &blk, const char *fileName, int chunkSize = 16384);
// Turns the next size bytes of dump into form 3, 4 or 5; below 128 bytes dump must be able to seek back.
void pack_shared_nm_dump_to_stream(IGenSave &cwr, IGenLoad &dump, int size, int level, const ZSTD_CDict_s *cdict);
void pack_shared_nm_dump_to_stream(IGenSave &cwr, IGenLoad &dump, int size, const ZSTD_CDict_s *cdict);

// The last file of an image that carries the shared name map of its BLK files.
inline constexpr const char *SHARED_NAMEMAP_FNAME = "\xFF?nm";
bool check_shared_name_map_valid(const VirtualRomFsData *image, const char **errMsg);
// The image's shared name map with one more reference (release it), or null.
DBNameMap *get_vromfs_shared_name_map(const VirtualRomFsData *image);
int release_vromfs_shared_name_map(DBNameMap *names);
int discard_unused_shared_name_maps();
// Bytes 8 to 39 of a shared-name-map file: the hash naming the image's BLK dictionary; empty when too short.
inline kor::Span<const char> get_vromfs_dict_hash(kor::Span<const char> fileData)
{
  if (!fileData.data() || fileData.size() < 40) return {};
  return {fileData.data() + 8, 32};
}
// The image's BLK decompression dictionary with its use count raised (release it), or null.
ZSTD_DDict_s *get_vromfs_blk_ddict(const VirtualRomFsData *image);
int release_vromfs_blk_ddict(ZSTD_DDict_s *ddict);
int discard_unused_blk_ddict();
// A compression dictionary made from a copy of the image's own BLK dictionary file; the caller frees it.
ZSTD_CDict_s *create_vromfs_blk_cdict(const VirtualRomFsData *image, int level);
} // namespace dblk

// The placeholder text of a number: its Base64 digits, least significant first.
void make_placeholder_str(int n, char (&buf)[16]);

// The file layer's unmount hook: frees the dictionaries whose bytes lie in the image.
void blk_ddict_on_vromfs_unmounted(VirtualRomFsData *image);

// Reads an integer (optional sign, decimal or 0x hexadecimal, wrapping) from s..end; the position after it, or
// null when it is not one.
template <typename T> const char *parse_naive_number(const char *s, const char *end, T &out);
