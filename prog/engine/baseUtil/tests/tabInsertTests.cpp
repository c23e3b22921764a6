// Gap insertion into raw arrays: positions, moved contents and the growth of the capacity.
#include <generic/kor_tabUtils.h>

#include "countingAlloc.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <vector>

namespace
{
// Checks kor_tab_insert2 on a raw block and on a kor::Vector. The fixture keeps pointer, capacity
// and count together, passes them to each insertion and stores the returned block, so one object
// can go through a chain of insertions. Its allocator counts calls, which lets the tests tell a
// move in place from a reallocation or a copy to a new block.
struct RawTab
{
  CountingAlloc mem;
  void *data = nullptr;
  unsigned capacity = 0, count = 0;

  ~RawTab() { mem.free(data); }
  unsigned insert(long at, long n, long elemSize, long step = 0)
  {
    // Starts at a value that no test expects, so a call that left the position unset would show.
    unsigned pos = ~0u;
    data = kor_tab_insert2(data, capacity, count, &mem, at, n, elemSize, step, pos);
    return pos;
  }
  int *ints() const { return (int *)data; }
};

// Appends one element after another and records every capacity the array takes.
std::vector<unsigned> capacities(int inserts, long elemSize, long step)
{
  RawTab t;
  std::vector<unsigned> caps;
  for (int i = 0; i < inserts; i++)
  {
    t.insert(t.count, 1, elemSize, step);
    if (caps.empty() || caps.back() != t.capacity) caps.push_back(t.capacity);
  }
  return caps;
}
} // namespace

TEST(TabInsert, CapacityGrowsByHalfOrToTheStep)
{
  // Each growth is half the old capacity, rounded up: 3 becomes 5 and 5 becomes 8. The first block
  // holds 16 bytes' worth of elements but at least one, hence 1, 4 and 1 for sizes 16, 4 and 32.
  EXPECT_EQ(capacities(12, 16, 0), (std::vector<unsigned>{1, 2, 3, 5, 8, 12}));
  EXPECT_EQ(capacities(9, 4, 0), (std::vector<unsigned>{4, 6, 9}));
  EXPECT_EQ(capacities(2, 32, 0), (std::vector<unsigned>{1, 2}));
  EXPECT_EQ(capacities(32, 16, 32), (std::vector<unsigned>{32}));
  EXPECT_EQ(capacities(33, 16, 32), (std::vector<unsigned>{32, 64}));
}

TEST(TabInsert, SeveralElementsGrowToAtLeastTheNewCount)
{
  RawTab t;
  EXPECT_EQ(t.insert(0, 7, 4), 0u);
  EXPECT_EQ(t.count, 7u);
  EXPECT_EQ(t.capacity, 7u); // 16 / 4 = 4 is too small
  t.insert(0, 1, 4, 5);
  EXPECT_EQ(t.capacity, 10u); // 8 rounded up to a multiple of 5
}

TEST(TabInsert, PositionBeyondTheEndAppends)
{
  RawTab t;
  t.insert(0, 3, 4);
  for (int i = 0; i < 3; i++) t.ints()[i] = i;
  EXPECT_EQ(t.insert(10, 1, 4), 3u);
  t.ints()[3] = 3;
  EXPECT_EQ(t.count, 4u);
  for (int i = 0; i < 4; i++) EXPECT_EQ(t.ints()[i], i);
}

TEST(TabInsert, GapWithSpareCapacityMovesTheTailInPlace)
{
  RawTab t;
  // The step of 8 leaves room for five more, so the next insertion needs no allocation.
  t.insert(0, 3, 4, 8);
  t.ints()[0] = 'A', t.ints()[1] = 'B', t.ints()[2] = 'C';
  void *before = t.data;
  int calls = t.mem.allocs + t.mem.reallocs;
  EXPECT_EQ(t.insert(1, 2, 4), 1u);
  EXPECT_EQ(t.data, before);
  EXPECT_EQ(t.mem.allocs + t.mem.reallocs, calls);
  EXPECT_EQ(t.count, 5u);
  EXPECT_EQ(t.ints()[0], 'A');
  // B and C move from 1 and 2 to 3 and 4; the gap at 1 and 2 is not checked, as nothing was
  // written there.
  EXPECT_EQ(t.ints()[3], 'B');
  EXPECT_EQ(t.ints()[4], 'C');
}

TEST(TabInsert, GrowingInsideCopiesToANewBlockAndAtTheEndReallocates)
{
  RawTab t;
  t.insert(0, 4, 4);
  for (int i = 0; i < 4; i++) t.ints()[i] = i;
  ASSERT_EQ(t.capacity, 4u);

  t.insert(2, 1, 4);
  t.ints()[2] = 99;
  EXPECT_EQ(t.mem.allocs, 1);
  EXPECT_EQ(t.mem.frees, 1);
  EXPECT_EQ(t.capacity, 6u);
  EXPECT_EQ((std::vector<int>(t.ints(), t.ints() + 5)), (std::vector<int>{0, 1, 99, 2, 3}));

  int reallocs = t.mem.reallocs;
  // 5 + 2 exceeds 6, so the capacity grows to 9. Only the first five values are compared because
  // the two new slots are unwritten.
  t.insert(5, 2, 4);
  EXPECT_EQ(t.mem.reallocs, reallocs + 1);
  EXPECT_EQ(t.mem.allocs, 1);
  EXPECT_EQ(t.capacity, 9u);
  EXPECT_EQ((std::vector<int>(t.ints(), t.ints() + 5)), (std::vector<int>{0, 1, 99, 2, 3}));
  EXPECT_EQ(t.mem.live, 1);
}

TEST(TabInsert, NothingToInsertReportsThePositionUnclamped)
{
  RawTab t;
  t.insert(0, 2, 4);
  void *before = t.data;
  // With a count of 2, an insertion of one element would report 2 here, not 10.
  EXPECT_EQ(t.insert(10, 0, 4), 10u);
  EXPECT_EQ(t.insert(1, -3, 4), 1u);
  EXPECT_EQ(t.data, before);
  EXPECT_EQ(t.count, 2u);
  EXPECT_EQ(t.capacity, 4u);
}

TEST(TabInsert, VectorGapGrowsThroughTheVectorsAllocator)
{
  CountingAlloc mem;
  {
    kor::Vector<int> v{kor::MemPtrAllocator(&mem)};
    unsigned pos = ~0u;
    for (int i = 0; i < 3; i++) kor_tab_insert2(v, long(v.size()), 1, 0, pos)[pos] = i + 1;
    EXPECT_EQ(v.capacity(), 4u);
    int *d = kor_tab_insert2(v, 1, 2, 0, pos);
    EXPECT_EQ(pos, 1u);
    EXPECT_EQ(d, v.data());
    d[1] = d[2] = 9;
    EXPECT_EQ(std::vector<int>(v.begin(), v.end()), (std::vector<int>{1, 9, 9, 2, 3}));
    EXPECT_EQ(v.capacity(), 6u); // 4 grown by half
  }
  EXPECT_EQ(mem.live, 0);
}
