// Text listings of compiled function prototypes.
#include "sqdump.h"

#include "sqfuncstate.h"

#include <sqclosure.h>
#include <sqgenerator.h>
#include <sqtable.h>
#include <sqarray.h>

#include <debug/kor_assert.h>

#include <stdarg.h>
#include <string.h>

namespace SQCompilation
{

namespace
{
// Formats into a buffer of its own, so dumps on two threads never share one; a text is cut at 4095 characters.
void streamprintf(OutputStream *stream, const char *fmt, ...)
{
  char buf[4096];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, sizeof(buf), fmt, args);
  va_end(args);
  stream->writeString(buf);
}

// Gives a placeholder when the name object is not a string, because _stringval may only read an
// object whose type tag is OT_STRING. Every function kind that DumpLiteral prints gets its name
// through here.
const char *protoName(const SQObject &name)
{
  return sq_type(name) == OT_STRING ? _stringval(name) : "<null-name>";
}

// Instruction operands are used as literal indices straight from the bytecode, so both ends of the
// range are tested before the array is read. An index outside 0 to nliterals - 1 prints "?" and
// the listing goes on.
void dumpLiteralAt(OutputStream *stream, const SQObjectPtr *literals, int nliterals, SQInt32 idx)
{
  if (idx < 0 || idx >= nliterals)
  {
    streamprintf(stream, "?");
    return;
  }
  DumpLiteral(stream, literals[idx]);
}

// Reinterprets the 32 bits of an operand as a float; no numeric conversion takes place. The
// operand 1065353216 (0x3F800000) gives 1.0, where a cast would give 1065353216.0. Going through
// memcpy avoids the undefined behaviour of reading an integer through a float pointer.
float asFloat(SQInt32 bits)
{
  float f;
  memcpy(&f, &bits, sizeof(f));
  return f;
}

const char *const kRule = "--------------------------------------------------------------------\n";
} // namespace

// Picks the text by type tag, which must match the accessor used in each case. Arrays and tables
// show only their address and element count, never their contents, so a container that holds
// itself cannot cause endless recursion.
void DumpLiteral(OutputStream *stream, const SQObject &o)
{
  switch (sq_type(o))
  {
  case OT_NULL:
    streamprintf(stream, "null");
    break;
  case OT_BOOL:
    streamprintf(stream, "bool(%s)", _integer(o) ? "true" : "false");
    break;
  case OT_INTEGER:
    streamprintf(stream, "int(%ld)", long(_integer(o)));
    break;
  case OT_FLOAT:
    streamprintf(stream, "float(%f)", double(_float(o)));
    break;
  case OT_STRING:
    streamprintf(stream, "string(\"%s\")", _stringval(o));
    break;
  case OT_ARRAY:
    streamprintf(stream, "array(0x%p size=%d)", (void *)_array(o), int(_array(o)->Size()));
    break;
  case OT_TABLE:
    streamprintf(stream, "table(0x%p size=%d)", (void *)_table(o), int(_table(o)->CountUsed()));
    break;
  case OT_CLOSURE:
    // The address is that of the function prototype, not of the closure object. Closures made from
    // one function therefore print the same address, and it matches the one the OT_FUNCPROTO case
    // prints.
    streamprintf(stream, "%s(0x%p \"%s\")", GetTypeName(o), (void *)_closure(o)->_function,
                 protoName(_closure(o)->_function->_name));
    break;
  case OT_NATIVECLOSURE:
    streamprintf(stream, "%s(0x%p \"%s\")", GetTypeName(o), (void *)_nativeclosure(o),
                 protoName(_nativeclosure(o)->_name));
    break;
  case OT_GENERATOR:
  {
    // The generator's closure slot is tested before it is followed, since it need not hold a
    // closure; in that case the placeholder name is printed.
    const SQObjectPtr &c = _generator(o)->_closure;
    const char *name = sq_type(c) == OT_CLOSURE ? protoName(_closure(c)->_function->_name) : "<null-name>";
    streamprintf(stream, "%s(0x%p \"%s\")", GetTypeName(o), (void *)_generator(o), name);
    break;
  }
  case OT_FUNCPROTO:
    streamprintf(stream, "%s(0x%p \"%s\")", GetTypeName(o), (void *)_funcproto(o), protoName(_funcproto(o)->_name));
    break;
  default:
    streamprintf(stream, "%s(0x%p)", GetTypeName(o), (void *)_rawval(o));
    break;
  }
}

// The instruction's columns: line and step marks, position, opcode name and operands, literals written out.
static void dumpOperands(OutputStream *stream, const SQInstruction &inst, int i, char step, const char *lineText,
                         char mark, const SQObjectPtr *literals, int nliterals)
{
  // The name table is indexed only for known opcodes. For any other value the empty name goes
  // unused, because the last branch below prints the opcode's number instead.
  const char *name = inst.op < SQ_OPCODE_COUNT ? g_InstrDesc[inst.op] : "";
  // In these opcodes _arg1 is an index into the literals, so the literal's value is written in
  // place of the number. An opcode added here must keep its literal index in _arg1.
  if (inst.op == _OP_LOAD || inst.op == _OP_DLOAD || inst.op == _OP_PREPCALLK || inst.op == _OP_GETK)
  {
    streamprintf(stream, "[line%c%s]%c[op %03d] %15s %d ", step, lineText, mark, i, name, inst._arg0);
    // Only the upper bound is asserted; dumpLiteralAt tests both ends itself.
    KOR_ASSERT(inst._arg1 < nliterals);
    dumpLiteralAt(stream, literals, nliterals, inst._arg1);
    // A double load carries two destination and literal pairs, _arg0 with _arg1 and _arg2 with
    // _arg3, so its last operand is a literal index as well.
    if (inst.op == _OP_DLOAD)
    {
      streamprintf(stream, " %d ", inst._arg2);
      KOR_ASSERT(inst._arg3 < nliterals);
      dumpLiteralAt(stream, literals, nliterals, inst._arg3);
    }
    else
      streamprintf(stream, " %d %d", inst._arg2, inst._arg3);
  }
  else if (inst.op == _OP_LOADFLOAT || inst.op == _OP_JCMPF)
    streamprintf(stream, "[line%c%s]%c[op %03d] %15s %d %f %d %d", step, lineText, mark, i, name, inst._arg0,
                 double(asFloat(inst._arg1)), inst._arg2, inst._arg3);
  else if (inst.op < SQ_OPCODE_COUNT)
    streamprintf(stream, "[line%c%s]%c[op %03d] %15s %d %d %d %d", step, lineText, mark, i, name, inst._arg0,
                 inst._arg1, inst._arg2, inst._arg3);
  else
    streamprintf(stream, "[line%c%s]%c[op %03d] INVALID INSTRUNCTION (%d)", step, lineText, mark, i, inst.op);
}

// The target of a jumping instruction as a comment.
static void dumpJumpTarget(OutputStream *stream, const SQInstruction &inst, int i)
{
  // For this group the offset in _arg1 counts from the instruction after the jump, hence the + 1:
  // at index 10, an offset of 3 leads to 14 and an offset of -1 leads back to 10.
  switch (inst.op)
  {
  case _OP_JMP:
  case _OP_JCMP:
  case _OP_JZ:
  case _OP_AND:
  case _OP_OR:
  case _OP_PREFOREACH:
  case _OP_POSTFOREACH:
  case _OP_FOREACH:
  case _OP_PUSHTRAP:
    streamprintf(stream, "  // jump to %d", i + inst._arg1 + 1);
    break;
  // The offset sits in _arg0 here; in _OP_JCMPF, _arg1 is taken by the float being compared. The
  // cast to int8_t restores the sign of a one-byte offset: at index 10, a stored 254 means -2 and
  // leads to 9. Such a jump reaches from -128 to 127.
  case _OP_JCMPI:
  case _OP_JCMPF:
    streamprintf(stream, "  // jump to %d", i + int(int8_t(inst._arg0)) + 1);
    break;
  case _OP_NULLCOALESCE:
    streamprintf(stream, "  // jump to %d", i + inst._arg1);
    break;
  default:
    break;
  }
}

// What the instruction at i of the count in ii does, as a comment, for the opcodes that have one.
static void dumpComment(OutputStream *stream, const SQInstruction *ii, int i, int count, const SQObjectPtr *literals,
                        int nliterals)
{
  const SQInstruction &inst = ii[i];
  switch (inst.op)
  {
  case _OP_DATA_NOP:
  {
    // With all operands zero this is plain filler and gets no comment.
    if (inst._arg0 == 0 && inst._arg1 == 0 && inst._arg2 == 0 && inst._arg3 == 0) break;
    // A nop with operands may be the loading half of a static memo. The distance to its saving
    // half is split over two operands, high part first: at index 5, operands 1 and 4 give 5 + 256
    // + 4 = 265.
    int t = i + inst._arg2 * 256 + inst._arg3;
    // The pair is accepted only if the target is in range, is a save instruction and points back
    // to this very index. The save's distance counts from the instruction after it, so it is one
    // larger: at 265, operands 1 and 5 give 266 - 261 = 5. The range test must come first, as it
    // protects the reads of ii[t].
    if (t > 0 && t < count && ii[t].op == _OP_SAVE_STATIC_MEMO && t + 1 - ii[t]._arg2 * 256 - ii[t]._arg3 == i)
      streamprintf(stream, "  // LOAD_STATIC_MEMO: staticmemo[%d] -> [%d], jump to %d", inst._arg1, inst._arg0, t + 1);
    break;
  }
  case _OP_LOAD:
  case _OP_LOADINT:
  case _OP_LOADFLOAT:
  case _OP_LOADROOT:
  case _OP_LOADBOOL:
  case _OP_LOADCALLEE:
    streamprintf(stream, "  // -> [%d]", inst._arg0);
    break;
  case _OP_DLOAD:
    streamprintf(stream, "  //");
    dumpLiteralAt(stream, literals, nliterals, inst._arg1);
    streamprintf(stream, " -> [%d], ", inst._arg0);
    dumpLiteralAt(stream, literals, nliterals, inst._arg3);
    streamprintf(stream, " -> [%d]", inst._arg2);
    break;
  case _OP_CALL:
    streamprintf(stream, "  // (call [%d]) -> [%d]", inst._arg1, inst._arg0);
    break;
  case _OP_GETK:
  case _OP_GET_LITERAL:
    streamprintf(stream, "  // [%d].[", inst._arg2);
    dumpLiteralAt(stream, literals, nliterals, inst._arg1);
    streamprintf(stream, "] -> [%d]", inst._arg0);
    break;
  case _OP_MOVE:
    streamprintf(stream, "  // [%d] -> [%d]", inst._arg1, inst._arg0);
    break;
  case _OP_GET:
    streamprintf(stream, "  // [%d].[%d] -> [%d]", inst._arg2, inst._arg1, inst._arg0);
    break;
  case _OP_LOADNULLS:
    // The range shown is inclusive and _arg1 is a count: starting at 4 with a count of 3 prints [4
    // .. 6].
    streamprintf(stream, "  // null -> [%d .. %d]", inst._arg0, inst._arg0 + inst._arg1 - 1);
    break;
  case _OP_NEWOBJ:
  {
    const char *kind = inst._arg3 == 0 ? "table" : inst._arg3 == 1 ? "array" : inst._arg3 == 2 ? "class" : "unknown";
    streamprintf(stream, "  // new %s -> [%d]", kind, inst._arg0);
    break;
  }
  case _OP_APPENDARRAY:
    streamprintf(stream, "  // [%d].append(", inst._arg0);
    // _arg2 tells how to read _arg1: as a stack slot, a literal index, an integer, the bits of a
    // float or a bool.
    switch (inst._arg2)
    {
    case 0:
      streamprintf(stream, "[%d]", inst._arg1);
      break;
    case 1:
      dumpLiteralAt(stream, literals, nliterals, inst._arg1);
      break;
    case 2:
      streamprintf(stream, "%d", inst._arg1);
      break;
    case 3:
      streamprintf(stream, "%f", double(asFloat(inst._arg1)));
      break;
    case 4:
      streamprintf(stream, "%s", inst._arg1 ? "true" : "false");
      break;
    default:
      streamprintf(stream, "unknown");
      break;
    }
    streamprintf(stream, ")");
    break;
  case _OP_CLOSURE:
    streamprintf(stream, "  // closure -> [%d]", inst._arg0);
    break;
  case _OP_NULLCALL:
    streamprintf(stream, "  // (if [%d] then call [%d]) -> [%d]", inst._arg1, inst._arg1, inst._arg0);
    break;
  case _OP_SAVE_STATIC_MEMO:
  {
    // Works back to the instruction this one is paired with, the reverse of the _OP_DATA_NOP case:
    // at index 265, operands 1 and 5 give 266 - 261 = 5.
    int p = i + 1 - (inst._arg2 * 256 + inst._arg3);
    // The destination slot is read from the paired instruction, so an index outside the listing
    // shows -1 rather than reading past the array.
    int target = p >= 0 && p < count ? ii[p]._arg0 : -1;
    streamprintf(stream, "  // [%d] -> staticmemo[%d], [%d] -> [%d], modify instr at %d", inst._arg0, inst._arg1,
                 inst._arg0, target, p);
    break;
  }
  default:
    break;
  }
}

void DumpInstructions(OutputStream *stream, const SQLineInfosHeader *lineinfos, int nlineinfos,
                      const SQInstruction *ii, int count, const SQObjectPtr *literals, int nliterals, int marked)
{
  // Declared outside the loop so that what GetLine leaves in it is passed on to the lookup for the
  // next instruction.
  int hint = 0;
  for (int i = 0; i < count; i++)
  {
    const SQInstruction &inst = ii[i];
    char lineText[16];
    char step = ' ';
    if (nlineinfos > 0)
    {
      bool isStep = false;
      SQInteger line = SQFunctionProto::GetLine(lineinfos, nlineinfos, i, &hint, &isStep);
      step = isStep ? '-' : ' ';
      snprintf(lineText, sizeof(lineText), "%03d", int(line));
    }
    else snprintf(lineText, sizeof(lineText), "   "); // no line entries: an empty line column
    // The loop starts at 0, so a marked value of -1 marks no instruction.
    char mark = i == marked ? '>' : ' ';
    // The word after a literal access is its hint, not an instruction.
    if (i > 0 && (ii[i - 1].op == _OP_SET_LITERAL || ii[i - 1].op == _OP_GET_LITERAL))
    {
      // The word is printed as raw bits, since its bytes are data and could match any opcode. The
      // copy needs SQInstruction to be at least 8 bytes long.
      uint64_t word;
      memcpy(&word, &inst, sizeof(word));
      streamprintf(stream, "[line%c%s]%c[op %03d] HINT (0x%lx)", step, lineText, mark, i, (unsigned long)word);
      streamprintf(stream, "\n");
      // Skips the operand, jump and comment columns, which would misread the data as an
      // instruction.
      continue;
    }
    dumpOperands(stream, inst, i, step, lineText, mark, literals, nliterals);
    dumpJumpTarget(stream, inst, i);
    dumpComment(stream, ii, i, count, literals, nliterals);
    streamprintf(stream, "\n");
  }
}

void Dump(OutputStream *stream, SQFunctionProto *func, bool nested, int marked)
{
  // Nested functions are written first and in full, each after its own nested ones, so the
  // requested function ends the listing. They get -1 because marked is an index into the outer
  // function's instructions only.
  if (nested)
    for (SQInt32 i = 0; i < func->_nfunctions; i++)
    {
      SQObjectPtr &f = func->_functions[i];
      KOR_ASSERT(sq_type(f) == OT_FUNCPROTO);
      if (sq_type(f) == OT_FUNCPROTO) Dump(stream, _funcproto(f), true, -1);
    }
  streamprintf(stream, "SQInstruction sizeof %d\n", int(sizeof(SQInstruction)));
  streamprintf(stream, "SQObject sizeof %d\n", int(sizeof(SQObject)));
  streamprintf(stream, "%s", kRule);
  streamprintf(stream, "*****FUNCTION [%s]\n", sq_type(func->_name) == OT_STRING ? _stringval(func->_name) : "unknown");
  streamprintf(stream, "-----LITERALS\n");
  for (SQInt32 i = 0; i < func->_nliterals; i++)
  {
    streamprintf(stream, "[%d] ", int(i));
    DumpLiteral(stream, func->_literals[i]);
    streamprintf(stream, "\n");
  }
  streamprintf(stream, "-----STATIC MEMOS\n");
  for (SQInt32 i = 0; i < func->_nstaticmemos; i++)
  {
    streamprintf(stream, "[%d] ", int(i));
    DumpLiteral(stream, func->_staticmemos[i]);
    streamprintf(stream, "\n");
  }
  streamprintf(stream, "-----RESULT TYPE MASK = 0x%X\n", unsigned(func->_result_type_mask));
  streamprintf(stream, "-----PARAMS\n");
  if (func->_varparams) streamprintf(stream, "<<VARPARAMS>>\n");
  for (SQInt32 i = 0; i < func->_nparameters; i++)
  {
    streamprintf(stream, "[%d] ", int(i));
    DumpLiteral(stream, func->_parameters[i]);
    // The type masks run parallel to the parameters, one for each index.
    streamprintf(stream, ", type mask = 0x%X\n", unsigned(func->_param_type_masks[i]));
  }
  streamprintf(stream, "-----LOCALS\n");
  for (SQInt32 i = 0; i < func->_nlocalvarinfos; i++)
  {
    const SQLocalVarInfo &lvi = func->_localvarinfos[i];
    streamprintf(stream, "[%d] %s \t%d %d\n", int(lvi._pos),
                 sq_type(lvi._name) == OT_STRING ? _stringval(lvi._name) : "", int(lvi._start_op), int(lvi._end_op));
  }
  streamprintf(stream, "-----LINE INFO\n");
  const SQLineInfosHeader *h = func->_lineinfos;
  for (SQInt32 i = 0; i < func->_nlineinfos; i++)
  {
    unsigned op, line;
    bool stepbit;
    // The entries lie in memory directly after the header, in one of two layouts that this flag
    // selects; reading them with the wrong struct would use the wrong entry size. The header is
    // touched only inside the loop, so a function with no entries never reads it.
    if (h->_is_compressed)
    {
      const SQCompressedLineInfo &e = reinterpret_cast<const SQCompressedLineInfo *>(h + 1)[i];
      op = e._op;
      line = e._line;
      stepbit = e._is_line_op;
    }
    else
    {
      const SQFullLineInfo &e = reinterpret_cast<const SQFullLineInfo *>(h + 1)[i];
      op = e._op;
      line = e._line;
      stepbit = e._is_line_op;
    }
    // Entries store lines relative to the header's first line: with a first line of 100, a stored
    // 7 prints as 107.
    streamprintf(stream, "op [%d] line [%d]%s\n", int(op), int(h->_first_line + line), stepbit ? " dbgstep" : "");
  }
  streamprintf(stream, "-----dump\n");
  DumpInstructions(stream, func->_lineinfos, func->_nlineinfos, func->_instructions, func->_ninstructions,
                   func->_literals, func->_nliterals, marked);
  streamprintf(stream, "-----\n");
  streamprintf(stream, "stack size[%d]\n", int(func->_stacksize));
  // kRule already ends in a newline, so this leaves a blank line between one function's listing
  // and the next.
  streamprintf(stream, "%s\n", kRule);
}

// Shorthand that lists just this function on standard output, without its nested functions and
// with no instruction marked.
void Dump(SQFunctionProto *func)
{
  FileOutputStream out(stdout);
  Dump(&out, func, false, -1);
}

} // namespace SQCompilation
