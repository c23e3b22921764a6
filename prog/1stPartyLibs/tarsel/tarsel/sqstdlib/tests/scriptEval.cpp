// A VM with the small standard libraries in its root table for the library tests.
#include "scriptEval.h"

#include <sqstdblob.h>
#include <sqstddatetime.h>
#include <sqstddebug.h>
#include <sqstdio.h>
#include <sqstdmath.h>
#include <sqstdsystem.h>

// The register calls install into the table on the top of the stack, so the root table is pushed
// once before them and popped after the last.
ScriptVm::ScriptVm() : v(sq_open(1024))
{
  sq_pushroottable(v);
  sqstd_register_bloblib(v);
  sqstd_register_iolib(v);
  sqstd_register_mathlib(v);
  sqstd_register_systemlib(v);
  sqstd_register_datetimelib(v);
  sqstd_register_debuglib(v);
  sq_poptop(v);
}

ScriptVm::~ScriptVm()
{
  sq_close(v);
}

std::string ScriptVm::run(const std::string &src)
{
  // The height is saved because the paths below leave different numbers of values behind; one
  // sq_settop at the end clears them all.
  SQInteger top = sq_gettop(v);
  std::string out;
  if (SQ_FAILED(sq_compile(v, src.data(), SQInteger(src.size()), "snippet", SQFalse)))
    out = "error: compile";
  else
  {
    sq_pushroottable(v);
    if (SQ_SUCCEEDED(sq_call(v, 1, SQTrue, SQFalse)) && SQ_SUCCEEDED(sq_tostring(v, -1)))
    {
      const SQChar *s = "";
      sq_getstring(v, -1, &s);
      // The text is copied here, before sq_settop drops the string it points into.
      out = s;
    }
    else
    {
      // A failed conversion to a string lands here as well as a failed call.
      sq_getlasterror(v);
      const SQChar *s = "";
      out = std::string("error: ") + (SQ_SUCCEEDED(sq_getstring(v, -1, &s)) ? s : "?");
    }
  }
  sq_settop(v, top);
  return out;
}
