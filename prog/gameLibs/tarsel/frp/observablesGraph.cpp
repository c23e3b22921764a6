// The observables graph's registration: the VM's registry slot, the process-wide list and the nesting counters.
#include <tarsel/frp/observablesGraph.h>

#include <tarsel/frp/baseObservable.h>

#include <sqStackChecker.h>
#include <sqstdaux.h>

#include <debug/kor_assert.h>
#include <debug/kor_fatal.h>
#include <debug/kor_log.h>
#include <osApiWrappers/kor_spinlock.h>

#include <algorithm>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace sqfrp
{
const int observable_graph_key_dummy = 0;

namespace
{
std::vector<ObservablesGraph *> all_graphs;
OSSpinlock all_graphs_lock;

char *copy_name(const char *name)
{
  return name && *name ? strdup(name) : nullptr;
}

void erase_sorted(std::vector<BaseObservable *> &v, BaseObservable *o)
{
  auto it = std::lower_bound(v.begin(), v.end(), o);
  if (it != v.end() && *it == o) v.erase(it);
}
} // namespace

ObservablesGraph::ObservablesGraph(SQVM *vm_, const char *name_, int) : vm(vm_), name(copy_name(name_))
{
  SqStackChecker stackCheck(vm);
  const SQInteger top = sq_gettop(vm);
  sq_pushregistrytable(vm);
  sq_pushuserpointer(vm, (SQUserPointer)&observable_graph_key_dummy);
  const bool taken = SQ_SUCCEEDED(sq_rawget(vm, -2));
  sq_settop(vm, top + 1);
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
  if (it != all_graphs.end())
  {
    *it = all_graphs.back();
    all_graphs.pop_back();
  }
  all_graphs_lock.unlock();
  free(name);
}

ObservablesGraph *ObservablesGraph::get_from_vm(SQVM *vm)
{
  SqStackChecker stackCheck(vm);
  const SQInteger top = sq_gettop(vm);
  sq_pushregistrytable(vm);
  sq_pushuserpointer(vm, (SQUserPointer)&observable_graph_key_dummy);
  SQUserPointer graph = nullptr;
  const bool found = SQ_SUCCEEDED(sq_rawget(vm, -2));
  KOR_ASSERTF(found, "SQ_SUCCEEDED(sq_rawget(vm, -2))");
  if (found) sq_getuserpointer(vm, -1, &graph);
  sq_settop(vm, top);
  return static_cast<ObservablesGraph *>(graph);
}

void ObservablesGraph::setName(const char *name_)
{
  const char *now = name ? name : "";
  const char *next = name_ ? name_ : "";
  if (strcmp(now, next) == 0) return;
  free(name);
  name = copy_name(name_);
}

void ObservablesGraph::addObservable(BaseObservable *o)
{
  allObservablesLock.lock();
  allObservables.insert(o);
  allObservablesLock.unlock();
  graphChanged = true;
  notifyGraphChanged();
}

void ObservablesGraph::removeObservable(BaseObservable *o)
{
  allObservablesLock.lock();
  allObservables.erase(o);
  allObservablesLock.unlock();
  graphChanged = true;
  notifyGraphChanged();
  o->setFlag(BaseObservable::IS_IN_NOTIFY_QUEUE, false);
  erase_sorted(notifyQueue, o);
  erase_sorted(deferredChanges, o);
}

void ObservablesGraph::notifyGraphChanged()
{
  if (recalcNestDepth <= 0) return;
  char message[160];
  snprintf(message, sizeof message, "FRP graph %p changed during graph computation\nMove side-effects to subscriber",
           (void *)this);
  logerr_graph_error(vm, message);
}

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
  if (recalcNestDepth < 0) recalcNestDepth = 0;
}

bool logerr_graph_error(HSQUIRRELVM vm, const char *message)
{
  const SQInteger top = sq_gettop(vm);
  const SQChar *stack = nullptr;
  if (SQ_FAILED(sqstd_formatcallstackstring(vm)) || SQ_FAILED(sq_getstring(vm, -1, &stack)) || !stack)
    logerr("[frp:error] %s (no stack)", message);
  else
    logerr("[frp:error] %s\n%s", message, stack);
  sq_settop(vm, top);
  return false;
}

std::vector<ObservablesGraph *> get_all_graphs()
{
  std::vector<ObservablesGraph *> copy;
  all_graphs_lock.lock();
  if (!all_graphs.empty())
  {
    copy.reserve(std::max<size_t>(all_graphs.size(), 2));
    copy.assign(all_graphs.begin(), all_graphs.end());
  }
  all_graphs_lock.unlock();
  return copy;
}
} // namespace sqfrp
