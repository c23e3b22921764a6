// The script modules "korvo.memtrace", "korvo.debug" and "korvo.perf": memory statistics, logging, fatal errors,
// call-stack dumps and work-cycle timing.
#pragma once

#include <squirrel.h>

class SqModules;

namespace bindtarsel
{
// Registers the three modules in the VM of module_mgr (which must not be null); console_output echoes every text
// that "korvo.debug" logs to standard output.
void sqrat_bind_korvo_logsys(SqModules *module_mgr, bool console_output);

// Script logerr(text): one error line with the text and the script call stack.
SQInteger script_logerr(HSQUIRRELVM vm);
// Script debug_dump_stack(): the script call stack to the log, through print_to_debug.
SQInteger debug_dump_callstack(HSQUIRRELVM vm);
// A print function that writes each formatted line to the log under the tag "SQRL".
void print_to_debug(HSQUIRRELVM vm, const SQChar *format, ...);
} // namespace bindtarsel
