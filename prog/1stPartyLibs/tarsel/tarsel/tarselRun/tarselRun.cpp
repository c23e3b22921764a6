// Test and benchmark runner: hosts one script file as the launcher hosts its main script, through the module
// system with the standard error handlers.
#include <sqmodules.h>
#include <sqstdaux.h>
#include <sqstddatetime.h>
#include <sqstdio.h>
#include <sqstdmath.h>
#include <sqstdsystem.h>
#include <squirrel.h>
#include <sqvm.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <string>

namespace
{
void printToStdout(HSQUIRRELVM, const SQChar *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  vfprintf(stdout, fmt, args);
  va_end(args);
}

void printToStderr(HSQUIRRELVM, const SQChar *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  vfprintf(stderr, fmt, args);
  va_end(args);
}

} // namespace

int main(int argc, char **argv)
{
  bool noOpt = false, hoist = false;
  const char *path = nullptr;
  for (int i = 1; i < argc; i++)
  {
    if (strcmp(argv[i], "--no-opt") == 0)
      noOpt = true;
    else if (strcmp(argv[i], "--hoist") == 0)
      hoist = true;
    else if (!path)
      path = argv[i];
    else
    {
      fprintf(stderr, "usage: tarselRun [--no-opt] [--hoist] FILE\n");
      return 2;
    }
  }
  if (!path)
  {
    fprintf(stderr, "usage: tarselRun [--no-opt] [--hoist] FILE\n");
    return 2;
  }
  // The script's folder is the only root: the script is its main module, and what it requires resolves
  // against the folder of the requiring script and stays inside that folder.
  std::string file(path), folder = ".";
  size_t slash = file.rfind('/');
  if (slash != std::string::npos)
  {
    folder = slash ? file.substr(0, slash) : "/";
    file = file.substr(slash + 1);
  }

  HSQUIRRELVM v = sq_open(1024);
  sq_setprintfunc(v, printToStdout, printToStderr);
  if (noOpt) v->_sharedstate->_langfeatures |= 0x200; // the optimizer switch-off bit of the shared default
  if (hoist) sq_setcompilationoption(v, 0x2, true);
  sqstd_seterrorhandlers(v);

  int status = 0;
  {
    SqModulesFolderAccess access({folder});
    SqModules modules(v, &access);
    // The launcher's native modules, in its order, and its root-table libraries.
    modules.registerMathLib();
    modules.registerDebugLib();
    modules.registerStringLib();
    modules.registerSystemLib();
    modules.registerIoStreamLib();
    modules.registerIoLib();
    modules.registerDateTimeLib();
    sq_pushroottable(v);
    sqstd_register_mathlib(v);
    sqstd_register_systemlib(v);
    sqstd_register_datetimelib(v);
    sqstd_register_iolib(v);
    sq_poptop(v);
    Sqrat::Object exports;
    std::string err;
    if (!modules.requireModule(file.c_str(), true, SqModules::__main__, exports, err))
    {
      fflush(stdout);
      fprintf(stderr, "%s\n", err.c_str());
      status = 1;
    }
  }
  fflush(stdout);
  sq_close(v);
  return status;
}
