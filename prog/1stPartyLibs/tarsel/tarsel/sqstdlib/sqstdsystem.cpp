// The system library: environment, shell commands and file removal and renaming for scripts.
#include "sqstdsystem.h"
#include "sqstdregister.h"

#include <stdio.h>
#include <stdlib.h>

namespace
{
// The pointer is initialised before the fetch, so a caller passes a valid C text on to the C
// library even when sq_getstring leaves it untouched.
const SQChar *string_arg(HSQUIRRELVM v, SQInteger idx)
{
  const SQChar *s = "";
  sq_getstring(v, idx, &s);
  return s;
}

// An unset variable gives null, which a script can tell apart from a variable set to an empty
// text. Index 1 holds this, so the script's own arguments begin at 2.
SQInteger system_getenv(HSQUIRRELVM v)
{
  const char *value = getenv(string_arg(v, 2));
  if (value)
    sq_pushstring(v, value, -1);
  else
    sq_pushnull(v);
  return 1;
}

SQInteger system_setenv(HSQUIRRELVM v)
{
  // The last argument, 1, makes setenv replace an existing value; with 0 it would keep the old
  // value and still report success.
  if (setenv(string_arg(v, 2), string_arg(v, 3), 1) != 0) return sq_throwerror(v, "setenv() failed");
  return 0;
}

// Running the script's command is this function's job; the UI pack's signature is the trust boundary.
SQInteger system_system(HSQUIRRELVM v)
{
  // The status goes to the script undecoded. On Linux that is a wait status, so a command that
  // exits with 3 arrives as 768.
  sq_pushinteger(v, system(string_arg(v, 2)));
  return 1;
}

SQInteger system_remove(HSQUIRRELVM v)
{
  if (remove(string_arg(v, 2)) != 0) return sq_throwerror(v, "remove() failed");
  return 0;
}

SQInteger system_rename(HSQUIRRELVM v)
{
  // On POSIX an existing file at the new name is replaced silently, so success does not mean that
  // the name was free.
  if (rename(string_arg(v, 2), string_arg(v, 3)) != 0) return sq_throwerror(v, "rename() failed");
  return 0;
}

// The parameter count includes this: 2 for getenv means this plus one argument. In the type mask
// '.' accepts anything for this and 's' demands a string. The row with the null name ends the walk
// in sqstd_register_rows, so it must stay last.
const SQRegFunction systemlib_funcs[] = {{"getenv", system_getenv, 2, ".s", nullptr, false, false},
                                         {"setenv", system_setenv, 3, ".ss", nullptr, false, false},
                                         {"system", system_system, 2, ".s", nullptr, false, false},
                                         {"remove", system_remove, 2, ".s", nullptr, false, false},
                                         {"rename", system_rename, 3, ".ss", nullptr, false, false},
                                         {nullptr, nullptr, 0, nullptr, nullptr, false, false}};
} // namespace

// The target table must be on the top of the stack. A row pushes a name and a closure, and
// sq_newslot pops both, so the table is on top again for the next row.
void sqstd_register_rows(HSQUIRRELVM v, const SQRegFunction *rows)
{
  for (const SQRegFunction *r = rows; r->name; r++)
  {
    sq_pushstring(v, r->name, -1);
    sq_newclosure(v, r->f, 0);
    sq_setparamscheck(v, r->nparamscheck, r->typemask);
    sq_setnativeclosurename(v, -1, r->name);
    if (r->docstring) sq_setnativeclosuredocstring(v, -1, r->docstring);
    sq_newslot(v, -3, SQFalse);
  }
}

SQRESULT sqstd_register_systemlib(HSQUIRRELVM v)
{
  sqstd_register_rows(v, systemlib_funcs);
  return SQ_OK;
}

void sqstd_register_command_line_args(HSQUIRRELVM v, int argc, char **argv)
{
  sq_pushroottable(v);
  sq_pushstring(v, "__argv", -1);
  sq_newarray(v, 0);
  for (int i = 0; i < argc; i++)
  {
    sq_pushstring(v, argv[i], -1);
    sq_arrayappend(v, -2);
  }
  // At this point the root table is at -3, the name at -2 and the filled array at -1. The slot
  // takes the upper two, and the pop below removes the root table, which restores the stack
  // height.
  sq_newslot(v, -3, SQFalse);
  sq_poptop(v);
}
