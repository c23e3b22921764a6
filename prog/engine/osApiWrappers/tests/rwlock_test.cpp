// Reader-writer locks: shared and exclusive holds, the try forms, and the re-entrant exclusive side.
#include <osApiWrappers/kor_rwlock.h>

#include "testHelpers.h"

#include <gtest/gtest.h>

// Checks the reader-writer locks in three forms: the C functions, the plain lock object and the
// re-entrant one. A hold is visible only from outside the thread that has it, so the try calls go
// through this helper, which runs a callable on a fresh thread and joins it before returning the
// result. The counting tests guard plain variables whose final values reveal a lost update, and
// the blocking tests park threads behind a held lock and then let them go step by step.
template <typename F> static bool on_other_thread(F f)
{
  bool r = false;
  std::thread([&] { r = f(); }).join();
  return r;
}

TEST(RwLock, SharedHoldsShareAndKeepTheWriterOut)
{
  AssertRecorder rec;
  os_rwlock_t lock;
  ASSERT_EQ(os_rwlock_init(lock), 0);
  ASSERT_EQ(os_rwlock_acquire_read_lock(lock), 0);

  // The probing thread gives its shared hold back before it ends, or the later write attempt would
  // fail on a leftover reader.
  EXPECT_TRUE(on_other_thread(
      [&]
      {
        bool r = os_rwlock_try_acquire_read_lock(lock);
        if (r) os_rwlock_release_read_lock(lock);
        return r;
      }));
  EXPECT_FALSE(on_other_thread([&] { return os_rwlock_try_acquire_write_lock(lock); }));

  EXPECT_EQ(os_rwlock_release_read_lock(lock), 0);
  EXPECT_TRUE(on_other_thread(
      [&]
      {
        bool r = os_rwlock_try_acquire_write_lock(lock);
        if (r) os_rwlock_release_write_lock(lock);
        return r;
      }));

  ASSERT_EQ(os_rwlock_acquire_write_lock(lock), 0);
  EXPECT_FALSE(on_other_thread([&] { return os_rwlock_try_acquire_read_lock(lock); }));
  EXPECT_EQ(os_rwlock_release_write_lock(lock), 0);
  EXPECT_EQ(os_rwlock_destroy(lock), 0);
  EXPECT_TRUE(rec.failed().empty()); // a busy lock is not a failure
}

TEST(RwLock, ReadersNeverSeeAHalfWrite)
{
  OSReadWriteLock lock;
  long a = 0, b = 0;
  std::atomic<int> torn = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
  {
    threads.emplace_back(
        [&]
        {
          for (int i = 0; i < 20000; i++)
          {
            lock.lockWrite();
            a++;
            b++;
            lock.unlockWrite();
          }
        });
    threads.emplace_back(
        [&]
        {
          for (int i = 0; i < 20000; i++)
          {
            lock.lockRead();
            // The two counters differ only between a++ and b++, so a reader admitted there would
            // see, say, 5 and 4.
            if (a != b) torn++;
            lock.unlockRead();
          }
        });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(a, 4L * 20000);
  EXPECT_EQ(b, 4L * 20000);
  EXPECT_EQ(torn, 0);
}

TEST(RwLock, ReentrantWriteSideIsReleasedByTheLastUnlock)
{
  OSReentrantReadWriteLock lock;
  std::atomic<bool> reading = false;
  lock.lockWrite();
  lock.lockWrite();
  lock.lockWrite();
  Waiter reader(
      [&]
      {
        lock.lockRead();
        reading = true;
        lock.unlockRead();
        return 0;
      });
  ASSERT_TRUE(reader.blocked());
  lock.unlockWrite();
  lock.unlockWrite();
  // Two of the three holds are gone, so one still has to keep the reader out.
  EXPECT_FALSE(reading);
  lock.unlockWrite();
  EXPECT_TRUE(reader.returns_within(std::chrono::seconds(10)));
  EXPECT_TRUE(reading);
}

// Readers that keep coming cannot starve a writer: once it waits, new shared holds wait behind it.
TEST(RwLock, ReentrantLockLetsAWaitingWriterInBeforeNewReaders)
{
  OSReentrantReadWriteLock lock;
  std::atomic<bool> wrote = false;
  lock.lockRead();
  Waiter writer(
      [&]
      {
        lock.lockWrite();
        wrote = true;
        lock.unlockWrite();
        return 0;
      });
  ASSERT_TRUE(writer.blocked());
  // Started only once the writer is known to wait; earlier, this reader could simply have shared
  // the main thread's hold.
  Waiter reader(
      [&]
      {
        lock.lockRead();
        bool after_write = wrote;
        lock.unlockRead();
        return after_write ? 1 : 0;
      });
  EXPECT_TRUE(reader.blocked()) << "a new shared hold waits while a writer waits";
  lock.unlockRead();
  EXPECT_TRUE(writer.returns_within(std::chrono::seconds(10)));
  ASSERT_TRUE(reader.returns_within(std::chrono::seconds(10)));
  EXPECT_EQ(reader.value(), 1) << "the writer went first";
}

TEST(RwLock, ReentrantWriteSideExcludesOtherThreads)
{
  OSReentrantReadWriteLock lock;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back(
        [&]
        {
          for (int i = 0; i < 10000; i++)
          {
            lock.lockWrite();
            lock.lockWrite();
            counter++;
            lock.unlockWrite();
            // The inner unlock leaves one hold, so this increment is still exclusive. Eight
            // threads, 10000 rounds and two increments make 160000.
            counter++;
            lock.unlockWrite();
          }
        });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(counter, 8L * 10000 * 2);
}

TEST(RwLockDeathTest, UnlockWriteByAThreadThatDoesNotOwnItBreaks)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in a child process, so SIGTRAP ends the child and not the test run. The empty
  // pattern accepts any error output.
  EXPECT_EXIT(
      {
        OSReentrantReadWriteLock lock;
        lock.unlockWrite();
      },
      testing::KilledBySignal(SIGTRAP), "");
}
