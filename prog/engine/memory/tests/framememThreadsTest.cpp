// Frame memory on several threads: tmpmem until a thread makes its own arena, and arenas that never meet.
#include "../frameMemAlloc.h"
#include "assertRecorder.h"
#include "logCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace
{
template <typename F> void on_new_thread(F f)
{
  std::thread t(f);
  t.join();
}

struct Block
{
  unsigned char *p;
  size_t size;
  unsigned char fill;
};

// Small blocks are filled whole, large ones every 61st byte: enough to see an overlap, cheap under a sanitizer.
constexpr size_t SMALL = 2048;
// The largest alignment churn asks for: 16 << 3.
constexpr size_t MAX_ALIGNMENT = 128;

void fill(const Block &b)
{
  if (b.size <= SMALL)
  {
    memset(b.p, b.fill, b.size);
    return;
  }
  for (size_t k = 0; k < b.size; k += 61) b.p[k] = b.fill;
}

bool intact(const Block &b)
{
  if (b.size <= SMALL)
  {
    unsigned char expected[SMALL];
    memset(expected, b.fill, b.size);
    return memcmp(b.p, expected, b.size) == 0;
  }
  bool same = true;
  for (size_t k = 0; k < b.size; k += 61) same &= b.p[k] == b.fill;
  return same;
}

// Random stack work on the calling thread's arena; every block keeps its fill until released in order.
void churn(unsigned seed, size_t arena)
{
  FrameMemAlloc *m = as_framemem();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(size_t(m->end - (char *)m), arena);
  FramememState initial = m->state;
  std::mt19937 rnd(seed);
  std::vector<Block> stack;
  for (int i = 0; i < 6000; i++)
  {
    if (stack.empty() || rnd() % 3 != 0)
    {
      size_t sz = rnd() % 64 == 0 ? arena / 2 + rnd() % arena : rnd() % 2000;
      auto *p = (unsigned char *)(rnd() % 4 ? m->alloc(sz) : m->allocAligned(sz, size_t(16) << (rnd() % 4)));
      stack.push_back({p, sz, (unsigned char)rnd()});
      fill(stack.back());
      continue;
    }
    Block b = stack.back();
    stack.pop_back();
    ASSERT_TRUE(intact(b)) << "block of " << b.size << " bytes overwritten";
    m->free(b.p);
    if (rnd() % 50 == 0)
    {
      // The region releases what it made in the arena; a block that went to tmpmem is freed by hand.
      FramememScopedRegion region;
      for (int k = 0; k < 5; k++)
        if (void *p = m->alloc(rnd() % 300); !m->isOurs(p)) m->free(p);
    }
  }
  while (!stack.empty())
  {
    m->free(stack.back().p);
    stack.pop_back();
  }
  // Every block is released: the bottom entry is the last allocation again. Releasing an aligned block puts the
  // position back to its header, above the gap its alignment left, so the position may stay above its start by
  // the gap of the last bottom block, less than the largest alignment asked for; how large depends on where the
  // arena's block lies, which the heap decides.
  EXPECT_EQ(m->state.last_ptr, initial.last_ptr);
  EXPECT_GE(m->state.cur_ptr, initial.cur_ptr);
  EXPECT_LT(m->state.cur_ptr, initial.cur_ptr + MAX_ALIGNMENT);
}
} // namespace

TEST(FramememThreads, AThreadWithoutAnArenaUsesTmpmem)
{
  on_new_thread(
      []
      {
        EXPECT_EQ(thread_framemem, tmpmem);
        EXPECT_EQ(as_framemem(), nullptr);
        void *p = thread_framemem->alloc(100);
        EXPECT_GE(tmpmem->getSize(p), 100u);
        thread_framemem->free(p);

        LogCapture log;
        {
          FramememScopedValidator v(__FILE__, __LINE__);
          FramememScopedRegion region;
          thread_framemem->free(thread_framemem->alloc(8));
          reset_framemem();
          free_thread_framemem();
        }
        EXPECT_TRUE(log.lines().empty());
        EXPECT_EQ(thread_framemem, tmpmem);
      });
}

TEST(FramememThreads, EachThreadWorksInItsOwnArena)
{
  FrameMemAlloc *mainArena = as_framemem();
  ASSERT_NE(mainArena, nullptr);
  FramememState mainState = mainArena->state;

  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 8; t++)
    threads.emplace_back(
        [t]
        {
          ASSERT_EQ(thread_framemem, tmpmem);
          size_t arena = t % 2 ? 512 << 10 : 96 << 10;
          IMemAlloc *own = t % 2 ? alloc_threadpool_framemem() : alloc_thread_framemem(arena);
          ASSERT_EQ(thread_framemem, own);
          churn(100 + t, arena);
          free_thread_framemem();
          EXPECT_EQ(thread_framemem, tmpmem);
        });
  for (std::thread &t : threads) t.join();

  EXPECT_EQ(as_framemem(), mainArena);
  EXPECT_EQ(mainArena->state.cur_ptr, mainState.cur_ptr);
  EXPECT_EQ(mainArena->state.last_ptr, mainState.last_ptr);
}

TEST(FramememThreads, ARegionDoesNotRestoreIntoAnotherArena)
{
  AssertRecorder asserts;
  on_new_thread(
      []
      {
        alloc_thread_framemem(64 << 10);
        FrameMemAlloc *replacement = nullptr;
        FramememState fresh;
        {
          FramememScopedRegion region;
          free_thread_framemem();
          alloc_thread_framemem(0);
          replacement = as_framemem();
          replacement->alloc(64);
          fresh = replacement->state;
        }
        EXPECT_EQ(replacement->state.cur_ptr, fresh.cur_ptr);
        EXPECT_EQ(replacement->state.last_ptr, fresh.last_ptr);
        free_thread_framemem();
      });
  ASSERT_EQ(asserts.conditions().size(), 1u);
  EXPECT_EQ(asserts.conditions()[0], "IS_OUR_CUR_PTR(m, p.cur_ptr)");
}
