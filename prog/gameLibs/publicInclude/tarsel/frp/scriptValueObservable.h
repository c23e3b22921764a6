// A Watched value: an observable holding one script value.
#pragma once

#include <tarsel/frp/baseObservable.h>

namespace sqfrp
{
class ScriptValueObservable : public BaseObservable
{
public:
  ScriptValueObservable(ObservablesGraph *graph, const Sqrat::Object &value, bool isComputed = false);

  Sqrat::Object getValueForNotify() const override { return value; }
  // Stores newValue and propagates the change; an equal value (raw equality) changes nothing. False with the error
  // text (also reported with the call stack) when the propagation failed.
  bool setValue(const Sqrat::Object &newValue, String &errorText);

  Sqrat::Object value;
  int timeChangeReq = 0;
  int timeChanged = 0;
};
} // namespace sqfrp
