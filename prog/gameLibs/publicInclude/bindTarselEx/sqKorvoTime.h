// The script module "korvo.time": the engine's monotonic clocks, the unix time, strftime formatting and conversions
// between a unix time and a table of calendar fields, in UTC or in local time.
#pragma once

class SqModules;

namespace bindtarsel
{
// Registers "korvo.time" in the VM of modules (which must not be null); the module keeps no state.
void bind_korvo_time(SqModules *modules);
} // namespace bindtarsel
