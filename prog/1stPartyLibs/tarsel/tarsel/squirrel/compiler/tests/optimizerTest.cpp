// Bytecode optimizer: folds, comparisons with constants, jump repair and threading, seen in dumps and by running.
#include "compilerTestSupport.h"

#include <sqcompiler.h>
#include <sqdump.h>
#include <optimizer.h>
#include <sqio.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace SQCompilation;

namespace
{
// The listing of src's main function and its nested ones; empty on a compile error.
std::string dumpOf(CompilerVm &vm, const std::string &src)
{
  SQObjectPtr proto;
  if (!Compile(vm.v, src.data(), src.size(), nullptr, "t.nut", proto, false)) return "";
  MemoryOutputStream out;
  Dump(&out, _funcproto(proto), true, -1);
  return std::string(reinterpret_cast<const char *>(out.buffer()), size_t(out.pos()));
}

// Compiles and runs src; its result as text, or "error" after a compile or run failure.
std::string runText(CompilerVm &vm, const std::string &src)
{
  if (SQ_FAILED(sq_compile(vm.v, src.data(), SQInteger(src.size()), "t.nut", SQFalse))) return "compile error";
  sq_pushroottable(vm.v);
  if (SQ_FAILED(sq_call(vm.v, 1, SQTrue, SQFalse)))
  {
    sq_pop(vm.v, 1);
    return "error: " + vm.lastError();
  }
  sq_tostring(vm.v, -1);
  const SQChar *text = "";
  sq_getstring(vm.v, -1, &text);
  std::string r = text;
  sq_pop(vm.v, 3);
  return r;
}

// The instruction lines of a listing, without their line columns.
std::vector<std::string> instructions(const std::string &dump)
{
  std::vector<std::string> out;
  std::istringstream in(dump);
  std::string line;
  while (std::getline(in, line))
  {
    size_t op = line.find("[op ");
    if (op == std::string::npos) continue;
    std::string ins = line.substr(op + 9);
    ins.erase(0, ins.find_first_not_of(' '));
    out.push_back(ins);
  }
  return out;
}
} // namespace

TEST(Optimizer, FoldsConstantWindowsOrLeavesThem)
{
  CompilerVm vm;
  struct Case
  {
    const char *expr;
    const char *first; // the first instruction of "local v = EXPR"
  } cases[] = {
      {"2 * 3 + 4", "_OP_LOADINT 2 10 0 0  // -> [2]"},
      {"1 + 2 + 3 + 4", "_OP_LOADINT 2 10 0 0  // -> [2]"},
      {"2147483647 + 1", "_OP_LOAD 2 int(2147483648) 0 0  // -> [2]"},
      {"7 / 2", "_OP_LOADINT 2 3 0 0  // -> [2]"},
      {"-7 / 2", "_OP_LOADINT 2 -3 0 0  // -> [2]"},
      {"7 % -2", "_OP_LOADINT 2 1 0 0  // -> [2]"},
      {"6 & 3 | 8 ^ 1", "_OP_LOADINT 2 11 0 0  // -> [2]"},
      {"1 << 40", "_OP_LOAD 2 int(1099511627776) 0 0  // -> [2]"},
      {"1.5 * 2", "_OP_LOADFLOAT 2 3.000000 0 0  // -> [2]"},
      {"5 / 0", "_OP_LOADINT 2 5 0 0  // -> [2]"},
      {"5 / -1", "_OP_LOADINT 2 5 0 0  // -> [2]"},
      {"1.0 / 0.0", "_OP_LOADFLOAT 2 1.000000 0 0  // -> [2]"},
      {"5.0 % 2.0", "_OP_LOADFLOAT 2 5.000000 0 0  // -> [2]"},
      {"1 >> 1", "_OP_LOADINT 2 1 0 0  // -> [2]"},
  };
  for (const Case &c : cases)
  {
    std::string src = std::string("local v = ") + c.expr + "\nreturn v";
    std::vector<std::string> ins = instructions(dumpOf(vm, src));
    ASSERT_FALSE(ins.empty()) << c.expr;
    EXPECT_EQ(ins[0], c.first) << c.expr;
    EXPECT_EQ(runText(vm, src), runText(vm, "#disable-optimizer\n" + src)) << c.expr;
  }
  // The whole expression is one load; with the optimizer off it is computed at run time.
  EXPECT_EQ(instructions(dumpOf(vm, "local v = 2 * 3 + 4\nreturn v")).size(), 3u);
  std::vector<std::string> off = instructions(dumpOf(vm, "#disable-optimizer\nlocal v = 2 * 3 + 4\nreturn v"));
  ASSERT_GT(off.size(), 3u);
  EXPECT_EQ(off[2].rfind("_OP_MUL", 0), 0u);
}

TEST(Optimizer, ProgramsGiveTheSameResultsWithAndWithoutIt)
{
  CompilerVm vm;
  const char *programs[] = {
      // Loads into locals that are read later survive the folds next to them.
      "function f(x) { local a = 1\n a = 2\n local b = a * 3\n x = 4\n return x + 1 + a + b }\nreturn f(0)",
      "local a = 2\nlocal b = 3\nlocal c = a * b\nreturn a + b + c",
      "local s = 0\nfor (local i = 0; i < 10; i++) { if (i == 3) continue\n s += i * 2 + 1 }\nreturn s",
      "local r = []\nforeach (i, v in [1, 2, 3]) { if (v > 1.5) r.append(i) else r.append(-1) }\nreturn r.len() * 10 + r[2]",
      "local n = 0\nwhile (n < 100) { if (n < 50) { if (n > 10) n += 3 else n++ } else n += 7 }\nreturn n",
      "local t = 0\ntry { for (local i = 0; i < 3; i++) { try { if (i == 1) break\n t += 5 } catch (e) {} } } catch (e) {}\nreturn t",
      "local x = null\nreturn (x ?? 4) + 1",
      "local a = 5\nreturn a < 5 ? 1 : a >= 5.5 ? 2 : 3",
  };
  for (const char *p : programs)
  {
    std::string on = runText(vm, p);
    EXPECT_EQ(on.rfind("error", 0), std::string::npos) << p << " gave " << on;
    EXPECT_EQ(on, runText(vm, std::string("#disable-optimizer\n") + p)) << p;
  }
}

TEST(Optimizer, ComparisonsWithConstants)
{
  CompilerVm vm;
  std::string dump = dumpOf(vm, "function f(x) { if (x < 5) return 1\n if (x > 2.5) return 2\n if (x == \"s\") return 3\n return 4 }");
  EXPECT_NE(dump.find("_OP_JCMPI"), std::string::npos) << dump;
  EXPECT_NE(dump.find("_OP_JCMPF"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("_OP_JCMP "), std::string::npos) << dump;

  // With a full literal table no immediate comparison is made: a later repair could not encode it.
  std::string lits = "local a = [";
  for (int i = 0; i < 256; i++) lits += "\"s" + std::to_string(i) + "\", ";
  lits += "]\nlocal x = 1\nif (x < 5) return 1\nreturn 2";
  dump = dumpOf(vm, lits);
  EXPECT_EQ(dump.find("_OP_JCMPI"), std::string::npos);
  EXPECT_NE(dump.find("_OP_JCMP "), std::string::npos);
  EXPECT_EQ(runText(vm, lits), "1");
}

TEST(Optimizer, CutsMoveLinesLocalsAndJumps)
{
  CompilerVm vm;
  Arena arena(vm.ss->_allocctx, "test");
  SQCompilationContext ctx(vm.v, &arena, "t.nut", "", 0, nullptr, false);
  SQFuncState fs(vm.ss, nullptr, ctx);
  fs._optimization = false;
  auto add = [&](SQOpcode op, int a0, int a1, int a2 = 0, int a3 = 0) {
    SQInstruction i(op, a0, a1, a2, a3);
    fs._instructions.push_back(i);
  };
  add(_OP_LOADNULLS, 0, 1);
  add(_OP_JMP, 0, 0);          // 1: empty, removed
  add(_OP_JMP, 0, 1);          // 2: to 4, which jumps on
  add(_OP_LOADNULLS, 0, 1);    // 3
  add(_OP_JMP, 0, 3);          // 4: to 8
  add(_OP_LOADINT, 1, 2);      // 5: a local starts at 7, none at 6: left alone
  add(_OP_LOADINT, 2, 3);      // 6
  add(_OP_ADD, 3, 2, 1);       // 7
  add(_OP_RETURN, 255, 0);     // 8
  SQLocalVarInfo l;
  l._name = SQObjectPtr(fs.CreateString("v"));
  l._start_op = 7;
  l._end_op = 8;
  l._pos = 3;
  fs._localvarinfos.push_back(l);
  SQLineInfo li = {5, 9, 1};
  fs._lineinfos.push_back(li);
  SQOptimizer(fs).optimize();
  ASSERT_EQ(fs._instructions.size(), 8u);
  EXPECT_EQ(fs._instructions[1].op, _OP_JMP);
  EXPECT_EQ(fs._instructions[1]._arg1, 5); // threaded past the second jump to the return
  EXPECT_EQ(fs._instructions[4].op, _OP_LOADINT);
  EXPECT_EQ(fs._instructions[6].op, _OP_ADD);
  EXPECT_EQ(fs._localvarinfos[0]._start_op, 6u);
  EXPECT_EQ(fs._localvarinfos[0]._end_op, 7u);
  EXPECT_EQ(fs._lineinfos[0]._op, 4u);
}
