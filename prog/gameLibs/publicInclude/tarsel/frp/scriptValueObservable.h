// A Watched value: an observable holding one script value, with where it was made and who may change it.
#pragma once

#include <tarsel/frp/baseObservable.h>

namespace sqfrp
{
// Where an observable was created (function, file, line), and its name.
struct ScriptSourceInfo
{
  ScriptSourceInfo() = default;
  ~ScriptSourceInfo();
  ScriptSourceInfo(const ScriptSourceInfo &) = delete;
  ScriptSourceInfo &operator=(const ScriptSourceInfo &) = delete;

  // From the call stack: level 2, else level 3 (the first with a line), else "<no stack>"; "<no VM>" without one.
  void init(HSQUIRRELVM vm);
  // "%s, %s:%d" (func, file, line).
  void toString(String &text) const;
  // A slot "source" holding {file, line, func}.
  void fillInfo(Sqrat::Table &table) const;
  // Replace one text with a copy (empty stores none).
  void setFunc(const char *text);
  void setFile(const char *text);

  char *func = nullptr;
  char *file = nullptr;
  int line = -1;
};

class ScriptValueObservable : public BaseObservable
{
public:
  ScriptValueObservable(ObservablesGraph *graph, const Sqrat::Object &value, bool isComputed = false);
  // No value, Watched defaults, created where the graph's VM stands now.
  explicit ScriptValueObservable(ObservablesGraph *graph);
  ~ScriptValueObservable() override;

  Sqrat::Object getValueForNotify() const override { return value; }
  void onGraphShutdown(bool isClosingVm, std::vector<Sqrat::Object> &released) override;
  void fillInfo(Sqrat::Table &table) const override;
  void fillInfo(String &text) const override;
  const ScriptSourceInfo *getInitInfo() const override { return initInfo; }
  void setName(const char *name) override;
  Sqrat::Object trace() override;
  HSQOBJECT getCurScriptInstance() const override;
  // Called before the value is handed to a script reader; a Computed recalculates here.
  virtual void onValueRequested() {}

  // The value after onValueRequested.
  Sqrat::Object getValue();
  const Sqrat::Object &requestValue()
  {
    onValueRequested();
    return value;
  }
  // Stores newValue and propagates the change; an equal value (raw equality) changes nothing. False with the error
  // text (also reported with the call stack) when the propagation failed.
  bool setValue(const Sqrat::Object &newValue, String &errorText);
  // The guard of every script change; false with a script error set in vm.
  bool checkMutationAllowed(HSQUIRRELVM vm);
  // With nested-observable checks on: report [A] once when value stores an observable.
  void reportNestedObservables(HSQUIRRELVM vm, const Sqrat::Object &value);
  // The stored value from now on, immutable under the graph's option.
  void storeValue(const Sqrat::Object &newValue);

  Sqrat::Object value;
  ScriptSourceInfo *initInfo = nullptr;
  int timeChangeReq = 0;
  int timeChanged = 0;
  std::vector<Sqrat::Object> mutatorWhiteList;
};

// Searches value for a Watched or Computed stored in it (50 levels at most). True with the report's message and the
// path (outermost key first).
bool has_script_observable_references(HSQUIRRELVM vm, const HSQOBJECT &value, String &message, String &path);
} // namespace sqfrp
