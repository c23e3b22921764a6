// The observable base: its state bits at construction, and registration with its graph for its lifetime.
#include <tarsel/frp/baseObservable.h>
#include <tarsel/frp/observablesGraph.h>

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
} // namespace sqfrp
