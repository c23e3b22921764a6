// The script module "launcher.sciter": the page's elements for scripts.
#pragma once

class SqModules;

// Registers "launcher.sciter" in the VM of modules (which must not be null); an empty table until the DOM
// functions are built.
void register_launcher_sciter_module(SqModules *modules);
