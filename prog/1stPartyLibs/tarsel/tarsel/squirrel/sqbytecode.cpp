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
    return Flow();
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
    case _OP_CMP:
    case _OP_INSTANCEOF:
      return reg(a0) && reg(a1) && reg(a2);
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
      return reg(a0) && jump(pc, a1) && reg(a2);
    case _OP_JCMPI:
    case _OP_JCMPF:
      return jump(pc, SQInteger(int8_t(i._arg0))) && reg(a2);
    case _OP_JCMPK:
      return lit(a0) && jump(pc, a1) && reg(a2);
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
      return reg(a0) && a3 <= 1;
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
      return (a1 == 0xFF || reg(a1)) && reg(a2);
    case _OP_PREFOREACH:
      return reg(a0) && jump(pc, a1) && regs(a2, 3) && target(pc + 2);
    case _OP_FOREACH:
      return reg(a0) && jump(pc, a1) && regs(a2, 3);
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

  // Follows every path from the first instruction: none may run past the end, and each instruction is reached
  // with one count of open exception traps, never below what a trap pop removes.
  bool Flow()
  {
    const SQInteger n = f->_ninstructions;
    std::vector<SQInteger> depth(size_t(n), -1), work;
    auto reach = [&](SQInteger from, SQInteger to, SQInteger d)
    {
      if (!target(to))
      {
        failed_at = from;
        return false;
      }
      if (depth[size_t(to)] < 0)
      {
        depth[size_t(to)] = d;
        work.push_back(to);
        return true;
      }
      failed_at = to;
      return depth[size_t(to)] == d;
    };
    depth[0] = 0;
    work.push_back(0);
    while (!work.empty())
    {
      const SQInteger pc = work.back(), d = depth[size_t(pc)];
      work.pop_back();
      const SQInstruction &i = f->_instructions[pc];
      const SQInteger next = pc + ((i.op == _OP_GET_LITERAL || i.op == _OP_SET_LITERAL) ? 2 : 1);
      const SQInteger jump_to = pc + 1 + i._arg1;
      bool ok = true;
      switch (i.op)
      {
      case _OP_RETURN:
      case _OP_THROW:
        break;
      case _OP_JMP:
        ok = reach(pc, jump_to, d);
        break;
      case _OP_PUSHTRAP:
        ok = reach(pc, next, d + 1) && reach(pc, jump_to, d);
        break;
      case _OP_POPTRAP:
        failed_at = pc;
        ok = i._arg0 <= d && reach(pc, next, d - i._arg0);
        break;
      case _OP_JZ:
      case _OP_JCMP:
      case _OP_JCMPK:
      case _OP_AND:
      case _OP_OR:
      case _OP_NULLCOALESCE:
      case _OP_FOREACH:
      case _OP_POSTFOREACH:
        ok = reach(pc, next, d) && reach(pc, jump_to, d);
        break;
      case _OP_JCMPI:
      case _OP_JCMPF:
        ok = reach(pc, next, d) && reach(pc, pc + 1 + int8_t(i._arg0), d);
        break;
      case _OP_PREFOREACH:
        ok = reach(pc, next, d) && reach(pc, pc + 2, d) && reach(pc, jump_to, d);
        break;
      case _OP_DATA_NOP:
      case _OP_LOAD_STATIC_MEMO:
        // A memo head alternates between running its expression and loading the memo past it.
        ok = reach(pc, next, d) && (!heads[size_t(pc)] || reach(pc, pc + 1 + i._arg2 * 256 + i._arg3, d));
        break;
      default:
        ok = reach(pc, next, d);
        break;
      }
      if (!ok) return false;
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

bool load_proto(SQVM *v, SQUserPointer up, SQREADFUNC read, SQObjectPtr &out, int depth)
{
  if (depth > MAX_NESTING) return corrupt(v);
  SQObjectPtr sourcename, name;
  if (!CheckTag(v, read, up, TAG_PART) || !ReadName(v, up, read, sourcename) || !ReadName(v, up, read, name) ||
      !CheckTag(v, read, up, TAG_PART))
    return false;

  SQUnsignedInteger32 features = 0;
  SQInteger nliterals, nparameters, noutervalues, nlocalvarinfos, nlineinfos, ndefaultparams, ninstructions, nfunctions,
      nstaticmemos;
  uint8_t compact = 0;
  if (!read_value(v, read, up, features) || !read_count(v, read, up, nliterals) ||
      !read_count(v, read, up, nparameters) || !read_count(v, read, up, noutervalues) ||
      !read_count(v, read, up, nlocalvarinfos) || !read_count(v, read, up, nlineinfos) ||
      !read_value(v, read, up, compact) || !read_count(v, read, up, ndefaultparams) ||
      !read_count(v, read, up, ninstructions) || !read_count(v, read, up, nfunctions) ||
      !read_count(v, read, up, nstaticmemos))
    return false;
  if (compact > 1 || ndefaultparams > nparameters) return corrupt(v);
  if (SQFunctionProto::BlockSize(ninstructions, nliterals, nparameters, nfunctions, noutervalues, nlineinfos,
                                 compact != 0, nlocalvarinfos, ndefaultparams, nstaticmemos) > MAX_PROTO_BYTES)
    return corrupt(v);

  SQFunctionProto *f =
      SQFunctionProto::Create(v->_sharedstate, features, ninstructions, nliterals, nparameters, nfunctions,
                              noutervalues, nlineinfos, compact != 0, nlocalvarinfos, ndefaultparams, nstaticmemos);
  SQObjectPtr holder(f);
  f->_sourcename = sourcename;
  f->_name = name;
  // The stream carries only the first masks; the rest accept any type.
  for (SQInteger i = 0; i < nparameters; i++) f->_param_type_masks[i] = 0xFFFFFFFFu;

  if (!CheckTag(v, read, up, TAG_PART)) return false;
  for (SQInteger i = 0; i < nliterals; i++)
    if (!ReadObject(v, up, read, f->_literals[i])) return false;
  if (!CheckTag(v, read, up, TAG_PART)) return false;
  for (SQInteger i = 0; i < nparameters; i++)
    if (!ReadName(v, up, read, f->_parameters[i])) return false;

  if (!CheckTag(v, read, up, TAG_PART)) return false;
  for (SQInteger i = 0; i < noutervalues; i++)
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

  if (!CheckTag(v, read, up, TAG_PART)) return false;
  for (SQInteger i = 0; i < nlocalvarinfos; i++)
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

  if (!CheckTag(v, read, up, TAG_PART)) return false;
  if (!SafeRead(v, read, up, f->_lineinfos, SQInteger(line_table_bytes(nlineinfos, compact != 0)))) return false;
  // The header's form bit sizes the block when it is freed, so it must agree with the form read above.
  if (f->_lineinfos->_is_compressed != compact)
  {
    f->_lineinfos->_is_compressed = compact;
    return corrupt(v);
  }

  if (!CheckTag(v, read, up, TAG_PART)) return false;
  if (!SafeRead(v, read, up, f->_defaultparams, ndefaultparams * SQInteger(sizeof(SQInt32))) ||
      !SafeRead(v, read, up, f->_param_type_masks, ndefaultparams * SQInteger(sizeof(SQUnsignedInteger32))))
    return false;
  if (!CheckTag(v, read, up, TAG_PART)) return false;
  if (!SafeRead(v, read, up, f->_instructions, ninstructions * SQInteger(sizeof(SQInstruction)))) return false;

  if (!CheckTag(v, read, up, TAG_PART)) return false;
  for (SQInteger i = 0; i < nfunctions; i++)
    if (!load_proto(v, up, read, f->_functions[i], depth + 1)) return false;

  uint8_t generator = 0, pure = 0, nodiscard = 0;
  if (!read_value(v, read, up, f->_stacksize) || !read_value(v, read, up, generator) ||
      !read_value(v, read, up, pure) || !read_value(v, read, up, nodiscard) || !read_value(v, read, up, f->_varparams))
    return false;
  f->_bgenerator = generator;
  f->_purefunction = pure;
  f->_nodiscard = nodiscard;

  if (f->_stacksize < nparameters || f->_stacksize > MAX_STACK || (f->_varparams != 0 && f->_varparams != 1))
    return corrupt(v);
  for (SQInteger i = 0; i < nlocalvarinfos; i++)
    if (SQInteger(f->_localvarinfos[i]._pos) >= f->_stacksize) return corrupt(v);
  for (SQInteger i = 0; i < nfunctions; i++)
    if (!check_nested(f, _funcproto(f->_functions[i]))) return corrupt(v);
  InstructionCheck check(f);
  if (!check.Run())
  {
    v->Raise_Error("invalid instruction %d in function '%s' of a closure stream", int(check.failed_at),
                   sq_type(name) == OT_STRING ? _stringval(name) : "unknown");
    return false;
  }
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
