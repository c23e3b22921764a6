// The crash reporter's set-up; empty in this form, so a crash ends the process without a dump.
#pragma once

void enable_breakpad();
// Product name and version of later reports; empty fields change nothing.
void reconfigure_breakpad(const char *name, const char *version);
