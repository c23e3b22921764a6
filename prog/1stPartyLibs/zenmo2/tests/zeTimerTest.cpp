// Tests of ZeTimer. Its expiries run on threads the C library starts itself, which ThreadSanitizer can't follow,
// so these run under the address and undefined-behaviour sanitizers only.
#include <zenmo2/zeTimer.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

TEST(ZeTimer, ResetOfAStoppedTimerFails)
{
  ZeTimer t;
  EXPECT_FALSE(t.reset());
  EXPECT_FALSE(t.check());
  EXPECT_FALSE(t.wait(0));
}

TEST(ZeTimer, ExpiriesSetTheFlagOnceAndStopEndsThem)
{
  ZeTimer t;
  ASSERT_TRUE(t.start(5));
  for (int i = 0; i < 3; i++) ASSERT_TRUE(t.wait(10000));
  EXPECT_TRUE(t.reset());
  t.stop();
  EXPECT_TRUE(t.check()); // fired before the stop: reported once
  EXPECT_FALSE(t.check());
  EXPECT_FALSE(t.wait(30));
  EXPECT_FALSE(t.check());
  EXPECT_FALSE(t.reset());

  ASSERT_TRUE(t.start(5)); // a stopped timer starts again
  EXPECT_TRUE(t.wait(10000));
}

TEST(ZeTimer, ZeroPeriodArmsNothing)
{
  ZeTimer t;
  EXPECT_TRUE(t.start(0));
  EXPECT_FALSE(t.wait(30));
  EXPECT_FALSE(t.check());
}

// Fast timers destroyed while they fire: no expiry may reach a destroyed object.
TEST(ZeTimer, NoCallbackAfterDestruction)
{
  for (int round = 0; round < 50; round++)
  {
    std::vector<std::unique_ptr<ZeTimer>> timers;
    for (int i = 0; i < 8; i++)
    {
      timers.push_back(std::make_unique<ZeTimer>());
      ASSERT_TRUE(timers.back()->start(1));
    }
    ASSERT_TRUE(timers.front()->wait(10000));
    timers.clear();
  }
}
