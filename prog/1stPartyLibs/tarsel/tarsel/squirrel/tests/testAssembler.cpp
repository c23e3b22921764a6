// The test-only assembler of function prototypes.
#include "testAssembler.h"

#include <algorithm>

// Turns a plain description of a function into a prototype the VM can use. It first scans the line
// marks, because the entry format must be known when the prototype is allocated, then allocates
// for the exact element counts and fills the arrays in place. Nested functions are built by
// recursion.
SQFunctionProto *assemble(SQSharedState *ss, const AsmFunction &fn)
{
  uint32_t lo = ~0u, hi = 0, maxop = 0;
  for (const AsmLine &l : fn.lines)
  {
    lo = std::min(lo, l.line);
    hi = std::max(hi, l.line);
    maxop = std::max(maxop, l.op);
  }
  // Marks {0, 40}, {6, 41}, {12, 45} have a highest index of 12 and a span of 5, so they fit the
  // compact form.
  bool compact = fn.lines.empty() || (maxop < 256 && hi - lo <= 127);
  SQFunctionProto *p = SQFunctionProto::Create(
      ss, ss->_langfeatures, SQInteger(fn.code.size()), SQInteger(fn.literals.size()), SQInteger(fn.params.size()),
      SQInteger(fn.functions.size()), SQInteger(fn.outers.size()), SQInteger(fn.lines.size()), compact,
      SQInteger(fn.locals.size()), SQInteger(fn.defaults.size()), fn.nstaticmemos);
  if (!fn.name.empty()) p->_name = SQString::Create(ss, fn.name.c_str());
  if (!fn.source.empty()) p->_sourcename = SQString::Create(ss, fn.source.c_str());
  p->_stacksize = fn.stacksize;
  p->_varparams = fn.varparams;
  p->_bgenerator = fn.generator;
  for (size_t i = 0; i < fn.functions.size(); i++) p->_functions[i] = assemble(ss, fn.functions[i]);
  for (size_t i = 0; i < fn.defaults.size(); i++) p->_defaultparams[i] = fn.defaults[i];
  for (size_t i = 0; i < fn.outers.size(); i++) p->_outervalues[i] = fn.outers[i];
  for (size_t i = 0; i < fn.code.size(); i++) p->_instructions[i] = fn.code[i];
  for (size_t i = 0; i < fn.literals.size(); i++) p->_literals[i] = fn.literals[i];
  for (size_t i = 0; i < fn.params.size(); i++)
  {
    p->_parameters[i] = SQString::Create(ss, fn.params[i].c_str());
    // Masks are given either for no parameter or for all of them: a shorter non-empty list would
    // be read past its end.
    p->_param_type_masks[i] = fn.masks.empty() ? ~0u : fn.masks[i];
  }
  // Without marks lo still holds its starting value of ~0u, so 0 is stored instead.
  p->_lineinfos->_first_line = fn.lines.empty() ? 0 : lo;
  for (size_t i = 0; i < fn.lines.size(); i++)
  {
    const AsmLine &l = fn.lines[i];
    if (compact)
    {
      // The entries lie directly behind the header, and their type must match the compact flag
      // passed to Create.
      SQCompressedLineInfo &e = reinterpret_cast<SQCompressedLineInfo *>(p->_lineinfos + 1)[i];
      e._op = uint8_t(l.op);
      // Lines are stored relative to the first one: 45 with a first line of 40 becomes 5.
      e._line = uint8_t(l.line - lo);
      e._is_line_op = l.step;
    }
    else
    {
      SQFullLineInfo &e = reinterpret_cast<SQFullLineInfo *>(p->_lineinfos + 1)[i];
      e._op = l.op;
      e._line = l.line - lo;
      e._is_line_op = l.step;
    }
  }
  for (size_t i = 0; i < fn.locals.size(); i++)
  {
    SQLocalVarInfo &r = p->_localvarinfos[i];
    r._name = SQString::Create(ss, fn.locals[i].name.c_str());
    r._start_op = fn.locals[i].start_op;
    r._end_op = fn.locals[i].end_op;
    r._pos = fn.locals[i].pos;
  }
  return p;
}
