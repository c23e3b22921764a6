// KoThread: names, start and stop, timed and unlimited terminate, the thread list, affinity and start failures.
#include <osApiWrappers/kor_threads.h>

#include "threadsTestUtil.h"

#include <debug/kor_logSys.h>
#include <osApiWrappers/kor_cpuJobs.h>
#include <perfMon/kor_time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

// The tests drive KoThread through a subclass whose body is a function object, so each test
// decides what runs on the thread and when it ends. Some bodies poll `terminating`, one waits on
// an event, and those of a Gate ignore the stop request, which covers stops that succeed as well
// as stops that give up waiting. The Threads fixture records assertions and sets four cores around
// each test; the affinity tests go without it because the core count is their subject. Outcomes
// are read from the object's state, the thread list and the names in /proc.
static constexpr size_t STACK = 256 << 10;
static constexpr uint64_t ALL_CORES = ~uint64_t(0);

// A thread whose body is a function; the fields are open to the tests.
class TestThread : public KoThread
{
public:
  using Body = std::function<void(TestThread &)>;

  // The default mask 0xF names processors 0 to 3, matching the fixture's four cores. It also keeps
  // these threads away from the ALL_CORES case, whose result depends on the core count.
  explicit TestThread(Body b, const char *name = "test", size_t stack = STACK, int prio = 0, uint64_t mask = 0xF)
      : KoThread(name, stack, prio, mask), body(std::move(b))
  {
  }

  void execute() override
  {
    // A copy, so that a body outliving this subclass never runs from destroyed storage.
    Body run = body;
    run(*this);
  }

  using KoThread::affinity;
  using KoThread::name;
  using KoThread::stackSize;
  using KoThread::terminating;
  using KoThread::threadState;

private:
  // May be empty, as in `TestThread t({})`, only while the object is never started: calling an
  // empty std::function throws.
  Body body;
};

// A body that tells when it first runs and returns only when released, whatever `terminating` says.
struct Gate
{
  std::promise<void> started;
  std::atomic<int> runs = 0;
  std::promise<void> release;
  // Initialized from `release`, so it must be declared after it. Being shared, it lets a second
  // run of the body pass the same release.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished = false;

  TestThread::Body body()
  {
    return [this](TestThread &)
    {
      // A promise can be set only once, and the body may run again after a restart, so only the
      // first run reports.
      if (runs++ == 0) started.set_value();
      // The limit keeps a test that returns early, without a release, from blocking forever in the
      // thread's destructor.
      released.wait_for(std::chrono::seconds(30));
      finished = true;
    };
  }
  // Call it once per gate: a promise hands out its future a single time.
  bool waitStarted() { return started.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready; }
};

class Threads : public testing::Test
{
protected:
  // Declared before `cores`, so it is built first and destroyed last, and also catches assertions
  // raised while the job system starts or ends.
  AssertLog asserts;
  CoreCount cores{4};
};

TEST_F(Threads, ConstructorKeepsFifteenCharactersAndDoublesTheStack)
{
  const struct
  {
    // Linux thread names hold 16 bytes with the terminator, hence 15 characters kept of the 20
    // given. Null falls back to the class name, while an empty name stays empty.
    const char *given, *kept;
  } cases[] = {{"0123456789abcdefghij", "0123456789abcde"}, {nullptr, "KoThread"}, {"short", "short"}, {"", ""}};
  for (const auto &c : cases)
  {
    TestThread t({}, c.given, 65536);
    EXPECT_STREQ(t.name, c.kept);
    EXPECT_EQ(t.stackSize, 131072u);
    EXPECT_FALSE(t.isThreadStarted());
  }
}

TEST_F(Threads, BodyRunsUnderItsNameUntilAnEventWakesIt)
{
  os_event_t wake;
  os_event_create(&wake);
  std::atomic<int> runs = 0;
  std::promise<std::string> seen_name;
  std::promise<void> started;
  TestThread t(
      [&](TestThread &self)
      {
        // The body runs a second time after the restart below, and setting either promise again
        // would throw.
        if (runs++ == 0)
        {
          seen_name.set_value(KoThread::getCurrentThreadName());
          started.set_value();
        }
        while (!self.terminating) os_event_wait(&wake, 0);
      },
      "worker-named-xyz-long");

  EXPECT_EQ(KoThread::getCurrentThreadName(), nullptr);
  ASSERT_TRUE(t.start());
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(seen_name.get_future().get(), "worker-named-xy");
  EXPECT_TRUE(has_thread_named("worker-named-xy"));
  EXPECT_TRUE(t.isThreadRunnning());

  // The body looks at `terminating` only between waits, so terminate gets the event to wake it.
  // With -1 the wait for the thread has no limit.
  t.terminate(true, -1, &wake);
  EXPECT_FALSE(t.isThreadStarted());
  // False means the object was no longer in the list.
  EXPECT_FALSE(remove_thread_from_list(&t));
  EXPECT_FALSE(has_thread_named("worker-named-xy"));

  // Joined and idle: it starts again.
  ASSERT_TRUE(t.start());
  t.terminate(true, -1, &wake);
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(asserts.entries().empty());
  os_event_destroy(&wake);
}

TEST_F(Threads, SetCurrentThreadNameNamesTheCallingThread)
{
  // A separate thread keeps the test runner's own name unchanged and shows that a thread not made
  // by KoThread can be named too.
  std::thread(
      []
      {
        KoThread::setCurrentThreadName("side-thread");
        EXPECT_STREQ(KoThread::getCurrentThreadName(), "side-thread");
        EXPECT_TRUE(has_thread_named("side-thread"));
        KoThread::setCurrentThreadName(nullptr);
        EXPECT_EQ(KoThread::getCurrentThreadName(), nullptr);
      })
      .join();
}

TEST_F(Threads, SecondStartIsRefusedAndOneBodyRuns)
{
  std::atomic<int> runs = 0;
  TestThread t(
      [&](TestThread &self)
      {
        runs++;
        while (!self.terminating) sleep_msec(1);
      });
  ASSERT_TRUE(t.start());
  EXPECT_FALSE(t.start());
  t.terminate(true);
  EXPECT_EQ(runs, 1);
}

TEST_F(Threads, TimedTerminateReturnsAfterTheTimeOutAndRefusesStartUntilTheBodyEnds)
{
  Gate gate;
  {
    TestThread t(gate.body());
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(gate.waitStarted());

    const int64_t before = ref_time_ticks();
    t.terminate(true, 50, nullptr);
    const int64_t ms = ref_time_delta_to_usec(ref_time_ticks() - before) / 1000;
    // The division cuts to whole milliseconds, so 49 is accepted for a 50 ms time-out. The upper
    // bound shows that terminate didn't wait for the gate.
    EXPECT_GE(ms, 49);
    EXPECT_LT(ms, 1000);
    EXPECT_FALSE(t.isThreadStarted());
    EXPECT_FALSE(remove_thread_from_list(&t));

    // The old body still runs on the object: no second body may start beside it.
    EXPECT_FALSE(t.start());
    EXPECT_FALSE(gate.finished);

    gate.release.set_value();
    // start keeps failing until the old body has left the object. The call that succeeds runs the
    // body again, which passes the released gate at once.
    ASSERT_TRUE(wait_until([&] { return t.start(); }));
    t.terminate(true);
  }
  EXPECT_TRUE(gate.finished);
  EXPECT_TRUE(asserts.entries().empty());
}

TEST_F(Threads, DestructorWaitsForABodyThatOutlivedTerminate)
{
  Gate gate;
  // Declared outside the block on purpose. A future from std::async waits in its destructor;
  // declared after `t` inside the block, it would be destroyed first, and the gate would be open
  // before the thread's destructor began.
  std::future<void> released;
  {
    TestThread t(gate.body());
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(gate.waitStarted());
    const int64_t before = ref_time_ticks();
    t.terminate(false);
    // 100000 microseconds: without waiting, terminate has to return long before the gate could
    // open.
    EXPECT_LT(ref_time_delta_to_usec(ref_time_ticks() - before), 100000);
    EXPECT_FALSE(t.isThreadStarted());
    // Released only once the destructor is under way.
    released = std::async(std::launch::async,
                          [&]
                          {
                            sleep_msec(20);
                            gate.release.set_value();
                          });
  }
  // Already true right after the block only if the destructor waited for the body.
  EXPECT_TRUE(gate.finished);
  released.get();
}

TEST_F(Threads, BodyEndingAfterTerminateLeavesTheObjectAlone)
{
  Gate gate;
  TestThread t(gate.body());
  ASSERT_TRUE(t.start());
  ASSERT_TRUE(gate.waitStarted());
  t.terminate(false);
  gate.release.set_value();
  ASSERT_TRUE(wait_until([&] { return gate.finished.load(); }));
  // `finished` is set while the thread still runs. Its name vanishing from /proc shows that it is
  // gone, so a late write to the object would have happened by now.
  ASSERT_TRUE(wait_until([&] { return !has_thread_named("test"); }));
  EXPECT_EQ(t.threadState, KoThread::IDLE);
  EXPECT_FALSE(remove_thread_from_list(&t));
}

TEST_F(Threads, TerminateOfAnObjectNeverStartedDoesNothing)
{
  TestThread t({});
  t.terminate(true, -1, nullptr);
  t.terminate(true, 50, nullptr);
  t.terminate(false);
  EXPECT_FALSE(t.isThreadStarted());
  EXPECT_TRUE(asserts.entries().empty());
}

TEST_F(Threads, TerminateAllStopsEveryListedThread)
{
  auto polling = [](TestThread &self)
  {
    while (!self.terminating) sleep_msec(1);
  };
  TestThread a(polling, "a"), b(polling, "b");
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());

  const int64_t before = ref_time_ticks();
  KoThread::terminate_all(true, 1000);
  // Half a second is ample for two bodies that look at `terminating` about every millisecond.
  EXPECT_LT(ref_time_delta_to_usec(ref_time_ticks() - before), 500000);
  EXPECT_FALSE(a.isThreadStarted());
  EXPECT_FALSE(b.isThreadStarted());
  EXPECT_FALSE(remove_thread_from_list(&a));
  EXPECT_FALSE(remove_thread_from_list(&b));
  EXPECT_TRUE(asserts.entries().empty());
}

TEST_F(Threads, ListKeepsOrderWhenTheMiddleLeaves)
{
  // None of these is started; the list functions are called directly. Each entry has to be removed
  // again before its object is destroyed.
  TestThread a({}), b({}), c({});
  push_thread_to_list(&a);
  push_thread_to_list(&b);
  push_thread_to_list(&c);
  EXPECT_TRUE(remove_thread_from_list(&b));
  EXPECT_FALSE(remove_thread_from_list(&b));
  EXPECT_TRUE(remove_thread_from_list(&c));
  // The tail moved back to `a`: a new entry links behind it.
  push_thread_to_list(&b);
  EXPECT_TRUE(remove_thread_from_list(&a));
  EXPECT_TRUE(remove_thread_from_list(&b));
  EXPECT_TRUE(asserts.entries().empty());
}

TEST(ThreadAffinity, DefaultMaskDependsOnTheProcessorCount)
{
  // 4 is bit 2 and 12 is bits 2 and 3. Up to two cores the mask stays whole, from three on
  // processor 2 is left out, and from eight on processor 3 as well.
  const struct
  {
    int cores;
    uint64_t mask;
  } cases[] = {{1, ALL_CORES},    {2, ALL_CORES},     {3, ~uint64_t(4)},
               {7, ~uint64_t(4)}, {8, ~uint64_t(12)}, {16, ~uint64_t(12)}};
  for (const auto &c : cases)
  {
    CoreCount cores(c.cores);
    TestThread t([](TestThread &) {}, "mask", STACK, 0, ALL_CORES);
    ASSERT_TRUE(t.start());
    t.terminate(true);
    EXPECT_EQ(t.affinity, c.mask) << c.cores << " cores";
  }
  CoreCount cores(8);
  // A mask other than ALL_CORES is taken as given, even with eight cores.
  TestThread given([](TestThread &) {}, "mask", STACK, 0, 0x5);
  ASSERT_TRUE(given.start());
  given.terminate(true);
  EXPECT_EQ(given.affinity, 0x5u);
}

TEST(ThreadAffinity, DefaultMaskBeforeTheJobSystemIsReported)
{
  // No CoreCount here: start has to meet a job system that isn't initialized, report it once
  // without a message and keep the full mask.
  AssertLog asserts;
  TestThread t([](TestThread &) {}, "mask", STACK, 0, ALL_CORES);
  ASSERT_TRUE(t.start());
  t.terminate(true);
  EXPECT_EQ(t.affinity, ALL_CORES);
  EXPECT_EQ(asserts.entries(), std::vector<std::string>{"cpujobs_data.isInited()|"});
}

TEST_F(Threads, StartFailureIsReportedAndLeavesTheObjectIdle)
{
  // 2^49 bytes are 2^39 KB, or 2^40 KB once doubled; the low 32 bits of either are 0, which is
  // what the message shows.
  const struct
  {
    size_t given;
    const char *message;
  } cases[] = {
      // Beyond the address space: the platform can't map the stack. The size prints through %d.
      {size_t(1) << 49, "0|Failed to start thread <test> stackSize/flexa=0/-1 KB with error 11: Resource temporarily "
                        "unavailable"},
      // Below the platform's smallest stack.
      {0, "0|Failed to start thread <test> stackSize/flexa=0/-1 KB with error 22: Invalid argument"},
  };
  for (const auto &c : cases)
  {
    // A recorder per case clears the shared entries, so exactly one message is expected each time.
    AssertLog log;
    TestThread t([](TestThread &) { ADD_FAILURE() << "ran"; }, "test", c.given);
    EXPECT_FALSE(t.start());
    EXPECT_FALSE(t.isThreadStarted());
    EXPECT_FALSE(remove_thread_from_list(&t));
    const std::vector<std::string> entries = log.entries();
    EXPECT_EQ(entries, std::vector<std::string>{c.message});
  }
}

TEST_F(Threads, PriorityThatCantBeSetOnlyWarns)
{
  LogLines lines;
  std::promise<void> ran;
  // The default policy takes only priority 0, so adding 1 fails and the body runs on.
  TestThread t([&](TestThread &) { ran.set_value(); }, "prio", STACK, 1);
  ASSERT_TRUE(t.start());
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  t.terminate(true);
  EXPECT_TRUE(lines.contains("failed to set thread sched params (0:1) <prio>"));
}

TEST_F(Threads, ExecuteInNewThreadRunsOnceAndFreesItself)
{
  std::promise<std::string> name;
  // Counts the owners: 1 means that every function object holding a copy has been destroyed.
  auto held = std::make_shared<int>(0);
  ASSERT_TRUE(execute_in_new_thread([&name, held] { name.set_value(KoThread::getCurrentThreadName()); }, "bg-job"));
  std::future<std::string> got = name.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(got.get(), "bg-job");
  // The function object goes with the thread object, which frees itself.
  EXPECT_TRUE(wait_until([&] { return held.use_count() == 1; }));
  EXPECT_TRUE(wait_until([] { return !has_thread_named("bg-job"); }));
  EXPECT_TRUE(asserts.entries().empty());
}

TEST_F(Threads, ExecuteInNewThreadThatCantStartReportsAndFreesTheFunction)
{
  auto held = std::make_shared<int>(0);
  EXPECT_FALSE(execute_in_new_thread([held] { ADD_FAILURE() << "ran"; }, "huge", size_t(1) << 49));
  // No polling here: after a failed start the function must be gone by the time the call returns.
  EXPECT_EQ(held.use_count(), 1);
  const std::vector<std::string> entries = asserts.entries();
  // Two reports are expected: the first from the failing start, the second from the check on its
  // result in execute_in_new_thread.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].rfind("0|Failed to start thread <huge>", 0), 0u) << entries[0];
  EXPECT_EQ(entries[1], "thr->start()|Failed to start thread <huge>");
}
