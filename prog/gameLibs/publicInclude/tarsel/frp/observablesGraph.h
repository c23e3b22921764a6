// The per-VM observables graph: one per script VM, found from the VM through its registry, listed process-wide.
#pragma once

#include <tarsel/frp/baseObservable.h>

#include <squirrel.h>

#include <osApiWrappers/kor_spinlock.h>

#include <cstdint>
#include <unordered_set>
#include <vector>

namespace sqfrp
{
// Only its address matters: the registry key of a VM's graph.
extern const int observable_graph_key_dummy;

class ObservablesGraph
{
public:
  // Registers the graph in vm's registry and in the process-wide list; a second graph for one VM is fatal.
  ObservablesGraph(SQVM *vm, const char *name, int blocksPerChunk);
  // Unregisters the graph from the process-wide list.
  ~ObservablesGraph();
  ObservablesGraph(const ObservablesGraph &) = delete;
  ObservablesGraph &operator=(const ObservablesGraph &) = delete;

  // The graph of vm, or null (a failed check) when it has none; the stack is left as it was.
  static ObservablesGraph *get_from_vm(SQVM *vm);

  // Replaces the name with a copy when the text differs; null and empty both mean no name.
  void setName(const char *name);
  const char *getName() const { return name; }

  // Called by the observable constructors and the BaseObservable destructor: the set of all observables, the
  // graph-changed mark and the cached order; removal also drops the observable from both queues.
  void addObservable(BaseObservable *o);
  void removeObservable(BaseObservable *o);
  // Invalidates the cached dependency order; during a deferred recalculation also a graph error.
  void notifyGraphChanged();

  // Flushes the notify queue (after the triggered observable's own subscribers) into subscriber calls and makes
  // them in batches; a nested call only queues. False with the error in errorText (replacing its text).
  bool callScriptSubscribers(BaseObservable *triggered, String &errorText);
  // The once-per-frame update: subscribers of every observable changed since the last one. False with the first
  // error's text in errorText.
  bool updateDeferred(String &errorText);
  // Logs a queue of subscriber calls with each function's place and the value it would get.
  void dumpSubscribersQueue(const std::vector<SubscriberCall> &queue) const;

  // Nesting of propagations and of deferred recalculation phases; a counter below 0 is a failed check and is reset.
  void onEnterTriggerRoot() { triggerNestDepth++; }
  void onExitTriggerRoot();
  void onEnterRecalc() { recalcNestDepth++; }
  void onExitRecalc();

  SQVM *vm;
  std::unordered_set<BaseObservable *> allObservables;
  OSSpinlock allObservablesLock;
  // Set whenever an observable is added or removed; walks of the graph clear it and restart when it comes back.
  bool graphChanged = false;
  // Observables whose subscribers are called at the end of the propagation, and deferred ones changed since the
  // last deferred update: both sorted by address, without duplicates.
  std::vector<BaseObservable *> notifyQueue;
  std::vector<BaseObservable *> deferredChanges;
  int32_t generation = 0;
  bool allObservablesImmutable = false;
  bool computedDeferredByDefault = true;
  bool watchedDeferredByDefault = true;
  int32_t triggerNestDepth = 0;
  int32_t recalcNestDepth = 0;
  int32_t subscriberCallsInRound = 0;
  std::vector<SubscriberCall> subscriberQueue;
  std::vector<SubscriberCall> subscriberBatch;
  int32_t maxSubscriberQueueLength = 0;
  bool subscriberValidation = false;
  bool validatingSubscriberCall = false;
  // Totals in microseconds, 64-bit so that a long session cannot overflow them.
  int64_t usecSubscribers = 0;
  int64_t usecTrigger = 0;
  int64_t usecUpdateDeferred = 0;
  // Slow deferred updates: the threshold, the count in a row, and per phase (dependencies, non-script watchers,
  // recalculation, subscribers) the sums and maxima; the report is written once, at exactly the 60th.
  int32_t slowUpdateThresholdUsec = 1500;
  int32_t slowUpdateCount = 0;
  int64_t slowPhaseSumUsec[4] = {};
  int32_t slowPhaseMaxUsec[4] = {};
  int32_t graphRebuilds = 0;
  bool slowReportDone = false;

private:
  char *name = nullptr;
};

// Logs message with the script call stack as "[frp:error] %s\n%s" ("[frp:error] %s (no stack)" without one); false.
bool logerr_graph_error(HSQUIRRELVM vm, const char *message);

// A copy of the process-wide list of graphs (capacity at least 2 when not empty).
std::vector<ObservablesGraph *> get_all_graphs();
} // namespace sqfrp
