// Parameter values in BLK text: the thirteen readers, the checks of addParam and insertion at an index.
#include "blkTextUtil.h"

#include <ioSys/kor_dataBlockUtils.h>

#include <cmath>
#include <random>

namespace
{
using D = DataBlock;

// Checks how value texts become typed parameters by calling addParam directly, without the
// statement parser. The helper passes an end pointer one past the terminating NUL, and returns the
// new parameter's index or -1 when the value is refused; an insertion index of -1 appends. Results
// are read back through the compact writer or the typed getters, and refusals through a Reporter.
// The last tests call the number reader on its own and compare random reals with strtof.
int add(DataBlock &blk, const char *name, int type, const char *text, int at = -1)
{
  return blk.addParam(name, type, text, text + strlen(text) + 1, 1, "v.blk", at);
}

struct ValueCase
{
  // Holds only what follows "v:type=" in the output, without the closing ';', so a string row
  // includes its quotes.
  int type;
  const char *text;
  const char *written; // null: refused
};

TEST(BlkValues, TextToValueForEveryType)
{
  // An int keeps the low 32 bits: 4294967297 is 2^32 + 1 and reads as 1. Hex takes a plus sign but
  // no minus. Surplus point components are ignored, missing ones refuse the value. For colours the
  // first three components must fit 0 to 255, while the fourth wraps, 300 becoming 44, and
  // defaults to 255 unless a comma follows the third. Matrix rows may be spaced apart, but a space
  // just after a row's own bracket is refused.
  const ValueCase cases[] = {
      {D::TYPE_INT, "0x1F", "31"},
      {D::TYPE_INT, "+0x10", "16"},
      {D::TYPE_INT, "0x", "0"},
      {D::TYPE_INT, "-12", "-12"},
      {D::TYPE_INT, "4294967297", "1"},
      {D::TYPE_INT, "-0x10", nullptr},
      {D::TYPE_INT, "0x1G", nullptr},
      {D::TYPE_INT, "1.5", nullptr},
      {D::TYPE_INT, "abc", nullptr},
      {D::TYPE_INT, ".", nullptr},
      {D::TYPE_INT, "+", nullptr},
      {D::TYPE_INT, "-", nullptr},
      {D::TYPE_INT, "", nullptr},
      {D::TYPE_INT64, "4294967297", "4294967297"},
      {D::TYPE_INT64, "-9223372036854775808", "-9223372036854775808"},
      {D::TYPE_INT64, "12a", nullptr},
      {D::TYPE_REAL, "1e3", "1000"},
      {D::TYPE_REAL, "+2.5", "2.5"},
      {D::TYPE_REAL, "1,5", nullptr},
      {D::TYPE_REAL, "x", nullptr},
      {D::TYPE_POINT2, "1, 2", "1, 2"},
      {D::TYPE_POINT2, "1 ,2", "1, 2"},
      {D::TYPE_POINT2, "1, 2, 3", "1, 2"},
      {D::TYPE_POINT2, "1 2", nullptr},
      {D::TYPE_POINT2, "1,", nullptr},
      {D::TYPE_POINT3, "1,2,3", "1, 2, 3"},
      {D::TYPE_POINT4, "1,2,3,-4.5", "1, 2, 3, -4.5"},
      {D::TYPE_IPOINT2, "1, -2", "1, -2"},
      {D::TYPE_IPOINT3, "1,2,0x10", "1, 2, 16"},
      {D::TYPE_IPOINT4, "1,2,3,4", "1, 2, 3, 4"},
      {D::TYPE_IPOINT3, "1,2", nullptr},
      {D::TYPE_BOOL, "YES", "yes"},
      {D::TYPE_BOOL, "On", "yes"},
      {D::TYPE_BOOL, "1", "yes"},
      {D::TYPE_BOOL, "off", "no"},
      {D::TYPE_BOOL, "2", nullptr},
      {D::TYPE_R3OZEZOD, "255, 128, 0", "255, 128, 0, 255"},
      {D::TYPE_R3OZEZOD, "255, 128, 0, 64", "255, 128, 0, 64"},
      {D::TYPE_R3OZEZOD, "0, 0, 0, 300", "0, 0, 0, 44"},
      {D::TYPE_R3OZEZOD, "1, 2, 3 x, 9", "1, 2, 3, 255"},
      {D::TYPE_R3OZEZOD, "256, 0, 0", nullptr},
      {D::TYPE_R3OZEZOD, "-1, 0, 0", nullptr},
      {D::TYPE_R3OZEZOD, "1, 2", nullptr},
      {D::TYPE_R3OZEZOD, "1, 2, 3,", nullptr},
      {D::TYPE_MATRIX, "[[1, 0, 0] [0, 1, 0] [0, 0, 1] [5, 6, 7]]", "[[1, 0, 0] [0, 1, 0] [0, 0, 1] [5, 6, 7]]"},
      {D::TYPE_MATRIX, "[ [1,0,0]  [0,1,0] [0,0,1] [5,6,7] ]", "[[1, 0, 0] [0, 1, 0] [0, 0, 1] [5, 6, 7]]"},
      {D::TYPE_MATRIX, "[1, 0, 0] [0, 1, 0] [0, 0, 1] [5, 6, 7]", nullptr},
      {D::TYPE_MATRIX, "[[ 1, 0, 0] [0, 1, 0] [0, 0, 1] [5, 6, 7]]", nullptr},
      {D::TYPE_MATRIX, "[[1, 0, 0] [0, 1, 0] [0, 0, 1]]", nullptr},
      {D::TYPE_MATRIX, "[[1, 0, 0] [0, 1, 0] [0, 0, 1] [5, 6, 7]", nullptr},
      {D::TYPE_STRING, "any text", "\"any text\""},
  };
  Sinks sinks;
  for (const ValueCase &c : cases)
  {
    SCOPED_TRACE(std::string(blk_type_short_id(c.type)) + " " + c.text);
    Reporter r;
    DataBlock::InstallReporterRAII guard(&r);
    DataBlock blk;
    int i = add(blk, "v", c.type, c.text);
    if (!c.written)
    {
      EXPECT_EQ(i, -1);
      // A refused value must leave no half-added parameter behind, and must be reported exactly
      // once.
      EXPECT_EQ(blk.paramCount(), 0u);
      ASSERT_EQ(r.messages.size(), 1u);
      EXPECT_EQ(r.last().substr(0, 12), "BLK invalid ");
      continue;
    }
    ASSERT_EQ(i, 0);
    EXPECT_EQ(blk.getParamType(0), c.type);
    EXPECT_EQ(write_text(blk), std::string("v:") + blk_type_short_id(c.type) + "=" + c.written + ";");
  }
}

TEST(BlkValues, MatrixColumnsAndColourPacking)
{
  DataBlock blk;
  ASSERT_EQ(add(blk, "m", D::TYPE_MATRIX, "[[1, 2, 3] [4, 5, 6] [7, 8, 9] [10, 11, 12]]"), 0);
  TMatrix tm = blk.getTm(0);
  // Each bracketed group fills one m[] entry: for i = 4 the check reads m[1][1] and expects 5, the
  // middle number of the second group.
  for (int i = 0; i < 12; i++) EXPECT_EQ(tm.m[i / 3][i % 3], float(i + 1));
  ASSERT_EQ(add(blk, "c", D::TYPE_R3OZEZOD, "1, 2, 3, 4"), 1);
  // The fourth component lands in the top byte and the third in the lowest, so 1, 2, 3, 4 packs to
  // 0x04010203.
  EXPECT_EQ(blk.getR3ozezod(1).u, 0x04010203u);
}

TEST(BlkValues, TypeConflictInsertionAndLimits)
{
  Reporter r;
  DataBlock::InstallReporterRAII guard(&r);
  DataBlock blk;
  EXPECT_EQ(add(blk, "x", D::TYPE_INT, "1"), 0);
  EXPECT_EQ(add(blk, "x", D::TYPE_REAL, "2"), -1);
  EXPECT_NE(r.last().find("already exists with type int"), std::string::npos);
  // The same name with the same type adds a second parameter instead of overwriting the first;
  // only a different type is a conflict.
  EXPECT_EQ(add(blk, "x", D::TYPE_INT, "2"), 1);
  EXPECT_EQ(add(blk, "y", D::TYPE_POINT3, "7, 8, 9", 0), 0);
  // Index 2 counts after y was put in front: y, x=1, x=2 becomes y, x=1, z, x=2.
  EXPECT_EQ(add(blk, "z", D::TYPE_STRING, "s", 2), 2);
  EXPECT_EQ(write_text(blk), "y:p3=7, 8, 9\nx:i=1\nz:t=\"s\"\nx:i=2\n");
  // A Point3 is wider than the four bytes a parameter holds in place, so this confirms that its
  // payload is still found after a string was inserted behind it.
  EXPECT_EQ(blk.getPoint3(0).z, 9.f);

  DataBlock full;
  // Fills the block to 65535 parameters, the largest count 16 bits can hold, so that the next add
  // must be refused.
  for (int i = 0; i < 65535; i++) ASSERT_EQ(full.addInt("p", i), i);
  // Drops the type conflict reported earlier, so the count below covers the overflow alone.
  r.messages.clear();
  EXPECT_EQ(add(full, "p", D::TYPE_INT, "5"), -1);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_NE(r.last().find("parameters count exceeds maximum value"), std::string::npos);
}

TEST(BlkValues, HugeStringIsKeptWithAWarning)
{
  Sinks sinks;
  DataBlock blk;
  std::string text(9000, 'x');
  EXPECT_EQ(add(blk, "s", D::TYPE_STRING, text.c_str()), 0);
  EXPECT_EQ(blk.getStr(0), text);
  // The length only draws a log warning; the add succeeds and all 9000 characters are kept.
  ASSERT_EQ(Sinks::warnings().size(), 1u);
  EXPECT_NE(Sinks::warnings()[0].find("is really long (9000 bytes)"), std::string::npos);
}

TEST(BlkValues, NaiveNumberKeepsSixtyFourBits)
{
  const char text[] = "0x7fffffffffffffff;";
  long v = 0;
  // The return value points at the first character not consumed, here the ';', and is null when no
  // number starts the text. The expected value is the largest signed 64-bit number, so it needs a
  // platform where long has 64 bits.
  const char *end = parse_naive_number<long>(text, text + sizeof(text), v);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(*end, ';');
  EXPECT_EQ(v, 0x7fffffffffffffffL);
  EXPECT_EQ(parse_naive_number<long>("x", "x" + 2, v), nullptr);
}

// Random decimal texts: digits, an optional point and exponent, sometimes far outside the float range.
std::string random_real(std::mt19937 &rng)
{
  // coin gives 0 to 3: a quarter of the texts get a minus sign, three quarters a point and a
  // quarter an exponent. Up to 20 digits on each side of the point can exceed what a 64-bit
  // integer holds, and exponents up to 50 either way reach overflow and underflow.
  std::uniform_int_distribution<int> digit(0, 9), len(1, 20), coin(0, 3), exp(-50, 50);
  std::string s;
  if (coin(rng) == 0) s += '-';
  for (int i = len(rng); i > 0; i--) s += char('0' + digit(rng));
  if (coin(rng))
  {
    s += '.';
    for (int i = len(rng); i > 0; i--) s += char('0' + digit(rng));
  }
  if (coin(rng) == 0) s += "e" + std::to_string(exp(rng));
  return s;
}

TEST(BlkValues, RealsMatchStrtofBitForBit)
{
  // The fixed seed repeats the same sequence on each run, so a failing text can be reproduced.
  std::mt19937 rng(12345);
  for (int n = 0; n < 100000; n++)
  {
    std::string text = random_real(rng);
    DataBlock blk;
    ASSERT_EQ(add(blk, "r", D::TYPE_REAL, text.c_str()), 0) << text;
    float ours = blk.getReal(0), theirs = strtof(text.c_str(), nullptr);
    uint32_t a, b;
    // Comparing the bits tells -0 from 0, which float equality would treat as the same.
    memcpy(&a, &ours, 4);
    memcpy(&b, &theirs, 4);
    ASSERT_EQ(a, b) << text;
  }
}
} // namespace
