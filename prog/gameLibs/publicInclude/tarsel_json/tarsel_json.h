// The JSON text of a script value for native code.
#pragma once

#include <sqrat.h>

// The JSON text of value (compact, or pretty with two-space indentation); on the thread of the value's VM.
eastl::string tarsel_to_jsonstr(Sqrat::Object value, bool pretty);
