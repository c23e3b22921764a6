// Closure hoisting: which function literals move, where their generated variables appear, and unchanged results.
#include "compilerTestSupport.h"

#include <sqcompiler.h>
#include <sqdump.h>
#include <sqio.h>
#include <squirrel.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

using namespace SQCompilation;

namespace
{
// The listing of src compiled with hoisting on or off; empty on a compile error.
std::string dumpOf(CompilerVm &vm, const std::string &src, bool hoist)
{
  sq_setcompilationoption(vm.v, 0x2, hoist);
  SQObjectPtr proto;
  bool ok = Compile(vm.v, src.data(), src.size(), nullptr, "t.nut", proto, false);
  sq_setcompilationoption(vm.v, 0x2, false);
  if (!ok) return "";
  MemoryOutputStream out;
  Dump(&out, _funcproto(proto), true, -1);
  std::string text(reinterpret_cast<const char *>(out.buffer()), size_t(out.pos()));
  return std::regex_replace(text, std::regex("0x[0-9a-fx]+ \""), "PTR \""); // addresses differ between builds
}

// Runs src with hoisting on or off; its result converted to text, or "error".
std::string runText(CompilerVm &vm, const std::string &src, bool hoist)
{
  sq_setcompilationoption(vm.v, 0x2, hoist);
  SQRESULT r = sq_compile(vm.v, src.data(), SQInteger(src.size()), "t.nut", SQFalse);
  sq_setcompilationoption(vm.v, 0x2, false);
  if (SQ_FAILED(r)) return "error";
  sq_pushroottable(vm.v);
  if (SQ_FAILED(sq_call(vm.v, 1, SQTrue, SQFalse)))
  {
    sq_pop(vm.v, 1);
    return "error";
  }
  sq_tostring(vm.v, -1);
  const SQChar *text = "";
  sq_getstring(vm.v, -1, &text);
  std::string s = text;
  sq_pop(vm.v, 3);
  return s;
}

// The listing part of the function named name, from its header to the next one.
std::string functionPart(const std::string &dump, const std::string &name)
{
  size_t at = dump.find("*****FUNCTION [" + name + "]");
  if (at == std::string::npos) return "";
  size_t end = dump.find("*****FUNCTION [", at + 1);
  return dump.substr(at, end == std::string::npos ? std::string::npos : end - at);
}
} // namespace

TEST(ClosureHoisting, WhatMovesAndWhere)
{
  struct Case
  {
    const char *src;
    const char *holder; // the function whose locals get the generated variables, or "" when nothing moves
    const char *names;  // the generated variables expected there, in order
  } cases[] = {
      {"::y <- 2\nfunction f() { return function(x) { return x + ::y } }\nreturn f()(1)", "__main__", "$ch0"},
      {"function f(a) { return function(x) { return x + a } }\nreturn f(1)(1)", "", ""},
      {"function f(a) { return function() { return function(x) { return x + a } } }\nreturn f(1)()(1)", "f", "$ch0"},
      {"function f() { function r(n) { return n ? r(n - 1) : 0 }\n return r(3) }\nreturn f()", "", ""},
      {"function f() { function a() { return 1 }\n function b() { return a() + 1 }\n return b() }\nreturn f()", "__main__",
       "$ch0 $ch1"},
      {"function f() { class C { function m() { return function(x) { return x } } }\n return C().m()(5) }\nreturn f()",
       "__main__", "$ch0"},
      {"class C { function m() { return 1 } }\nreturn C().m()", "", ""},
      // Defaults evaluated at each creation keep the literal in place; constant ones do not.
      {"function f() { return function(x = []) { return x } }\nreturn typeof f()()", "", ""},
      {"function f() { return function(x = 2) { return x } }\nreturn f()()", "__main__", "$ch0"},
      {"function f() { return function(cb = function() { return 1 }) { return cb() } }\nreturn f()()", "", ""},
      {"function f() { const C = function() { return 3 }\n return C() }\nreturn f()", "", ""},
  };
  for (const Case &c : cases)
  {
    CompilerVm vm;
    std::string on = dumpOf(vm, c.src, true), off = dumpOf(vm, c.src, false);
    ASSERT_FALSE(on.empty()) << c.src;
    if (!*c.holder)
    {
      EXPECT_EQ(on, off) << c.src;
      EXPECT_EQ(on.find("$ch"), std::string::npos) << c.src;
    }
    else
    {
      std::string part = functionPart(on, c.holder);
      std::string names = c.names;
      size_t start = 0;
      while (start < names.size())
      {
        size_t sp = names.find(' ', start);
        std::string n = names.substr(start, sp == std::string::npos ? std::string::npos : sp - start);
        EXPECT_NE(part.find(" " + n + " "), std::string::npos) << c.src << " misses " << n << " in\n" << part;
        start = sp == std::string::npos ? names.size() : sp + 1;
      }
      EXPECT_EQ(off.find("$ch"), std::string::npos);
    }
    EXPECT_EQ(runText(vm, c.src, true), runText(vm, c.src, false)) << c.src;
    EXPECT_NE(runText(vm, c.src, true), "error") << c.src;
  }
}

TEST(ClosureHoisting, OneClosureServesEveryEvaluation)
{
  CompilerVm vm;
  const char *src = "function f() { return function() { return 1 } }\nreturn f() == f()";
  EXPECT_EQ(runText(vm, src, true), "true");
  EXPECT_EQ(runText(vm, src, false), "false");
}

TEST(ClosureHoisting, StopsWhenTheLargestScopeWouldPassTheBudget)
{
  // g declares 241 names (240 locals and h); h and its literals are the candidates.
  auto source = [](int literals) {
    std::string src = "function g() {\n";
    for (int i = 0; i < 240; i++) src += "local v" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    src += "function h() { return [";
    for (int i = 0; i < literals; i++) src += "function() { return " + std::to_string(i) + " }, ";
    src += "] }\nreturn h }\nreturn g()()[" + std::to_string(literals - 1) + "]()";
    return src;
  };
  CompilerVm vm;
  EXPECT_NE(dumpOf(vm, source(13), true).find(" $ch13 "), std::string::npos); // 241 + 14 = 255
  EXPECT_EQ(dumpOf(vm, source(14), true).find("$ch"), std::string::npos);     // 241 + 15 = 256
  EXPECT_EQ(runText(vm, source(14), true), "13");
}
