// String routines shared by the string methods and the string library: each takes the stack index of its string.
#pragma once

#include "squirrel.h"

// Each reads the string at idx (further arguments at idx + 1 and idx + 2, types already checked), pushes its one
// result and returns 1, or returns a negative value with the error set.
SQInteger _sq_string_strip_impl(HSQUIRRELVM v, SQInteger idx);
SQInteger _sq_string_lstrip_impl(HSQUIRRELVM v, SQInteger idx);
SQInteger _sq_string_rstrip_impl(HSQUIRRELVM v, SQInteger idx);
SQInteger _sq_string_split_by_chars_impl(HSQUIRRELVM v, SQInteger idx);
SQInteger _sq_string_escape_impl(HSQUIRRELVM v, SQInteger idx);
SQInteger _sq_string_startswith_impl(HSQUIRRELVM v, SQInteger idx);
SQInteger _sq_string_endswith_impl(HSQUIRRELVM v, SQInteger idx);
