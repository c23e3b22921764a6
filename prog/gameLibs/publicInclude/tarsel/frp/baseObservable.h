// The base of every observable of a graph: state bits, the graph it registered with, and its native watchers.
#pragma once

#include <sqrat.h>

#include <cstdint>
#include <vector>

namespace sqfrp
{
class ObservablesGraph;
class IStateWatcher;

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

  bool hasFlag(uint32_t bit) const { return (flags & bit) != 0; }
  void setFlag(uint32_t bit, bool on) { flags = on ? flags | bit : flags & ~bit; }

  uint32_t flags = 0;
  int32_t generation = 0;
  ObservablesGraph *graph;
  // Not owned: in practice the Computed values that use this observable as a source.
  std::vector<IStateWatcher *> watchers;
};
} // namespace sqfrp
