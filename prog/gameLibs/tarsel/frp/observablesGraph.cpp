// The observables graph: the VM's registry slot, the process-wide list, registration of observables, the nesting
// counters, the instance maps and the staged shutdown.
#include <tarsel/frp/observablesGraph.h>

#include <tarsel/frp/computedValue.h>
#include <tarsel/frp/scriptValueObservable.h>

#include "frpInternal.h"

#include <sqStackChecker.h>
#include <sqstdaux.h>

#include <debug/kor_assert.h>
#include <debug/kor_fatal.h>
#include <debug/kor_log.h>
#include <osApiWrappers/kor_spinlock.h>
#include <perfMon/kor_time.h>

#include <algorithm>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace sqfrp
{
// The address of this constant is the registry key and its value is never read. The constructor
// and find_in_vm must both use this one object, or the lookup misses the stored graph.
const int observable_graph_key_dummy = 0;

namespace
{
// Graphs in the order left by swap-removal, so positions mean nothing. Access it only under
// all_graphs_lock.
std::vector<ObservablesGraph *> all_graphs;
OSSpinlock all_graphs_lock;

// Null and "" both give null, so a stored name is either null or a non-empty strdup copy that its
// owner must release with free.
char *copy_name(const char *name)
{
  return name && *name ? strdup(name) : nullptr;
}

} // namespace

// Only the low 16 bits of blocksPerChunk size the pool, and zero is raised to 1: 0x10040 gives 64
// blocks, 0x10000 gives 1.
ObservablesGraph::ObservablesGraph(SQVM *vm_, const char *name_, int blocksPerChunk)
    : computedPool(sizeof(ComputedValue), (blocksPerChunk & 0xffff) ? (blocksPerChunk & 0xffff) : 1), vm(vm_),
      name(copy_name(name_))
{
  SqStackChecker stackCheck(vm);
  const SQInteger top = sq_gettop(vm);
  sq_pushregistrytable(vm);
  sq_pushuserpointer(vm, (SQUserPointer)&observable_graph_key_dummy);
  const bool taken = SQ_SUCCEEDED(sq_rawget(vm, -2));
  // On a hit this drops the found value, and on a miss it changes nothing. Either way the registry
  // table is left on top, which the -3 index of the rawset below relies on.
  sq_settop(vm, top + 1);
  // The graph already in the slot stays there. This object then neither writes the registry nor
  // joins all_graphs.
  if (taken)
  {
    sq_settop(vm, top);
    KOR_FATAL("Only one FRP graph per VM is allowed");
    return;
  }
  sq_pushuserpointer(vm, (SQUserPointer)&observable_graph_key_dummy);
  sq_pushuserpointer(vm, this);
  KOR_ASSERTF(SQ_SUCCEEDED(sq_rawset(vm, -3)), "SQ_SUCCEEDED(sq_rawset(vm_, -3))");
  sq_settop(vm, top);

  all_graphs_lock.lock();
  all_graphs.push_back(this);
  all_graphs_lock.unlock();
}

ObservablesGraph::~ObservablesGraph()
{
  all_graphs_lock.lock();
  auto it = std::find(all_graphs.begin(), all_graphs.end(), this);
  // A graph whose constructor returned early was never listed, so not finding it is a normal case.
  // Otherwise the last entry fills the gap, which avoids shifting the rest.
  if (it != all_graphs.end())
  {
    *it = all_graphs.back();
    all_graphs.pop_back();
  }
  all_graphs_lock.unlock();
  stubObservableClasses.clear();
  subscriberBatch.clear();
  subscriberQueue.clear();
  free(name);
}

ObservablesGraph *ObservablesGraph::find_in_vm(SQVM *vm)
{
  SqStackChecker stackCheck(vm);
  const SQInteger top = sq_gettop(vm);
  sq_pushregistrytable(vm);
  sq_pushuserpointer(vm, (SQUserPointer)&observable_graph_key_dummy);
  SQUserPointer graph = nullptr;
  // On a miss graph stays null, which is how callers learn that this VM has no graph.
  if (SQ_SUCCEEDED(sq_rawget(vm, -2))) sq_getuserpointer(vm, -1, &graph);
  sq_settop(vm, top);
  return static_cast<ObservablesGraph *>(graph);
}

// For callers that cannot work without a graph; find_in_vm is the variant for those that can
// handle null.
ObservablesGraph *ObservablesGraph::get_from_vm(SQVM *vm)
{
  ObservablesGraph *graph = find_in_vm(vm);
  KOR_ASSERTF(graph, "SQ_SUCCEEDED(sq_rawget(vm, -2))");
  return graph;
}

void ObservablesGraph::setName(const char *name_)
{
  const char *now = name ? name : "";
  const char *next = name_ ? name_ : "";
  // Null and "" count as equal here, just as copy_name stores them. The early return also covers
  // being handed the current name pointer, which would otherwise be freed before it is copied.
  if (strcmp(now, next) == 0) return;
  free(name);
  name = copy_name(name_);
}

void ObservablesGraph::addObservable(BaseObservable *o)
{
  allObservablesLock.lock();
  allObservables.insert(o);
  allObservablesLock.unlock();
  // Loops that call out to code able to create or destroy observables clear this flag first and
  // test it afterwards, as shutdown and recalcAllComputedValues do.
  graphChanged = true;
  notifyGraphChanged();
}

// Takes the observable out of the set and both pending queues, so that no later update reaches it
// through a stale pointer. An unsorted notifyQueue may hold it several times, hence the full scan
// in that case.
void ObservablesGraph::removeObservable(BaseObservable *o)
{
  allObservablesLock.lock();
  allObservables.erase(o);
  allObservablesLock.unlock();
  graphChanged = true;
  notifyGraphChanged();
  o->setFlag(BaseObservable::IS_IN_NOTIFY_QUEUE, false);
  if (notifyQueueSorted)
    erase_sorted(notifyQueue, o);
  else
    notifyQueue.erase(std::remove(notifyQueue.begin(), notifyQueue.end(), o), notifyQueue.end());
  erase_sorted(deferredChanges, o);
}

// Orders by address, not by dependency, and drops duplicates: {B, A, B} becomes {A, B}. Code that
// appends to notifyQueue must clear notifyQueueSorted, or this returns without sorting.
void ObservablesGraph::sortNotifyQueue()
{
  if (notifyQueueSorted) return;
  std::sort(notifyQueue.begin(), notifyQueue.end());
  notifyQueue.erase(std::unique(notifyQueue.begin(), notifyQueue.end()), notifyQueue.end());
  notifyQueueSorted = true;
}

// Appends at the tail. In an empty list the conditional picks computedHead as the target, so c
// becomes both head and tail.
void ObservablesGraph::linkComputed(ComputedValue *c)
{
  c->listPrev = computedTail;
  c->listNext = nullptr;
  (computedTail ? computedTail->listNext : computedHead) = c;
  computedTail = c;
}

void ObservablesGraph::unlinkComputed(ComputedValue *c)
{
  (c->listPrev ? c->listPrev->listNext : computedHead) = c->listNext;
  (c->listNext ? c->listNext->listPrev : computedTail) = c->listPrev;
  // Cleared only after the neighbours, or head and tail, have taken over the links, since both
  // lines above read them.
  c->listPrev = c->listNext = nullptr;
  // A recalculation walking its order skips this entry from now on.
  if (c->orderIndex < recalcOrder.size() && recalcOrder[c->orderIndex] == c) recalcOrder[c->orderIndex] = nullptr;
  // notifyGraphChanged describes this Computed in its message, so it must not outlive the
  // unlinking.
  if (curRecalcComputed == c) curRecalcComputed = nullptr;
}

void ObservablesGraph::notifyGraphChanged()
{
  // A running recalculation is not disturbed, because it has swapped the order into recalcOrder.
  // The stale mark keeps endRecalcWalk from putting that order back as the cached one.
  sortedComputed.clear();
  recalcOrderStale = true;
  // The change itself is accepted at any time; only one made during a recalculation is reported as
  // an error.
  if (recalcNestDepth <= 0) return;
  String message;
  if (curRecalcComputed)
  {
    String desc;
    curRecalcComputed->fillInfo(desc);
    message.printf(0, "FRP graph %p changed during recalc of %s\nMove side-effects to subscriber", (void *)this,
                   desc.c_str());
  }
  else
    message.printf(0, "FRP graph %p changed during graph computation\nMove side-effects to subscriber", (void *)this);
  logerr_graph_error(vm, message.c_str());
}

void ObservablesGraph::freeComputedBlock(void *block)
{
  KOR_ASSERTF(computedPool.freeOneBlock(block),
              "reinterpret_cast<ComputedValue *>(ptr)->graph->computedPool.freeOneBlock(ptr)");
}

ScriptValueObservable *ObservablesGraph::allocScriptValueObservable()
{
  return new ScriptValueObservable(this);
}

void ObservablesGraph::shutdown(bool isClosingVm)
{
  const int start = get_time_msec();
  logdbg("@#@ [FRP] graph shutdown (is_closing_vm = %d): %d observables total", isClosingVm ? 1 : 0,
         int(allObservables.size()));
  stubObservableClasses.clear();
  // Script objects handed over by the observables stay referenced here, so the references are
  // dropped only outside the loop over allObservables.
  std::vector<Sqrat::Object> released;
  int cleared = 0, restarts = 0;
  for (;;)
  {
    graphChanged = false;
    bool restarted = false;
    for (BaseObservable *o : allObservables)
    {
      // graphChanged is tested right after each call, before the iterator advances, because a
      // changed set may have invalidated it.
      o->onGraphShutdown(isClosingVm, released);
      if (!graphChanged) continue;
      // An observable came or went: the walk is no longer valid.
      logdbg("[FRP] shutdown cp#1: restart, cleared %d objects", int(released.size()));
      cleared += int(released.size());
      released.clear();
      sq_collectgarbage(vm);
      restarts++;
      restarted = true;
      break;
    }
    if (!restarted) break;
  }
  cleared += int(released.size());
  released.clear();
  logdbg("[FRP] shutdown cp#2 allObservables.size() = %d, %d script objects cleared, %d restarts performed",
         int(allObservables.size()), cleared, restarts);
  // A collection can destroy observables, and that may make further objects unreachable. Rounds go
  // on until one leaves the set unchanged, so there is at least one.
  for (int round = 0;; round++)
  {
    logdbg("[FRP] collecting garbage, iter = %d, allObservables.size() = %d", round, int(allObservables.size()));
    graphChanged = false;
    sq_collectgarbage(vm);
    if (!graphChanged) break;
  }
  logdbg("[FRP] shutdown finished in %d ms, allObservables.size() = %d, %d script objects cleared total",
         get_time_msec() - start, int(allObservables.size()), cleared);
  checkGcUnreachable();
}

void ObservablesGraph::registerStubObservableClass(const Sqrat::Object &cls)
{
  for (const Sqrat::Object &c : stubObservableClasses)
    if (sq_direct_is_equal(vm, &c.GetObject(), &cls.GetObject())) return;
  stubObservableClasses.push_back(cls);
}

// Compares the instance's own class only: an instance of a class derived from a registered stub
// does not match.
bool ObservablesGraph::isStubObservableInstance(const HSQOBJECT &obj) const
{
  if (stubObservableClasses.empty() || obj._type != OT_INSTANCE) return false;
  const SQInteger top = sq_gettop(vm);
  sq_pushobj(vm, obj);
  HSQOBJECT cls{};
  bool found = false;
  if (SQ_SUCCEEDED(sq_getclass(vm, -1)) && SQ_SUCCEEDED(sq_getstackobj(vm, -1, &cls)))
    for (const Sqrat::Object &c : stubObservableClasses)
      if (c.GetObject()._type == OT_CLASS && c.GetObject()._unVal.pClass == cls._unVal.pClass) found = true;
  sq_settop(vm, top);
  return found;
}

void ObservablesGraph::fetchInstanceMaps()
{
  // The maps are cached all together or not at all. While one of the classes is still unbound,
  // each call tries again.
  if (instanceMapsFetched) return;
  auto *base = Sqrat::ClassType<BaseObservable>::findClassData(vm);
  auto *watched = Sqrat::ClassType<ScriptValueObservable>::findClassData(vm);
  auto *computed = Sqrat::ClassType<ComputedValue>::findClassData(vm);
  // Without the bound classes (native-only use) there are no instances to find.
  if (!base || !watched || !computed) return;
  instanceMaps[0] = base->instances;
  instanceMaps[1] = watched->instances;
  instanceMaps[2] = computed->instances;
  instanceMapsFetched = true;
}

// kind indexes instanceMaps: 0 for BaseObservable, 1 for ScriptValueObservable, 2 for
// ComputedValue. The result is a bare HSQOBJECT without an added reference, and an empty one when
// there is no map or entry.
HSQOBJECT ObservablesGraph::findInstance(int kind, const void *p)
{
  fetchInstanceMaps();
  HSQOBJECT none{};
  if (!instanceMaps[kind]) return none;
  auto it = instanceMaps[kind]->find(p);
  return it == instanceMaps[kind]->end() ? none : it->second;
}

void ObservablesGraph::detachInstances(BaseObservable *p)
{
  fetchInstanceMaps();
  if (!instanceMaps[0]) return;
  auto it = instanceMaps[0]->find(p);
  if (it == instanceMaps[0]->end()) return;
  // The entry's instance lives as long as the entry: clear the native pointer it carries.
  if (SQInstance *inst = it->second._type == OT_INSTANCE ? it->second._unVal.pInstance : nullptr)
    if (auto *ipm = static_cast<Sqrat::InstancePtrAndMap *>(inst->_userpointer)) ipm->ptr = nullptr;
  instanceMaps[0]->erase(it);
}

// The call count covers the outermost trigger with everything nested in it, so it restarts only
// when the depth is back at zero.
void ObservablesGraph::onExitTriggerRoot()
{
  triggerNestDepth--;
  KOR_ASSERTF(triggerNestDepth >= 0, "triggerNestDepth = %d", triggerNestDepth);
  if (triggerNestDepth < 0) triggerNestDepth = 0;
  if (triggerNestDepth == 0) subscriberCallsInRound = 0;
}

void ObservablesGraph::onExitRecalc()
{
  recalcNestDepth--;
  KOR_ASSERTF(recalcNestDepth >= 0, "recalcNestDepth = %d", recalcNestDepth);
  // notifyGraphChanged takes a depth above zero as a running recalculation, so an unbalanced exit
  // must not leave it negative.
  if (recalcNestDepth < 0) recalcNestDepth = 0;
}

// The result is always false, so a failing caller can return it directly.
bool logerr_graph_error(HSQUIRRELVM vm, const char *message)
{
  const SQInteger top = sq_gettop(vm);
  const SQChar *stack = nullptr;
  if (SQ_FAILED(sqstd_formatcallstackstring(vm)) || SQ_FAILED(sq_getstring(vm, -1, &stack)) || !stack)
    logerr("[frp:error] %s (no stack)", message);
  else
    logerr("[frp:error] %s\n%s", message, stack);
  // Popped only after logging, because stack points into the string held on the VM stack.
  sq_settop(vm, top);
  return false;
}

std::vector<ObservablesGraph *> get_all_graphs()
{
  std::vector<ObservablesGraph *> copy;
  all_graphs_lock.lock();
  if (!all_graphs.empty())
  {
    // An empty list allocates nothing, while a single graph still reserves room for two.
    copy.reserve(std::max<size_t>(all_graphs.size(), 2));
    copy.assign(all_graphs.begin(), all_graphs.end());
  }
  all_graphs_lock.unlock();
  return copy;
}
} // namespace sqfrp
