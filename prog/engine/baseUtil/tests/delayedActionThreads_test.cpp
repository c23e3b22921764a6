// Workers hand actions to the main thread and wait for them; every action runs on the main thread.
#include <util/kor_delayedAction.h>

#include <osApiWrappers/kor_threadId.h>
#include <perfMon/kor_time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace
{
std::atomic<int> ran_on_main{0}, ran_elsewhere{0};

class Check : public DelayedAction
{
public:
  void performAction() override { (is_main_thread() ? ran_on_main : ran_elsewhere)++; }
};

TEST(DelayedActionThreads, SynchronousHandOffsRunOnTheMainThread)
{
  // Must come before the workers start, since is_main_thread() in Check relies on the recorded
  // thread.
  init_main_thread_id();
  constexpr int WORKERS = 8, PER_WORKER = 25;
  std::atomic<int> finished{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < WORKERS; w++)
    workers.emplace_back(
        [&]
        {
          for (int i = 0; i < PER_WORKER; i++) execute_delayed_action_on_main_thread(new Check, false, i % 2);
          finished++;
        });

  const int64_t start = ref_time_ticks();
  while (finished.load() < WORKERS && get_time_usec(start) < 20'000'000) perform_delayed_actions();
  ASSERT_EQ(finished.load(), WORKERS) << "workers still waiting after 20 s";
  for (std::thread &t : workers) t.join();

  // 8 workers with 25 actions each must give exactly 200 runs, none lost or repeated.
  EXPECT_EQ(ran_on_main.load(), WORKERS * PER_WORKER);
  EXPECT_EQ(ran_elsewhere.load(), 0);
}
} // namespace
