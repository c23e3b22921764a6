// The script module "platform": locale, platform and host names, the console model and the default language.
#pragma once

class SqModules;

namespace bindtarsel
{
// Registers "platform" with its functions and the ConsoleModel constants in the VM of modules.
void register_platform_module(SqModules *modules);
} // namespace bindtarsel
