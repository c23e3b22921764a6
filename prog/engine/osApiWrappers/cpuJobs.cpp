// Job managers: a fixed table of FIFO queues of caller-owned jobs, each served by one worker thread of its own.
#include <osApiWrappers/kor_cpuJobs.h>

#include "cpuJobsInternal.h"

#include <debug/kor_assert.h>
#include <debug/kor_log.h>
#include <osApiWrappers/kor_critsec.h>
#include <osApiWrappers/kor_fpuExceptions.h>
#include <osApiWrappers/kor_threadId.h>
#include <osApiWrappers/kor_threads.h>
#include <perfMon/kor_profiler.h>
#include <perfMon/kor_time.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <typeinfo>
#include <unistd.h>
#include <x86intrin.h>

using cpujobs::IJob;

std::atomic<bool> cpujobs::abortJobsRequested{false};
int (*cpujobs_internal::wait_wake_event)(os_event_t *, unsigned) = &os_event_wait;

namespace
{
enum : int
{
  MGR_FREE = 0,
  MGR_IDLE = 1,     // set up, no worker running
  MGR_RUNNING = 2,  // a worker runs
  MGR_FINISH = 3,   // stop asked: finish the queue first
  MGR_STOP = 4,     // stop asked: stop after the job in hand
  MGR_STOPPED = -1, // the worker has ended; release_done_jobs frees the slot
};

// A singly linked list of jobs through IJob::next; changed only under its manager's lock. The head is atomic
// because is_job_manager_busy looks at it without the lock.
struct JobList
{
  std::atomic<IJob *> head{nullptr};
  IJob *tail = nullptr;

  IJob *first() const { return head.load(std::memory_order_relaxed); }
  bool empty() const { return first() == nullptr; }

  // A job outside every list has a null `next`, so most lookups end here without a walk.
  bool contains(const IJob *job) const
  {
    if (!job->next && job != tail) return false;
    for (const IJob *j = first(); j; j = j->next)
      if (j == job) return true;
    return false;
  }

  void pushBack(IJob *job)
  {
    job->next = nullptr;
    if (tail)
      tail->next = job;
    else
      head.store(job, std::memory_order_relaxed);
    tail = job;
  }
  // Right after the head, which is the job in hand, so that the job runs next.
  void insertAfterHead(IJob *job)
  {
    IJob *h = first();
    if (!h) return pushBack(job);
    job->next = h->next;
    h->next = job;
    if (tail == h) tail = job;
  }
  void popFront()
  {
    IJob *h = first();
    head.store(h->next, std::memory_order_relaxed);
    if (!h->next) tail = nullptr;
    h->next = nullptr;
  }
  // Unlinks `job` if it is listed.
  void remove(IJob *job)
  {
    IJob *prev = nullptr;
    for (IJob *j = first(); j; prev = j, j = j->next)
    {
      if (j != job) continue;
      if (prev)
        prev->next = j->next;
      else
        head.store(j->next, std::memory_order_relaxed);
      if (tail == j) tail = prev;
      j->next = nullptr;
      return;
    }
  }
  // Detaches the whole chain.
  IJob *takeAll()
  {
    IJob *h = head.exchange(nullptr, std::memory_order_relaxed);
    tail = nullptr;
    return h;
  }
  void appendChain(IJob *chain)
  {
    while (chain)
    {
      IJob *n = chain->next;
      pushBack(chain);
      chain = n;
    }
  }
  // Moves the waiting jobs (all but the head) whose tag matches, or all of them, to the end of `to`.
  int moveWaiting(JobList &to, bool by_tag, unsigned tag)
  {
    IJob *kept = first();
    if (!kept) return 0;
    int moved = 0;
    while (IJob *j = kept->next)
    {
      if (by_tag && j->getJobTag() != tag)
      {
        kept = j;
        continue;
      }
      kept->next = j->next;
      to.pushBack(j);
      moved++;
    }
    tail = kept;
    return moved;
  }
};

struct JobMgr
{
  JobList queue;
  JobList done;
  std::atomic<int> state{MGR_FREE};
  uint32_t stackSize = 0;
  uint32_t idleWaitMs = 0;
  int priority = 0;
  uint64_t affinity = 0;
  os_event_t wake;
  std::atomic<int64_t> threadId{0};
  pthread_t handle = 0;
  CritSecStorage cs;
  char name[16] = {};
};

struct CpuJobsData
{
  int numLogicalCores = 0;
  uint16_t ctxCount = 0;
  uint16_t firstVirtJobMgrId = 0;
  std::atomic<int> maxUsedIdx{-1};
  CritSecStorage cs;
  JobMgr *slots = nullptr;

  bool isInited() const { return ctxCount != 0; }
};
CpuJobsData cpujobs_data;

class Lock
{
public:
  explicit Lock(CritSecStorage &cs) : cs(cs) { enter_critical_section(&cs); }
  ~Lock() { leave_critical_section(&cs); }
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;

private:
  CritSecStorage &cs;
};
} // namespace

// Reports an uninitialised module or a bad slot id (given as the expression to report) and leaves with `ret`.
#define CHECK_SLOT(id_cond, ret)                                                                                       \
  do                                                                                                                   \
  {                                                                                                                    \
    if (!KOR_VERIFY(cpujobs_data.isInited()) || !KOR_VERIFY(id_cond)) return ret;                                      \
  } while (0)

// Reports a broken rule under a condition text that is not an expression here; gives false.
static bool report_failed(const char *cond_text)
{
  kor_assert_failed(false, __FILE__, __LINE__, __FUNCTION__, cond_text, nullptr);
  return false;
}

const char *IJob::getJobName(bool &copy) const
{
  copy = false;
  return typeid(*this).name();
}

void IJob::addJobNameProfDesc(const char *name, bool copy)
{
  jobNameProfDesc = copy ? ko_profiler::add_copy_description(__FILE__, __LINE__, 0, name, 0)
                         : ko_profiler::add_description(__FILE__, __LINE__, 0, name, 0);
}

void set_current_cpujobs_thread_name(const char *name)
{
  KoThread::setCurrentThreadName(name);
}

// Clears each job's `next` and calls its releaseJob(), in list order, with no lock held.
static void release_chain(IJob *job)
{
  while (job)
  {
    IJob *n = job->next;
    job->next = nullptr;
    job->releaseJob();
    job = n;
  }
}

// With the worker's state at 4, or at 3 with an empty queue, the worker must end. The jobs a stop leaves waiting
// would otherwise be lost with the slot; they go to the done list and are released like finished ones.
static bool worker_must_stop(JobMgr &m)
{
  Lock lock(m.cs);
  const int s = m.state.load();
  if (s != MGR_STOP && !(s == MGR_FINISH && m.queue.empty())) return false;
  m.done.appendChain(m.queue.takeAll());
  return true;
}

// After an idle time-out with nothing queued the worker leaves; the next add_job starts a new one.
static bool worker_goes_idle(JobMgr &m)
{
  Lock lock(m.cs);
  int expected = MGR_RUNNING;
  if (!m.queue.empty() || !m.state.compare_exchange_strong(expected, MGR_IDLE)) return false;
  m.threadId.store(0);
  return true;
}

// Runs the queue from its head. The head is the job in hand and leaves the queue only once doJob() returned.
static void worker_run_queue(JobMgr &m)
{
  IJob *job;
  {
    Lock lock(m.cs);
    job = m.queue.first();
  }
  while (job)
  {
    if (!job->jobNameProfDesc)
    {
      bool copy = false;
      const char *name = job->getJobName(copy);
      job->addJobNameProfDesc(name, copy);
    }
    ko_profiler::ThreadStorage *storage = nullptr;
    ko_profiler::EventData *event =
        (ko_profiler::active_mode & 2) ? ko_profiler::start_event(job->jobNameProfDesc, storage) : nullptr;
    job->doJob();
    if (event) ko_profiler::end_event(*event, *storage);
    {
      Lock lock(m.cs);
      m.queue.popFront();
      if (job->needRelease) m.done.pushBack(job);
      job = m.queue.first();
    }
    if (m.state.load() == MGR_STOP) return;
  }
}

// Jobs often come in bursts: looking at the queue for 50 microseconds before sleeping saves the wake-up of most of
// them. True when a job or a stop request arrived.
static bool worker_spin_for_job(const JobMgr &m)
{
  const int64_t start = ref_time_ticks();
  for (int i = 1;; i++)
  {
    if (!m.queue.empty() || m.state.load(std::memory_order_relaxed) != MGR_RUNNING) return true;
    _mm_pause();
    if (i % 16 == 0 && ref_time_delta_to_usec(ref_time_ticks() - start) >= 50) return false;
  }
}

static void *worker_main(void *arg)
{
  JobMgr &m = *static_cast<JobMgr *>(arg);
  m.threadId.store(int64_t(pthread_self()));
  KoThread::setCurrentThreadName(m.name);
  KoThread::applyThisThreadAffinity(m.affinity);
  const bool unregister =
      ko_profiler::register_thread(ko_profiler::add_thread_description(__FILE__, __LINE__, m.name, 0)) == 2;
  update_float_exceptions();

  bool stopped = false;
  for (;;)
  {
    if (!worker_spin_for_job(m) && cpujobs_internal::wait_wake_event(&m.wake, m.idleWaitMs) != 0 && worker_goes_idle(m))
      break;
    if ((stopped = worker_must_stop(m))) break;
    worker_run_queue(m);
    if ((stopped = worker_must_stop(m))) break;
  }

  if (unregister) ko_profiler::unregister_thread();
  KoThread::setCurrentThreadName(nullptr);
  if (stopped) m.state.store(MGR_STOPPED); // the worker's last touch of its record
  return nullptr;
}

// Joins a worker that has ended or is about to: one that went idle or stopped touches nothing of its record any
// more, and the record's lock and event may be destroyed only once its thread is gone.
static void join_worker(JobMgr &m)
{
  if (!m.handle) return;
  pthread_t th = m.handle;
  m.handle = 0;
  if (pthread_join(th, nullptr) != 0)
    kor_assert_failed(false, __FILE__, __LINE__, __FUNCTION__,
                      "pthread_join(eastl::exchange(th, INVALID_HANDLE_VALUE), NULL) == 0", nullptr);
}

// Starts the worker of a slot whose state is already 2; 0 or the platform's error.
static int start_worker(JobMgr &m)
{
  join_worker(m);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_t th;
  int err = pthread_attr_setstacksize(&attr, m.stackSize);
  if (!err) err = pthread_create(&th, &attr, worker_main, &m);
  pthread_attr_destroy(&attr);
  if (err) return err;
  m.handle = th;
  m.threadId.store(int64_t(th));
  if (m.priority == 0) return 0;

  int policy;
  sched_param param;
  if (pthread_getschedparam(th, &policy, &param) != 0)
  {
    logerr("failed to set thread sched params for jobMgr <%s>", m.name);
    return 0;
  }
  param.sched_priority += m.priority;
  if (pthread_setschedparam(th, policy, &param) != 0)
    logerr("failed to set thread sched params (%d:%d) for jobMgr M%s>", policy, param.sched_priority, m.name);
  return 0;
}

// Sets a free slot up, with no worker yet; the caller holds the module lock.
static void setup_slot(int id, const char *name, uint64_t affinity, int priority, int stack_size, uint32_t idle_ms)
{
  JobMgr &m = cpujobs_data.slots[id];
  if (name)
  {
    const size_t len = strnlen(name, sizeof(m.name) - 1);
    memcpy(m.name, name, len);
    m.name[len] = 0;
  }
  else
  {
    KorvoSafeArgArray<int> arg(id);
    KorvoSafeArg::print_fmt(m.name, sizeof(m.name) - 1, "JobMgr#%d", arg.a, arg.count);
  }
  create_critical_section(&m.cs, m.name);
  m.priority = priority;
  m.stackSize = uint32_t(stack_size) * 2;
  m.affinity = affinity;
  m.idleWaitMs = idle_ms;
  m.threadId.store(0);
  os_event_create(&m.wake, m.name);
  m.state.store(MGR_IDLE);
  int prev = cpujobs_data.maxUsedIdx.load();
  while (prev < id && !cpujobs_data.maxUsedIdx.compare_exchange_weak(prev, id))
  {
  }
}

// Frees the slot of a stopped manager and hands its jobs to `collected`; the caller holds the module lock.
static void free_slot(JobMgr &m, JobList &collected)
{
  join_worker(m);
  collected.appendChain(m.queue.takeAll());
  collected.appendChain(m.done.takeAll());
  destroy_critical_section(&m.cs);
  os_event_destroy(&m.wake);
  m.threadId.store(0);
  m.state.store(MGR_FREE);
}

void cpujobs::init(int num_cores, bool reserve_core_managers)
{
  if (!KOR_VERIFY(!cpujobs_data.isInited())) return;
  if (num_cores <= 0) num_cores = int(sysconf(_SC_NPROCESSORS_ONLN));
  if (num_cores <= 0) num_cores = 1;
  cpujobs_data.numLogicalCores = num_cores;
  cpujobs_data.firstVirtJobMgrId = uint16_t(reserve_core_managers ? num_cores : 0);
  create_critical_section(&cpujobs_data.cs, "cpujobs");
  const int count = num_cores + 88;
  cpujobs_data.slots = static_cast<JobMgr *>(calloc(count, sizeof(JobMgr)));
  std::uninitialized_default_construct_n(cpujobs_data.slots, count);
  cpujobs_data.maxUsedIdx.store(-1);
  cpujobs_data.ctxCount = uint16_t(count);
}

bool cpujobs::is_inited()
{
  return cpujobs_data.isInited();
}

int cpujobs::get_logical_core_count()
{
  if (!KOR_VERIFY(cpujobs_data.isInited())) return 0;
  return cpujobs_data.numLogicalCores;
}

int cpujobs::get_physical_core_count()
{
  if (!KOR_VERIFY(cpujobs_data.isInited())) return 0;
  return cpujobs_data.numLogicalCores;
}

int cpujobs::get_core_count_per_llc()
{
  if (!KOR_VERIFY(cpujobs_data.isInited())) return 0;
  return 1;
}

bool cpujobs::start_job_manager(int core_id, int stack_size, const char *name, int priority)
{
  if (!KOR_VERIFY(cpujobs_data.isInited())) return false;
  if (!KOR_VERIFY(core_id >= 0 && core_id < cpujobs_data.numLogicalCores)) return false;
  if (!KOR_VERIFY(cpujobs_data.firstVirtJobMgrId > 0)) return false;

  int err, stack_kb;
  {
    Lock lock(cpujobs_data.cs);
    JobMgr &m = cpujobs_data.slots[core_id];
    if (const int s = m.state.load(); s != MGR_FREE) return s > 0 && m.stackSize >= uint32_t(stack_size) * 2;
    setup_slot(core_id, name, core_id < 64 ? uint64_t(1) << core_id : 0, priority, stack_size, 0);
    m.state.store(MGR_RUNNING);
    err = start_worker(m);
    if (!err) return true;
    m.state.store(MGR_IDLE);
    stack_kb = int(m.stackSize >> 10);
  }
  logerr("Failed to start thread for jobMgr <%s> stackSize=%dK with error %d", name, stack_kb, err);
  return false;
}

int cpujobs::create_virtual_job_manager(int stack_size, uint64_t affinity, const char *name, int priority,
                                        int idle_seconds)
{
  if (!KOR_VERIFY(cpujobs_data.isInited())) return -1;
  if (affinity == ~uint64_t(0)) affinity = kor_threads_detail::default_affinity(cpujobs_data.numLogicalCores);
  Lock lock(cpujobs_data.cs);
  for (int id = cpujobs_data.firstVirtJobMgrId; id < cpujobs_data.ctxCount; id++)
    if (cpujobs_data.slots[id].state.load() == MGR_FREE)
    {
      setup_slot(id, name, affinity, priority, stack_size, uint32_t(idle_seconds) * 1000);
      return id;
    }
  return -1;
}

bool cpujobs::stop_job_manager(int core_or_vmgr_id, bool finish_queue)
{
  CHECK_SLOT(core_or_vmgr_id >= 0 && core_or_vmgr_id < cpujobs_data.ctxCount, false);
  Lock lock(cpujobs_data.cs);
  JobMgr &m = cpujobs_data.slots[core_or_vmgr_id];
  for (;;)
  {
    int s = m.state.load();
    if (s <= 0) return false;
    // A worker may move 2 to 1 (idle) or 3 and 4 to -1 (ended) meanwhile; a failed swap looks again.
    if (s == MGR_RUNNING && !m.state.compare_exchange_strong(s, finish_queue ? MGR_FINISH : MGR_STOP)) continue;
    if (s == MGR_IDLE && !m.state.compare_exchange_strong(s, MGR_STOPPED)) continue;
    if (s == MGR_FINISH && !finish_queue) m.state.compare_exchange_strong(s, MGR_STOP);
    break;
  }
  os_event_set(&m.wake);
  return true;
}

bool cpujobs::destroy_virtual_job_manager(int vmgr_id, bool finish_queue)
{
  if (!KOR_VERIFY(vmgr_id >= cpujobs_data.firstVirtJobMgrId && vmgr_id < cpujobs_data.ctxCount)) return false;
  return stop_job_manager(vmgr_id, finish_queue);
}

bool cpujobs::add_job(int core_or_vmgr_id, IJob *job, bool first, bool release_when_done)
{
  if (!KOR_VERIFY(job != NULL)) return false;
  if (core_or_vmgr_id == COREID_IMMEDIATE)
  {
    job->doJob();
    job->releaseJob();
    return true;
  }
  CHECK_SLOT(core_or_vmgr_id >= 0 && core_or_vmgr_id < cpujobs_data.ctxCount, false);

  int err = 0;
  char name[sizeof(JobMgr::name)];
  int stack_kb = 0;
  {
    Lock lock(cpujobs_data.cs);
    JobMgr &m = cpujobs_data.slots[core_or_vmgr_id];
    for (;;)
    {
      const int s = m.state.load();
      if (s != MGR_IDLE && s != MGR_RUNNING) return false;
      if (release_when_done) break;
      bool queued;
      {
        Lock mgr_lock(m.cs);
        queued = m.queue.contains(job);
      }
      if (!queued) break;
      // The manager's own worker would wait for a job queued behind the one it is running: it never leaves.
      if (m.threadId.load() == get_current_thread_id())
      {
        kor_assert_failed(false, __FILE__, __LINE__, __FUNCTION__, "!job.isInQueue(j)",
                          "job %p waits in the queue of the worker that adds it again", (const void *)job);
        return false;
      }
      leave_critical_section(&cpujobs_data.cs);
      sleep_msec(0);
      enter_critical_section(&cpujobs_data.cs);
    }

    Lock mgr_lock(m.cs);
    // A job in two places at once would corrupt both lists: refuse it.
    if (m.queue.contains(job)) return report_failed("!job.isInQueue(j)");
    if (m.done.contains(job)) return report_failed("!doneJobs.isInQueue(j)");
    job->needRelease = release_when_done ? 1 : 0;
    // A worker runs its queue until it finds it empty, so only a job put into an empty queue needs a wake-up.
    bool wake = m.queue.empty();
    if (first)
      m.queue.insertAfterHead(job);
    else
      m.queue.pushBack(job);
    int expected = MGR_IDLE;
    if (m.state.compare_exchange_strong(expected, MGR_RUNNING))
    {
      wake = true;
      if ((err = start_worker(m)) != 0)
      {
        // The caller keeps a refused job and may free it, so it must not stay queued.
        m.queue.remove(job);
        m.state.store(MGR_IDLE);
        memcpy(name, m.name, sizeof(name));
        stack_kb = int(m.stackSize >> 10);
        wake = false;
      }
    }
    if (wake) os_event_set(&m.wake); // under the module lock, which guards the event's life
  }
  if (!err) return true;
  char buf[128];
  const char *text = strerror_r(err, buf, sizeof(buf));
  kor_assert_failed(false, __FILE__, __LINE__, __FUNCTION__, "0",
                    "Failed to start thread for jobMgr <%s> stackSize/flexa=%d/%d KB with error %d: %s", name, stack_kb,
                    -1, err, text);
  return false;
}

// Moves the waiting jobs of a live slot (all, or those tagged `tag`) to its done list, then releases the done list
// when asked. Returns how many were moved.
static int cancel_waiting_jobs(int id, bool by_tag, unsigned tag, bool release_done)
{
  IJob *released = nullptr;
  int moved = 0;
  {
    Lock lock(cpujobs_data.cs);
    JobMgr &m = cpujobs_data.slots[id];
    const int s = m.state.load();
    if (s != MGR_IDLE && s != MGR_RUNNING) return 0;
    Lock mgr_lock(m.cs);
    moved = m.queue.moveWaiting(m.done, by_tag, tag);
    if (release_done) released = m.done.takeAll();
  }
  release_chain(released);
  return moved;
}

void cpujobs::reset_job_queue(int core_or_vmgr_id, bool release_done)
{
  if (core_or_vmgr_id == COREID_IMMEDIATE) return;
  CHECK_SLOT(core_or_vmgr_id >= 0 && core_or_vmgr_id < cpujobs_data.ctxCount, );
  cancel_waiting_jobs(core_or_vmgr_id, false, 0, release_done);
}

int cpujobs::remove_jobs_by_tag(int core_or_vmgr_id, unsigned tag, bool release_done)
{
  if (core_or_vmgr_id == COREID_IMMEDIATE) return 0;
  CHECK_SLOT(core_or_vmgr_id >= 0 && core_or_vmgr_id < cpujobs_data.ctxCount, 0);
  return cancel_waiting_jobs(core_or_vmgr_id, true, tag, release_done);
}

bool cpujobs::is_job_manager_busy(int core_or_vmgr_id)
{
  if (core_or_vmgr_id == COREID_IMMEDIATE) return false;
  CHECK_SLOT(core_or_vmgr_id >= 0 && core_or_vmgr_id < cpujobs_data.ctxCount, false);
  const JobMgr &m = cpujobs_data.slots[core_or_vmgr_id];
  return m.state.load() > 0 && !m.queue.empty();
}

// Whether the job is in one of the slot's lists, under both locks. A free slot has no lock and no jobs.
static bool slot_holds_job(int id, const IJob *job, bool done_list)
{
  Lock lock(cpujobs_data.cs);
  JobMgr &m = cpujobs_data.slots[id];
  if (m.state.load() == MGR_FREE) return false;
  Lock mgr_lock(m.cs);
  return (done_list ? m.done : m.queue).contains(job);
}

bool cpujobs::is_job_running(int core_or_vmgr_id, const IJob *job)
{
  if (core_or_vmgr_id == COREID_IMMEDIATE) return false;
  CHECK_SLOT(core_or_vmgr_id >= 0 && core_or_vmgr_id < cpujobs_data.ctxCount, false);
  return slot_holds_job(core_or_vmgr_id, job, false);
}

bool cpujobs::is_job_done(int core_or_vmgr_id, const IJob *job)
{
  if (core_or_vmgr_id == COREID_IMMEDIATE) return false;
  CHECK_SLOT(core_or_vmgr_id >= 0 && core_or_vmgr_id < cpujobs_data.ctxCount, false);
  return slot_holds_job(core_or_vmgr_id, job, true);
}

int64_t cpujobs::get_job_manager_thread_id(int vmgr_id)
{
  CHECK_SLOT(vmgr_id >= 0 && vmgr_id < cpujobs_data.ctxCount, 0);
  return cpujobs_data.slots[vmgr_id].threadId.load();
}

bool cpujobs::is_in_job()
{
  if (!cpujobs_data.isInited()) return false;
  const int64_t self = get_current_thread_id();
  const int last = cpujobs_data.maxUsedIdx.load();
  for (int i = 0; i <= last; i++)
  {
    const JobMgr &m = cpujobs_data.slots[i];
    if (m.threadId.load() == self && m.state.load() > 0) return true;
  }
  return false;
}

bool cpujobs::is_exit_requested(int core_or_vmgr_id)
{
  CHECK_SLOT(core_or_vmgr_id >= 0 && core_or_vmgr_id < cpujobs_data.ctxCount, false);
  const int s = cpujobs_data.slots[core_or_vmgr_id].state.load();
  return s == MGR_FINISH || s == MGR_STOP || s == MGR_STOPPED;
}

void cpujobs::release_done_jobs()
{
  if (!cpujobs_data.isInited()) return;
  static const uint32_t desc = ko_profiler::add_description(__FILE__, __LINE__, 0, "release_done_cpujobs", 0);
  ko_profiler::ThreadStorage *storage = nullptr;
  ko_profiler::EventData *event = (ko_profiler::active_mode & 2) ? ko_profiler::start_event(desc, storage) : nullptr;

  JobList collected;
  const int last = cpujobs_data.maxUsedIdx.load();
  for (int i = 0; i <= last; i++)
  {
    IJob *released = nullptr;
    {
      Lock lock(cpujobs_data.cs);
      JobMgr &m = cpujobs_data.slots[i];
      const int s = m.state.load();
      if (s == MGR_IDLE || s == MGR_RUNNING)
      {
        Lock mgr_lock(m.cs);
        released = m.done.takeAll();
      }
      else if (s == MGR_STOPPED)
        free_slot(m, collected);
    }
    release_chain(released);
  }
  release_chain(collected.takeAll());
  if (event) ko_profiler::end_event(*event, *storage);
}

void cpujobs::term(bool cancel_jobs, int timeout_ms)
{
  if (!cpujobs_data.isInited()) return;
  const int last = cpujobs_data.maxUsedIdx.load();
  for (int i = 0; i <= last; i++)
  {
    const int s = cpujobs_data.slots[i].state.load();
    if (s != MGR_IDLE && s != MGR_RUNNING) continue;
    if (i < cpujobs_data.firstVirtJobMgrId)
      stop_job_manager(i, !cancel_jobs);
    else
      destroy_virtual_job_manager(i, !cancel_jobs);
  }

  for (;;)
  {
    bool all_done = true;
    for (int i = 0; i <= last; i++)
    {
      Lock lock(cpujobs_data.cs);
      JobMgr &m = cpujobs_data.slots[i];
      if (m.state.load() <= 0)
        join_worker(m);
      else
        all_done = false;
    }
    if (all_done) break;
    if (timeout_ms <= 0)
    {
      if (!cancel_jobs) KOR_ASSERT(all_done);
      release_done_jobs();
      return;
    }
    abortJobsRequested = cancel_jobs;
    timeout_ms--;
    sleep_msec(1);
  }

  release_done_jobs();
  destroy_critical_section(&cpujobs_data.cs);
  std::destroy_n(cpujobs_data.slots, cpujobs_data.ctxCount);
  free(cpujobs_data.slots);
  cpujobs_data.slots = nullptr;
  cpujobs_data.numLogicalCores = 0;
  cpujobs_data.ctxCount = 0;
  cpujobs_data.firstVirtJobMgrId = 0;
  cpujobs_data.maxUsedIdx.store(-1);
}
