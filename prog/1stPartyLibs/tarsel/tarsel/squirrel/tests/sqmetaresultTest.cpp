// Script metamethods' results: every metamethod the VM calls, returning every kind of value, reached from every kind of
// site, delivers its result whole and leaves the value's reference count as it found it.
#include "vmTestSupport.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace
{
// What a case's expression yields, given the value V that its metamethod returns.
enum class Outcome
{
  Value,     // V itself
  Mark,      // the metamethod's result is dropped: the expression yields the string "m"
  Integer,   // V when it is an integer, else the error "_cmp must return an integer"
  Text,      // V when it is a string, else the default rendering of the instance
  KeyOrNone, // a foreach key: V, or the string "none" when V (null) ends the loop at once
};

// One metamethod reached one way: the class members that define it, the statements before the expression and the
// expression over o (an instance), p (another instance) and key (the string "k").
struct Op
{
  const char *name;
  const char *members;
  const char *pre;
  const char *expr;
  Outcome outcome;
};

const Op kOps[] = {
    {"get.literal", "function _get(k) { return V }", "", "o.k", Outcome::Value},
    {"get.computed", "function _get(k) { return V }", "", "o[key]", Outcome::Value},
    // '=' is refused inside most expressions but not in a binding's initializer.
    {"set.literal", "function _set(k, v) { return V }", "let s = (o.k = \"m\")", "s", Outcome::Mark},
    {"set.computed", "function _set(k, v) { return V }", "let s = (o[key] = \"m\")", "s", Outcome::Mark},
    {"newslot.literal", "function _newslot(k, v) { return V }", "", "(o.k <- \"m\")", Outcome::Mark},
    {"newslot.computed", "function _newslot(k, v) { return V }", "", "(o[key] <- \"m\")", Outcome::Mark},
    {"delslot.literal", "function _delslot(k) { return V }", "", "delete o.k", Outcome::Value},
    {"delslot.computed", "function _delslot(k) { return V }", "", "delete o[key]", Outcome::Value},
    {"add", "function _add(x) { return V }", "", "o + 1", Outcome::Value},
    {"sub", "function _sub(x) { return V }", "", "o - 1", Outcome::Value},
    {"mul", "function _mul(x) { return V }", "", "o * 1", Outcome::Value},
    {"div", "function _div(x) { return V }", "", "o / 1", Outcome::Value},
    {"modulo", "function _modulo(x) { return V }", "", "o % 1", Outcome::Value},
    {"unm", "function _unm() { return V }", "", "-o", Outcome::Value},
    {"cmp", "function _cmp(x) { return V }", "", "o <=> p", Outcome::Integer},
    {"typeof", "function _typeof() { return V }", "", "typeof o", Outcome::Value},
    {"call", "function _call(...) { return V }", "", "o(1)", Outcome::Value},
    {"cloned", "function _cloned(orig) { return V }", "", "(clone o).mark", Outcome::Mark},
    {"nexti", "function _nexti(prev) { return V } function _get(k) { return k }",
     "local it = \"none\"\nforeach (k, _ in o) { it = k; break }", "it", Outcome::KeyOrNone},
    {"tostring", "function _tostring() { return V }", "", "o.tostring()", Outcome::Text},
    {"lock", "function _lock() { return V }", "", "o.mark", Outcome::Mark},
};

// Where the expression's value goes: a function's return, a local's initializer, an operand, an argument.
const char *const kUses[][2] = {
    {"return", "return EXPR"},
    {"local", "let r = EXPR\nreturn r"},
    {"operand", "return (EXPR) ?? null"},
    {"argument", "return id(EXPR)"},
};

// The frame the expression runs in: the root frame of the host's call, a frame that one calls, or a frame that a
// native function calls through sq_call.
const char *const kFrames[][2] = {
    {"root", "BODY"},
    {"nested", "function nested() {\nBODY\n}\nreturn nested()"},
    {"native", "return callnative(function() {\nBODY\n})"},
};

void replace(std::string &s, const std::string &from, const std::string &to)
{
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// The case's source: a function of V and the native caller that builds the class and evaluates the expression.
std::string case_source(const Op &op, const char *use, const char *frame)
{
  std::string body = std::string("let o = C(), p = C()\n") + op.pre + "\n" + use;
  std::string fn = frame;
  replace(fn, "BODY", body);
  replace(fn, "EXPR", op.expr);
  return std::string("#allow-delete-operator\n"
                     "return function(V, callnative) {\n"
                     "class C {\nmark = \"m\"\n") +
         op.members +
         "\n}\n"
         "function id(x) { return x }\n"
         "let key = \"k\"\n" +
         fn + "\n}\n";
}

// callnative(f): calls f with the root table as this through sq_call and returns its result.
SQInteger callnative(HSQUIRRELVM v)
{
  sq_push(v, 2);
  sq_pushroottable(v);
  if (SQ_FAILED(sq_call(v, 1, SQTrue, SQFalse))) return SQ_ERROR;
  return 1;
}

// The value on top of v's stack as a holder, popped.
SQObjectPtr take(HSQUIRRELVM v)
{
  HSQOBJECT o;
  sq_getstackobj(v, -1, &o);
  SQObjectPtr res(o);
  sq_poptop(v);
  return res;
}

// The kinds of value a metamethod returns, made by the host.
struct Kind
{
  const char *name;
  SQObjectPtr value;
};

// weaktarget keeps the weak reference's table alive.
std::vector<Kind> make_kinds(VmFamily &f, SQObjectPtr &weaktarget)
{
  HSQUIRRELVM v = f.v;
  std::vector<Kind> kinds = {{"null", SQObjectPtr()},
                             {"bool", SQObjectPtr(true)},
                             {"integer", SQObjectPtr(SQInteger(42))},
                             {"float", SQObjectPtr(SQFloat(2.5f))},
                             {"string", f.str("str")},
                             {"table", f.table()},
                             {"array", SQObjectPtr(SQArray::Create(f.ss, 2))}};
  sq_newclass(v, SQFalse);
  SQObjectPtr cls = take(v);
  sq_pushobj(v, cls);
  sq_createinstance(v, -1);
  kinds.push_back({"instance", take(v)});
  sq_poptop(v);
  kinds.push_back({"class", cls});
  const char src[] = "return 1";
  sq_compile(v, src, sizeof(src) - 1, "kind.nut", SQFalse, nullptr);
  kinds.push_back({"closure", take(v)});
  sq_newclosure(v, callnative, 0);
  kinds.push_back({"native closure", take(v)});
  weaktarget = f.table();
  sq_pushobj(v, weaktarget);
  sq_weakref(v, -1);
  kinds.push_back({"weak reference", take(v)});
  sq_poptop(v);
  return kinds;
}

bool same(const SQObject &a, const SQObject &b)
{
  return sq_type(a) == sq_type(b) && a._unVal.raw == b._unVal.raw;
}

// What differs between the result of one run and what the outcome says for V; the empty text when nothing does.
std::string judge(bool ok, const SQObjectPtr &res, const std::string &err, const SQObjectPtr &V, Outcome outcome)
{
  auto is_text = [&](const char *text, size_t n)
  { return ok && sq_type(res) == OT_STRING && strncmp(_stringval(res), text, n) == 0; };
  bool right = false;
  switch (outcome)
  {
  case Outcome::Value:
    right = ok && same(res, V);
    break;
  case Outcome::Mark:
    right = is_text("m", 2);
    break;
  case Outcome::Integer:
    right = sq_type(V) == OT_INTEGER ? ok && same(res, V) : !ok && err == "_cmp must return an integer";
    break;
  case Outcome::Text:
    right = sq_type(V) == OT_STRING ? ok && same(res, V) : is_text("(instance : 0x", 14);
    break;
  case Outcome::KeyOrNone:
    right = sq_type(V) == OT_NULL ? is_text("none", 5) : ok && same(res, V);
    break;
  }
  if (right) return "";
  return ok ? std::string("got ") + GetTypeName(res) : "error " + err;
}

// A debug hook that does nothing: while it is installed, every call runs the interpreter's debug instance.
void quiet_hook(HSQUIRRELVM, SQInteger, const SQChar *, SQInteger, const SQChar *) {}

// Runs fn(V, callnative) three times on a thread of its own (first on a call stack that must grow, then on one that
// has room, then with a debug hook), closes the thread and compares V's reference count with what it was before. The
// empty text when every result is what the outcome says and the count is back; otherwise what differs.
std::string run_case(VmFamily &f, const SQObjectPtr &fn, const SQObjectPtr &caller, const SQObjectPtr &V,
                     Outcome outcome)
{
  const bool counted = ISREFCOUNTED(sq_type(V));
  const SQUnsignedInteger before = counted ? refcount(V) : 0;
  std::string problem;
  {
    HSQUIRRELVM t = sq_newthread(f.v, 1024);
    SQObjectPtr thread = take(f.v);
    for (const char *run : {"first run: ", "second run: ", "debug hook: "})
    {
      if (run[0] == 'd') sq_setnativedebughook(t, quiet_hook);
      SQInteger top = sq_gettop(t);
      sq_pushobj(t, fn);
      sq_pushroottable(t);
      sq_pushobj(t, V);
      sq_pushobj(t, caller);
      bool ok = SQ_SUCCEEDED(sq_call(t, 3, SQTrue, SQFalse));
      SQObjectPtr res = ok ? take(t) : SQObjectPtr();
      std::string err = sq_type(t->_lasterror) == OT_STRING ? _stringval(t->_lasterror) : "not a string";
      if (std::string p = judge(ok, res, err, V, outcome); !p.empty()) problem += run + p + "; ";
      sq_settop(t, top);
    }
  }
  if (counted && refcount(V) != before)
    problem += "refcount " + std::to_string(before) + " -> " + std::to_string(refcount(V));
  return problem;
}
} // namespace

TEST(SqMetaMethodResults, EveryKindArrivesWholeAtEverySite)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  SQObjectPtr weaktarget;
  std::vector<Kind> kinds = make_kinds(f, weaktarget);
  sq_newclosure(v, callnative, 0);
  SQObjectPtr caller = take(v);
  for (const Op &op : kOps)
    for (const auto &use : kUses)
      for (const auto &frame : kFrames)
      {
        std::string src = case_source(op, use[1], frame[1]);
        ASSERT_EQ(sq_compile(v, src.c_str(), SQInteger(src.size()), "case.nut", SQFalse, nullptr), SQ_OK) << src;
        sq_pushroottable(v);
        ASSERT_EQ(sq_call(v, 1, SQTrue, SQFalse), SQ_OK) << src;
        SQObjectPtr fn = take(v);
        sq_poptop(v);
        for (const Kind &kind : kinds)
          EXPECT_EQ(run_case(f, fn, caller, kind.value, op.outcome), "")
              << op.name << " returning " << kind.name << ", used as " << use[0] << " in the " << frame[0] << " frame";
      }
}
