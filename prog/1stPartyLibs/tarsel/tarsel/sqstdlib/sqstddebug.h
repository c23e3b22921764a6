// The debug library: error handler and debug hook, stack and locals, watchdog, collector, build facts and the
// declared types and documentation of functions.
#pragma once

#include <squirrel.h>

// Registers the sixteen debug functions into the table on the stack top and installs the default watchdog hook
// unless the VM already has one; 0.
SQRESULT sqstd_register_debuglib(HSQUIRRELVM v);

// The default watchdog: true on a kick, false once more than the time-out has passed since the last kick.
bool default_tarsel_watchdog_hook(HSQUIRRELVM v, bool kick);

// Replaces the steady millisecond clock of the default watchdog (null restores it); for tests.
void sqstd_set_watchdog_clock(SQUnsignedInteger32 (*clock)());
