// Job managers: FIFO queues of caller-owned jobs, each served by one worker thread, and the processor counts.
#pragma once

#include <atomic>
#include <cstdint>

namespace cpujobs
{
// A slot id that names no manager: the job runs on the calling thread.
inline constexpr int COREID_IMMEDIATE = 0x7FFFFFFF;

// A unit of work. The job belongs to its submitter; while it is queued or done, `next` belongs to the job system.
class IJob
{
public:
  IJob *next = nullptr;
  // The profiler's number for the job's name; 0 until it was registered.
  uint32_t jobNameProfDesc = 0;
  // 1 when the job, once done, goes to its manager's done list and comes back through releaseJob().
  uint32_t needRelease = 0;

  virtual ~IJob() = default;
  virtual void doJob() = 0;
  // Called on the releasing thread, with no lock held, once the job left a done list. The job may be freed here.
  virtual void releaseJob() {}
  virtual unsigned getJobTag() { return 0; }
  // The name the profiler times the job under; `copy` tells whether the profiler must copy the text.
  virtual const char *getJobName(bool &copy) const;

  void addJobNameProfDesc(const char *name, bool copy);
};

// Set while `term` waits, and by the quit path, so that long jobs can give up early.
extern std::atomic<bool> abortJobsRequested;

// Sets up the slot table: `num_cores` + 88 slots, the first `num_cores` kept for core managers when
// `reserve_core_managers` is set. 0 or less means the online processors. Reported when already initialised.
void init(int num_cores = -1, bool reserve_core_managers = true);
bool is_inited();
// Stops every manager (finishing the queues unless `cancel_jobs`), waits up to `timeout_ms` for the workers, releases
// the done jobs and frees the table. When the time runs out first, the module stays initialised.
void term(bool cancel_jobs, int timeout_ms = 1000);

// Before `init` these are reported and give 0.
int get_logical_core_count();
int get_physical_core_count();
int get_core_count_per_llc();

// Starts the manager of processor `core_id` (a reserved slot). True also when it already runs with at least this
// stack size.
bool start_job_manager(int core_id, int stack_size, const char *name = nullptr, int priority = 0);
// A manager whose worker starts with the first job and ends after `idle_seconds` without work (0: never).
// An all-ones affinity asks for the default mask. Returns the slot id, or -1 when every virtual slot is taken.
int create_virtual_job_manager(int stack_size, uint64_t affinity = ~uint64_t(0), const char *name = nullptr,
                               int priority = 0, int idle_seconds = 0);
// Asks the worker to stop after the queue (`finish_queue`) or after the job in hand. Jobs left waiting are never
// run; they go to the done list and are released through releaseJob(). False for a free or stopped slot.
bool stop_job_manager(int core_or_vmgr_id, bool finish_queue);
bool destroy_virtual_job_manager(int vmgr_id, bool finish_queue);

// Queues a job at the tail, or with `first` right after the job in hand. Without `release_when_done` the call first
// waits until the job has left this queue. False, leaving the job untouched, when the slot takes no jobs.
bool add_job(int core_or_vmgr_id, IJob *job, bool first = false, bool release_when_done = true);
// Moves every waiting job (not the one in hand) to the done list; `release_done` then releases the done list.
void reset_job_queue(int core_or_vmgr_id, bool release_done = true);
// The same for the waiting jobs whose tag is `tag`; returns how many were moved.
int remove_jobs_by_tag(int core_or_vmgr_id, unsigned tag, bool release_done = true);

bool is_job_manager_busy(int core_or_vmgr_id);
// Whether the job is in the slot's queue, running or waiting.
bool is_job_running(int core_or_vmgr_id, const IJob *job);
bool is_job_done(int core_or_vmgr_id, const IJob *job);
// 0 when no worker runs.
int64_t get_job_manager_thread_id(int vmgr_id);
// Whether the calling thread is the worker of a live manager.
bool is_in_job();
bool is_exit_requested(int core_or_vmgr_id);

// Releases the done jobs of every manager on the calling thread, and frees the slots of stopped managers.
void release_done_jobs();
} // namespace cpujobs

void set_current_cpujobs_thread_name(const char *name);
