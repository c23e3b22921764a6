// The math library: float functions, min/max/clamp, the generator, value hashing and the float constants.
#pragma once

#include <squirrel.h>

// Seeds the generator and registers the math functions and constants into the table on the stack top; 0.
SQRESULT sqstd_register_mathlib(HSQUIRRELVM v);
