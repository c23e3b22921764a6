// Native modules, import statements, reloads with persistent state, unload handlers and the teardown order, over a
// temporary tree of script files.
#include "moduleTree.h"

#include <debug/kor_assert.h>
#include <kor_testSupport.h>

#include <algorithm>

using ModuleSystem = ModuleTree;

// The name a is imported from foo.nut and again from same.nut. Both are 1, so the second import is
// accepted as an equal binding. "b as c" gives c = 2, and "*" brings x and y from bar.nut.
TEST_F(ModuleSystem, ImportFormsBindExportsNamesAndEverything)
{
  modules->registerMathLib();
  write("app/main.nut", "import \"foo.nut\" as f\n"
                        "from \"foo.nut\" import a, b as c\n"
                        "from \"bar.nut\" import *\n"
                        "import \"math\"\n"
                        "from \"math\" import PI as pi\n"
                        "from \"same.nut\" import a\n"
                        "println(f.a, f.b, a, c, x, y, math.PI == pi)\n");
  write("app/foo.nut", "return {a = 1, b = 2}\n");
  write("app/bar.nut", "return {x = 3, y = 4}\n");
  write("app/same.nut", "return {a = require(\"foo.nut\").a}\n");
  ASSERT_TRUE(runMain("main.nut")) << err << errs;
  EXPECT_EQ(out, "1 2 1 2 3 4 true\n");
}

TEST_F(ModuleSystem, ImportErrors)
{
  write("app/foo.nut", "return {a = 1}\n");
  write("app/other.nut", "return {a = 2}\n");
  write("app/num.nut", "return 5\n");
  // Importing itself makes the shortest cycle, which must end in an error instead of endless
  // loading.
  write("app/self.nut", "import \"self.nut\" as me\nreturn 1\n");
  write("app/broken.nut", "return )\n");
  const struct
  {
    // expected is only a part of the message. Columns count from 0: in the second line of the
    // first case the imported a stands at column 24, hence 2:24. The "*" case has a line but no
    // column.
    const char *source, *expected;
  } cases[] = {
      {"from \"foo.nut\" import a\nfrom \"other.nut\" import a\n",
       "main.nut:2:24: Duplicate field 'a' in imported bindings"},
      {"from \"foo.nut\" import a\nfrom \"other.nut\" import *\n",
       "main.nut:2: Duplicate field 'a' in imported bindings"},
      {"import \"foo.nut\" as print\n", "main.nut:1:7: Duplicate field 'print' in imported bindings"},
      {"from \"foo.nut\" import nothing\n", "main.nut:1:22 no field 'nothing' in module 'foo.nut' exports"},
      {"from \"num.nut\" import a\n", "main.nut:1:22: module 'num.nut' export is not a table or class"},
      {"import \"missing.nut\" as m\n", "main.nut): Import error at main.nut:1:7: Script file not found"},
      {"import \"self.nut\" as s\n", "possible circular require() call"},
      {"import \"broken.nut\" as b\n", "Import error at main.nut:1:7: Failed to compile file broken.nut"},
  };
  for (const auto &c : cases)
  {
    write("app/main.nut", c.source);
    EXPECT_FALSE(runMain("main.nut")) << c.source;
    EXPECT_NE(err.find(c.expected), std::string::npos) << c.source << "\n" << err;
    // Imports are bound while main.nut is being compiled, so each import error comes wrapped in a
    // compile failure of main.nut.
    EXPECT_NE(err.find("Failed to compile file main.nut"), std::string::npos) << err;
  }
  // Set only after the table of cases, which need foo.nut. The filter lets every other name
  // through, main.nut included.
  modules->requireFilter = [](SqModules *, const char *name) { return std::string(name) != "foo.nut"; };
  write("app/main.nut", "from \"foo.nut\" import a\n");
  EXPECT_FALSE(runMain("main.nut"));
  EXPECT_NE(err.find("main.nut:1:22: Module 'foo.nut' is forbidden"), std::string::npos) << err;
}

int failed_checks = 0;

// Takes the place of the assertion handler for a while and only counts, so that expected assertion
// failures can be checked.
bool count_check(bool, const char *, int, const char *, const char *, const char *, const KorvoSafeArg *, int)
{
  failed_checks++;
  return false;
}

TEST_F(ModuleSystem, NativeRegistryRefusesDuplicatesAndKeepsByteOrder)
{
  modules->registerMathLib();
  Sqrat::Table other(v);
  // The handler is global, so it is put back right after the two refused calls; later assertions
  // then report as usual.
  kgs_assertion_handler_t saved = kgs_assertion_handler;
  kgs_assertion_handler = count_check;
  failed_checks = 0;
  EXPECT_FALSE(modules->addNativeModule("math", other, nullptr));
  EXPECT_FALSE(modules->addNativeModule("", other, nullptr));
  kgs_assertion_handler = saved;
  EXPECT_EQ(failed_checks, DEBUG_ASSERTS ? 2 : 0) << "both refusals are reported by debug assertions";
  // The text given here is what debug.doc returns for the module's table in the script below.
  EXPECT_TRUE(modules->addNativeModule("Zed", other, "doc of zed"));
  // Also adds iostream, which therefore appears in the list although the test never registers it.
  // Upper case sorts before lower case in byte order, so Zed comes first.
  modules->registerIoLib();
  modules->registerDebugLib();
  write("app/main.nut", "let names = require(\"modules\").get_native_module_names()\n"
                        "println(\", \".join(names), require(\"math\").PI > 3)\n"
                        "println(require(\"debug\").doc(require(\"Zed\")), typeof require(\"io\").stdout)\n");
  ASSERT_TRUE(runMain("main.nut")) << err << errs;
  EXPECT_EQ(out, "Zed, debug, io, iostream, math, modules, types true\ndoc of zed file\n");
}

// plain is registered twice but printed once per unload. The handler that throws must not keep
// others from running, and the one with two parameters is refused at registration, where the
// script catches the error.
TEST_F(ModuleSystem, UnloadHandlersRunOnReloadAndTeardown)
{
  write("app/main.nut", "let { on_module_unload } = require(\"modules\")\n"
                        "let plain = function() { println(\"plain\") }\n"
                        "on_module_unload(plain)\n"
                        "on_module_unload(plain)\n"
                        "on_module_unload(function(closing) { println(\"closing\", closing) })\n"
                        "on_module_unload(function(closing) { throw \"bad\" })\n"
                        "try { on_module_unload(function(a, b) {}) } catch (e) { println(e) }\n");
  ASSERT_TRUE(runMain("main.nut")) << err << errs;
  // The 3 is this plus a and b.
  EXPECT_EQ(out, "Function accepts 'this' + optional argument, but provided function requires 3 args\n");
  out.clear();
  errs.clear();
  Sqrat::Object exports;
  ASSERT_TRUE(modules->reloadModule("main.nut", true, SqModules::__main__, exports, err)) << err;
  // The old handlers print first, with closing false; the refusal message follows because main.nut
  // then runs again and registers its handlers anew.
  EXPECT_EQ(out, "plain\nclosing false\nFunction accepts 'this' + optional argument, but provided function requires 3 "
                 "args\n");
  EXPECT_NE(errs.find("Failed to call squirrel function"), std::string::npos) << errs;
  out.clear();
  delete modules;
  // The destructor has run the handlers with closing true. The null turns the fixture's own delete
  // into a no-op.
  modules = nullptr;
  EXPECT_EQ(out, "plain\nclosing true\n");
}

// The initial function of persist runs only when nothing is stored: main goes from 0 to 1 and then
// 2, dep from 10 to 11 and then 12.
TEST_F(ModuleSystem, ReloadKeepsPersistAndDropsModulesNoLongerRequired)
{
  write("app/main.nut", "let s = persist(\"s\", @() {n = 0})\ns.n++\nprintln(\"main\", s.n)\nrequire(\"dep.nut\")\n");
  write("app/dep.nut", "let s = persist(\"s\", @() {n = 10})\ns.n++\nprintln(\"dep\", s.n)\n");
  ASSERT_TRUE(runMain("main.nut")) << err << errs;
  Sqrat::Object exports;
  ASSERT_TRUE(modules->reloadModule("main.nut", true, SqModules::__main__, exports, err)) << err;
  EXPECT_EQ(out, "main 1\ndep 11\nmain 2\ndep 12\n");
  EXPECT_TRUE(modules->prevModules.empty());

  // The new main.nut no longer requires dep.nut, so the reload must drop that module while main's
  // counter goes on to 3.
  write("app/main.nut", "let s = persist(\"s\", @() {n = 0})\ns.n++\nprintln(\"main\", s.n)\n");
  out.clear();
  ASSERT_TRUE(modules->reloadModule("main.nut", true, SqModules::__main__, exports, err)) << err;
  EXPECT_EQ(out, "main 3\n");
  EXPECT_EQ(modules->findModule("dep.nut"), nullptr);
  // dep's storage went with its last record: loading it again starts afresh
  out.clear();
  ASSERT_TRUE(modules->requireModule("dep.nut", true, SqModules::__fn__, exports, err)) << err;
  // A kept counter would have given 13; 11 shows that the initial function ran again.
  EXPECT_EQ(out, "dep 11\n");
}

TEST_F(ModuleSystem, ReloadAllReportsBrokenModulesAndReloadsTheRest)
{
  write("app/main.nut", "require(\"a.nut\")\nrequire(\"b.nut\")\nprintln(\"main\")\n");
  write("app/a.nut", "println(\"a\")\n");
  write("app/b.nut", "println(\"b\")\n");
  ASSERT_TRUE(runMain("main.nut")) << err << errs;
  // Broken only after the first load, so that b.nut has an old record for reloadAll to go through.
  write("app/b.nut", "return )\n");
  out.clear();
  std::string errors;
  EXPECT_FALSE(modules->reloadAll(errors));
  // in load order: a, b (broken), then main, which fails through b
  EXPECT_EQ(errors.rfind("b.nut: Failed to compile file b.nut", 0), 0u) << errors;
  EXPECT_NE(errors.find("\nmain.nut: Failed to run script main.nut"), std::string::npos) << errors;
  // One line for each failed module, b.nut and main.nut.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 2) << errors;
  // a.nut runs once, although main.nut requires it again. main prints nothing because its require
  // of b.nut fails before the println.
  EXPECT_EQ(out, "a\n");
  EXPECT_NE(modules->findModule("a.nut"), nullptr);
  EXPECT_EQ(modules->findModule("b.nut"), nullptr);
}
