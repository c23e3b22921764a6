// Job managers: slot table, queue order, tags, done lists, idle workers, stopping, term and a many-job run.
#include <osApiWrappers/kor_cpuJobs.h>

#include "cpuJobsInternal.h"
#include "threadsTestUtil.h"

#include <osApiWrappers/kor_threadId.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using cpujobs::IJob;

namespace
{
// Runs jobs on the managers' workers and compares the order of their effects. A Record collects
// the names of run and released jobs under a mutex, NamedJob reports into it, and GateJob holds
// its worker so that the jobs queued behind it are in a known state. The CpuJobs fixture puts init
// and term around a test and owns the jobs made through keep(), since a manager holds plain
// pointers to them. CpuJobsClock replaces the workers' timed wait by one on a clock moved by hand,
// so idle times pass without real seconds.
constexpr int STACK = 128 << 10;

// What the jobs of one test did, in order.
struct Record
{
  mutable std::mutex m;
  std::vector<std::string> runs, releases;

  // The vector must be one of this record's own, as the mutex guards no others.
  void add(std::vector<std::string> &to, const std::string &name)
  {
    std::lock_guard<std::mutex> lock(m);
    to.push_back(name);
  }
  // The argument is passed by reference and copied under the lock, so a test can compare the
  // result while workers go on appending.
  std::vector<std::string> get(const std::vector<std::string> &from) const
  {
    std::lock_guard<std::mutex> lock(m);
    return from;
  }
  std::vector<std::string> ran() const { return get(runs); }
  std::vector<std::string> released() const { return get(releases); }
};

class NamedJob : public IJob
{
public:
  NamedJob(Record &rec, std::string name, unsigned tag = 0) : rec(rec), name(std::move(name)), tag(tag) {}
  void doJob() override { rec.add(rec.runs, name); }
  void releaseJob() override { rec.add(rec.releases, name); }
  unsigned getJobTag() override { return tag; }

  Record &rec;
  std::string name;
  unsigned tag;
};

// Blocks its worker until opened (at most 10 s), so that the jobs behind it wait.
class GateJob : public NamedJob
{
public:
  using NamedJob::NamedJob;
  void doJob() override
  {
    // A promise can be set once, so a gate may run just one time; a second run would throw.
    started.set_value();
    opened.wait_for(std::chrono::seconds(10));
    // The name is recorded after the gate has opened, so a job still held here doesn't show up in
    // ran().
    NamedJob::doJob();
  }
  bool waitStarted() { return startedFuture.wait_for(std::chrono::seconds(10)) == std::future_status::ready; }
  void open() { opener.set_value(); }

private:
  std::promise<void> started, opener;
  // Members are initialised in the order of their declaration, so the promises must stand above
  // the futures taken from them.
  std::future<void> startedFuture = started.get_future();
  std::shared_future<void> opened = opener.get_future().share();
};

// Turns a callable into a job. The tests' lambdas capture by reference, so the captured locals
// must outlive the run.
template <class F> class FnJob : public IJob
{
public:
  explicit FnJob(F f) : f(std::move(f)) {}
  void doJob() override { f(); }
  F f;
};
template <class F> std::unique_ptr<IJob> fn_job(F f)
{
  return std::make_unique<FnJob<F>>(std::move(f));
}

using Names = std::vector<std::string>;

class CpuJobs : public testing::Test
{
protected:
  // Eight cores with reserved slots, whatever the machine has: core managers are 0 to 7 and
  // virtual ones start at 8.
  void SetUp() override { cpujobs::init(8, true); }
  void TearDown() override
  {
    // TearDown comes before the fixture's members are destroyed, so jobs that term still has to
    // release are alive.
    cpujobs::term(true, 5000);
    EXPECT_FALSE(cpujobs::is_inited());
  }

  int vmgr(int idle_seconds = 0)
  {
    return cpujobs::create_virtual_job_manager(STACK, ~uint64_t(0), "test", 0, idle_seconds);
  }

  // Jobs outlive the test body: term releases what is still listed.
  NamedJob &job(const std::string &name, unsigned tag = 0) { return keep(std::make_unique<NamedJob>(rec, name, tag)); }
  GateJob &gate(const std::string &name, unsigned tag = 0) { return keep(std::make_unique<GateJob>(rec, name, tag)); }
  template <class J> J &keep(std::unique_ptr<J> j)
  {
    // The object keeps its heap address when the pointer moves or the vector grows, so pointers
    // held by a manager stay valid.
    J &ref = *j;
    jobs.push_back(std::move(j));
    return ref;
  }

  AssertLog asserts;
  Record rec;
  // Declared after rec and so destroyed before it, because the jobs hold a reference to the
  // record.
  std::vector<std::unique_ptr<IJob>> jobs;
};

TEST_F(CpuJobs, SlotTableFollowsTheCoreCount)
{
  EXPECT_EQ(cpujobs::get_logical_core_count(), 8);
  EXPECT_EQ(cpujobs::get_physical_core_count(), 8);
  EXPECT_EQ(cpujobs::get_core_count_per_llc(), 1);
  cpujobs::init(3, false);
  // An entry is the condition's text, a bar and the message, which is empty here.
  EXPECT_EQ(asserts.entries(), Names{"!cpujobs_data.isInited()|"});
  cpujobs::term(false, 0);

  const struct
  {
    int cores;
    bool reserve;
    // Virtual managers start behind the reserved core slots, or at 0 without a reserve. The table
    // has 88 slots more than there are cores in either case: 8 + 88 = 96, 4 + 88 = 92, 2 + 88 =
    // 90.
    int firstVirtual, slots;
  } cases[] = {{8, true, 8, 96}, {4, false, 0, 92}, {2, true, 2, 90}};
  for (const auto &c : cases)
  {
    cpujobs::init(c.cores, c.reserve);
    // Creates managers until the table is full; count starts at 1 for the first. With 8 reserved
    // cores that is 88 managers from id 8 on, so 8 + 88 gives 96.
    int first = vmgr(), count = 1;
    while (vmgr() >= 0) count++;
    EXPECT_EQ(first, c.firstVirtual) << c.cores;
    EXPECT_EQ(first + count, c.slots) << c.cores;
    cpujobs::term(false, 1000);
    EXPECT_FALSE(cpujobs::is_inited());
  }
  EXPECT_EQ(cpujobs::get_logical_core_count(), 0);
  // With a count of 0 init finds a core count by itself. The module stays up, which gives TearDown
  // something to end.
  cpujobs::init(0, true);
  EXPECT_GT(cpujobs::get_logical_core_count(), 0);
}

TEST_F(CpuJobs, CoreManagersStartOnceAndNeedReservedSlots)
{
  ASSERT_TRUE(cpujobs::start_job_manager(1, STACK, "core1"));
  const int64_t worker = cpujobs::get_job_manager_thread_id(1);
  EXPECT_NE(worker, 0);
  // A running manager accepts another start if its stack is large enough: 64 KB fits into its 128
  // KB, 256 KB doesn't. The worker is the same one afterwards.
  EXPECT_TRUE(cpujobs::start_job_manager(1, STACK / 2));
  EXPECT_FALSE(cpujobs::start_job_manager(1, STACK * 2));
  EXPECT_EQ(cpujobs::get_job_manager_thread_id(1), worker);
  EXPECT_TRUE(wait_until([] { return has_thread_named("core1"); }));
  EXPECT_FALSE(cpujobs::start_job_manager(8, STACK));
  EXPECT_EQ(asserts.entries(), Names{"core_id >= 0 && core_id < cpujobs_data.numLogicalCores|"});

  cpujobs::term(false, 5000);
  cpujobs::init(4, false);
  EXPECT_FALSE(cpujobs::start_job_manager(0, STACK));
  // Without a reserve the virtual managers start at 0, so no id is left for a core.
  EXPECT_EQ(asserts.entries().back(), "cpujobs_data.firstVirtJobMgrId > 0|");
}

TEST_F(CpuJobs, QueueRunsInOrderAndFirstJumpsIt)
{
  const int id = vmgr();
  GateJob &a = gate("A");
  NamedJob &b = job("B"), &c = job("C"), &d = job("D");
  ASSERT_TRUE(cpujobs::add_job(id, &a));
  // A must have left the queue before the others are added; then D, added as first, can pass B and
  // C but not A.
  ASSERT_TRUE(a.waitStarted());
  ASSERT_TRUE(cpujobs::add_job(id, &b));
  ASSERT_TRUE(cpujobs::add_job(id, &c));
  ASSERT_TRUE(cpujobs::add_job(id, &d, true));
  EXPECT_TRUE(cpujobs::is_job_manager_busy(id));
  EXPECT_TRUE(cpujobs::is_job_running(id, &a));
  // C is still waiting, so "running" also covers a job that is queued.
  EXPECT_TRUE(cpujobs::is_job_running(id, &c));
  a.open();
  ASSERT_TRUE(wait_until([&] { return rec.ran().size() == 4; }));
  EXPECT_EQ(rec.ran(), (Names{"A", "D", "B", "C"}));
  // A name is recorded from inside doJob, so the worker may still be finishing C at this point.
  EXPECT_TRUE(wait_until([&] { return !cpujobs::is_job_manager_busy(id); }));
  EXPECT_TRUE(cpujobs::is_job_done(id, &c));
  EXPECT_FALSE(cpujobs::is_job_running(id, &c));
}

TEST_F(CpuJobs, DoneJobsComeBackOnceThroughRelease)
{
  const int id = vmgr();
  NamedJob &kept = job("kept"), &forgotten = job("forgotten");
  ASSERT_TRUE(cpujobs::add_job(id, &kept));
  // With the last flag off the job is not put on the done list, so it is neither reported as done
  // nor released after its run.
  ASSERT_TRUE(cpujobs::add_job(id, &forgotten, false, false));
  ASSERT_TRUE(wait_until([&] { return cpujobs::is_job_done(id, &kept) && rec.ran().size() == 2; }));
  EXPECT_FALSE(cpujobs::is_job_done(id, &forgotten));
  EXPECT_TRUE(rec.released().empty());
  cpujobs::release_done_jobs();
  // The second call must find an empty list; releasing again would show "kept" twice.
  cpujobs::release_done_jobs();
  EXPECT_EQ(rec.released(), Names{"kept"});
  EXPECT_FALSE(cpujobs::is_job_done(id, &kept));
  // The link is cleared on release, so the job no longer hangs on a list.
  EXPECT_EQ(kept.next, nullptr);

  // No manager: the job runs and is released before the call returns, on the calling thread.
  int64_t ran_on = 0;
  auto here = fn_job([&] { ran_on = get_current_thread_id(); });
  EXPECT_TRUE(cpujobs::add_job(cpujobs::COREID_IMMEDIATE, here.get()));
  EXPECT_EQ(ran_on, get_current_thread_id());
  NamedJob &now = job("now");
  EXPECT_TRUE(cpujobs::add_job(cpujobs::COREID_IMMEDIATE, &now));
  EXPECT_EQ(rec.released().back(), "now");
  EXPECT_FALSE(cpujobs::is_job_running(cpujobs::COREID_IMMEDIATE, &now));
}

TEST_F(CpuJobs, ResetAndTagRemovalMoveOnlyWaitingJobs)
{
  const int id = vmgr();
  // The gate carries tag 1 like c and e, yet it is already running, so the removal below counts 2
  // and not 3.
  GateJob &head = gate("head", 1);
  NamedJob &b = job("b", 2), &c = job("c", 1), &d = job("d", 2), &e = job("e", 1), &late = job("late", 1);
  ASSERT_TRUE(cpujobs::add_job(id, &head));
  ASSERT_TRUE(head.waitStarted());
  for (IJob *j : {(IJob *)&b, (IJob *)&c, (IJob *)&d, (IJob *)&e}) ASSERT_TRUE(cpujobs::add_job(id, j));

  // The tagged tail goes too, so a job added afterwards must still land behind d.
  EXPECT_EQ(cpujobs::remove_jobs_by_tag(id, 1, true), 2);
  // Removed jobs are released before the call returns, without release_done_jobs.
  EXPECT_EQ(rec.released(), (Names{"c", "e"}));
  EXPECT_TRUE(cpujobs::is_job_running(id, &head));
  ASSERT_TRUE(cpujobs::add_job(id, &late));
  EXPECT_EQ(cpujobs::remove_jobs_by_tag(id, 7, true), 0);
  head.open();
  ASSERT_TRUE(wait_until([&] { return rec.ran().size() == 4; }));
  EXPECT_EQ(rec.ran(), (Names{"head", "b", "d", "late"}));

  GateJob &head2 = gate("head2");
  NamedJob &x = job("x"), &y = job("y");
  ASSERT_TRUE(cpujobs::add_job(id, &head2));
  ASSERT_TRUE(head2.waitStarted());
  ASSERT_TRUE(cpujobs::add_job(id, &x));
  ASSERT_TRUE(cpujobs::add_job(id, &y));
  // The waiting jobs go to the done list without having run, while the running one is left to
  // finish.
  cpujobs::reset_job_queue(id, false);
  EXPECT_TRUE(cpujobs::is_job_running(id, &head2));
  EXPECT_TRUE(cpujobs::is_job_done(id, &x));
  EXPECT_FALSE(cpujobs::is_job_running(id, &y));
  head2.open();
  ASSERT_TRUE(wait_until([&] { return cpujobs::is_job_done(id, &head2); }));
  cpujobs::release_done_jobs();
  EXPECT_EQ(rec.ran().back(), "head2");
  // c and e were released by the tag removal. The first batch then waited on the done list in the
  // order it ran, x and y joined it at the reset, and head2 came last, when it finished.
  EXPECT_EQ(rec.released(), (Names{"c", "e", "head", "b", "d", "late", "x", "y", "head2"}));
}

// A clock of the test's own behind the workers' idle time-out: a wait times out once the clock passed its limit.
struct FakeClock
{
  static inline std::mutex m;
  // The clock is shared by the tests and not set back between them; deadlines are counted from its
  // current value, so that does no harm.
  static inline int64_t now = 0;
  static inline std::atomic<int> looks = 0;
  static inline std::atomic<int> unlimitedWaits = 0;

  static int wait(os_event_t *e, unsigned timeout_ms)
  {
    // A limit of 0 means no limit, so the clock plays no part and the real wait is used.
    if (timeout_ms == 0)
    {
      unlimitedWaits++;
      return os_event_wait(e, 0);
    }
    int64_t deadline;
    {
      std::lock_guard<std::mutex> lock(m);
      deadline = now + timeout_ms;
    }
    for (;;)
    {
      // The real wait is cut into steps of 1 ms: a wake-up gets through quickly, while the
      // time-out depends on the fake clock alone.
      if (os_event_wait(e, 1) == 0) return 0;
      std::lock_guard<std::mutex> lock(m);
      looks++;
      if (now >= deadline) return ETIMEDOUT;
    }
  }
  static void advance(int ms)
  {
    std::lock_guard<std::mutex> lock(m);
    now += ms;
  }
  // Returns once a waiting worker has looked at the clock twice since this call.
  static bool seen()
  {
    const int since = looks;
    // One look isn't enough, since the count rises before the clock is compared. A second look
    // shows that the worker came out of the first without timing out.
    return wait_until([&] { return looks >= since + 2; });
  }
};

class CpuJobsClock : public CpuJobs
{
protected:
  void SetUp() override
  {
    // The wait is replaced before init and put back after term, so it doesn't change while the
    // module is up.
    cpujobs_internal::wait_wake_event = &FakeClock::wait;
    CpuJobs::SetUp();
  }
  void TearDown() override
  {
    CpuJobs::TearDown();
    cpujobs_internal::wait_wake_event = &os_event_wait;
  }
};

TEST_F(CpuJobsClock, IdleWorkerEndsAfterItsIdleTime)
{
  const int id = vmgr(2);
  // A virtual manager has no worker until its first job arrives.
  EXPECT_EQ(cpujobs::get_job_manager_thread_id(id), 0);
  NamedJob &j1 = job("1"), &j2 = job("2");
  ASSERT_TRUE(cpujobs::add_job(id, &j1));
  EXPECT_NE(cpujobs::get_job_manager_thread_id(id), 0);
  ASSERT_TRUE(wait_until([&] { return rec.ran().size() == 1; }));
  // The idle wait must have begun, so that its deadline counts from before the clock moves.
  ASSERT_TRUE(FakeClock::seen());
  // The limit is 2 s, or 2000 ms. At 1999 the worker must still be there, and the one further
  // millisecond reaches the deadline.
  FakeClock::advance(1999);
  ASSERT_TRUE(FakeClock::seen());
  EXPECT_NE(cpujobs::get_job_manager_thread_id(id), 0);
  FakeClock::advance(1);
  ASSERT_TRUE(wait_until([&] { return cpujobs::get_job_manager_thread_id(id) == 0; }));
  // An idle exit is not a stop: the manager keeps its slot and goes on taking jobs.
  EXPECT_FALSE(cpujobs::is_exit_requested(id));

  // The idle manager takes the next job with a new worker.
  ASSERT_TRUE(cpujobs::add_job(id, &j2));
  ASSERT_TRUE(wait_until([&] { return rec.ran().size() == 2; }));
  EXPECT_NE(cpujobs::get_job_manager_thread_id(id), 0);

  // Without an idle time the worker waits without limit, whatever the clock says.
  const int keeper = vmgr(0);
  NamedJob &k = job("k");
  const int unlimited = FakeClock::unlimitedWaits;
  ASSERT_TRUE(cpujobs::add_job(keeper, &k));
  ASSERT_TRUE(wait_until([&] { return FakeClock::unlimitedWaits >= unlimited + 2; }));
  FakeClock::advance(1000000);
  EXPECT_NE(cpujobs::get_job_manager_thread_id(keeper), 0);
}

TEST_F(CpuJobsClock, StopRacingTheIdleExitFreesTheSlotOnce)
{
  for (int round = 0; round < 20; round++)
  {
    const int id = vmgr(1);
    // This job lives on the stack, so the round has to wait for its release before it ends.
    NamedJob j(rec, "j");
    ASSERT_TRUE(cpujobs::add_job(id, &j));
    ASSERT_TRUE(wait_until([&] { return cpujobs::is_job_done(id, &j); }));
    // This uses up the whole idle time of 1 s, so the worker may be ending by itself just when the
    // next line stops it. Both ways out lead to the slot being freed, and it must happen once.
    FakeClock::advance(1000);
    EXPECT_TRUE(cpujobs::destroy_virtual_job_manager(id, round % 2 == 0));
    ASSERT_TRUE(wait_until(
        [&]
        {
          cpujobs::release_done_jobs();
          return rec.released().size() == size_t(round + 1);
        }));
    // Getting the same id back shows that the slot was freed.
    EXPECT_EQ(vmgr(1), id);
    EXPECT_TRUE(cpujobs::destroy_virtual_job_manager(id, true));
    cpujobs::release_done_jobs();
  }
  EXPECT_TRUE(asserts.entries().empty());
}

TEST_F(CpuJobs, StoppedManagerRunsOrReleasesEveryQueuedJob)
{
  const int id = vmgr();
  GateJob &head = gate("head");
  NamedJob &b = job("b"), &c = job("c"), &refused = job("refused");
  ASSERT_TRUE(cpujobs::add_job(id, &head));
  ASSERT_TRUE(head.waitStarted());
  ASSERT_TRUE(cpujobs::add_job(id, &b, false, false));
  ASSERT_TRUE(cpujobs::add_job(id, &c));
  EXPECT_TRUE(cpujobs::stop_job_manager(id, false));
  EXPECT_TRUE(cpujobs::is_exit_requested(id));
  EXPECT_FALSE(cpujobs::add_job(id, &refused));
  // A refused job is not linked into a list, so it stays with the caller.
  EXPECT_EQ(refused.next, nullptr);
  head.open();
  // The waiting jobs never run, but each comes back through its release.
  ASSERT_TRUE(wait_until(
      [&]
      {
        cpujobs::release_done_jobs();
        return rec.released().size() == 3;
      }));
  EXPECT_EQ(rec.ran(), Names{"head"});
  // b was queued with its release flag off. That flag counts for jobs that have run; a dropped job
  // is released all the same, so its owner gets it back.
  EXPECT_EQ(rec.released(), (Names{"head", "b", "c"}));
  // The worker has ended and the slot is free again, so there is nothing left to stop.
  EXPECT_FALSE(cpujobs::stop_job_manager(id, true));
  EXPECT_EQ(vmgr(), id);

  // Finishing the queue runs everything first.
  GateJob &head2 = gate("head2");
  NamedJob &d = job("d"), &e = job("e");
  ASSERT_TRUE(cpujobs::add_job(id, &head2));
  ASSERT_TRUE(head2.waitStarted());
  ASSERT_TRUE(cpujobs::add_job(id, &d));
  ASSERT_TRUE(cpujobs::add_job(id, &e));
  EXPECT_TRUE(cpujobs::destroy_virtual_job_manager(id, true));
  head2.open();
  ASSERT_TRUE(wait_until(
      [&]
      {
        cpujobs::release_done_jobs();
        return rec.released().size() == 6;
      }));
  EXPECT_EQ(rec.ran(), (Names{"head", "head2", "d", "e"}));

  // A manager stopped while idle has no worker to wait for.
  const int idle = vmgr();
  EXPECT_TRUE(cpujobs::stop_job_manager(idle, false));
  EXPECT_TRUE(cpujobs::is_exit_requested(idle));
  // release_done_jobs also frees the slots of stopped managers: the exit request is still set
  // before this call and gone after it.
  cpujobs::release_done_jobs();
  EXPECT_FALSE(cpujobs::is_exit_requested(idle));
  EXPECT_TRUE(asserts.entries().empty());
}

TEST_F(CpuJobs, JobsAddJobsWithoutDeadlock)
{
  const int id = vmgr();
  NamedJob &follower = job("follower"), &waiting = job("waiting");
  std::atomic<int> re_add = -1;
  std::atomic<bool> in_job = false;
  auto adder = fn_job(
      [&]
      {
        in_job = cpujobs::is_in_job();
        cpujobs::add_job(id, &follower);
        // `waiting` is queued behind this job on the same worker: waiting for it would never end.
        re_add = cpujobs::add_job(id, &waiting, false, false);
      });
  GateJob &gate0 = gate("gate0");
  ASSERT_TRUE(cpujobs::add_job(id, &gate0));
  ASSERT_TRUE(gate0.waitStarted());
  ASSERT_TRUE(cpujobs::add_job(id, adder.get(), false, false));
  ASSERT_TRUE(cpujobs::add_job(id, &waiting, false, false));
  gate0.open();
  ASSERT_TRUE(wait_until([&] { return rec.ran().size() == 3; }));
  EXPECT_EQ(rec.ran(), (Names{"gate0", "waiting", "follower"}));
  // The value starts at -1, so 0 shows that the call inside the job came back and was refused.
  EXPECT_EQ(re_add, 0);
  EXPECT_TRUE(in_job);
  EXPECT_FALSE(cpujobs::is_in_job());
  ASSERT_EQ(asserts.entries().size(), 1u);
  // Finding the text at position 0 is a test of the beginning; what follows in the message is left
  // open.
  EXPECT_EQ(asserts.entries()[0].rfind("!job.isInQueue(j)|job ", 0), 0u) << asserts.entries()[0];

  // From another thread the same call waits until the job has run, then queues it again.
  GateJob &g = gate("gate");
  NamedJob &again = job("again");
  ASSERT_TRUE(cpujobs::add_job(id, &g));
  ASSERT_TRUE(g.waitStarted());
  ASSERT_TRUE(cpujobs::add_job(id, &again, false, false));
  // If this thread gets there late, the job has already run and is queued again at once; the order
  // expected below is the same.
  auto second = std::async(std::launch::async, [&] { return cpujobs::add_job(id, &again, false, false); });
  g.open();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(second.get());
  ASSERT_TRUE(wait_until([&] { return rec.ran().size() == 6; }));
  EXPECT_EQ(rec.ran(), (Names{"gate0", "waiting", "follower", "gate", "again", "again"}));

  // A job queued with its release flag is refused a second time while it is still listed.
  NamedJob &twice = job("twice");
  GateJob &gate2 = gate("gate2");
  ASSERT_TRUE(cpujobs::add_job(id, &gate2));
  ASSERT_TRUE(gate2.waitStarted());
  ASSERT_TRUE(cpujobs::add_job(id, &twice));
  EXPECT_FALSE(cpujobs::add_job(id, &twice));
  EXPECT_EQ(asserts.entries().back(), "!job.isInQueue(j)|");
  gate2.open();
  ASSERT_TRUE(wait_until([&] { return cpujobs::is_job_done(id, &twice); }));
  // Having run is not enough: the job is still on the done list until release_done_jobs takes it
  // off.
  EXPECT_FALSE(cpujobs::add_job(id, &twice));
  EXPECT_EQ(asserts.entries().back(), "!doneJobs.isInQueue(j)|");
}

TEST_F(CpuJobs, WorkerThatCannotStartLeavesTheJobWithTheCaller)
{
  // A stack below the platform's minimum can't be given to a thread.
  const int id = cpujobs::create_virtual_job_manager(1, ~uint64_t(0), "tiny");
  NamedJob &j = job("j");
  EXPECT_FALSE(cpujobs::add_job(id, &j));
  ASSERT_EQ(asserts.entries().size(), 1u);
  // The stack of 1 byte is printed in whole KB and so as 0. The error number behind the text is
  // not compared.
  EXPECT_EQ(
      asserts.entries()[0].rfind("0|Failed to start thread for jobMgr <tiny> stackSize/flexa=0/-1 KB with error ", 0),
      0u)
      << asserts.entries()[0];
  // The job was taken off the queue again, so the caller may reuse or free it.
  EXPECT_FALSE(cpujobs::is_job_running(id, &j));
  EXPECT_EQ(cpujobs::get_job_manager_thread_id(id), 0);
  EXPECT_FALSE(cpujobs::is_exit_requested(id));

  LogLines log;
  EXPECT_FALSE(cpujobs::start_job_manager(0, 1, "tinycore"));
  EXPECT_TRUE(log.contains("Failed to start thread for jobMgr <tinycore> stackSize=0K with error 22"));
}

TEST_F(CpuJobs, TermWithARunningJobKeepsTheModule)
{
  const int id = vmgr();
  GateJob &g = gate("gate");
  ASSERT_TRUE(cpujobs::add_job(id, &g));
  ASSERT_TRUE(g.waitStarted());
  // With no time to wait and the gate shut the worker can't end, so term reports it and leaves the
  // module up, with the exit request set.
  cpujobs::term(false, 0);
  EXPECT_EQ(asserts.entries(), Names{"all_done|"});
  EXPECT_TRUE(cpujobs::is_inited());
  EXPECT_TRUE(cpujobs::is_exit_requested(id));
  g.open();
  cpujobs::term(false, 10000);
  EXPECT_FALSE(cpujobs::is_inited());
  // term released the finished job itself; the test makes no call to release_done_jobs.
  EXPECT_EQ(rec.released(), Names{"gate"});
  // TearDown ends the module once more, so it has to be up again.
  cpujobs::init(8, true);
}

// Counts its runs and releases.
struct CountJob : IJob
{
  std::atomic<int> runs = 0, releases = 0;
  std::atomic<int> *total = nullptr;
  void doJob() override
  {
    runs++;
    (*total)++;
  }
  void releaseJob() override { releases++; }
};

TEST_F(CpuJobs, HundredThousandJobsOnEightManagersEachRunOnce)
{
  constexpr int JOBS = 100000, MANAGERS = 8, PRODUCERS = 2;
  for (int core = 0; core < MANAGERS; core++) ASSERT_TRUE(cpujobs::start_job_manager(core, STACK));
  std::atomic<int> total = 0;
  // Built at full size, because the atomics make a CountJob impossible to copy or move, and the
  // managers hold pointers to the elements. Being local, the vector must not go away before term
  // has ended the workers.
  std::vector<CountJob> jobs(JOBS);
  std::vector<std::thread> producers;
  for (int p = 0; p < PRODUCERS; p++)
    producers.emplace_back(
        [&, p]
        {
          // Producer 0 takes the even indexes and producer 1 the odd ones, so each job is queued
          // once. With 8 managers, the even managers are fed by producer 0 and the odd ones by
          // producer 1.
          for (int i = p; i < JOBS; i += PRODUCERS)
          {
            jobs[i].total = &total;
            cpujobs::add_job(i % MANAGERS, &jobs[i], false, i % 3 != 0);
          }
        });
  for (std::thread &t : producers) t.join();
  ASSERT_TRUE(wait_until([&] { return total == JOBS; }, 60000)) << total;
  // The total shows that the jobs have run, not that they were released; term does the rest, and
  // afterwards no worker touches the counters.
  cpujobs::term(false, 10000);
  EXPECT_FALSE(cpujobs::is_inited());
  int bad = 0;
  for (int i = 0; i < JOBS; i++)
    bad += jobs[i].runs != 1 || jobs[i].releases != (i % 3 != 0 ? 1 : 0) || jobs[i].next != nullptr;
  EXPECT_EQ(bad, 0);
  cpujobs::init(8, true);
}

// Uses no fixture, because the first calls need a module that is not up.
TEST(CpuJobsUninitialised, QueriesAreReported)
{
  AssertLog asserts;
  EXPECT_FALSE(cpujobs::is_inited());
  EXPECT_EQ(cpujobs::get_logical_core_count(), 0);
  EXPECT_EQ(cpujobs::create_virtual_job_manager(STACK), -1);
  cpujobs::init(2, false);
  // Two cores give a table of 2 + 88 = 90 slots, so the valid ids end at 89 and 90 is the first
  // one outside.
  EXPECT_FALSE(cpujobs::is_job_manager_busy(90));
  EXPECT_FALSE(cpujobs::destroy_virtual_job_manager(-1, true));
  cpujobs::term(false, 0);
  EXPECT_EQ(asserts.entries(),
            (Names{"cpujobs_data.isInited()|", "cpujobs_data.isInited()|",
                   "core_or_vmgr_id >= 0 && core_or_vmgr_id < cpujobs_data.ctxCount|",
                   "vmgr_id >= cpujobs_data.firstVirtJobMgrId && vmgr_id < cpujobs_data.ctxCount|"}));
}
} // namespace
