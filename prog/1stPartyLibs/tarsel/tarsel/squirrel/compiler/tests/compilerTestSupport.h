// Helpers of the compiler tests: a VM family that records what the compiler reports, python3 as a reference.
#pragma once

#include <compilationcontext.h>

#include <sqstate.h>
#include <sqvm.h>

#include <string>
#include <vector>

// One delivered diagnostic, as the handler and the hook saw it.
struct SeenDiagnostic
{
  int severity;
  std::string message;
  int line;
  int column;
  std::string excerpt; // empty when the handler got none
  bool hasExcerpt;
};

struct SeenHookCall
{
  int id;
  std::string textId;
  int line, column, width;
  std::string message;
  bool isError;
};

// A VM family whose compiler error handler and diagnostic hook record every call.
struct CompilerVm
{
  CompilerVm();
  ~CompilerVm();
  CompilerVm(const CompilerVm &) = delete;
  CompilerVm &operator=(const CompilerVm &) = delete;

  // The VM's last error as text; empty when it is not a string.
  std::string lastError() const;

  HSQUIRRELVM v;
  SQSharedState *ss;
  std::vector<SeenDiagnostic> seen;
  std::vector<SeenHookCall> hooks;
};

// Runs /usr/bin/python3 on a script with the given input; returns its standard output lines.
std::vector<std::string> runPython(const std::string &script, const std::string &input);

// Turns bytes into lower-case hex.
std::string toHex(const std::string &bytes);

// Restores the process-wide disabled flags of the catalogue when the test ends.
struct CatalogueGuard
{
  CatalogueGuard();
  ~CatalogueGuard();
  bool saved[SQCompilation::DI_NUM_OF_DIAGNOSTICS];
};
