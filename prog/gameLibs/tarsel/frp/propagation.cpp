// Change propagation: the immediate trigger, the subscriber queues and their limits, and the deferred update.
#include <tarsel/frp/observablesGraph.h>
#include <tarsel/frp/scriptValueObservable.h>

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
constexpr size_t MAX_QUEUED_SUBSCRIBER_CALLS = 200;
constexpr int32_t MAX_SUBSCRIBER_CALLS_IN_ROUND = 2000;
constexpr int32_t SLOW_UPDATES_BEFORE_REPORT = 60;
enum Phase
{
  PHASE_DEPENDENCIES,
  PHASE_WATCHERS,
  PHASE_RECALC,
  PHASE_SUBSCRIBERS,
};

int64_t now_usec()
{
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Keeps the first error: text is written only while errorText is empty.
bool fail(String &errorText, const char *text)
{
  if (errorText.empty()) errorText = text;
  return false;
}

void insert_sorted(std::vector<BaseObservable *> &v, BaseObservable *o)
{
  auto it = std::lower_bound(v.begin(), v.end(), o);
  if (it == v.end() || *it != o) v.insert(it, o);
}

void erase_sorted(std::vector<BaseObservable *> &v, BaseObservable *o)
{
  auto it = std::lower_bound(v.begin(), v.end(), o);
  if (it != v.end() && *it == o) v.erase(it);
}

// "name (file:line)" of a function, or "<unknown>".
String function_place(const Sqrat::Function &f)
{
  SQFunctionInfo info{};
  if (SQ_FAILED(sq_ext_getfuncinfo(f.GetFunc(), &info))) return String("<unknown>");
  String text;
  text.printf(0, "%s (%s:%d)", info.name ? info.name : "", info.source ? info.source : "", int(info.line));
  return text;
}

void log_notify_queue(const std::vector<BaseObservable *> &queue)
{
  logdbg("Notify queue (%d items):", int(queue.size()));
  for (BaseObservable *o : queue) logdbg("  * %p", (void *)o);
}
} // namespace

void BaseObservable::collectScriptSubscribers(std::vector<SubscriberCall> &queue) const
{
  if (scriptSubscribers.empty()) return;
  const Sqrat::Object value = getValueForNotify();
  for (size_t i = 0; i < scriptSubscribers.size(); i++)
  {
    const bool exempt = int(i) < validationExempt.size() && validationExempt.get(int(i));
    queue.push_back(SubscriberCall{scriptSubscribers[i], value, !exempt});
  }
}

bool BaseObservable::triggerRoot(String &errorText, bool callSubscribers)
{
  if (hasFlag(IS_IN_TRIGGER))
  {
    errorText = "Trigger root: already in trigger - probably side effect in Computed";
    return false;
  }
  ObservablesGraph &g = *graph;
  bool ok = true;
  const int64_t start = now_usec();
  g.onEnterTriggerRoot();
  if (!g.notifyQueue.empty())
  {
    logdbg("Triggered while propagating changes - possibly a circular reference");
    logdbg("Triggered observable: %p", (void *)this);
    log_notify_queue(g.notifyQueue);
    ok = fail(errorText, "Triggered while propagating changes - possibly a circular reference");
  }
  setFlag(IS_IN_TRIGGER, true);
  // Non-Computed watchers of a deferred observable hear of the change in the next deferred update.
  const bool immediate = hasFlag(NEED_IMMEDIATE);
  forEachWatcher(
      [&](IStateWatcher *w)
      {
        if ((immediate || w->getComputed()) && !w->onSourceObservableChanged())
          ok = fail(errorText, "Graph update failed (notifying root change)");
      });
  if (!immediate) insert_sorted(g.deferredChanges, this);
  if (callSubscribers)
  {
    String text;
    if (!g.callScriptSubscribers(immediate ? this : nullptr, text)) ok = fail(errorText, text.c_str());
  }
  else
  {
    for (BaseObservable *o : g.notifyQueue) o->setFlag(IS_IN_NOTIFY_QUEUE, false);
    g.notifyQueue.clear();
  }
  setFlag(IS_IN_TRIGGER, false);
  g.onExitTriggerRoot();
  g.usecTrigger += now_usec() - start;
  return ok;
}

bool ObservablesGraph::callScriptSubscribers(BaseObservable *triggered, String &errorText)
{
  auto take = [&](BaseObservable *o)
  {
    erase_sorted(deferredChanges, o);
    o->collectScriptSubscribers(subscriberQueue);
    o->setFlag(BaseObservable::IS_IN_NOTIFY_QUEUE, false);
  };
  if (triggered) take(triggered);
  for (BaseObservable *o : notifyQueue) take(o);
  notifyQueue.clear();

  const size_t queued = subscriberQueue.size();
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

  bool ok = true;
  const int64_t start = now_usec();
  while (!subscriberQueue.empty())
  {
    subscriberBatch.swap(subscriberQueue);
    subscriberCallsInRound += int32_t(subscriberBatch.size());
    KOR_ASSERTF(triggerNestDepth > 0, "triggerNestDepth > 0");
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
      if (KOR_VERIFY(call.func.GetVM())) called = call.func.Execute(call.value);
      if (!called)
      {
        errorText.printf(0, "Subscriber function call failed (%s)", function_place(call.func).c_str());
        ok = false;
      }
    }
    validatingSubscriberCall = false;
    subscriberBatch.clear();
  }
  usecSubscribers += now_usec() - start;
  return ok;
}

bool ObservablesGraph::updateDeferred(String &errorText)
{
  KOR_ASSERTF(triggerNestDepth == 0, "triggerNestDepth == 0");
  const int64_t start = now_usec();
  onEnterTriggerRoot();
  bool ok = true;
  if (!notifyQueue.empty())
  {
    // Left over from an interrupted propagation: taken into this update.
    logdbg("Triggered while propagating changes - possibly a circular reference");
    log_notify_queue(notifyQueue);
    for (BaseObservable *o : notifyQueue) insert_sorted(deferredChanges, o);
    ok = fail(errorText, "Triggered while propagating changes - possibly a circular reference");
  }
  notifyQueue.swap(deferredChanges);
  deferredChanges.clear();

  int64_t phase[4] = {};
  const int64_t depsStart = now_usec();
  for (BaseObservable *o : notifyQueue)
  {
    o->setFlag(BaseObservable::IS_IN_NOTIFY_QUEUE, true);
    KOR_ASSERTF(!o->hasFlag(BaseObservable::IS_ITERATING_WATCHERS), "!o->isIteratingWatchers");
    o->forEachWatcher(
        [&](IStateWatcher *w)
        {
          if (!w->getComputed() && !w->onSourceObservableChanged())
            ok = fail(errorText, "Error notifying watchers (deferred)");
        });
  }
  phase[PHASE_WATCHERS] = now_usec() - depsStart;
  phase[PHASE_DEPENDENCIES] = phase[PHASE_WATCHERS];

  const int64_t notifyStart = now_usec();
  String text;
  if (!callScriptSubscribers(nullptr, text)) ok = fail(errorText, text.c_str());
  phase[PHASE_SUBSCRIBERS] = now_usec() - notifyStart;
  onExitTriggerRoot();

  const int64_t total = now_usec() - start;
  usecUpdateDeferred += total;
  if (total > slowUpdateThresholdUsec && !allObservables.empty() && kgs_app_active)
  {
    slowUpdateCount++;
    for (int i = 0; i < 4; i++)
    {
      slowPhaseSumUsec[i] += phase[i];
      slowPhaseMaxUsec[i] = std::max(slowPhaseMaxUsec[i], int32_t(phase[i]));
    }
    if (slowUpdateCount == SLOW_UPDATES_BEFORE_REPORT && !slowReportDone)
    {
      slowReportDone = true;
      static const char *const names[4] = {"DEPENDENCIES", "NON-SCRIPT WATCHERS", "RECALC", "NOTIFYING SUBSCRIBERS"};
      String report;
      report.aprintf(0, "%6d GRAPH REBUILDS\n", graphRebuilds);
      for (int i = 0; i < 4; i++)
        report.aprintf(0, "%6d us max  %6d us avg: %s\n", slowPhaseMaxUsec[i],
                       int(slowPhaseSumUsec[i] / slowUpdateCount), names[i]);
      logerr("every FRP update is consistenly slow (%d > %d us), looks like looping:\n%s", int(total),
             slowUpdateThresholdUsec, report.c_str());
    }
  }
  else
  {
    slowUpdateCount = 0;
    graphRebuilds = 0;
    std::fill(std::begin(slowPhaseSumUsec), std::end(slowPhaseSumUsec), 0);
    std::fill(std::begin(slowPhaseMaxUsec), std::end(slowPhaseMaxUsec), 0);
  }
  return ok;
}

void ObservablesGraph::dumpSubscribersQueue(const std::vector<SubscriberCall> &queue) const
{
  logdbg("[FRP] subscribers queue dump (%d functions):", int(queue.size()));
  for (const SubscriberCall &call : queue)
  {
    const SQInteger top = sq_gettop(vm);
    const SQChar *valueText = "";
    sq_pushobj(vm, call.value.GetObject());
    if (SQ_FAILED(sq_tostring(vm, -1)) || SQ_FAILED(sq_getstring(vm, -1, &valueText))) valueText = "";
    SQFunctionInfo info{};
    if (SQ_SUCCEEDED(sq_ext_getfuncinfo(call.func.GetFunc(), &info)))
      logdbg("* %s (%s:%d), value = %s", info.name ? info.name : "", info.source ? info.source : "", int(info.line),
             valueText);
    else
      logdbg("* <unknown>, value = %s", valueText);
    sq_settop(vm, top);
  }
}

ScriptValueObservable::ScriptValueObservable(ObservablesGraph *graph, const Sqrat::Object &value_, bool isComputed)
    : BaseObservable(graph, isComputed), value(value_)
{
  if (!isComputed) setFlag(CHECK_NESTED, true);
}

bool ScriptValueObservable::setValue(const Sqrat::Object &newValue, String &errorText)
{
  HSQUIRRELVM vm = value.GetVM() ? value.GetVM() : newValue.GetVM();
  if (!vm) return fail(errorText, "No valid VM");
  timeChangeReq = get_time_msec();
  if (sq_direct_is_equal(vm, &value.GetObject(), &newValue.GetObject())) return true;
  value = newValue;
  if (graph->allObservablesImmutable) value.GetObject()._flags |= SQOBJ_FLAG_IMMUTABLE;
  timeChanged = timeChangeReq;
  if (triggerRoot(errorText, true)) return true;
  logerr_graph_error(vm, errorText.c_str());
  return false;
}
} // namespace sqfrp
