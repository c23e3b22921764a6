// The binder's pure steps, for its tests and fuzz targets.
#pragma once

#include <breakpad/binder.h>
#include <breakpad/exceptionHandler.h>

namespace breakpad::internal
{
// The assertion record of a dump on demand: the message from after the last path separator before its first comma,
// the file, the line. False when the record has neither message nor file (no record is written then).
bool fill_assertion(const CrashInfo &crash, MDRawAssertionInfo &info);
// Builds the sender's command line in the static vector and returns it (null-terminated).
const char *const *sender_command_line(const Context &context, const char *dumpPath);
// Replaces secret option values and URL query values by "***".
void mask_secret_arguments(kor::Vector<String> &args);
} // namespace breakpad::internal
