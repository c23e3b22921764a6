// The interpreter loop over hand-assembled programs: opcodes, traps, generators, foreach, clone, hooks, caches.
#include "testAssembler.h"

#include <sqgenerator.h>

#include <debug/kor_logSys.h>
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <random>
#include <stdexcept>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace
{
using I = SQInstruction;

SQInt32 fbits(float f)
{
  SQInt32 b;
  memcpy(&b, &f, sizeof(b));
  return b;
}

SQObjectPtr closure(VmFamily &f, const AsmFunction &fn)
{
  return SQObjectPtr(SQClosure::Create(f.ss, assemble(f.ss, fn)));
}

SQObjectPtr native(VmFamily &f, SQFUNCTION fn)
{
  return SQObjectPtr(SQNativeClosure::Create(f.ss, fn, 0));
}

std::string lasterror(HSQUIRRELVM v)
{
  return sq_type(v->_lasterror) == OT_STRING ? _stringval(v->_lasterror) : "<not a string>";
}

// A value as text: i5, f3.5, b1, snull, "null", or the type name.
std::string show(const SQObject &o)
{
  char buf[64];
  switch (sq_type(o))
  {
  case OT_NULL:
    return "null";
  case OT_INTEGER:
    return "i" + std::to_string(_integer(o));
  case OT_FLOAT:
    snprintf(buf, sizeof(buf), "f%g", double(_float(o)));
    return buf;
  case OT_BOOL:
    return "b" + std::to_string(_integer(o));
  case OT_STRING:
    return "s" + std::string(_stringval(o));
  default:
    return GetTypeName(o);
  }
}

// Calls c with the root table as this and args; the result, or "E:" and the error message.
std::string call(HSQUIRRELVM v, SQObjectPtr c, std::vector<SQObjectPtr> args = {}, SQObjectPtr *out = nullptr)
{
  SQInteger base = v->_top;
  v->Push(v->_roottable);
  for (SQObjectPtr &a : args) v->Push(a);
  SQObjectPtr res;
  bool ok = v->Call(c, SQInteger(args.size()) + 1, base, res, SQFalse);
  v->Pop(v->_top - base);
  if (out) *out = res;
  return ok ? show(res) : "E:" + lasterror(v);
}

std::string run(VmFamily &f, AsmFunction fn, std::vector<SQObjectPtr> args = {})
{
  for (size_t i = 0; i < args.size(); i++) fn.params.push_back("a" + std::to_string(i));
  return call(f.v, closure(f, fn), args);
}

const I RET(SQInteger slot)
{
  return I(_OP_RETURN, 1, slot);
}

SQInteger throw_std(HSQUIRRELVM v)
{
  sq_pushinteger(v, 1);
  throw std::runtime_error("host failure");
}
} // namespace

// Small programs, one behaviour each; the right column is the result or the error.
TEST(SqExec, OpcodeTable)
{
  const SQInteger imin = INT64_MIN, imax = INT64_MAX;
  struct Case
  {
    const char *name;
    std::vector<I> code;
    std::vector<SQObjectPtr> literals;
    std::string expected;
  };
  VmFamily f;
  const std::vector<Case> cases = {
      {"int division truncates", {I(_OP_LOADINT, 1, 7), I(_OP_LOADINT, 2, 2), I(_OP_DIV, 3, 2, 1), RET(3)}, {}, "i3"},
      {"negative division", {I(_OP_LOADINT, 1, -7), I(_OP_LOADINT, 2, 2), I(_OP_DIV, 3, 2, 1), RET(3)}, {}, "i-3"},
      {"float division",
       {I(_OP_LOADFLOAT, 1, fbits(7.0f)), I(_OP_LOADINT, 2, 2), I(_OP_DIV, 3, 2, 1), RET(3)},
       {},
       "f3.5"},
      {"division by zero",
       {I(_OP_LOADINT, 1, 5), I(_OP_LOADINT, 2, 0), I(_OP_DIV, 3, 2, 1), RET(3)},
       {},
       "E:division by zero"},
      {"float division by zero",
       {I(_OP_LOADFLOAT, 1, fbits(5.0f)), I(_OP_LOADINT, 2, 0), I(_OP_DIV, 3, 2, 1), RET(3)},
       {},
       "E:float division by zero"},
      {"float division by minus zero",
       {I(_OP_LOADINT, 1, 5), I(_OP_LOADFLOAT, 2, fbits(-0.0f)), I(_OP_DIV, 3, 2, 1), RET(3)},
       {},
       "E:float division by zero"},
      {"smallest over minus one",
       {I(_OP_LOAD, 1, 0), I(_OP_LOADINT, 2, -1), I(_OP_DIV, 3, 2, 1), RET(3)},
       {SQObjectPtr(imin)},
       "E:integer overflow"},
      {"null plus int", {I(_OP_LOADNULLS, 1, 1), I(_OP_LOADINT, 2, 1), I(_OP_ADD, 3, 2, 1), RET(3)}, {}, "i1"},
      {"float plus null",
       {I(_OP_LOADFLOAT, 1, fbits(1.5f)), I(_OP_LOADNULLS, 2, 1), I(_OP_ADD, 3, 2, 1), RET(3)},
       {},
       "f1.5"},
      {"largest plus one wraps",
       {I(_OP_LOAD, 1, 0), I(_OP_ADDI, 2, 1, 1), RET(2)},
       {SQObjectPtr(imax)},
       "i" + std::to_string(imin)},
      {"mul and sub",
       {I(_OP_LOADINT, 1, 3), I(_OP_LOADINT, 2, 4), I(_OP_MUL, 3, 2, 1), I(_OP_SUB, 4, 1, 3), RET(4)},
       {},
       "i9"},
      {"string plus int", {I(_OP_LOAD, 1, 0), I(_OP_LOADINT, 2, 4), I(_OP_ADD, 3, 2, 1), RET(3)}, {f.str("a")}, "sa4"},
      {"modulo by zero",
       {I(_OP_LOADINT, 1, 5), I(_OP_LOADINT, 2, 0), I(_OP_MOD, 3, 2, 1), RET(3)},
       {},
       "E:integer modulo by zero"},
      {"negative modulo keeps the dividend's sign",
       {I(_OP_LOADINT, 1, -7), I(_OP_LOADINT, 2, 3), I(_OP_MOD, 3, 2, 1), RET(3)},
       {},
       "i-1"},
      {"smallest modulo minus one",
       {I(_OP_LOAD, 1, 0), I(_OP_LOADINT, 2, -1), I(_OP_MOD, 3, 2, 1), RET(3)},
       {SQObjectPtr(imin)},
       "i0"},
      {"float modulo",
       {I(_OP_LOADFLOAT, 1, fbits(7.5f)), I(_OP_LOADINT, 2, 2), I(_OP_MOD, 3, 2, 1), RET(3)},
       {},
       "f1.5"},
      {"bitwise and", {I(_OP_LOADINT, 1, 6), I(_OP_LOADINT, 2, 3), I(_OP_BITW, 3, 2, 1, BW_AND), RET(3)}, {}, "i2"},
      {"bwnot", {I(_OP_LOADINT, 1, 0), I(_OP_BWNOT, 2, 1), RET(2)}, {}, "i-1"},
      {"bwnot of a float",
       {I(_OP_LOADFLOAT, 1, fbits(1.0f)), I(_OP_BWNOT, 2, 1), RET(2)},
       {},
       "E:attempt to perform a bitwise op on a float"},
      {"neg", {I(_OP_LOADINT, 1, 5), I(_OP_NEG, 2, 1), RET(2)}, {}, "i-5"},
      {"not of minus zero", {I(_OP_LOADFLOAT, 1, fbits(-0.0f)), I(_OP_NOT, 2, 1), RET(2)}, {}, "b1"},
      {"not of an empty string", {I(_OP_LOAD, 1, 0), I(_OP_NOT, 2, 1), RET(2)}, {f.str("")}, "b0"},
      {"eq across number types",
       {I(_OP_LOADINT, 1, 1), I(_OP_LOADFLOAT, 2, fbits(1.0f)), I(_OP_EQ, 3, 2, 1), RET(3)},
       {},
       "b1"},
      {"ne with a literal", {I(_OP_LOADINT, 1, 1), I(_OP_NE, 3, 0, 1, 1), RET(3)}, {f.str("x")}, "b1"},
      {"three-way compare",
       {I(_OP_LOADINT, 1, 2), I(_OP_LOADINT, 2, 5), I(_OP_CMP, 3, 2, 1, CMP_3W), RET(3)},
       {},
       "i-1"},
      {"compare error",
       {I(_OP_LOADINT, 1, 2), I(_OP_NEWOBJ, 2, 0, 0, 0), I(_OP_CMP, 3, 2, 1, CMP_L), RET(3)},
       {},
       "E:comparison between '2' (type='integer') and table"},
      {"and leaves the false operand",
       {I(_OP_LOADINT, 1, 0), I(_OP_LOADINT, 2, 5), I(_OP_AND, 2, 1, 1), I(_OP_LOADINT, 2, 9), RET(2)},
       {},
       "i0"},
      {"or takes the true operand", {I(_OP_LOADINT, 1, 3), I(_OP_OR, 2, 1, 1), I(_OP_LOADINT, 2, 9), RET(2)}, {}, "i3"},
      {"null coalesce on null falls through",
       {I(_OP_LOADNULLS, 1, 1), I(_OP_NULLCOALESCE, 2, 1, 1), I(_OP_LOADINT, 2, 9), RET(2)},
       {},
       "i9"},
      {"loadbool stores 1", {I(_OP_LOADBOOL, 1, 2), RET(1)}, {}, "b1"},
      {"incl on a float local", {I(_OP_LOADFLOAT, 1, fbits(1.5f)), I(_OP_INCL, 0, 1, 0, 2), RET(1)}, {}, "f3.5"},
      {"incl on null", {I(_OP_LOADNULLS, 1, 1), I(_OP_INCL, 0, 1, 0, uint8_t(-1)), RET(1)}, {}, "i-1"},
      {"pincl keeps the old value",
       {I(_OP_LOADINT, 1, 5), I(_OP_PINCL, 2, 1, 0, 1), I(_OP_ADD, 3, 2, 1), RET(3)},
       {},
       "i11"},
      {"typeof", {I(_OP_LOADINT, 1, 5), I(_OP_TYPEOF, 2, 1), RET(2)}, {}, "sinteger"},
      {"instanceof against a non-class",
       {I(_OP_LOADINT, 1, 5), I(_OP_INSTANCEOF, 2, 1, 1), RET(2)},
       {},
       "E:cannot apply instanceof between a integer and a integer"},
      {"call of null", {I(_OP_LOADNULLS, 1, 1), I(_OP_CALL, 2, 1, 0, 1), RET(2)}, {}, "E:attempt to call 'null'"},
      {"nullcall of null without target",
       {I(_OP_LOADINT, 2, 4), I(_OP_LOADNULLS, 1, 1), I(_OP_NULLCALL, 0xFF, 1, 0, 1), RET(2)},
       {},
       "i4"},
      {"nullcall of null with target", {I(_OP_LOADINT, 2, 4), I(_OP_NULLCALL, 2, 1, 0, 1), RET(2)}, {}, "null"},
      {"nullcall of an integer",
       {I(_OP_LOADINT, 1, 3), I(_OP_NULLCALL, 2, 1, 0, 1), RET(2)},
       {},
       "E:attempt to call 'integer'"},
      {"yield outside a generator",
       {I(_OP_YIELD, 0xFF, 0xFF, 1)},
       {},
       "E:trying to yield a 'generator',only genenerator can be yielded"},
      {"resume of an integer",
       {I(_OP_LOADINT, 1, 3), I(_OP_RESUME, 2, 1), RET(2)},
       {},
       "E:trying to resume a 'integer',only genenerator can be resumed"},
      {"check type of null against mask 1", {I(_OP_LOADNULLS, 1, 1), I(_OP_CHECK_TYPE, 1, 1), RET(1)}, {}, "null"},
      {"check type of an integer", {I(_OP_LOADINT, 1, 2), I(_OP_CHECK_TYPE, 1, 0x2 | 0x4), RET(1)}, {}, "i2"},
      {"check type fails",
       {I(_OP_LOADINT, 1, 2), I(_OP_CHECK_TYPE, 1, 1), RET(1)},
       {},
       "E:type 'integer' differs from the declared type 'null'"},
      {"skipped opcodes", {I(_OP_LOADINT, 1, 2), I(SQOpcode(0)), I(SQOpcode(80)), I(SQOpcode(255)), RET(1)}, {}, "i2"},
      {"poptrap of zero", {I(_OP_LOADINT, 1, 2), I(_OP_POPTRAP, 0), RET(1)}, {}, "i2"},
      {"throw", {I(_OP_LOAD, 1, 0), I(_OP_THROW, 1)}, {f.str("boom")}, "E:boom"},
      {"getk missing keeps the target with bits 1 and 2",
       {I(_OP_NEWOBJ, 1, 0, 0, 0), I(_OP_LOADINT, 2, 7), I(_OP_GETK, 2, 0, 1, 2 | 4), RET(2)},
       {f.str("x")},
       "i7"},
      {"getk missing nulls the target with bit 1",
       {I(_OP_NEWOBJ, 1, 0, 0, 0), I(_OP_LOADINT, 2, 7), I(_OP_GETK, 2, 0, 1, 2), RET(2)},
       {f.str("x")},
       "null"},
      {"getk missing fails without bit 1",
       {I(_OP_NEWOBJ, 1, 0, 0, 0), I(_OP_GETK, 2, 0, 1, 0), RET(2)},
       {f.str("x")},
       "E:the index 'x' (type='string') does not exist"},
      {"set then get literal",
       {I(_OP_NEWOBJ, 1, 0, 0, 0), I(_OP_LOADINT, 2, 3), I(_OP_NEWSLOTK, 0xFF, 0, 1, 2), I(_OP_LOADINT, 2, 8),
        I(_OP_SET_LITERAL, 0xFF, 0, 1, 2), I(_OP_DATA_NOP), I(_OP_GET_LITERAL, 3, 0, 1), I(_OP_DATA_NOP), RET(3)},
       {f.str("x")},
       "i8"},
      {"exists", {I(_OP_NEWOBJ, 1, 0, 0, 0), I(_OP_LOAD, 2, 0), I(_OP_EXISTS, 3, 1, 2), RET(3)}, {f.str("x")}, "b0"},
      {"delete returns the value",
       {I(_OP_NEWOBJ, 1, 0, 0, 0), I(_OP_LOAD, 2, 0), I(_OP_LOADINT, 3, 6), I(_OP_NEWSLOT, 0xFF, 2, 1, 3),
        I(_OP_DELETE, 4, 1, 2), RET(4)},
       {f.str("x")},
       "i6"},
      {"seti on an array",
       {I(_OP_NEWOBJ, 1, 0, 0, 1), I(_OP_APPENDARRAY, 1, 5, 2), I(_OP_LOADINT, 2, 9), I(_OP_SETI, 3, 0, 1, 2),
        I(_OP_LOADINT, 5, 0), I(_OP_GET, 4, 5, 1), RET(4)},
       {},
       "i9"},
      {"get of an element into the slot holding the only reference to its array",
       {I(_OP_NEWOBJ, 1, 0, 0, 1), I(_OP_NEWOBJ, 2, 0, 0, 1), I(_OP_APPENDARRAY, 2, 5, 2), I(_OP_APPENDARRAY, 1, 2, 0),
        I(_OP_LOADNULLS, 2, 1), I(_OP_LOADINT, 3, 0), I(_OP_GET, 1, 3, 1), I(_OP_GET, 1, 3, 1), RET(1)},
       {},
       "i5"},
      {"dload and dmove",
       {I(_OP_DLOAD, 1, 0, 2, 1), I(_OP_DMOVE, 3, 2, 4, 1), I(_OP_ADD, 5, 4, 3), RET(5)},
       {SQObjectPtr(SQInteger(40)), SQObjectPtr(SQInteger(2))},
       "i42"},
      {"jcmpk jumps when the sense matches",
       {I(_OP_LOADINT, 1, 3), I(_OP_LOADINT, 2, 0), I(_OP_JCMPK, 0, 1, 1, CMP_L | (1 << 3)), I(_OP_LOADINT, 2, 1),
        RET(2)},
       {SQObjectPtr(SQInteger(5))},
       "i0"},
      {"jcmpf falls through when the sense differs",
       {I(_OP_LOADFLOAT, 1, fbits(2.5f)), I(_OP_LOADINT, 2, 0), I(_OP_JCMPF, 1, fbits(2.0f), 1, CMP_L | (1 << 3)),
        I(_OP_LOADINT, 2, 1), RET(2)},
       {},
       "i1"},
      {"freeze marks the source and target",
       {I(_OP_NEWOBJ, 1, 0, 0, 0), I(_OP_FREEZE, 2, 1), I(_OP_LOAD, 3, 0), I(_OP_NEWSLOT, 0xFF, 3, 1, 3), RET(1)},
       {f.str("x")},
       "E:trying to modify immutable 'table'"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(f, AsmFunction{.code = c.code, .literals = c.literals}), c.expected);
    EXPECT_EQ(f.v->_top, 0);
    EXPECT_EQ(f.v->_callstacksize, 0);
  }
}

// JZ with sense 0 jumps over a block for every false value and never for an empty string or table.
TEST(SqExec, JumpIfFalse)
{
  VmFamily f;
  std::vector<std::pair<SQObjectPtr, std::string>> values = {
      {SQObjectPtr(), "i1"},     {SQObjectPtr(SQInteger(0)), "i1"}, {SQObjectPtr(false), "i1"},
      {SQObjectPtr(0.0f), "i1"}, {SQObjectPtr(-0.0f), "i1"},        {f.str(""), "i0"},
      {f.table(), "i0"},         {SQObjectPtr(SQInteger(2)), "i0"},
  };
  for (auto &[val, expected] : values)
  {
    SCOPED_TRACE(show(val));
    AsmFunction fn{.code = {I(_OP_LOADINT, 2, 1), I(_OP_JZ, 1, 1, 0), I(_OP_LOADINT, 2, 0), RET(2)}};
    EXPECT_EQ(run(f, fn, {val}), expected);
  }
}

// The inline integer compare-and-jumps decide every compare word as the general comparison does, which an integer
// against a float constant always takes: every kind the code generator emits, both truth bits, words past 15.
TEST(SqExec, IntegerCompareJumpsMatchTheGeneralComparison)
{
  VmFamily f;
  for (unsigned word = 0; word < 32; word++)
    if ((0x3Du >> (word & 7)) & 1)
      for (SQInteger a : {SQInteger(1), SQInteger(2), SQInteger(3)})
      {
        SCOPED_TRACE("word " + std::to_string(word) + ", " + std::to_string(a) + " against 2");
        const uint8_t w = uint8_t(word);
        AsmFunction general{
            .code = {I(_OP_LOADINT, 2, 0), I(_OP_JCMPF, 1, fbits(2.0f), 1, w), I(_OP_LOADINT, 2, 1), RET(2)}};
        AsmFunction immediate{.code = {I(_OP_LOADINT, 2, 0), I(_OP_JCMPI, 1, 2, 1, w), I(_OP_LOADINT, 2, 1), RET(2)}};
        AsmFunction slots{.code = {I(_OP_LOADINT, 2, 0), I(_OP_LOADINT, 3, 2), I(_OP_JCMP, 3, 1, 1, w),
                                   I(_OP_LOADINT, 2, 1), RET(2)}};
        const std::string expected = run(f, general, {SQObjectPtr(a)});
        EXPECT_EQ(run(f, immediate, {SQObjectPtr(a)}), expected);
        EXPECT_EQ(run(f, slots, {SQObjectPtr(a)}), expected);
      }
}

// The inline integer comparisons store what the general comparison stores, which an integer against a float always
// takes: a boolean for each ordering, the three-way result as an integer.
TEST(SqExec, IntegerComparesMatchTheGeneralComparison)
{
  VmFamily f;
  for (unsigned kind : {unsigned(CMP_G), unsigned(CMP_GE), unsigned(CMP_L), unsigned(CMP_LE), unsigned(CMP_3W)})
    for (SQInteger a : {SQInteger(1), SQInteger(2), SQInteger(3)})
    {
      SCOPED_TRACE("kind " + std::to_string(kind) + ", " + std::to_string(a) + " against 2");
      const uint8_t k = uint8_t(kind);
      AsmFunction general{.code = {I(_OP_LOADFLOAT, 2, fbits(2.0f)), I(_OP_CMP, 3, 2, 1, k), RET(3)}};
      AsmFunction inlined{.code = {I(_OP_LOADINT, 2, 2), I(_OP_CMP, 3, 2, 1, k), RET(3)}};
      EXPECT_EQ(run(f, inlined, {SQObjectPtr(a)}), run(f, general, {SQObjectPtr(a)}));
    }
}

// Calls entering the lean frame keep the declared parameter types, found once per prototype, and a varargs
// function still gets its vargv through the general call.
TEST(SqExec, LeanCallsKeepParameterChecks)
{
  VmFamily f;
  SQObjectPtr typed = closure(
      f, AsmFunction{.name = "t", .code = {RET(1)}, .params = {"this", "s"}, .masks = {~0u, _RT_STRING | _RT_NULL}});
  for (int round = 0; round < 2; round++)
  {
    EXPECT_EQ(call(f.v, typed, {f.str("x")}), "sx");
    EXPECT_EQ(call(f.v, typed, {SQObjectPtr(SQInteger(1))}),
              "E:parameter 1 has an invalid type 'integer' ; expected: 'null|string'");
  }
  AsmFunction varargs{.name = "v", .code = {RET(2)}, .params = {"this", "a", "vargv"}, .varparams = true};
  SQObjectPtr va = closure(f, varargs);
  EXPECT_EQ(call(f.v, va, {SQObjectPtr(SQInteger(1))}), "array");
  EXPECT_EQ(call(f.v, va, {SQObjectPtr(SQInteger(1)), SQObjectPtr(SQInteger(2))}), "array");
  EXPECT_EQ(f.v->_top, 0);
}

// fib(25) by recursion through the root table, checked against python3.
TEST(SqExec, FibMatchesPython)
{
  VmFamily f;
  AsmFunction fib{
      .name = "fib",
      .code =
          {
              I(_OP_JCMPI, 1, 2, 1, CMP_L), // n >= 2: skip the return
              RET(1),
              I(_OP_LOADROOT, 2),
              I(_OP_GET_LITERAL, 3, 0, 2),
              I(_OP_DATA_NOP),
              I(_OP_LOADROOT, 4),
              I(_OP_ADDI, 5, -1, 1),
              I(_OP_CALL, 6, 3, 4, 2),
              I(_OP_GET_LITERAL, 3, 0, 2),
              I(_OP_DATA_NOP),
              I(_OP_LOADROOT, 7),
              I(_OP_ADDI, 8, -2, 1),
              I(_OP_CALL, 7, 3, 7, 2), // above the first result
              I(_OP_ADD, 8, 7, 6),
              RET(8),
          },
      .literals = {f.str("fib")},
      .params = {"this", "n"},
      .stacksize = 9,
  };
  SQObjectPtr c = closure(f, fib);
  _table(f.v->_roottable)->NewSlot(f.str("fib"), c);
  FILE *p = popen("/usr/bin/python3 -c 'f=lambda n: n if n<2 else f(n-1)+f(n-2); print(f(25))'", "r");
  ASSERT_NE(p, nullptr);
  char buf[32] = {};
  ASSERT_NE(fgets(buf, sizeof(buf), p), nullptr);
  pclose(p);
  EXPECT_EQ(call(f.v, c, {SQObjectPtr(SQInteger(25))}), "i" + std::to_string(atoll(buf)));
  EXPECT_EQ(f.v->_callstacksize, 0);
}

// Runs and native calls nest 100 deep; the next run fails with the overflow message and changes nothing.
TEST(SqExec, NativeStackOverflow)
{
  VmFamily f;
  SQObjectPtr c = closure(f, AsmFunction{.code = {I(_OP_LOADINT, 1, 1), RET(1)}});
  f.v->_nnativecalls = 99;
  EXPECT_EQ(call(f.v, c), "i1");
  f.v->_nnativecalls = 100;
  EXPECT_EQ(call(f.v, c), "E:Native stack overflow");
  EXPECT_EQ(f.v->_nnativecalls, 100);
  f.v->_nnativecalls = 0;

  // A script function that calls itself through a native function stops at the depth limit.
  static SQObjectPtr *self;
  SQObjectPtr rec =
      closure(f, AsmFunction{.code = {I(_OP_LOAD, 1, 0), I(_OP_MOVE, 2, 0), I(_OP_CALL, 3, 1, 2, 1), RET(3)},
                             .literals = {native(f,
                                                 [](HSQUIRRELVM v) -> SQInteger
                                                 {
                                                   SQInteger b = v->_top;
                                                   v->Push(v->_roottable);
                                                   SQObjectPtr r;
                                                   bool ok = v->Call(*self, 1, b, r, SQFalse);
                                                   v->Pop(v->_top - b);
                                                   if (!ok) return SQ_ERROR;
                                                   v->Push(r);
                                                   return 1;
                                                 })}});
  self = &rec;
  EXPECT_EQ(call(f.v, rec), "E:Native stack overflow");
  EXPECT_EQ(f.v->_nnativecalls, 0);
  EXPECT_EQ(f.v->_callstacksize, 0);
  self = nullptr;
}

// A trap catches an error raised two frames down: the error lands in its slot, the slots above the trap's top
// are null, the trap stack is empty again, and a host exception of a native function is caught the same way.
TEST(SqExec, TrapsRestoreTheirSlots)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  SQObjectPtr thrower = closure(f, AsmFunction{.code = {I(_OP_LOADINT, 1, 42), I(_OP_LOADINT, 5, 1), I(_OP_THROW, 1)}});
  SQObjectPtr middle =
      closure(f, AsmFunction{.code = {I(_OP_LOAD, 1, 0), I(_OP_MOVE, 2, 0), I(_OP_CALL, 3, 1, 2, 1), RET(3)},
                             .literals = {thrower}});
  static HSQUIRRELVM seen;
  static std::vector<std::string> slots;
  SQObjectPtr probe = native(f,
                             [](HSQUIRRELVM vm) -> SQInteger
                             {
                               // The caller's slots 1 and 2, then the count of values above its top (slot 7).
                               SQInteger callerbase = vm->_stackbase - 4;
                               slots = {show(vm->GetAt(callerbase + 1)), show(vm->GetAt(callerbase + 2))};
                               int above = 0;
                               for (SQInteger i = callerbase + 7; i < callerbase + 24; i++)
                                 above += !sq_isnull(vm->GetAt(i));
                               slots.push_back(std::to_string(above));
                               seen = vm;
                               return 0;
                             });
  for (SQObjectPtr callee : {middle, native(f, &throw_std)})
  {
    SCOPED_TRACE(sq_type(callee) == OT_CLOSURE ? "script error" : "host exception");
    AsmFunction fn{.code =
                       {
                           I(_OP_LOADINT, 1, 7),
                           I(_OP_PUSHTRAP, 2, 5),
                           I(_OP_LOAD, 3, 0),
                           I(_OP_MOVE, 4, 0),
                           I(_OP_CALL, 5, 3, 4, 1),
                           I(_OP_POPTRAP, 1),
                           I(_OP_JMP, 0, 0),
                           // handler
                           I(_OP_LOAD, 3, 1),
                           I(_OP_MOVE, 4, 0),
                           I(_OP_CALL, 0xFF, 3, 4, 1),
                           I(_OP_ADD, 6, 1, 2),
                           RET(2),
                       },
                   .literals = {callee, probe},
                   .stacksize = 7};
    SQObjectPtr res;
    std::string r = call(v, closure(f, fn), {}, &res);
    if (sq_type(callee) == OT_CLOSURE)
      EXPECT_EQ(r, "i42");
    else
      EXPECT_EQ(r, "shost failure");
    EXPECT_EQ(v->_trapstack.size(), 0u);
    EXPECT_EQ(v->_top, 0);
    EXPECT_EQ(v->_callstacksize, 0);
    ASSERT_EQ(seen, v);
    // The local kept, the error in the trap's slot, nothing left above the restored top.
    EXPECT_EQ(slots, (std::vector<std::string>{"i7", r, "0"}));
  }
}

// The error handler sees uncaught errors when asked, every error with notify-all, and never a null error.
TEST(SqExec, ErrorHandlerRules)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  static std::vector<std::string> handled;
  v->_errorhandler = native(f,
                            [](HSQUIRRELVM vm) -> SQInteger
                            {
                              handled.push_back(show(vm->GetAt(vm->_stackbase + 1)));
                              return 0;
                            });
  auto thrower = [&](SQObjectPtr val) {
    return closure(f, AsmFunction{.code = {I(_OP_LOAD, 1, 0), I(_OP_THROW, 1)}, .literals = {val}});
  };
  SQObjectPtr caught =
      closure(f, AsmFunction{.code = {I(_OP_PUSHTRAP, 2, 2), I(_OP_LOAD, 1, 0), I(_OP_THROW, 1), RET(2)},
                             .literals = {f.str("c")}});
  struct Case
  {
    SQObjectPtr fn;
    SQUnsignedInteger raise;
    bool notifyall;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases = {
      {thrower(f.str("e")), 0, false, {}},
      {thrower(f.str("e")), 1, false, {"se"}},
      {thrower(SQObjectPtr()), 1, false, {}},
      {caught, 1, false, {}},
      {caught, 0, true, {"sc"}},
  };
  for (Case &c : cases)
  {
    handled.clear();
    f.ss->_notifyallexceptions = c.notifyall;
    SQObjectPtr res;
    SQInteger base = v->_top;
    v->Push(v->_roottable);
    v->Call(c.fn, 1, base, res, c.raise);
    v->Pop(v->_top - base);
    EXPECT_EQ(handled, c.expected);
  }
}

namespace
{
// Generator g(): x = 10; try { r = yield x; throw 99 + r } catch (e) { return e }.
AsmFunction trapping_generator()
{
  return AsmFunction{.code =
                         {
                             I(_OP_LOADINT, 1, 10),
                             I(_OP_PUSHTRAP, 2, 4),
                             I(_OP_YIELD, 1, 1, 3),
                             I(_OP_ADDI, 4, 99, 3),
                             I(_OP_THROW, 4),
                             I(_OP_POPTRAP, 1),
                             RET(2),
                         },
                     .stacksize = 5,
                     .generator = true};
}

// Resumes gen on v with a result slot at the current top; the result or "E:" and the error.
std::string resume(HSQUIRRELVM v, SQObjectPtr gen)
{
  v->PushNull();
  SQObjectPtr &slot = v->GetAt(v->_top - 1);
  bool ok = v->Execute<false>(gen, 0, -1, slot, SQFalse, SQVM::EXEC_RESUME_GENERATOR);
  std::string r = ok ? show(v->GetAt(v->_top - 1)) : "E:" + lasterror(v);
  v->Pop();
  return r;
}
} // namespace

// Yield saves the frame and its trap relative to the base; another VM of the family resumes it deeper in its
// stack, and the trap still catches the error at the right slots.
TEST(SqGenerator, ResumedOnAnotherVmKeepsItsTraps)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  SQObjectPtr gen;
  EXPECT_EQ(call(v, closure(f, trapping_generator()), {}, &gen), "generator");
  EXPECT_EQ(_generator(gen)->_state, SQGenerator::eSuspended);
  EXPECT_EQ(resume(v, gen), "i10");
  EXPECT_EQ(_generator(gen)->_state, SQGenerator::eSuspended);
  EXPECT_EQ(_generator(gen)->_etraps.size(), 1u);
  EXPECT_EQ(v->_trapstack.size(), 0u);

  HSQUIRRELVM other = sq_newthread(v, 64);
  for (int i = 0; i < 37; i++) other->Push(SQObjectPtr(SQInteger(i)));
  // The resume value lands in slot 3: null here, so the throw computes 99 + null.
  EXPECT_EQ(resume(other, gen), "i99");
  EXPECT_EQ(_generator(gen)->_state, SQGenerator::eDead);
  EXPECT_EQ(other->_trapstack.size(), 0u);
  EXPECT_EQ(other->_top, 37);
  EXPECT_EQ(resume(other, gen), "E:resuming dead generator");
  v->Pop();
}

// A generator driven by foreach and by RESUME from script code: values, the end, the states and the messages.
TEST(SqGenerator, ForeachAndResumeOpcodes)
{
  VmFamily f;
  // g(): yield 1; yield 2; return
  AsmFunction g{.code = {I(_OP_LOADINT, 1, 1), I(_OP_YIELD, 1, 1, 2), I(_OP_LOADINT, 1, 2), I(_OP_YIELD, 1, 1, 2),
                         I(_OP_RETURN, 0xFF, 0)},
                .stacksize = 3,
                .generator = true};
  // sum = 0; foreach (i, v in g()) sum = sum * 10 + v + i * 100
  AsmFunction loop{.code =
                       {
                           I(_OP_LOADINT, 1, 0),
                           I(_OP_LOAD, 2, 0),
                           I(_OP_MOVE, 3, 0),
                           I(_OP_CALL, 2, 2, 3, 1),    // 2 = generator
                           I(_OP_PREFOREACH, 2, 8, 3), // 3 key, 4 value, 5 position
                           I(_OP_POSTFOREACH, 2, 7),
                           I(_OP_LOADINT, 6, 10),
                           I(_OP_MUL, 1, 6, 1),
                           I(_OP_ADD, 1, 4, 1),
                           I(_OP_LOADINT, 6, 100),
                           I(_OP_MUL, 6, 6, 3),
                           I(_OP_ADD, 1, 6, 1),
                           I(_OP_FOREACH, 2, -7, 3),
                           RET(1),
                       },
                   .literals = {closure(f, g)},
                   .stacksize = 7};
  // (0, 1) then (1, 2): (0*10 + 1 + 0) * 10 + 2 + 100.
  EXPECT_EQ(run(f, loop), "i112");
  EXPECT_EQ(f.v->_callstacksize, 0);

  // resume from script code: r = resume gen twice, then the generator is dead.
  AsmFunction resumer{.code = {I(_OP_LOAD, 1, 0), I(_OP_MOVE, 2, 0), I(_OP_CALL, 1, 1, 2, 1), I(_OP_RESUME, 2, 1),
                               I(_OP_RESUME, 3, 1), I(_OP_LOADINT, 4, 10), I(_OP_MUL, 2, 4, 2), I(_OP_ADD, 2, 3, 2),
                               I(_OP_RESUME, 3, 1), I(_OP_RESUME, 3, 1), RET(2)},
                      .literals = {closure(f, g)},
                      .stacksize = 5};
  EXPECT_EQ(run(f, resumer), "E:resuming dead generator");
  // A tail call of a generator function is an ordinary call: the frame goes on after it.
  AsmFunction tail{
      .code = {I(_OP_LOAD, 1, 0), I(_OP_MOVE, 2, 0), I(_OP_TAILCALL, 3, 1, 2, 1), I(_OP_TYPEOF, 3, 3), RET(3)},
      .literals = {closure(f, g)}};
  EXPECT_EQ(run(f, tail), "sgenerator");
  resumer.code.erase(resumer.code.begin() + 9);
  EXPECT_EQ(run(f, resumer), "i12");
}

// A generator that foreach resumes inside its try: its trap counts in the run while it runs and leaves with its yield,
// so an error the run does not catch after the loop still reaches the error handler, and no assertion fails.
TEST(SqGenerator, ForeachResumeCountsTheGeneratorsTraps)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  AssertRecorder asserts;
  static std::vector<std::string> handled;
  handled.clear();
  v->_errorhandler = native(f,
                            [](HSQUIRRELVM vm) -> SQInteger
                            {
                              handled.push_back(show(vm->GetAt(vm->_stackbase + 1)));
                              return 0;
                            });
  // n = 0; foreach (x in g()) n++; throw "after"
  AsmFunction loop{.code =
                       {
                           I(_OP_LOADINT, 1, 0),
                           I(_OP_LOAD, 2, 0),
                           I(_OP_MOVE, 3, 0),
                           I(_OP_CALL, 2, 2, 3, 1),    // 2 = generator
                           I(_OP_PREFOREACH, 2, 3, 3), // 3 key, 4 value, 5 position
                           I(_OP_POSTFOREACH, 2, 2),
                           I(_OP_ADDI, 1, 1, 1),
                           I(_OP_FOREACH, 2, -2, 3),
                           I(_OP_LOAD, 6, 1),
                           I(_OP_THROW, 6),
                       },
                   .literals = {closure(f, trapping_generator()), f.str("after")},
                   .stacksize = 7};
  SQObjectPtr res;
  SQInteger base = v->_top;
  v->Push(v->_roottable);
  SQObjectPtr fn = closure(f, loop);
  EXPECT_FALSE(v->Call(fn, 1, base, res, SQTrue));
  v->Pop(v->_top - base);
  EXPECT_EQ(lasterror(v), "after");
  EXPECT_EQ(handled, std::vector<std::string>{"safter"});
  EXPECT_EQ(v->_trapstack.size(), 0u);
  EXPECT_EQ(asserts.conds, std::vector<std::string>{});
}

// A generator resuming itself fails as active; iterating it from inside fails; this is weak while suspended.
TEST(SqGenerator, ActiveGeneratorAndWeakThis)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  static SQObjectPtr *cur;
  SQObjectPtr fetch = native(f,
                             [](HSQUIRRELVM vm) -> SQInteger
                             {
                               vm->Push(*cur);
                               return 1;
                             });
  // self = fetch(); resume self
  AsmFunction selfresume{
      .code = {I(_OP_LOAD, 1, 0), I(_OP_MOVE, 2, 0), I(_OP_CALL, 1, 1, 2, 1), I(_OP_RESUME, 2, 1), RET(2)},
      .literals = {fetch},
      .stacksize = 4,
      .generator = true};
  AsmFunction selfiter = selfresume;
  selfiter.code = {I(_OP_LOAD, 1, 0), I(_OP_MOVE, 2, 0), I(_OP_CALL, 1, 1, 2, 1), I(_OP_PREFOREACH, 1, 1, 2),
                   I(_OP_RETURN, 0xFF, 0)};
  selfiter.stacksize = 5;
  for (auto &[fn, expected] : std::vector<std::pair<AsmFunction, std::string>>{
           {selfresume, "E:resuming active generator"}, {selfiter, "E:cannot iterate generator"}})
  {
    SQObjectPtr gen;
    call(v, closure(f, fn), {}, &gen);
    cur = &gen;
    EXPECT_EQ(resume(v, gen), expected);
    EXPECT_EQ(_generator(gen)->_state, SQGenerator::eDead) << "unwound by the error";
  }
  cur = nullptr;

  // this of a suspended generator is held weakly: it reads null once the object has died.
  AsmFunction getthis{.code = {I(_OP_YIELD, 0xFF, 0xFF, 1), RET(0)}, .stacksize = 2, .generator = true};
  SQObjectPtr c = closure(f, getthis), obj = f.table();
  auto make = [&]()
  {
    SQObjectPtr gen;
    SQInteger base = v->_top;
    v->Push(obj);
    EXPECT_TRUE(v->Call(c, 1, base, gen, SQFalse));
    v->Pop();
    return gen;
  };
  SQObjectPtr alive = make(), dying = make();
  EXPECT_EQ(sq_type(_generator(alive)->_stack[0]), OT_WEAKREF);
  EXPECT_EQ(resume(v, alive), "null");
  EXPECT_EQ(resume(v, alive), "table");
  EXPECT_EQ(resume(v, dying), "null");
  obj.Null();
  EXPECT_EQ(resume(v, dying), "null");
}

namespace
{
struct HookEvent
{
  SQInteger type, line;
  bool operator==(const HookEvent &o) const { return type == o.type && line == o.line; }
};
std::vector<HookEvent> hookevents;
void record_hook(HSQUIRRELVM, SQInteger type, const SQChar *, SQInteger line, const SQChar *)
{
  hookevents.push_back({type, line});
}
std::string event_types()
{
  std::string s;
  for (const HookEvent &e : hookevents) s += char(e.type);
  return s;
}
} // namespace

// The debug instance reports a one-line loop once, calls and returns, and one return per tail call on unwinding.
TEST(SqExec, DebugHookTrace)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  sq_setnativedebughook(v, &record_hook);
  hookevents.clear();
  AsmFunction loop{.code = {I(_OP_LOADINT, 1, 0), I(_OP_INCL, 0, 1, 0, 1),
                            I(_OP_JCMPI, uint8_t(-2), 3, 1, CMP_L | (1 << 3)), RET(1)},
                   .lines = {{0, 1}, {1, 2}, {3, 3}}};
  EXPECT_EQ(run(f, loop), "i3");
  EXPECT_EQ(hookevents, (std::vector<HookEvent>{{'c', 1}, {'l', 1}, {'l', 2}, {'l', 3}, {'r', 3}}));

  // f tail-calls g, g tail-calls h, h throws: one frame, three calls, three returns.
  hookevents.clear();
  SQObjectPtr h = closure(f, AsmFunction{.code = {I(_OP_LOAD, 1, 0), I(_OP_THROW, 1)}, .literals = {f.str("x")}});
  auto tail_to = [&](SQObjectPtr next)
  {
    return closure(f, AsmFunction{.code = {I(_OP_LOAD, 1, 0), I(_OP_MOVE, 2, 0), I(_OP_TAILCALL, 0xFF, 1, 2, 1)},
                                  .literals = {next}});
  };
  SQObjectPtr fn = tail_to(tail_to(h));
  EXPECT_EQ(call(v, fn), "E:x");
  EXPECT_EQ(event_types(), "cccrrr");

  // Clearing the hook inside a run stops the line events at once.
  hookevents.clear();
  sq_setnativedebughook(v, nullptr);
  EXPECT_EQ(run(f, loop), "i3");
  EXPECT_TRUE(hookevents.empty());
}

// One literal-key read and one write through their caches, over classes and tables made and freed in a loop:
// every result equals the uncached lookup.
TEST(SqExec, LiteralCachesFollowShapeChurn)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  SQObjectPtr key = f.str("x");
  SQObjectPtr reader = closure(f, AsmFunction{.code = {I(_OP_GET_LITERAL, 2, 0, 1), I(_OP_DATA_NOP), RET(2)},
                                              .literals = {key},
                                              .params = {"this", "obj"}});
  SQObjectPtr writer =
      closure(f, AsmFunction{.code = {I(_OP_SET_LITERAL, 0xFF, 0, 1, 2), I(_OP_DATA_NOP), I(_OP_RETURN, 0xFF, 0)},
                             .literals = {key},
                             .params = {"this", "obj", "val"}});
  SQObjectPtr method = native(f, [](HSQUIRRELVM) -> SQInteger { return 0; });
  const char *names[] = {"a", "b", "x", "c", "d"};
  std::mt19937 rng(12345);
  int hits = 0;
  for (int round = 0; round < 3000; round++)
  {
    SCOPED_TRACE(round);
    SQObjectPtr obj;
    bool writable = false;
    if (rng() % 2)
    {
      SQClass *cls = SQClass::Create(v, nullptr);
      SQObjectPtr hold(cls);
      bool xfield = false;
      for (const char *n : names)
      {
        unsigned pick = rng() % 3;
        if (pick == 0) continue;
        bool field = pick == 1;
        cls->NewSlot(f.ss, f.str(n), field ? SQObjectPtr(SQInteger(round * 10 + pick)) : method, false);
        if (n == names[2]) xfield = field;
      }
      SQObjectPtr inst(cls->CreateInstance(v));
      // A locked class still takes methods: a cached miss must not hide this one.
      if (!xfield && rng() % 4 == 0)
      {
        call(v, reader, {inst});
        cls->NewSlot(f.ss, key, method, false);
      }
      obj = inst;
      writable = xfield;
    }
    else
    {
      SQTable *t = SQTable::Create(f.ss, rng() % 4);
      obj = t;
      for (const char *n : names)
        if (rng() % 2) t->NewSlot(f.str(n), SQObjectPtr(SQInteger(round)));
      if (rng() % 5 == 0) t->Remove(f.str(names[rng() % 5]));
      writable = t->_Get(key) != nullptr;
    }
    SQObjectPtr expected, got;
    bool found = v->Get(obj, key, expected, SQVM::GET_FLAG_NO_DEFAULT_METHODS);
    std::string expectedtext = found ? show(expected) : "E:" + lasterror(v);
    EXPECT_EQ(call(v, reader, {obj}, &got), expectedtext);
    if (found)
    {
      EXPECT_TRUE(sq_isidentical(got, expected));
      hits++;
    }
    SQObjectPtr val(SQInteger(-round));
    std::string w = call(v, writer, {obj, val});
    if (writable)
    {
      EXPECT_EQ(w, "null");
      EXPECT_TRUE(v->Get(obj, key, got, SQVM::GET_FLAG_NO_DEFAULT_METHODS));
      EXPECT_EQ(show(got), show(val));
    }
    else
      EXPECT_EQ(w, "E:the index 'x' (type='string') does not exist");
  }
  EXPECT_GT(hits, 500);
}

// The booleans of APPENDARRAY are 0 or 1; INCL keeps an integer's frozen flag and writes floats unfrozen.
TEST(SqExec, StoredWordsAndFlags)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  SQObjectPtr arr;
  call(v,
       closure(f, AsmFunction{.code = {I(_OP_NEWOBJ, 1, 0, 0, 1), I(_OP_APPENDARRAY, 1, 2, 4),
                                       I(_OP_APPENDARRAY, 1, 0, 4), RET(1)}}),
       {}, &arr);
  ASSERT_EQ(sq_type(arr), OT_ARRAY);
  ASSERT_EQ(_array(arr)->Size(), 2);
  EXPECT_EQ(sq_type(_array(arr)->_values[0]), OT_BOOL);
  EXPECT_EQ(_rawval(_array(arr)->_values[0]), 1u);
  EXPECT_EQ(_rawval(_array(arr)->_values[1]), 0u);

  AsmFunction incl{.code = {I(_OP_INCL, 0, 1, 0, 1), RET(1)}, .params = {"this", "a"}};
  SQObjectPtr res;
  EXPECT_EQ(call(v, closure(f, incl), {sq_frozen(SQObjectPtr(SQInteger(5)))}, &res), "i6");
  EXPECT_TRUE(sq_isfrozen(res));
  EXPECT_EQ(call(v, closure(f, incl), {sq_frozen(SQObjectPtr(1.5f))}, &res), "f2.5");
  EXPECT_FALSE(sq_isfrozen(res));
}

// Every inline float result keeps the upper half of its payload zero, so that equal floats are the same table key.
TEST(SqExec, FloatResultsKeepTheUpperHalfZero)
{
  struct Case
  {
    const char *name;
    std::vector<I> code;
    std::string expected;
  };
  VmFamily f;
  const I F1 = I(_OP_LOADFLOAT, 1, fbits(1.5f)), I2 = I(_OP_LOADINT, 2, 3);
  const std::vector<Case> cases = {
      {"float plus float", {F1, I(_OP_ADD, 3, 1, 1), RET(3)}, "f3"},
      {"float minus integer", {F1, I2, I(_OP_SUB, 3, 2, 1), RET(3)}, "f-1.5"},
      {"integer times float", {F1, I2, I(_OP_MUL, 3, 1, 2), RET(3)}, "f4.5"},
      {"integer over float", {F1, I2, I(_OP_DIV, 3, 1, 2), RET(3)}, "f2"},
      {"float plus an immediate", {F1, I(_OP_ADDI, 3, 4, 1), RET(3)}, "f5.5"},
      {"incl of a float", {F1, I(_OP_INCL, 0, 1, 0, uint8_t(-2)), RET(1)}, "f-0.5"},
      {"member compound assignment",
       {I(_OP_NEWOBJ, 3, 0, 0, 0), I2, I(_OP_LOAD, 4, 0), I(_OP_NEWSLOT, 0xFF, 4, 3, 2), F1,
        I(_OP_COMPARITH, 5, (3 << 16) | 1, 4, '*'), RET(5)},
       "f4.5"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    SQObjectPtr res;
    // Registers that held other values first: a conversion must not carry their bits into the result.
    std::vector<I> code = {I(_OP_LOADINT, 6, -1), I(_OP_LOADFLOAT, 7, fbits(-2.75f)), I(_OP_ADD, 6, 7, 6)};
    code.insert(code.end(), c.code.begin(), c.code.end());
    EXPECT_EQ(call(f.v, closure(f, AsmFunction{.code = code, .literals = {f.str("x")}}), {}, &res), c.expected);
    EXPECT_EQ(_rawval(res) >> 32, 0u);
  }
}

// A static memo is computed once, frozen, held by a host reference, and freed with its prototype.
TEST(SqExec, StaticMemoLifetime)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  AsmFunction fn{
      .code = {I(_OP_DATA_NOP, 1, 0, 0, 2), I(_OP_NEWOBJ, 1, 0, 0, 0), I(_OP_SAVE_STATIC_MEMO, 1, 0, 0, 3), RET(1)},
      .nstaticmemos = 1};
  SQUnsignedInteger refsbefore = f.ss->_hostrefs._numused;
  SQObjectPtr c = closure(f, fn), first, second;
  EXPECT_EQ(call(v, c, {}, &first), "table");
  EXPECT_EQ(_closure(c)->_function->_instructions[0].op, _OP_LOAD_STATIC_MEMO);
  EXPECT_EQ(call(v, c, {}, &second), "table");
  EXPECT_TRUE(sq_isidentical(first, second));
  EXPECT_TRUE(sq_isfrozen(second));
  EXPECT_FALSE(v->NewSlot(second, f.str("k"), SQObjectPtr(SQInteger(1)), false));
  EXPECT_EQ(f.ss->_hostrefs._numused, refsbefore + 1);
  SQObjectPtr weak(_table(first)->GetWeakRef(f.ss->_allocctx, OT_TABLE, 0));
  first.Null();
  second.Null();
  c.Null();
  EXPECT_EQ(f.ss->_hostrefs._numused, refsbefore);
  EXPECT_EQ(sq_type(_weakref(weak)->_obj), OT_NULL) << "the memo died with its prototype";
}

namespace
{
SQInteger thread_id_calls;
SQInteger changing_thread_id(HSQUIRRELVM)
{
  return thread_id_calls++;
}
SQInteger fixed_thread_id(HSQUIRRELVM)
{
  return 77;
}
SQObjectPtr *nested_target;
SQInteger nested_run(HSQUIRRELVM v)
{
  SQInteger b = v->_top;
  v->Push(v->_roottable);
  SQObjectPtr r;
  bool ok = v->Call(*nested_target, 1, b, r, SQFalse);
  v->Pop(v->_top - b);
  v->Push(r);
  return ok ? 1 : SQ_ERROR;
}
} // namespace

// A nested run on another thread than the outer run's stops the process in every build.
TEST(SqExecDeathTest, ForeignThreadStopsTheProcess)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto nested = [](SQ_THREAD_ID_FUNC idfunc)
  {
    VmFamily f;
    sq_set_thread_id_function(f.v, idfunc);
    SQObjectPtr inner = closure(f, AsmFunction{.code = {I(_OP_LOADINT, 1, 3), RET(1)}});
    nested_target = &inner;
    SQObjectPtr outer =
        closure(f, AsmFunction{.code = {I(_OP_LOAD, 1, 0), I(_OP_MOVE, 2, 0), I(_OP_CALL, 3, 1, 2, 1), RET(3)},
                               .literals = {native(f, &nested_run)}});
    std::string r = call(f.v, outer);
    nested_target = nullptr;
    return r;
  };
  EXPECT_EQ(nested(&fixed_thread_id), "i3");
  EXPECT_DEATH(
      {
        set_debug_console_handle(stderr);
        nested(&changing_thread_id);
      },
      "foreign thread");
}

// Class calls: the instance reaches the target before the constructor runs; default and built-in constructors;
// _call receives the callee first; instanceof over script and built-in classes.
TEST(SqExec, ClassCallsAndInstanceof)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  SQObjectPtr cls(SQClass::Create(v, nullptr));
  SQObjectPtr failing =
      closure(f, AsmFunction{.code = {I(_OP_LOAD, 1, 0), I(_OP_THROW, 1)}, .literals = {f.str("ctor")}});
  // try { t = C() } catch (e) {} return t
  AsmFunction trycall{.code = {I(_OP_PUSHTRAP, 4, 4), I(_OP_LOAD, 1, 0), I(_OP_MOVE, 3, 0), I(_OP_CALL, 2, 1, 3, 1),
                               I(_OP_POPTRAP, 1), RET(2)},
                      .literals = {cls}};
  EXPECT_EQ(run(f, trycall), "instance") << "no constructor";
  AsmFunction twoargs{
      .code = {I(_OP_LOAD, 1, 0), I(_OP_MOVE, 3, 0), I(_OP_LOADINT, 4, 1), I(_OP_CALL, 2, 1, 3, 2), RET(2)},
      .literals = {cls}};
  EXPECT_EQ(run(f, twoargs), "E:cannot call default constructor with arguments");
  SQObjectPtr withctor(SQClass::Create(v, nullptr));
  _class(withctor)->NewSlot(f.ss, f.ss->_constructorname, failing, false);
  trycall.literals = {withctor};
  EXPECT_EQ(run(f, trycall), "instance") << "written before the failing constructor ran";

  SQObjectPtr genclass = f.ss->_generator_default_delegate;
  ASSERT_EQ(sq_type(genclass), OT_CLASS);
  trycall.code.back() = RET(4);
  trycall.literals = {genclass};
  EXPECT_EQ(run(f, trycall), "sbuilt-in type 'generator' has no constructor");

  // _call: (callee, this, args...) from the table's delegate.
  SQObjectPtr callable = f.table(), delegate = f.table();
  _table(delegate)->NewSlot(f.str("_call"), native(f,
                                                   [](HSQUIRRELVM vm) -> SQInteger
                                                   {
                                                     SQInteger n = vm->_top - vm->_stackbase;
                                                     bool first_is_callee =
                                                         sq_type(vm->GetAt(vm->_stackbase)) == OT_TABLE &&
                                                         sq_type(vm->GetAt(vm->_stackbase + 1)) == OT_TABLE &&
                                                         sq_type(vm->GetAt(vm->_stackbase + 2)) == OT_INTEGER;
                                                     vm->Push(SQObjectPtr(first_is_callee ? n : -n));
                                                     return 1;
                                                   }));
  ASSERT_TRUE(_table(callable)->SetDelegate(_table(delegate)));
  twoargs.literals = {callable};
  EXPECT_EQ(run(f, twoargs), "i3");

  // A method fetched into the slot that held its instance still gets the instance as this.
  SQObjectPtr withmethod(SQClass::Create(v, nullptr));
  _class(withmethod)->NewSlot(f.ss, f.str("me"), closure(f, AsmFunction{.code = {RET(0)}}), false);
  _class(withmethod)->NewSlot(f.ss, f.str("v"), SQObjectPtr(SQInteger(4)), false);
  for (const char *member : {"me", "v"})
  {
    AsmFunction prep{.code = {I(_OP_LOAD, 2, 0), I(_OP_PREPCALLK, 2, 1, 2, 3), I(_OP_TYPEOF, 4, 3), I(_OP_TYPEOF, 5, 2),
                              I(_OP_ADD, 4, 5, 4), RET(4)},
                     .literals = {SQObjectPtr(_class(withmethod)->CreateInstance(v)), f.str(member)}};
    EXPECT_EQ(run(f, prep), std::string("sinstance") + (member[0] == 'm' ? "function" : "integer"));
  }

  // instanceof: a native closure against the class of closures; an integer against a script class.
  AsmFunction inst{.code = {I(_OP_LOAD, 1, 0), I(_OP_LOAD, 2, 1), I(_OP_INSTANCEOF, 3, 1, 2), RET(3)}};
  inst.literals = {f.ss->_closure_default_delegate, native(f, &throw_std)};
  EXPECT_EQ(run(f, inst), "b1");
  inst.literals = {cls, SQObjectPtr(SQInteger(1))};
  EXPECT_EQ(run(f, inst), "b0");
  SQObjectPtr sub(SQClass::Create(v, _class(cls)));
  inst.literals = {cls, SQObjectPtr(_class(sub)->CreateInstance(v))};
  EXPECT_EQ(run(f, inst), "b1");
}

// A native function suspends the VM; the wake-up continues after the call, or raises at the call site where
// the suspended run's trap catches it.
TEST(SqExec, SuspendAndWakeUp)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  SQObjectPtr suspender = native(f,
                                 [](HSQUIRRELVM vm) -> SQInteger
                                 {
                                   vm->Push(SQObjectPtr(SQInteger(11)));
                                   return SQ_SUSPEND_FLAG;
                                 });
  AsmFunction fn{.code = {I(_OP_PUSHTRAP, 2, 5), I(_OP_LOAD, 1, 0), I(_OP_MOVE, 3, 0), I(_OP_CALL, 4, 1, 3, 1),
                          I(_OP_POPTRAP, 1), RET(4), RET(2)},
                 .literals = {suspender}};
  for (bool raise : {false, true})
  {
    SCOPED_TRACE(raise ? "throw" : "plain");
    SQObjectPtr c = closure(f, fn), res, none;
    v->Push(v->_roottable);
    ASSERT_TRUE(v->Call(c, 1, 0, res, SQFalse));
    EXPECT_EQ(show(res), "i11");
    EXPECT_TRUE(v->_suspended);
    EXPECT_EQ(v->_suspended_target, 4);
    EXPECT_EQ(v->_suspended_traps, 1);
    ASSERT_EQ(v->_callstacksize, 1);
    SQObjectPtr woken;
    if (raise)
    {
      v->_lasterror = f.str("woken with an error");
      ASSERT_TRUE(v->Execute<false>(none, -1, -1, woken, SQFalse, SQVM::EXEC_RESUME_VM_THROW));
      EXPECT_EQ(show(woken), "swoken with an error");
    }
    else
    {
      v->GetAt(v->_stackbase + v->_suspended_target) = SQInteger(5);
      ASSERT_TRUE(v->Execute<false>(none, -1, -1, woken, SQFalse, SQVM::EXEC_RESUME_VM));
      EXPECT_EQ(show(woken), "i5");
    }
    EXPECT_FALSE(v->_suspended);
    EXPECT_EQ(v->_callstacksize, 0);
    EXPECT_EQ(v->_trapstack.size(), 0u);
    v->Pop(v->_top);
  }
}

namespace
{
// Every step of a foreach over o as "key=value;", or "E:" and the error.
std::string iterate(HSQUIRRELVM v, SQObjectPtr o, bool frozencheck = false)
{
  SQObjectPtr key, val, pos;
  std::string out;
  for (int guard = 0; guard < 20; guard++)
  {
    int jump = -1;
    if (!v->FOREACH_OP(o, key, val, pos, 2, jump)) return out + "E:" + lasterror(v);
    if (jump == 2) return out;
    if (jump != 1) return out + "jump " + std::to_string(jump);
    if (frozencheck && !(sq_isfrozen(key) && sq_isfrozen(val))) out += "unfrozen ";
    out += show(key) + "=" + show(val) + ";";
  }
  return out + "...";
}

SQInteger nexti_a(HSQUIRRELVM v)
{
  // (this, position): "a" first, then the end; "zz" when the position is "a" and this has no field b.
  const SQObjectPtr &pos = v->GetAt(v->_stackbase + 1);
  if (sq_isnull(pos))
    v->Push(SQObjectPtr(v, "a", 1));
  else
    v->PushNull();
  return 1;
}
SQInteger nexti_bad(HSQUIRRELVM v)
{
  v->Push(SQObjectPtr(v, "zz", 2));
  return 1;
}
} // namespace

// One foreach step per container type, with frozen marking and the refusals.
TEST(SqIterate, EveryContainer)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  SQArray *a = SQArray::Create(f.ss, 0);
  SQObjectPtr arr(a);
  a->Append(SQObjectPtr(SQInteger(4)));
  a->Append(f.str("s"));
  EXPECT_EQ(iterate(v, arr), "i0=i4;i1=ss;");
  EXPECT_EQ(iterate(v, SQObjectPtr(SQArray::Create(f.ss, 0))), "");
  SQObjectPtr t = f.table();
  _table(t)->NewSlot(f.str("k"), SQObjectPtr(SQInteger(1)));
  EXPECT_EQ(iterate(v, t), "sk=i1;");
  EXPECT_EQ(iterate(v, sq_frozen(t), true), "sk=i1;");
  EXPECT_EQ(iterate(v, f.str("a\xE9")), "i0=i97;i1=i-23;");

  SQObjectPtr cls(SQClass::Create(v, nullptr));
  _class(cls)->NewSlot(f.ss, f.str("a"), SQObjectPtr(SQInteger(5)), false);
  EXPECT_EQ(iterate(v, cls), "sa=i5;");
  SQObjectPtr inst(_class(cls)->CreateInstance(v));
  _instance(inst)->_values[0] = SQInteger(6);
  EXPECT_EQ(iterate(v, inst), "sa=i6;") << "the instance's own field values";

  SQObjectPtr withnexti(SQClass::Create(v, nullptr));
  _class(withnexti)->NewSlot(f.ss, f.str("a"), SQObjectPtr(SQInteger(8)), false);
  _class(withnexti)->NewSlot(f.ss, f.str("_nexti"), native(f, &nexti_a), false);
  EXPECT_EQ(iterate(v, SQObjectPtr(_class(withnexti)->CreateInstance(v))), "sa=i8;");
  _class(withnexti)->NewSlot(f.ss, f.str("_nexti"), native(f, &nexti_bad), false);
  EXPECT_EQ(iterate(v, SQObjectPtr(_class(withnexti)->CreateInstance(v))), "E:_nexti returned an invalid idx");

  EXPECT_EQ(iterate(v, SQObjectPtr(SQInteger(3))), "E:cannot iterate integer");
  EXPECT_EQ(iterate(v, SQObjectPtr(SQUserData::Create(f.ss, 8))), "E:cannot iterate userdata");
}

// Clone copies tables, instances and arrays shallowly and unfrozen, calls _cloned, and refuses classes.
TEST(SqIterate, Clone)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  SQObjectPtr copy;
  SQArray *a = SQArray::Create(f.ss, 1);
  SQObjectPtr arr(a);
  ASSERT_TRUE(v->Clone(sq_frozen(arr), copy));
  EXPECT_FALSE(sq_isfrozen(copy));
  EXPECT_FALSE(sq_isidentical(copy, arr));
  EXPECT_EQ(_array(copy)->Size(), 1);
  ASSERT_TRUE(v->Clone(sq_frozen(f.str("s")), copy));
  EXPECT_TRUE(sq_isfrozen(copy));

  // _cloned runs with the copy as this and the original as its argument; the copy is the result.
  static std::vector<SQObjectPtr> seen;
  SQObjectPtr t = f.table(), delegate = f.table();
  _table(delegate)->NewSlot(f.str("_cloned"),
                            native(f,
                                   [](HSQUIRRELVM vm) -> SQInteger
                                   {
                                     seen = {vm->GetAt(vm->_stackbase), vm->GetAt(vm->_stackbase + 1)};
                                     vm->Push(SQObjectPtr(SQInteger(0)));
                                     return 1;
                                   }));
  ASSERT_TRUE(_table(t)->SetDelegate(_table(delegate)));
  ASSERT_TRUE(v->Clone(t, copy));
  EXPECT_EQ(sq_type(copy), OT_TABLE);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(sq_isidentical(seen[0], copy));
  EXPECT_TRUE(sq_isidentical(seen[1], t));
  seen.clear();

  SQObjectPtr cls(SQClass::Create(v, nullptr));
  EXPECT_FALSE(v->Clone(cls, copy));
  EXPECT_EQ(lasterror(v), "cloning a class");

  // A cloned instance gets its own zero-filled user-data area and its own field values.
  _class(cls)->NewSlot(f.ss, f.str("a"), SQObjectPtr(SQInteger(1)), false);
  _class(cls)->_udsize = 24;
  SQObjectPtr inst(_class(cls)->CreateInstance(v));
  memset(_instance(inst)->_userpointer, 0xAB, 24);
  _instance(inst)->_values[0] = SQInteger(9);
  ASSERT_TRUE(v->Clone(inst, copy));
  SQInstance *c = _instance(copy);
  EXPECT_NE(c->_userpointer, _instance(inst)->_userpointer);
  EXPECT_EQ((char *)c->_userpointer, (char *)c + c->_memsize - 24);
  EXPECT_EQ(std::string((char *)c->_userpointer, 24), std::string(24, '\0'));
  EXPECT_EQ(show(c->_values[0]), "i9");
}

// A nested closure captures a local: it reads and writes the live slot while the frame runs, its own copy after
// CLOSE; LOADCALLEE gives the running closure.
TEST(SqExec, ClosuresAndOuters)
{
  VmFamily f;
  AsmFunction inner{.code = {I(_OP_GETOUTER, 1, 0), I(_OP_ADDI, 1, 10, 1), I(_OP_SETOUTER, 0xFF, 0, 1), RET(1)},
                    .outers = {SQOuterVar(f.str("x"), SQObjectPtr(SQInteger(1)), otLOCAL, 1)}};
  AsmFunction outer{.code =
                        {
                            I(_OP_LOADINT, 1, 5),
                            I(_OP_CLOSURE, 2, 0),
                            I(_OP_MOVE, 3, 0),
                            I(_OP_CALL, 4, 2, 3, 1), // x = 15 through the open outer
                            I(_OP_CLOSE, 0, 1),
                            I(_OP_MOVE, 3, 0),
                            I(_OP_CALL, 5, 2, 3, 1), // 25 in the closed copy; the slot keeps 15
                            I(_OP_ADD, 6, 5, 1),
                            I(_OP_LOADCALLEE, 7),
                            I(_OP_TYPEOF, 7, 7),
                            I(_OP_ADD, 6, 7, 6),
                            RET(6),
                        },
                    .functions = {inner}};
  EXPECT_EQ(run(f, outer), "s40function");
  EXPECT_EQ(f.v->_openouters, nullptr);
}

// A generator function called from native code deeper in the stack delivers its generator to the caller.
TEST(SqGenerator, CalledFromANativeFrame)
{
  VmFamily f;
  static SQObjectPtr *genfn;
  SQObjectPtr g = closure(f, AsmFunction{.code = {I(_OP_RETURN, 0xFF, 0)}, .generator = true});
  genfn = &g;
  SQObjectPtr caller = native(f,
                              [](HSQUIRRELVM vm) -> SQInteger
                              {
                                SQInteger b = vm->_top;
                                vm->Push(vm->_roottable);
                                SQObjectPtr r;
                                bool ok = vm->Call(*genfn, 1, b, r, SQFalse);
                                vm->Pop(vm->_top - b);
                                vm->Push(ok ? r : SQObjectPtr(false));
                                return 1;
                              });
  AsmFunction fn{.code = {I(_OP_LOADINT, 5, 1), I(_OP_LOAD, 6, 0), I(_OP_MOVE, 7, 0), I(_OP_CALL, 1, 6, 7, 1), RET(1)},
                 .literals = {caller},
                 .stacksize = 9};
  EXPECT_EQ(run(f, fn), "generator");
  genfn = nullptr;
}
