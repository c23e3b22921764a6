// The base of every observable of a graph: state bits, the graph it registered with, its native watchers and its
// script subscribers.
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
class BaseObservable;
struct ScriptSourceInfo;

// A native watcher of an observable: in practice a Computed value using it as a source.
class IStateWatcher
{
public:
  // False on failure.
  virtual bool onSourceObservableChanged() = 0;
  virtual void onObservableRelease(BaseObservable *observable) = 0;
  virtual Sqrat::Object dbgGetWatcherScriptInstance() = 0;
  // The Computed behind the watcher, or null for any other kind.
  virtual ComputedValue *getComputed() = 0;

protected:
  ~IStateWatcher() = default;
};

// One queued call of one subscriber: the function, the observable's value when queued, and whether subscriber
// validation applies to it. Both are held by plain reference counts, not through the VM's native-reference table.
struct SubscriberCall
{
  SubscriberCall(HSQUIRRELVM v, const HSQOBJECT &f, const HSQOBJECT &x, bool check)
      : vm(v), func(f), value(x), validate(check)
  {
    __AddRef(func._type, func._unVal);
    __AddRef(value._type, value._unVal);
  }
  SubscriberCall(SubscriberCall &&o) noexcept : vm(o.vm), func(o.func), value(o.value), validate(o.validate)
  {
    o.func = o.value = HSQOBJECT{};
  }
  SubscriberCall &operator=(SubscriberCall &&o) noexcept
  {
    if (this == &o) return *this;
    release();
    vm = o.vm, func = o.func, value = o.value, validate = o.validate;
    o.func = o.value = HSQOBJECT{};
    return *this;
  }
  SubscriberCall(const SubscriberCall &) = delete;
  SubscriberCall &operator=(const SubscriberCall &) = delete;
  ~SubscriberCall() { release(); }

  HSQUIRRELVM vm;
  HSQOBJECT func;
  HSQOBJECT value;
  bool validate;

private:
  void release()
  {
    HSQOBJECT f = func, x = value;
    func = value = HSQOBJECT{};
    __Release(f._type, f._unVal);
    __Release(x._type, x._unVal);
  }
};

class BaseObservable
{
public:
  // State bits; 8 and above belong to Computed values.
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
    TOPO_VISITED = 1u << 8,
    TRIGGER_DONE = 1u << 9,
    RECALCULATED_IN_PASS = 1u << 10,
    IS_STATE_VALID = 1u << 11,
    NEED_RECALC = 1u << 12,
    MAYBE_RECALC = 1u << 13,
    USED = 1u << 14,
    GRAPH_SHUT_DOWN = 1u << 15,
    PASSES_PREVIOUS_VALUE = 1u << 16,
    // Set while the dependency collection is inside this Computed, so that a loop ends the walk.
    IS_COLLECTING = 1u << 17,
  };

  // Registers with graph; deferred by the graph's default for Watched or Computed values.
  BaseObservable(ObservablesGraph *graph, bool isComputed);
  // Tells the watchers, detaches reference instances, unregisters from the graph (which drops it from its queues).
  virtual ~BaseObservable();
  BaseObservable(const BaseObservable &) = delete;
  BaseObservable &operator=(const BaseObservable &) = delete;

  // The value handed to subscribers.
  virtual Sqrat::Object getValueForNotify() const = 0;
  // Moves every script reference this observable holds into released (dropped later by the caller).
  virtual void onGraphShutdown(bool isClosingVm, std::vector<Sqrat::Object> &released);
  virtual void fillInfo(Sqrat::Table &table) const = 0;
  // The text description; empty here.
  virtual void fillInfo(String &text) const;
  virtual const ScriptSourceInfo *getInitInfo() const { return nullptr; }
  virtual void setName(const char *) {}
  virtual Sqrat::Object trace();
  // The script instance bound to this observable (no reference), or a null handle.
  virtual HSQOBJECT getCurScriptInstance() const;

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
  // Walks the watchers (blanked entries skipped); walks may nest, changes wait for the outermost walk's end.
  template <class F> void forEachWatcher(F &&f);
  void beginWatcherWalk();
  void endWatcherWalk();

  bool getDeferred() const { return hasFlag(DEFERRED); }
  void setDeferred(bool deferred);
  // need true: becomes immediate; false: recomputed from the mode and the immediate Computed watchers. A change
  // spreads to a Computed's sources.
  void updateNeedImmediate(bool need);

  bool hasFlag(uint32_t bit) const { return (flags & bit) != 0; }
  void setFlag(uint32_t bit, bool on) { flags = on ? flags | bit : flags & ~bit; }

  uint32_t flags = 0;
  int32_t generation = 0;
  std::vector<Sqrat::Function> scriptSubscribers;
  // Bit i set: subscriber i is exempt from subscriber validation.
  Bitarray validationExempt;
  ObservablesGraph *graph;
  // Not owned: in practice the Computed values that use this observable as a source.
  std::vector<IStateWatcher *> watchers;

private:
  // Watchers added during a walk, whether one was removed (blanked) during it, and the nesting of walks.
  std::vector<IStateWatcher *> addedWhileWalking;
  bool removedWhileWalking = false;
  uint16_t walkDepth = 0;
  void reportWatcherChangeDuringWalk();
};

template <class F> void BaseObservable::forEachWatcher(F &&f)
{
  beginWatcherWalk();
  // By index: the list neither grows nor shrinks during the walk, and blanked entries are skipped.
  for (size_t i = 0; i < watchers.size(); i++)
    if (IStateWatcher *w = watchers[i]) f(w);
  endWatcherWalk();
}
} // namespace sqfrp
