// The standard library's error handlers, the call-stack text and printf-style raising of script errors.
#pragma once

#include <squirrel.h>

// Raises a script error formatted with the C printf rules; returns -1 for a native function to return.
SQRESULT sqstd_throwerrorf(HSQUIRRELVM v, const SQChar *fmt, ...) __attribute__((format(printf, 2, 3)));

// Installs _sqstd_compiler_message as v's compiler error handler and _sqstd_aux_printerror as its runtime one.
void sqstd_seterrorhandlers(HSQUIRRELVM v);
// The runtime error handler: the "AN ERROR HAS OCCURRED" banner and the call-stack text through the error function.
SQInteger _sqstd_aux_printerror(HSQUIRRELVM v);
// The compiler error handler: the message, "source:line:column" and the excerpt through the error function.
void _sqstd_compiler_message(HSQUIRRELVM v, SQMessageSeverity severity, const SQChar *message, const SQChar *sourceName,
                             SQInteger line, SQInteger column, const SQChar *extraInfo);
// Prints the call-stack text through v's error function (nothing when it has none).
void sqstd_printcallstack(HSQUIRRELVM v);
// Pushes the call-stack text as one string; 0, or -1 with "Cannot allocate memory".
SQRESULT sqstd_formatcallstackstring(HSQUIRRELVM v);
// Writes the call-stack text piece by piece through pf.
void collect_stack_string(HSQUIRRELVM v, SQPRINTFUNCTION pf);
// Writes one value in the short form the locals report uses inside containers.
void print_simple_value(HSQUIRRELVM v, SQPRINTFUNCTION pf, const HSQOBJECT &value);

// The locals report shows string values shortened to their length and a short prefix and blanks locals whose
// names suggest secrets, unless the full dump is switched on (process-wide; off at start) for debugging.
void sqstd_setfulllocalsdump(bool enabled);
bool sqstd_getfulllocalsdump();
