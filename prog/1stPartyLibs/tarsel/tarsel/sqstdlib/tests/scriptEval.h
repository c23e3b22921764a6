// A VM with the io, math, system, date-time and debug libraries in its root table, evaluating script snippets.
#pragma once

#include <squirrel.h>

#include <string>

struct ScriptVm
{
  ScriptVm();
  ~ScriptVm();
  ScriptVm(const ScriptVm &) = delete;
  ScriptVm &operator=(const ScriptVm &) = delete;

  // Runs the statements src with the root table as this and answers the string form of their result, or
  // "error: " and the error text.
  std::string run(const std::string &src);
  // run("return " + expr).
  std::string eval(const std::string &expr) { return run("return " + expr); }

  HSQUIRRELVM v;
};
