// Registration of rows of native functions with parameter checks, shared by the small libraries.
#pragma once

#include <squirrel.h>

// Adds each row (up to a null name) as a named native closure with its parameter check and doc text to the table
// on the stack top.
void sqstd_register_rows(HSQUIRRELVM v, const SQRegFunction *rows);
