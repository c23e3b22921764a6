// The main thread's queue of delayed actions and callbacks, its quota-bounded passes, and the idle-cycle registry.
#include <util/kor_delayedAction.h>

#include <debug/kor_assert.h>
#include <debug/kor_log.h>
#include <generic/kor_vector.h>
#include <memory/kor_memBase.h>
#include <osApiWrappers/kor_critsec.h>
#include <osApiWrappers/kor_threadId.h>
#include <perfMon/kor_profiler.h>
#include <perfMon/kor_time.h>

#include <atomic>
#include <cstring>
#include <x86intrin.h>

namespace
{
struct DelayedRecord
{
  DelayedAction *action; // either the action or the callback is set; neither marks a taken record
  void (*cb)(void *);
  void *cbArg;
  const char *label;

  bool taken() const { return !action && !cb; }
};

struct RegularActionRecord
{
  void (*cb)(void *);
  void *arg;

  bool operator==(const RegularActionRecord &) const = default;
};

// The main list keeps the records a pass takes as holes, so that positions stay put while passes run, and the
// outermost pass closes the holes in one sweep. Records before `head` are consumed.
struct DelayedActionsContext
{
  kor::Vector<DelayedRecord> actions{kor::MemPtrAllocator(midmem)};
  uint32_t head = 0;
  uint32_t holes = 0;
  uint32_t lastHole = 0; // every hole lies in [head, lastHole]
  kor::Vector<DelayedRecord> buffered{kor::MemPtrAllocator(midmem)};
  kor::Vector<RegularActionRecord> regularActions{kor::MemPtrAllocator(midmem)};
  WinCritSec lock;
  int maxQuota = 40000;
  int passDepth = 0;

  static constexpr uint32_t NONE = ~0u;

  DelayedActionsContext()
  {
    actions.reserve(8);
    buffered.reserve(8);
  }
  ~DelayedActionsContext()
  {
    for (uint32_t i = head; i < actions.size(); i++) delete actions[i].action;
    for (const DelayedRecord &r : buffered) delete r.action;
  }

  uint32_t count() const { return uint32_t(actions.size()) - head - holes; }

  // The first record from `from` on that has a callback or an action whose precondition holds.
  uint32_t findReady(uint32_t from)
  {
    for (uint32_t i = from < head ? head : from; i < actions.size(); i++)
    {
      const DelayedRecord &r = actions[i];
      if (r.cb || (r.action && r.action->precondition())) return i;
    }
    return NONE;
  }

  DelayedRecord take(uint32_t i)
  {
    DelayedRecord r = actions[i];
    actions[i].action = nullptr;
    actions[i].cb = nullptr;
    holes++;
    lastHole = holes == 1 || i > lastHole ? i : lastHole;
    return r;
  }

  // Slides the live records of [head, lastHole] over the holes toward lastHole, so the work is bounded by what
  // the passes scanned, then drops the consumed front once it is at least half the list.
  void closeHoles()
  {
    if (!holes) return;
    uint32_t dst = lastHole + 1;
    for (uint32_t i = lastHole + 1; i-- > head;)
    {
      if (actions[i].taken()) continue;
      if (--dst != i)
      {
        actions[dst] = actions[i];
        actions[i].action = nullptr;
        actions[i].cb = nullptr;
      }
    }
    head = dst;
    holes = 0;
    if (head == actions.size())
    {
      actions.clear();
      head = 0;
    }
    else if (head >= actions.size() / 2)
    {
      actions.erase(actions.begin(), actions.begin() + head);
      head = 0;
    }
  }

  // The end of every pass: buffered records join the main list.
  void closePass()
  {
    if (!passDepth) closeHoles();
    actions.insert(actions.end(), buffered.begin(), buffered.end());
    buffered.clear();
  }
};

DelayedActionsContext ctx;

// Runs a delayed action and tells the waiting thread through its flag; the flag is set last.
class SyncDoWaitAction final : public DelayedAction
{
public:
  SyncDoWaitAction(DelayedAction *action, std::atomic<int> *done) : action(action), done(done) {}

  static void *operator new(size_t sz) { return memalloc(sz); }
  static void operator delete(void *p) { memfree_anywhere(p); }

  void performAction() override
  {
    if (action)
    {
      action->performAction();
      delete action;
    }
    done->store(1, std::memory_order_release);
  }

private:
  DelayedAction *action;
  std::atomic<int> *done;
};
} // namespace

static const char *label_or_default(const char *label)
{
  return label ? label : "DelayedAction";
}

void add_delayed_action(DelayedAction *a, const char *label, const char *)
{
  if (!a) return;
  WinAutoLock lock(ctx.lock);
  ctx.actions.push_back({a, nullptr, nullptr, label_or_default(label)});
}

void add_delayed_action_buffered(DelayedAction *a, const char *label, const char *)
{
  if (!a) return;
  WinAutoLock lock(ctx.lock);
  ctx.buffered.push_back({a, nullptr, nullptr, label_or_default(label)});
}

void add_delayed_callback(void (*cb)(void *), void *arg, const char *label, const char *)
{
  if (!cb) return;
  WinAutoLock lock(ctx.lock);
  ctx.actions.push_back({nullptr, cb, arg, label_or_default(label)});
}

void add_delayed_callback_buffered(void (*cb)(void *), void *arg, const char *label, const char *)
{
  if (!cb) return;
  WinAutoLock lock(ctx.lock);
  ctx.buffered.push_back({nullptr, cb, arg, label_or_default(label)});
}

bool remove_delayed_action(DelayedAction *a)
{
  void (*c)(void *) = nullptr; // records are removed by action only
  KOR_ASSERT(a || c);
  if (!a) return false;
  {
    WinAutoLock lock(ctx.lock);
    uint32_t i = ctx.head;
    while (i < ctx.actions.size() && ctx.actions[i].action != a) i++;
    if (i == ctx.actions.size()) return false;
    ctx.take(i);
  }
  delete a;
  return true;
}

void default_lag_handler(const char *label, float ms)
{
  logmessage(KOR_LOG_TAG('L', 'A', 'G', ' '), "WARNING: %s lag %.1fms", label, ms);
}

void (*kgs_lag_handler)(const char *label, float ms) = &default_lag_handler;

// The profiler's description of delayed-action runs, registered once.
static uint32_t run_description()
{
  static const uint32_t id = ko_profiler::add_description(__FILE__, __LINE__, 0, "perform_delayed_action", 0);
  return id;
}

// Reports a run longer than 100 ms to the lag hook, and tags the profiler's event with the label's file name.
static void check_lag(const char *label, int64_t start)
{
  const int64_t ns = ref_time_ticks() - start;
  if (ns > 100'000'000 && kgs_lag_handler) kgs_lag_handler(label, float(double(ns) / 1e6));
  if ((ko_profiler::active_mode & 8) && ns > 100'000)
  {
    const char *slash = strrchr(label, '/');
    ko_profiler::add_short_string_tag(run_description(), slash ? slash + 1 : label);
  }
}

ScopedPerfLag::ScopedPerfLag(const char *label) : label(label), start(ref_time_ticks()) {}

ScopedPerfLag::~ScopedPerfLag()
{
  check_lag(label, start);
}

static void run_record(const DelayedRecord &r)
{
  ko_profiler::ThreadStorage *storage = nullptr;
  ko_profiler::EventData *event =
      (ko_profiler::active_mode & 2) ? ko_profiler::start_event(run_description(), storage) : nullptr;
  {
    ScopedPerfLag lag(r.label);
    if (r.action)
      r.action->performAction();
    else
      r.cb(r.cbArg);
  }
  delete r.action;
  if (event) ko_profiler::end_event(*event, *storage);
}

void perform_delayed_actions()
{
  run_description();
  ctx.lock.lock();
  uint32_t at = ctx.count() ? ctx.findReady(ctx.head) : DelayedActionsContext::NONE;
  if (at == DelayedActionsContext::NONE)
  {
    ctx.closePass();
    ctx.lock.unlock();
    return;
  }
  DelayedRecord rec = ctx.take(at);
  ctx.passDepth++;
  ctx.lock.unlock();

  const int64_t passStart = ref_time_ticks();
  for (int runs = 1;; runs++)
  {
    run_record(rec);

    const int spent = get_time_usec(passStart);
    if (spent > ctx.maxQuota)
    {
      ctx.lock.lock();
      const int left = int(ctx.count()), leftBuffered = int(ctx.buffered.size());
      ctx.lock.unlock();
      logwarn("stop perform_delayed_actions() after %d actions performed for %d usec; quota is %d usec; "
              "actions left in list: %d normal and %d buffered",
              runs, spent, ctx.maxQuota, left, leftBuffered);
      break;
    }

    WinAutoLock lock(ctx.lock);
    at = ctx.findReady(at + 1);
    if (at == DelayedActionsContext::NONE) break;
    rec = ctx.take(at);
  }

  WinAutoLock lock(ctx.lock);
  ctx.passDepth--;
  ctx.closePass();
}

void set_delayed_action_max_quota(int usec)
{
  ctx.maxQuota = usec;
}

void execute_delayed_action_on_main_thread(DelayedAction *a, bool perform_while_waiting, int sleep_ms)
{
  const bool onMain = is_main_thread();
  if (onMain && !perform_while_waiting)
  {
    if (a)
    {
      a->performAction();
      delete a;
    }
    return;
  }

  std::atomic<int> done{0};
  add_delayed_action(new SyncDoWaitAction(a, &done), "DelayedAction");
  if (onMain)
  {
    while (!done.load(std::memory_order_acquire)) perform_delayed_actions();
    return;
  }

  const uint64_t waitStart = __rdtsc();
  while (!done.load(std::memory_order_acquire)) sleep_msec(sleep_ms);
  if (ko_profiler::active_mode & 2) ko_profiler::create_leaf_event_raw(8, waitStart, __rdtsc());
}

void register_regular_action_to_idle_cycle(void (*cb)(void *), void *arg)
{
  const RegularActionRecord rec = {cb, arg};
  WinAutoLock lock(ctx.lock);
  for (const RegularActionRecord &r : ctx.regularActions)
    if (r == rec) return;
  ctx.regularActions.push_back(rec);
}

void unregister_regular_action_to_idle_cycle(void (*cb)(void *), void *arg)
{
  const RegularActionRecord rec = {cb, arg};
  WinAutoLock lock(ctx.lock);
  for (auto it = ctx.regularActions.begin(); it != ctx.regularActions.end(); ++it)
    if (*it == rec)
    {
      ctx.regularActions.erase(it);
      return;
    }
}

void perform_regular_actions_for_idle_cycle()
{
  kor::Vector<RegularActionRecord> running{kor::MemPtrAllocator(midmem)};
  {
    WinAutoLock lock(ctx.lock);
    if (ctx.regularActions.empty()) return;
    running.swap(ctx.regularActions);
  }
  for (const RegularActionRecord &r : running) r.cb(r.arg);

  WinAutoLock lock(ctx.lock);
  running.insert(running.end(), ctx.regularActions.begin(), ctx.regularActions.end());
  ctx.regularActions.swap(running);
}
