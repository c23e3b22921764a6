// Tests of the SDK's lock, event, sleep and tick rule.
#include <zenmo2/zeCriticalSection.h>
#include <zenmo2/zeEvent.h>
#include <zenmo2/zeSystem.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

// Two threads add to a plain long, so without mutual exclusion increments could get lost and the
// sum fall short of 20000. Each lock() needs its own unlock() before the other thread can enter.
TEST(ZeCriticalSection, IsRecursiveAndExcludesOtherThreads)
{
  ZeCriticalSection cs;
  long counter = 0;
  auto work = [&]
  {
    for (int i = 0; i < 10000; i++)
    {
      cs.lock();
      cs.lock(); // the holder may take it again
      counter++;
      cs.unlock();
      cs.unlock();
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter, 20000);
}

TEST(ZeEvent, ZeroTimeoutPollsTheFlag)
{
  ZeEvent ev;
  EXPECT_FALSE(ev.check());
  EXPECT_FALSE(ev.wait(0));
  ev.set();
  EXPECT_TRUE(ev.wait(0));
  EXPECT_TRUE(ev.check()); // manual reset: waiting doesn't clear it
  ev.reset();
  EXPECT_FALSE(ev.check());
  EXPECT_FALSE(ev.wait(20));
}

TEST(ZeEvent, SetWakesEveryWaiter)
{
  ZeEvent ev;
  ZeEvent started[3];
  int woke[3] = {};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; i++)
    waiters.emplace_back(
        [&, i]
        {
          started[i].set();
          woke[i] = ev.wait(i == 0 ? -1 : 60000) ? 1 : 0;
        });
  // This proves that each thread runs, not that it already waits. A late one still passes, because
  // the flag stays set.
  for (ZeEvent &s : started) ASSERT_TRUE(s.wait(10000));
  ev.set();
  for (std::thread &t : waiters) t.join();
  EXPECT_EQ(woke[0] + woke[1] + woke[2], 3);
}

TEST(ZeEvent, WaitMultiple)
{
  ZeEvent a, b, c;
  const ZeEvent *all[] = {&a, &b, &c};
  EXPECT_EQ(ZeEvent::waitMultiple(nullptr, 3, 0), -1);
  EXPECT_EQ(ZeEvent::waitMultiple(all, 0, 0), -1);
  EXPECT_EQ(ZeEvent::waitMultiple(all, 3, 0), -1); // one pass, no wait
  EXPECT_EQ(ZeEvent::waitMultiple(all, 3, 60), -1);
  c.set();
  b.set();
  // The lowest index that is set wins, not the event set first: c came before b.
  EXPECT_EQ(ZeEvent::waitMultiple(all, 3, 0), 1);
  EXPECT_EQ(ZeEvent::waitMultiple(a, c, 0), 1);
  a.set();
  EXPECT_EQ(ZeEvent::waitMultiple(a, c, 0), 0);
}

TEST(ZeEvent, WaitMultipleSeesAnotherThreadsSet)
{
  ZeEvent a, b;
  std::thread setter([&] { b.set(); });
  // The set may come before or during the wait, and both must return 1. A time-out of -1 waits
  // without limit.
  EXPECT_EQ(ZeEvent::waitMultiple(a, b, -1), 1);
  setter.join();
}

TEST(ZeSystem, TicksElapseAcrossTheWrap)
{
  EXPECT_EQ(ZeSystem::ticksElapsed(100, 350), 250u);
  // 16 ticks lead up to the wrap and 16 follow it, which unsigned subtraction gives as 0x20.
  EXPECT_EQ(ZeSystem::ticksElapsed(0xFFFFFFF0u, 0x10u), 0x20u);
  uint32_t a = ZeSystem::tickCount();
  ZeSystem::sleep(0);
  ZeSystem::sleep(2);
  // Only a lower bound is tested, since a sleep may last longer on a busy machine.
  EXPECT_GE(ZeSystem::ticksElapsed(a, ZeSystem::tickCount()), 2u);
}
