// Helpers shared by the standard libraries.
#include "sqstdaux.h"

#include <stdarg.h>
#include <stdio.h>

SQRESULT sqstd_throwerrorf(HSQUIRRELVM v, const SQChar *fmt, ...)
{
  char buf[512];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, sizeof(buf), fmt, args);
  va_end(args);
  return sq_throwerror(v, buf);
}
