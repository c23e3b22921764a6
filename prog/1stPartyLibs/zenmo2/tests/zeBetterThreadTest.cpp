// Tests of ZeBetterThread and ZeBetterThreadPool: starting, stopping, queueing, reuse and clearing.
#include "testUtil.h"

#include <zenmo2/zeBetterThread.h>
#include <zenmo2/zeBetterThreadPool.h>

#include <atomic>
#include <thread>

namespace
{
const int LONG_MS = 30000; // a bound on every wait; tests finish long before it

// A job that runs until released (or, when it heeds stops, until asked to stop).
class Job : public ZeBetterThread
{
public:
  Job(const std::string &name, std::atomic<int> *deleted = nullptr, bool heedsStop = true)
      : ZeBetterThread(name), deleted(deleted), heedsStop(heedsStop)
  {
  }
  ~Job() override
  {
    stopEvent.set();
    doneEvent.wait(-1);
    if (deleted) (*deleted)++;
  }

  void action() override
  {
    started.set();
    if (heedsStop)
      ZeEvent::waitMultiple(release, stopEvent, LONG_MS);
    else
      release.wait(LONG_MS);
    runs++;
  }

  ZeEvent started, release;
  std::atomic<int> runs{0};
  std::atomic<int> *deleted;
  bool heedsStop;
};
} // namespace

TEST(ZeBetterThread, StartsOnceAndReportsItsEnd)
{
  LogCapture log;
  Job job("worker");
  EXPECT_TRUE(job.check()); // never started: done
  EXPECT_TRUE(job.wait(0));
  ASSERT_TRUE(job.start());
  ASSERT_TRUE(job.started.wait(LONG_MS));
  EXPECT_FALSE(job.check());
  EXPECT_FALSE(job.start());
  EXPECT_TRUE(log.contains("Thread \"worker\" is already running"));
  EXPECT_FALSE(job.wait(10));

  std::thread releaser([&] { job.release.set(); });
  EXPECT_TRUE(job.wait(0xFFFFFFFF));
  releaser.join();
  EXPECT_TRUE(job.check());
  EXPECT_EQ(job.runs, 1);
  EXPECT_TRUE(log.contains("Creating thread \"worker\"..."));
  EXPECT_TRUE(log.contains("Thread \"worker\" started"));
  EXPECT_TRUE(log.contains("Thread \"worker\" done"));

  // A finished job starts again with both events cleared.
  job.release.reset();
  job.started.reset();
  ASSERT_TRUE(job.start());
  ASSERT_TRUE(job.started.wait(LONG_MS));
  job.stopEvent.set();
  EXPECT_TRUE(job.wait(LONG_MS));
  EXPECT_EQ(job.runs, 2);
}

TEST(ZeBetterThread, DestroyingAsksTheJobToStop)
{
  LogCapture log;
  std::atomic<int> deleted{0};
  {
    Job idle("idle", &deleted);
  }
  EXPECT_TRUE(log.redirected().empty());
  auto *job = new Job("busy", &deleted);
  ASSERT_TRUE(job->start());
  ASSERT_TRUE(job->started.wait(LONG_MS));
  delete job; // sets stopEvent and waits
  EXPECT_EQ(deleted, 2);
}

TEST(ZeBetterThreadPool, LimitedPoolQueuesJobs)
{
  LogCapture log;
  std::atomic<int> deleted{0};
  ZeBetterThreadPool pool(2);
  pool.add(nullptr);
  Job *a = new Job("a", &deleted), *b = new Job("b", &deleted), *c = new Job("c", &deleted);
  pool.add(a);
  pool.add(b);
  pool.add(c);
  ASSERT_TRUE(a->started.wait(LONG_MS));
  ASSERT_TRUE(b->started.wait(LONG_MS));
  EXPECT_TRUE(pool.owned(c));
  EXPECT_FALSE(c->started.check()); // waits in the queue
  EXPECT_FALSE(pool.owned(nullptr));

  a->release.set();
  ASSERT_TRUE(a->wait(LONG_MS));
  EXPECT_TRUE(pool.owned(a)); // finished jobs go at the next add
  Job *d = new Job("d", &deleted);
  pool.add(d);
  EXPECT_FALSE(pool.owned(a));
  EXPECT_EQ(deleted, 1);
  ASSERT_TRUE(c->started.wait(LONG_MS));
  EXPECT_TRUE(pool.owned(d));
  EXPECT_FALSE(d->started.check());

  pool.clear(); // stops b and c, never starts d
  EXPECT_EQ(deleted, 4);
  EXPECT_FALSE(pool.owned(b));
  EXPECT_FALSE(pool.owned(d));
}

TEST(ZeBetterThreadPool, UnlimitedPoolReusesFinishedSlots)
{
  std::atomic<int> deleted{0};
  ZeBetterThreadPool pool(0);
  Job *a = new Job("a", &deleted);
  pool.add(a);
  ASSERT_TRUE(a->started.wait(LONG_MS));
  a->release.set();
  ASSERT_TRUE(a->wait(LONG_MS));
  Job *b = new Job("b", &deleted), *c = new Job("c", &deleted);
  pool.add(b);
  pool.add(c);
  EXPECT_EQ(deleted, 1);
  ASSERT_TRUE(b->started.wait(LONG_MS));
  ASSERT_TRUE(c->started.wait(LONG_MS));
  EXPECT_TRUE(pool.owned(b));
  EXPECT_TRUE(pool.owned(c));
}

TEST(ZeBetterThreadPool, ClearWaitsForJobsThatIgnoreTheStop)
{
  LogCapture log;
  std::atomic<int> deleted{0};
  auto *pool = new ZeBetterThreadPool(0);
  Job *stubborn = new Job("stubborn", &deleted, false);
  pool->add(stubborn);
  ASSERT_TRUE(stubborn->started.wait(LONG_MS));

  // Release the job once clear has reported it at least once.
  std::thread releaser(
      [&]
      {
        for (int i = 0; i < LONG_MS / 10 && !log.contains("Thread \"stubborn\" is still running"); i++)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stubborn->release.set();
      });
  delete pool; // clear
  releaser.join();
  EXPECT_EQ(deleted, 1);
  EXPECT_TRUE(log.contains("Thread \"stubborn\" is still running"));
}
