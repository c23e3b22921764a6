// The script service modules not built yet: "korvo.iso8601", "korvo.workcycle", "platform" and "korvo.shell",
// each registered as an empty table so that scripts can require them.
#pragma once

#include <squirrel.h>

#include <string>

class SqModules;

namespace bindtarsel
{
// Each registers its module in the VM of modules (which must not be null).
void register_iso8601_time(SqModules *modules);
void register_platform_module(SqModules *modules);
void register_korvo_shell(SqModules *modules);
// Registers "korvo.workcycle" and enters the VM under vm_name (null or empty: "<unknown>") with the flag.
void bind_korvo_workcycle(SqModules *modules, bool flag, const char *vm_name);
// The name and flag that bind_korvo_workcycle entered for vm; false when it has none.
bool workcycle_vm_entry(HSQUIRRELVM vm, std::string &name, bool &flag);
} // namespace bindtarsel
