// Helpers over data blocks: the byte sizes of the parameter types, the 64-bit integer reader, the text savers.
#pragma once

#include <ioSys/kor_dataBlock.h>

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
} // namespace dblk

// Reads an integer (optional sign, decimal or 0x hexadecimal, wrapping) from s..end; the position after it, or
// null when it is not one.
template <typename T> const char *parse_naive_number(const char *s, const char *end, T &out);
