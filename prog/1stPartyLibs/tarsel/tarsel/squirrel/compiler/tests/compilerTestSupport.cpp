// Compiler test helpers: the recording VM family, the python3 runner, the catalogue guard.
#include "compilerTestSupport.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

// Connects a Squirrel VM to plain C++ lists and gives tests their helper functions. The two static
// callbacks have no object of their own, so they find their CompilerVm through the foreign
// pointer, which the constructor sets before it registers them. That stored address is why a
// CompilerVm must stay where it was built. The catalogue guard copies the disabled flags on
// construction and writes them back on destruction.
static void recordError(HSQUIRRELVM v, SQMessageSeverity sev, const SQChar *msg, const SQChar *, SQInteger line,
                        SQInteger column, const SQChar *extra)
{
  CompilerVm *vm = (CompilerVm *)sq_getforeignptr(v);
  vm->seen.push_back({int(sev), msg, int(line), int(column), extra ? extra : "", extra != nullptr});
}

static void recordHook(HSQUIRRELVM v, const SQDiagnosticRecord *r)
{
  CompilerVm *vm = (CompilerVm *)sq_getforeignptr(v);
  vm->hooks.push_back({r->id, r->textId, r->line, r->column, r->width, r->message, r->isError});
}

CompilerVm::CompilerVm() : v(sq_open(1024)), ss(v->_sharedstate)
{
  sq_setforeignptr(v, this);
  sq_setcompilererrorhandler(v, recordError);
  sq_setcompilerdiaghandler(v, recordHook);
}

CompilerVm::~CompilerVm()
{
  sq_close(v);
}

std::string CompilerVm::lastError() const
{
  if (sq_type(v->_lasterror) != OT_STRING) return "";
  // Takes the stored length instead of stopping at a zero byte, so the whole string is returned.
  return std::string(_stringval(v->_lasterror), size_t(_string(v->_lasterror)->_len));
}

std::vector<std::string> runPython(const std::string &script, const std::string &input)
{
  // mkstemp writes the final name over the X characters, so this has to be a writable array.
  char scriptPath[] = "/tmp/compilerTestXXXXXX";
  int fd = mkstemp(scriptPath);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, script.data(), script.size()), ssize_t(script.size()));
  close(fd);
  char inputPath[] = "/tmp/compilerTestInXXXXXX";
  fd = mkstemp(inputPath);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, input.data(), input.size()), ssize_t(input.size()));
  close(fd);
  std::string cmd = std::string("timeout 30 /usr/bin/python3 ") + scriptPath + " < " + inputPath;
  FILE *p = popen(cmd.c_str(), "r");
  std::vector<std::string> lines;
  char buf[4096];
  while (p && fgets(buf, sizeof(buf), p))
  {
    // A line longer than 4095 bytes comes back from fgets in pieces and gives several entries.
    std::string l(buf);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    lines.push_back(l);
  }
  // Zero means the script ended normally; an uncaught exception, the 30-second timeout or a failed
  // popen (-1) fails the test.
  EXPECT_EQ(p ? pclose(p) : -1, 0);
  unlink(scriptPath);
  unlink(inputPath);
  return lines;
}

std::string toHex(const std::string &bytes)
{
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes)
  {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

CatalogueGuard::CatalogueGuard()
{
  for (int i = 0; i < SQCompilation::DI_NUM_OF_DIAGNOSTICS; i++)
    saved[i] = SQCompilation::diagnosticDescriptors[i].disabled;
}

CatalogueGuard::~CatalogueGuard()
{
  for (int i = 0; i < SQCompilation::DI_NUM_OF_DIAGNOSTICS; i++)
    SQCompilation::diagnosticDescriptors[i].disabled = saved[i];
}
