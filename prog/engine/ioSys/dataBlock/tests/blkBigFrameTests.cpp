// A packed BLK frame too large for the form's 24-bit size field. Compressing 17 MiB at the form's fixed level is the
// biggest fixed piece of work of the BLK tests, so this program runs alone.
#include "blkStreamUtil.h"

#include <gtest/gtest.h>

#include <string>

TEST(BlkLoad, PackedFrameOf16MiBIsRefused)
{
  DataBlock big;
  std::string noise(1 << 20, 'x');
  uint32_t seed = 12345;
  for (int n = 0; n < 17; n++)
  {
    for (char &c : noise)
    {
      seed = seed * 1103515245u + 12345u;
      c = char(1 + (seed >> 16) % 255);
    }
    big.addStr("noise", noise.c_str());
  }
  MemorySaveCB out(256);
  EXPECT_THROW(dblk::pack_to_stream(big, out, 1 << 20), IGenSave::SaveException);
}
