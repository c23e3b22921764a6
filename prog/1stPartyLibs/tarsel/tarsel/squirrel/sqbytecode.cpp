// The closure bytecode stream: writing a script closure's prototype tree and reading it back, with checks on input.
#include "sqclosure.h"
#include "sqstate.h"
#include "sqstring.h"
#include "sqvm.h"

#include <stdio.h>
#include <string.h>

#include <vector>

namespace
{
const SQUnsignedInteger32 TAG_HEAD = 0x53514952; // "RIQS" on disk
const SQUnsignedInteger32 TAG_PART = 0x50415254; // "TRAP"
const SQUnsignedInteger32 TAG_TAIL = 0x5441494C; // "LIAT"
const uint16_t STREAM_MAGIC = 0xFAFA;

// Bounds on what a stream may ask the reader to allocate, since counts arrive before the data they describe.
const SQInteger MAX_COUNT = SQInteger(1) << 24;
const size_t MAX_PROTO_BYTES = size_t(64) << 20;
const int MAX_NESTING = 200;
const SQInteger MAX_STACK = 256; // registers are one byte wide
const SQInteger STRING_CHUNK = 65536;

const SQChar *const ERR_WRITE = "io error (write function failure)";
const SQChar *const ERR_READ = "io error, read function failure, the origin stream could be corrupted/trucated";
const SQChar *const ERR_CORRUPT = "invalid or corrupted closure stream";

bool SafeWrite(SQVM *v, SQWRITEFUNC write, SQUserPointer up, const void *data, SQInteger size)
{
  if (size == 0) return true;
  if (write(up, const_cast<void *>(data), size) != size)
  {
    v->Raise_Error("%s", ERR_WRITE);
    return false;
  }
  return true;
}

bool SafeRead(SQVM *v, SQREADFUNC read, SQUserPointer up, void *buffer, SQInteger size)
{
  if (size == 0) return true;
  if (read(up, buffer, size) != size)
  {
    v->Raise_Error("%s", ERR_READ);
    return false;
  }
  return true;
}

template <typename T> bool write_value(SQVM *v, SQWRITEFUNC write, SQUserPointer up, T value)
{
  return SafeWrite(v, write, up, &value, sizeof(T));
}

template <typename T> bool read_value(SQVM *v, SQREADFUNC read, SQUserPointer up, T &value)
{
  return SafeRead(v, read, up, &value, sizeof(T));
}

bool corrupt(SQVM *v)
{
  v->Raise_Error("%s", ERR_CORRUPT);
  return false;
}

bool CheckTag(SQVM *v, SQREADFUNC read, SQUserPointer up, SQUnsignedInteger32 tag)
{
  SQUnsignedInteger32 got = 0;
  if (!read_value(v, read, up, got)) return false;
  return got == tag || corrupt(v);
}

bool cannot_serialize(SQVM *v, SQUnsignedInteger32 type)
{
  const SQChar *name = IdType2Name(SQObjectType(type));
  if (name)
    v->Raise_Error("cannot serialize a %s", name);
  else
    v->Raise_Error("cannot serialize a type 0x%08X", unsigned(type));
  return false;
}

bool WriteObject(SQVM *v, SQUserPointer up, SQWRITEFUNC write, const SQObjectPtr &o)
{
  SQUnsignedInteger32 type = sq_type(o);
  if (!write_value(v, write, up, type)) return false;
  switch (sq_type(o))
  {
  case OT_NULL:
    return true;
  case OT_BOOL:
    return write_value(v, write, up, _rawval(o));
  case OT_INTEGER:
    return write_value(v, write, up, _integer(o));
  case OT_FLOAT:
    return write_value(v, write, up, _float(o));
  case OT_STRING:
    return write_value(v, write, up, SQInteger(_string(o)->_len)) &&
           SafeWrite(v, write, up, _stringval(o), _string(o)->_len);
  default:
    return cannot_serialize(v, type);
  }
}

bool ReadObject(SQVM *v, SQUserPointer up, SQREADFUNC read, SQObjectPtr &o)
{
  SQUnsignedInteger32 type = 0;
  if (!read_value(v, read, up, type)) return false;
  SQObject value;
  value._flags = 0;
  value._unVal.raw = 0;
  switch (type)
  {
  case OT_NULL:
    o.Null();
    return true;
  case OT_BOOL:
  case OT_INTEGER:
  {
    if (!read_value(v, read, up, value._unVal.raw)) return false;
    value._type = SQObjectType(type);
    o = value;
    return true;
  }
  case OT_FLOAT:
  {
    SQFloat f = 0;
    if (!read_value(v, read, up, f)) return false;
    o = SQObjectPtr(f);
    return true;
  }
  case OT_STRING:
  {
    SQInteger len = 0;
    if (!read_value(v, read, up, len)) return false;
    if (len < 0 || len > SQInteger(0x7FFFFFFF)) return corrupt(v);
    // Grows with the data that actually arrives, so a false length cannot make a large allocation.
    SQSharedState *ss = v->_sharedstate;
    for (SQInteger got = 0; got < len;)
    {
      SQInteger chunk = len - got < STRING_CHUNK ? len - got : STRING_CHUNK;
      SQChar *pad = ss->GetScratchPad(got + chunk);
      if (!SafeRead(v, read, up, pad + got, chunk)) return false;
      got += chunk;
    }
    o = SQObjectPtr(SQString::Create(ss, ss->GetScratchPad(len), len));
    return true;
  }
  default:
    return cannot_serialize(v, type);
  }
}

// Names are strings or null; any other value in their place marks a damaged stream.
bool ReadName(SQVM *v, SQUserPointer up, SQREADFUNC read, SQObjectPtr &o)
{
  if (!ReadObject(v, up, read, o)) return false;
  return sq_type(o) == OT_STRING || sq_type(o) == OT_NULL || corrupt(v);
}

size_t line_table_bytes(SQInteger n, bool compact)
{
  size_t raw = sizeof(SQLineInfosHeader) + size_t(n) * (compact ? 2 : 8);
  return (raw + 7) & ~size_t(7);
}

// The checks run on every loaded prototype before a closure of it can run: every operand that names a register,
// literal, outer value, nested function, static memo or jump target lies inside the prototype's own tables.
class InstructionCheck
{
public:
  explicit InstructionCheck(const SQFunctionProto *f)
      : f(f), starts(size_t(f->_ninstructions), false), heads(size_t(f->_ninstructions), false)
  {
  }

  bool Run()
  {
    const SQInteger n = f->_ninstructions;
    failed_at = 0;
    if (n == 0) return false;
    for (SQInteger pc = 0; pc < n; pc++)
    {
      starts[size_t(pc)] = true;
      uint8_t op = f->_instructions[pc].op;
      if (op == _OP_GET_LITERAL || op == _OP_SET_LITERAL) pc++; // the hint word
    }
    for (SQInteger pc = 0; pc < n; pc++)
    {
      if (!starts[size_t(pc)]) continue;
      if (!Check(pc)) return false;
    }
    return Flow() && ArrayTargets();
  }

  SQInteger failed_at = -1;

private:
  bool reg(SQInteger r) const { return r >= 0 && r < f->_stacksize; }
  bool reg_or_none(SQInteger r) const { return r == 0xFF || reg(r); }
  bool regs(SQInteger first, SQInteger count) const
  {
    return first >= 0 && count >= 0 && first + count <= f->_stacksize;
  }
  bool lit(SQInteger k) const { return k >= 0 && k < f->_nliterals; }
  bool outer(SQInteger k) const { return k >= 0 && k < f->_noutervalues; }
  bool func(SQInteger k) const { return k >= 0 && k < f->_nfunctions; }
  bool memo(SQInteger k) const { return k >= 0 && k < f->_nstaticmemos; }
  bool target(SQInteger t) const { return t >= 0 && t < f->_ninstructions && starts[size_t(t)]; }
  bool jump(SQInteger pc, SQInteger d) const { return target(pc + 1 + d); }
  static bool cmp_kind(SQInteger k) { return k == CMP_G || k == CMP_GE || k == CMP_L || k == CMP_LE || k == CMP_3W; }

  // The head word of a static memo, as it runs once it has been turned into a memo load.
  bool memo_head(SQInteger pc) const
  {
    const SQInstruction &i = f->_instructions[pc];
    return reg(i._arg0) && memo(i._arg1) && jump(pc, SQInteger(i._arg2) * 256 + i._arg3);
  }

  bool Check(SQInteger pc)
  {
    failed_at = pc;
    const SQInstruction &i = f->_instructions[pc];
    const SQInteger a0 = i._arg0, a1 = i._arg1, a2 = i._arg2, a3 = i._arg3;
    switch (i.op)
    {
    case _OP_DATA_NOP:
    case _OP_POPTRAP:
      return true;
    case _OP_LOAD:
      return reg(a0) && lit(a1);
    case _OP_LOADINT:
    case _OP_LOADFLOAT:
    case _OP_LOADBOOL:
    case _OP_LOADROOT:
    case _OP_GETBASE:
    case _OP_CHECK_TYPE:
    case _OP_PATCH_DOCOBJ:
      return reg(a0);
    case _OP_DLOAD:
      return reg(a0) && lit(a1) && reg(a2) && lit(a3);
    case _OP_TAILCALL:
    case _OP_CALL:
    case _OP_NULLCALL:
      return reg_or_none(a0) && reg(a1) && a3 >= 1 && regs(a2, a3); // this comes first
    case _OP_PREPCALL:
      return reg(a0) && reg(a1) && reg(a2) && reg(a3);
    case _OP_PREPCALLK:
      return reg(a0) && lit(a1) && reg(a2) && reg(a3);
    case _OP_GETK:
      return reg(a0) && lit(a1) && reg(a2);
    case _OP_GET:
    case _OP_EXISTS:
    case _OP_DELETE:
    case _OP_ADD:
    case _OP_SUB:
    case _OP_MUL:
    case _OP_DIV:
    case _OP_MOD:
    case _OP_BITW:
    case _OP_INSTANCEOF:
      return reg(a0) && reg(a1) && reg(a2);
    case _OP_CMP:
      return reg(a0) && reg(a1) && reg(a2) && cmp_kind(a3);
    case _OP_MOVE:
    case _OP_NEG:
    case _OP_NOT:
    case _OP_BWNOT:
    case _OP_TYPEOF:
    case _OP_CLONE:
    case _OP_FREEZE:
    case _OP_RESUME:
    case _OP_PINCL:
      return reg(a0) && reg(a1);
    case _OP_DMOVE:
      return reg(a0) && reg(a1) && reg(a2) && reg(a3);
    case _OP_SET:
    case _OP_NEWSLOT:
      return reg_or_none(a0) && reg(a1) && reg(a2) && reg(a3);
    case _OP_SETK:
    case _OP_NEWSLOTK:
      return reg_or_none(a0) && lit(a1) && reg(a2) && reg(a3);
    case _OP_SETI:
      return reg_or_none(a0) && reg(a2) && reg(a3);
    case _OP_SET_LITERAL:
      return pc + 1 < f->_ninstructions && reg_or_none(a0) && lit(a1) && reg(a2) && reg(a3);
    case _OP_GET_LITERAL:
      return pc + 1 < f->_ninstructions && reg(a0) && lit(a1) && reg(a2);
    case _OP_EQ:
    case _OP_NE:
      return reg(a0) && (a3 ? lit(a1) : reg(a1)) && reg(a2);
    case _OP_ADDI:
      return reg(a0) && reg(a2);
    case _OP_RETURN:
      return a0 == 0xFF || reg(a1);
    case _OP_LOADNULLS:
      return a1 >= 1 && regs(a0, a1);
    case _OP_JMP:
      return jump(pc, a1);
    case _OP_JCMP:
      return reg(a0) && jump(pc, a1) && reg(a2) && cmp_kind(a3 & 7);
    case _OP_JCMPI:
    case _OP_JCMPF:
      return jump(pc, SQInteger(int8_t(i._arg0))) && reg(a2) && cmp_kind(a3 & 7);
    case _OP_JCMPK:
      return lit(a0) && jump(pc, a1) && reg(a2) && cmp_kind(a3 & 7);
    case _OP_JZ:
      return reg(a0) && jump(pc, a1);
    case _OP_AND:
    case _OP_OR:
    case _OP_NULLCOALESCE:
      return reg(a0) && jump(pc, a1) && reg(a2);
    case _OP_SETOUTER:
      return reg_or_none(a0) && outer(a1) && reg(a2);
    case _OP_GETOUTER:
      return reg(a0) && outer(a1) && (a2 == 0 || (reg(a2) && reg(a3)));
    case _OP_LOADCALLEE:
      return reg(a0) && (a2 == 0 || (reg(a2) && reg(a3)));
    case _OP_NEWOBJ:
      if (a3 == 2) return reg(a0) && (a1 == -1 || reg(a1));
      // A size hint counts the literal's elements, each of which takes code of its own.
      return reg(a0) && a3 <= 1 && a1 >= 0 && a1 <= f->_ninstructions;
    case _OP_APPENDARRAY:
      if (!reg(a0)) return false;
      if (a2 == 0) return reg(a1);
      if (a2 == 1) return lit(a1);
      return a2 <= 4;
    case _OP_COMPARITH:
      return reg(a0) && reg((a1 >> 16) & 0xFFFF) && reg(a1 & 0xFFFF) && reg(a2);
    case _OP_COMPARITH_K:
      return reg(a0) && reg((a1 >> 16) & 0xFFFF) && reg(a1 & 0xFFFF) && lit(a2);
    case _OP_INC:
    case _OP_PINC:
      return reg(a0) && reg(a1) && reg(a2);
    case _OP_INCL:
    case _OP_CLOSE:
      return reg(a1);
    case _OP_CLOSURE:
      return reg(a0) && func(a1);
    case _OP_YIELD:
      // The generator keeps slots 1 to a2 - 1: at most the whole frame.
      return (a1 == 0xFF || reg(a1)) && a2 >= 0 && a2 <= f->_stacksize;
    case _OP_PREFOREACH:
    case _OP_FOREACH:
      // The container stays apart from the key, value and iterator slots, which a generator's yield writes.
      return reg(a0) && jump(pc, a1) && regs(a2, 3) && (a0 < a2 || a0 > a2 + 2);
    case _OP_POSTFOREACH:
      return reg(a0) && jump(pc, a1);
    case _OP_PUSHTRAP:
      return reg(a0) && jump(pc, a1);
    case _OP_THROW:
      return reg(a0);
    case _OP_NEWSLOTA:
      return reg(a1) && reg(a2) && reg(a3);
    case _OP_LOAD_STATIC_MEMO:
      heads[size_t(pc)] = true;
      return memo_head(pc);
    case _OP_SAVE_STATIC_MEMO:
    {
      if (!reg(a0) || !memo(a1)) return false;
      SQInteger head = pc + 1 - (a2 * 256 + a3);
      if (head < 0 || head >= pc || !starts[size_t(head)]) return false;
      uint8_t hop = f->_instructions[head].op;
      heads[size_t(head)] = true;
      return (hop == _OP_DATA_NOP || hop == _OP_LOAD_STATIC_MEMO) && memo_head(head);
    }
    default:
      return false;
    }
  }

  enum Edge
  {
    EDGE_NEXT,     // the ordinary ways on
    EDGE_HANDLER,  // into an exception handler
    EDGE_GENERATOR // where a loop over a generator goes on after the generator yields
  };

  // Calls fn(to, trap change, edge kind) for every instruction that may run after the one at pc; false when fn
  // refuses one.
  template <typename Fn> bool ForEachSuccessor(SQInteger pc, Fn fn) const
  {
    const SQInstruction &i = f->_instructions[pc];
    const SQInteger next = pc + ((i.op == _OP_GET_LITERAL || i.op == _OP_SET_LITERAL) ? 2 : 1);
    const SQInteger jump_to = pc + 1 + i._arg1;
    switch (i.op)
    {
    case _OP_RETURN:
    case _OP_THROW:
      return true;
    case _OP_JMP:
      return fn(jump_to, 0, EDGE_NEXT);
    case _OP_PUSHTRAP:
      return fn(next, 1, EDGE_NEXT) && fn(jump_to, 0, EDGE_HANDLER);
    case _OP_POPTRAP:
      return fn(next, -SQInteger(i._arg0), EDGE_NEXT);
    case _OP_JZ:
    case _OP_JCMP:
    case _OP_JCMPK:
    case _OP_AND:
    case _OP_OR:
    case _OP_NULLCOALESCE:
    case _OP_POSTFOREACH:
      return fn(next, 0, EDGE_NEXT) && fn(jump_to, 0, EDGE_NEXT);
    case _OP_FOREACH:
      return fn(next, 0, EDGE_NEXT) && fn(jump_to, 0, EDGE_NEXT) && fn(pc + i._arg1, 0, EDGE_GENERATOR);
    case _OP_JCMPI:
    case _OP_JCMPF:
      return fn(next, 0, EDGE_NEXT) && fn(pc + 1 + int8_t(i._arg0), 0, EDGE_NEXT);
    case _OP_PREFOREACH:
      return fn(next, 0, EDGE_GENERATOR) && fn(pc + 2, 0, EDGE_NEXT) && fn(jump_to, 0, EDGE_NEXT);
    case _OP_DATA_NOP:
    case _OP_LOAD_STATIC_MEMO:
      // A memo head alternates between running its expression and loading the memo past it.
      return fn(next, 0, EDGE_NEXT) && (!heads[size_t(pc)] || fn(pc + 1 + i._arg2 * 256 + i._arg3, 0, EDGE_NEXT));
    default:
      return fn(next, 0, EDGE_NEXT);
    }
  }

  // Follows every path from the first instruction: none may run past the end, and each instruction is reached
  // with one count of open exception traps, never below what a trap pop removes.
  bool Flow()
  {
    const SQInteger n = f->_ninstructions;
    std::vector<SQInteger> depth(size_t(n), -1), work;
    depth[0] = 0;
    work.push_back(0);
    while (!work.empty())
    {
      const SQInteger pc = work.back(), d = depth[size_t(pc)];
      work.pop_back();
      failed_at = pc;
      const SQInstruction &i = f->_instructions[pc];
      // The run's trap count must be back at zero when a frame returns.
      if (i.op == _OP_RETURN && d != 0) return false;
      bool ok = ForEachSuccessor(pc,
                                 [&](SQInteger to, SQInteger change, Edge edge)
                                 {
                                   if (!target(to) || d + change < 0) return false;
                                   // The generator step expects a generator, so it is reached only from where one
                                   // yielded, over the same register.
                                   const SQInstruction &t = f->_instructions[to];
                                   if (t.op == _OP_POSTFOREACH && (edge != EDGE_GENERATOR || t._arg0 != i._arg0))
                                     return false;
                                   if (depth[size_t(to)] < 0)
                                   {
                                     depth[size_t(to)] = d + change;
                                     work.push_back(to);
                                     return true;
                                   }
                                   return depth[size_t(to)] == d + change;
                                 });
      if (!ok) return false;
    }
    return true;
  }

  // Calls fn(r) for every register the instruction at pc may overwrite.
  template <typename Fn> void ForEachWrite(SQInteger pc, Fn fn) const
  {
    const SQInstruction &i = f->_instructions[pc];
    const SQInteger a0 = i._arg0, a1 = i._arg1, a2 = i._arg2, a3 = i._arg3;
    switch (i.op)
    {
    case _OP_DATA_NOP:
    case _OP_JMP:
    case _OP_JCMP:
    case _OP_JCMPI:
    case _OP_JCMPF:
    case _OP_JCMPK:
    case _OP_JZ:
    case _OP_RETURN:
    case _OP_POPTRAP:
    case _OP_THROW:
    case _OP_NEWSLOTA:
    case _OP_CLOSE:
    case _OP_PATCH_DOCOBJ:
    case _OP_CHECK_TYPE:
    case _OP_POSTFOREACH:
    case _OP_APPENDARRAY:
    case _OP_PUSHTRAP: // its slot is written on the way into the handler, whose state starts empty
      return;
    case _OP_TAILCALL:
    case _OP_CALL:
    case _OP_NULLCALL:
      // The callee's frame starts at the first argument.
      for (SQInteger r = a2; r < f->_stacksize; r++) fn(r);
      fn(a0);
      return;
    case _OP_DLOAD:
    case _OP_DMOVE:
      fn(a0);
      fn(a2);
      return;
    case _OP_PREPCALL:
    case _OP_PREPCALLK:
      fn(a0);
      fn(a3);
      return;
    case _OP_LOADNULLS:
      for (SQInteger r = a0; r < a0 + a1; r++) fn(r);
      return;
    case _OP_GETOUTER:
    case _OP_LOADCALLEE:
      fn(a0);
      if (a2) fn(a2);
      return;
    case _OP_INCL:
      fn(a1);
      return;
    case _OP_PINCL:
      fn(a0);
      fn(a1);
      return;
    case _OP_YIELD:
      // The slots from a2 up are not kept while the generator is suspended.
      for (SQInteger r = a2; r < f->_stacksize; r++) fn(r);
      fn(a1 & 0xFF);
      return;
    case _OP_PREFOREACH:
    case _OP_FOREACH:
      fn(a2);
      fn(a2 + 1);
      fn(a2 + 2);
      return;
    case _OP_SAVE_STATIC_MEMO:
      fn(f->_instructions[pc + 1 - (a2 * 256 + a3)]._arg0);
      return;
    default:
      fn(a0); // also where 0xFF means no result: register 255 is then taken as written
      return;
    }
  }

  // The target of an array append must hold an array that this frame made: a new array, or a copy of one, in
  // that register on every path to the append, with nothing written over it since.
  bool ArrayTargets()
  {
    const SQInteger n = f->_ninstructions;
    std::vector<int> bit(256, -1);
    int nbits = 0;
    for (SQInteger pc = 0; pc < n; pc++)
      if (starts[size_t(pc)] && f->_instructions[pc].op == _OP_APPENDARRAY && bit[f->_instructions[pc]._arg0] < 0)
        bit[f->_instructions[pc]._arg0] = nbits++;
    if (nbits == 0) return true;
    // Registers copied into tracked ones are tracked too.
    for (bool grew = true; grew;)
    {
      grew = false;
      for (SQInteger pc = 0; pc < n; pc++)
      {
        const SQInstruction &i = f->_instructions[pc];
        if (!starts[size_t(pc)] || (i.op != _OP_MOVE && i.op != _OP_DMOVE)) continue;
        const SQInteger pairs[2][2] = {{i._arg0, i._arg1}, {i._arg2, i._arg3}};
        for (int k = 0; k < (i.op == _OP_DMOVE ? 2 : 1); k++)
          if (bit[size_t(pairs[k][0])] >= 0 && bit[size_t(pairs[k][1])] < 0)
          {
            bit[size_t(pairs[k][1])] = nbits++;
            grew = true;
          }
      }
    }
    const size_t words = size_t(nbits + 63) / 64;
    std::vector<uint64_t> state(size_t(n) * words, ~uint64_t(0)), cur(words);
    std::vector<bool> seen(size_t(n), false), queued(size_t(n), false);
    std::vector<SQInteger> work;
    auto known = [&](const std::vector<uint64_t> &st, SQInteger r)
    { return bit[size_t(r)] >= 0 && (st[size_t(bit[size_t(r)]) / 64] >> (bit[size_t(r)] % 64) & 1); };
    auto set = [&](std::vector<uint64_t> &st, SQInteger r, bool on)
    {
      if (bit[size_t(r)] < 0) return;
      uint64_t m = uint64_t(1) << (bit[size_t(r)] % 64);
      uint64_t &w = st[size_t(bit[size_t(r)]) / 64];
      w = on ? (w | m) : (w & ~m);
    };
    std::fill(state.begin(), state.begin() + words, 0);
    seen[0] = queued[0] = true;
    work.push_back(0);
    while (!work.empty())
    {
      const SQInteger pc = work.back();
      work.pop_back();
      queued[size_t(pc)] = false;
      std::copy(state.begin() + pc * words, state.begin() + (pc + 1) * words, cur.begin());
      const SQInstruction &i = f->_instructions[pc];
      if (i.op == _OP_APPENDARRAY && !known(cur, i._arg0))
      {
        failed_at = pc;
        return false;
      }
      const bool copy0 = (i.op == _OP_MOVE || i.op == _OP_DMOVE) && known(cur, i._arg1);
      const bool copy2 = i.op == _OP_DMOVE && known(cur, i._arg3);
      ForEachWrite(pc, [&](SQInteger r) { set(cur, r, false); });
      if (i.op == _OP_NEWOBJ && i._arg3 == 1) set(cur, i._arg0, true);
      if (copy0) set(cur, i._arg0, true);
      if (copy2) set(cur, i._arg2, true);
      ForEachSuccessor(pc,
                       [&](SQInteger to, SQInteger, Edge edge)
                       {
                         const bool handler = edge == EDGE_HANDLER;
                         uint64_t *dst = &state[size_t(to) * words];
                         bool changed = !seen[size_t(to)];
                         for (size_t w = 0; w < words; w++)
                         {
                           uint64_t v = handler ? 0 : cur[w];
                           if ((dst[w] & v) != dst[w]) changed = true;
                           dst[w] &= v;
                         }
                         seen[size_t(to)] = true;
                         if (changed && !queued[size_t(to)])
                         {
                           queued[size_t(to)] = true;
                           work.push_back(to);
                         }
                         return true;
                       });
    }
    return true;
  }

  const SQFunctionProto *f;
  std::vector<bool> starts, heads;
};

// A nested prototype's outer descriptors and default positions read slots and outer values of the enclosing frame.
bool check_nested(const SQFunctionProto *parent, const SQFunctionProto *f)
{
  for (SQInt32 i = 0; i < f->_noutervalues; i++)
  {
    const SQOuterVar &o = f->_outervalues[i];
    if (sq_type(o._src) != OT_INTEGER) return false;
    SQInteger src = _integer(o._src);
    SQInteger bound = o._type == otLOCAL ? parent->_stacksize : parent->_noutervalues;
    if (src < 0 || src >= bound) return false;
  }
  for (SQInt32 i = 0; i < f->_ndefaultparams; i++)
    if (f->_defaultparams[i] < 0 || f->_defaultparams[i] >= parent->_stacksize) return false;
  return true;
}

bool read_count(SQVM *v, SQREADFUNC read, SQUserPointer up, SQInteger &n)
{
  if (!read_value(v, read, up, n)) return false;
  return (n >= 0 && n <= MAX_COUNT) || corrupt(v);
}

// A parameter type mask that accepts every type.
const SQUnsignedInteger32 ANY_TYPE_MASK = 0xFFFFFFFFu;

// The sizes a prototype's header declares, in the order of the stream.
struct ProtoCounts
{
  SQUnsignedInteger32 features = 0;
  SQInteger nliterals = 0, nparameters = 0, noutervalues = 0, nlocalvarinfos = 0, nlineinfos = 0;
  uint8_t compact = 0;
  SQInteger ndefaultparams = 0, ninstructions = 0, nfunctions = 0, nstaticmemos = 0;
};

// Reads the header's sizes into c; false (raised) on a short stream, a count out of range, a line form other than 0
// or 1, no parameter, more defaults than parameters, or a prototype bigger than MAX_PROTO_BYTES.
bool read_proto_counts(SQVM *v, SQUserPointer up, SQREADFUNC read, ProtoCounts &c)
{
  if (!read_value(v, read, up, c.features) || !read_count(v, read, up, c.nliterals) ||
      !read_count(v, read, up, c.nparameters) || !read_count(v, read, up, c.noutervalues) ||
      !read_count(v, read, up, c.nlocalvarinfos) || !read_count(v, read, up, c.nlineinfos) ||
      !read_value(v, read, up, c.compact) || !read_count(v, read, up, c.ndefaultparams) ||
      !read_count(v, read, up, c.ninstructions) || !read_count(v, read, up, c.nfunctions) ||
      !read_count(v, read, up, c.nstaticmemos))
    return false;
  // A call binds this to parameter 0 and takes the extra arguments' mask from the last parameter.
  if (c.compact > 1 || c.nparameters < 1 || c.ndefaultparams > c.nparameters) return corrupt(v);
  if (SQFunctionProto::BlockSize(c.ninstructions, c.nliterals, c.nparameters, c.nfunctions, c.noutervalues,
                                 c.nlineinfos, c.compact != 0, c.nlocalvarinfos, c.ndefaultparams,
                                 c.nstaticmemos) > MAX_PROTO_BYTES)
    return corrupt(v);
  return true;
}

// Reads f's literals and parameter names, each part after its tag; false (raised) on a short or bad stream.
bool read_literals_and_parameters(SQVM *v, SQUserPointer up, SQREADFUNC read, SQFunctionProto *f, const ProtoCounts &c)
{
  if (!CheckTag(v, read, up, TAG_PART)) return false;
  for (SQInteger i = 0; i < c.nliterals; i++)
    if (!ReadObject(v, up, read, f->_literals[i])) return false;
  if (!CheckTag(v, read, up, TAG_PART)) return false;
  for (SQInteger i = 0; i < c.nparameters; i++)
    if (!ReadName(v, up, read, f->_parameters[i])) return false;
  return true;
}

// Reads f's outer value descriptors after their tag; false (raised) on a short stream or a type other than local
// or outer.
bool read_outer_values(SQVM *v, SQUserPointer up, SQREADFUNC read, SQFunctionProto *f, SQInteger n)
{
  if (!CheckTag(v, read, up, TAG_PART)) return false;
  for (SQInteger i = 0; i < n; i++)
  {
    uint64_t type_group = 0, flag_group = 0;
    SQObjectPtr src, oname;
    if (!read_value(v, read, up, type_group) || !ReadObject(v, up, read, src) || !ReadName(v, up, read, oname) ||
        !read_value(v, read, up, flag_group))
      return false;
    SQUnsignedInteger32 type = SQUnsignedInteger32(type_group);
    if (type != otLOCAL && type != otOUTER) return corrupt(v);
    f->_outervalues[i] = SQOuterVar(oname, src, SQOuterType(type), char(flag_group & 0xFF));
  }
  return true;
}

// Reads f's local variable records after their tag; false (raised) on a short stream or a record whose check word
// does not repeat its end and position.
bool read_local_var_infos(SQVM *v, SQUserPointer up, SQREADFUNC read, SQFunctionProto *f, SQInteger n)
{
  if (!CheckTag(v, read, up, TAG_PART)) return false;
  for (SQInteger i = 0; i < n; i++)
  {
    SQLocalVarInfo &lvi = f->_localvarinfos[i];
    uint64_t g1 = 0, g2 = 0, g3 = 0;
    if (!ReadName(v, up, read, lvi._name) || !read_value(v, read, up, g1) || !read_value(v, read, up, g2) ||
        !read_value(v, read, up, g3))
      return false;
    lvi._pos = SQUnsignedInteger32(g1);
    lvi._flag = char((g1 >> 32) & 0xFF);
    lvi._start_op = SQUnsignedInteger32(g2);
    lvi._end_op = SQUnsignedInteger32(g2 >> 32);
    if (SQUnsignedInteger32(g3) != lvi._end_op || SQUnsignedInteger32(g3 >> 32) != lvi._pos) return corrupt(v);
  }
  return true;
}

// Reads f's line table, default positions with their masks, and instructions, each part after its tag; false
// (raised) on a short stream or a line table whose form differs from the header's.
bool read_tables(SQVM *v, SQUserPointer up, SQREADFUNC read, SQFunctionProto *f, const ProtoCounts &c)
{
  if (!CheckTag(v, read, up, TAG_PART)) return false;
  if (!SafeRead(v, read, up, f->_lineinfos, SQInteger(line_table_bytes(c.nlineinfos, c.compact != 0)))) return false;
  // The header's form bit sizes the block when it is freed, so it must agree with the form read above.
  if (f->_lineinfos->_is_compressed != c.compact)
  {
    f->_lineinfos->_is_compressed = c.compact;
    return corrupt(v);
  }

  if (!CheckTag(v, read, up, TAG_PART)) return false;
  if (!SafeRead(v, read, up, f->_defaultparams, c.ndefaultparams * SQInteger(sizeof(SQInt32))) ||
      !SafeRead(v, read, up, f->_param_type_masks, c.ndefaultparams * SQInteger(sizeof(SQUnsignedInteger32))))
    return false;
  if (!CheckTag(v, read, up, TAG_PART)) return false;
  return SafeRead(v, read, up, f->_instructions, c.ninstructions * SQInteger(sizeof(SQInstruction)));
}

// Reads f's frame: stack size, the generator, pure and nodiscard marks and the variable-arguments mark; false
// (raised) on a short stream.
bool read_frame(SQVM *v, SQUserPointer up, SQREADFUNC read, SQFunctionProto *f)
{
  uint8_t generator = 0, pure = 0, nodiscard = 0;
  if (!read_value(v, read, up, f->_stacksize) || !read_value(v, read, up, generator) ||
      !read_value(v, read, up, pure) || !read_value(v, read, up, nodiscard) || !read_value(v, read, up, f->_varparams))
    return false;
  f->_bgenerator = generator;
  f->_purefunction = pure;
  f->_nodiscard = nodiscard;
  return true;
}

// Whether the loaded f fits its frame: a stack of nparameters to MAX_STACK slots, a 0/1 variable-arguments mark,
// locals and nested prototypes within it, and instructions that pass InstructionCheck; false (raised) otherwise,
// naming the function (called name) for a bad instruction.
bool check_proto(SQVM *v, SQFunctionProto *f, const SQObjectPtr &name, const ProtoCounts &c)
{
  if (f->_stacksize < c.nparameters || f->_stacksize > MAX_STACK || (f->_varparams != 0 && f->_varparams != 1))
    return corrupt(v);
  for (SQInteger i = 0; i < c.nlocalvarinfos; i++)
    if (SQInteger(f->_localvarinfos[i]._pos) >= f->_stacksize) return corrupt(v);
  for (SQInteger i = 0; i < c.nfunctions; i++)
    if (!check_nested(f, _funcproto(f->_functions[i]))) return corrupt(v);
  InstructionCheck check(f);
  if (!check.Run())
  {
    v->Raise_Error("invalid instruction %d in function '%s' of a closure stream", int(check.failed_at),
                   sq_type(name) == OT_STRING ? _stringval(name) : "unknown");
    return false;
  }
  return true;
}

// Empties f's member hint words and turns its memo heads into plain steps.
void reset_hints_and_memos(SQFunctionProto *f, SQInteger ninstructions)
{
  // Member positions cached in hint words belong to the VM that wrote them, and memo values do not travel: hints
  // start empty and memo heads compute their expression again, or a stale hint would index past an instance's
  // fields and a memo load would give null.
  for (SQInteger pc = 0; pc < ninstructions; pc++)
  {
    SQInstruction &ins = f->_instructions[pc];
    if (ins.op == _OP_LOAD_STATIC_MEMO) ins.op = _OP_DATA_NOP;
    if (ins.op == _OP_GET_LITERAL || ins.op == _OP_SET_LITERAL) f->_instructions[++pc] = SQInstruction();
  }
}

// Reads one prototype (and its nested ones, depth levels down) into out; false (raised) on any bad or short part.
bool load_proto(SQVM *v, SQUserPointer up, SQREADFUNC read, SQObjectPtr &out, int depth)
{
  if (depth > MAX_NESTING) return corrupt(v);
  SQObjectPtr sourcename, name;
  if (!CheckTag(v, read, up, TAG_PART) || !ReadName(v, up, read, sourcename) || !ReadName(v, up, read, name) ||
      !CheckTag(v, read, up, TAG_PART))
    return false;

  ProtoCounts c;
  if (!read_proto_counts(v, up, read, c)) return false;
  SQFunctionProto *f = SQFunctionProto::Create(v->_sharedstate, c.features, c.ninstructions, c.nliterals, c.nparameters,
                                               c.nfunctions, c.noutervalues, c.nlineinfos, c.compact != 0,
                                               c.nlocalvarinfos, c.ndefaultparams, c.nstaticmemos);
  SQObjectPtr holder(f);
  f->_sourcename = sourcename;
  f->_name = name;
  // The stream carries only the first masks; the rest accept any type.
  for (SQInteger i = 0; i < c.nparameters; i++) f->_param_type_masks[i] = ANY_TYPE_MASK;

  if (!read_literals_and_parameters(v, up, read, f, c) || !read_outer_values(v, up, read, f, c.noutervalues) ||
      !read_local_var_infos(v, up, read, f, c.nlocalvarinfos) || !read_tables(v, up, read, f, c))
    return false;

  if (!CheckTag(v, read, up, TAG_PART)) return false;
  for (SQInteger i = 0; i < c.nfunctions; i++)
    if (!load_proto(v, up, read, f->_functions[i], depth + 1)) return false;

  if (!read_frame(v, up, read, f) || !check_proto(v, f, name, c)) return false;
  reset_hints_and_memos(f, c.ninstructions);
  out = holder;
  return true;
}
} // namespace

bool SQFunctionProto::Save(SQVM *v, SQUserPointer up, SQWRITEFUNC write)
{
  if (!write_value(v, write, up, TAG_PART) || !WriteObject(v, up, write, _sourcename) ||
      !WriteObject(v, up, write, _name) || !write_value(v, write, up, TAG_PART))
    return false;
  const uint8_t compact = _lineinfos->_is_compressed ? 1 : 0;
  if (!write_value(v, write, up, _langfeatures) || !write_value(v, write, up, SQInteger(_nliterals)) ||
      !write_value(v, write, up, SQInteger(_nparameters)) || !write_value(v, write, up, SQInteger(_noutervalues)) ||
      !write_value(v, write, up, SQInteger(_nlocalvarinfos)) || !write_value(v, write, up, SQInteger(_nlineinfos)) ||
      !write_value(v, write, up, compact) || !write_value(v, write, up, SQInteger(_ndefaultparams)) ||
      !write_value(v, write, up, SQInteger(_ninstructions)) || !write_value(v, write, up, SQInteger(_nfunctions)) ||
      !write_value(v, write, up, SQInteger(_nstaticmemos)) || !write_value(v, write, up, TAG_PART))
    return false;
  for (SQInt32 i = 0; i < _nliterals; i++)
    if (!WriteObject(v, up, write, _literals[i])) return false;
  if (!write_value(v, write, up, TAG_PART)) return false;
  for (SQInt32 i = 0; i < _nparameters; i++)
    if (!WriteObject(v, up, write, _parameters[i])) return false;
  if (!write_value(v, write, up, TAG_PART)) return false;
  for (SQInt32 i = 0; i < _noutervalues; i++)
  {
    const SQOuterVar &o = _outervalues[i];
    uint8_t group[8] = {};
    SQUnsignedInteger32 type = o._type;
    memcpy(group, &type, 4);
    group[4] = uint8_t(o._flag);
    if (!SafeWrite(v, write, up, group, 8) || !WriteObject(v, up, write, o._src) ||
        !WriteObject(v, up, write, o._name) || !write_value(v, write, up, SQInteger(o._flag)))
      return false;
  }
  if (!write_value(v, write, up, TAG_PART)) return false;
  for (SQInt32 i = 0; i < _nlocalvarinfos; i++)
  {
    const SQLocalVarInfo &l = _localvarinfos[i];
    uint8_t g1[8] = {};
    memcpy(g1, &l._pos, 4);
    g1[4] = uint8_t(l._flag);
    SQUnsignedInteger32 g2[2] = {l._start_op, l._end_op}, g3[2] = {l._end_op, l._pos};
    if (!WriteObject(v, up, write, l._name) || !SafeWrite(v, write, up, g1, 8) || !SafeWrite(v, write, up, g2, 8) ||
        !SafeWrite(v, write, up, g3, 8))
      return false;
  }
  if (!write_value(v, write, up, TAG_PART)) return false;
  // The entries as they are, then zero padding up to the table's rounded size.
  const size_t table = line_table_bytes(_nlineinfos, compact != 0);
  const size_t used = sizeof(SQLineInfosHeader) + size_t(_nlineinfos) * (compact ? 2 : 8);
  const uint8_t zeros[8] = {};
  if (!SafeWrite(v, write, up, _lineinfos, SQInteger(used)) ||
      !SafeWrite(v, write, up, zeros, SQInteger(table - used)) || !write_value(v, write, up, TAG_PART))
    return false;
  if (!SafeWrite(v, write, up, _defaultparams, SQInteger(_ndefaultparams) * SQInteger(sizeof(SQInt32))) ||
      !SafeWrite(v, write, up, _param_type_masks,
                 SQInteger(_ndefaultparams) * SQInteger(sizeof(SQUnsignedInteger32))) ||
      !write_value(v, write, up, TAG_PART))
    return false;
  if (!SafeWrite(v, write, up, _instructions, SQInteger(_ninstructions) * SQInteger(sizeof(SQInstruction))) ||
      !write_value(v, write, up, TAG_PART))
    return false;
  for (SQInt32 i = 0; i < _nfunctions; i++)
    if (!_funcproto(_functions[i])->Save(v, up, write)) return false;
  return write_value(v, write, up, _stacksize) && write_value(v, write, up, _bgenerator) &&
         write_value(v, write, up, _purefunction) && write_value(v, write, up, _nodiscard) &&
         write_value(v, write, up, _varparams);
}

bool SQFunctionProto::Load(SQVM *v, SQUserPointer up, SQREADFUNC read, SQObjectPtr &out)
{
  return load_proto(v, up, read, out, 0);
}

bool SQClosure::Save(SQVM *v, SQUserPointer up, SQWRITEFUNC write)
{
  return write_value(v, write, up, TAG_HEAD) && write_value(v, write, up, SQUnsignedInteger32(sizeof(SQChar))) &&
         write_value(v, write, up, SQUnsignedInteger32(sizeof(SQInteger))) &&
         write_value(v, write, up, SQUnsignedInteger32(sizeof(SQFloat))) && _function->Save(v, up, write) &&
         write_value(v, write, up, TAG_TAIL);
}

bool SQClosure::Load(SQVM *v, SQUserPointer up, SQREADFUNC read, SQObjectPtr &out)
{
  SQUnsignedInteger32 head = 0, char_size = 0, int_size = 0, float_size = 0;
  if (!read_value(v, read, up, head) || !read_value(v, read, up, char_size) || !read_value(v, read, up, int_size) ||
      !read_value(v, read, up, float_size))
    return false;
  if (head != TAG_HEAD || char_size != sizeof(SQChar) || int_size != sizeof(SQInteger) || float_size != sizeof(SQFloat))
    return corrupt(v);
  SQObjectPtr proto;
  if (!SQFunctionProto::Load(v, up, read, proto)) return false;
  if (!CheckTag(v, read, up, TAG_TAIL)) return false;
  // A loaded closure has no outer values to give, so the stream's top function must not ask for any.
  if (_funcproto(proto)->_noutervalues != 0) return corrupt(v);
  out = SQObjectPtr(SQClosure::Create(v->_sharedstate, _funcproto(proto)));
  return true;
}

SQRESULT sq_writeclosure(HSQUIRRELVM v, SQWRITEFUNC write, SQUserPointer up)
{
  SQObject top;
  top._type = OT_NULL;
  top._flags = 0;
  top._unVal.raw = 0;
  if (v->_top - v->_stackbase >= 1) top = v->GetUp(-1);
  if (sq_type(top) != OT_CLOSURE)
  {
    SQObjectPtr printed(v->PrintObjVal(top));
    v->Raise_Error("wrong argument type, expected '%s' got '%.50s'", IdType2Name(OT_CLOSURE), _stringval(printed));
    return SQ_ERROR;
  }
  SQClosure *c = _closure(top);
  if (c->_function->_noutervalues)
  {
    v->Raise_Error("a closure with free variables bound cannot be serialized");
    return SQ_ERROR;
  }
  const uint16_t magic = STREAM_MAGIC;
  if (write(up, const_cast<uint16_t *>(&magic), 2) != 2)
  {
    v->Raise_Error("io error");
    return SQ_ERROR;
  }
  return c->Save(v, up, write) ? SQ_OK : SQ_ERROR;
}

SQRESULT sq_readclosure(HSQUIRRELVM v, SQREADFUNC read, SQUserPointer up)
{
  uint16_t magic = 0;
  if (read(up, &magic, 2) != 2)
  {
    v->Raise_Error("io error");
    return SQ_ERROR;
  }
  if (magic != STREAM_MAGIC)
  {
    v->Raise_Error("invalid stream");
    return SQ_ERROR;
  }
  SQObjectPtr closure;
  if (!SQClosure::Load(v, up, read, closure)) return SQ_ERROR;
  if (!v->ReserveForPush()) return SQ_ERROR;
  v->Push(std::move(closure));
  return SQ_OK;
}
