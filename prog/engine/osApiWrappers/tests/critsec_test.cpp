// Critical sections: recursion, full leave and restore, exclusion, and the reports of misuse.
#include <osApiWrappers/kor_critsec.h>

#include "testHelpers.h"

#include <gtest/gtest.h>

// Checks how a recursive lock counts its levels, keeps other threads out and reports misuse. The
// holder can enter again at will, so asking from the same thread proves nothing;
// try_enter_from_other_thread therefore tries on a second thread, undoes an entry that succeeded
// and joins before it answers.
static bool try_enter_from_other_thread(void *cc)
{
  bool entered = false;
  std::thread(
      [&]
      {
        entered = try_enter_critical_section(cc);
        if (entered) leave_critical_section(cc);
      })
      .join();
  return entered;
}

TEST(CritSec, FullLeaveReleasesEveryLevelAndMultiEnterRestoresThem)
{
  CritSecStorage cs;
  create_critical_section(&cs);
  for (int i = 0; i < 3; i++) enter_critical_section(&cs);
  EXPECT_FALSE(try_enter_from_other_thread(&cs));

  // The number of levels given up is returned so that multi_enter_critical_section can take the
  // same number again.
  EXPECT_EQ(full_leave_critical_section(&cs), 3);
  EXPECT_TRUE(try_enter_from_other_thread(&cs));

  multi_enter_critical_section(&cs, 3);
  EXPECT_FALSE(try_enter_from_other_thread(&cs));
  leave_critical_section(&cs);
  leave_critical_section(&cs);
  // Two of the three levels are gone, and the last one still keeps other threads out.
  EXPECT_FALSE(try_enter_from_other_thread(&cs));
  leave_critical_section(&cs);
  EXPECT_TRUE(try_enter_from_other_thread(&cs));

  destroy_critical_section(&cs);
  // Destroying the section leaves its whole storage zeroed.
  for (unsigned char b : cs.raw) ASSERT_EQ(b, 0);
}

TEST(CritSec, FullLeaveOfASectionNotHeldReleasesNothing)
{
  WinCritSec cs;
  EXPECT_EQ(full_leave_critical_section(cs.handle()), 0);

  // Held by another thread: this one still holds no level of it.
  std::promise<void> entered, release;
  std::thread holder(
      [&]
      {
        cs.lock();
        entered.set_value();
        // Keeps the section held until the main thread has made its checks.
        release.get_future().wait();
        cs.unlock();
      });
  entered.get_future().wait();
  EXPECT_EQ(full_leave_critical_section(cs.handle()), 0);
  EXPECT_FALSE(cs.tryLock());
  release.set_value();
  holder.join();
  EXPECT_TRUE(cs.tryLock());
  cs.unlock();
}

TEST(CritSec, ExcludesOtherThreads)
{
  WinCritSec cs;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back(
        [&]
        {
          for (int i = 0; i < 20000; i++)
          {
            WinAutoLock lock(cs);
            // The counter is a plain int, so if two threads got in together, additions could be
            // lost and the sum fall short of 160000.
            counter++;
          }
        });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(counter, 8 * 20000);
}

TEST(CritSec, MisuseIsReportedWithTheConditionText)
{
  AssertRecorder rec;
  enter_critical_section(nullptr);
  leave_critical_section(nullptr);
  EXPECT_FALSE(try_enter_critical_section(nullptr));
  EXPECT_EQ(full_leave_critical_section(nullptr), 0);

  WinCritSec cs;
  multi_enter_critical_section(cs.handle(), 0);
  // The refused entry with a count of 0 took no level, so there is none to leave.
  EXPECT_EQ(full_leave_critical_section(cs.handle()), 0);

  const std::string null_cc = "cc && \"critical section is NULL!\"";
  EXPECT_EQ(rec.failed(), (std::vector<std::string>{null_cc, null_cc, null_cc, null_cc, "enter_cnt > 0"}));
}
