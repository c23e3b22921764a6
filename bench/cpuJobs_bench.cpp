// Throughput of a million empty jobs on eight job managers, against one plain mutex and condition-variable queue
// served by as many threads.
#include <osApiWrappers/kor_cpuJobs.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
constexpr int JOBS = 1000000;
constexpr int WORKERS = 8;

struct EmptyJob : cpujobs::IJob
{
  std::atomic<int> *done = nullptr;
  void doJob() override { done->fetch_add(1, std::memory_order_relaxed); }
};

void wait_all(const std::atomic<int> &done, int count)
{
  while (done.load(std::memory_order_acquire) < count) std::this_thread::yield();
}

void BM_JobManagers(benchmark::State &state)
{
  cpujobs::init(WORKERS, true);
  for (int core = 0; core < WORKERS; core++) cpujobs::start_job_manager(core, 128 << 10);
  std::vector<EmptyJob> jobs(JOBS);
  std::atomic<int> done = 0;
  for (EmptyJob &j : jobs) j.done = &done;
  for (auto _ : state)
  {
    done = 0;
    for (int i = 0; i < JOBS; i++) cpujobs::add_job(i % WORKERS, &jobs[i]);
    wait_all(done, JOBS);
    // A job leaves its queue just after it ran; only then is it in the done list.
    for (int core = 0; core < WORKERS; core++)
      while (cpujobs::is_job_manager_busy(core)) std::this_thread::yield();
    cpujobs::release_done_jobs();
  }
  cpujobs::term(false, 10000);
  state.SetItemsProcessed(state.iterations() * JOBS);
}
BENCHMARK(BM_JobManagers)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: one shared queue under a mutex, a condition variable to wake the workers.
class PlainQueue
{
public:
  PlainQueue()
  {
    for (int i = 0; i < WORKERS; i++) threads.emplace_back([this] { serve(); });
  }
  ~PlainQueue()
  {
    {
      std::lock_guard<std::mutex> lock(m);
      stop = true;
    }
    cv.notify_all();
    for (std::thread &t : threads) t.join();
  }
  void push(cpujobs::IJob *job)
  {
    {
      std::lock_guard<std::mutex> lock(m);
      queue.push_back(job);
    }
    cv.notify_one();
  }

private:
  void serve()
  {
    for (;;)
    {
      cpujobs::IJob *job;
      {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [this] { return stop || !queue.empty(); });
        if (queue.empty()) return;
        job = queue.front();
        queue.pop_front();
      }
      job->doJob();
    }
  }

  std::mutex m;
  std::condition_variable cv;
  std::deque<cpujobs::IJob *> queue;
  bool stop = false;
  std::vector<std::thread> threads;
};

void BM_PlainQueue(benchmark::State &state)
{
  std::vector<EmptyJob> jobs(JOBS);
  std::atomic<int> done = 0;
  for (EmptyJob &j : jobs) j.done = &done;
  PlainQueue queue;
  for (auto _ : state)
  {
    done = 0;
    for (int i = 0; i < JOBS; i++) queue.push(&jobs[i]);
    wait_all(done, JOBS);
  }
  state.SetItemsProcessed(state.iterations() * JOBS);
}
BENCHMARK(BM_PlainQueue)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

BENCHMARK_MAIN();
