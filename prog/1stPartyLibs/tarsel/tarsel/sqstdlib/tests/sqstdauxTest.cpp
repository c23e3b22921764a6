// The error handlers and the call-stack text: the golden report of a failing script, the shortened locals of the
// default report, the type words of other locals, the string form of the text, the compiler message and formatted
// errors.
#include <sqstdaux.h>

#include <squirrel.h>

#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>

#include <string>

namespace
{
// The print callback receives no user data, so its text is gathered in a variable at file scope.
// It outlives a single test and has to be cleared before use.
std::string captured;

// Text is appended because a report may arrive in several calls. One call contributes at most 1023
// characters; vsnprintf cuts the rest.
void capture(HSQUIRRELVM, const SQChar *fmt, ...)
{
  char buf[1024];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  captured += buf;
}

// Filled by record_stack while a script is running, and compared by the test after the script has
// ended.
std::string formatted, printed;
// Records the call-stack text both as a string and as printed through the error function.
SQInteger record_stack(HSQUIRRELVM v)
{
  if (SQ_FAILED(sqstd_formatcallstackstring(v))) return SQ_ERROR;
  const SQChar *s;
  SQInteger len;
  sq_getstringandsize(v, -1, &s, &len);
  formatted.assign(s, size_t(len));
  // Whatever was captured earlier is dropped, so printed holds the call stack alone.
  captured.clear();
  sqstd_printcallstack(v);
  printed = captured;
  // Zero means no return value for the script; the string still on the stack goes away with the
  // native call's frame.
  return 0;
}

SQInteger throw_long(HSQUIRRELVM v)
{
  // The temporary string lives until the end of the full expression, so its c_str() stays valid
  // for the whole call.
  return sqstd_throwerrorf(v, "%s:%d", std::string(300, 'x').c_str(), 7);
}

// Gives a test its own VM with the error handlers installed and the output redirected to captured.
// The bindings table is handed to the compiler, which is how snippets can name record_stack
// without declaring it.
struct Aux : ::testing::Test
{
  Aux() : v(sq_open(1024))
  {
    captured.clear();
    sq_setprintfunc(v, capture, capture);
    sqstd_seterrorhandlers(v);
    sq_newtable(v);
    sq_pushstring(v, "record_stack", -1);
    sq_newclosure(v, record_stack, 0);
    sq_setnativeclosurename(v, -1, "record_stack");
    sq_newslot(v, -3, SQFalse);
    // sq_getstackobj takes no reference of its own. Without sq_addref the pop below would free the
    // table while bindings still points to it.
    sq_getstackobj(v, -1, &bindings);
    sq_addref(v, &bindings);
    sq_poptop(v);
  }
  ~Aux() override
  {
    // The setting takes no VM and so outlives this one. Resetting it here covers tests that stop
    // early at a failed ASSERT.
    sqstd_setfulllocalsdump(false);
    sq_release(v, &bindings);
    sq_close(v);
  }
  // Compiles and runs src with raise-error on; false when either fails.
  bool run(const std::string &src)
  {
    // SQTrue sends compile errors to the installed handler, which is how they reach captured.
    if (SQ_FAILED(sq_compile(v, src.data(), SQInteger(src.size()), "t.nut", SQTrue, &bindings))) return false;
    // The script runs with null as this, hence the "[this] NULL" lines in the golden report.
    sq_pushnull(v);
    bool ok = SQ_SUCCEEDED(sq_call(v, 1, SQFalse, SQTrue));
    // sq_call takes the arguments off the stack but leaves the closure, on success and on failure
    // alike.
    sq_pop(v, 1);
    return ok;
  }

  HSQUIRRELVM v;
  HSQOBJECT bindings;
};

const char kFailing[] = "local function f(n) {\n"
                        "  local fl = 0.1\n"
                        "  local s = \"text\"\n"
                        "  local a4 = [1, \"x\", [2], {}]\n"
                        "  local a5 = [1, 2, 3, 4, 5]\n"
                        "  local t3 = {k = \"v\", i = 2, f = f}\n"
                        "  local t4 = {a = 1, b = 2, c = 3, d = 4}\n"
                        "  local flag = true\n"
                        "  throw \"boom\"\n"
                        "}\n"
                        "f(3)";
} // namespace

TEST_F(Aux, GoldenReportOfAFailingScript)
{
  // Without the full dump the string locals would be shortened, as the next test shows.
  sqstd_setfulllocalsdump(true);
  ASSERT_FALSE(run(kFailing));
  // Locals run from the innermost frame outwards, latest declaration first. 0.1 is held in single
  // precision, so 14 significant digits show 0.10000000149012. The entries of t4 come in the
  // table's own order, c, d, a, not in source order, so a change to hashing would alter this text.
  EXPECT_EQ(captured, "\nAN ERROR HAS OCCURRED [boom]\n"
                      "\nCALLSTACK\n"
                      "*FUNCTION [f()] t.nut:9\n"
                      "*FUNCTION [__main__()] t.nut:11\n"
                      "\nLOCALS\n"
                      "[flag] true\n"
                      "[t4] TABLE={c=3, d=4, a=1, ...} (4)\n"
                      "[t3] TABLE={i=2, f=FN:f, k=\"v\"}\n"
                      "[a5] ARRAY=[1, 2, 3, 4, ...] (5)\n"
                      "[a4] ARRAY=[1, \"x\", ARRAY, TABLE]\n"
                      "[s] \"text\"\n"
                      "[fl] 0.10000000149012\n"
                      "[n] 3\n"
                      "[this] NULL\n"
                      "[f] CLOSURE=FN:f\n"
                      "[vargv] ARRAY=[]\n"
                      "[this] NULL\n");
}

TEST_F(Aux, DefaultReportShortensStringsAndHidesSecrets)
{
  ASSERT_FALSE(run("local function f() {\n"
                   "  local note = \"abcdefghij\"\n"
                   "  local short = \"ab\"\n"
                   "  local apiToken = 12345\n"
                   "  local userPassword = \"hunter2hunter2\"\n"
                   "  local list = [\"sesame-open\"]\n"
                   "  throw \"boom\"\n"
                   "}\n"
                   "f()\n"));
  // Ten characters show their first three and the length, while a text of two shows none of its
  // characters. apiToken is an integer and is still hidden, so the rule is not limited to strings.
  EXPECT_NE(captured.find("[note] \"abc...\" (10 chars)\n"), std::string::npos) << captured;
  EXPECT_NE(captured.find("[short] \"...\" (2 chars)\n"), std::string::npos) << captured;
  EXPECT_NE(captured.find("[apiToken] <hidden>\n"), std::string::npos) << captured;
  EXPECT_NE(captured.find("[userPassword] <hidden>\n"), std::string::npos) << captured;
  EXPECT_NE(captured.find("[list] ARRAY=[\"ses...\" (11 chars)]\n"), std::string::npos) << captured;
  // The whole report is searched, so a value that slips out anywhere else in it fails the test
  // too.
  for (const char *secret : {"abcdefghij", "12345", "hunter2", "sesame-open"})
    EXPECT_EQ(captured.find(secret), std::string::npos) << secret;
}

TEST_F(Aux, LocalsOfOtherKindsShowTheirTypeWord)
{
  ASSERT_FALSE(run("class C {}\n"
                   "local function g() { yield 1 }\n"
                   "local function f() {\n"
                   "  local inst = C()\n"
                   "  local gen = g()\n"
                   "  local cls = C\n"
                   "  local wr = inst.weakref()\n"
                   "  local nat = record_stack\n"
                   "  throw \"boom\"\n"
                   "}\n"
                   "f()\n"));
  // For the instance the prefix alone is compared; what follows "INSTANCE=" is left open.
  for (const char *line : {"[nat] NATIVECLOSURE=FN:record_stack\n", "[wr] WEAKREF\n", "[cls] CLASS\n",
                           "[gen] GENERATOR\n", "[inst] INSTANCE="})
    EXPECT_NE(captured.find(line), std::string::npos) << line << "\n" << captured;
}

TEST_F(Aux, StringFormEqualsThePrintedText)
{
  // The text is longer than the 128-byte start of the buffer; the native level asking for it is left out.
  sqstd_setfulllocalsdump(true);
  ASSERT_TRUE(
      run("local function deep(x) { local pad = \"" + std::string(200, 'p') + "\"\n record_stack() }\ndeep(1)\n"));
  EXPECT_EQ(formatted, printed);
  EXPECT_GT(formatted.size(), 200u);
  // rfind with position 0 can match at the very start and nowhere else, so this is a starts-with
  // test.
  EXPECT_EQ(formatted.rfind("\nCALLSTACK\n*FUNCTION [deep()] t.nut:", 0), 0u) << formatted;
  EXPECT_EQ(formatted.find("record_stack"), std::string::npos);
}

TEST_F(Aux, CompilerMessageAndFormattedErrors)
{
  EXPECT_FALSE(run("local x = y\n"));
  // The line counts from 1 and the column from 0: in "local x = y" ten characters come before y,
  // giving 1:10.
  EXPECT_EQ(captured.rfind("ERROR: Unknown variable [y]\nt.nut:1:10\n\nlocal x = y\n", 0), 0u) << captured;

  // The native closure is called directly with raise-error off, so the test reads the error from
  // the VM instead of from captured.
  sq_newclosure(v, throw_long, 0);
  sq_pushroottable(v);
  EXPECT_TRUE(SQ_FAILED(sq_call(v, 1, SQFalse, SQFalse)));
  sq_getlasterror(v);
  const SQChar *err;
  sq_getstring(v, -1, &err);
  EXPECT_EQ(std::string(err), std::string(300, 'x') + ":7");
  sq_settop(v, 0);

  // Without an error function nothing is printed and nothing fails.
  sq_setprintfunc(v, nullptr, nullptr);
  // The compiler message from the first part is still stored here and would hide whether the
  // failing run printed something.
  captured.clear();
  EXPECT_FALSE(run(kFailing));
  EXPECT_EQ(captured, "");
}
