// The control-flow visits and the block statement-sequence checks: rows of findings with clean twins, and the values
// the joined scopes and the two loop passes leave behind.
#include "analyzerTestSupport.h"

#include <analyzer_config.h>
#include <checker_visitor.h>

#include <gtest/gtest.h>

using namespace SQCompilation;

namespace
{

const char *const kBindings = "return {c = true, d = false, v = 1, n = 3, arr = [1], arr2 = [2], fns = [],\n"
                              "  foo = @(...) null, bar = @(...) null, mk = @() {f = 1}}";

TEST(ControlFlow, StatementRows)
{
  resetAnalyzerConfig();
  CompilerVm vm;
  HSQOBJECT bindings = scriptValue(vm, kBindings);
  runRows(vm,
          {
              // empty bodies: a lone semicolon, or one ending a block; braces alone are fine
              {"while (c) ;", {{224, 1, 10, "'while' operator has an empty body."}}, "while (c) {}"},
              {"while (c) { foo(); ; }", {{224, 1, 19, "'while'"}}, "while (c) { foo() }"},
              {"if (c) ;", {{224, 1, 7, "'then' operator"}}, "if (c) {}"},
              // the first condition of an else-if chain repeated three deep; equal branches
              {"if (c)\n  foo()\nelse if (d)\n  bar()\nelse if (v)\n  foo()\nelse if (c)\n  bar()",
               {{212, 7, 9, nullptr}},
               "if (c)\n  foo()\nelse if (d)\n  bar()\nelse if (v)\n  foo()\nelse if (n)\n  bar()"},
              {"if (c)\n  foo()\nelse\n  foo()", {{213, 4, 2, nullptr}}, "if (c)\n  foo()\nelse\n  bar()"},
              // a one-statement body on the next line at the owner's column; indented, or inside an if chain, is fine
              {"while (c)\nfoo()", {{262, 2, 0, "Suspicious code formatting."}}, "while (c)\n  foo()"},
              {"foreach (x in arr)\nfoo(x)", {{262, 2, 0, nullptr}}, "if (c)\n  foo()\nelse if (d)\nbar()"},
              // the loop variable against the condition and the modifier
              {"for (local i = 0; n < 10; i++) foo(i)",
               {{279, 1, 18, "does not match the initialized one"}},
               "for (local i = 0; 10 > i; i++) foo(i)\nfor (local i = 0; i < n; i++) foo(i)"},
              {"local j = 0\nfor (local i = 0; i < n; j++) foo(i)\nreturn j",
               {{279, 2, 25, nullptr}},
               "local j = 0\nfor (j = 0; j < n; j += 2) foo(j)\nreturn j"},
              // loops that end on their first pass
              {"while (c) { foo(); return 1 }",
               {{217, 1, 19, "Unconditional 'return' inside a loop."}},
               "while (c) {\n  if (c)\n    continue\n  break\n}"},
              {"foreach (x in arr) { foo(x); break }", {{217, 1, 29, "'break'"}}, "foreach (x in arr) foo(x)"},
              // switch cases: falling through, repeated values
              {"#allow-switch-statement\nswitch (v) {\n  case 1: foo()\n  case 2: bar()\n}",
               {{275, 3, 10, "'break' statement is probably missing"}},
               "#allow-switch-statement\nswitch (v) {\n  case 1:\n  case 2: foo(); break\n  case 3: return 1\n}"},
              {"#allow-switch-statement\nswitch (v) {\n  case 1: foo()\n  case 2: bar()\n  default: foo()\n}",
               {{275, 3, 10, nullptr}, {275, 4, 10, nullptr}},
               "#allow-switch-statement\nswitch (v) {\n  case 1: foo(); break\n  case 2: { bar(); break }\n  default: "
               "foo()\n}"},
              {"#allow-switch-statement\nswitch (v) {\n  case 1: return 1\n  case 1: return 2\n  case 1: return 3\n}",
               {{211, 4, 7, "Duplicate case value."}, {211, 5, 7, nullptr}, {211, 5, 7, nullptr}},
               "#allow-switch-statement\nswitch (v) {\n  case 1: return 1\n  case 2: return 2\n}"},
              // values equal in another form are repeats; values that only share their shape are not
              {"#allow-switch-statement\nswitch (v) {\n  case 0x10: return 1\n  case n + v: return 2\n"
               "  case 16: return 3\n  case n + v: return 4\n}",
               {{211, 5, 7, nullptr}, {211, 6, 7, nullptr}},
               "#allow-switch-statement\nswitch (v) {\n  case 0x10: return 1\n  case n + v: return 2\n"
               "  case 17: return 3\n  case v + n: return 4\n}"},
              // a foreach variable captured by a closure, unless the closure runs in place
              {"foreach (x in arr) fns.append(function() { return x })",
               {{274, 1, 50, "Iterator 'x' is trying to be captured in closure."}},
               "foreach (_i, x in arr) arr2.each(function(_a) { foo(x) })"},
              // the exception variable counts as used
              {"local x = 0\ntry { x = 1 } catch (e) { x = 2 }\nforeach (k in arr) foo(x)",
               {{228, 3, 9, "foreach var 'k'"}},
               "local x = 0\ntry { x = 1 } catch (e) { x = 2 }\nreturn x"},
              // unused results and constant divisions inside loop bodies are reported once, by the reporting pass
              {"function isVisible(x = null) { return x }\nwhile (c) {\n  isVisible()\n  v + 1\n  foo(7 / 2)\n}",
               {{238, 3, 2, "'isVisible'"}, {221, 4, 2, nullptr}, {235, 5, 6, nullptr}},
               "function isVisible(x = null) { return x }\nwhile (c) {\n  let r = isVisible()\n  foo(r, 7 / 2.0)\n}"},
              // jumps outside any loop, in a tree the code generator never accepted
              {"foo()\nbreak\nfoo()", {{205, 3, 0, "'break'"}}, "foo()\ncontinue\nbreak", false},
          },
          &bindings);
}

TEST(ControlFlow, BlockSequenceRows)
{
  resetAnalyzerConfig();
  CompilerVm vm;
  HSQOBJECT bindings = scriptValue(vm, kBindings);
  runRows(vm,
          {
              // a block followed by a while: a forgotten do
              {"{\n  foo()\n}\nwhile (c) foo()",
               {{266, 4, 0, "forgot 'do'"}},
               "do {\n  foo()\n} while (c)\nwhile (c) foo()"},
              // code after a terminator; a break right after one is allowed, empty statements are no code
              {"function f() {\n  return 1\n  foo()\n}\nreturn f",
               {{225, 1, 0, nullptr}, {205, 3, 2, "Unreachable code after 'return'."}},
               "#allow-switch-statement\nswitch (v) {\n  case 1:\n    return 1\n    break\n}"},
              {"#allow-switch-statement\nswitch (v) {\n  case 1:\n    foo()\n    return\n    break\n    foo()\n}",
               {{205, 7, 4, "'break'"}},
               "#allow-switch-statement\nswitch (v) {\n  case 1:\n    break;\n    ;\n}"},
              {"function f() {\n  throw 1; ;\n  foo()\n}\nreturn f",
               {{205, 2, 11, "'throw'"}},
               "function f() {\n  throw 1; ;\n}\nreturn f"},
              // assigned twice before a read
              {"local x = 0\nx = 1\nx = 2\nreturn x",
               {{206, 3, 0, "Variable is assigned twice successively."}},
               "local x = 0\nx = 1\nx = x + 1\nfoo()\nx = 3\nlocal y = x\nx = 4\nreturn [x, y]"},
              {"local x = 0\nx += 1\nx = 3\nfunction g() { return x }\nx = 4\nreturn g",
               {{206, 3, 0, nullptr}, {206, 5, 0, nullptr}, {206, 5, 0, nullptr}},
               "local x = 0\nx += 1\nfoo()\nx = 3\nreturn x"},
              {"local a = [0]\nlocal i = 0\na[i] = 1\na[i] = 2\nreturn [a, i]",
               {{206, 4, 0, nullptr}},
               "local a = [0, 0]\nlocal i = 0\na[i++] = 1\na[i++] = 2\na[i] = 1\ni = 0\na[i] = 2\nreturn [a, i]"},
              // repeated and nearly repeated assigned expressions of enough weight
              {"let p = foo(v + n * v, n - v * n, v + n * v, n - v * n)\n"
               "let q = foo(v + n * v, n - v * n, v + n * v, n - v * n)\nreturn [p, q]",
               {{257, 2, 8, "Duplicate of the assigned expression."}},
               "let p = foo(v, n)\nlet q = foo(v, n)\nreturn [p, q]"},
              {"let p = foo(v + n * v, n - v * n, v + n * v, n - v * 1)\n"
               "let q = foo(v + n * v, n - v * n, v + n * v, n - v * 2)\nreturn [p, q]",
               {{259, 2, 8, "very similar"}},
               "let p = foo(v + n * v, n - v * n, v + n * v, n - v * 1)\nlet q = bar(n)\nreturn [p, q]"},
              // statements that do not line up
              {"foo()\n{\n     foo()\n       bar()\n}",
               {{315, 4, 7, "Pay attention to lines 3 and 4."}},
               "foo()\n{\n     foo()\n     bar(); foo()\n}"},
          },
          &bindings);
}

// Records the state of each probe(...) argument, and whether the call was met on a silent pass.
class ProbeChecker : public CheckerVisitor
{
public:
  using CheckerVisitor::CheckerVisitor;

  struct Seen
  {
    ValueState state;
    bool silent;
  };

  void visitCallExpr(CallExpr *e) override
  {
    if (e->_callee->op() == TO_ID && strcmp(static_cast<Id *>(e->_callee)->_name, "probe") == 0)
    {
      if (e->_arguments.empty()) probes.push_back({VS_UNKNOWN, effectsOnly});
      for (Expr *a : e->_arguments)
        if (const ValueRef *val = findValueForExpr(a)) probes.push_back({val->state, effectsOnly});
    }
    CheckerVisitor::visitCallExpr(e);
  }

  std::vector<Seen> probes;
};

std::vector<ProbeChecker::Seen> probe(CompilerVm &vm, const std::string &text)
{
  ParsedScript p(vm, text);
  EXPECT_TRUE(p.root) << text;
  Arena arena(vm.ss->_allocctx, "Analyzer");
  SQCompilationContext ctx(vm.v, &arena, "main.nut", p.text.data(), p.text.size(), nullptr, true);
  ProbeChecker checker(ctx);
  checker.analyze(p.root, nullptr);
  takeFindings(vm);
  return checker.probes;
}

// The states seen by probes outside silent passes, and those seen inside them.
struct States
{
  std::vector<ValueState> reporting, silent;
};

States probeStates(CompilerVm &vm, const std::string &text)
{
  States s;
  for (const ProbeChecker::Seen &seen : probe(vm, text)) (seen.silent ? s.silent : s.reporting).push_back(seen.state);
  return s;
}

TEST(ControlFlow, JoinedScopes)
{
  CompilerVm vm;
  struct Case
  {
    const char *script;
    std::vector<ValueState> reporting, silent;
  } cases[] = {
      // both branches assign: the merge, neither unset nor maybe unset
      {"local x\nif (c) { x = 1 } else { x = 2 }\nprobe(x)", {VS_MIXED}, {}},
      {"local x = 1\nif (c) { x = 2; return }\nprobe(x)", {VS_INIT}, {}},
      {"local x = 1\nif (c) { return } else { x = 2 }\nprobe(x)", {VS_ASSIGNED}, {}},
      // a call inside the condition changes nothing after the statement
      {"local x = 1\nlocal y = 0\nlet g = function() { x = 2 }\nif (g()) y = 1\nprobe(x)", {VS_INIT}, {}},
      // a do-while body's effects always remain; a while body's are merged
      {"local x = 1\ndo { x = 2 } while (c)\nprobe(x)", {VS_ASSIGNED}, {}},
      {"local x = 1\nwhile (c) { x = 2 }\nprobe(x)", {VS_MIXED}, {}},
      // the second iteration sees what the first one set (the while body runs again in its loop copy,
      // the for and foreach bodies in the header that merged it)
      {"local x\nwhile (c) {\n  probe(x)\n  x = 1\n}", {VS_ASSIGNED}, {VS_INIT}},
      {"local x\nfor (local i = 0; i < 3; i++) {\n  probe(x)\n  x = i\n}", {VS_MIXED}, {VS_INIT}},
      {"local x\nforeach (e in arr) {\n  probe(x)\n  x = e\n}", {VS_MIXED}, {VS_INIT}},
      // a break joins the state after the loop in the reporting pass only
      {"while (c) {\n  local x = 1\n  while (c) {\n    if (c) {\n      x = 2\n      break\n    }\n  }\n  probe(x)\n}",
       {VS_MIXED},
       {VS_INIT}},
      // a continue inside a switch inside a loop joins the loop's scope
      {"#allow-switch-statement\nlocal x = 1\nwhile (c) {\n  probe(x)\n  if (c) {\n    switch (v) {\n      case 1:\n"
       "        x = 2\n        continue\n    }\n    break\n  }\n}",
       {VS_MIXED},
       {VS_INIT}},
      // try and catch both assign
      {"local x = 1\ntry { x = 2 } catch (e) { x = 3 }\nprobe(x)", {VS_MIXED}, {}},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.script);
    States s = probeStates(vm, c.script);
    EXPECT_EQ(s.reporting, c.reporting);
    EXPECT_EQ(s.silent, c.silent);
  }
}

TEST(ControlFlow, NestedLoopBodiesAreVisitedDepthPlusOneTimes)
{
  CompilerVm vm;
  std::string open, close;
  for (int depth = 1; depth <= 4; depth++)
  {
    open += "while (c) {\n";
    close += "}\n";
    std::vector<ProbeChecker::Seen> seen = probe(vm, open + "probe()\n" + close);
    ASSERT_EQ(seen.size(), size_t(depth + 1)) << depth;
    size_t reporting = 0;
    for (const ProbeChecker::Seen &s : seen) reporting += !s.silent;
    EXPECT_EQ(reporting, 1u) << depth;
    EXPECT_FALSE(seen.back().silent) << depth;
  }
}

TEST(ControlFlow, NullChecksAfterAnEarlyReturn)
{
  resetAnalyzerConfig();
  CompilerVm vm;
  HSQOBJECT bindings = scriptValue(vm, kBindings);
  runRows(vm,
          {
              {"local x = mk()?.g\nlet y = x.f\nreturn y",
               {{248, 2, 8, nullptr}},
               "local x = mk()?.g\nif (x == null) return\nlet y = x.f\nreturn y"},
          },
          &bindings);
}

} // namespace
