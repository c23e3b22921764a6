// Events: the time-out values, auto and manual reset, waking blocked waiters, and the wait deadline.
#include <osApiWrappers/kor_events.h>

#include "eventDeadline.h"
#include "testHelpers.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace std::chrono_literals;

// Checks the event calls against the clock and against threads blocked in them. The fixture gives
// each test a fresh, unset event and destroys it afterwards. State is probed with POLL, which
// returns at once with 0 or ETIMEDOUT, whereas a time-out of 0 waits without limit and other
// values are milliseconds. Whether a set is consumed depends on the call: os_event_wait clears it,
// os_event_wait_noreset leaves it. Tests with a Waiter let it block before they set the event, so
// that the wake-up itself is tested.
static constexpr unsigned POLL = 0xFFFFFFFFu;

class Event : public testing::Test
{
protected:
  void SetUp() override { os_event_create(&e, "test"); }
  void TearDown() override { EXPECT_EQ(os_event_destroy(&e), 0); }
  os_event_t e;
};

TEST_F(Event, PollingAResetEventTimesOutAtOnce)
{
  EXPECT_EQ(os_event_wait(&e, POLL), ETIMEDOUT);
  EXPECT_EQ(os_event_wait_noreset(&e, POLL), ETIMEDOUT);
}

TEST_F(Event, WaitConsumesTheSet)
{
  // The set comes first, so even 0, which has no limit, returns. A lost set would hang that round.
  for (unsigned timeout : {0u, 50u, POLL})
  {
    ASSERT_EQ(os_event_set(&e), 0);
    EXPECT_EQ(os_event_wait(&e, timeout), 0) << timeout;
    EXPECT_EQ(os_event_wait(&e, POLL), ETIMEDOUT) << timeout;
  }
}

TEST_F(Event, WaitNoresetLeavesItSetUntilReset)
{
  ASSERT_EQ(os_event_set_strict(&e), 0);
  EXPECT_EQ(os_event_wait_noreset(&e, 0), 0);
  EXPECT_EQ(os_event_wait_noreset(&e, POLL), 0);
  EXPECT_EQ(os_event_reset(&e), 0);
  EXPECT_EQ(os_event_wait_noreset(&e, POLL), ETIMEDOUT);
}

TEST_F(Event, SettingASetEventSucceeds)
{
  // Sets do not add up: three in a row satisfy one wait, and the next poll times out.
  EXPECT_EQ(os_event_set(&e), 0);
  EXPECT_EQ(os_event_set(&e), 0);
  EXPECT_EQ(os_event_set_strict(&e), 0);
  EXPECT_EQ(os_event_wait(&e, POLL), 0);
  EXPECT_EQ(os_event_wait(&e, POLL), ETIMEDOUT);
}

TEST(EventCreate, InitialStateIsKept)
{
  os_event_t e;
  os_event_create(&e, nullptr, true, true);
  EXPECT_EQ(os_event_wait(&e, POLL), 0);
  EXPECT_EQ(os_event_wait(&e, POLL), ETIMEDOUT);
  EXPECT_EQ(os_event_destroy(&e), 0);
}

TEST(EventCreate, NullEventGivesMinusOne)
{
  EXPECT_EQ(os_event_destroy(nullptr), -1);
  EXPECT_EQ(os_event_set(nullptr), -1);
  EXPECT_EQ(os_event_set_strict(nullptr), -1);
  EXPECT_EQ(os_event_reset(nullptr), -1);
  EXPECT_EQ(os_event_wait(nullptr, 0), -1);
  EXPECT_EQ(os_event_wait_noreset(nullptr, POLL), -1);

  // The recorder has to exist before the call whose failed assertion, on the expression "e", it
  // collects.
  AssertRecorder rec;
  os_event_create(nullptr);
  EXPECT_EQ(rec.failed(), std::vector<std::string>{"e"});
}

TEST_F(Event, TimedWaitLastsAtLeastItsTimeOut)
{
  for (unsigned ms : {1u, 30u, 250u})
  {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(os_event_wait(&e, ms), ETIMEDOUT);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(ms));
    // The 5 s of slack allow for a busy machine; the lower bound has none.
    EXPECT_LT(elapsed, std::chrono::milliseconds(ms) + 5s);
  }
}

TEST_F(Event, WaitWithoutLimitBlocksUntilSet)
{
  Waiter w([&] { return os_event_wait(&e, 0); });
  ASSERT_TRUE(w.blocked());
  EXPECT_FALSE(w.returned());
  ASSERT_EQ(os_event_set(&e), 0);
  ASSERT_TRUE(w.returns_within(10s));
  EXPECT_EQ(w.value(), 0);
  EXPECT_EQ(os_event_wait(&e, POLL), ETIMEDOUT);
}

TEST_F(Event, TimedWaitWakesOnSet)
{
  for (auto set : {os_event_set, os_event_set_strict})
  {
    // The limit of 60 s is far above the 10 s allowed below, so a time-out cannot pass for a
    // wake-up.
    Waiter w([&] { return os_event_wait(&e, 60000); });
    ASSERT_TRUE(w.blocked());
    ASSERT_EQ(set(&e), 0);
    ASSERT_TRUE(w.returns_within(10s));
    EXPECT_EQ(w.value(), 0);
  }
}

TEST_F(Event, AutoResetSetReleasesOneWaiter)
{
  std::atomic<int> released = 0;
  auto wait = [&]
  {
    int r = os_event_wait(&e, 30000);
    released++;
    return r;
  };
  Waiter a(wait), b(wait);
  ASSERT_TRUE(a.blocked());
  ASSERT_TRUE(b.blocked());

  ASSERT_EQ(os_event_set(&e), 0);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!a.returned() && !b.returned() && std::chrono::steady_clock::now() < deadline) sched_yield();
  // Either waiter may win. If neither returned by the deadline, this picks a and the count below
  // fails.
  Waiter &still_waiting = a.returned() ? b : a;
  EXPECT_TRUE(still_waiting.blocked());
  EXPECT_EQ(released, 1);

  ASSERT_EQ(os_event_set(&e), 0);
  ASSERT_TRUE(a.returns_within(10s));
  ASSERT_TRUE(b.returns_within(10s));
  EXPECT_EQ(a.value(), 0);
  EXPECT_EQ(b.value(), 0);
}

TEST_F(Event, ManualResetSetReleasesEveryWaiter)
{
  std::vector<std::unique_ptr<Waiter>> waiters;
  for (int i = 0; i < 4; i++)
    waiters.push_back(std::make_unique<Waiter>([&] { return os_event_wait_noreset(&e, 30000); }));
  for (auto &w : waiters) ASSERT_TRUE(w->blocked());

  ASSERT_EQ(os_event_set(&e), 0);
  for (auto &w : waiters)
  {
    ASSERT_TRUE(w->returns_within(10s));
    EXPECT_EQ(w->value(), 0);
  }
  EXPECT_EQ(os_event_wait_noreset(&e, POLL), 0);
}

TEST(EventDeadline, NanosecondsCarryIntoSeconds)
{
  // 1500 ms is 1 s and 500000000 ns; added to 5 s 600000000 ns it gives 1100000000 ns, so a second
  // is carried: 7 s 100000000 ns. A sum of exactly 1000000000 carries too, since tv_nsec must stay
  // below it.
  struct Case
  {
    timespec now;
    unsigned ms;
    timespec deadline;
  } cases[] = {
      {{5, 600000000}, 1500, {7, 100000000}},
      {{5, 0}, 999, {5, 999000000}},
      {{5, 999999999}, 1, {6, 999999}},
      {{5, 400000000}, 600, {6, 0}},
      {{0, 0}, 0xFFFFFFFEu, {4294967, 294000000}},
  };
  for (const Case &c : cases)
  {
    timespec d = event_wait_deadline(c.now, c.ms);
    EXPECT_EQ(d.tv_sec, c.deadline.tv_sec) << c.ms;
    EXPECT_EQ(d.tv_nsec, c.deadline.tv_nsec) << c.ms;
  }
}
