// CRC-32 check values, start values and zero lengths.
#include <hash/kor_crc32.h>

#include <gtest/gtest.h>

namespace
{
const unsigned char *text(const char *s)
{
  return (const unsigned char *)s;
}
} // namespace

TEST(Crc32, CheckValuesAndStarts)
{
  // "123456789" is the standard CRC-32 check string, and 0xcbf43926 is its published result.
  EXPECT_EQ(calc_crc32(text("123456789"), 9, 0xffffffff), 0xcbf43926u);
  EXPECT_EQ(calc_crc32(text("abc"), 3, 0xffffffff), 0x352441c2u);
  EXPECT_EQ(calc_crc32(text("abc"), 3, 0), 0x359a672fu);
  // The continuous form returns the bare register, without the final complement that calc_crc32
  // applies.
  EXPECT_EQ(calc_crc32_continuous(text("abc"), 3, 0), ~0x359a672fu);

  unsigned reg = calc_crc32_continuous(text("1234"), 4, 0xffffffff);
  EXPECT_EQ(~calc_crc32_continuous(text("56789"), 5, reg), 0xcbf43926u);
  // Complementing a finished CRC gives back the register, so it can start the next piece.
  EXPECT_EQ(calc_crc32(text("56789"), 5, ~calc_crc32(text("1234"), 4, 0xffffffff)), 0xcbf43926u);
}

TEST(Crc32, ZeroLengthReturnsTheStart)
{
  for (unsigned start : {0u, 1u, 0xffffffffu, 0x12345678u})
  {
    // With no bytes, only the final complement acts: start 0 gives 0xffffffff.
    EXPECT_EQ(calc_crc32(nullptr, 0, start), ~start);
    EXPECT_EQ(calc_crc32(text("x"), 0, start), ~start);
    EXPECT_EQ(calc_crc32_continuous(nullptr, 0, start), start);
  }
}
