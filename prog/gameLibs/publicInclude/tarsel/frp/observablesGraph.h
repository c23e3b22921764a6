// The per-VM observables graph: one per script VM, found from the VM through its registry, listed process-wide.
#pragma once

#include <squirrel.h>

#include <cstdint>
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

  // Nesting of propagations and of deferred recalculation phases; a counter below 0 is a failed check and is reset.
  void onEnterTriggerRoot() { triggerNestDepth++; }
  void onExitTriggerRoot();
  void onEnterRecalc() { recalcNestDepth++; }
  void onExitRecalc();

  SQVM *vm;
  int32_t triggerNestDepth = 0;
  int32_t recalcNestDepth = 0;
  int32_t subscriberCallsInRound = 0;

private:
  char *name = nullptr;
};

// A copy of the process-wide list of graphs (capacity at least 2 when not empty).
std::vector<ObservablesGraph *> get_all_graphs();
} // namespace sqfrp
