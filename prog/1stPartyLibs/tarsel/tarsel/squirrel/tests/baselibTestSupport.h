// Helpers of the default-method tests: calling a type method through the embedding API, building values,
// and running python3 once over a batch of cases.
#pragma once

#include "vmTestSupport.h"

#include <string>
#include <vector>

// The outcome of one method call: its result, or the last error's text.
struct MethodResult
{
  bool ok = false;
  SQObjectPtr res;
  std::string err;
};

// Calls the built-in method name of self's type with args through sq_call, the stack left as it was.
MethodResult call_method(VmFamily &f, const SQObjectPtr &self, const char *name,
                         const std::vector<SQObjectPtr> &args = {});
// Calls any callable value with receiver and args through sq_call.
MethodResult call_value(VmFamily &f, const SQObjectPtr &fn, const SQObjectPtr &self,
                        const std::vector<SQObjectPtr> &args = {});

// A native closure of fn with a parameter-count rule (0: none).
SQObjectPtr native_fn(VmFamily &f, SQFUNCTION fn, SQInteger nparamscheck = 0);

SQObjectPtr arr(VmFamily &f, const std::vector<SQObjectPtr> &vals);
SQObjectPtr tbl(VmFamily &f, const std::vector<std::pair<SQObjectPtr, SQObjectPtr>> &slots);

// A compact text of a value: integers, floats, strings as 'x', arrays as [a, b], tables as {k: v} in key order.
std::string show(const SQObject &o);

// Runs /usr/bin/python3 on script with input on its standard input; returns its standard output.
std::string run_python(const std::string &script, const std::string &input);
