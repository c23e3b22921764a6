// The date-time library: processor clock, calendar time and broken-down dates.
#pragma once

#include <squirrel.h>

// Registers clock, time and date into the table on the stack top; 0.
SQRESULT sqstd_register_datetimelib(HSQUIRRELVM v);
