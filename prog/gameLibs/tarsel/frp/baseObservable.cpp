// The observable base: its state bits at construction, and registration with its graph for its lifetime.
#include <tarsel/frp/baseObservable.h>
#include <tarsel/frp/observablesGraph.h>

#include <debug/kor_assert.h>

#include <algorithm>
#include <stdio.h>

namespace sqfrp
{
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
  graph->removeObservable(this);
}

void BaseObservable::subscribeWatcher(IStateWatcher *w)
{
  if (!KOR_VERIFY(w)) return;
  if (std::find(watchers.begin(), watchers.end(), w) != watchers.end()) return;
  if (hasFlag(IS_ITERATING_WATCHERS))
  {
    // Appending now could move the list under the walk: the watcher joins when the walk ends.
    reportWatcherChangeDuringWalk();
    if (std::find(addedWhileWalking.begin(), addedWhileWalking.end(), w) == addedWhileWalking.end())
      addedWhileWalking.push_back(w);
    return;
  }
  watchers.push_back(w);
}

void BaseObservable::unsubscribeWatcher(IStateWatcher *w)
{
  if (hasFlag(IS_ITERATING_WATCHERS))
  {
    // The watcher may be going away: the walk must not reach it, so its entry is blanked now.
    reportWatcherChangeDuringWalk();
    addedWhileWalking.erase(std::remove(addedWhileWalking.begin(), addedWhileWalking.end(), w),
                            addedWhileWalking.end());
    std::replace(watchers.begin(), watchers.end(), w, static_cast<IStateWatcher *>(nullptr));
    removedWhileWalking = true;
    return;
  }
  auto it = std::find(watchers.begin(), watchers.end(), w);
  if (it != watchers.end()) watchers.erase(it);
}

void BaseObservable::reportWatcherChangeDuringWalk()
{
  char message[128];
  snprintf(message, sizeof message, "Watchers of observable %p changed while they are notified", (void *)this);
  logerr_graph_error(graph->vm, message);
}

void BaseObservable::applyWatcherChanges()
{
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
