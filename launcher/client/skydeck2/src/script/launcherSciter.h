// The script module "launcher.sciter": the page's elements for scripts.
#pragma once

class SqModules;

// Registers "launcher.sciter" in the VM of modules (which must not be null): the 22 element-state constants, then
// the DOM functions over the application window.
void register_launcher_sciter_module(SqModules *modules);
