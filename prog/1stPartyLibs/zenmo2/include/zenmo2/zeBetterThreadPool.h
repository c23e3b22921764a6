// ZeBetterThreadPool: owns worker threads, starts them, optionally queues them, and deletes finished ones.
#pragma once

#include <zenmo2/zeBetterThread.h>
#include <zenmo2/zeCriticalSection.h>

#include <deque>
#include <vector>

class ZeBetterThreadPool
{
public:
  // count > 0: at most that many jobs run and the rest wait in a queue; count <= 0: no limit.
  explicit ZeBetterThreadPool(int count);
  ~ZeBetterThreadPool();
  ZeBetterThreadPool(const ZeBetterThreadPool &) = delete;
  ZeBetterThreadPool &operator=(const ZeBetterThreadPool &) = delete;

  // Takes ownership of the job: deletes finished jobs, starts queued ones, then starts or queues this one.
  // False when the job's thread couldn't be created; the job stays owned and is deleted later.
  bool add(ZeBetterThread *job);
  bool owned(const ZeBetterThread *job) const;
  // The jobs held now, running, finished or queued.
  std::vector<ZeBetterThread *> jobs() const;
  // Asks every job to stop, waits for all of them and deletes them; the pool stays usable.
  void clear();

  // Deletes finished jobs and moves queued jobs into the slots they free.
  void manage();
  // Places the job in a free slot (true: start it now) or, in a full limited pool, in the queue (false).
  bool push(ZeBetterThread *job);

private:
  bool limited;
  ZeCriticalSection lock;
  std::vector<ZeBetterThread *> slots;
  std::deque<ZeBetterThread *> queue;
};
