// The module "json" and its native entries: JSON text of a script value, and a parse into a framework handle.
#pragma once

#include <sqrat.h>

#include <eastl/string_view.h>

#include <optional>

class SqModules;

namespace bindtarsel
{
// Registers the native module "json" (parse_json, parse_json_from_zstd_stream, object_to_json_string,
// object_to_zstd_json).
void bind_json_api(SqModules *modules);
// When set, parse_json also logs the beginning of a text it could not parse (texts may carry tokens and personal
// data, so only the error and the text's length are logged otherwise).
inline bool json_log_failed_texts = false;
} // namespace bindtarsel

// The JSON text of value (compact, or pretty with two-space indentation); on the thread of the value's VM.
eastl::string tarsel_to_jsonstr(Sqrat::Object value, bool pretty);
// The value of a JSON text as a handle; on failure an empty handle with the message in error. The stack is kept.
Sqrat::Object parse_json_to_sqrat(HSQUIRRELVM vm, eastl::string_view text, std::optional<eastl::string> &error);
