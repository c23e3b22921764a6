// Helpers of the standard library tests.
#include "stdTestSupport.h"

#include <sqstdblob.h>
#include <sqstdstring.h>

#include <sqclass.h>
#include <sqstate.h>
#include <sqtable.h>
#include <sqvm.h>

#include <stdio.h>

// Owns a VM for the tests and turns script calls into C++ values. A call pushes its target and
// arguments, runs, and stores either a referenced result or an error text, then restores the stack
// height. Objects that must outlive the stack are referenced in held. The free functions give the
// tests shell output and readable bytes.
StdVm::StdVm() : v(sq_open(1024))
{
  sq_pushroottable(v);
  sqstd_register_bloblib(v);
  sqstd_register_stringlib(v);
  sq_poptop(v);
}

// References must be dropped while the VM is still open, so sq_close comes last.
StdVm::~StdVm()
{
  for (HSQOBJECT &o : held) sq_release(v, &o);
  sq_release(v, &result);
  sq_close(v);
}

// Each call adds one reference and one entry in held, so keeping the same object twice still
// balances in the destructor.
HSQOBJECT StdVm::keep(HSQOBJECT o)
{
  sq_addref(v, &o);
  held.push_back(o);
  return o;
}

bool StdVm::call(HSQOBJECT self, const char *name, std::vector<Arg> args)
{
  SQInteger top = sq_gettop(v);
  if (self._type == OT_NULL)
    sq_pushroottable(v);
  else
    sq_pushobj(v, self);
  sq_pushstring(v, name, -1);
  // Success replaces the name with the member, failure removes it. With the metamethod pushed
  // below, both paths end with self under the function.
  if (SQ_FAILED(sq_get(v, -2)))
  {
    // Metamethods are not members: take the class's own.
    SQObjectPtr index;
    SQObjectPtr key(SQString::Create(v->_sharedstate, name));
    if (self._type != OT_INSTANCE || !_table(v->_sharedstate->_metamethodindex)->Get(key, index))
    {
      err = std::string("no member ") + name;
      sq_settop(v, top);
      return false;
    }
    sq_pushobj(v, self._unVal.pInstance->_class->_metamethods[_integer(index)]);
  }
  // Copies self as this, which is also why the argument count below is one higher.
  sq_push(v, -2);
  for (Arg &a : args) a.push(v);
  bool ok = SQ_SUCCEEDED(sq_call(v, SQInteger(args.size()) + 1, SQTrue, SQFalse));
  if (ok)
  {
    // The old result is released first, and the new one is referenced before sq_settop takes it
    // off the stack. A failed call leaves the previous result untouched.
    sq_release(v, &result);
    sq_getstackobj(v, -1, &result);
    sq_addref(v, &result);
    err.clear();
  }
  else
  {
    sq_getlasterror(v);
    const SQChar *s = nullptr;
    err = SQ_SUCCEEDED(sq_getstring(v, -1, &s)) ? s : "";
  }
  sq_settop(v, top);
  return ok;
}

SQInteger StdVm::resultInt() const
{
  return sq_objtointeger(&result);
}

SQFloat StdVm::resultFloat() const
{
  return sq_objtofloat(&result);
}

std::string StdVm::resultString() const
{
  if (result._type != OT_STRING) return "<not a string>";
  sq_pushobj(v, result);
  const SQChar *s = nullptr;
  SQInteger n = 0;
  sq_getstringandsize(v, -1, &s, &n);
  // Copied by length, so zero bytes survive, and before the pop, since s points into the VM's
  // string.
  std::string out(s, size_t(n));
  sq_poptop(v);
  return out;
}

HSQOBJECT StdVm::blob(const std::string &bytes)
{
  // Leaves the new blob on the stack and returns its buffer to be filled.
  unsigned char *p = (unsigned char *)sqstd_createblob(v, SQInteger(bytes.size()));
  for (size_t i = 0; i < bytes.size(); i++) p[i] = (unsigned char)bytes[i];
  HSQOBJECT o;
  sq_getstackobj(v, -1, &o);
  keep(o);
  sq_poptop(v);
  return o;
}

std::string StdVm::blobBytes(HSQOBJECT b)
{
  sq_pushobj(v, b);
  SQUserPointer p = nullptr;
  std::string out;
  // A value that is not a blob yields an empty string.
  if (SQ_SUCCEEDED(sqstd_getblob(v, -1, &p))) out.assign((const char *)p, size_t(sqstd_getblobsize(v, -1)));
  sq_poptop(v);
  return out;
}

std::string run_command(const std::string &cmd)
{
  std::string out;
  FILE *f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

std::string hex(const std::string &bytes)
{
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // unsigned char keeps the index in range for bytes above 127: 0xff gives 15 and 15, "ff".
  for (unsigned char c : bytes)
  {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}
