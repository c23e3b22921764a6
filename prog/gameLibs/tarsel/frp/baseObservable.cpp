// The observable base: its state bits, registration with its graph for its lifetime, its watchers and immediacy.
#include <tarsel/frp/observablesGraph.h>

#include <debug/kor_assert.h>

#include <algorithm>
#include <stdio.h>

namespace sqfrp
{
// Keeps an observable registered with its graph for its lifetime, holds its list of watchers and
// works out whether it has to be updated at once. Subscribing or unsubscribing a watcher changes
// that list and then pushes immediacy, and for computed values the used state, towards the
// sources. While walkDepth is above zero the list keeps its length: a removal blanks its entry,
// and an addition waits until endWatcherWalk() closes the outermost walk. The destructor tells the
// watchers first and leaves the graph last.
BaseObservable::BaseObservable(ObservablesGraph *graph_, bool isComputed)
    : generation(graph_->generation), graph(graph_)
{
  const bool deferred = isComputed ? graph->computedDeferredByDefault : graph->watchedDeferredByDefault;
  setFlag(DEFERRED, deferred);
  setFlag(NEED_IMMEDIATE, !deferred);
  setFlag(IS_COMPUTED, isComputed);
  graph->addObservable(this);
}

BaseObservable::~BaseObservable()
{
  // A ComputedValue drops this object from its sources here, so its own destructor will not call
  // back into freed memory.
  forEachWatcher([&](IStateWatcher *w) { w->onObservableRelease(this); });
  // Reference instances (getSources) do not keep this object: they must not reach it any more.
  graph->detachInstances(this);
  graph->removeObservable(this);
}

void BaseObservable::onGraphShutdown(bool, std::vector<Sqrat::Object> &released)
{
  for (const Sqrat::Function &f : scriptSubscribers) released.emplace_back(f.GetFunc(), graph->vm);
  scriptSubscribers.clear();
  validationExempt.resize(0);
}

void BaseObservable::fillInfo(String &text) const
{
  text = "";
}

Sqrat::Object BaseObservable::trace()
{
  return Sqrat::Object();
}

HSQOBJECT BaseObservable::getCurScriptInstance() const
{
  return graph->findInstance(0, this);
}

void BaseObservable::setDeferred(bool deferred)
{
  setFlag(DEFERRED, deferred);
  updateNeedImmediate(!deferred);
}

void BaseObservable::updateNeedImmediate(bool need)
{
  // A work list in place of recursion: immediacy spreads up long chains of sources.
  std::vector<std::pair<BaseObservable *, bool>> work{{this, need}};
  while (!work.empty())
  {
    auto [o, n] = work.back();
    work.pop_back();
    // An observable that is already immediate has passed this on to its sources before, so the
    // spread can stop here.
    if (n && o->hasFlag(NEED_IMMEDIATE)) continue;
    bool result = n;
    if (!n)
    {
      // Losing one reason is not enough to clear the flag. A source that is not deferred gives
      // true here and stays immediate, and so does one that still has another immediate computed
      // watcher.
      result = !o->hasFlag(DEFERRED);
      for (size_t i = 0; !result && i < o->watchers.size(); i++)
        if (IStateWatcher *w = o->watchers[i])
          if (ComputedValue *c = w->getComputed()) result = c->hasFlag(NEED_IMMEDIATE);
    }
    if (result == o->hasFlag(NEED_IMMEDIATE)) continue;
    o->setFlag(NEED_IMMEDIATE, result);
    // Sources are pushed in reverse so that the first one is popped first.
    if (ComputedValue *c = o->hasFlag(IS_COMPUTED) ? static_cast<ComputedValue *>(o) : nullptr)
      for (auto it = c->sources.rbegin(); it != c->sources.rend(); ++it) work.emplace_back(it->observable, result);
  }
}

void BaseObservable::subscribeWatcher(IStateWatcher *w)
{
  if (!KOR_VERIFY(w)) return;
  if (std::find(watchers.begin(), watchers.end(), w) != watchers.end()) return;
  if (walkDepth)
  {
    // Appending now could move the list under the walk: the watcher joins when the walk ends.
    reportWatcherChangeDuringWalk();
    // The search above covers the watchers in the list, so those waiting to join need a check of
    // their own.
    if (std::find(addedWhileWalking.begin(), addedWhileWalking.end(), w) == addedWhileWalking.end())
      addedWhileWalking.push_back(w);
  }
  else
    watchers.push_back(w);
  ComputedValue *wc = w->getComputed();
  if (wc && wc->hasFlag(NEED_IMMEDIATE)) updateNeedImmediate(true);
  if (hasFlag(IS_COMPUTED) && (!wc || wc->getUsed())) static_cast<ComputedValue *>(this)->updateUsed(true);
}

void BaseObservable::unsubscribeWatcher(IStateWatcher *w)
{
  if (walkDepth)
  {
    // The watcher may be going away: the walk must not reach it, so its entry is blanked now.
    reportWatcherChangeDuringWalk();
    addedWhileWalking.erase(std::remove(addedWhileWalking.begin(), addedWhileWalking.end(), w),
                            addedWhileWalking.end());
    // Blanking keeps the length and the positions of the other entries, which a running walk
    // relies on.
    std::replace(watchers.begin(), watchers.end(), w, static_cast<IStateWatcher *>(nullptr));
    removedWhileWalking = true;
  }
  else
  {
    auto it = std::find(watchers.begin(), watchers.end(), w);
    // A Computed whose first calculation failed was not subscribed yet, but its destructor still
    // unsubscribes. That call ends here.
    if (it == watchers.end()) return;
    watchers.erase(it);
  }
  ComputedValue *wc = w ? w->getComputed() : nullptr;
  // This has to come after the entry is gone, because the update scans the watchers and would
  // otherwise count the leaving one.
  if (wc && wc->hasFlag(NEED_IMMEDIATE)) updateNeedImmediate(false);
  // During a walk the blanked entry still counts towards the size, so empty() cannot tell.
  // updateUsed(false) then decides by a scan that skips blanks.
  if (hasFlag(IS_COMPUTED) && (watchers.empty() || walkDepth)) static_cast<ComputedValue *>(this)->updateUsed(false);
}

void BaseObservable::reportWatcherChangeDuringWalk()
{
  char message[128];
  snprintf(message, sizeof message, "Watchers of observable %p changed while they are notified", (void *)this);
  logerr_graph_error(graph->vm, message);
}

void BaseObservable::beginWatcherWalk()
{
  walkDepth++;
  setFlag(IS_ITERATING_WATCHERS, true);
}

void BaseObservable::endWatcherWalk()
{
  // With two nested walks the depth goes from 2 to 1 here and the list stays untouched, since the
  // outer walk is still on it.
  if (--walkDepth) return;
  setFlag(IS_ITERATING_WATCHERS, false);
  if (removedWhileWalking)
  {
    watchers.erase(std::remove(watchers.begin(), watchers.end(), nullptr), watchers.end());
    removedWhileWalking = false;
  }
  for (IStateWatcher *w : addedWhileWalking)
    if (std::find(watchers.begin(), watchers.end(), w) == watchers.end()) watchers.push_back(w);
  addedWhileWalking.clear();
}
} // namespace sqfrp
