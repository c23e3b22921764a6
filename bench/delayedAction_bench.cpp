// Cost of delayed-action passes over long queues, with and without records that are not ready.
#include <util/kor_delayedAction.h>

#include <osApiWrappers/kor_threadId.h>

#include <benchmark/benchmark.h>

namespace
{
class Nop : public DelayedAction
{
public:
  explicit Nop(bool ready = true) : ready(ready) {}
  bool precondition() override { return ready; }
  void performAction() override { benchmark::ClobberMemory(); }
  bool ready;
};

// One pass that runs a whole queue of ready records.
void BM_PassOverQueue(benchmark::State &state)
{
  init_main_thread_id();
  set_delayed_action_max_quota(1 << 30);
  for (auto _ : state)
  {
    state.PauseTiming();
    for (int64_t i = 0; i < state.range(0); i++) add_delayed_action(new Nop);
    state.ResumeTiming();
    perform_delayed_actions();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PassOverQueue)->Range(1 << 10, 1 << 17);

// Quota-limited passes that each run a few records from the front of a long queue.
void BM_FewRecordsPerPass(benchmark::State &state)
{
  init_main_thread_id();
  set_delayed_action_max_quota(0);
  for (auto _ : state)
  {
    state.PauseTiming();
    for (int64_t i = 0; i < state.range(0); i++) add_delayed_action(new Nop);
    state.ResumeTiming();
    for (int64_t i = 0; i < state.range(0); i++) perform_delayed_actions();
  }
  set_delayed_action_max_quota(40000);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FewRecordsPerPass)->Range(1 << 10, 1 << 15);
} // namespace

BENCHMARK_MAIN();
