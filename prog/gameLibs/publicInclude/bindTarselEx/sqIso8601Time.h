// The script module "korvo.iso8601": ISO 8601 date-time text read and written as epoch milliseconds or seconds.
#pragma once

class SqModules;

namespace bindtarsel
{
// Registers "korvo.iso8601" (parse_msec, parse_unix_time, format_msec, format_unix_time) in the VM of modules.
void register_iso8601_time(SqModules *modules);
} // namespace bindtarsel
