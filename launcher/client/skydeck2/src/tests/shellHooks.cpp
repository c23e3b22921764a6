// Test programs host the shell's layers without KorvoWinMain, so the hooks go in before any test runs, as start-up
// installs them in the launcher.
#include "shell.h"

namespace
{
struct InstallHooks
{
  InstallHooks() { install_shell_hooks(); }
} installHooks;
} // namespace
