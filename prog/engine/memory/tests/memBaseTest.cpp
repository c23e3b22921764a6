// The heap object, the allocator pointers, the usage counters and text, and the fixed debug queries.
#include "../stdDlmallocAllocator.h"

#include <memory/kor_memBase.h>

#include <gtest/gtest.h>

#include <malloc.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{
// Exercises the heap through its pointers and free functions and checks that the usage counters
// follow each block. Most tests take a Counters snapshot, allocate, and compare the change with
// the sum of share() over the blocks still held; after the last release the change must be zero.
// Only differences are compared, because other blocks may be held before a test starts. The
// counters cover the whole process, so a snapshot and its checks must not have unrelated counted
// allocations between them.
int64_t units()
{
  return int64_t(korvo_memory_stat::get_memory_allocated()) / 16;
}
int64_t blocks()
{
  return int64_t(korvo_memory_stat::get_memchunk_count());
}
// Rounds the usable size, not the requested one, up to units of 16 bytes: a usable size of 40
// gives 55 / 16 = 3 units.
int64_t share(void *p)
{
  return int64_t((malloc_usable_size(p) + 15) / 16);
}

// The members read the counters when the object is built, and each check reads them again. Deltas
// therefore run from construction, not from the previous check, and one object can serve a whole
// test.
struct Counters
{
  int64_t u = units(), b = blocks();
  void expectDelta(int64_t du, int64_t db) const
  {
    EXPECT_EQ(units() - u, du);
    EXPECT_EQ(blocks() - b, db);
  }
};
} // namespace

TEST(MemBase, AllNinePointersAreTheOneHeapObject)
{
  ASSERT_NE(stdmem, nullptr);
  EXPECT_NE(mem_mgr_inited, 0);
  IMemAlloc *all[] = {stdmem, tmpmem, inimem, midmem, strmem, uimem, globmem, scriptmem, defaultmem};
  for (IMemAlloc *m : all) EXPECT_EQ(m, stdmem);
  EXPECT_NE(dynamic_cast<StdDlmallocAllocator *>(stdmem), nullptr);
  korvo_force_init_memmgr(); // idempotent
  EXPECT_EQ(defaultmem, stdmem);
  EXPECT_FALSE(stdmem->isEmpty());
}

TEST(MemBase, AllocCountsUsableSizeInUnitsAndOneBlock)
{
  Counters c;
  void *p = memalloc(24);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(stdmem->getSize(p), malloc_usable_size(p));
  // The C library chooses the usable size, so the literal figure is checked only when it is
  // exactly 24; the next line holds for any size.
  if (malloc_usable_size(p) == 24) c.expectDelta(2, 1); // a block of usable size 24 is 2 units
  c.expectDelta(share(p), 1);
  memfree_anywhere(p);
  c.expectDelta(0, 0);
}

TEST(MemBase, EveryAllocationFormIsCounted)
{
  Counters c;
  void *a = stdmem->alloc(100);
  void *b = stdmem->tryAlloc(200);
  void *d = stdmem->allocAligned(300, 64);
  void *e = memalloc_default(1);
  void *f = memalloc_aligned_default(40, 32);
  // All five blocks are still held here, so the units must be the sum of their shares, whichever
  // function made them.
  c.expectDelta(share(a) + share(b) + share(d) + share(e) + share(f), 5);
  EXPECT_EQ(uintptr_t(d) % 64, 0u);
  EXPECT_EQ(uintptr_t(f) % 32, 0u);
  stdmem->free(a);
  stdmem->free(b);
  stdmem->freeAligned(d);
  memfree_default(e);
  memfree_aligned_default(f);
  c.expectDelta(0, 0);
}

TEST(MemBase, FreeOfNullChangesNothing)
{
  Counters c;
  memfree_anywhere(nullptr);
  stdmem->free(nullptr);
  stdmem->freeAligned(nullptr);
  memfree_default(nullptr);
  c.expectDelta(0, 0);
  EXPECT_EQ(stdmem->getSize(nullptr), 0u);
}

TEST(MemBase, AlignedWithZeroAlignmentIsPageAligned)
{
  Counters c;
  void *p = stdmem->allocAligned(100, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(uintptr_t(p) % 4096, 0u);
  c.expectDelta(share(p), 1);
  stdmem->freeAligned(p);
  c.expectDelta(0, 0);
}

TEST(MemBase, ReallocMovesTheShare)
{
  Counters c;
  char *p = (char *)memrealloc_default(nullptr, 10); // like alloc
  ASSERT_NE(p, nullptr);
  c.expectDelta(share(p), 1);
  // Nine digits and the terminator fill the ten requested bytes, so the string comparison after
  // growing shows that the contents were carried over.
  memcpy(p, "123456789", 10);
  p = (char *)memrealloc_default(p, 5000);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "123456789");
  // Still one block: the old share must be taken off and the new one added, whether or not the
  // address changed.
  c.expectDelta(share(p), 1);
  p = (char *)stdmem->realloc(p, 3);
  ASSERT_NE(p, nullptr);
  c.expectDelta(share(p), 1);
  EXPECT_EQ(stdmem->realloc(p, 0), nullptr); // releases the block, no fatal
  c.expectDelta(0, 0);
}

TEST(MemBase, ResizeInplaceAnswersFromTheUsableSize)
{
  Counters c;
  void *p = memalloc(40);
  size_t usable = malloc_usable_size(p);
  // A second snapshot, taken while the block is held, shows that the resize queries leave the
  // counters alone; the first one checks the final release.
  Counters after;
  EXPECT_TRUE(stdmem->resizeInplace(p, 0));
  EXPECT_FALSE(stdmem->resizeInplace(nullptr, 5));
  EXPECT_TRUE(stdmem->resizeInplace(nullptr, 0));
  EXPECT_TRUE(stdmem->resizeInplace(p, usable));
  EXPECT_TRUE(memresizeinplace_default(p, 1));
  // One byte past the usable size is the smallest request that must be refused.
  EXPECT_FALSE(stdmem->resizeInplace(p, usable + 1));
  after.expectDelta(0, 0);
  memfree_anywhere(p);
  c.expectDelta(0, 0);
}

TEST(MemBase, CallocZeroesAndChecksTheProduct)
{
  Counters c;
  unsigned char *p = (unsigned char *)memcalloc_default(10, 8);
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 80; i++) EXPECT_EQ(p[i], 0);
  c.expectDelta(share(p), 1);
  memfree_default(p);
  // A product of 0 must still give a block of its own, which is counted and has to be released.
  void *z = memcalloc_default(0, 100);
  EXPECT_NE(z, nullptr);
  memfree_default(z);
  c.expectDelta(0, 0);
}

TEST(MemBase, StrDup)
{
  Counters c;
  EXPECT_EQ(str_dup(nullptr, strmem), nullptr);
  char *e = str_dup("", strmem);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e[0], 0);
  c.expectDelta(share(e), 1);
  char *s = str_dup("hello", strmem);
  EXPECT_STREQ(s, "hello");
  EXPECT_NE(s, (const char *)"hello");
  strmem->free(e);
  strmem->free(s);
  c.expectDelta(0, 0);
}

namespace
{
// An allocator whose alloc gives null, as the heap's does once a fatal handler lets the fatal path return.
struct NullAlloc final : IMemAlloc
{
  void destroy() override {}
  bool isEmpty() override { return true; }
  size_t getSize(void *) override { return 0; }
  void *alloc(size_t) override { return nullptr; }
  void *tryAlloc(size_t) override { return nullptr; }
  void *allocAligned(size_t, size_t) override { return nullptr; }
  bool resizeInplace(void *, size_t) override { return false; }
  void *realloc(void *, size_t) override { return nullptr; }
  void free(void *) override {}
  void freeAligned(void *) override {}
};
} // namespace

TEST(MemBase, StrDupGivesNullWhenTheAllocatorDoes)
{
  // Covers the null check after the allocation in str_dup; without it, the copy would write four
  // bytes, "abc" and its terminator, through a null pointer.
  NullAlloc a;
  EXPECT_EQ(str_dup("abc", &a), nullptr);
}

TEST(MemBase, TryAllocGivesNullWithoutHookOrFatal)
{
  // Static, so that the lambda can use it without a capture; reset below because the test may run
  // more than once in a process.
  static int hookCalls = 0;
  hookCalls = 0;
  kgs_on_out_of_memory = [](size_t)
  {
    hookCalls++;
    return true;
  };
  Counters c;
  // 2^62 bytes fits in size_t without wrapping but is far more than can be mapped, so the request
  // fails.
  EXPECT_EQ(stdmem->tryAlloc(size_t(1) << 62), nullptr);
  // Cleared before the checks, so that no later test runs into this hook.
  kgs_on_out_of_memory = nullptr;
  EXPECT_EQ(hookCalls, 0);
  c.expectDelta(0, 0);
}

TEST(MemBase, MemsetDw)
{
  uint32_t buf[6] = {1, 1, 1, 1, 1, 1};
  // Fills elements 1 to 4 only; elements 0 and 5 keep their 1 and would show a write outside the
  // range.
  memset_dw(buf + 1, 0xDEADBEEF, 4);
  EXPECT_EQ(buf[0], 1u);
  for (int i = 1; i < 5; i++) EXPECT_EQ(buf[i], 0xDEADBEEFu);
  EXPECT_EQ(buf[5], 1u);
  memset_dw(buf, 7, 0);
  memset_dw(buf, 7, -3);
  EXPECT_EQ(buf[0], 1u);
}

TEST(MemBase, UsageQueries)
{
  // 65536 bytes are at least 4096 units, which guarantees the lower bound of 64 KiB checked below.
  void *p = memalloc(64 * 1024);
  // Read once and compared with several queries, so nothing counted may be allocated or freed in
  // between. A unit is 16 bytes, hence 64 units to a KiB.
  int64_t u = int64_t(muc.units());
  EXPECT_EQ(korvo_memory_stat::get_memory_allocated(false), size_t(u * 16));
  EXPECT_EQ(korvo_memory_stat::get_memory_allocated(true), size_t(u * 16)); // the C-runtime pair stays zero
  EXPECT_EQ(korvo_memory_stat::get_memory_allocated_kb(false), int(u / 64));
  EXPECT_EQ(korvo_memory_stat::get_memory_allocated_kb(true), int(u / 64));
  EXPECT_GE(korvo_memory_stat::get_memory_allocated_kb(false), 64);
  EXPECT_EQ(korvo_memory_stat::get_memchunk_count(true), korvo_memory_stat::get_memchunk_count(false));
  EXPECT_EQ(korvo_memory_stat::get_malloc_call_count(), 0u);
  EXPECT_EQ(get_memory_committed(), 0u);
  EXPECT_EQ(get_memory_committed_max(), 0u);
  EXPECT_EQ(get_max_mem_used(), 0u);
  EXPECT_EQ(muc_crt.units.load(), 0);
  EXPECT_EQ(muc_crt.blocks.load(), 0);
  memfree_anywhere(p);
}

TEST(MemBase, UsageText)
{
  void *p = memalloc(10000);
  char buf[256];
  get_memory_stats(buf, sizeof(buf));
  char expect[256];
  // Built from the counters while the block is still held, so it matches only if they have not
  // moved since the text was made.
  snprintf(expect, sizeof(expect), "--- Mem stats ---\n%lldK in %lld ptrs (CRT: 0K in 0)\n",
           (long long)(muc.units() * 16 / 1024), (long long)muc.blocks());
  EXPECT_STREQ(buf, expect);
  memfree_anywhere(p);
}

TEST(MemBase, UsageTextIsCutAtTheBuffer)
{
  char buf[32];
  memset(buf, 'x', sizeof(buf));
  // The size includes the terminator: 10 leaves nine characters and a zero at index 9, and index
  // 10 must stay untouched.
  get_memory_stats(buf, 10);
  EXPECT_STREQ(buf, "--- Mem s");
  EXPECT_EQ(buf[10], 'x');

  memset(buf, 'x', sizeof(buf));
  // The header is 18 characters with its newline, so 19 bytes hold it and nothing of the second
  // line.
  get_memory_stats(buf, 19); // the header and the terminator exactly
  EXPECT_STREQ(buf, "--- Mem stats ---\n");

  memset(buf, 'x', sizeof(buf));
  // Leaves 21 characters, 18 of header and 3 of the usage line. Those three depend on the current
  // counts, so only the length and the header are checked.
  get_memory_stats(buf, 22);
  EXPECT_EQ(strlen(buf), 21u);
  EXPECT_EQ(std::string(buf).rfind("--- Mem stats ---\n", 0), 0u);

  memset(buf, 'x', sizeof(buf));
  get_memory_stats(buf, 1);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[1], 'x');

  memset(buf, 'x', sizeof(buf));
  get_memory_stats(buf, 0); // nothing written
  EXPECT_EQ(buf[0], 'x');
}

TEST(MemBase, DebugQueriesAnswerFixedValues)
{
  // Only its address is passed, so it needs no value.
  int x;
  EXPECT_EQ(get_memcollect_cur_thread_cb(), nullptr);
  EXPECT_STREQ(KorDbgMem::get_ptr_allocation_call_stack(&x), "n/a");
  EXPECT_TRUE(KorDbgMem::check_memory(false));
  EXPECT_TRUE(KorDbgMem::check_memory(true));
  EXPECT_FALSE(KorDbgMem::enable_stack_fill(true));
  EXPECT_FALSE(KorDbgMem::enable_stack_fill(false));
}

TEST(MemBase, UnprofiledMemoryIsNotCounted)
{
  Counters c;
  void *p = ko_profiler::unprofiled_mem_alloc(1000);
  ASSERT_NE(p, nullptr);
  // Writing all 1000 bytes shows that the block is usable although the counters do not see it.
  memset(p, 1, 1000);
  c.expectDelta(0, 0);
  ko_profiler::unprofiled_mem_free(p);
  ko_profiler::unprofiled_mem_free(nullptr);
  c.expectDelta(0, 0);
}

TEST(MemBase, DestroyOfAHeapMadeObjectReturnsItsShare)
{
  Counters c;
  // The object itself lives in a counted block that the test never frees. The final delta of zero
  // therefore holds only if destroy gives that block back, and the object must not be used
  // afterwards.
  void *mem = memalloc(sizeof(StdDlmallocAllocator));
  IMemAlloc *a = new (mem) StdDlmallocAllocator;
  void *p = a->alloc(8);
  a->free(p);
  a->destroy();
  c.expectDelta(0, 0);
}
