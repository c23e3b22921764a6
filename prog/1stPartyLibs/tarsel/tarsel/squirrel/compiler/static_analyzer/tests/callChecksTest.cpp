// The call and expression-statement visits with their checks: each row's findings in order, and a clean twin.
#include "analyzerTestSupport.h"

#include <analyzer_config.h>
#include <checker_visitor.h>

#include <gtest/gtest.h>

using namespace SQCompilation;

namespace
{

// Values the rows call or read without declaring them. foo is a neutral callee to set against the
// names that have checks: the same bad format string is reported for logFmt and not for foo.
// mkWatched takes a function first, so a row can pass persist through it. sd and sv are script
// closures whose parameters give the ranges 1..2 and 1..2147483647.
const char *const kBindings =
    "return {u1 = 1, u2 = 1, foo = @(...) null, require = @(name) null, logFmt = @(...) null,\n"
    "  persist = @(id, init) init(), mkWatched = @(p, id, v) v, keepref = @(v) v, dofile = @(name) null,\n"
    "  sd = function(p, q = 1) { return [p, q] }, sv = function(p, ...) { return [p, vargv] }}";

// Returning 1 tells the VM that the pushed null is the call's result.
SQInteger nativeNull(HSQUIRRELVM v)
{
  sq_pushnull(v);
  return 1;
}

// Adds native closures named like their slots, with parameter checks 0, 3 and -2.
void addNatives(CompilerVm &vm, HSQOBJECT table)
{
  // Squirrel counts "this" in a parameter check: 3 asks for exactly two written arguments, which
  // the nat3 row sees as 2..2. A check of 0 accepts any number, and a negative one sets a minimum
  // only.
  const struct
  {
    const char *name;
    SQInteger check;
  } natives[] = {{"nat0", 0}, {"nat3", 3}, {"natv", -2}};
  for (const auto &n : natives)
  {
    // The stack grows to table, name, closure. The check and the closure's name are set while the
    // closure is on top; sq_newslot then finds the table at -3 and takes the name and closure off,
    // and the last pop removes the table.
    sq_pushobj(vm.v, table);
    sq_pushstring(vm.v, n.name, -1);
    sq_newclosure(vm.v, nativeNull, 0);
    ASSERT_TRUE(SQ_SUCCEEDED(sq_setparamscheck(vm.v, n.check, nullptr)));
    ASSERT_TRUE(SQ_SUCCEEDED(sq_setnativeclosurename(vm.v, -1, n.name)));
    ASSERT_TRUE(SQ_SUCCEEDED(sq_newslot(vm.v, -3, SQFalse)));
    sq_pop(vm.v, 1);
  }
}

TEST(CallChecks, Rows)
{
  resetAnalyzerConfig();
  // The row that calls dofile gets its 278 from this list. The setting is not local to the test,
  // so it stays in force until something changes it again.
  function_forbidden = {"dofile"};
  CompilerVm vm;
  HSQOBJECT bindings = scriptValue(vm, kBindings);
  // The object refers to the table that scriptValue left on the stack, so slots added here are
  // seen by each row below.
  addNatives(vm, bindings);
  // Lines count from 1 and columns from 0: in "let m2 = require" the call stands at column 9. Each
  // script is analyzed on its own, so "m" and "id" may recur from row to row, and only a repeat
  // within one script is reported. A wrong argument count gives a pair, 288 at the call and 314 at
  // the function; f(a, b = 0, c = 0) needs one argument and takes three, hence 1..3. Swapped
  // arguments are found on normalized names: my_value and myValue both become myvalue.
  runRows(
      vm,
      {
          // modules required twice at the top level
          {"let m1 = require(\"m\")\nlet m2 = require(\"m\")\nreturn [m1, m2]",
           {{241, 2, 9, "Module 'm' has been required already."}},
           "let m1 = require(\"m\")\nlet f = @() require(\"m\")\nfoo(require(\"m\"))\nreturn [m1, f]"},
          {"let m1 = require(\"m\")\nlet m2 = require(\"m\") // -skip-require\nreturn [m1, m2]",
           {{241, 2, 9, "'m'"}},
           "let m1 = require(\"m\")\nlet m2 = require(\"n\") // -skip-require\nreturn [m1, m2]"},
          // argument counts of script functions
          {"function f(a, b = 0, c = 0) { return a + b + c }\nf()",
           {{288, 2, 0, "Function 'f' (1..3 parameters) is called with the wrong number of arguments (0)."},
            {314, 1, 0, "the function"}},
           "function f(a, b = 0, c = 0) { return a + b + c }\nf(1)\nf(1, 2, 3)"},
          {"function f(a, b = 0) { return a + b }\nf(1, 2, 3)",
           {{288, 2, 0, "(1..2 parameters)"}, {314, 1, 0, nullptr}},
           "function f(a, b = 0) { return a + b }\nf(1, 2)"},
          {"function g(a, ...) { return [a, vargv] }\ng()",
           {{288, 2, 0, "'g' (1..2147483647 parameters)"}, {314, 1, 0, nullptr}},
           "function g(a, ...) { return [a, vargv] }\ng(1)\ng(1, 2, 3)"},
          // argument positions, on normalized names
          {"function f(a, b) { return a - b }\nlet a = 1\nlet b = 2\nreturn f(b, a)",
           {{289, 4, 12, "'a'"}, {289, 4, 9, "'b'"}},
           "function f(a, b) { return a - b }\nlet a = 1\nlet b = 2\nreturn f(a, b)"},
          {"function f(myValue, x) { return myValue - x }\nlet my_value = 1\nlet x = 2\nreturn f(x, my_value)",
           {{289, 4, 12, "'myvalue'"}, {289, 4, 9, "'x'"}},
           "function f(myValue, x) { return myValue - x }\nlet my_value = 1\nlet x = 2\nreturn f(my_value, x)"},
          // format strings
          {"logFmt(\"%d %d\", 1)", {{231, 1, 7, nullptr}}, "logFmt(\"%d\", 1)\nlogFmt(\"100%%\")\nfoo(\"%d %d\")"},
          {"logFmt(\"%\")", {{231, 1, 7, nullptr}}, "logFmt(\"%\", 1)"},
          // persist ids
          {"persist(\"id\", @() 0)\npersist(\"id\", @() 1)",
           {{293, 2, 8, "Duplicate id 'id'"}},
           "persist(\"id\", @() 0)\npersist(\"other\", @() 1)"},
          {"persist(\"id\", @() 0)\nmkWatched(persist, \"id\", 0)",
           {{293, 2, 19, "'id'"}},
           "persist(\"id\", @() 0)\nmkWatched(foo, \"id\", 0)"},
          // modifying a maybe-temporary object
          {"function f(x) {\n  (x ?? {}).clear()\n}\nreturn f",
           {{281, 2, 2, "Function 'clear' modifies object."}},
           "function f(x, y) {\n  x.clear();\n  (x ?? y).clear()\n}\nreturn f"},
          {"function f(x, c) {\n  (c ? x : []).append(1)\n}\nreturn f",
           {{281, 2, 2, "'append'"}},
           "function f(c) {\n  (c ? [] : {}).append(1)\n}\nreturn f"},
          // results not used
          {"function f(x) {\n  x + 1\n}\nreturn f",
           {{221, 2, 2, nullptr}},
           "let C = class { constructor() {} }\nC()\nlocal v = 0\nv = 1\nv++\nv += 2\nreturn v"},
          {"function f(x) {\n  x?.y\n}\nreturn f", {{221, 2, 2, nullptr}}, "function f(x) {\n  x?.y()\n}\nreturn f"},
          {"function isVisible(v = null) { return v }\nisVisible()\nisVisible(u1)",
           {{238, 2, 0, "Function name 'isVisible'"}, {238, 3, 0, nullptr}},
           "function isVisible(v = null) { return v }\nisVisible(true)\nisVisible(u1 == u2)\nreturn isVisible()"},
          // named functions
          {"local t = []\nt.extend([1, 2])\nreturn t", {{270, 2, 0, nullptr}}, "local t = []\nt.extend(u1)\nreturn t"},
          {"dofile(\"x\")", {{278, 1, 0, "'dofile'"}}, "foo(\"x\")"},
          {"require(\"../x\")", {{280, 1, 0, nullptr}}, "require(\"..x\")\nrequire(\"a/..\")"},
          {"function f() { keepref(1) }\nreturn f", {{297, 1, 15, "'keepref'"}}, "keepref(1)"},
          // lambdas that must return booleans
          {"local items = []\nreturn items.filter(@(_v) \"s\")",
           {{308, 2, 20, "'filter'"}},
           "local items = []\nreturn items.filter(@(v) v > 1)"},
          {"local items = []\nreturn items.filter(function(_v) { return })",
           {{308, 2, 20, nullptr}},
           "local items = []\nreturn items.filter(function(v) { return v.ok })"},
          {"local items = []\nreturn items.filter(function(v) { throw v })",
           {{308, 2, 20, nullptr}},
           "local items = []\nreturn items.filter(function(v) { if (v) return true; else return foo() })"},
          {"local items = []\nreturn items.filter(function(v) { if (v) return true })",
           {{308, 2, 20, nullptr}},
           "local items = []\nreturn items.findindex(function(v) { return v == 1 })"},
          // bound closures: native checks 0, 3 and -2, script closures with a default and with variable arguments
          {"nat3(1)",
           {{288, 1, 0, "Function 'nat3' (2..2 parameters)"}, {314, 1, 0, "the function"}},
           "nat3(1, 2)\nnat0()\nnat0(1, 2, 3)\nnatv()\nnatv(1, 2, 3)"},
          {"sd()\nsv()",
           {{288, 1, 0, "(1..2 parameters)"},
            {314, 1, 0, nullptr},
            {288, 2, 0, "(1..2147483647 parameters)"},
            {314, 1, 0, nullptr}},
           "sd(1)\nsd(1, 2)\nsv(1)\nsv(1, 2, 3, 4)"},
      },
      &bindings);
}

} // namespace

// Scripts never name a constructor by itself, so the tree is spliced: the called variable holds the class's
// constructor, whose record the class's visit made.
TEST(CallChecks, UnusedConstructorResult)
{
  CompilerVm vm;
  ParsedScript p(vm, "let C = class { constructor() {} }\nlet k = @() null\nk()\nreturn C");
  ASSERT_TRUE(p.root) << vm.lastError();
  // Statement 0 is the variable C; its initializer wraps the class declaration.
  ClassDecl *c = static_cast<ClassDecl *>(static_cast<DeclExpr *>(static_cast<VarDecl *>(p.stmt(0))->_expr)->_decl);
  Expr *ctor = c->_members[0].value;
  ASSERT_EQ(static_cast<DeclExpr *>(ctor)->_decl->op(), TO_CONSTRUCTOR);
  // From here k holds the constructor's own expression in place of its lambda, so the node hangs
  // in the tree twice. The class stands in an earlier statement than k, so it is visited before
  // the call k() needs its record.
  static_cast<VarDecl *>(p.stmt(1))->_expr = ctor;

  Arena arena(vm.ss->_allocctx, "Analyzer");
  SQCompilationContext ctx(vm.v, &arena, "main.nut", p.text.data(), p.text.size(), nullptr, true);
  CheckerVisitor checker(ctx);
  // Runs the checker alone, on a tree that the code generator never sees; the name-shadowing pass
  // takes no part.
  checker.analyze(p.root, nullptr);
  std::vector<Finding> found;
  // Other findings on the spliced tree are not the subject here, so only 238 is kept.
  for (const Finding &f : takeFindings(vm))
    if (f.number == 238) found.push_back(f);
  // Must stop the test on a mismatch, since found[0] is read next.
  ASSERT_EQ(found.size(), 1u) << testing::PrintToString(describe(found));
  EXPECT_EQ(found[0].line, 3);
  EXPECT_EQ(found[0].column, 0);
  // The report names the function that k holds, not the variable it is called through.
  EXPECT_NE(found[0].text.find("'<constructor>'"), std::string::npos) << found[0].text;
}

// An import counts as used under its local name: with "a as x", returning a leaves x unused. The
// finding points at that name, or at the module string when there is no alias, which is column 7
// in the second row.
TEST(CallChecks, UnusedImports)
{
  resetAnalyzerConfig();
  CompilerVm vm;
  // The tree is analysed without translation: the code generator leaves imports to the module system.
  runRows(
      vm,
      {
          {"import \"math\" as m",
           {{230, 1, 17, "Imported field 'm' was never used."}},
           "import \"math\" as m\nreturn m.PI",
           false},
          {"import \"math\"", {{230, 1, 7, "'math'"}}, "import \"math\"\nreturn math", false},
          {"from \"m\" import a, b\nreturn a", {{230, 1, 19, "'b'"}}, "from \"m\" import a, b\nreturn a + b", false},
          {"from \"m\" import a as x, *\nreturn a",
           {{230, 1, 16, "'x'"}},
           "from \"m\" import a as x, *\nreturn x",
           false},
      });
}

TEST(CallChecks, ModulesThroughTheBoundLoader)
{
  resetAnalyzerConfig();
  CompilerVm vm;
  // The bound require returns null for every name, yet "y" is expected to pass and to have the
  // field exported. That result can only come from require_optional, which gives null for "x",
  // throws for "bad" and returns a table otherwise.
  HSQOBJECT bindings = scriptValue(vm, "return {require = @(name) null, require_optional = function(name) {\n"
                                       "  if (name == \"x\") return null\n"
                                       "  if (name == \"bad\") throw \"boom\"\n"
                                       "  return {exported = 1}\n}}");
  // Taken after scriptValue, whose values stay on the stack, so the last check measures only what
  // the analyses leave behind.
  const SQInteger top = sq_gettop(vm.v);
  // The 313 rows need this switch. It outlives the test, so it is turned off again below.
  do_report_missing_modules = true;
  runRows(vm,
          {
              {"let m = require(\"x\")\nreturn m",
               {{313, 1, 8, "Module 'x' not found, or it returns null."}},
               "let m = require(\"y\")\nreturn m.exported"},
              // a loader that throws: a missing module, and the analysis goes on
              {"let m = require(\"bad\")\nlet n = require(\"x\")\nreturn [m, n]",
               {{313, 1, 8, "'bad'"}, {313, 2, 8, "'x'"}},
               "let m = require(\"bad\") // -skip-require\nreturn m"},
              // what the module exports is checked
              {"let m = require(\"y\")\nreturn m.missing",
               {{312, 2, 7, "No field 'missing' in table."}, {314, 1, 8, "source of table"}},
               "let m = require_optional(\"y\")\nreturn m.exported"},
          },
          &bindings);
  do_report_missing_modules = false;
  // The same two failing modules, one null and one throwing, give no finding once the switch is
  // off.
  EXPECT_EQ(describe(analyzeScript(vm, "let m = require(\"x\")\nlet n = require(\"bad\")\nreturn [m, n]", &bindings)),
            std::vector<std::string>());
  // Holds for the loader that throws as well: no run may leave values on the VM's stack.
  EXPECT_EQ(sq_gettop(vm.v), top);
}
