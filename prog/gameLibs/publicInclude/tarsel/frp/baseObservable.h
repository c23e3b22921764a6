// The base of every observable of a graph: state bits, the graph it registered with, and its native watchers.
#pragma once

#include <sqrat.h>

#include <generic/kor_bitarray.h>
#include <util/kor_string.h>

#include <cstdint>
#include <vector>

namespace sqfrp
{
class ObservablesGraph;
class ComputedValue;

// A native watcher of an observable: in practice a Computed value using it as a source.
class IStateWatcher
{
public:
  // False on failure.
  virtual bool onSourceObservableChanged() = 0;
  virtual void onObservableRelease(class BaseObservable *observable) = 0;
  virtual Sqrat::Object dbgGetWatcherScriptInstance() = 0;
  // The Computed behind the watcher, or null for any other kind.
  virtual ComputedValue *getComputed() = 0;

protected:
  ~IStateWatcher() = default;
};

// One queued call of one subscriber: the function, the observable's value when queued, and whether subscriber
// validation applies to it.
struct SubscriberCall
{
  Sqrat::Function func;
  Sqrat::Object value;
  bool validate = false;
};

class BaseObservable
{
public:
  // State bits.
  enum : uint32_t
  {
    IS_ITERATING_WATCHERS = 1u << 0,
    IS_IN_TRIGGER = 1u << 1,
    IS_IN_NOTIFY_QUEUE = 1u << 2,
    DEFERRED = 1u << 3,
    NEED_IMMEDIATE = 1u << 4,
    CHECK_NESTED = 1u << 5,
    IS_COMPUTED = 1u << 6,
    MARKED_FOR_RECALC = 1u << 7,
  };

  // Registers with graph; deferred by the graph's default for Watched or Computed values.
  BaseObservable(ObservablesGraph *graph, bool isComputed);
  // Unregisters from the graph, which also drops it from the graph's queues.
  virtual ~BaseObservable();
  BaseObservable(const BaseObservable &) = delete;
  BaseObservable &operator=(const BaseObservable &) = delete;

  // The value handed to subscribers.
  virtual Sqrat::Object getValueForNotify() const = 0;

  // Propagates a change of this observable: its watchers, the deferred queue, then (callSubscribers) the subscriber
  // calls. False with the first error's text in errorText; it goes on as far as it can.
  bool triggerRoot(String &errorText, bool callSubscribers);
  // Appends one call per script subscriber, in subscription order, all with the value taken once.
  void collectScriptSubscribers(std::vector<SubscriberCall> &queue) const;

  // Adds a native watcher once (a null one is a failed check). During a walk of the watchers the change waits for
  // the walk's end and is reported as a graph error.
  void subscribeWatcher(IStateWatcher *w);
  // Removes a native watcher, keeping the others' order. During a walk the entry is blanked at once (the walk skips
  // it) and the list compacted at the walk's end; reported as a graph error.
  void unsubscribeWatcher(IStateWatcher *w);
  // Calls f on every watcher with isIteratingWatchers set, then applies the changes made meanwhile.
  template <class F> void forEachWatcher(F &&f);

  bool hasFlag(uint32_t bit) const { return (flags & bit) != 0; }
  void setFlag(uint32_t bit, bool on) { flags = on ? flags | bit : flags & ~bit; }

  uint32_t flags = 0;
  int32_t generation = 0;
  ObservablesGraph *graph;
  std::vector<Sqrat::Function> scriptSubscribers;
  // Bit i set: subscriber i is exempt from subscriber validation.
  Bitarray validationExempt;
  // Not owned: in practice the Computed values that use this observable as a source.
  std::vector<IStateWatcher *> watchers;

private:
  // Watchers added during a walk, and whether one was removed (blanked) during it.
  std::vector<IStateWatcher *> addedWhileWalking;
  bool removedWhileWalking = false;
  void reportWatcherChangeDuringWalk();
  void applyWatcherChanges();
};

template <class F> void BaseObservable::forEachWatcher(F &&f)
{
  setFlag(IS_ITERATING_WATCHERS, true);
  // By index: the list neither grows nor shrinks during the walk, and blanked entries are skipped.
  for (size_t i = 0; i < watchers.size(); i++)
    if (IStateWatcher *w = watchers[i]) f(w);
  setFlag(IS_ITERATING_WATCHERS, false);
  applyWatcherChanges();
}
} // namespace sqfrp
