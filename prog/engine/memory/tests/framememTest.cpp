// The main thread's frame allocator: block layout, release order, the arena's end, regions and validators.
#include "../frameMemAlloc.h"
#include "assertRecorder.h"
#include "logCapture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
class Framemem : public testing::Test
{
protected:
  FrameMemAlloc *m = nullptr;
  FramememState initial;

  void SetUp() override
  {
    m = as_framemem();
    ASSERT_NE(m, nullptr);
    reset_framemem();
    initial = m->state;
  }
  void TearDown() override { reset_framemem(); }

  bool atInitial() const { return m->state.cur_ptr == initial.cur_ptr && m->state.last_ptr == initial.last_ptr; }
  uint32_t distanceOf(void *p) const
  {
    uint32_t d;
    memcpy(&d, (char *)p - FrameMemAlloc::HEADER, sizeof(d));
    return d;
  }
  // The bytes from the first block's data to the end of the arena.
  size_t roomFromFirstBlock() const { return size_t(m->end - (initial.cur_ptr + FrameMemAlloc::HEADER)); }
};
} // namespace

TEST_F(Framemem, MainThreadHasItsArenaFromStaticInitialisation)
{
  EXPECT_EQ(thread_framemem, (IMemAlloc *)m);
  EXPECT_EQ(framemem_ptr(), (IMemAlloc *)m);
  EXPECT_NE(thread_framemem, tmpmem);
  EXPECT_EQ(size_t(m->end - (char *)m), size_t(1) << 20);
  // A zero bottom header, both pointers just behind it.
  EXPECT_EQ(initial.cur_ptr, m->arenaStart() + 16);
  EXPECT_EQ(initial.last_ptr, initial.cur_ptr);
  EXPECT_EQ(distanceOf(initial.last_ptr), 0u);
  EXPECT_FALSE(m->isEmpty());

  // A second arena on the same thread fails the assertion and changes nothing.
  AssertRecorder asserts;
  EXPECT_EQ(alloc_thread_framemem(0), tmpmem);
  EXPECT_EQ(thread_framemem, (IMemAlloc *)m);
  ASSERT_EQ(asserts.conditions().size(), 1u);
  EXPECT_EQ(asserts.conditions()[0], "!as_framemem()");
}

TEST_F(Framemem, OneByteTakesAHeaderAndOneUnit)
{
  char *p = (char *)m->alloc(1);
  EXPECT_EQ(uintptr_t(p) % 16, 0u);
  EXPECT_EQ(p, initial.cur_ptr + 16);
  EXPECT_EQ(m->state.cur_ptr, initial.cur_ptr + 32);
  EXPECT_EQ(m->state.last_ptr, p);
  EXPECT_EQ(distanceOf(p), 16u);
  EXPECT_EQ(m->getSize(p), 16u);
  m->free(p);
  EXPECT_TRUE(atInitial());
}

TEST_F(Framemem, OutOfOrderReleaseKeepsTheSpaceUntilResetOrRegion)
{
  char *a = (char *)m->alloc(40);
  char *b = (char *)m->alloc(8);
  EXPECT_EQ(b, a + 48 + 16);
  EXPECT_EQ(m->getSize(a), 0u) << "not the last block";
  m->free(a);
  EXPECT_EQ(m->state.last_ptr, b) << "a block below the last is not released";
  m->free(b);
  EXPECT_EQ(m->state.cur_ptr, b - 16);
  EXPECT_EQ(m->state.last_ptr, a);
  m->free(a);
  EXPECT_TRUE(atInitial());

  a = (char *)m->alloc(40);
  m->alloc(8);
  m->free(a);
  reset_framemem();
  EXPECT_TRUE(atInitial());
}

TEST_F(Framemem, TheArenaEndsStrictlyBelowItsEnd)
{
  size_t room = roomFromFirstBlock();
  ASSERT_EQ(room % 16, 0u);

  char *q = (char *)m->alloc(room);
  EXPECT_FALSE(m->isOurs(q)) << "a block ending exactly at the end comes from tmpmem";
  EXPECT_TRUE(atInitial());
  EXPECT_GE(m->getSize(q), room);
  m->free(q);

  char *p = (char *)m->alloc(room - 16);
  EXPECT_EQ(p, initial.cur_ptr + 16);
  EXPECT_EQ(m->state.cur_ptr, m->end - 16);
  // The last block may grow up to exactly the end.
  EXPECT_TRUE(m->resizeInplace(p, room));
  EXPECT_EQ(m->state.cur_ptr, m->end);
  EXPECT_TRUE(m->isEmpty());
  EXPECT_FALSE(m->resizeInplace(p, room + 1));
  EXPECT_EQ(m->realloc(p, 32), p);
  EXPECT_EQ(m->state.cur_ptr, p + 32);
  EXPECT_EQ(m->realloc(p, room), p);
  EXPECT_EQ(m->state.cur_ptr, m->end);

  void *z = m->alloc(0);
  EXPECT_FALSE(m->isOurs(z));
  m->free(z);
  m->free(p);
  EXPECT_TRUE(atInitial());
}

TEST_F(Framemem, RequestsBeyondTheArenaGoToTmpmem)
{
  // Sizes past 4 GiB must not be cut to 32 bits, nor wrap when rounded.
  for (size_t huge : {(size_t(1) << 40) + 16, ~size_t(0), ~size_t(0) - 15})
  {
    void *p = m->tryAlloc(huge);
    EXPECT_FALSE(m->isOurs(p)) << huge;
    EXPECT_TRUE(atInitial());
    m->free(p);
  }

  char *big = (char *)m->alloc(2 << 20);
  ASSERT_FALSE(m->isOurs(big));
  memset(big, 1, 2 << 20);
  EXPECT_GE(m->getSize(big), size_t(2) << 20);
  EXPECT_FALSE(m->resizeInplace(nullptr, 1));
  big = (char *)m->realloc(big, 3 << 20);
  EXPECT_EQ(big[(2 << 20) - 1], 1);
  m->free(big);
  m->free(nullptr);
  EXPECT_EQ(m->getSize(nullptr), 0u);
  EXPECT_TRUE(atInitial());
}

TEST_F(Framemem, Realloc)
{
  // Null is a plain alloc; size 0 pops the last block.
  char *p = (char *)m->realloc(nullptr, 24);
  EXPECT_EQ(p, initial.cur_ptr + 16);
  EXPECT_EQ(m->realloc(p, 0), nullptr);
  EXPECT_TRUE(atInitial());

  // A block below the last one moves to a new block; its old space stays in place.
  char *a = (char *)m->alloc(64);
  for (int i = 0; i < 64; i++) a[i] = char(i);
  char *b = (char *)m->alloc(16);
  memset(b, 0xbb, 16);
  char *c = (char *)m->realloc(a, 100);
  EXPECT_EQ(c, b + 16 + 16);
  for (int i = 0; i < 64; i++) ASSERT_EQ(c[i], char(i)) << i;
  EXPECT_EQ(memcmp(c + 64 + 16, b, 16), 0) << "the bytes up to the new block come along";
  EXPECT_EQ(m->state.last_ptr, c);
  EXPECT_EQ(m->state.cur_ptr, c + 112);
  EXPECT_EQ(a[0], 0);

  // A block that cannot move within the arena goes to tmpmem, copied only from within the arena.
  char *d = (char *)m->realloc(b, 4 << 20);
  ASSERT_FALSE(m->isOurs(d));
  EXPECT_EQ(d[0], char(0xbb));
  EXPECT_EQ(m->state.last_ptr, c) << "b was not the last block, so it stays";
  m->free(d);

  // The last block, too big to grow in place, is popped after the copy.
  m->free(c);
  m->free(b);
  EXPECT_EQ(m->state.last_ptr, a);
  char *e = (char *)m->realloc(a, 2 << 20);
  ASSERT_FALSE(m->isOurs(e));
  for (int i = 0; i < 64; i++) ASSERT_EQ(e[i], char(i)) << i;
  EXPECT_TRUE(atInitial());
  m->free(e);
}

TEST_F(Framemem, AlignedBlocks)
{
  char *p = (char *)m->allocAligned(10, 256);
  EXPECT_EQ(uintptr_t(p) % 256, 0u);
  EXPECT_GE(p, initial.cur_ptr + 16);
  EXPECT_EQ(distanceOf(p), uint32_t(p - initial.last_ptr));
  EXPECT_EQ(m->state.cur_ptr, p + 16);
  m->freeAligned(p);
  EXPECT_EQ(m->state.cur_ptr, p - 16) << "the gap below the header stays used";
  EXPECT_EQ(m->state.last_ptr, initial.last_ptr);
  reset_framemem();

  // Alignments below 16 are raised to it.
  EXPECT_EQ(m->allocAligned(1, 4), initial.cur_ptr + 16);
  reset_framemem();

  // The first multiple of a large alignment may still fall inside the arena; take one that lies beyond it.
  size_t align = size_t(2) << 20;
  while (((uintptr_t(initial.cur_ptr) + 16 + align - 1) & ~uintptr_t(align - 1)) < uintptr_t(m->end)) align *= 2;
  char *far = (char *)m->allocAligned(64, align);
  EXPECT_FALSE(m->isOurs(far));
  EXPECT_EQ(uintptr_t(far) % align, 0u);
  EXPECT_TRUE(atInitial());
  m->freeAligned(far);
}

TEST_F(Framemem, RegionsRestoreThePositionInAnyReleaseOrder)
{
  char *keep = (char *)m->alloc(32);
  FramememState before = m->state;
  for (int order = 0; order < 4; order++)
  {
    {
      FramememScopedRegion region;
      void *a = m->alloc(16), *b = m->alloc(100), *c = m->allocAligned(8, 64);
      if (order == 1) m->free(b);
      if (order == 2) m->free(a);
      if (order == 3)
      {
        m->free(c);
        m->free(b);
        m->free(a);
      }
    }
    EXPECT_EQ(m->state.cur_ptr, before.cur_ptr) << order;
    EXPECT_EQ(m->state.last_ptr, before.last_ptr) << order;
  }

  {
    FramememScopedRegion outer;
    m->alloc(16);
    char *x = (char *)m->alloc(16);
    {
      FramememScopedRegion inner;
      m->alloc(48);
      m->alloc(48);
    }
    EXPECT_EQ(m->state.last_ptr, x);
  }
  EXPECT_EQ(m->state.last_ptr, keep);
}

TEST_F(Framemem, ValidatorLogsBlocksLeftWithinItsScope)
{
  LogCapture log;
  {
    FramememScopedValidator v("balanced.cpp", 1);
    m->free(m->alloc(8));
  }
  EXPECT_TRUE(log.lines().empty());

  void *p;
  {
    FramememScopedValidator v("leaky.cpp", 42);
    p = m->alloc(8);
  }
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, LOGLEVEL_ERR);
  EXPECT_EQ(log.lines()[0].text, "Framemem: non-nesting lifetimes detected within validator at leaky.cpp:42! "
                                 "Expected last allocation at " +
                                     formatted("%p", (void *)initial.last_ptr) + " observed at " + formatted("%p", p) +
                                     ".");
}

TEST_F(Framemem, ReleasingAboveTheLastBlockTraps)
{
  EXPECT_DEATH(
      {
        char *a = (char *)m->alloc(16);
        m->free(a);
        m->free(a);
      },
      "");
}
