// Helpers of the default-method tests.
#include "baselibTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace
{
// Calls methods and other callables in a test VM, builds the values they work on and renders
// results as text. call_method looks the method up in the built-in class of the receiver's type
// and hands it to call_value, which pushes callee, receiver and arguments and makes the call.
// finish_call then turns the outcome into a MethodResult and restores the stack top. show also
// renders errors that are not strings, and run_python returns what a script prints in a separate
// process.
MethodResult finish_call(VmFamily &f, SQInteger top, SQRESULT r)
{
  MethodResult out;
  HSQUIRRELVM v = f.v;
  out.ok = SQ_SUCCEEDED(r);
  if (out.ok)
  {
    // The result must be read before sq_settop drops it from the stack; out.res then holds its own
    // reference.
    HSQOBJECT o;
    sq_getstackobj(v, -1, &o);
    out.res = o;
  }
  else if (sq_type(v->_lasterror) == OT_STRING)
    out.err = _stringval(v->_lasterror);
  else
    out.err = "<" + show(v->_lasterror) + ">";
  sq_settop(v, top);
  return out;
}
} // namespace

MethodResult call_method(VmFamily &f, const SQObjectPtr &self, const char *name, const std::vector<SQObjectPtr> &args)
{
  SQClass *c = f.v->GetBuiltInClassForType(sq_type(self));
  SQObjectPtr m;
  if (!c || !c->Get(f.str(name), m))
  {
    // The test is marked failed but goes on, with ok false and an empty err.
    ADD_FAILURE() << "no method " << name << " for " << GetTypeName(self);
    return {};
  }
  return call_value(f, m, self, args);
}

MethodResult call_value(VmFamily &f, const SQObjectPtr &fn, const SQObjectPtr &self,
                        const std::vector<SQObjectPtr> &args)
{
  HSQUIRRELVM v = f.v;
  // Taken before the pushes, because sq_call leaves the callee on the stack and finish_call has to
  // remove that too.
  SQInteger top = sq_gettop(v);
  sq_reseterror(v);
  sq_pushobj(v, fn);
  sq_pushobj(v, self);
  for (const SQObjectPtr &a : args) sq_pushobj(v, a);
  // The receiver counts as a parameter, so two arguments give a count of 3.
  return finish_call(f, top, sq_call(v, SQInteger(args.size()) + 1, SQTrue, SQFalse));
}

SQObjectPtr native_fn(VmFamily &f, SQFUNCTION fn, SQInteger nparamscheck)
{
  sq_newclosure(f.v, fn, 0);
  if (nparamscheck) sq_setparamscheck(f.v, nparamscheck, nullptr);
  HSQOBJECT o;
  sq_getstackobj(f.v, -1, &o);
  // res takes its reference before the pop gives up the one held by the stack.
  SQObjectPtr res(o);
  sq_poptop(f.v);
  return res;
}

SQObjectPtr arr(VmFamily &f, const std::vector<SQObjectPtr> &vals)
{
  SQObjectPtr a(SQArray::Create(f.ss, 0));
  for (const SQObjectPtr &o : vals) _array(a)->Append(o);
  return a;
}

SQObjectPtr tbl(VmFamily &f, const std::vector<std::pair<SQObjectPtr, SQObjectPtr>> &slots)
{
  SQObjectPtr t = f.table();
  for (const auto &s : slots) _table(t)->NewSlot(s.first, s.second);
  return t;
}

std::string show(const SQObject &o)
{
  char buf[64];
  switch (sq_type(o))
  {
  case OT_NULL:
    return "null";
  case OT_INTEGER:
    return std::to_string(_integer(o));
  case OT_FLOAT:
    snprintf(buf, sizeof(buf), "%g", double(_float(o)));
    return std::string(buf) + "f";
  case OT_BOOL:
    return _integer(o) ? "true" : "false";
  case OT_STRING:
    // Uses the stored length, so zero bytes inside the string are kept.
    return "'" + std::string(_stringval(o), size_t(_string(o)->_len)) + "'";
  case OT_ARRAY:
  {
    std::string s = "[";
    for (SQInteger i = 0; i < _array(o)->Size(); i++) s += (i ? ", " : "") + show(_array(o)->_values[uint32_t(i)]);
    return s + "]";
  }
  case OT_TABLE:
  {
    std::vector<std::string> parts;
    SQObjectPtr pos, key, val;
    for (SQInteger idx; (idx = _table(o)->Next(true, pos, key, val)) != -1; pos = SQObjectPtr(idx))
      parts.push_back(show(key) + ": " + show(val));
    // Sorts the rendered text, which hides the table's slot order; "10: x" therefore comes before
    // "2: x".
    std::sort(parts.begin(), parts.end());
    std::string s = "{";
    for (size_t i = 0; i < parts.size(); i++) s += (i ? ", " : "") + parts[i];
    return s + "}";
  }
  default:
    return GetTypeName(o);
  }
}

std::string run_python(const std::string &script, const std::string &input)
{
  char dir[] = "/tmp/baselibpyXXXXXX";
  if (!mkdtemp(dir)) return "";
  std::string d = dir;
  // Each temporary stream closes at the end of its statement, so both files are complete before
  // the shell opens them.
  std::ofstream(d + "/s.py") << script;
  std::ofstream(d + "/in", std::ios::binary) << input;
  std::string cmd = "timeout 60 /usr/bin/python3 " + d + "/s.py < " + d + "/in";
  std::string out;
  if (FILE *p = popen(cmd.c_str(), "r"))
  {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
  }
  unlink((d + "/s.py").c_str());
  unlink((d + "/in").c_str());
  rmdir(dir);
  return out;
}
