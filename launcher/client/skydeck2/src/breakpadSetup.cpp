// The crash reporter's set-up, empty in this form: no handler is installed.
#include "breakpadSetup.h"

void enable_breakpad() {}

void reconfigure_breakpad(const char *, const char *) {}
