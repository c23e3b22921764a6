// The script module "frp": Watched, Computed, the option functions and the two marker constants.
#pragma once

#include <atomic>

class SqModules;

namespace sqfrp
{
// Process-wide switches, read by every VM: propagation errors of script calls are raised (else logged), and the
// deprecated members log a warning.
extern std::atomic<bool> throw_frp_script_errors;
extern std::atomic<bool> use_deprecated_methods_warning;

// Only their addresses matter: FRP_INITIAL and FRP_DONT_CHECK_NESTED.
extern const int computed_initial_update_dummy;
extern const int dont_check_nested_dummy;

// Binds the three classes into the VM of modules and registers the module table as "frp".
void bind_frp_classes(SqModules *modules);
} // namespace sqfrp
