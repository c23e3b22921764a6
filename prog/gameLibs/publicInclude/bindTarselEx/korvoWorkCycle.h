// The script module "korvo.workcycle": deferred calls, one-shot and repeating timers per script VM, and a blocking
// sleep. Calls and timers advance only in a pass that the owner of the main loop runs, on the main thread.
#pragma once

#include <squirrel.h>

class SqModules;

namespace bindtarsel
{
// Registers "korvo.workcycle" in the VM of modules and records that VM under name ("<unknown>" when null or empty).
// updateInIdleCycle lets the engine's idle-cycle actions run its passes. From another thread the VM is recorded
// later, by a delayed action on the main thread.
void bind_korvo_workcycle(SqModules *modules, bool updateInIdleCycle, const char *name);

// One pass for the VM whatever its flag: its deferred calls, then its timer update. Nothing for an unknown VM.
void korvo_workcycle_frame_update(HSQUIRRELVM vm);
// Makes the next timer update count its time from now.
void korvo_workcycle_skip_update(HSQUIRRELVM vm);
// Drops the VM's deferred calls and timers; the VM stays recorded.
void clear_workcycle_actions(HSQUIRRELVM vm);
// Removes the VM's record (logging its counts) and releases its calls and timers; call it before closing the VM.
void cleanup_korvo_workcycle_module(HSQUIRRELVM vm);

// The idle-cycle pass over every record whose flag is set, in address order; arg is ignored.
void perform_cycle_actions(void *arg);

// The millisecond clock of the timer updates (null restores get_time_msec); the launcher keeps the default, a host
// with a clock of its own sets one.
void workcycle_set_clock(int (*clock)());
// Whether perform_cycle_actions has been hooked into the idle-cycle actions.
bool workcycle_idle_hook_registered();
} // namespace bindtarsel
