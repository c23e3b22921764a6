// ZeBetterThreadPool: slots of running jobs, a queue for a limited pool, and the stop-and-wait clear.
#include <zenmo2/zeBetterThreadPool.h>
#include <zenmo2/zeDebug.h>
#include <zenmo2/zeSystem.h>

#include <algorithm>
#include <mutex>

// A positive count gives that many fixed slots and a queue for the overflow; otherwise the slots
// start empty and push() adds more as needed.
ZeBetterThreadPool::ZeBetterThreadPool(int count) : limited(count > 0), slots(count > 0 ? size_t(count) : 0, nullptr) {}

ZeBetterThreadPool::~ZeBetterThreadPool()
{
  clear();
}

bool ZeBetterThreadPool::add(ZeBetterThread *job)
{
  if (!job) return false;
  std::lock_guard<ZeCriticalSection> guard(lock);
  manage();
  // True also for a job that was only queued. The lock is held across push() and start() because a
  // job not yet started already counts as done, and manage() on another thread would delete it.
  // manage() and push() take the lock again, so it must be recursive.
  return !push(job) || job->start();
}

void ZeBetterThreadPool::manage()
{
  std::lock_guard<ZeCriticalSection> guard(lock);
  for (ZeBetterThread *&slot : slots)
  {
    // Deleting is possible once check() is true, since setting doneEvent is the thread's last use
    // of the job.
    if (slot && slot->check())
    {
      delete slot;
      slot = nullptr;
    }
    if (!slot && !queue.empty())
    {
      slot = queue.front();
      queue.pop_front();
      slot->start();
    }
  }
}

bool ZeBetterThreadPool::push(ZeBetterThread *job)
{
  std::lock_guard<ZeCriticalSection> guard(lock);
  auto free = std::find(slots.begin(), slots.end(), nullptr);
  if (free != slots.end())
  {
    *free = job;
    return true;
  }
  if (limited)
  {
    queue.push_back(job);
    return false;
  }
  slots.push_back(job);
  return true;
}

bool ZeBetterThreadPool::owned(const ZeBetterThread *job) const
{
  // Free slots hold nullptr, so a null job would otherwise be found in them.
  if (!job) return false;
  std::lock_guard<const ZeCriticalSection> guard(lock);
  return std::find(slots.begin(), slots.end(), job) != slots.end() ||
         std::find(queue.begin(), queue.end(), job) != queue.end();
}

std::vector<ZeBetterThread *> ZeBetterThreadPool::jobs() const
{
  std::lock_guard<const ZeCriticalSection> guard(lock);
  std::vector<ZeBetterThread *> held;
  for (ZeBetterThread *job : slots)
    if (job) held.push_back(job);
  held.insert(held.end(), queue.begin(), queue.end());
  return held;
}

void ZeBetterThreadPool::clear()
{
  std::lock_guard<ZeCriticalSection> guard(lock);
  // All jobs get the stop signal before the wait, so they wind down side by side. The lock stays
  // held meanwhile: a job that calls the pool now would never finish. Queued jobs are deleted
  // without having run.
  for (ZeBetterThread *job : slots)
    if (job) job->stopEvent.set();
  for (;;)
  {
    bool allDone = true;
    for (ZeBetterThread *job : slots)
      if (job && !job->check())
      {
        ZeDebug::out("Thread \"%s\" is still running", job->name.c_str());
        allDone = false;
      }
    if (allDone) break;
    ZeSystem::sleep(50);
  }
  for (ZeBetterThread *&job : slots)
  {
    delete job;
    job = nullptr;
  }
  for (ZeBetterThread *job : queue) delete job;
  queue.clear();
}
