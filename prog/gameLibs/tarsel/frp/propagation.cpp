// Change propagation: the immediate trigger, the subscriber queues and their limits, and the deferred update.
#include <tarsel/frp/observablesGraph.h>
#include <tarsel/frp/computedValue.h>

#include "frpInternal.h"

#include <debug/kor_assert.h>
#include <debug/kor_kernelHooks.h>
#include <debug/kor_log.h>
#include <perfMon/kor_time.h>

#include <algorithm>
#include <chrono>
#include <stdio.h>

namespace sqfrp
{
namespace
{
// Limit for the calls waiting at one flush: 200 are accepted, 201 drop the whole queue.
constexpr size_t MAX_QUEUED_SUBSCRIBER_CALLS = 200;
// Limit for the calls made within one outermost trigger, summed over its batches and nested
// triggers.
constexpr int32_t MAX_SUBSCRIBER_CALLS_IN_ROUND = 2000;
// Counts slow updates in a row; a single fast one starts the count again.
constexpr int32_t SLOW_UPDATES_BEFORE_REPORT = 60;
// Recalculation rounds of one deferred update. A compute function may invalidate a Computed that was already
// recalculated in this update, which one more round settles; needing a third means the functions keep invalidating
// each other, which no number of rounds would end.
constexpr int MAX_RECALC_ITERATIONS = 2;
// Index into the per-phase timings. The order must match the names array in logSlowUpdateReport.
enum Phase
{
  PHASE_DEPENDENCIES,
  PHASE_WATCHERS,
  PHASE_RECALC,
  PHASE_SUBSCRIBERS,
};

// "name (file:line)" of a function, or "<unknown>".
String function_place(const HSQOBJECT &f)
{
  SQFunctionInfo info{};
  if (SQ_FAILED(sq_ext_getfuncinfo(f, &info))) return String("<unknown>");
  String text;
  text.printf(0, "%s (%s:%d)", info.name ? info.name : "", info.source ? info.source : "", int(info.line));
  return text;
}

void log_notify_queue(const std::vector<BaseObservable *> &queue)
{
  logdbg("Notify queue (%d items):", int(queue.size()));
  for (BaseObservable *o : queue)
  {
    String desc;
    o->fillInfo(desc);
    logdbg("  * %s", desc.c_str());
  }
}
} // namespace

void BaseObservable::collectScriptSubscribers(std::vector<SubscriberCall> &queue) const
{
  if (scriptSubscribers.empty()) return;
  // Read once, so every subscriber queued here gets the same value.
  const Sqrat::Object value = getValueForNotify();
  for (size_t i = 0; i < scriptSubscribers.size(); i++)
  {
    // The bit set may be shorter than the subscriber list, and a missing bit means not exempt.
    // With three subscribers and one bit set, the second and third are validated.
    const bool exempt = int(i) < validationExempt.size() && validationExempt.get(int(i));
    const Sqrat::Function &f = scriptSubscribers[i];
    queue.emplace_back(f.GetVM(), f.GetFunc(), value.GetObject(), !exempt);
  }
}

// Gathers the dependent Computeds, runs trigger begin on them, notifies watchers, runs trigger
// end, then flushes the script subscribers. Apart from the re-entry check, a failure is recorded
// in errorText and the remaining steps still run, so flags and nesting depth are restored.
bool BaseObservable::triggerRoot(String &errorText, bool callSubscribers)
{
  if (hasFlag(IS_IN_TRIGGER))
  {
    errorText = "Trigger root: already in trigger - probably side effect in Computed";
    return false;
  }
  ObservablesGraph &g = *graph;
  // Only logged: the trigger goes ahead even during a recalculation.
  if (g.curRecalcComputed)
  {
    String self, running;
    fillInfo(self);
    g.curRecalcComputed->fillInfo(running);
    logerr("%s triggered during recalc of %s", self.c_str(), running.c_str());
  }
  bool ok = true;
  const int64_t start = now_usec();
  g.onEnterTriggerRoot();
  // Entries here were left by a propagation that has not finished. They are reported but kept, so
  // the end of this trigger flushes or drops them with its own.
  if (!g.notifyQueue.empty())
  {
    g.sortNotifyQueue();
    String self;
    fillInfo(self);
    logdbg("Triggered while propagating changes - possibly a circular reference");
    logdbg("Triggered observable: %s", self.c_str());
    log_notify_queue(g.notifyQueue);
    ok = fail(errorText, "Triggered while propagating changes - possibly a circular reference");
  }
  // The walk lasts until the trigger steps have ended: watcher changes made by compute functions wait for it.
  beginWatcherWalk();
  setFlag(IS_IN_TRIGGER, true);
  // Filled in post-order, dependants first, so the reverse walks below go from sources to
  // dependants. For A watched by B watched by C, deps is {C, B, A} and the walk is A, B, C.
  std::vector<ComputedValue *> deps;
  const bool immediate = hasFlag(NEED_IMMEDIATE);
  if (!watchers.empty())
  {
    for (size_t i = 0; i < watchers.size(); i++)
      if (IStateWatcher *w = watchers[i])
        if (ComputedValue *c = w->getComputed()) c->collectDependencies(deps, 0);
    for (auto it = deps.rbegin(); it != deps.rend(); ++it)
      if (!(*it)->onTriggerBegin()) ok = fail(errorText, "Graph update failed (trigger begin)");
    // Computed watchers are told at once in both modes. Native ones are told here only for an
    // immediate observable; otherwise notifyNativeWatchers does it during updateDeferred. Slots
    // may be null.
    for (size_t i = 0; i < watchers.size(); i++)
      if (IStateWatcher *w = watchers[i])
        if ((immediate || w->getComputed()) && !w->onSourceObservableChanged())
          ok = fail(errorText, "Graph update failed (notifying root change)");
  }
  // Leaves native watchers and script subscribers to the next updateDeferred.
  if (!immediate) insert_sorted(g.deferredChanges, this);
  // Runs after all begins and notifications. The mark set by collectDependencies must go as well,
  // because markForRecalc treats a leftover one as an error.
  for (auto it = deps.rbegin(); it != deps.rend(); ++it)
  {
    if (!(*it)->onTriggerEnd(false)) ok = fail(errorText, "Graph update failed (trigger end)");
    (*it)->setFlag(MARKED_FOR_RECALC, false);
  }
  endWatcherWalk();
  // The subscriber flush's last clock reading ends this trigger too: what follows it is only bookkeeping.
  int64_t end = 0;
  if (callSubscribers)
  {
    String text;
    if (!g.callScriptSubscribers(immediate ? this : nullptr, text, &end)) ok = fail(errorText, text.c_str());
  }
  else
  {
    // The queued observables lose their notification, but their flags must be cleared along with
    // the queue, or they would still count as queued.
    for (BaseObservable *o : g.notifyQueue) o->setFlag(IS_IN_NOTIFY_QUEUE, false);
    g.notifyQueue.clear();
    g.notifyQueueSorted = true;
  }
  // Still set during the flush above, so a subscriber that triggers this same observable is
  // refused by the check at the top.
  setFlag(IS_IN_TRIGGER, false);
  g.onExitTriggerRoot();
  // end stays 0 when the flush was skipped or made no calls, and the clock is then read here.
  g.usecTrigger += (end ? end : now_usec()) - start;
  return ok;
}

// Appends this Computed and its unmarked dependants to deps and returns the greatest depth
// reached. With depth 0 and a chain A, B, C the frames have depths 1, 2 and 3, and the result is
// 3.
int ComputedValue::collectDependencies(std::vector<ComputedValue *> &deps, int depth)
{
  // Post-order over the Computed watchers with an explicit stack: a long chain must not exhaust the native stack.
  struct Frame
  {
    ComputedValue *c;
    int depth;
    // The next watcher to visit, which lets a frame resume once the one pushed above it is done.
    size_t next;
    int best;
  };
  if (hasFlag(MARKED_FOR_RECALC)) return depth + 1;
  std::vector<Frame> stack{{this, depth + 1, 0, depth + 1}};
  setFlag(IS_COLLECTING, true);
  int result = depth + 1;
  while (!stack.empty())
  {
    Frame &f = stack.back();
    if (f.next < f.c->watchers.size())
    {
      IStateWatcher *w = f.c->watchers[f.next++];
      ComputedValue *wc = w ? w->getComputed() : nullptr;
      if (!wc) continue;
      // A marked watcher, or one already on the stack (a loop), ends this branch.
      if (wc->hasFlag(MARKED_FOR_RECALC) || wc->hasFlag(IS_COLLECTING))
      {
        f.best = std::max(f.best, f.depth + 1);
        continue;
      }
      wc->setFlag(IS_COLLECTING, true);
      // Taken before the push, which may reallocate the stack and invalidate f.
      const int d = f.depth + 1;
      stack.push_back(Frame{wc, d, 0, d});
      continue;
    }
    // Copied because pop_back destroys the frame.
    const Frame done = f;
    stack.pop_back();
    done.c->setFlag(IS_COLLECTING, false);
    if (!done.c->hasFlag(MARKED_FOR_RECALC))
    {
      // The mark also means "already in deps" and lasts across calls, so shared dependants are
      // listed once. For A watched by B and C, both watched by D, deps is {D, B, C, A}; reversed,
      // D still comes after both of its sources.
      done.c->setFlag(MARKED_FOR_RECALC, true);
      deps.push_back(done.c);
    }
    if (stack.empty())
      result = done.best;
    else
      stack.back().best = std::max(stack.back().best, done.best);
  }
  return result;
}

// Turns the notify queue into subscriber calls and makes them batch by batch until none are left.
// A nested flush only adds its calls to subscriberQueue and returns, so the outermost one makes
// them all.
bool ObservablesGraph::callScriptSubscribers(BaseObservable *triggered, String &errorText, int64_t *endUsec)
{
  auto take = [&](BaseObservable *o)
  {
    // Its subscribers are being queued now, so the next updateDeferred must not queue them again
    // for the same change.
    erase_sorted(deferredChanges, o);
    o->collectScriptSubscribers(subscriberQueue);
    o->setFlag(BaseObservable::IS_IN_NOTIFY_QUEUE, false);
  };
  if (triggered) take(triggered);
  sortNotifyQueue();
  for (BaseObservable *o : notifyQueue) take(o);
  notifyQueue.clear();
  notifyQueueSorted = true;

  const size_t queued = subscriberQueue.size();
  // All waiting calls are dropped, including those added by earlier nested flushes. A batch
  // already being called by an outer flush is not affected.
  if (queued > MAX_QUEUED_SUBSCRIBER_CALLS)
  {
    errorText.printf(0, "Max subscribers queue length exceeded (current size = %d), see log for details", int(queued));
    dumpSubscribersQueue(subscriberQueue);
    subscriberQueue.clear();
    return false;
  }
  maxSubscriberQueueLength = std::max(maxSubscriberQueueLength, int32_t(queued));
  // An outer flush is making calls now: it picks the new ones up after its batch.
  if (!subscriberBatch.empty()) return true;

  if (subscriberQueue.empty()) return true;
  bool ok = true;
  const int64_t start = now_usec();
  while (!subscriberQueue.empty())
  {
    // The batch is empty here, so the swap leaves an empty queue for calls added by the
    // subscribers. They never grow the vector being iterated, and a non-empty batch tells nested
    // flushes that one is running.
    subscriberBatch.swap(subscriberQueue);
    subscriberCallsInRound += int32_t(subscriberBatch.size());
    KOR_ASSERTF(triggerNestDepth > 0, "triggerNestDepth > 0");
    // Stops subscribers that keep triggering each other. With batches of 150, thirteen make 1950
    // calls and pass; the fourteenth brings 2100 and is dropped before any of its calls is made.
    if (subscriberCallsInRound > MAX_SUBSCRIBER_CALLS_IN_ROUND)
    {
      errorText.printf(0, "Subscribers calls count exceeded (%d), see log for details", subscriberCallsInRound);
      dumpSubscribersQueue(subscriberBatch);
      dumpSubscribersQueue(subscriberQueue);
      subscriberBatch.clear();
      subscriberQueue.clear();
      ok = false;
      break;
    }
    for (const SubscriberCall &call : subscriberBatch)
    {
      validatingSubscriberCall = call.validate && subscriberValidation;
      bool called = false;
      if (KOR_VERIFY(call.vm))
      {
        const SQInteger top = sq_gettop(call.vm);
        // The null is the call's "this" and counts as one of the 2 arguments. Restoring the top
        // afterwards removes whatever the call left, whether it succeeded or not.
        sq_pushobj(call.vm, call.func);
        sq_pushnull(call.vm);
        sq_pushobj(call.vm, call.value);
        called = SQ_SUCCEEDED(sq_call(call.vm, 2, SQFalse, SQTrue));
        sq_settop(call.vm, top);
        if (!called) Sqrat::Function(call.vm, HSQOBJECT{}, call.func).ReportCallError();
      }
      // A failed call does not stop the batch. When several fail, errorText names the last one.
      if (!called)
      {
        errorText.printf(0, "Subscriber function call failed (%s)", function_place(call.func).c_str());
        ok = false;
      }
    }
    validatingSubscriberCall = false;
    subscriberBatch.clear();
  }
  const int64_t end = now_usec();
  usecSubscribers += end - start;
  // Written only when the loop has run; the early returns leave the caller's value alone.
  if (endUsec) *endUsec = end;
  return ok;
}

// Builds sortedComputed so that sources precede their dependants. It starts from Computeds without
// Computed sources and appends another once all its Computed sources are visited. If D depends on
// B and C, reaching B leaves D waiting and reaching C appends it. Expects sortedComputed to be
// empty on entry.
bool ObservablesGraph::rebuildOrder(String &errorText)
{
  bool ok = true;
  sortedComputed.reserve(allObservables.size() / 2);
  auto hasComputedSource = [](const ComputedValue *c)
  {
    for (const ComputedValue::ComputedSource &s : c->sources)
      if (s.observable->hasFlag(BaseObservable::IS_COMPUTED)) return true;
    return false;
  };
  for (ComputedValue *c = computedHead; c; c = c->listNext)
  {
    if (!markForRecalc(c, errorText)) ok = false;
    // Set or cleared for every Computed, so flags from an earlier ordering cannot leak into this
    // one.
    c->setFlag(BaseObservable::TOPO_VISITED, !hasComputedSource(c));
    if (c->hasFlag(BaseObservable::TOPO_VISITED)) sortedComputed.push_back(c);
  }
  // The vector is also the work queue and grows during the walk, hence the index and the size read
  // anew on each step.
  for (size_t i = 0; i < sortedComputed.size(); i++)
  {
    ComputedValue *c = sortedComputed[i];
    for (IStateWatcher *w : c->watchers)
    {
      ComputedValue *d = w ? w->getComputed() : nullptr;
      if (!d || d->hasFlag(BaseObservable::TOPO_VISITED)) continue;
      bool ready = true;
      for (const ComputedValue::ComputedSource &s : d->sources)
        if (s.observable->hasFlag(BaseObservable::IS_COMPUTED) && !s.observable->hasFlag(BaseObservable::TOPO_VISITED))
          ready = false;
      if (!ready) continue;
      d->setFlag(BaseObservable::TOPO_VISITED, true);
      sortedComputed.push_back(d);
    }
  }
  size_t total = 0;
  for (ComputedValue *c = computedHead; c; c = c->listNext) total++;
  // Computeds on a loop, and those fed by one, never become ready. They stay out of the order, so
  // the recalculation walk does not reach them.
  if (sortedComputed.size() < total)
  {
    ok = fail(errorText, "Error: loops in FRP graph");
    for (ComputedValue *c = computedHead; c; c = c->listNext)
      if (!c->hasFlag(BaseObservable::TOPO_VISITED))
      {
        String desc;
        c->fillInfo(desc);
        logdbg("part of loop: %s", desc.c_str());
      }
  }
  graphRebuilds++;
  return ok;
}

// Marks a used, non-immediate Computed that needs a recalculation, or that may need one and is
// queued for notification. Leaving a Computed unmarked is still a success; only a mark that is
// already set is a failure.
bool ObservablesGraph::markForRecalc(ComputedValue *c, String &errorText)
{
  if (c->hasFlag(BaseObservable::MARKED_FOR_RECALC))
    return fail(errorText, "Computed is already marked, recursive call?");
  if (c->hasFlag(BaseObservable::USED) && !c->hasFlag(BaseObservable::NEED_IMMEDIATE) &&
      (c->hasFlag(BaseObservable::NEED_RECALC) ||
       (c->hasFlag(BaseObservable::MAYBE_RECALC) && c->hasFlag(BaseObservable::IS_IN_NOTIFY_QUEUE))))
    c->setFlag(BaseObservable::MARKED_FOR_RECALC, true);
  return true;
}

bool ObservablesGraph::takeOverDeferredChanges(String &errorText)
{
  bool ok = true;
  sortNotifyQueue();
  if (!notifyQueue.empty())
  {
    // Left over from an interrupted propagation: taken into this update.
    logdbg("Triggered while propagating changes - possibly a circular reference");
    log_notify_queue(notifyQueue);
    for (BaseObservable *o : notifyQueue) insert_sorted(deferredChanges, o);
    ok = fail(errorText, "Triggered while propagating changes - possibly a circular reference");
  }
  // Both vectors are sorted, so notifyQueueSorted stays true. After the swap deferredChanges holds
  // the leftovers merged above, and clearing it makes room for changes made during this update.
  notifyQueue.swap(deferredChanges);
  deferredChanges.clear();
  return ok;
}

bool ObservablesGraph::markDirtyComputed(String &errorText)
{
  // An empty order with a non-empty list means the graph has changed. rebuildOrder does the
  // marking itself, so only one of the two paths may run: a second marking would fail.
  if (sortedComputed.empty() && computedHead) return rebuildOrder(errorText);
  bool ok = true;
  for (ComputedValue *c = computedHead; c; c = c->listNext)
    if (!markForRecalc(c, errorText)) ok = false;
  return ok;
}

bool ObservablesGraph::notifyNativeWatchers(String &errorText)
{
  bool ok = true;
  for (BaseObservable *o : notifyQueue)
  {
    // These entries came from deferredChanges, so the flag is set here; it stays until
    // callScriptSubscribers takes the observable.
    o->setFlag(BaseObservable::IS_IN_NOTIFY_QUEUE, true);
    if (o->hasFlag(BaseObservable::IS_COMPUTED) &&
        (o->hasFlag(BaseObservable::NEED_RECALC) || o->hasFlag(BaseObservable::MAYBE_RECALC)))
      o->setFlag(BaseObservable::MARKED_FOR_RECALC, true);
    o->forEachWatcher(
        [&](IStateWatcher *w)
        {
          if (!w->getComputed() && !w->onSourceObservableChanged())
            ok = fail(errorText, "Error notifying watchers (deferred)");
        });
  }
  return ok;
}

// One forward pass over the sorted order carries marks to all ordered dependants, then one
// backward pass carries them to the Computed sources. In a chain A, B, C with only B marked, the
// first marks C and the second marks A. Both rely on sources coming first.
void ObservablesGraph::spreadRecalcMarks()
{
  for (ComputedValue *c : sortedComputed)
    if (c->hasFlag(BaseObservable::MARKED_FOR_RECALC))
      for (IStateWatcher *w : c->watchers)
        if (ComputedValue *d = w ? w->getComputed() : nullptr) d->setFlag(BaseObservable::MARKED_FOR_RECALC, true);
  for (auto it = sortedComputed.rbegin(); it != sortedComputed.rend(); ++it)
    if ((*it)->hasFlag(BaseObservable::MARKED_FOR_RECALC))
      for (const ComputedValue::ComputedSource &s : (*it)->sources)
        if (s.observable->hasFlag(BaseObservable::IS_COMPUTED))
          s.observable->setFlag(BaseObservable::MARKED_FOR_RECALC, true);
}

bool ObservablesGraph::recalcMarkedComputed(String &errorText)
{
  if (sortedComputed.empty()) return true;
  // The walk keeps its own order: compute functions may add or destroy observables, which empties the cached one.
  onEnterRecalc();
  recalcCount = 0;
  recalcRequested = false;
  recalcOrder.swap(sortedComputed);
  recalcOrderStale = false;
  // Lets unlinkComputed find and null an entry without a search when a Computed goes away during
  // the walk.
  for (uint32_t i = 0; i < recalcOrder.size(); i++) recalcOrder[i]->orderIndex = i;
  bool ok = true;
  // A request raised in round 1 leads to round 2; one still raised after round 2 ends the loop
  // with an error.
  for (int round = 1;; round++)
  {
    if (!recalcRound(errorText)) ok = false;
    if (!recalcRequested) break;
    recalcRequested = false;
    if (round == MAX_RECALC_ITERATIONS)
    {
      ok = fail(errorText, "MAX_RECALC_ITERATIONS reached, looping?");
      break;
    }
  }
  endRecalcWalk();
  onExitRecalc();
  return ok;
}

bool ObservablesGraph::recalcRound(String &errorText)
{
  bool ok = true;
  for (ComputedValue *c : recalcOrder)
  {
    if (!c) continue;
    c->setFlag(BaseObservable::TRIGGER_DONE, false);
    c->setFlag(BaseObservable::RECALCULATED_IN_PASS, false);
    if (c->hasFlag(BaseObservable::MARKED_FOR_RECALC) && !c->onTriggerBegin())
      ok = fail(errorText, "Graph update failed (trigger begin)");
  }
  // Begin has run for the marked entries before the first end. Each slot is read again here, since
  // a compute function may have destroyed a later Computed and nulled its entry.
  for (size_t i = 0; i < recalcOrder.size(); i++)
    if (ComputedValue *c = recalcOrder[i])
      if (c->hasFlag(BaseObservable::MARKED_FOR_RECALC) && !c->onTriggerEnd(true))
        ok = fail(errorText, "Graph update failed (trigger end)");
  return ok;
}

void ObservablesGraph::endRecalcWalk()
{
  for (ComputedValue *c : recalcOrder)
    if (c)
    {
      c->setFlag(BaseObservable::MARKED_FOR_RECALC, false);
      c->setFlag(BaseObservable::TOPO_VISITED, false);
      // Beyond any valid position, so the bounds test in unlinkComputed fails for a Computed that
      // is not part of a walk.
      c->orderIndex = ~0u;
    }
  // A graph changed meanwhile is ordered again by the next update.
  if (!recalcOrderStale && sortedComputed.empty())
    recalcOrder.swap(sortedComputed);
  else
    sortedComputed.clear();
  recalcOrder.clear();
}

void ObservablesGraph::noteUpdateDuration(int64_t totalUsec, const int64_t (&phaseUsec)[UPDATE_PHASES])
{
  // A fast update, an empty graph or an inactive application breaks the series, so only
  // uninterrupted slowness adds up to a report.
  if (totalUsec <= slowUpdateThresholdUsec || allObservables.empty() || !kgs_app_active)
  {
    slowUpdateCount = 0;
    graphRebuilds = 0;
    std::fill(std::begin(slowPhaseSumUsec), std::end(slowPhaseSumUsec), 0);
    std::fill(std::begin(slowPhaseMaxUsec), std::end(slowPhaseMaxUsec), 0);
    return;
  }
  slowUpdateCount++;
  for (int i = 0; i < UPDATE_PHASES; i++)
  {
    slowPhaseSumUsec[i] += phaseUsec[i];
    slowPhaseMaxUsec[i] = std::max(slowPhaseMaxUsec[i], int32_t(phaseUsec[i]));
  }
  // slowReportDone is not reset with the counters, so a later slow series does not report again.
  if (slowUpdateCount == SLOW_UPDATES_BEFORE_REPORT && !slowReportDone)
  {
    slowReportDone = true;
    logSlowUpdateReport(totalUsec);
  }
}

// Divides by slowUpdateCount, so it must be called with at least one slow update counted.
void ObservablesGraph::logSlowUpdateReport(int64_t totalUsec) const
{
  static const char *const names[UPDATE_PHASES] = {"DEPENDENCIES", "NON-SCRIPT WATCHERS", "RECALC",
                                                   "NOTIFYING SUBSCRIBERS"};
  String report;
  report.aprintf(0, "%6d GRAPH REBUILDS\n", graphRebuilds);
  for (int i = 0; i < UPDATE_PHASES; i++)
    report.aprintf(0, "%6d us max  %6d us avg: %s\n", slowPhaseMaxUsec[i], int(slowPhaseSumUsec[i] / slowUpdateCount),
                   names[i]);
  // RECALCULATED_IN_PASS outlives the walk until the next round clears it, so this lists the
  // Computeds recalculated last. Nothing is listed if the graph changed meanwhile and the order
  // was dropped.
  for (ComputedValue *c : sortedComputed)
    if (c->hasFlag(BaseObservable::RECALCULATED_IN_PASS))
    {
      String desc;
      c->fillInfo(desc);
      report.aprintf(0, "%6d us: %s\n", c->lastRecalcUsec, desc.c_str());
    }
  logerr("every FRP update is consistenly slow (%d > %d us), looks like looping:\n%s", int(totalUsec),
         slowUpdateThresholdUsec, report.c_str());
}

bool ObservablesGraph::updateDeferred(String &errorText)
{
  if (triggerNestDepth != 0)
  {
    // Inside a propagation the queues and the order are in use: nothing may be taken over.
    KOR_ASSERTF(false, "triggerNestDepth == 0");
    return fail(errorText, "updateDeferred called during a propagation");
  }
  const int64_t start = now_usec();
  // Raises the depth for the whole update: callScriptSubscribers asserts on it, and an
  // updateDeferred called from a subscriber is refused by the check above.
  onEnterTriggerRoot();
  bool ok = takeOverDeferredChanges(errorText);

  int64_t phase[UPDATE_PHASES] = {};
  const int64_t depsStart = now_usec();
  // Must come before notifyNativeWatchers, which sets MARKED_FOR_RECALC itself: markForRecalc
  // would reject those marks as a recursive call. spreadRecalcMarks then needs the marks of both
  // and a valid order.
  if (!markDirtyComputed(errorText)) ok = false;
  const int64_t watchersStart = now_usec();
  if (!notifyNativeWatchers(errorText)) ok = false;
  phase[PHASE_WATCHERS] = now_usec() - watchersStart;
  spreadRecalcMarks();
  phase[PHASE_DEPENDENCIES] = now_usec() - depsStart;

  const int64_t recalcStart = now_usec();
  if (!recalcMarkedComputed(errorText)) ok = false;
  phase[PHASE_RECALC] = now_usec() - recalcStart;

  const int64_t notifyStart = now_usec();
  String text;
  if (!callScriptSubscribers(nullptr, text)) ok = fail(errorText, text.c_str());
  phase[PHASE_SUBSCRIBERS] = now_usec() - notifyStart;
  onExitTriggerRoot();

  const int64_t total = now_usec() - start;
  usecUpdateDeferred += total;
  noteUpdateDuration(total, phase);
  return ok;
}

void ObservablesGraph::recalcAllComputedValues()
{
  // Invalidates every Computed first, so that the loop below finds them by NEED_RECALC.
  for (ComputedValue *c = computedHead; c; c = c->listNext) KOR_VERIFY(c->onSourceObservableChanged());
  for (bool again = true; again;)
  {
    again = false;
    graphChanged = false;
    for (ComputedValue *c = computedHead; c; c = c->listNext)
    {
      if (!c->hasFlag(BaseObservable::NEED_RECALC)) continue;
      String text;
      if (!c->dbgTriggerRecalcIfNeeded(text)) logerr("recalcAllComputedValues(): trigger failed: %s", text.c_str());
      // Tested before c->listNext is read, because c itself may be gone. The restart from the head
      // skips Computeds whose NEED_RECALC is already clear.
      if (graphChanged)
      {
        again = true;
        break;
      }
    }
  }
}

} // namespace sqfrp
