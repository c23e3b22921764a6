// Test and benchmark runner: compiles one script file and runs it with print and println.
#include <sqcompiler.h>
#include <sqstdblob.h>
#include <sqstdstring.h>
#include <squirrel.h>
#include <sqvm.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <set>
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

void compilerError(HSQUIRRELVM, SQMessageSeverity, const SQChar *message, const SQChar *sourcename, SQInteger line,
                   SQInteger column, const SQChar *excerpt)
{
  fprintf(stderr, "%s:%d:%d: %s\n", sourcename ? sourcename : "", int(line), int(column), message);
  if (excerpt) fputs(excerpt, stderr);
}

// Writes every argument through the print callback, blanks between them, and a line end when asked.
SQInteger printArgs(HSQUIRRELVM v, bool newline)
{
  SQPRINTFUNCTION pf = sq_getprintfunc(v);
  if (!pf) return 0;
  SQInteger top = sq_gettop(v);
  for (SQInteger i = 2; i <= top; i++)
  {
    if (i > 2) pf(v, " ");
    if (SQ_SUCCEEDED(sq_tostring(v, i)))
    {
      const SQChar *s = nullptr;
      SQInteger len = 0;
      sq_getstringandsize(v, -1, &s, &len);
      pf(v, "%.*s", int(len), s);
      sq_poptop(v);
    }
    else pf(v, "< _tostring() call error >");
  }
  if (newline) pf(v, "\n");
  return 0;
}

SQInteger scriptPrint(HSQUIRRELVM v)
{
  return printArgs(v, false);
}

SQInteger scriptPrintln(HSQUIRRELVM v)
{
  return printArgs(v, true);
}

// Reports an uncaught script error on stderr.
SQInteger errorHandler(HSQUIRRELVM v)
{
  const SQChar *msg = "unknown error";
  if (sq_gettop(v) >= 2 && SQ_SUCCEEDED(sq_tostring(v, 2)))
  {
    sq_getstring(v, -1, &msg);
    fprintf(stderr, "ERROR: %s\n", msg);
    sq_poptop(v);
    return 0;
  }
  fprintf(stderr, "ERROR: %s\n", msg);
  return 0;
}

void registerFunction(HSQUIRRELVM v, const char *name, SQFUNCTION f)
{
  sq_pushstring(v, name, -1);
  sq_newclosure(v, f, 0);
  sq_setnativeclosurename(v, -1, name);
  sq_newslot(v, -3, SQFalse);
}

// The names of the string-keyed slots of the table at idx (an absolute index).
std::set<std::string> slotNames(HSQUIRRELVM v, SQInteger idx)
{
  std::set<std::string> names;
  sq_pushnull(v);
  while (SQ_SUCCEEDED(sq_next(v, idx)))
  {
    const SQChar *key = nullptr;
    if (SQ_SUCCEEDED(sq_getstring(v, -2, &key))) names.insert(key);
    sq_pop(v, 2);
  }
  sq_poptop(v);
  return names;
}

// Copies the string-keyed slots of the table at from whose names are not in skip into the table at to (absolute).
void copyNewSlots(HSQUIRRELVM v, SQInteger from, SQInteger to, const std::set<std::string> &skip)
{
  sq_pushnull(v);
  while (SQ_SUCCEEDED(sq_next(v, from)))
  {
    const SQChar *key = nullptr;
    if (SQ_SUCCEEDED(sq_getstring(v, -2, &key)) && !skip.count(key))
    {
      sq_push(v, -2);
      sq_push(v, -2);
      sq_newslot(v, to, SQFalse);
    }
    sq_pop(v, 2);
  }
  sq_poptop(v);
}

bool readFile(const char *path, std::string &out)
{
  FILE *f = fopen(path, "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}
} // namespace

int main(int argc, char **argv)
{
  bool noOpt = false, hoist = false;
  const char *path = nullptr;
  for (int i = 1; i < argc; i++)
  {
    if (strcmp(argv[i], "--no-opt") == 0) noOpt = true;
    else if (strcmp(argv[i], "--hoist") == 0) hoist = true;
    else if (!path) path = argv[i];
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
  std::string source;
  if (!readFile(path, source))
  {
    fprintf(stderr, "tarselRun: cannot read '%s'\n", path);
    return 2;
  }

  HSQUIRRELVM v = sq_open(1024);
  sq_setprintfunc(v, printToStdout, printToStderr);
  sq_setcompilererrorhandler(v, compilerError);
  if (noOpt) v->_sharedstate->_langfeatures |= 0x200; // the optimizer switch-off bit of the shared default
  if (hoist) sq_setcompilationoption(v, 0x2, true);
  sq_newclosure(v, errorHandler, 0);
  sq_seterrorhandler(v);

  // Scripts reach globals only through '::', so the functions are also given as compile-time bindings.
  sq_pushroottable(v);
  registerFunction(v, "print", scriptPrint);
  registerFunction(v, "println", scriptPrintln);
  SQInteger root = sq_gettop(v);
  std::set<std::string> before = slotNames(v, root);
  // The standard libraries go into the root table, as the launcher registers them, and become bindings too.
  sqstd_register_stringlib(v);
  sqstd_register_bloblib(v);
  sq_newtable(v);
  registerFunction(v, "print", scriptPrint);
  registerFunction(v, "println", scriptPrintln);
  copyNewSlots(v, root, root + 1, before);
  sq_remove(v, root);
  HSQOBJECT bindings;
  sq_getstackobj(v, -1, &bindings);
  sq_addref(v, &bindings);
  sq_poptop(v);

  int status = 0;
  if (SQ_FAILED(sq_compile(v, source.data(), SQInteger(source.size()), path, SQTrue, &bindings)))
    status = 1;
  else
  {
    sq_pushroottable(v);
    if (SQ_FAILED(sq_call(v, 1, SQFalse, SQTrue))) status = 1;
    sq_poptop(v);
  }
  fflush(stdout);
  sq_release(v, &bindings);
  sq_close(v);
  return status;
}
