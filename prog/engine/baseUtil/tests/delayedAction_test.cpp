// Delayed actions on the main thread: pass order, preconditions, buffering, quota, removal, lag hook, idle cycle.
#include <util/kor_delayedAction.h>

#include <debug/kor_log.h>
#include <debug/kor_logSys.h>
#include <osApiWrappers/kor_threadId.h>
#include <perfMon/kor_time.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
std::vector<std::string> runs;
// Raised by the destructor of Named, so a test can see when an action is freed.
int deleted = 0;

// Appends its name to runs when performed. A test may keep the pointer and flip ready while the
// action is queued, but not after it has run, because the queue deletes it then.
class Named : public DelayedAction
{
public:
  explicit Named(std::string name, bool ready = true) : name(std::move(name)), ready(ready) {}
  ~Named() override { deleted++; }
  bool precondition() override { return ready; }
  void performAction() override { runs.push_back(name); }

  std::string name;
  bool ready;
};

// Runs a function as its action.
template <class F> class Call : public DelayedAction
{
public:
  explicit Call(F f) : f(std::move(f)) {}
  void performAction() override { f(); }
  F f;
};
// Deduces the closure type for Call<F> and returns a heap object, whose ownership passes to the
// queue it is added to.
template <class F> DelayedAction *call(F f)
{
  return new Call<F>(std::move(f));
}

// Log lines taken, formatted, instead of written.
struct LogLine
{
  int level;
  std::string text;
};
std::vector<LogLine> log_lines;
// With a negative count, args is not treated as a KorvoSafeArg array, and the format is printed
// with no arguments.
int capture_line(int level, const char *fmt, const void *args, int count, const char *, int)
{
  char buf[1024];
  KorvoSafeArg::print_fmt(buf, sizeof(buf), fmt, count >= 0 ? static_cast<const KorvoSafeArg *>(args) : nullptr,
                          count >= 0 ? count : 0);
  log_lines.push_back({level, buf});
  return 0;
}

void record_callback(void *arg)
{
  runs.push_back(static_cast<const char *>(arg));
}

class DelayedActions : public testing::Test
{
protected:
  void SetUp() override
  {
    init_main_thread_id();
    runs.clear();
    deleted = 0;
    log_lines.clear();
    debug_set_log_callback(&capture_line);
  }
  // The quota goes back up before the passes, since a test may leave it at 0, which would stop a
  // pass early. Several passes are needed because a buffered record only moves to the main list in
  // one pass and runs in a later one.
  void TearDown() override
  {
    debug_set_log_callback(nullptr);
    set_delayed_action_max_quota(40000);
    for (int i = 0; i < 8; i++) perform_delayed_actions();
  }
};

TEST_F(DelayedActions, NullActionsAndCallbacksAreIgnored)
{
  add_delayed_action(nullptr);
  add_delayed_action_buffered(nullptr);
  add_delayed_callback(nullptr, nullptr);
  add_delayed_callback_buffered(nullptr, nullptr);
  perform_delayed_actions();
  // The second pass would reach anything the buffered calls had queued.
  perform_delayed_actions();
  EXPECT_TRUE(runs.empty());
}

TEST_F(DelayedActions, NotReadyActionIsSkippedAndKeptInPlace)
{
  Named *b = new Named("B", false);
  add_delayed_action(new Named("A"));
  add_delayed_action(b);
  add_delayed_callback(&record_callback, (void *)"C");
  perform_delayed_actions();
  EXPECT_EQ(runs, (std::vector<std::string>{"A", "C"}));

  add_delayed_action(new Named("D"));
  perform_delayed_actions();
  EXPECT_EQ(runs, (std::vector<std::string>{"A", "C", "D"}));

  // B held its place ahead of E while it was skipped, so it runs first once it is ready.
  b->ready = true;
  add_delayed_action(new Named("E"));
  perform_delayed_actions();
  EXPECT_EQ(runs, (std::vector<std::string>{"A", "C", "D", "B", "E"}));
  // A, D, B and E are the four Named objects that ran; C is a plain callback and has no destructor
  // to count.
  EXPECT_EQ(deleted, 4);
}

TEST_F(DelayedActions, ActionsAddedByARunRunInTheSamePassBufferedOnesInTheNext)
{
  add_delayed_action(call(
      []
      {
        runs.push_back("first");
        add_delayed_action(new Named("added"));
        add_delayed_action_buffered(new Named("buffered"));
        add_delayed_callback_buffered(&record_callback, (void *)"buffered callback");
      }));
  perform_delayed_actions();
  EXPECT_EQ(runs, (std::vector<std::string>{"first", "added"}));
  // The first pass moved both buffered records to the main list when it ended, so this one runs
  // them in the order they were added.
  perform_delayed_actions();
  EXPECT_EQ(runs, (std::vector<std::string>{"first", "added", "buffered", "buffered callback"}));
}

TEST_F(DelayedActions, BufferedRecordsWaitForThePassAfter)
{
  add_delayed_action_buffered(new Named("buffered"));
  perform_delayed_actions(); // empty main list: the buffered record only moves over
  EXPECT_TRUE(runs.empty());
  perform_delayed_actions();
  EXPECT_EQ(runs, (std::vector<std::string>{"buffered"}));
}

TEST_F(DelayedActions, ZeroQuotaRunsOneRecordPerPassWithAWarning)
{
  set_delayed_action_max_quota(0);
  for (const char *name : {"1", "2", "3"})
    add_delayed_action(call(
        [name]
        {
          runs.push_back(name);
          const int64_t t0 = ref_time_ticks();
          while (get_time_usec(t0) < 2) // the quota is exceeded only once time has passed
            ;
        }));
  add_delayed_action_buffered(new Named("buffered"));

  for (int pass = 1; pass <= 3; pass++)
  {
    SCOPED_TRACE(pass);
    log_lines.clear();
    perform_delayed_actions();
    EXPECT_EQ(runs.size(), size_t(pass));
    ASSERT_EQ(log_lines.size(), 1u);
    EXPECT_EQ(log_lines[0].level, LOGLEVEL_WARN);
    const std::string &text = log_lines[0].text;
    // The measured time sits between head and tail and varies from run to run, so the two ends are
    // matched separately.
    const std::string head = "stop perform_delayed_actions() after 1 actions performed for ";
    // The buffered record joins the main list at the end of the first pass.
    const int normal[] = {2, 2, 1}, buffered[] = {1, 0, 0};
    // Pass 1 leaves 2 and 3 in the main list with one record buffered. Pass 2 leaves 3 and the
    // moved record, and pass 3 leaves the moved record alone.
    const std::string tail = " usec; quota is 0 usec; actions left in list: " + std::to_string(normal[pass - 1]) +
                             " normal and " + std::to_string(buffered[pass - 1]) + " buffered";
    EXPECT_EQ(text.substr(0, head.size()), head);
    // Stops the test before the subtraction below could wrap around on a text shorter than tail.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  }
  EXPECT_EQ(runs, (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(DelayedActions, RemoveFindsOnlyQueuedMainListActions)
{
  // Every action is made while `performed` still lives, so none of them can take its address once it is freed.
  Named *queued = new Named("queued");
  Named *buffered = new Named("buffered");
  Named *before = new Named("before"), *after = new Named("after");
  Named *performed = new Named("performed");
  add_delayed_action(performed);
  perform_delayed_actions();
  add_delayed_action(before);
  add_delayed_action(queued);
  add_delayed_action(after);
  add_delayed_action_buffered(buffered);

  // This object was deleted after its run, so the search may compare the address but must not read
  // through it.
  EXPECT_FALSE(remove_delayed_action(performed));
  EXPECT_FALSE(remove_delayed_action(buffered));
  // The destructor of performed has already been counted, so the counter starts again for the
  // removal alone.
  deleted = 0;
  EXPECT_TRUE(remove_delayed_action(queued));
  EXPECT_EQ(deleted, 1);
  EXPECT_FALSE(remove_delayed_action(queued));

  perform_delayed_actions();
  // The first pass runs before and after and moves buffered over; this one runs it.
  perform_delayed_actions();
  EXPECT_EQ(runs, (std::vector<std::string>{"performed", "before", "after", "buffered"}));
}

TEST_F(DelayedActions, RunningActionMayRemoveAQueuedOne)
{
  Named *victim = new Named("victim");
  // The removal happens while the pass is walking the list, which must still go on to keep and
  // must not touch the deleted victim.
  add_delayed_action(call([victim] { EXPECT_TRUE(remove_delayed_action(victim)); }));
  add_delayed_action(new Named("keep"));
  add_delayed_action(victim);
  perform_delayed_actions();
  EXPECT_EQ(runs, (std::vector<std::string>{"keep"}));
}

TEST_F(DelayedActions, ExecuteOnMainThreadRunsAtOnceWithoutQueuing)
{
  add_delayed_action(new Named("queued"));
  execute_delayed_action_on_main_thread(new Named("direct"), false, 0);
  EXPECT_EQ(runs, (std::vector<std::string>{"direct"}));
  // One destructor has run, that of direct; queued is still waiting in the list.
  EXPECT_EQ(deleted, 1);
  execute_delayed_action_on_main_thread(nullptr, false, 0);
}

// With a zero quota a single pass may stop before it reaches waited, so the call has to repeat
// passes until its own action has run.
TEST_F(DelayedActions, ExecuteOnMainThreadWhileWaitingRunsThePassesUntilDone)
{
  set_delayed_action_max_quota(0);
  add_delayed_action(new Named("1"));
  add_delayed_action(new Named("2"));
  execute_delayed_action_on_main_thread(new Named("waited"), true, 0);
  EXPECT_EQ(runs, (std::vector<std::string>{"1", "2", "waited"}));
}

TEST_F(DelayedActions, NestedPassFromInsideAnActionKeepsTheOrder)
{
  add_delayed_action(call(
      []
      {
        runs.push_back("outer");
        execute_delayed_action_on_main_thread(new Named("inner"), true, 0);
      }));
  add_delayed_action(new Named("next"));
  add_delayed_action(new Named("last", false));
  perform_delayed_actions();
  // The waited action joins the list behind next and last. The nested pass therefore runs next
  // first, skips last, which is not ready, and then runs inner.
  EXPECT_EQ(runs, (std::vector<std::string>{"outer", "next", "inner"}));
}

std::vector<std::pair<std::string, float>> lags;
void record_lag(const char *label, float ms)
{
  lags.emplace_back(label, ms);
}

TEST_F(DelayedActions, LongRunCallsTheLagHookOnce)
{
  auto prev = kgs_lag_handler;
  kgs_lag_handler = &record_lag;
  lags.clear();
  add_delayed_action(new Named("quick"), "quick");
  add_delayed_action(call(
                         []
                         {
                           const int64_t t0 = ref_time_ticks();
                           // The action spins for 150000 usec, which the hook must report as at
                           // least 150 ms.
                           while (get_time_usec(t0) < 150000)
                             ;
                         }),
                     "slow");
  perform_delayed_actions();
  // The hook is a global, so it is put back before the assertion below can leave the test early.
  kgs_lag_handler = prev;

  ASSERT_EQ(lags.size(), 1u);
  EXPECT_EQ(lags[0].first, "slow");
  EXPECT_GE(lags[0].second, 150.0f);
  // The upper bound also catches a wrong unit: 150 ms passed on as microseconds would be 150000.
  EXPECT_LT(lags[0].second, 5000.0f);
}

TEST_F(DelayedActions, DefaultLagHandlerLogsTheLabelAndLength)
{
  default_lag_handler("net", 150.0f);
  ASSERT_EQ(log_lines.size(), 1u);
  EXPECT_EQ(log_lines[0].level, KOR_LOG_TAG('L', 'A', 'G', ' '));
  EXPECT_EQ(log_lines[0].text, "WARNING: net lag 150.0ms");
}

TEST_F(DelayedActions, ManyRecordsRunInOrderAcrossQuotaLimitedPasses)
{
  set_delayed_action_max_quota(0);
  std::vector<Named *> waiting;
  // Multiples of 3 start not ready, which leaves 100 waiting actions spread among 200 ready ones.
  for (int i = 0; i < 300; i++)
  {
    Named *a = new Named(std::to_string(i), i % 3 != 0);
    if (i % 3 == 0) waiting.push_back(a);
    add_delayed_action(a);
  }
  // 200 passes are enough even if each of them runs just one ready action.
  for (int pass = 0; pass < 200; pass++) perform_delayed_actions();
  ASSERT_EQ(runs.size(), 200u);
  // The ready numbers are 1, 2, 4, 5, 7, 8 and so on. For k = 3 the formula gives 3 / 2 * 3 + 1 +
  // 1 = 5.
  for (int k = 0; k < 200; k++) EXPECT_EQ(runs[k], std::to_string(k / 2 * 3 + 1 + k % 2));

  set_delayed_action_max_quota(1000000);
  // These pointers are still valid because an action that has not run has not been deleted.
  for (Named *a : waiting) a->ready = true;
  perform_delayed_actions();
  ASSERT_EQ(runs.size(), 300u);
  // The skipped actions kept their order through all the passes: 0, 3, 6 up to 297.
  for (int k = 0; k < 100; k++) EXPECT_EQ(runs[200 + k], std::to_string(k * 3));
}

// Calls seen by idle_a and idle_b. Its address also serves as the argument that idle_b is
// registered with.
int idle_calls[2];
void idle_a(void *)
{
  idle_calls[0]++;
}
void idle_b(void *)
{
  idle_calls[1]++;
}

TEST_F(DelayedActions, IdleCycleCallsEachRegisteredPairOnce)
{
  idle_calls[0] = idle_calls[1] = 0;
  perform_regular_actions_for_idle_cycle();
  register_regular_action_to_idle_cycle(&idle_a, nullptr);
  // The same function and argument again must not add a second entry: two cycles below give 2
  // calls, not 4.
  register_regular_action_to_idle_cycle(&idle_a, nullptr);
  register_regular_action_to_idle_cycle(&idle_b, &idle_calls);
  perform_regular_actions_for_idle_cycle();
  perform_regular_actions_for_idle_cycle();
  EXPECT_EQ(idle_calls[0], 2);
  EXPECT_EQ(idle_calls[1], 2);

  unregister_regular_action_to_idle_cycle(&idle_a, nullptr);
  unregister_regular_action_to_idle_cycle(&idle_b, nullptr); // another argument: not registered
  perform_regular_actions_for_idle_cycle();
  EXPECT_EQ(idle_calls[0], 2);
  EXPECT_EQ(idle_calls[1], 3);
  // Registrations outlast the test, so the remaining pair is removed here.
  unregister_regular_action_to_idle_cycle(&idle_b, &idle_calls);
}
} // namespace
