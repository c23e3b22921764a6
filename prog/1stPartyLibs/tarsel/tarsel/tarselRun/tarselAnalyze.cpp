// tarselRun --analyze: the static analyzer over script files, each prepared as the module system prepares a module.
#include "tarselAnalyze.h"

#include <sqmodules.h>
#include <sqstddatetime.h>
#include <sqstdio.h>
#include <sqstdmath.h>
#include <sqstdsystem.h>
#include <squirrel.h>

#include <charconv>
#include <chrono>
#include <fcntl.h>
#include <malloc.h>
#include <set>
#include <stdio.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
size_t findings = 0;

// The findings not yet written: a file's findings go out together, at its end or when the buffer is full.
char pending[1 << 18];
size_t pendingLength = 0;

void flushFindings()
{
  fwrite(pending, 1, pendingLength, stdout);
  pendingLength = 0;
}

// The message after the first ": " (the severity's), the whole message without one.
const char *findingText(const char *message)
{
  const char *text = strchr(message, ':');
  while (text && text[1] != ' ') text = strchr(text + 1, ':');
  return text ? text + 2 : message;
}

// The two digits of each number below 100.
const char digitPairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                          "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                          "8081828384858687888990919293949596979899";

// Writes value in decimal at out, which has room for 20 bytes; returns the end.
inline char *writeNumber(char *out, long long value)
{
  if (value < 0 || value >= 10000) return std::to_chars(out, out + 20, value).ptr;
  const unsigned v = unsigned(value);
  if (v < 10)
  {
    *out = char('0' + v);
    return out + 1;
  }
  if (v < 100)
  {
    memcpy(out, digitPairs + 2 * v, 2);
    return out + 2;
  }
  if (v < 1000)
  {
    *out = char('0' + v / 100);
    memcpy(out + 1, digitPairs + 2 * (v % 100), 2);
    return out + 3;
  }
  memcpy(out, digitPairs + 2 * (v / 100), 2);
  memcpy(out + 2, digitPairs + 2 * (v % 100), 2);
  return out + 4;
}

// Writes ":LINE:COL: " at out, which has room for 48 bytes; returns the end.
inline char *writePosition(char *out, long long line, long long column)
{
  *out++ = ':';
  out = writeNumber(out, line);
  *out++ = ':';
  out = writeNumber(out, column);
  *out++ = ':';
  *out++ = ' ';
  return out;
}

// Findings go to stdout as "FILE:LINE:COL: w303 (text-id) message"; compile errors go to stderr.
void printFinding(HSQUIRRELVM, SQMessageSeverity severity, const SQChar *message, const SQChar *file, SQInteger line,
                  SQInteger column, const SQChar *)
{
  if (severity == SQMessageSeverity(2))
  {
    flushFindings();
    fprintf(stderr, "%s:%lld:%lld: %s\n", file ? file : "?", (long long)line, (long long)column, message);
    return;
  }
  const char *text = findingText(message);
  findings++;
  // The same text as the printf form, written straight into the pending block.
  const char *name = file ? file : "?";
  // Measured every time: a module compiled during the analysis reports under a name freed when its load ends.
  const size_t nameLength = strlen(name), textLength = strlen(text);
  const size_t most = nameLength + 48 + textLength + 1;
  if (most > sizeof(pending) - pendingLength) flushFindings();
  if (most > sizeof(pending))
  {
    char position[48];
    fputs(name, stdout);
    fwrite(position, 1, size_t(writePosition(position, line, column) - position), stdout);
    fputs(text, stdout);
    fputc('\n', stdout);
    return;
  }
  char *out = pending + pendingLength;
  memcpy(out, name, nameLength);
  out = writePosition(out + nameLength, line, column);
  memcpy(out, text, textLength);
  out[textLength] = '\n';
  pendingLength = size_t(out + textLength + 1 - pending);
}

bool readFile(const char *path, std::vector<char> &out)
{
  FILE *f = fopen(path, "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

double millisSince(std::chrono::steady_clock::time_point t0)
{
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Parses, translates and analyses one file; false when it cannot be read or does not compile.
bool analyzeFile(SqModules &modules, const char *path, bool timing)
{
  HSQUIRRELVM v = modules.sqvm;
  std::vector<char> bytes;
  if (!readFile(path, bytes))
  {
    fprintf(stderr, "tarselRun: cannot read %s\n", path);
    return false;
  }
  const char *source = bytes.data();
  size_t size = bytes.size();
  if (size > 2 && (unsigned char)source[0] == 0xEF && (unsigned char)source[1] == 0xBB &&
      (unsigned char)source[2] == 0xBF)
    source += 3, size -= 3;

  SQInteger top = sq_gettop(v);
  Sqrat::Table stateStorage = modules.setupStateStorage(path);
  Sqrat::Array refHolder(v, 0);
  Sqrat::Table bindings(v);
  modules.bindBaseLib(bindings.GetObject());
  modules.bindModuleApi(bindings.GetObject(), stateStorage, refHolder, path, path);
  modules.bindRequireApi(bindings.GetObject());

  auto t0 = std::chrono::steady_clock::now();
  SqASTData *ast = sq_parsetoast(v, source, SQInteger(size), path, SQTrue, SQTrue);
  double parseMs = millisSince(t0);
  if (!ast) return false;

  SQInteger nimports = 0;
  tagSQModuleImport *imports = nullptr;
  std::string error;
  bool ok = SQ_SUCCEEDED(sq_getimports(v, ast, &nimports, &imports));
  if (ok)
  {
    ok = modules.importModules(path, bindings, imports, int(nimports), error);
    sq_freeimports(v, nimports, imports);
  }
  if (!ok)
  {
    flushFindings();
    fprintf(stderr, "%s: %s\n", path, error.c_str());
    sq_releaseASTData(v, ast);
    sq_settop(v, top);
    return false;
  }

  t0 = std::chrono::steady_clock::now();
  HSQOBJECT frozen = bindings.GetObject();
  frozen._flags |= SQOBJ_FLAG_IMMUTABLE;
  ok = SQ_SUCCEEDED(sq_translateasttobytecode(v, ast, &frozen, source, SQInteger(size), SQTrue));
  double translateMs = millisSince(t0);
  sq_settop(v, top);
  if (ok)
  {
    t0 = std::chrono::steady_clock::now();
    sq_checktrailingspaces(v, path, source, SQInteger(size));
    sq_analyzeast(v, ast, &bindings.GetObject(), source, SQInteger(size));
    flushFindings();
    double analysisMs = millisSince(t0);
    if (timing)
      fprintf(stderr, "%s: parse %.3f ms, translate %.3f ms, analysis %.3f ms\n", path, parseMs, translateMs,
              analysisMs);
  }
  flushFindings();
  sq_releaseASTData(v, ast);
  return ok;
}

void usage()
{
  fprintf(stderr, "usage: tarselRun --analyze [--config FILE] [--time] [--disable TEXTID]... FILE...\n");
}
} // namespace

int analyzeMain(int argc, char **argv)
{
  const char *config = nullptr;
  bool timing = false;
  std::vector<const char *> disabled, files;
  for (int i = 0; i < argc; i++)
  {
    if (strcmp(argv[i], "--config") == 0 && i + 1 < argc)
      config = argv[++i];
    else if (strcmp(argv[i], "--disable") == 0 && i + 1 < argc)
      disabled.push_back(argv[++i]);
    else if (strcmp(argv[i], "--time") == 0)
      timing = true;
    else if (argv[i][0] == '-')
    {
      usage();
      return 2;
    }
    else
      files.push_back(argv[i]);
  }
  if (files.empty())
  {
    usage();
    return 2;
  }

  // Every file's analysis frees its whole arena at the end: the heap keeps those pages for the next file instead of
  // returning them and faulting them in again.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  // Findings written to a pipe wait for its reader once its 64 KiB are full: a larger pipe takes a file's findings
  // in one go. Where stdout is no pipe, or the system refuses the size, the writes stay as they are.
  fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);

  sq_resetanalyzerconfig();
  if (config && !sq_loadanalyzerconfig(config))
  {
    fprintf(stderr, "cannot load analyzer configuration %s\n", config);
    return 2;
  }

  // Required modules resolve against the folders of the analysed files.
  std::set<std::string> folders;
  for (const char *f : files)
  {
    std::string path(f);
    size_t slash = path.rfind('/');
    folders.insert(slash == std::string::npos ? "." : slash ? path.substr(0, slash) : "/");
  }

  HSQUIRRELVM v = sq_open(1024);
  // The root-table libraries tarselRun gives its scripts: their names exist at run time.
  sq_pushroottable(v);
  sqstd_register_mathlib(v);
  sqstd_register_systemlib(v);
  sqstd_register_datetimelib(v);
  sqstd_register_iolib(v);
  HSQOBJECT root;
  sq_getstackobj(v, -1, &root);
  sq_mergeglobalnames(&root);
  sq_poptop(v);
  int status = 0;
  {
    SqModulesFolderAccess access(std::vector<std::string>(folders.begin(), folders.end()));
    SqModules modules(v, &access);
    modules.registerMathLib();
    modules.registerDebugLib();
    modules.registerStringLib();
    modules.registerSystemLib();
    modules.registerIoStreamLib();
    modules.registerIoLib();
    modules.registerDateTimeLib();
    // The module system switches the syntax-stage warnings off; an analysis wants them, the disabled ones aside.
    sq_enablesyntaxwarnings(true);
    for (const char *id : disabled)
      if (!sq_setdiagnosticstatebyname(id, false)) fprintf(stderr, "tarselRun: unknown diagnostic %s\n", id);
    sq_setcompilererrorhandler(v, printFinding);
    // printFinding never shows the excerpt.
    sq_setcompilererrorexcerpts(v, SQFalse);

    for (const char *f : files)
      if (!analyzeFile(modules, f, timing)) status = 2;
    sq_checkglobalnames(v);
    flushFindings();
  }
  fflush(stdout);
  sq_close(v);
  if (status) return status;
  return findings ? 1 : 0;
}
