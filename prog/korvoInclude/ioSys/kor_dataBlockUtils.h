// Helpers over data blocks that need no tree: the byte sizes of the parameter types.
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
} // namespace dblk
