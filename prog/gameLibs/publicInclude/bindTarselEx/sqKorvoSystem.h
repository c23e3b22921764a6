// The script module "korvo.system": the command line, the log folder, message boxes with their constants, the exit
// request and the window title.
#pragma once

class SqModules;

namespace bindtarsel
{
// Registers "korvo.system" in the VM of modules (which must not be null); argv is copied once, here.
void register_korvo_system(SqModules *modules);

// Installs (or, with null, removes) the hook that script calls of exit(code) hand their code to.
void set_sq_exit_function_ptr(void (*hook)(int code));

// Passes title to the engine's window-title call.
void set_app_window_title(const char *title);
} // namespace bindtarsel
