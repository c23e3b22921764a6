// The script module "korvo.shell": shell_execute hands a document, URL, folder or program to the system's shell.
#pragma once

#include <string>

class SqModules;

namespace bindtarsel
{
// Registers "korvo.shell" with its one function shell_execute(params) in the VM of modules.
void register_korvo_shell(SqModules *modules);

// The UTF-8 text as wide characters.
std::wstring utf8_to_wstring(const std::string &text);
} // namespace bindtarsel
