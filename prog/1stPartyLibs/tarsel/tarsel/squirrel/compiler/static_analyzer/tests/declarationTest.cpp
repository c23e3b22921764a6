// The declaring visits: return paths against function names, similar functions, destructuring from known run-time
// values, parameter names; and the whole corpus walked with every broken invariant counted.
#include "analyzerTestSupport.h"

#include <analyzer_config.h>
#include <checker_visitor.h>

#include <debug/kor_assert.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <sstream>

using namespace SQCompilation;

namespace
{

const char *const kBindings =
    "let C = class {\n  x = null\n  constructor() { this.x = {own = 1} }\n  function m() { return 2 }\n"
    "  function _get(k) { throw \"no script runs here\" }\n}\n"
    "return {c = true, foo = @(...) null, t = {a = {k = 1}}, arr = [{k = 1}], five = 5, nothing = null, C = C,\n"
    "  inst = C()}";

// Two bodies of complexity above 45 that differ in the literal of the last line.
std::string weightyFunction(const char *name, int literal)
{
  return std::string("function ") + name +
         "(a, b) {\n"
         "  local s = a * b + a - b * 2\n"
         "  local t = s * a - b + s * 3\n"
         "  local u = t * s + a - b * 4\n"
         "  return s + t + u + a * b - " +
         std::to_string(literal) + "\n}\n";
}

// A function of six weighty locals, heavier than weightyFunction and of another shape; literals a and b end it.
std::string heavyFunction(const char *name, int a, int b)
{
  std::string text = std::string("function ") + name + "(a, b) {\n";
  for (int k = 0; k < 6; k++)
    text += "  local v" + std::to_string(k) + " = a * b + a - b * " + std::to_string(k + 2) + " + a * a - b\n";
  return text + "  return v0 + v1 + v2 + v3 + v4 + v5 - " + std::to_string(a) + " * " + std::to_string(b) + "\n}\n";
}

TEST(Declarations, ReturnPathsAgainstNames)
{
  resetAnalyzerConfig();
  CompilerVm vm;
  HSQOBJECT bindings = scriptValue(vm, kBindings);
  runRows(vm,
          {
              {"function isValid() { if (c) return true }\nreturn isValid",
               {{239, 1, 0, "Function name 'isValid' implies a return boolean type"}},
               "function isValid() { return c == true }\nreturn isValid"},
              {"function getValue() { if (c) return 1 }\nreturn getValue",
               {{225, 1, 0, "Not all control paths return a value."}},
               "function getValue() {\n  if (c) return 1\n  foo()\n  throw \"none\"\n}\nreturn getValue"},
              {"function getValue() { foo() }\nfunction makeCtor() { foo() }\nreturn [getValue, makeCtor]",
               {{260, 1, 0, "Function 'getValue' has name like it should return a value"}, {260, 2, 0, "'makeCtor'"}},
               "function setCtor() { foo() }\nfunction run() { foo() }\nreturn [setCtor, run]"},
              {"function f(a) { if (a) return 1; return \"x\" }\nreturn f",
               {{226, 1, 0, "Function can return different types."}},
               "function f(a) { if (a) return null; return 1 }\nfunction g(a) { if (a) return foo(); return \"x\" "
               "}\nreturn [f, g]"},
              // an anonymous function is named by the key it is stored under
              {"return { isEmpty = function() { foo() } }",
               {{239, 1, 19, "'isEmpty'"}},
               "::run <- function() { foo() }\nreturn { isEmpty = function() { return foo() == 1 } }"},
          },
          &bindings);
}

TEST(Declarations, ValuesOfDeclaredNames)
{
  resetAnalyzerConfig();
  CompilerVm vm;
  HSQOBJECT bindings = scriptValue(vm, kBindings);
  runRows(vm,
          {
              // a local without initializer is null, and a copy of it too
              {"local x\nlet y = x\nreturn [x.f, y.g]",
               {{248, 3, 8, nullptr}, {248, 3, 13, nullptr}},
               "local x = {f = 1}\nlet y = x\nreturn [x.f, y.f]"},
              // destructuring a known table: a takes t.a (its fields are checked), b its default, c is missing
              {"let {a, b = 1} = t\nreturn [a.k, a.missing, b]",
               {{312, 2, 13, "No field 'missing' in table."}, {314, 1, 5, "source of table"}},
               "let {a, b = 1} = t\nreturn [a.k, b]"},
              {"let {a, w} = t\nreturn [a, w]",
               {{309, 1, 8, "No value for 'w' in destructured declaration."}},
               "let {a, w = 2} = t\nreturn [a, w]"},
              {"let [e] = t\nreturn e",
               {{310, 1, 0, "Destructured type mismatch, right side is table."}},
               "let [e] = arr\nreturn e.k"},
              {"let {a} = five\nreturn a", {{310, 1, 0, "right side is integer."}}, "let {a = 1} = nothing\nreturn a"},
              {"let {z} = nothing\nreturn z",
               {{248, 1, 0, "'nothing' can be null"}, {309, 1, 5, "'z'"}},
               "let {z = 0} = nothing\nreturn z"},
              // members of a class and of an instance are read raw (its _get never runs); a field of an instance is
              // the instance's own value
              {"let {x, m, y} = inst\nreturn [x.other, m, y]",
               {{309, 1, 11, "'y'"}, {312, 2, 8, "No field 'other' in table."}, {314, 1, 5, nullptr}},
               "let {x, m, y = 2} = inst\nreturn [x.own, m, y]"},
              {"let {m, q} = C\nreturn [m, q]", {{309, 1, 8, "'q'"}}, "let {x, m} = C\nreturn [x, m]"},
              // parameters: the variadic one is used, an unused one and a used underscore one are reported
              {"return function(p, ...) { return vargv }",
               {{228, 1, 16, "parameter 'p'"}},
               "return function(p, ...) { return [p, vargv] }"},
              // an enum constant read is no unused name; a local const is no global declaration
              {"enum E { A, B }\nconst K = 1\nreturn [E.A, K]",
               {},
               "global const G_declarationTest = 1\nreturn G_declarationTest"},
          },
          &bindings);
}

TEST(Declarations, SimilarFunctions)
{
  resetAnalyzerConfig();
  CompilerVm vm;
  const std::string f1 = weightyFunction("f1", 5), f2 = weightyFunction("f2", 6), f3 = weightyFunction("f3", 5);
  const std::string h1 = heavyFunction("h1", 5, 7), h2 = heavyFunction("h2", 6, 8);
  // g2 differs from g1 in two literals.
  std::string g1 = weightyFunction("g1", 5), g2 = weightyFunction("g2", 6);
  g2.replace(g2.find("b * 2"), 5, "b * 9");
  runRows(vm, {
                  {(f1 + f2 + "return [f1, f2]").c_str(),
                   {{258, 7, 0, "Consider functions 'f1' and 'f2'."}, {259, 7, 0, nullptr}},
                   "function f1(a) { return a + 1 }\nfunction f2(a) { return a + 2 }\nreturn [f1, f2]"},
                  {(f1 + f3 + "return [f1, f3]").c_str(),
                   {{255, 7, 0, "Duplicate function body. Consider functions 'f1' and 'f3'."}, {259, 7, 0, nullptr}},
                   "function f1(a) { return a + 1 }\nfunction f3(a) { return a + 1 }\nreturn [f1, f3]"},
                  {("return {\n" + f1 + f2 + "}").c_str(),
                   {{258, 8, 0, "'f1' and 'f2'"}},
                   "return {\n  f1 = @(a) a + 1\n  f2 = @(a) a + 2\n}"},
                  // Two pairs two literals apart: the heavy bodies are similar at that distance, the lighter ones
                  // (another shape, a lower level) are not, whichever pair comes first.
                  {(h1 + h2 + g1 + g2 + "return [h1, h2, g1, g2]").c_str(),
                   {{258, 10, 0, "'h1' and 'h2'"}},
                   (g1 + g2 + "return [g1, g2]").c_str()},
                  {(g1 + g2 + h1 + h2 + "return [h1, h2, g1, g2]").c_str(),
                   {{258, 22, 0, "'h1' and 'h2'"}},
                   (g1 + g2 + "return [g1, g2]").c_str()},
              });
}

TEST(Declarations, NormalizedParameterNames)
{
  CompilerVm vm;
  Arena arena(vm.ss->_allocctx, "Analyzer");
  SQCompilationContext ctx(vm.v, &arena, "main.nut", "", 0, nullptr, true);
  CheckerVisitor checker(ctx);
  SQChar buffer[16];
  EXPECT_STREQ(checker.normalizeParamName("__A_b", buffer), "ab");
  EXPECT_EQ(checker.normalizeParamNameLength("__A_b"), 2);
  EXPECT_STREQ(checker.normalizeParamName("_Item_Count", nullptr), "itemcount");
  EXPECT_EQ(checker.normalizeParamNameLength("___"), 0);
}

int brokenInvariants = 0;

bool countingHandler(bool, const char *, int, const char *, const char *, const char *, const KorvoSafeArg *, int)
{
  brokenInvariants++;
  return false;
}

// Every script of the tree's corpus, analysed twice in one process: no broken invariant, the same findings.
TEST(Declarations, CorpusKeepsEveryInvariant)
{
  resetAnalyzerConfig();
  CompilerVm vm;
  kgs_assertion_handler_t saved = kgs_assertion_handler;
  kgs_assertion_handler = countingHandler;
  brokenInvariants = 0;
  size_t scripts = 0;
  for (const char *dir : {KOR_SCRIPT_DIR, KOR_BENCH_SCRIPT_DIR})
  {
    DIR *d = opendir(dir);
    ASSERT_TRUE(d) << dir;
    while (dirent *ent = readdir(d))
    {
      std::string name = ent->d_name;
      if (name.size() < 4 || name.compare(name.size() - 4, 4, ".nut") != 0) continue;
      std::ifstream in(std::string(dir) + "/" + name, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      const std::string code = text.str();
      std::vector<std::string> runs[2];
      for (std::vector<std::string> &run : runs)
      {
        vm.seen.clear();
        SqASTData *ast = sq_parsetoast(vm.v, code.data(), SQInteger(code.size()), name.c_str(), true, true);
        if (!ast) break; // the corpus holds scripts that fail to compile on purpose
        sq_analyzeast(vm.v, ast, nullptr, code.data(), SQInteger(code.size()));
        sq_releaseASTData(vm.v, ast);
        run = describe(takeFindings(vm));
      }
      // Global names declared by the first run are redefinitions in the second (307), as documented.
      std::erase_if(runs[1], [](const std::string &f) { return f.rfind("307 ", 0) == 0; });
      std::erase_if(runs[0], [](const std::string &f) { return f.rfind("307 ", 0) == 0; });
      EXPECT_EQ(runs[0], runs[1]) << name;
      scripts++;
    }
    closedir(d);
  }
  kgs_assertion_handler = saved;
  EXPECT_GT(scripts, 20u);
  EXPECT_EQ(brokenInvariants, 0);
}

} // namespace
