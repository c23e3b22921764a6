// The base library's entry points: registration of the base functions and the "types" module, the deduplicating
// shrinker, the call-stack description and the string routines shared by the string methods and the string library.
#pragma once

#include "squirrel.h"

// Registers every base function into the table or class on the stack top; the stack is left as it was. Always 0.
SQRESULT sq_registerbaselib(HSQUIRRELVM v);
// Fills the table on the stack top with `classof` and the built-in type classes. Always 0.
SQRESULT sq_registertypeslib(HSQUIRRELVM v);
// Freezes every array and table reachable from the value at idx and lets equal small plain containers share one
// instance; other values are left alone. Always 0.
SQRESULT sq_deduplicate_object(HSQUIRRELVM v, int idx);
// Pushes a table {func, src, line, locals} describing call level `level` of v and returns 1; 0 (nothing pushed)
// when v has no call at that level.
SQInteger __sq_getcallstackinfos(HSQUIRRELVM v, SQInteger level);

// The string routines: the string at idx, further arguments at idx+1 and idx+2 (types already checked). Each
// pushes its result and returns 1, or raises an error.
SQInteger _sq_string_strip_impl(HSQUIRRELVM v, SQInteger idx);
SQInteger _sq_string_lstrip_impl(HSQUIRRELVM v, SQInteger idx);
SQInteger _sq_string_rstrip_impl(HSQUIRRELVM v, SQInteger idx);
SQInteger _sq_string_split_by_chars_impl(HSQUIRRELVM v, SQInteger idx);
SQInteger _sq_string_escape_impl(HSQUIRRELVM v, SQInteger idx);
SQInteger _sq_string_startswith_impl(HSQUIRRELVM v, SQInteger idx);
SQInteger _sq_string_endswith_impl(HSQUIRRELVM v, SQInteger idx);
