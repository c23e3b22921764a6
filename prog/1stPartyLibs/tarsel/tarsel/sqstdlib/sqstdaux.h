// Helpers shared by the standard libraries.
#pragma once

#include <squirrel.h>

// Raises a script error formatted with the C printf rules; returns -1 for a native function to return.
SQRESULT sqstd_throwerrorf(HSQUIRRELVM v, const SQChar *fmt, ...) __attribute__((format(printf, 2, 3)));
