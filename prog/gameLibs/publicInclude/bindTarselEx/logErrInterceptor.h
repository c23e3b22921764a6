// The log-error interceptor: scripts register tags and a handler; error lines that contain a tag, logged on any
// thread, are handed to the handler later on the main thread as handler(tag, message, time_msec).
#pragma once

#include <squirrel.h>

namespace Sqrat
{
class Table;
}

namespace bindtarsel
{
// Adds register_logerr_interceptor, register_logerr_monitor, unregister_logerr_interceptor and
// clear_logerr_interceptors to table, in that order.
void logerr_interceptor_bind_api(Sqrat::Table &table);

// Installs on_debug_log as the log hook, keeping the hook it replaces; a host calls it at most once.
void setup_logerr_interceptor();
// Clears every record registered from vm; a host calls it before closing vm.
void clear_logerr_interceptors(HSQUIRRELVM vm);
// Releases every record; the hook stays installed and from then on only forwards.
void term_logerr_interceptor();

// The log hook: queues a main-thread delivery for each matching record; a line taken by an interceptor (not a
// monitor) skips the previous hook but is still written.
int on_debug_log(int level, const char *format, const void *args, int nargs, const char *file, int line);
} // namespace bindtarsel
