// The string library: format and printf, the string helper functions and the regexp class.
#pragma once

#include <squirrel.h>

// Installs regexp, format, printf and the string helpers into the table on the top of the stack; always 0.
SQRESULT sqstd_register_stringlib(HSQUIRRELVM v);

// Formats the arguments after the format string at stack index nformatstringidx into the scratch pad; 0 with the
// zero-terminated text and its length (valid until the next scratch-pad request), or negative with the error set.
SQRESULT sqstd_format(HSQUIRRELVM v, SQInteger nformatstringidx, SQInteger *outlen, SQChar **output);

// Pushes the C-printf formatting of the arguments as a new string (null when the C formatter fails).
void sqstd_pushstringf(HSQUIRRELVM v, const SQChar *fmt, ...) __attribute__((format(printf, 2, 3)));
