// Computed values: their sources from the function's free variables, recalculation with its side-effect reports,
// their side of the trigger protocol, the used state and the lazy recalculation on reads.
#include <tarsel/frp/observablesGraph.h>

#include "frpInternal.h"

#include <sqStackChecker.h>

#include <debug/kor_assert.h>
#include <debug/kor_kernelHooks.h>
#include <debug/kor_log.h>
#include <perfMon/kor_time.h>

namespace sqfrp
{
namespace
{
// Finds the observables that a script function captures, calls the function for a new value and
// passes changes on to the watchers. A changed source calls onSourceObservableChanged(), which
// sets NEED_RECALC. Within a trigger, onTriggerBegin() and onTriggerEnd() bracket the work, and
// the latter either recalculates or leaves the mark for later and sets MAYBE_RECALC on the
// computed watchers. A read through onValueRequested() recalculates a value with either mark.
// Nested recalculations share graph->curRecalcComputed, which tells the reports whose function is
// running.
constexpr int64_t SLOW_COMPUTED_USEC = 5000;

String describe(const BaseObservable *o)
{
  String text;
  if (o) o->fillInfo(text);
  return text;
}
} // namespace

// The base class is initialised before the members, so func_ is still whole when its VM is read.
// The sources are stored here but not subscribed to. That waits for setupComputed(), once the
// first value is known.
ComputedValue::ComputedValue(ObservablesGraph *graph_, Sqrat::Function func_, std::vector<ComputedSource> &&sources_,
                             bool passesPreviousValue)
    : ScriptValueObservable(graph_, Sqrat::Object(HSQOBJECT{}, func_.GetVM()), true), func(std::move(func_)),
      sources(std::move(sources_))
{
  setFlag(IS_STATE_VALID, true);
  setFlag(PASSES_PREVIOUS_VALUE, passesPreviousValue);
  graph->linkComputed(this);
  // Described by its function's place; the call stack only when the function tells none.
  SQFunctionInfo info{};
  if (SQ_SUCCEEDED(sq_ext_getfuncinfo(func.GetFunc(), &info)))
  {
    initInfo->setFunc(info.name);
    initInfo->setFile(info.source);
    initInfo->line = int(info.line);
  }
  else
    initInfo->init(func.GetVM());
}

ComputedValue::~ComputedValue()
{
  graph->unlinkComputed(this);
  // Sources destroyed earlier have already been erased by onObservableRelease(), so the pointers
  // left here can still be called.
  for (const ComputedSource &s : sources) s.observable->unsubscribeWatcher(this);
  sources.clear();
  implicitSources.clear();
  func.Release();
}

void ComputedValue::destroy(ComputedValue *c)
{
  // The graph is read before the destructor runs, as the object may not be touched after it. The
  // destructor is called by hand because the memory belongs to a block of the graph.
  ObservablesGraph *g = c->graph;
  c->~ComputedValue();
  g->freeComputedBlock(c);
}

Sqrat::Object ComputedValue::getValueForNotify() const
{
  KOR_ASSERTF(!hasFlag(NEED_RECALC), "!needRecalc");
  KOR_ASSERTF(!hasFlag(MAYBE_RECALC), "!maybeRecalc");
  return value;
}

void ComputedValue::onGraphShutdown(bool isClosingVm, std::vector<Sqrat::Object> &released)
{
  // The own instance stays referenced until the caller drops released, after its walk.
  Sqrat::Object self(getCurScriptInstance(), graph->vm);
  if (isClosingVm)
  {
    // From here on onObservableRelease() stays silent: when the VM closes, sources may go before
    // the values computed from them.
    setFlag(GRAPH_SHUT_DOWN, true);
    // The caller's list takes its reference before func lets go, so the closure is not destroyed
    // in the middle of the shutdown walk.
    released.emplace_back(func.GetFunc(), graph->vm);
    func.Release();
  }
  ScriptValueObservable::onGraphShutdown(isClosingVm, released);
  released.push_back(std::move(self));
}

HSQOBJECT ComputedValue::getCurScriptInstance() const
{
  // The owning instance is the entry of the Computed map for as long as this object lives.
  if (ownInstance._type != OT_NULL) return ownInstance;
  // The Watched and base parts start at the same address: one key for all three maps.
  const void *self = static_cast<const BaseObservable *>(this);
  // The lookup starts at kind 2 and ends at kind 0, the map that the base class searches. A null
  // object comes back when none of them has an entry.
  for (int kind = 2; kind >= 0; kind--)
  {
    HSQOBJECT h = graph->findInstance(kind, self);
    if (h._type != OT_NULL) return h;
  }
  return HSQOBJECT{};
}

Sqrat::Object ComputedValue::dbgGetWatcherScriptInstance()
{
  return Sqrat::Object(getCurScriptInstance(), graph->vm);
}

// Walks the function's free variables and literals and lists each observable once, under the name
// it was first met by. Take f capturing a and a hoisted g, where g captures a and b: the list
// becomes a, b. The result tells whether this call found a source, so a function visited before
// gives false.
bool ComputedValue::collect_sources_from_free_vars(ObservablesGraph *graph, HSQUIRRELVM vm, const HSQOBJECT &function,
                                                   std::vector<ComputedSource> &sources,
                                                   std::vector<const void *> &visited)
{
  SqStackChecker stackCheck(vm);
  // The closure's address identifies it. visited stays sorted for the binary search, and marking
  // the closure before its captures are examined ends the recursion when functions capture each
  // other.
  const void *id = function._unVal.pRefCounted;
  auto at = std::lower_bound(visited.begin(), visited.end(), id);
  if (at != visited.end() && *at == id) return false;
  visited.insert(at, id);

  // This can become true while sources stays empty: an instance of a registered stub class counts
  // as a source but has nothing to subscribe to.
  bool found = false;
  // The value on top of the stack, captured as name.
  auto consider = [&](const char *name)
  {
    HSQOBJECT v{};
    sq_getstackobj(vm, -1, &v);
    if (v._type == OT_CLOSURE)
    {
      SQInteger nliterals = 0;
      SQBool hoisted = SQFalse;
      // A nested function is entered if it is hoisted or if the graph follows sources recursively.
      // Otherwise its captures do not count as sources.
      sq_getclosureliterals(vm, -1, &nliterals, &hoisted);
      if ((graph->recursiveSources || hoisted) && collect_sources_from_free_vars(graph, vm, v, sources, visited))
        found = true;
      return;
    }
    if (v._type != OT_INSTANCE) return;
    if (Sqrat::ClassType<BaseObservable>::IsObjectOfClass(&v))
    {
      BaseObservable *o = Sqrat::ClassType<BaseObservable>::GetInstance(vm, -1, true);
      if (!o) return;
      for (const ComputedSource &s : sources)
        if (s.observable == o)
        {
          found = true;
          return;
        }
      sources.push_back(ComputedSource{String(name), o});
      found = true;
    }
    else if (graph->isStubObservableInstance(v))
      found = true;
  };

  sq_pushobj(vm, function);
  SQInteger nparams = 0, nfreevars = 0;
  const bool infoOk = SQ_SUCCEEDED(sq_getclosureinfo(vm, -1, &nparams, &nfreevars));
  KOR_ASSERTF(infoOk, "SQ_SUCCEEDED(sq_getclosureinfo(vm, -1, &nparams, &nfreevars))");
  for (SQInteger i = 0; infoOk && i < nfreevars; i++)
  {
    const char *name = sq_getfreevariable(vm, -1, SQUnsignedInteger(i));
    // Without a name no value was pushed, so this path must skip the sq_poptop() below.
    if (!name)
    {
      KOR_ASSERTF(false, "varName");
      continue;
    }
    consider(name);
    sq_poptop(vm);
  }
  if (function._type != OT_CLOSURE)
    KOR_ASSERTF(false, "func_obj._type == OT_CLOSURE");
  else
  {
    SQInteger nliterals = 0;
    SQBool hoisted = SQFalse;
    sq_getclosureliterals(vm, -1, &nliterals, &hoisted);
    for (SQInteger i = 0; i < nliterals; i++)
    {
      if (SQ_FAILED(sq_getclosureliteral(vm, -1, SQUnsignedInteger(i)))) continue;
      consider("#constant");
      sq_poptop(vm);
    }
  }
  sq_poptop(vm);
  return found;
}

void ComputedValue::setupComputed(const Sqrat::Object &initialValue)
{
  value = initialValue;
  // The flag sits in this reference, not in the container. That is how watched_mutate() can hand
  // out a mutable reference to the same container.
  value.GetObject()._flags |= SQOBJ_FLAG_IMMUTABLE;
  for (const ComputedSource &s : sources)
  {
    // Subscribing also passes this object's immediacy to the source. It happens after the first
    // calculation, so a Computed whose function failed gets no notifications.
    s.observable->subscribeWatcher(this);
    s.observable->setName(s.varName.c_str());
  }
}

ComputedValue *ComputedValue::addImplicitSource(ComputedValue *other)
{
  // The list must stay sorted because recalculate() and onSourceObservableChanged() look it up by
  // binary search. Adding the same one twice changes nothing.
  insert_sorted(implicitSources, other);
  return this;
}

// A Computed is used while it has a script subscriber, a watcher that is not a Computed, or a used
// Computed watching it. Let C read B and B read A, all computed. Subscribing to C marks C, B and
// A. Dropping that subscriber clears C, then B because its one watcher is now unused, then A.
void ComputedValue::updateUsed(bool used)
{
  // A work list in place of recursion: the used state spreads up long chains of sources.
  std::vector<std::pair<ComputedValue *, bool>> work{{this, used}};
  while (!work.empty())
  {
    auto [c, u] = work.back();
    work.pop_back();
    bool result = true;
    if (u)
    {
      if (c->hasFlag(USED)) continue;
    }
    else
    {
      result = !c->scriptSubscribers.empty();
      for (size_t i = 0; !result && i < c->watchers.size(); i++)
        if (IStateWatcher *w = c->watchers[i])
        {
          ComputedValue *wc = w->getComputed();
          result = !wc || wc->hasFlag(USED);
        }
      // An unchanged state ends the spread, since the sources were settled when this state was
      // set.
      if (result == c->hasFlag(USED)) continue;
    }
    c->setFlag(USED, result);
    for (auto it = c->sources.rbegin(); it != c->sources.rend(); ++it)
      if (it->observable->hasFlag(IS_COMPUTED)) work.emplace_back(static_cast<ComputedValue *>(it->observable), result);
  }
}

// Returns true when the value changed. A failed call and an equal result both give false, and ok
// is set to false for the failure alone, so the caller must initialise it.
bool ComputedValue::recalculate(bool &ok)
{
  ComputedValue *previous = graph->curRecalcComputed;
  graph->curRecalcComputed = this;
  // While the function runs, onSourceObservableChanged() finds this flag and returns at once.
  setFlag(NEED_RECALC, true);
  if (previous && graph->recalcNestDepth > 0)
  {
    String message;
    message.printf(0, "Computed %s recalculating during recalc of %s\nMove side-effects to subscriber",
                   describe(this).c_str(), describe(previous).c_str());
    // A pair declared through _noComputeErrorFor is expected to do this, so it gets a warning in
    // place of an error.
    if (std::binary_search(previous->implicitSources.begin(), previous->implicitSources.end(), this))
      logwarn("%s", message.c_str());
    else
      logerr_graph_error(graph->vm, message.c_str());
  }
  const int64_t start = now_usec();
  Sqrat::Object result;
  bool called = false;
  if (KOR_VERIFY(func.GetVM()))
    called = hasFlag(PASSES_PREVIOUS_VALUE) ? func.Evaluate(result, value) : func.Evaluate(result);
  // Putting back the previous pointer, not null, lets an outer recalculation go on being named in
  // reports after an inner one ends.
  graph->curRecalcComputed = previous;
  // The marks are cleared for a failed call too, so a broken function is not run again on each
  // read but waits for the next invalidation.
  setFlag(NEED_RECALC, false);
  setFlag(MAYBE_RECALC, false);
  setFlag(RECALCULATED_IN_PASS, true);
  const int64_t usec = now_usec() - start;
  // Capped at INT32_MAX so that a very long run cannot wrap to a negative time.
  lastRecalcUsec = int32_t(std::min<int64_t>(usec, INT32_MAX));
  (hasFlag(USED) ? graph->usecUsedComputed : graph->usecUnusedComputed) += usec;
  graph->recalcCount++;
  // The limit itself is not reported: 5000 microseconds pass silently and 5001 are logged.
  if (usec > SLOW_COMPUTED_USEC && kgs_app_active)
    logwarn("slow Computed (%dus): %s", int(usec), describe(this).c_str());
  if (!called)
  {
    ok = false;
    return false;
  }
  timeChangeReq = get_time_msec();
  // An equal result keeps the old value object and timeChanged, and the watchers are not
  // invalidated. The request time has already moved on.
  if (sq_fast_equal_by_value_deep(&value.GetObject(), &result.GetObject(), 1)) return false;
  reportNestedObservables(graph->vm, result);
  value = std::move(result);
  value.GetObject()._flags |= SQOBJ_FLAG_IMMUTABLE;
  timeChanged = timeChangeReq;
  return true;
}

bool ComputedValue::onTriggerBegin()
{
  // A repeated begin must not add a second reference, because onTriggerEnd() gives back one.
  if (!holdsInstance)
  {
    triggerHold = getCurScriptInstance();
    if (triggerHold._type != OT_NULL)
    {
      // A plain count, not the VM's table of native references: this runs for every recalculated Computed.
      __AddRef(triggerHold._type, triggerHold._unVal);
      holdsInstance = true;
    }
  }
  if (!hasFlag(IS_IN_TRIGGER))
  {
    setFlag(IS_IN_TRIGGER, true);
    // Until onTriggerEnd() sets this again, a changed source just marks this value and asks for no
    // further pass.
    setFlag(TRIGGER_DONE, false);
    return true;
  }
  String message;
  message.printf(0, "Computed: already in trigger - probably side effect in Computed\n%s", describe(this).c_str());
  return logerr_graph_error(graph->vm, message.c_str());
}

// The mark goes one level down. Computed values further on get it when the marked ones come to
// their own onTriggerEnd().
void ComputedValue::setMaybeRecalcOnWatchers()
{
  for (IStateWatcher *w : watchers)
    if (ComputedValue *c = w ? w->getComputed() : nullptr) c->setFlag(MAYBE_RECALC, true);
}

// Recalculates in a deferred pass, or when the value is both immediate and used. Otherwise a
// needed recalculation stays pending: an unused Computed with NEED_RECALC keeps that flag, its
// function is not called, and its computed watchers get MAYBE_RECALC so that a later read of them
// still leads to a recalculation.
bool ComputedValue::onTriggerEnd(bool inDeferredPass)
{
  bool ok = true;
  const bool maybe = hasFlag(MAYBE_RECALC);
  if (hasFlag(NEED_RECALC) || (maybe && (hasFlag(IS_IN_NOTIFY_QUEUE) || inDeferredPass)))
  {
    if (inDeferredPass || (hasFlag(NEED_IMMEDIATE) && hasFlag(USED)))
    {
      // After a change the watchers are invalidated and this value is queued for notification.
      // Without one, the MAYBE_RECALC marks that the watchers carry are taken back.
      if (recalculate(ok))
      {
        ok = invalidateWatchers();
        graph->queueForNotify(this);
        setFlag(IS_IN_NOTIFY_QUEUE, true);
      }
      else
        for (IStateWatcher *w : watchers)
          if (ComputedValue *c = w ? w->getComputed() : nullptr) c->removeMaybeRecalc();
    }
    else
      setMaybeRecalcOnWatchers();
  }
  else if (maybe)
    setMaybeRecalcOnWatchers();
  setFlag(IS_IN_TRIGGER, false);
  setFlag(TRIGGER_DONE, true);
  if (holdsInstance)
  {
    // Dropping the hold may destroy this object: nothing of it is touched afterwards.
    HSQOBJECT hold = triggerHold;
    holdsInstance = false;
    triggerHold = HSQOBJECT{};
    __Release(hold._type, hold._unVal);
  }
  return ok;
}

// A failing watcher does not keep the others from being told. The failure shows in the result.
bool ComputedValue::invalidateWatchers()
{
  bool ok = true;
  forEachWatcher(
      [&](IStateWatcher *w)
      {
        if (!w->onSourceObservableChanged()) ok = false;
      });
  return ok;
}

bool ComputedValue::onSourceObservableChanged()
{
  KOR_ASSERTF(hasFlag(IS_STATE_VALID), "isStateValid");
  if (hasFlag(NEED_RECALC)) return true;
  setFlag(NEED_RECALC, true);
  // The current trigger has not finished with this value, so its onTriggerEnd() will still see the
  // flag.
  if (!hasFlag(TRIGGER_DONE)) return true;
  // The trigger has already passed this value, so the graph is asked for another recalculation.
  graph->recalcRequested = true;
  if (graph->recalcNestDepth <= 0) return true;
  ComputedValue *running = graph->curRecalcComputed;
  String message;
  // With no function running, the invalidation came from the graph's own update, and there is no
  // second Computed to name.
  if (!running)
  {
    message.printf(0, "Computed %s invalidated while updating the graph\nMove side-effects to subscriber",
                   describe(this).c_str());
    logerr_graph_error(graph->vm, message.c_str());
    return true;
  }
  message.printf(0, "Computed %s invalidated during recalc of %s\nMove side-effects to subscriber",
                 describe(this).c_str(), describe(running).c_str());
  if (std::binary_search(running->implicitSources.begin(), running->implicitSources.end(), this))
    logwarn("%s", message.c_str());
  else
    logerr_graph_error(graph->vm, message.c_str());
  return true;
}

void ComputedValue::removeMaybeRecalc()
{
  std::vector<ComputedValue *> work{this};
  while (!work.empty())
  {
    ComputedValue *c = work.back();
    work.pop_back();
    // A value with NEED_RECALC may still change, so it and the values reached through it keep
    // their marks.
    if (!c->hasFlag(MAYBE_RECALC) || c->hasFlag(NEED_RECALC)) continue;
    c->setFlag(MAYBE_RECALC, false);
    for (auto it = c->watchers.rbegin(); it != c->watchers.rend(); ++it)
      if (ComputedValue *d = *it ? (*it)->getComputed() : nullptr) work.push_back(d);
  }
}

// The lazy path: a pending value is recalculated at the moment it is read, even if it is deferred
// or unused. Nothing is passed on when the result is equal or the call fails.
void ComputedValue::onValueRequested()
{
  if (!hasFlag(NEED_RECALC) && !hasFlag(MAYBE_RECALC)) return;
  bool ok = true;
  if (!recalculate(ok)) return;
  forEachWatcher(
      [&](IStateWatcher *w)
      {
        // Computed watchers must be invalidated now, or a read of them would return an outdated
        // value. Other watchers are skipped here.
        if (w->getComputed()) w->onSourceObservableChanged();
      });
  // Inside a trigger the change joins that trigger's notifications. Outside one it waits in
  // deferredChanges, where sorted insertion keeps an observable from being listed twice.
  if (hasFlag(IS_IN_TRIGGER))
  {
    graph->queueForNotify(this);
    setFlag(IS_IN_NOTIFY_QUEUE, true);
  }
  else
    insert_sorted(graph->deferredChanges, static_cast<BaseObservable *>(this));
}

void ComputedValue::onObservableRelease(BaseObservable *source)
{
  setFlag(IS_STATE_VALID, false);
  String name;
  for (auto it = sources.begin(); it != sources.end(); ++it)
    if (it->observable == source)
    {
      // The name is copied before the entry that owns it is erased, as the report below needs it.
      name = it->varName;
      sources.erase(it);
      break;
    }
  if (hasFlag(GRAPH_SHUT_DOWN)) return;
  logerr("[FRP] Computed %s (%s:%d) source Observable '%s' was released too early",
         initInfo->func ? initInfo->func : "", initInfo->file ? initInfo->file : "", initInfo->line,
         name.empty() ? "<N/A>" : name.c_str());
}

// Starts a pass from the first source in place of calling the function directly, so the other
// values depending on that source are brought along. Returns true when nothing is pending. With no
// sources it returns false and leaves errorText as it is.
bool ComputedValue::dbgTriggerRecalcIfNeeded(String &errorText)
{
  if (!hasFlag(NEED_RECALC)) return true;
  KOR_ASSERTF(!sources.empty(), "!sources.empty()");
  if (sources.empty()) return false;
  return sources[0].observable->triggerRoot(errorText, true);
}
} // namespace sqfrp
