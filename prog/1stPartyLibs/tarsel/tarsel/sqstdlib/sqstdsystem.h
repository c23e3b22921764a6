// The system library: environment variables, shell commands, removing and renaming files.
#pragma once

#include <squirrel.h>

// Registers getenv, setenv, system, remove and rename into the table on the stack top; 0.
// These act on the whole process; scripts of a signed UI pack are trusted to call them.
SQRESULT sqstd_register_systemlib(HSQUIRRELVM v);

// Sets the root table's "__argv" to an array of the argc argument texts.
void sqstd_register_command_line_args(HSQUIRRELVM v, int argc, char **argv);
