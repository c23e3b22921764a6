// The per-VM observables graph: one per script VM, found from the VM through its registry, listed process-wide.
#pragma once

#include <tarsel/frp/baseObservable.h>

#include <squirrel.h>

#include <fixedBlockAllocator.h>
#include <osApiWrappers/kor_spinlock.h>

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

namespace sqfrp
{
// Only its address matters: the registry key of a VM's graph.
extern const int observable_graph_key_dummy;

// Counts of one walk over the observables (gather_graph_stats).
struct GraphStats
{
  int watchedTotal = 0, watchedUnused = 0, watchedUnsubscribed = 0;
  int computedTotal = 0, computedUnused = 0, computedUnsubscribed = 0;
};

class ObservablesGraph
{
public:
  // Registers the graph in vm's registry and in the process-wide list; a second graph for one VM is fatal.
  // blocksPerChunk: the first chunk of the Computed pool (its low 16 bits, 0 taken as 1).
  ObservablesGraph(SQVM *vm, const char *name, int blocksPerChunk);
  // Unregisters the graph from the process-wide list; every observable must be gone.
  ~ObservablesGraph();
  ObservablesGraph(const ObservablesGraph &) = delete;
  ObservablesGraph &operator=(const ObservablesGraph &) = delete;

  // The graph of vm, or null (a failed check) when it has none; the stack is left as it was.
  static ObservablesGraph *get_from_vm(SQVM *vm);
  // The graph of vm, or null without a report (module functions then raise "Internal error, no graph").
  static ObservablesGraph *find_in_vm(SQVM *vm);

  // Replaces the name with a copy when the text differs; null and empty both mean no name.
  void setName(const char *name);
  const char *getName() const { return name; }

  // Called by the observable constructors and the BaseObservable destructor: the set of all observables, the
  // Computed list, the graph-changed mark and the cached order; removal also drops the observable from both queues.
  void addObservable(BaseObservable *o);
  void removeObservable(BaseObservable *o);
  // The Computed list in creation order; called by the Computed constructor and destructor.
  void linkComputed(ComputedValue *c);
  void unlinkComputed(ComputedValue *c);
  // Invalidates the cached dependency order; during a deferred recalculation also a graph error.
  void notifyGraphChanged();

  // A Computed constructed in a block of the pool; ComputedValue::destroy gives the block back.
  template <class... A> ComputedValue *allocComputed(A &&...args);
  void freeComputedBlock(void *block);
  // A Watched without a value from the general heap (destroyed with delete).
  class ScriptValueObservable *allocScriptValueObservable();

  // Staged release of every script reference the observables hold, then garbage rounds (see the log lines).
  void shutdown(bool isClosingVm);

  // Flushes the notify queue (after the triggered observable's own subscribers) into subscriber calls and makes
  // them in batches; a nested call only queues. False with the error in errorText (replacing its text). When calls
  // were made and endUsec is given, it receives the clock reading taken at their end.
  bool callScriptSubscribers(BaseObservable *triggered, String &errorText, int64_t *endUsec = nullptr);
  // The once-per-frame update: recalculates what changed since the last one and calls the subscribers. False with
  // the first error's text in errorText.
  bool updateDeferred(String &errorText);
  // Marks every Computed dirty and recalculates each through a trigger of its first source.
  void recalcAllComputedValues();

  // Diagnostics: unreachable observables after a collection (false when one was found), old generations, counts.
  bool checkGcUnreachable();
  void checkLeaks();
  GraphStats gatherGraphStats() const;
  // Logs a queue of subscriber calls with each function's place and the value it would get.
  void dumpSubscribersQueue(const std::vector<SubscriberCall> &queue) const;

  // Stub observable classes: their instances count as found sources of a Computed without being observables.
  void registerStubObservableClass(const Sqrat::Object &cls);
  bool isStubObservableInstance(const HSQOBJECT &obj) const;

  // Nesting of propagations and of deferred recalculation phases; a counter below 0 is a failed check and is reset.
  void onEnterTriggerRoot() { triggerNestDepth++; }
  void onExitTriggerRoot();
  void onEnterRecalc() { recalcNestDepth++; }
  void onExitRecalc();

  // The script instance bound to p through class kind (0 BaseObservable, 1 Watched, 2 Computed), or a null handle.
  HSQOBJECT findInstance(int kind, const void *p);
  // Invalidates reference instances of p (their later use raises a script error).
  void detachInstances(BaseObservable *p);

  // Intrusive list of all Computed values in creation order.
  ComputedValue *computedHead = nullptr;
  ComputedValue *computedTail = nullptr;
  FixedBlockAllocator computedPool;
  SQVM *vm;
  std::unordered_set<BaseObservable *> allObservables;
  OSSpinlock allObservablesLock;
  // Set whenever an observable is added or removed; walks of the graph clear it and restart when it comes back.
  bool graphChanged = false;
  // Observables whose subscribers are called at the end of the propagation, and deferred ones changed since the
  // last deferred update: both sorted by address, without duplicates.
  std::vector<BaseObservable *> notifyQueue;
  // Appended during a recalculation and sorted (duplicates dropped) before the queue is next read.
  bool notifyQueueSorted = true;
  void queueForNotify(BaseObservable *o)
  {
    notifyQueueSorted = notifyQueueSorted && (notifyQueue.empty() || notifyQueue.back() < o);
    notifyQueue.push_back(o);
  }
  void sortNotifyQueue();
  std::vector<BaseObservable *> deferredChanges;
  // Totals in microseconds, 64-bit so that a long session cannot overflow them.
  int64_t usecUsedComputed = 0;
  int64_t usecUnusedComputed = 0;
  int64_t usecSubscribers = 0;
  int64_t usecTrigger = 0;
  int64_t usecUpdateDeferred = 0;
  int32_t recalcCount = 0;
  ComputedValue *curRecalcComputed = nullptr;
  int32_t slowUpdateThresholdUsec = 1500;
  int32_t generation = 0;
  bool nestedObservableDebug = false;
  bool allObservablesImmutable = false;
  bool computedDeferredByDefault = true;
  bool watchedDeferredByDefault = true;
  bool recursiveSources = false;
  bool recalcRequested = false;
  bool slowReportDone = false;
  bool validatingSubscriberCall = false;
  bool subscriberValidation = false;
  // The cached dependency order; during a recalculation it is walked from recalcOrder, where entries destroyed
  // meanwhile are blanked.
  std::vector<ComputedValue *> sortedComputed;
  std::vector<ComputedValue *> recalcOrder;
  bool recalcOrderStale = false;
  std::vector<SubscriberCall> subscriberQueue;
  std::vector<SubscriberCall> subscriberBatch;
  int32_t maxSubscriberQueueLength = 0;
  int32_t subscriberCallsInRound = 0;
  int32_t triggerNestDepth = 0;
  int32_t recalcNestDepth = 0;
  // Slow deferred updates: the count in a row, per phase (dependencies, non-script watchers, recalculation,
  // subscribers) the sums and maxima, and the rebuilds; the report is written once, at exactly the 60th.
  static constexpr int UPDATE_PHASES = 4;
  int32_t slowUpdateCount = 0;
  int64_t slowPhaseSumUsec[UPDATE_PHASES] = {};
  int32_t slowPhaseMaxUsec[UPDATE_PHASES] = {};
  int32_t graphRebuilds = 0;
  std::vector<Sqrat::Object> stubObservableClasses;

private:
  char *name = nullptr;
  // The instance maps of the three bound classes in this VM, fetched when first needed.
  std::shared_ptr<Sqrat::InstancesMap> instanceMaps[3];
  bool instanceMapsFetched = false;
  void fetchInstanceMaps();
  bool rebuildOrder(String &errorText);
  // The marking rule of the deferred update; false (with the text) for an entry already marked.
  bool markForRecalc(ComputedValue *c, String &errorText);

  // The steps of updateDeferred, in their order. Each returns false with the first error's text kept in errorText.
  // The notify queue takes the deferred changes over, with what an interrupted propagation left in it.
  bool takeOverDeferredChanges(String &errorText);
  // The marking rule over every Computed; the dependency order is rebuilt first when there is none.
  bool markDirtyComputed(String &errorText);
  // Flags each queued observable as in the queue (marking a dirty Computed) and calls its watchers that are not
  // Computed values.
  bool notifyNativeWatchers(String &errorText);
  // Marks the Computed watchers of every marked entry of the order, then the Computed sources of every marked one.
  void spreadRecalcMarks();
  // Recalculates the marked entries of the order in rounds, at most MAX_RECALC_ITERATIONS, with recalcNestDepth at
  // 1 throughout; the cleared order is kept for the next update unless the graph changed meanwhile.
  bool recalcMarkedComputed(String &errorText);
  // One round: begins every marked entry of recalcOrder, then ends each in order (recalculating it).
  bool recalcRound(String &errorText);
  // Clears the marks and indices of recalcOrder's entries and moves it back into the cached order, or drops it.
  void endRecalcWalk();
  // Counts a slow update in a row (its phase times summed and maximised; the report at the 60th), or restarts the
  // count and the sums after one that was not slow.
  void noteUpdateDuration(int64_t totalUsec, const int64_t (&phaseUsec)[UPDATE_PHASES]);
  // Logs the slow-update report: rebuilds, each phase's maximum and average, the Computed values recalculated.
  void logSlowUpdateReport(int64_t totalUsec) const;
};

// Logs message with the script call stack as "[frp:error] %s\n%s" ("[frp:error] %s (no stack)" without one); false.
bool logerr_graph_error(HSQUIRRELVM vm, const char *message);

// A copy of the process-wide list of graphs (capacity at least 2 when not empty).
std::vector<ObservablesGraph *> get_all_graphs();
} // namespace sqfrp

#include <tarsel/frp/computedValue.h>

namespace sqfrp
{
template <class... A> ComputedValue *ObservablesGraph::allocComputed(A &&...args)
{
  void *block = computedPool.allocateOneBlock();
  if (!block) return nullptr;
  return new (block) ComputedValue(std::forward<A>(args)...);
}
} // namespace sqfrp
