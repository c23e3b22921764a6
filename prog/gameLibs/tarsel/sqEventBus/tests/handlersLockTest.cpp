// The handler table's reader/writer lock under contention: writers exclude everyone, readers see whole updates.
#include "eventBusImpl.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(SpinLockReadWriteLock, WritersExcludeReadersAndEachOther)
{
  sqeventbus::SpinLockReadWriteLock lock;
  // Two plain words that a writer changes together; a reader inside the lock must see them equal.
  uint64_t a = 0, b = 0;
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back(
        [&, t]
        {
          for (int i = 0; i < 20000; i++)
          {
            if (t % 2 == 0)
            {
              lock.lockWrite();
              a++;
              b++;
              lock.unlockWrite();
            }
            else
            {
              lock.lockRead();
              if (a != b) torn++;
              lock.unlockRead();
            }
          }
        });
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(a, 40000u);
  EXPECT_EQ(b, 40000u);
}
