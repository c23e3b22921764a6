// Helpers of the standard library tests: a VM with the libraries registered, calls of script-visible natives.
#pragma once

#include <squirrel.h>

#include <functional>
#include <string>
#include <vector>

// One argument of a call: pushes itself.
struct Arg
{
  Arg(int i) : push([i](HSQUIRRELVM v) { sq_pushinteger(v, i); }) {}
  Arg(SQInteger i) : push([i](HSQUIRRELVM v) { sq_pushinteger(v, i); }) {}
  Arg(double f) : push([f](HSQUIRRELVM v) { sq_pushfloat(v, SQFloat(f)); }) {}
  Arg(bool b) : push([b](HSQUIRRELVM v) { sq_pushbool(v, b); }) {}
  Arg(const char *s) : push([s](HSQUIRRELVM v) { sq_pushstring(v, s, -1); }) {}
  Arg(const std::string &s) : push([s](HSQUIRRELVM v) { sq_pushstring(v, s.data(), SQInteger(s.size())); }) {}
  Arg(std::nullptr_t) : push([](HSQUIRRELVM v) { sq_pushnull(v); }) {}
  Arg(HSQOBJECT o) : push([o](HSQUIRRELVM v) { sq_pushobj(v, o); }) {}
  std::function<void(HSQUIRRELVM)> push;
};

// A VM with the blob and string libraries in its root table, for the life of the object.
struct StdVm
{
  StdVm();
  ~StdVm();
  StdVm(const StdVm &) = delete;
  StdVm &operator=(const StdVm &) = delete;

  // Calls self.name(args...) (self null: the root table's name) and keeps the result; false with err set.
  bool call(HSQOBJECT self, const char *name, std::vector<Arg> args = {});
  // Calls the root table's name(args...) with the root table as this.
  bool callRoot(const char *name, std::vector<Arg> args = {}) { return call(HSQOBJECT{}, name, std::move(args)); }
  // The error text of the last failed call, or "" when the error was not a string.
  std::string err;
  // The result of the last successful call, held by reference.
  HSQOBJECT result{};

  SQInteger resultInt() const;
  SQFloat resultFloat() const;
  std::string resultString() const;
  // A new blob holding bytes, held by reference until the VM closes.
  HSQOBJECT blob(const std::string &bytes);
  // The bytes of the blob value.
  std::string blobBytes(HSQOBJECT b);
  // A value kept for the life of the VM.
  HSQOBJECT keep(HSQOBJECT o);

  HSQUIRRELVM v;
  std::vector<HSQOBJECT> held;
};

// The standard output of a shell command run with /bin/sh.
std::string run_command(const std::string &cmd);

// Lower-case hexadecimal of the bytes.
std::string hex(const std::string &bytes);
