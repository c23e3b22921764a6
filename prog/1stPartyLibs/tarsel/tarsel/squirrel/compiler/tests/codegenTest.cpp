// Code generator tests: instruction merges, limits, literals, fault mends, and random arithmetic against python3.
#include "compilerTestSupport.h"

#include <codegen.h>
#include <sqclosure.h>
#include <sqcompiler.h>
#include <sqtable.h>

#include <gtest/gtest.h>

#include <random>
#include <sstream>

using namespace SQCompilation;

namespace
{
// A function state over a context that reports into the family; errors end in CompilerError.
struct StateFixture
{
  // The context takes the machine and the arena, so both must be built first; the members are
  // declared in that order, and that order, not this list, decides construction.
  StateFixture() : arena(vm.ss->_allocctx, "test"), ctx(vm.v, &arena, "t.nut", "", 0, nullptr, false)
  {
    // Placed in memory from the machine's allocator, so the destructor has to be called by hand
    // and the block freed with the same size, both before the machine goes away.
    fs = new (sq_vm_malloc(vm.ss->_allocctx, sizeof(SQFuncState))) SQFuncState(vm.ss, nullptr, ctx);
  }
  ~StateFixture()
  {
    fs->~SQFuncState();
    sq_vm_free(vm.ss->_allocctx, fs, sizeof(SQFuncState));
  }
  SQFuncState *child()
  {
    SQFuncState *c = fs->PushChildState(vm.ss);
    return c;
  }
  CompilerVm vm;
  Arena arena;
  SQCompilationContext ctx;
  SQFuncState *fs;
};

// Compiles src and returns the main prototype; empty on a compile error.
SQObjectPtr compile(CompilerVm &vm, const std::string &src)
{
  SQObjectPtr out;
  // Whatever a failed compilation may have stored in out is dropped, so callers can tell failure
  // by the null type alone.
  if (!Compile(vm.v, src.data(), src.size(), nullptr, "t.nut", out, false)) return SQObjectPtr();
  return out;
}

// Compiles and runs src; the returned value, or null with ok false on any failure.
SQObjectPtr run(CompilerVm &vm, const std::string &src, bool &ok)
{
  // Stays false until the very end, since a script may return null itself and the result alone
  // could not tell that from a failure.
  ok = false;
  if (SQ_FAILED(sq_compile(vm.v, src.data(), SQInteger(src.size()), "t.nut", SQFalse))) return SQObjectPtr();
  // The root table is the single argument of the call, the script's 'this'.
  sq_pushroottable(vm.v);
  if (SQ_FAILED(sq_call(vm.v, 1, SQTrue, SQFalse)))
  {
    // A failed call leaves the closure on the stack, so it has to be popped here as well.
    sq_pop(vm.v, 1);
    return SQObjectPtr();
  }
  // The object pointer takes its own reference, so the value outlives the pop below, which removes
  // both the result and the closure.
  SQObjectPtr res = vm.v->Top();
  sq_pop(vm.v, 2);
  ok = true;
  return res;
}
} // namespace

TEST(FuncState, PeepholeMerges)
{
  StateFixture f;
  SQFuncState &fs = *f.fs;
  fs.PushTarget();
  fs.PushTarget(); // positions 0 and 1 are temporaries
  // Two loads in a row become one DLOAD holding both targets and both literal indexes. The second
  // index lands in _arg3, a single byte, so 255 still merges and 256 does not.
  fs.AddInstruction(_OP_LOAD, 0, 3);
  fs.AddInstruction(_OP_LOAD, 1, 255);
  ASSERT_EQ(fs._instructions.size(), 1u);
  EXPECT_EQ(fs._instructions[0].op, _OP_DLOAD);
  EXPECT_EQ(fs._instructions[0]._arg2, 1);
  EXPECT_EQ(fs._instructions[0]._arg3, 255);
  fs.AddInstruction(_OP_LOAD, 0, 3);
  fs.AddInstruction(_OP_LOAD, 1, 256); // too big for a byte: two words
  EXPECT_EQ(fs._instructions.size(), 3u);

  // A key loaded by LOADINT into a temporary: GET takes the integer's literal, SET the integer itself.
  fs.AddInstruction(_OP_LOADINT, 1, 7);
  fs.AddInstruction(_OP_GET, 0, 1, 0, 0);
  EXPECT_EQ(fs._instructions.top().op, _OP_GETK);
  // Numeric constants are deduplicated, so asking for 7 again returns the index that the merge put
  // in the instruction.
  EXPECT_EQ(fs._instructions.top()._arg1, fs.GetNumericConstant(SQInteger(7)));
  fs.AddInstruction(_OP_LOADINT, 1, 9);
  // Target 0xFF means that no result register is wanted.
  fs.AddInstruction(_OP_SET, 0xFF, 1, 0, 0);
  EXPECT_EQ(fs._instructions.top().op, _OP_SETI);
  EXPECT_EQ(fs._instructions.top()._arg1, 9);

  // CMP with a right register of 255 cannot become a JCMP.
  size_t n = fs._instructions.size();
  fs.AddInstruction(_OP_CMP, 0, 255, 1, CMP_L);
  fs.AddInstruction(_OP_JZ, 0, 5);
  EXPECT_EQ(fs._instructions.size(), n + 2);
  fs.AddInstruction(_OP_CMP, 0, 254, 1, CMP_L);
  // The jump's last argument 1 ends up as bit 0x8 beside the comparison kind in _arg3, while the
  // right register 254 moves to _arg0.
  fs.AddInstruction(_OP_JZ, 0, 5, 1);
  EXPECT_EQ(fs._instructions.top().op, _OP_JCMP);
  EXPECT_EQ(fs._instructions.top()._arg0, 254);
  EXPECT_EQ(fs._instructions.top()._arg3, CMP_L | 0x8);

  // With the optimizer switched off nothing merges and no result register is dropped.
  fs._features |= LF_DISABLE_OPTIMIZER;
  n = fs._instructions.size();
  fs.AddInstruction(_OP_LOAD, 0, 3);
  fs.AddInstruction(_OP_LOAD, 1, 4);
  // The first and last arguments are both 2, the case in which the result register would otherwise
  // be dropped; the check below expects it to stay.
  fs.AddInstruction(_OP_SET, 2, 1, 0, 2);
  EXPECT_EQ(fs._instructions.size(), n + 3);
  EXPECT_EQ(fs._instructions.top()._arg0, 2);
}

// Covers two merges that rewrite the previous instruction: a move that redirects the result of the
// one before it, and a return that turns a call into a tail call.
TEST(FuncState, MoveMergeRetargetsOnceAndTailCallsOnlyInNestedFunctions)
{
  StateFixture f;
  SQFuncState &fs = *f.fs;
  SQCompiletimeVarInfo info;
  SQInteger local = fs.PushLocalVariable(fs.CreateString("x"), info);
  fs.PushTarget();
  fs.AddInstruction(_OP_ADD, 1, 0, 0);
  // The local sits at position 0 and the temporary at 1. ADD wrote to 1 only for this move to copy
  // it to 0, so ADD is made to write to 0 directly and the move disappears.
  fs.AddInstruction(_OP_MOVE, local, 1);
  ASSERT_EQ(fs._instructions.size(), 1u);
  EXPECT_EQ(fs._instructions[0]._arg0, local);
  fs.AddInstruction(_OP_MOVE, 1, local); // the may-merge flag is clear: appended as it is
  EXPECT_EQ(fs._instructions.size(), 2u);

  fs.AddInstruction(_OP_CALL, 1, 0, 1, 1);
  fs.AddInstruction(_OP_RETURN, 1, 1);
  // Index 2, after the retargeted ADD and the appended MOVE.
  EXPECT_EQ(fs._instructions[2].op, _OP_CALL); // the root function keeps the call

  SQFuncState *c = f.child();
  // A call becomes a tail call only if the return value's code began before it: here the mark is 0
  // and the call has index 1.
  c->_returnMark = 0; // the return value began before the call
  c->AddInstruction(_OP_LOADROOT, 1);
  c->AddInstruction(_OP_CALL, 1, 0, 1, 1);
  c->AddInstruction(_OP_RETURN, 1, 1);
  EXPECT_EQ(c->_instructions[1].op, _OP_TAILCALL);
  // LOADROOT, TAILCALL and RETURN fill indexes 0 to 2, so the next call gets index 3, equal to the
  // mark, and stays a plain call.
  c->_returnMark = 3; // the return value began with the call
  c->AddInstruction(_OP_CALL, 1, 0, 1, 1);
  c->AddInstruction(_OP_RETURN, 1, 1);
  EXPECT_EQ(c->_instructions[3].op, _OP_CALL);
  c->AddInstruction(_OP_CLOSE, 0, 1);
  c->AddInstruction(_OP_RETURN, 0xFF, 0);
  EXPECT_EQ(c->_instructions.top().op, _OP_RETURN);
  // Five instructions stood before the CLOSE; six after the return means that the return took the
  // place of the CLOSE instead of following it.
  EXPECT_EQ(c->_instructions.size(), 6u);
}

// Follows one local from its capture by a child function to the end of its scope, where the
// parent's count of captured locals must fall back to zero and the debug record must get its real
// range.
TEST(FuncState, CapturedLocalsCloseWithTheirScope)
{
  StateFixture f;
  SQFuncState &fs = *f.fs;
  SQCompiletimeVarInfo info;
  SQObject name = fs.CreateString("x");
  fs.PushLocalVariable(name, info);
  fs.AddInstruction(_OP_LOADNULLS, 0, 1);
  SQFuncState *c = f.child();
  SQCompiletimeVarInfo got;
  EXPECT_EQ(c->GetOuterVariable(name, got), 0);
  EXPECT_EQ(c->GetOuterVariable(name, got), 0); // found again, not added twice
  EXPECT_EQ(c->_outervalues.size(), 1u);
  // Capture overwrites the end position of the live local with this all-ones mark, which is how
  // the parent later knows that the variable needs closing.
  EXPECT_EQ(fs._vlocals[0]._end_op, 0xFFFFFFFFu);
  EXPECT_EQ(fs._outers, 1);
  EXPECT_EQ(fs.CountOuters(0), 1);
  fs.AddInstruction(_OP_LOADROOT, 1);
  // Ends the local's scope. Two instructions exist by now, so the record's end becomes 1, the
  // index of the last one, in place of the mark.
  fs.SetStackSize(0);
  EXPECT_EQ(fs._outers, 0);
  ASSERT_EQ(fs._localvarinfos.size(), 1u);
  EXPECT_EQ(fs._localvarinfos[0]._start_op, 0u);
  EXPECT_EQ(fs._localvarinfos[0]._end_op, 1u);
}

TEST(FuncState, LiteralsAreDedupedByTypeAndBounded)
{
  StateFixture f;
  SQFuncState &fs = *f.fs;
  SQInteger s1 = fs.GetConstant(fs.CreateString("abc"));
  EXPECT_EQ(fs.GetConstant(fs.CreateString("abc")), s1);
  SQInteger i1 = fs.GetNumericConstant(SQInteger(1));
  SQInteger f1 = fs.GetNumericConstant(SQFloat(1.0f));
  // The type is part of the literal's key: integer 1 and float 1.0 compare equal as numbers but
  // need separate slots, or one would be loaded with the wrong type.
  EXPECT_NE(i1, f1);
  EXPECT_EQ(fs.GetNumericConstant(SQInteger(1)), i1);
  while (fs._nliterals < 255) fs.GetNumericConstant(SQInteger(1000 + fs._nliterals));
  // With the table at the given limit a new literal is refused with -1 and nothing is added, while
  // one already present is still found, as the last check shows.
  EXPECT_EQ(fs.GetConstant(SQObjectPtr(SQInteger(99999)), 255), -1);
  EXPECT_EQ(fs._nliterals, 255);
  EXPECT_EQ(fs.GetConstant(SQObjectPtr(SQInteger(1)), 255), i1);
}

TEST(FuncState, TheStackHas256PositionsAndLineFormsFollowTheSpan)
{
  StateFixture f;
  SQFuncState &fs = *f.fs;
  for (int i = 0; i < 256; i++) fs.AllocStackPos();
  EXPECT_EQ(fs._stacksize, 256);
  // Positions 0 to 255 are taken, so the 257th request reports its message and throws.
  EXPECT_THROW(fs.AllocStackPos(), CompilerError);
  ASSERT_FALSE(f.vm.hooks.empty());
  EXPECT_NE(f.vm.hooks.back().message.find("internal compiler error: too many locals"), std::string::npos);

  struct Case
  {
    // Line of the last record. The first line is 10, so 137 gives a span of 127 and the compressed
    // form, and 138 gives 128 and the wide one.
    int last;
    bool compressed;
  } cases[] = {{137, true}, {138, false}};
  for (const Case &c : cases)
  {
    StateFixture g;
    for (int i = 0; i < 255; i++)
    {
      // Lines cycle through 10 to 109, so neighbouring records always differ and each call adds
      // one, which makes 255 in all.
      g.fs->AddLineInfos(i == 254 ? c.last : 10 + i % 100, true);
      g.fs->AddInstruction(_OP_LOADNULLS, 0, 1);
      // Clears the may-merge flag so that the next instruction is appended on its own and each
      // line record keeps an instruction.
      g.fs->_optimization = false;
    }
    g.fs->AddLineInfos(c.last, true, true); // the same line again adds nothing
    SQObjectPtr proto(g.fs->BuildProto());
    EXPECT_EQ(_funcproto(proto)->_lineinfos->_is_compressed != 0, c.compressed) << c.last;
    EXPECT_EQ(_funcproto(proto)->_lineinfos->_first_line, 10u);
    EXPECT_EQ(_funcproto(proto)->_nlineinfos, 255);
  }
  StateFixture e;
  SQObjectPtr empty(e.fs->BuildProto());
  const SQLineInfosHeader *h = _funcproto(empty)->_lineinfos;
  // With no line records there is no smallest line, and the header holds the largest signed 32-bit
  // value instead.
  EXPECT_EQ(h->_first_line, 0x7FFFFFFFu);
  EXPECT_EQ(h->_is_compressed, 1u);
}

TEST(CodeGen, LocalsLimitAndOuterRecords)
{
  auto locals = [](int n)
  {
    std::string src = "local function f() {\n";
    for (int i = 0; i < n; i++) src += "local v" + std::to_string(i) + "\n";
    return src + "}\n";
  };
  {
    CompilerVm vm;
    EXPECT_TRUE(sq_type(compile(vm, locals(255))) != OT_NULL); // 'this' and 255 locals fill 256 positions
  }
  {
    CompilerVm vm;
    // With 'this' the function would need 257 positions, one more than the stack has.
    EXPECT_TRUE(sq_type(compile(vm, locals(256))) == OT_NULL);
    ASSERT_FALSE(vm.hooks.empty());
    EXPECT_NE(vm.hooks.back().message.find("internal compiler error: too many locals"), std::string::npos);
  }
  // A name used two levels down makes an outer record in each function between.
  CompilerVm vm;
  SQObjectPtr main = compile(vm, "local x = 1\nlocal function a() { return function() { return x } }\n");
  ASSERT_EQ(sq_type(main), OT_FUNCPROTO);
  // These are plain pointers into the prototype, valid only while main holds its reference.
  SQFunctionProto *fa = _funcproto(_funcproto(main)->_functions[0]);
  SQFunctionProto *fb = _funcproto(fa->_functions[0]);
  ASSERT_EQ(fa->_noutervalues, 1);
  ASSERT_EQ(fb->_noutervalues, 1);
  // The outer function never uses x itself, but has to capture it from main's local so that the
  // inner one can take it from there as an outer.
  EXPECT_EQ(fa->_outervalues[0]._type, otLOCAL);
  EXPECT_EQ(fb->_outervalues[0]._type, otOUTER);
}

TEST(CodeGen, AddImmediateOnlyForARightLiteral)
{
  CompilerVm vm;
  // Starting from vargv keeps x unknown to the compiler, so the three operations cannot be folded
  // away.
  SQObjectPtr main = compile(vm, "local x = vargv\nlocal a = x + 5\nlocal b = 5 + x\nlocal c = x - 5\n");
  ASSERT_EQ(sq_type(main), OT_FUNCPROTO);
  SQFunctionProto *p = _funcproto(main);
  std::vector<int> ops;
  for (int i = 0; i < p->_ninstructions; i++) ops.push_back(p->_instructions[i].op);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), _OP_ADDI), 1);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), _OP_ADD), 1);
  // The subtraction is not turned into adding -5: the cases below show that a class can answer
  // _add and _sub differently, and that a string accepts + with a number but not -.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), _OP_SUB), 1);

  struct Case
  {
    const char *src;
    const char *result; // null: a run-time error
  } cases[] = {
      {"return 1 + \"a\"", "1a"},
      {"return \"a\" + 1", "a1"},
      {"return \"s\" - 1", nullptr},
      {"class V { n = 0; constructor(n) { this.n = n } function _add(o) { return \"add\" + this.n + o }\n"
       "  function _sub(o) { return \"sub\" + this.n + o } }\nreturn (V(3) + 1) + (V(4) - 1)",
       "add31sub41"},
  };
  for (const Case &c : cases)
  {
    CompilerVm rv;
    bool ok;
    SQObjectPtr r = run(rv, c.src, ok);
    if (!c.result)
    {
      EXPECT_FALSE(ok) << c.src;
      continue;
    }
    ASSERT_TRUE(ok) << c.src << " " << rv.lastError();
    ASSERT_EQ(sq_type(r), OT_STRING) << c.src;
    EXPECT_STREQ(_stringval(r), c.result) << c.src;
  }
}

// base names no slot that can be written, created or deleted; a continue inside a code-block expression cannot
// leave the block, so it is refused, while return yields the block's value.
TEST(CodeGen, BaseIsNoTargetAndCodeBlocksKeepTheirJumps)
{
  struct Case
  {
    const char *src;
    bool compiles;
  } cases[] = {
      {"class A { function f() { base.x <- 1 } }", false},
      {"class A { function f() { base[\"x\"] += 1 } }", false},
      {"class A { function f() { delete base.x } }", false},
      {"for (local i = 0; i < 2; i++) { local v = $${ continue } }", false},
      {"local v = $${ if (vargv) return 1 }", true},
  };
  for (const Case &c : cases)
  {
    CompilerVm vm;
    // The directives switch on delete and code blocks, so a refused case fails for the rule under
    // test and not because its syntax is disabled.
    std::string src = std::string("#allow-delete-operator\n#allow-compiler-internals\n") + c.src;
    EXPECT_EQ(sq_type(compile(vm, src)) == OT_FUNCPROTO, c.compiles) << c.src;
  }

  // A block without return gives null; return inside try pops only the block's own trap.
  CompilerVm vm;
  bool ok;
  // The block assigned to c returns from inside its own try, so one trap must go and the outer one
  // must stay. If the outer trap were popped as well, the later throw would escape and the run
  // would fail.
  SQObjectPtr r = run(vm,
                      "#allow-compiler-internals\n"
                      "local t = {}\n"
                      "local a = 5\n"
                      "local b = $${ local z = a + 1 }\n"
                      "t.b <- b\n"
                      "try {\n"
                      "  local c = $${ try { return 7 } catch (e) { return 8 } }\n"
                      "  t.c <- c\n"
                      "  throw \"after\"\n"
                      "} catch (e) { t.caught <- e }\n"
                      "local n: int = 1\n"
                      "try { n = \"s\" } catch (e) { t.typeErr <- true }\n"
                      "t.n <- n\n"
                      "return t",
                      ok);
  ASSERT_TRUE(ok) << vm.lastError();
  ASSERT_EQ(sq_type(r), OT_TABLE);
  SQObjectPtr v;
  // Get succeeds for a slot that holds null, so this tells a stored null from a missing key before
  // the type is checked.
  ASSERT_TRUE(_table(r)->Get(SQObjectPtr(SQString::Create(vm.ss, "b")), v));
  EXPECT_EQ(sq_type(v), OT_NULL);
  ASSERT_TRUE(_table(r)->Get(SQObjectPtr(SQString::Create(vm.ss, "c")), v));
  EXPECT_EQ(_integer(v), 7);
  ASSERT_TRUE(_table(r)->Get(SQObjectPtr(SQString::Create(vm.ss, "caught")), v));
  EXPECT_STREQ(_stringval(v), "after");
  ASSERT_TRUE(_table(r)->Get(SQObjectPtr(SQString::Create(vm.ss, "typeErr")), v));
  // The refused assignment of a string must leave the typed variable as it was, the integer 1.
  ASSERT_TRUE(_table(r)->Get(SQObjectPtr(SQString::Create(vm.ss, "n")), v));
  EXPECT_EQ(sq_type(v), OT_INTEGER);
  EXPECT_EQ(_integer(v), 1);
}

namespace
{
// Random arithmetic: each expression as script text and as python text over the oracle's helpers.
struct ExprGen
{
  // The fixed seed repeats the same draws on every run, so a failing expression can be found
  // again.
  std::mt19937_64 rng{20261217};
  std::string script, python;

  SQInteger intLeaf()
  {
    // Mixes sizes on purpose: -100 to 100, the neighbourhood of the 32-bit limits, magnitudes up
    // to 2^62 - 1 whose sums and products can wrap, and 0 to 16, where zero is common enough to
    // give division errors.
    switch (rng() % 4)
    {
    case 0:
      return SQInteger(rng() % 201) - 100;
    case 1:
      return SQInteger(rng() % 4294967296ull) - 2147483648ll + 1;
    case 2:
      return SQInteger(rng() >> 2) * ((rng() & 1) ? 1 : -1);
    default:
      return SQInteger(rng() % 17);
    }
  }
  // Writes the same expression twice, s for the script and p as nested calls of the oracle's
  // helpers. Both texts must come from the same draws, so every choice is made once and used for
  // both.
  void gen(bool isFloat, int depth, std::string &s, std::string &p)
  {
    if (depth == 0 || rng() % 5 == 0)
    {
      // One leaf in four of a float expression is an integer, so conversions in mixed arithmetic
      // are tested too.
      if (isFloat && rng() % 4 != 0)
      {
        // 16777217 is 2^24 + 1, which a 32-bit float cannot hold; it rounds to 16777216, and the
        // oracle must round it the same way.
        static const char *const special[] = {"0.1", "0.3", "1e10", "3.5e-3", "16777217.0"};
        std::string t;
        if (rng() % 5 == 0) t = special[rng() % 5];
        else
        {
          char buf[32];
          // Eighths from -20 to 20 print exactly with three decimals, such as 13 / 8 = 1.625, so
          // the text loses nothing.
          snprintf(buf, sizeof(buf), "%.3f", double(SQInteger(rng() % 321) - 160) / 8.0);
          t = buf;
        }
        // The parentheses keep a negative leaf apart from an operator in front of it, as in 3 -
        // (-5).
        s = "(" + t + ")";
        p = "F(" + t + ")";
        return;
      }
      SQInteger v = isFloat ? SQInteger(rng() % 2001) - 1000 : intLeaf();
      s = "(" + std::to_string(v) + ")";
      p = "I(" + std::to_string(v) + ")";
      return;
    }
    if (rng() % 8 == 0)
    {
      std::string a, b;
      gen(isFloat, depth - 1, a, b);
      s = "(-" + a + ")";
      p = "neg(" + b + ")";
      return;
    }
    static const char *const intOps[] = {"+", "-", "*", "/", "%", "&", "|", "^"};
    static const char *const intNames[] = {"add", "sub", "mul", "div", "mod", "band", "bor", "bxor"};
    // Float expressions use only the first four operators, because the oracle's mod and bitwise
    // helpers work on integers alone. The index picks from both tables, so their orders must
    // match.
    size_t k = rng() % (isFloat ? 4 : 8);
    std::string a, b, c, d;
    gen(isFloat, depth - 1, a, b);
    gen(isFloat, depth - 1, c, d);
    s = "(" + a + " " + intOps[k] + " " + c + ")";
    p = std::string(intNames[k]) + "(" + b + ", " + d + ")";
  }
};

// Evaluates each input line and prints one line for it, so results match expressions by index: 'i'
// with a value, 'f' with the float's bits, 'e' for an expected error, 's' for a case to skip.
// Integers wrap to 64 signed bits and floats are rounded to 32 bits after each step. Python's //
// rounds down, so idiv divides absolute values: -7 / 2 gives -3, not -4, and the remainder is -7 -
// 2 * -3 = -1. Float division by zero, the lowest integer over -1 and float overflow are skipped.
const char *kOracle = R"PY(
import struct, sys
M = 1 << 64
def w(v):
    v %= M
    return v - M if v >= 1 << 63 else v
def f32(x):
    return struct.unpack('f', struct.pack('f', x))[0]
class Err(Exception): pass
class Skip(Exception): pass
def I(v): return ('i', v)
def F(t): return ('f', f32(float(t)))
def fl(a): return a[1] if a[0] == 'f' else f32(float(a[1]))
def arith(a, b, iop, fop):
    if a[0] == 'i' and b[0] == 'i': return ('i', iop(a[1], b[1]))
    return ('f', f32(fop(fl(a), fl(b))))
def add(a, b): return arith(a, b, lambda x, y: w(x + y), lambda x, y: x + y)
def sub(a, b): return arith(a, b, lambda x, y: w(x - y), lambda x, y: x - y)
def mul(a, b): return arith(a, b, lambda x, y: w(x * y), lambda x, y: x * y)
def idiv(x, y):
    if y == 0: raise Err()
    if x == -(1 << 63) and y == -1: raise Skip()
    q = abs(x) // abs(y)
    return q if (x < 0) == (y < 0) else -q
def fdiv(x, y):
    if y == 0: raise Skip()
    return x / y
def div(a, b): return arith(a, b, idiv, fdiv)
def mod(a, b):
    def m(x, y):
        if y == 0: raise Err()
        if x == -(1 << 63) and y == -1: raise Skip()
        return x - y * idiv(x, y)
    return ('i', m(a[1], b[1]))
def band(a, b): return ('i', a[1] & b[1])
def bor(a, b): return ('i', a[1] | b[1])
def bxor(a, b): return ('i', a[1] ^ b[1])
def neg(a): return ('i', w(-a[1])) if a[0] == 'i' else ('f', -a[1])
for line in sys.stdin:
    try:
        r = eval(line)
        if r[0] == 'i': print('i', r[1])
        else: print('f', struct.unpack('<I', struct.pack('f', r[1]))[0])
    except Err: print('e')
    except Skip: print('s')
    except OverflowError: print('s')
)PY";
} // namespace

TEST(CodeGen, RandomArithmeticMatchesPython)
{
  const int kCount = 2000;
  ExprGen g;
  std::vector<std::string> scripts;
  std::string pyInput;
  for (int i = 0; i < kCount; i++)
  {
    std::string s, p;
    // Even indexes give integer expressions of depth 1 or 3, odd ones float expressions of depth 2
    // or 4.
    g.gen(i % 2 == 1, 1 + i % 4, s, p);
    scripts.push_back(s);
    pyInput += p + "\n";
  }
  std::vector<std::string> expected = runPython(kOracle, pyInput);
  // The loops below index expected by i, so a missing line must end the test here.
  ASSERT_EQ(expected.size(), size_t(kCount));

  std::string src = "local r = {}\n";
  for (int i = 0; i < kCount; i++)
  {
    if (expected[i] == "s") continue;
    // Each expression gets its own try, so an error is stored as "e" under its index and the rest
    // of the script still runs.
    src += "try { r[" + std::to_string(i) + "] <- " + scripts[i] + " } catch (e) { r[" + std::to_string(i) +
           "] <- \"e\" }\n";
  }
  src += "return r\n";
  CompilerVm vm;
  bool ok;
  SQObjectPtr r = run(vm, src, ok);
  ASSERT_TRUE(ok) << vm.lastError();
  ASSERT_EQ(sq_type(r), OT_TABLE);
  int checked = 0;
  for (int i = 0; i < kCount; i++)
  {
    if (expected[i] == "s") continue;
    SQObjectPtr v;
    ASSERT_TRUE(_table(r)->Get(SQObjectPtr(SQInteger(i)), v)) << i;
    std::string got;
    if (sq_type(v) == OT_INTEGER) got = "i " + std::to_string(_integer(v));
    else if (sq_type(v) == OT_FLOAT)
    {
      uint32_t bits;
      SQFloat fv = _float(v);
      // Compares the bits, not printed text, so a difference in the last place or in the sign of
      // zero is seen.
      memcpy(&bits, &fv, sizeof(bits));
      got = "f " + std::to_string(bits);
    }
    else got = "e";
    EXPECT_EQ(got, expected[i]) << scripts[i];
    checked++;
  }
  // More than 1800 of the 2000 must really be compared, so a generator that produced mostly
  // skipped cases could not pass unnoticed.
  EXPECT_GT(checked, kCount * 9 / 10);
}

// Pairs refused sources with close variants that compile, to mark where each rule ends: a plain
// name repeated in a table is refused but computed keys and the quoted form are not, a block's
// constant reaches nested functions but not code after the block, and a bare return is accepted in
// a typed function once it yields.
TEST(CodeGen, DiagnosticsOfDeclarationsAndTargets)
{
  struct Case
  {
    const char *src;
    const char *message; // null: compiles
  } cases[] = {
      {"let a = 1\na = 2", "can't assign to binding 'a'"},
      {"local a = 1\na = 2", nullptr},
      {"local a: int", "Assigned null type differs from the declared type"},
      {"local {a: int} = {a = 1}", nullptr},
      {"local a = 1\nlocal a = 2", "Local variable name 'a' conflicts with existing local variable"},
      {"const C = 1\nlocal C = 2", "Local variable name 'C' conflicts with existing constant/enum/import"},
      {"const C = 1\n{ const C = 2 }", "Constant name 'C' conflicts with existing constant/enum/import"},
      {"{ const C = 2 }\nlocal x = C", "Unknown variable [C]"},
      {"{ const C = 2\n local function f() { return C } }", nullptr},
      {"local t = {a = 1, a = 2}", "duplicate key 'a'"},
      {"local t = {[1] = 1, [1] = 2}", nullptr},
      {"local t = {a = 1, \"a\": 2}", nullptr},
      {"enum E { A, B }\nlocal x = E.C", "invalid enum [no 'C' field in 'enum']"},
      {"enum E { A, B }\nlocal x = E.B", nullptr},
      {"local x = y", "Unknown variable [y]"},
      {"1 = 2", "can't assign to expression"},
      {"local x = 1\nx <- 2", "can't 'create' a local slot"},
      {"break", "'break' has to be in a loop block"},
      {"local function f(): int { return }", "Return type differs from the declared type"},
      {"local function f(): int { yield 1\n return }", nullptr},
      {"local function g() { local g = 1\n return g }", "conflicts with function name"},
  };
  for (const Case &c : cases)
  {
    // A new machine for each case, so lastError can only hold this case's message.
    CompilerVm vm;
    SQObjectPtr proto = compile(vm, c.src);
    if (!c.message)
    {
      EXPECT_EQ(sq_type(proto), OT_FUNCPROTO) << c.src << "\n" << vm.lastError();
      continue;
    }
    EXPECT_EQ(sq_type(proto), OT_NULL) << c.src;
    EXPECT_NE(vm.lastError().find(c.message), std::string::npos) << c.src << "\n" << vm.lastError();
  }
}

TEST(CodeGen, EnumFieldsFoldToTheirValues)
{
  CompilerVm vm;
  SQObjectPtr main = compile(vm, "enum E { A = 40, B = \"x\" }\nreturn E.A");
  ASSERT_EQ(sq_type(main), OT_FUNCPROTO);
  // The first instruction already loads 40, so the enum declaration emits no code and E.A needs no
  // lookup at run time.
  const SQInstruction &first = _funcproto(main)->_instructions[0];
  EXPECT_EQ(first.op, _OP_LOADINT);
  EXPECT_EQ(first._arg1, 40);
}
