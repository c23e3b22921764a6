// The launcher's crash reporter: dumps of crashes, hangs and fatal errors go to the crash sender beside the
// executable; the crash is counted, a launcher started with "quiet" starts again, and the process ends with code 1.
#pragma once

// Installs the crash handler with the launcher's product and configuration, and the engine's fatal hook.
void enable_breakpad();
// Product name and version of later reports; null or empty arguments change nothing.
void reconfigure_breakpad(const char *name, const char *version);
// A dump now, carrying the message, file and line (which ends the process as a crash does).
void force_dump(const char *file, int line, const char *message);
// Removes the crash handler.
void shutdown_breakpad();
