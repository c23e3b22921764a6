// The instruction word of compiled script functions and the opcode numbers.
#pragma once

#include "squirrel.h"

// Defines the 8-byte word in which compiled script functions are stored: an opcode byte, three
// byte operands and one 32-bit operand. The two smaller enums number the variants of bitwise and
// comparison operations. Code that walks an instruction array must test for _OP_SET_LITERAL and
// _OP_GET_LITERAL and step over the hint word after them, as ResetStaticMemos does, or it would
// read hint data as an opcode.
enum SQOpcode : uint8_t
{
  // ResetStaticMemos writes this over a _OP_LOAD_STATIC_MEMO once it has cleared the memo.
  _OP_DATA_NOP = 0,
  _OP_LOAD = 1,
  _OP_LOADINT = 2,
  _OP_LOADFLOAT = 3,
  _OP_DLOAD = 4,
  _OP_TAILCALL = 5,
  _OP_CALL = 6,
  _OP_PREPCALL = 7,
  _OP_PREPCALLK = 8,
  _OP_GETK = 9,
  _OP_MOVE = 10,
  _OP_NEWSLOT = 11,
  _OP_NEWSLOTK = 12,
  _OP_DELETE = 13,
  _OP_SET = 14,
  _OP_SETK = 15,
  _OP_SETI = 16,
  _OP_GET = 17,
  _OP_SET_LITERAL = 18,
  _OP_GET_LITERAL = 19,
  _OP_EQ = 20,
  _OP_NE = 21,
  _OP_ADD = 22,
  _OP_ADDI = 23,
  _OP_SUB = 24,
  _OP_MUL = 25,
  _OP_DIV = 26,
  _OP_MOD = 27,
  _OP_BITW = 28,
  _OP_RETURN = 29,
  _OP_LOADNULLS = 30,
  _OP_LOADROOT = 31,
  _OP_LOADBOOL = 32,
  _OP_DMOVE = 33,
  _OP_JMP = 34,
  _OP_JCMP = 35,
  _OP_JCMPI = 36,
  _OP_JCMPF = 37,
  _OP_JCMPK = 38,
  _OP_JZ = 39,
  _OP_SETOUTER = 40,
  _OP_GETOUTER = 41,
  _OP_NEWOBJ = 42,
  _OP_APPENDARRAY = 43,
  _OP_COMPARITH = 44,
  _OP_COMPARITH_K = 45,
  _OP_INC = 46,
  _OP_INCL = 47,
  _OP_PINC = 48,
  _OP_PINCL = 49,
  _OP_CMP = 50,
  _OP_EXISTS = 51,
  _OP_INSTANCEOF = 52,
  _OP_AND = 53,
  _OP_OR = 54,
  _OP_NEG = 55,
  _OP_NOT = 56,
  _OP_BWNOT = 57,
  _OP_CLOSURE = 58,
  _OP_YIELD = 59,
  _OP_RESUME = 60,
  _OP_PREFOREACH = 61,
  _OP_POSTFOREACH = 62,
  _OP_FOREACH = 63,
  _OP_CLONE = 64,
  _OP_TYPEOF = 65,
  _OP_PUSHTRAP = 66,
  _OP_POPTRAP = 67,
  _OP_THROW = 68,
  _OP_NEWSLOTA = 69,
  _OP_GETBASE = 70,
  _OP_CLOSE = 71,
  _OP_NULLCOALESCE = 72,
  _OP_NULLCALL = 73,
  _OP_LOADCALLEE = 74,
  _OP_PATCH_DOCOBJ = 75,
  _OP_LOAD_STATIC_MEMO = 76,
  _OP_SAVE_STATIC_MEMO = 77,
  _OP_FREEZE = 78,
  _OP_CHECK_TYPE = 79,
};

// Kinds of _OP_BITW.
enum BitWiseOP
{
  BW_AND = 0,
  BW_OR = 2,
  BW_XOR = 3,
  BW_SHIFTL = 4,
  BW_SHIFTR = 5,
  BW_USHIFTR = 6,
};

// Kinds of comparison.
enum CmpOP
{
  CMP_G = 0,
  CMP_GE = 2,
  CMP_L = 3,
  CMP_LE = 4,
  CMP_3W = 5,
};

// One 8-byte word; _OP_SET_LITERAL and _OP_GET_LITERAL are followed by a 64-bit hint word.
struct SQInstruction
{
  SQInstruction() = default;
  // Operands are narrowed without a check: a0, a2 and a3 keep their low 8 bits, so 255 fits but
  // 256 becomes 0 and -1 becomes 255.
  SQInstruction(SQOpcode o, SQInteger a0 = 0, SQInteger a1 = 0, SQInteger a2 = 0, SQInteger a3 = 0)
      : _arg1(SQInt32(a1)), op(o), _arg0(uint8_t(a0)), _arg2(uint8_t(a2)), _arg3(uint8_t(a3))
  {
  }

  // The 32-bit operand comes first, so the four single bytes fill the rest without padding: 4 + 4
  // = 8.
  SQInt32 _arg1;
  uint8_t op;
  uint8_t _arg0;
  uint8_t _arg2;
  uint8_t _arg3;
};
static_assert(sizeof(SQInstruction) == 8, "an instruction is one word");
