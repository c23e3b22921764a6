// The module system over a temporary tree of script files: caching, relative names, circular requires, the byte
// order mark, optional and refused modules, persist, keepref and the module bindings.
#include "moduleTree.h"

#include <map>

using Modules = ModuleTree;

// Each module body prints when it runs, so the captured output shows how often and in what order
// bodies execute.
TEST_F(Modules, CachedByResolvedNameAndRelativeToTheRequiringScript)
{
  // a.nut is required three times, twice from main.nut and once from sub/x.nut, yet its line may
  // appear only once in the output.
  write("app/a.nut", "println(\"running a as\", __name__, __filename__)\nreturn {n = 1}\n");
  write("app/none.nut", "println(\"running none\")\n");
  // Both names resolve from sub/, the folder of x.nut: y.nut becomes sub/y.nut and ../a.nut
  // becomes the cached a.nut, giving 10 + 1 = 11.
  write("app/sub/x.nut", "return require(\"y.nut\").v + require(\"../a.nut\").n\n");
  write("app/sub/y.nut", "return {v = 10}\n");
  // Tables compare by identity, so a1 == a2 holds only if both spellings return the same exports.
  // none.nut returns nothing, and its null result must still count as cached.
  write("app/main.nut", "let a1 = require(\"a.nut\")\n"
                        "let a2 = require(\"./sub/../a.nut\")\n"
                        "println(a1 == a2, require(\"sub/x.nut\"), __name__, __filename__)\n"
                        "println(require(\"none.nut\"), require(\"none.nut\"))\n"
                        "return \"main done\"\n");
  ASSERT_TRUE(runMain("main.nut")) << err << errs;
  EXPECT_EQ(out, "running a as a.nut a.nut\ntrue 11 __main__ main.nut\nrunning none\nnull null\n");
  std::vector<std::string> loaded;
  modules->getLoadedModules(loaded);
  // Modules are listed in the order they finish, not the order they start: y.nut completes inside
  // x.nut, and main.nut comes last.
  EXPECT_EQ(loaded, (std::vector<std::string>{"a.nut", "sub/y.nut", "sub/x.nut", "none.nut", "main.nut"}));
  ASSERT_NE(modules->findModule("main.nut"), nullptr);
  EXPECT_STREQ(sq_objtostring(&modules->findModule("main.nut")->exports.GetObject()), "main done");
  // The lookup matches resolved names only and does not normalize its argument.
  EXPECT_EQ(modules->findModule("sub/../a.nut"), nullptr);

  // A second request of the main module is a cache hit: nothing runs again.
  out.clear();
  ASSERT_TRUE(runMain("./main.nut"));
  EXPECT_EQ(out, "");
}

TEST_F(Modules, CircularRequireListsTheRunningModules)
{
  write("app/a.nut", "return require(\"b.nut\")\n");
  // b.nut catches the error and returns it as its export; a.nut passes it on, so main.nut succeeds
  // and prints the message.
  write("app/b.nut", "try { require(\"a.nut\") } catch (e) { return e }\n");
  write("app/main.nut", "println(require(\"a.nut\"))\n");
  ASSERT_TRUE(runMain("main.nut")) << err;
  EXPECT_EQ(out, "Required script a.nut (a.nut) is currently being executed, possible circular require() call.\n"
                 "require() stack:\n * main.nut\n * a.nut\n * b.nut\n");

  // Uncaught, the inner failure fails every module on the way out and nothing of them is cached.
  write("app/c.nut", "return require(\"d.nut\")\n");
  write("app/d.nut", "return require(\"c.nut\")\n");
  // A new main script is needed, since main.nut is already cached and would not run again.
  write("app/main2.nut", "require(\"c.nut\")\n");
  EXPECT_FALSE(runMain("main2.nut"));
  // err names only the outermost script that failed; the original cause is in errs.
  EXPECT_EQ(err, "Failed to run script main2.nut (main2.nut)");
  EXPECT_NE(errs.find("AN ERROR HAS OCCURRED [Required script c.nut (c.nut) is currently being executed"),
            std::string::npos);
  EXPECT_EQ(modules->findModule("c.nut"), nullptr);
  EXPECT_EQ(modules->findModule("d.nut"), nullptr);
}

TEST_F(Modules, ByteOrderMarkOptionalMissingAndBrokenModules)
{
  // The hex escape ends at the "r" of return; a script starting with a hex digit here would be
  // absorbed into the last escape.
  write("app/bom.nut", "\xEF\xBB\xBFreturn 5\n");
  write("app/onlybom.nut", "\xEF\xBB\xBF");
  write("app/bad.nut", "return )\n");
  // require_optional forgives only a missing file: bad.nut exists, so its compile error is still
  // raised.
  write("app/main.nut", "println(require(\"bom.nut\"), require(\"onlybom.nut\"), require_optional(\"missing.nut\"))\n"
                        "try { require_optional(\"bad.nut\") } catch (e) { println(e) }\n"
                        "try { require(\"missing.nut\") } catch (e) { println(e) }\n");
  ASSERT_TRUE(runMain("main.nut")) << err << errs;
  EXPECT_EQ(out, "5 null null\nFailed to compile file bad.nut (bad.nut)\n"
                 "Script file not found: missing.nut / missing.nut\n");
  EXPECT_EQ(modules->findModule("missing.nut"), nullptr);

  // The host's own optional request of a missing file is a success with null exports.
  Sqrat::Object exports;
  EXPECT_TRUE(modules->requireModule("nothere.nut", false, SqModules::__fn__, exports, err));
  EXPECT_TRUE(exports.IsNull());
  EXPECT_FALSE(modules->requireModule("nothere.nut", true, SqModules::__fn__, exports, err));
}

TEST_F(Modules, NamesOutsideTheRootsAreRefusedAndRaisedAsData)
{
  // The file really exists, so a refusal below cannot be mistaken for a missing file.
  write("lib/secret.nut", "return \"leaked\"\n");
  std::string abs = root + "/lib/secret.nut";
  // Each name prints two lines: the error from require, then null from require_optional, which
  // does not raise for refused names. sub/../../lib/secret.nut reduces to ../lib/secret.nut. The
  // last name stays inside the roots and must come back with its percent signs unformatted.
  write("app/main.nut", "foreach (n in [\"../../etc/hostname\", \"../lib/secret.nut\", \"" + abs +
                            "\", \"sub/../../lib/secret.nut\", \"%s%n%s%n\"]) {\n"
                            "  try { println(require(n)) } catch (e) { println(e) }\n"
                            "  println(require_optional(n))\n"
                            "}\n");
  ASSERT_TRUE(runMain("main.nut")) << err << errs;
  EXPECT_EQ(out, "Module '../../etc/hostname' is outside the script folders\nnull\n"
                 "Module '../lib/secret.nut' is outside the script folders\nnull\n"
                 "Module '" +
                     abs +
                     "' is outside the script folders\nnull\n"
                     "Module 'sub/../../lib/secret.nut' is outside the script folders\nnull\n"
                     "Script file not found: %s%n%s%n / %s%n%s%n\nnull\n");
}

TEST_F(Modules, PersistKeeprefAndNativeModules)
{
  // The second persist finds "k" already stored and skips its initializer, so calls.n stays 1
  // instead of reaching 11. The two native name lists have equal contents but are separate arrays,
  // hence the final false.
  write("app/main.nut", "let calls = {n = 0}\n"
                        "let s1 = persist(\"k\", function() { calls.n += 1; return {v = 1} })\n"
                        "let s2 = persist(\"k\", function() { calls.n += 10; return {v = 2} })\n"
                        "println(s1 == s2, s2.v, calls.n)\n"
                        "try { persist(\"i\", @() 3) } catch (e) { println(e) }\n"
                        "try { persist(\"j\", function() { throw \"no\" }) } catch (e) { println(e) }\n"
                        "let t = {}\n"
                        "println(keepref(t) == t)\n"
                        "try { keepref(t, t) } catch (e) { println(e) }\n"
                        "let names = require(\"tarsel.native_modules\")\n"
                        "println(names[0], names[1])\n"
                        "println(require(\"types\").Integer == require(\"types\").classof(1))\n"
                        "let again = require(\"modules\").get_native_module_names()\n"
                        "println(again[0], again[1], names == again)\n");
  // A script file sharing a native module's name must not shadow it: this string has no Integer
  // member.
  write("app/types", "return \"script file\"\n");
  ASSERT_TRUE(runMain("main.nut")) << err << errs;
  EXPECT_EQ(out, "true 1 1\nPersist 'i' is not mutable, probably an error\nFailed to call initializer\ntrue\n"
                 "keepref takes one value\n"
                 "modules types\ntrue\nmodules types false\n");
  EXPECT_NE(errs.find("Failed to call squirrel function"), std::string::npos) << errs;
  const SqModules::Module *m = modules->findModule("main.nut");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->name, "__main__");
  EXPECT_EQ(m->refHolder.GetType(), OT_ARRAY);
  // The comma expression pushes the array before sq_getsize reads the stack top, and the pop below
  // restores the balance. The size is 1 because the rejected two-argument keepref stored nothing.
  EXPECT_EQ(sq_getsize(v, (sq_pushobj(v, m->refHolder.GetObject()), -1)), 1);
  sq_poptop(v);
}

TEST_F(Modules, FilterForbidsModules)
{
  write("app/main.nut", "try { require(\"no.nut\") } catch (e) { println(e) }\nprintln(require(\"ok.nut\"))\n");
  write("app/ok.nut", "return 1\n");
  // no.nut is never written, so "forbidden" rather than "not found" shows that the filter decides
  // before the file is looked up.
  modules->requireFilter = [](SqModules *, const char *name) { return std::string(name) != "no.nut"; };
  ASSERT_TRUE(runMain("main.nut")) << err << errs;
  EXPECT_EQ(out, "Module 'no.nut' is forbidden\n1\n");
}
