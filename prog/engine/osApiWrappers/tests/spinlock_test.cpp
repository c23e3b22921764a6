// Spin locks: exact mutual exclusion under contention.
#include <osApiWrappers/kor_spinlock.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

// Eight threads each add 1 to a plain long 50000 times under one lock; a lost update would leave
// the sum below the expected 400000.
TEST(Spinlock, EightThreadsOnOneLock)
{
  OSSpinlock lock;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back(
        [&]
        {
          for (int i = 0; i < 50000; i++)
          {
            lock.lock();
            counter++;
            lock.unlock();
          }
        });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(counter, 8L * 50000);
}
