#include <ioSys/kor_dataBlock.h>
#include <gtest/gtest.h>
TEST(X, Y) { DataBlock b; EXPECT_EQ(b.paramCount(), 0u); }
