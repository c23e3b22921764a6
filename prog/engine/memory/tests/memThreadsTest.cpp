// The usage counters stay exact while several threads allocate, reallocate and free at random.
#include <memory/kor_memBase.h>

#include <gtest/gtest.h>

#include <malloc.h>
#include <pthread.h>
#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

namespace
{
// Counts in 16-byte units, the same measure share() uses, so a difference between two readings can
// be compared with a sum over held blocks.
int64_t units()
{
  return int64_t(korvo_memory_stat::get_memory_allocated()) / 16;
}
int64_t blocks()
{
  return int64_t(korvo_memory_stat::get_memchunk_count());
}
// Rounds the block's usable size up to whole units: 24 usable bytes give (24 + 15) / 16 = 2.
int64_t share(void *p)
{
  return int64_t((malloc_usable_size(p) + 15) / 16);
}

constexpr int THREADS = 8;
constexpr int OPS = 20000;

struct Held
{
  // Only the owning thread changes this list while it runs; the test reads it after the join.
  std::vector<void *> blocks;
  // Filled in once at the end of churn, because a realloc on the way may change a block's usable
  // size.
  int64_t units = 0;
};

// Random work on one thread; what it still holds at the end is left in `held`.
void churn(unsigned seed, Held &held, std::atomic<int> &go)
{
  std::mt19937 rnd(seed);
  while (!go.load()) std::this_thread::yield();
  for (int i = 0; i < OPS; i++)
  {
    unsigned op = rnd() % 8;
    // About one draw in 16 allows up to 70000 bytes, the rest up to 600. The leading 1 keeps zero
    // out, so a realloc below never becomes a free that returns null.
    size_t sz = 1 + rnd() % (rnd() % 16 == 0 ? 70000 : 600);
    // With nothing held, every op has to allocate, or the modulo by the list's size below would
    // divide by zero. Ops 3 to 7 then reach the default case.
    if (op < 3 || held.blocks.empty())
    {
      void *p = nullptr;
      switch (op)
      {
      case 0:
        p = memalloc(sz);
        break;
      case 1:
        p = tmpmem->alloc(sz);
        break;
      case 2:
        p = midmem->allocAligned(sz, 64);
        break;
      default:
        p = stdmem->tryAlloc(sz);
        break;
      }
      ASSERT_NE(p, nullptr);
      ((char *)p)[0] = char(i);
      held.blocks.push_back(p);
      continue;
    }
    size_t k = rnd() % held.blocks.size();
    void *p = held.blocks[k];
    if (op < 5)
      held.blocks[k] = memrealloc_default(p, sz);
    else
    {
      // The block may have come from any of the allocation calls above; both ways of freeing must
      // accept it and count it off.
      if (op == 5)
        memfree_anywhere(p);
      else
        strmem->free(p);
      // Order does not matter here, so the last block fills the gap. If k is the last index, this
      // is a self-assignment before the pop.
      held.blocks[k] = held.blocks.back();
      held.blocks.pop_back();
    }
  }
  for (void *p : held.blocks) held.units += share(p);
}
} // namespace

TEST(MemCountersThreads, ExactAfterRandomWorkOnSeveralThreads)
{
  int64_t u0 = units(), b0 = blocks();
  // Sized once, since the threads keep references to its elements. The expected sums leave out
  // std::vector storage, so the test relies on the counters not including it.
  std::vector<Held> held(THREADS);
  std::atomic<int> go{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++) threads.emplace_back(churn, 1234u + unsigned(t), std::ref(held[t]), std::ref(go));
  go = 1;
  for (std::thread &t : threads) t.join();

  int64_t expectUnits = 0, expectBlocks = 0;
  for (Held &h : held)
  {
    expectUnits += h.units;
    expectBlocks += int64_t(h.blocks.size());
  }
  EXPECT_GT(expectBlocks, 0);
  EXPECT_EQ(units() - u0, expectUnits);
  EXPECT_EQ(blocks() - b0, expectBlocks);

  // Free everything from other threads than the ones that allocated.
  threads.clear();
  for (int t = 0; t < THREADS; t++)
    threads.emplace_back(
        [&held, t]
        {
          // Thread 7 wraps around to list 0, so each list is freed exactly once.
          for (void *p : held[(t + 1) % THREADS].blocks) memfree_anywhere(p);
        });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(units(), u0);
  EXPECT_EQ(blocks(), b0);
}

TEST(MemCountersThreads, ReadersSeeSaneValuesWhileWritersRun)
{
  int64_t b0 = blocks();
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; t++)
    writers.emplace_back(
        [&stop]
        {
          while (!stop.load())
          {
            void *p[16];
            for (void *&q : p) q = memalloc(32);
            for (void *q : p) memfree_anywhere(q);
          }
        });
  char buf[128];
  for (int i = 0; i < 2000; i++)
  {
    int64_t b = blocks();
    EXPECT_GE(b, b0);
    // Four writers hold at most 16 blocks each, so a reading above b0 + 64 means something was
    // counted twice. One below b0 means a free was seen without its allocation.
    EXPECT_LE(b, b0 + 4 * 16);
    get_memory_stats(buf, sizeof(buf));
  }
  // Writers look at the flag only between batches, so each has freed its 16 blocks before it ends.
  stop = true;
  for (std::thread &t : writers) t.join();
  EXPECT_EQ(blocks(), b0);
}

namespace
{
constexpr int ENDING_THREADS = 32;
// Must divide ENDING_THREADS, or the last wave would index past the end of the lists. Here 32 / 4
// gives eight waves.
constexpr int WAVE = 4;
constexpr int BLOCKS_EACH = 50;
} // namespace

TEST(MemCountersThreads, EndedThreadsKeepTheirCountsAndQueriesNeverSeeThemTwice)
{
  int64_t u0 = units(), b0 = blocks();
  std::vector<std::vector<void *>> held(ENDING_THREADS);

  // Only allocations happen meanwhile, so every total a reader sees must be at least the one it saw before.
  std::atomic<bool> done{false};
  // Plain integers are enough: only the reader writes them, and the test looks at them after
  // joining it.
  int backwards = 0, samples = 0;
  int64_t maxBlocks = 0;
  std::thread reader(
      [&]
      {
        int64_t lastU = u0, lastB = b0;
        while (!done.load())
        {
          int64_t u = units(), b = blocks();
          // A thread's counts lost for a moment, or counted twice and then corrected, show up as a
          // drop between two samples.
          if (u < lastU || b < lastB) backwards++;
          lastU = u;
          lastB = b;
          if (b > maxBlocks) maxBlocks = b;
          samples++;
        }
      });
  for (int w = 0; w < ENDING_THREADS; w += WAVE)
  {
    std::vector<std::thread> wave;
    for (int t = w; t < w + WAVE; t++)
      wave.emplace_back(
          [&held, t]
          {
            std::mt19937 rnd{unsigned(t)};
            for (int i = 0; i < BLOCKS_EACH; i++) held[t].push_back(memalloc(1 + rnd() % 3000));
          });
    for (std::thread &t : wave) t.join();
  }
  // Has to come before the join, as the reader loops until it sees the flag.
  done = true;
  reader.join();

  int64_t expectUnits = 0;
  for (auto &h : held)
    for (void *p : h) expectUnits += share(p);
  EXPECT_EQ(backwards, 0) << "of " << samples << " samples";
  EXPECT_LE(maxBlocks, b0 + ENDING_THREADS * BLOCKS_EACH);
  EXPECT_EQ(units() - u0, expectUnits);
  EXPECT_EQ(blocks() - b0, ENDING_THREADS * BLOCKS_EACH);

  // Freed by a thread that never allocated them, after their threads are gone.
  for (auto &h : held)
    for (void *p : h) memfree_anywhere(p);
  EXPECT_EQ(units(), u0);
  EXPECT_EQ(blocks(), b0);
}

namespace
{
void *late_held = nullptr;
void *late_out = nullptr;

// Runs while the thread ends, after the heap's own per-thread destructor has folded the thread's counts.
void late_work(void *)
{
  memfree_anywhere(late_held);
  late_out = memrealloc_default(memalloc(100), 3000);
}
} // namespace

TEST(MemCountersThreads, CountsMadeWhileAThreadEndsAreKept)
{
  memfree_anywhere(memalloc(1)); // the heap's thread-end key exists before this test's key, so it runs first
  pthread_key_t key;
  ASSERT_EQ(pthread_key_create(&key, late_work), 0);
  int64_t u0 = units(), b0 = blocks();
  std::thread t(
      [key]
      {
        late_held = memalloc(500);
        // A key's destructor runs only if the thread's value is not null; the value itself is
        // ignored by late_work.
        pthread_setspecific(key, &late_held);
      });
  t.join();
  ASSERT_NE(late_out, nullptr);
  EXPECT_EQ(units() - u0, share(late_out));
  // The 500-byte block is freed and the 100-byte one becomes late_out, so one block remains.
  EXPECT_EQ(blocks() - b0, 1);
  memfree_anywhere(late_out);
  EXPECT_EQ(units(), u0);
  EXPECT_EQ(blocks(), b0);
  pthread_key_delete(key);
}
