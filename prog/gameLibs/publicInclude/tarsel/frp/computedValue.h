// A Computed value: an observable whose value a script function computes from the observables it captures.
#pragma once

#include <tarsel/frp/scriptValueObservable.h>

#include <vector>

namespace sqfrp
{
class ComputedValue final : public ScriptValueObservable, public IStateWatcher
{
public:
  struct ComputedSource
  {
    // The free variable through which the source was found, or "#constant".
    String varName;
    BaseObservable *observable = nullptr;
  };

  // Not yet a watcher of its sources (setupComputed subscribes it). Made only by the graph's allocComputed.
  ComputedValue(ObservablesGraph *graph, Sqrat::Function func, std::vector<ComputedSource> &&sources,
                bool passesPreviousValue);
  ~ComputedValue() override;
  // Destroys c and gives its block back to its graph's pool.
  static void destroy(ComputedValue *c);

  Sqrat::Object getValueForNotify() const override;
  void onGraphShutdown(bool isClosingVm, std::vector<Sqrat::Object> &released) override;
  HSQOBJECT getCurScriptInstance() const override;
  void onValueRequested() override;

  ComputedValue *getComputed() override { return this; }
  bool onSourceObservableChanged() override;
  void onObservableRelease(BaseObservable *source) override;
  Sqrat::Object dbgGetWatcherScriptInstance() override;

  // Finds the observables among the free variables (and constants) of the function on top of vm's stack.
  static bool collect_sources_from_free_vars(ObservablesGraph *graph, HSQUIRRELVM vm, const HSQOBJECT &func,
                                             std::vector<ComputedSource> &sources, std::vector<const void *> &visited);
  // Stores the first value (immutable) and subscribes to every source, naming it after its captured name.
  void setupComputed(const Sqrat::Object &initialValue);

  ComputedValue *addImplicitSource(ComputedValue *other);
  bool getUsed() const { return hasFlag(USED); }
  // Sets or recomputes the used state, spreading a change to the Computed sources (no recursion).
  void updateUsed(bool used);
  // Calls the function; true when the value changed. ok becomes false when the call failed.
  bool recalculate(bool &ok);
  bool onTriggerBegin();
  bool onTriggerEnd(bool inDeferredPass);
  bool invalidateWatchers();
  // Clears maybeRecalc here and downstream wherever needRecalc is not set (no recursion).
  void removeMaybeRecalc();
  // Appends the Computed values downstream of this one, this one included, in post-order; the greatest depth.
  int collectDependencies(std::vector<ComputedValue *> &deps, int depth);
  bool dbgTriggerRecalcIfNeeded(String &errorText);

  // In the graph's computedList.
  ComputedValue *listNext = nullptr;
  ComputedValue *listPrev = nullptr;
  Sqrat::Function func;
  std::vector<ComputedSource> sources;
  std::vector<ComputedValue *> implicitSources;
  int32_t lastRecalcUsec = 0;
  // Place in the order being recalculated (blanked there when destroyed meanwhile).
  uint32_t orderIndex = ~0u;
  // The managed script instance that owns this Computed (no reference), when a script made it.
  HSQOBJECT ownInstance{};

private:
  // The reference to the own script instance held from onTriggerBegin to onTriggerEnd.
  HSQOBJECT triggerHold{};
  bool holdsInstance = false;
  void setMaybeRecalcOnWatchers();
};
} // namespace sqfrp
