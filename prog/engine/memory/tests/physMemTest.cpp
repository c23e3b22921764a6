// The page allocator korvo_phys_memory.
#include <memory/kor_physMem.h>

#include <debug/kor_assert.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace korvo_phys_memory;

namespace
{
// Filled by the handler and emptied by each new RecordAssertions, so a test must read it before it
// makes another recorder.
std::vector<std::string> failed_conds;

// A null condition is stored as an empty string, because building a std::string from null is
// undefined. After the false result the asserting function carries on, which lets the tests check
// what it returns.
bool recording_handler(bool, const char *, int, const char *, const char *cond, const char *, const KorvoSafeArg *, int)
{
  failed_conds.push_back(cond ? cond : "");
  return false;
}

// Records failed assertions instead of taking the fatal path, as with a debugger attached.
struct RecordAssertions
{
  // Saved by the member initializer, before the constructor body installs the recorder; the
  // destructor puts it back at the end of the scope.
  kgs_assertion_handler_t prev = kgs_assertion_handler;
  RecordAssertions()
  {
    failed_conds.clear();
    kgs_assertion_handler = &recording_handler;
  }
  ~RecordAssertions() { kgs_assertion_handler = prev; }
};
} // namespace

TEST(PhysMem, AllocRoundsToPagesAndFreeReturnsThem)
{
  size_t before = get_allocated_phys_mem();
  char *p = (char *)alloc_phys_mem(5000, 0, PM_PROT_CPU_ALL, true, false);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(uintptr_t(p) % 4096, 0u);
  // 5000 bytes need two pages, so the total rises by 8192 and not by the size asked for.
  EXPECT_EQ(get_allocated_phys_mem(), before + 2 * 4096);
  EXPECT_GE(get_max_allocated_phys_mem(), get_allocated_phys_mem());
  memset(p, 0xAB, 8192); // both pages are mapped read-write
  EXPECT_EQ((unsigned char)p[8191], 0xAB);
  EXPECT_TRUE(free_phys_mem(p, false));
  EXPECT_EQ(get_allocated_phys_mem(), before);
}

TEST(PhysMem, PeakFollowsTheTotal)
{
  size_t before = get_allocated_phys_mem();
  void *a = alloc_phys_mem(3 * 4096, 4096, PM_PROT_CPU_READ | PM_PROT_CPU_WRITE);
  void *b = alloc_phys_mem(1, 0, PM_PROT_CPU_READ);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Three whole pages plus one byte rounded up to a page make four.
  EXPECT_EQ(get_allocated_phys_mem(), before + 4 * 4096);
  size_t peak = get_max_allocated_phys_mem();
  // The peak covers the whole process, and earlier tests may have pushed it higher, so only a
  // lower bound holds here.
  EXPECT_GE(peak, before + 4 * 4096);
  EXPECT_TRUE(free_phys_mem(a));
  EXPECT_TRUE(free_phys_mem(b));
  EXPECT_EQ(get_allocated_phys_mem(), before);
  // Freeing lowers the total but leaves the peak where it was.
  EXPECT_EQ(get_max_allocated_phys_mem(), peak);
}

TEST(PhysMem, ManyBlocksFreedInAnyOrder)
{
  size_t before = get_allocated_phys_mem();
  std::vector<void *> blocks;
  for (int i = 0; i < 40; i++) blocks.push_back(alloc_phys_mem(4096 * (1 + i % 3), 0, PM_PROT_CPU_ALL));
  // Free from the middle out, so the last-into-slot removal is exercised.
  for (int i = 0; i < 40; i += 2) EXPECT_TRUE(free_phys_mem(blocks[i]));
  // The even indices went first in rising order; the odd ones follow from the top down, so all 40
  // blocks are freed once.
  for (int i = 39; i > 0; i -= 2) EXPECT_TRUE(free_phys_mem(blocks[i]));
  EXPECT_EQ(get_allocated_phys_mem(), before);
}

TEST(PhysMem, FreeOfNullIsTrue)
{
  EXPECT_TRUE(free_phys_mem(nullptr, false));
}

TEST(PhysMem, UnknownBlockWithIgnoreIsQuietlyFalse)
{
  RecordAssertions rec;
  int x;
  // The address of a local was never handed out by the allocator, so the lookup must fail.
  EXPECT_FALSE(free_phys_mem(&x, true));
  EXPECT_TRUE(failed_conds.empty());
}

TEST(PhysMem, UnknownBlockWithoutIgnoreFailsTheAssertion)
{
  RecordAssertions rec;
  int x;
  EXPECT_FALSE(free_phys_mem(&x, false));
  ASSERT_EQ(failed_conds.size(), 1u);
  // Compares the text of the asserted condition, so rewording that assertion means changing this
  // line too.
  EXPECT_EQ(failed_conds[0], "ignore_unknown");
}

TEST(PhysMem, FreedBlockIsUnknownAfterwards)
{
  void *p = alloc_phys_mem(100, 0, PM_PROT_CPU_ALL);
  ASSERT_TRUE(free_phys_mem(p));
  RecordAssertions rec;
  EXPECT_FALSE(free_phys_mem(p, true));
  EXPECT_TRUE(failed_conds.empty());
}

TEST(PhysMem, ZeroSizeAndGpuFlagsFailAssertions)
{
  RecordAssertions rec;
  EXPECT_EQ(alloc_phys_mem(0, 0, PM_PROT_CPU_ALL), nullptr);
  ASSERT_EQ(failed_conds.size(), 1u);
  EXPECT_EQ(failed_conds[0], "size != 0");

  size_t before = get_allocated_phys_mem();
  void *p = alloc_phys_mem(4096, 0, PM_PROT_CPU_ALL | PM_PROT_GPU_READ);
  // The list is not cleared between the two calls, so the zero-size failure still sits at index 0.
  ASSERT_EQ(failed_conds.size(), 2u);
  EXPECT_NE(failed_conds[1].find("PM_PROT_GPU_READ"), std::string::npos);
  // After a returning assertion the mapping goes on with the CPU bits.
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(get_allocated_phys_mem(), before + 4096);
  EXPECT_TRUE(free_phys_mem(p));
}

TEST(PhysMem, ExternalAmountsRoundUpToPages)
{
  size_t before = get_allocated_phys_mem();
  add_ext_allocated_phys_mem(1);
  EXPECT_EQ(get_allocated_phys_mem(), before + 4096);
  EXPECT_GE(get_max_allocated_phys_mem(), before + 4096);
  add_ext_allocated_phys_mem(4097);
  EXPECT_EQ(get_allocated_phys_mem(), before + 3 * 4096);
  // Negative amounts round towards zero: -12288 is exactly three pages, while -1 gives back
  // nothing. Adding 1 and then -1 therefore leaves a page counted, and a caller has to return
  // whole pages.
  add_ext_allocated_phys_mem(-3 * 4096);
  EXPECT_EQ(get_allocated_phys_mem(), before);
  add_ext_allocated_phys_mem(-1); // rounds up to 0 pages
  EXPECT_EQ(get_allocated_phys_mem(), before);
  add_ext_allocated_phys_mem(0);
  EXPECT_EQ(get_allocated_phys_mem(), before);
}
