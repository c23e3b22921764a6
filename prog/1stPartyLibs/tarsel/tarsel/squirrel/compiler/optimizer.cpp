// The bytecode optimizer: folds constant windows, compares with constants, removes empty jumps, threads jumps.
#include "optimizer.h"

#include <sqtable.h>
#include <squtils.h>

#include <cstring>

namespace SQCompilation
{

namespace
{
bool fitsInt32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }
bool fitsByte(int64_t v) { return v >= -128 && v <= 127; }
bool isLoadNum(uint8_t op) { return op == _OP_LOADINT || op == _OP_LOADFLOAT; }

float floatOf(const SQInstruction &i)
{
  if (i.op == _OP_LOADINT) return float(i._arg1);
  float f;
  memcpy(&f, &i._arg1, sizeof f);
  return f;
}

SQInt32 floatBits(float f)
{
  SQInt32 b;
  memcpy(&b, &f, sizeof b);
  return b;
}

SQInstruction loadFloat(float f, int target) { return SQInstruction(_OP_LOADFLOAT, target, floatBits(f)); }

// The value a number load puts in its register.
SQObjectPtr loadedValue(const SQInstruction &i)
{
  if (i.op == _OP_LOADINT) return SQObjectPtr(SQInteger(i._arg1));
  return SQObjectPtr(floatOf(i));
}
} // namespace

SQOptimizer::SQOptimizer(SQFuncState &fs) : jumps(fs._sharedstate->_allocctx), _fs(fs) {}

void SQOptimizer::optimize()
{
  for (int cycle = 0; cycle < 2; cycle++)
  {
    collectJumps();
    _changed = false;
    optimizeConstFolding();
    optimizeEmptyJumps();
    if (!_changed) break;
    repairJumps();
  }
  optimizeJumpFolding();
}

void SQOptimizer::collectJumps()
{
  jumps.resize(0);
  int n = int(_fs._instructions.size());
  for (int p = 0; p < n; p++)
  {
    const SQInstruction &ins = _fs._instructions[uint32_t(p)];
    Jump j = {p, p, 0, 0, false, JumpArg::JUMP_ARG1};
    switch (ins.op)
    {
    case _OP_JMP:
    case _OP_JCMP:
    case _OP_JCMPK:
    case _OP_JZ:
    case _OP_AND:
    case _OP_OR:
    case _OP_PREFOREACH:
    case _OP_POSTFOREACH:
    case _OP_FOREACH:
    case _OP_PUSHTRAP:
      j.jumpTo = p + ins._arg1 + 1;
      break;
    case _OP_NULLCOALESCE:
      j.jumpTo = p + ins._arg1;
      break;
    case _OP_JCMPI:
    case _OP_JCMPF:
      j.jumpTo = p + int8_t(ins._arg0) + 1;
      j.jumpArg = JumpArg::JUMP_ARG0;
      break;
    case _OP_DATA_NOP:
    {
      int d = ins._arg2 * 256 + ins._arg3;
      if ((ins._arg0 | ins._arg1 | ins._arg2 | ins._arg3) == 0 || d == 0 || p + d >= n) continue;
      const SQInstruction &save = _fs._instructions[uint32_t(p + d)];
      if (save.op != _OP_SAVE_STATIC_MEMO || p + d + 1 - (save._arg2 * 256 + save._arg3) != p) continue;
      j.jumpTo = p + d + 1;
      j.jumpArg = JumpArg::JUMP_MEMO_FORWARD;
      break;
    }
    case _OP_SAVE_STATIC_MEMO:
      j.jumpTo = p + 1 - (ins._arg2 * 256 + ins._arg3);
      j.jumpArg = JumpArg::JUMP_MEMO_BACKWARD;
      break;
    default:
      continue;
    }
    j.modifiedJumpTo = j.jumpTo;
    jumps.push_back(j);
  }
}

void SQOptimizer::repairJumps()
{
  for (Jump &j : jumps)
  {
    if (!j.modified) continue;
    int delta = (j.modifiedJumpTo - j.jumpTo) - (j.modifiedInstructionIndex - j.instructionIndex);
    SQInstruction &ins = _fs._instructions[uint32_t(j.modifiedInstructionIndex)];
    switch (j.jumpArg)
    {
    case JumpArg::JUMP_ARG1:
      ins._arg1 += delta;
      break;
    case JumpArg::JUMP_ARG0:
    {
      int n = int8_t(ins._arg0) + delta;
      if (fitsByte(n))
      {
        ins._arg0 = uint8_t(int8_t(n));
        break;
      }
      SQObjectPtr imm = ins.op == _OP_JCMPI ? SQObjectPtr(SQInteger(ins._arg1)) : loadedValue(ins);
      SQInteger lit = _fs.GetConstant(imm, 255);
      // The folds make a comparison with an immediate only while a small literal index can be had.
      SQ_ASSERT(lit >= 0);
      ins.op = _OP_JCMPK;
      ins._arg0 = uint8_t(lit);
      ins._arg1 = n;
      j.jumpArg = JumpArg::JUMP_ARG1;
      break;
    }
    case JumpArg::JUMP_MEMO_FORWARD:
    case JumpArg::JUMP_MEMO_BACKWARD:
    {
      int jmp = ins._arg2 * 256 + ins._arg3 + (j.jumpArg == JumpArg::JUMP_MEMO_FORWARD ? delta : -delta);
      SQ_ASSERT(jmp > 0 && jmp < 0xFFFF);
      ins._arg2 = uint8_t(jmp >> 8);
      ins._arg3 = uint8_t(jmp & 0xFF);
      break;
    }
    }
  }
}

void SQOptimizer::cutRange(int start, int old_count, int new_count)
{
  SQ_ASSERT(new_count < old_count);
  int f = start + new_count, d = old_count - new_count;
  for (Jump &j : jumps)
  {
    if (j.modifiedJumpTo > f)
    {
      j.modifiedJumpTo -= d;
      j.modified = true;
    }
    if (j.modifiedInstructionIndex >= f)
    {
      j.modifiedInstructionIndex -= d;
      j.modified = true;
    }
  }

  sqvector<SQInstruction> &code = _fs._instructions;
  uint32_t n = code.size();
  memmove(&code[uint32_t(f)], &code[uint32_t(f + d)], sizeof(SQInstruction) * (n - uint32_t(f + d)));
  code.resize(n - uint32_t(d));

  for (SQLocalVarInfo &l : _fs._localvarinfos)
  {
    if (l._start_op > SQUnsignedInteger32(f))
    {
      bool endBelowStart = l._end_op < l._start_op;
      l._start_op -= SQUnsignedInteger32(d);
      if (endBelowStart) l._end_op = l._start_op - 1 > SQUnsignedInteger32(f) ? 0 : l._start_op - 1;
    }
    if (l._end_op != 0xFFFFFFFFu && l._end_op >= SQUnsignedInteger32(f))
    {
      int64_t e = int64_t(l._end_op) - d;
      if (e < f - 1) e = f - 1;
      l._end_op = SQUnsignedInteger32(e < 0 ? 0 : e);
    }
  }
  for (SQLineInfo &li : _fs._lineinfos)
    if (li._op > uint32_t(f)) li._op -= uint32_t(d);
  _changed = true;
}

bool SQOptimizer::isUnsafeJumpRange(int start, int count) const
{
  for (const Jump &j : jumps)
    if (j.modifiedJumpTo > start && j.modifiedJumpTo < start + count) return true;
  return false;
}

bool SQOptimizer::isLocalVarInstructions(int start, int count) const
{
  for (const SQLocalVarInfo &l : _fs._localvarinfos)
    if (int64_t(l._start_op) > start && int64_t(l._start_op) < start + count) return true;
  return false;
}

bool SQOptimizer::isUnsafeRange(int start, int count) const
{
  return isUnsafeJumpRange(start, count) || isLocalVarInstructions(start, count);
}

bool SQOptimizer::targetIn(int from, int to) const
{
  for (const Jump &j : jumps)
    if (j.modifiedJumpTo >= from && j.modifiedJumpTo <= to) return true;
  return false;
}

bool SQOptimizer::localStartsAt(int pos) const
{
  for (const SQLocalVarInfo &l : _fs._localvarinfos)
    if (int64_t(l._start_op) == pos) return true;
  return false;
}

bool SQOptimizer::writesLiveLocal(int pos) const
{
  SQUnsignedInteger32 reg = _fs._instructions[uint32_t(pos)]._arg0, p = SQUnsignedInteger32(pos);
  for (const SQLocalVarInfo &l : _fs._localvarinfos)
    if (l._pos == reg && l._start_op <= p && (l._end_op >= p || l._end_op == 0xFFFFFFFFu)) return true;
  // Locals still open here (the parameters) live to the end of the function.
  for (const SQLocalVarInfo &l : _fs._vlocals)
    if (l._pos == reg && sq_type(l._name) != OT_NULL && l._start_op <= p) return true;
  return false;
}

bool SQOptimizer::hasSmallLiteral(const SQObject &value) const
{
  SQObjectPtr idx;
  if (_table(_fs._literals)->Get(value, idx)) return _integer(idx) <= 255;
  return _fs._nliterals < 255;
}

void SQOptimizer::loadInt(SQInstruction &dst, int64_t v, int target)
{
  if (fitsInt32(v)) dst = SQInstruction(_OP_LOADINT, target, v);
  else dst = SQInstruction(_OP_LOAD, target, _fs.GetNumericConstant(SQInteger(v)));
}

void SQOptimizer::optimizeConstFolding()
{
  if (_fs._instructions.size() < 3) return;
  int i = 0;
  while (i + 2 < int(_fs._instructions.size()))
  {
    int r = foldThree(i);
    if (r > 0) continue;
    if (r == 0 && foldTwo(i)) continue;
    i++;
  }
}

// 1 folded, 0 the window is no three-instruction candidate, -1 a candidate that cannot be folded.
int SQOptimizer::foldThree(int i)
{
  sqvector<SQInstruction> &code = _fs._instructions;
  if (i + 3 >= int(code.size())) return 0;
  SQInstruction a = code[uint32_t(i)], b = code[uint32_t(i + 1)], c = code[uint32_t(i + 2)];
  switch (c.op)
  {
  case _OP_ADD:
  case _OP_SUB:
  case _OP_MUL:
  case _OP_DIV:
  case _OP_MOD:
  case _OP_BITW:
    break;
  default:
    return 0;
  }
  if (!isLoadNum(a.op) || !isLoadNum(b.op)) return 0;

  const SQInstruction *l, *r;
  if (b._arg0 == c._arg2 && a._arg0 == c._arg1)
  {
    l = &b;
    r = &a;
  }
  else if (b._arg0 == c._arg1 && a._arg0 == c._arg2)
  {
    l = &a;
    r = &b;
  }
  else return -1;
  if (a._arg0 == b._arg0 || targetIn(i + 1, i + 2)) return -1;
  // A load into a local that lives on must stay.
  if (writesLiveLocal(i) || writesLiveLocal(i + 1)) return -1;

  SQInstruction res;
  bool folded = a.op == _OP_LOADINT && b.op == _OP_LOADINT ? foldIntegers(c, l->_arg1, r->_arg1, res)
                                                           : foldFloats(c, floatOf(*l), floatOf(*r), res);
  if (!folded) return -1;
  return placeFolded(i, res) ? 1 : -1;
}

// The integer operation c over the loaded values lv and rv as a load into c's target in res; false when the result
// is not folded (division by 0 or -1, a bitwise operation other than &, |, ^ and <<).
bool SQOptimizer::foldIntegers(const SQInstruction &c, int64_t lv, int64_t rv, SQInstruction &res)
{
  int target = c._arg0;
  switch (c.op)
  {
  case _OP_ADD:
    loadInt(res, lv + rv, target);
    break;
  case _OP_SUB:
    loadInt(res, lv - rv, target);
    break;
  case _OP_MUL:
    loadInt(res, lv * rv, target);
    break;
  case _OP_DIV:
  case _OP_MOD:
    if (rv == 0 || rv == -1) return false;
    res = SQInstruction(_OP_LOADINT, target, c.op == _OP_DIV ? SQInt32(lv) / SQInt32(rv) : SQInt32(lv) % SQInt32(rv));
    break;
  default: // _OP_BITW
    switch (c._arg3)
    {
    case BW_AND:
      res = SQInstruction(_OP_LOADINT, target, SQInt32(lv) & SQInt32(rv));
      break;
    case BW_OR:
      res = SQInstruction(_OP_LOADINT, target, SQInt32(lv) | SQInt32(rv));
      break;
    case BW_XOR:
      res = SQInstruction(_OP_LOADINT, target, SQInt32(lv) ^ SQInt32(rv));
      break;
    case BW_SHIFTL:
      loadInt(res, int64_t(uint64_t(lv) << (rv & 63)), target);
      break;
    default:
      return false;
    }
  }
  return true;
}

// The float operation c over the loaded values lv and rv as a load into c's target in res; false when the result
// is not folded (division by 0, an operation other than + - * /).
bool SQOptimizer::foldFloats(const SQInstruction &c, float lv, float rv, SQInstruction &res)
{
  int target = c._arg0;
  switch (c.op)
  {
  case _OP_ADD:
    res = loadFloat(lv + rv, target);
    break;
  case _OP_SUB:
    res = loadFloat(lv - rv, target);
    break;
  case _OP_MUL:
    res = loadFloat(lv * rv, target);
    break;
  case _OP_DIV:
    if (rv == 0.0f) return false;
    res = loadFloat(lv / rv, target);
    break;
  default:
    return false;
  }
  return true;
}

// Puts the folded load res in place of the three instructions from i on, on the one that keeps the starts of
// local variables there; false when none does.
bool SQOptimizer::placeFolded(int i, const SQInstruction &res)
{
  sqvector<SQInstruction> &code = _fs._instructions;
  bool s1 = localStartsAt(i + 1), s2 = localStartsAt(i + 2);
  if (!s1 && s2) return false; // no placement keeps the start at i + 2 on its instruction
  if (!s1)
  {
    code[uint32_t(i)] = res;
    cutRange(i, 3, 1);
  }
  else if (!s2)
  {
    code[uint32_t(i + 1)] = res;
    cutRange(i + 1, 2, 1);
  }
  else
  {
    code[uint32_t(i + 2)] = res;
    _changed = true;
  }
  return true;
}

bool SQOptimizer::foldTwo(int i)
{
  sqvector<SQInstruction> &code = _fs._instructions;
  if (i + 2 >= int(code.size())) return false;
  SQInstruction a = code[uint32_t(i)], b = code[uint32_t(i + 1)];

  if (b.op == _OP_ADDI && b._arg2 == a._arg0 && isLoadNum(a.op))
  {
    if (targetIn(i + 1, i + 1) || writesLiveLocal(i)) return false;
    SQInstruction res;
    if (a.op == _OP_LOADINT) loadInt(res, int64_t(a._arg1) + b._arg1, b._arg0);
    else res = loadFloat(floatOf(a) + float(b._arg1), b._arg0);
    if (localStartsAt(i + 1))
    {
      code[uint32_t(i + 1)] = res;
      _changed = true;
    }
    else
    {
      code[uint32_t(i)] = res;
      cutRange(i, 2, 1);
    }
    return true;
  }

  // The loaded register must be the compared constant only, not also the other operand.
  if (b.op != _OP_JCMP || b._arg0 != a._arg0 || b._arg2 == a._arg0) return false;
  if (a.op != _OP_LOAD && !isLoadNum(a.op)) return false;
  int dist = b._arg1;
  if (a._arg1 > 255 && (!fitsByte(dist) || a.op == _OP_LOAD)) return false;
  if (a._arg1 < 0 && a.op == _OP_LOAD) return false;
  if (targetIn(i + 1, i + 1) || writesLiveLocal(i)) return false;

  SQInstruction res;
  bool immediate = false;
  if (a.op == _OP_LOAD) res = SQInstruction(_OP_JCMPK, a._arg1, dist, b._arg2, b._arg3);
  else if (fitsByte(dist) && hasSmallLiteral(loadedValue(a)))
  {
    // The immediate form is made only while a later repair can still turn it into a literal comparison.
    res = SQInstruction(a.op == _OP_LOADINT ? _OP_JCMPI : _OP_JCMPF, uint8_t(int8_t(dist)), a._arg1, b._arg2, b._arg3);
    immediate = true;
  }
  else
  {
    SQInteger lit = _fs.GetConstant(loadedValue(a), 255);
    if (lit < 0) return false;
    res = SQInstruction(_OP_JCMPK, lit, dist, b._arg2, b._arg3);
  }

  int at = i;
  if (localStartsAt(i + 1))
  {
    at = i + 1;
    code[uint32_t(at)] = res;
    _changed = true;
  }
  else
  {
    code[uint32_t(i)] = res;
    cutRange(i, 2, 1);
  }
  if (immediate)
  {
    for (Jump &j : jumps)
    {
      if (j.modifiedInstructionIndex != at) continue;
      SQ_ASSERT(j.jumpArg == JumpArg::JUMP_ARG1);
      j.jumpArg = JumpArg::JUMP_ARG0;
      break;
    }
  }
  return true;
}

void SQOptimizer::optimizeEmptyJumps()
{
  for (int p = int(_fs._instructions.size()) - 1; p >= 1; p--)
  {
    const SQInstruction &ins = _fs._instructions[uint32_t(p)];
    if (ins.op != _OP_JMP || ins._arg1 != 0) continue;
    // The removed jump's own record goes with it, so no repair writes into its neighbour.
    for (uint32_t k = 0; k < jumps.size(); k++)
    {
      if (jumps[k].modifiedInstructionIndex != p) continue;
      jumps.remove(k);
      break;
    }
    cutRange(p, 1, 0);
  }
}

void SQOptimizer::optimizeJumpFolding()
{
  sqvector<SQInstruction> &code = _fs._instructions;
  int n = int(code.size());
  for (int pass = 0; pass < 4; pass++)
  {
    bool changed = false;
    for (int p = 0; p < n; p++)
    {
      SQInstruction &ins = code[uint32_t(p)];
      switch (ins.op)
      {
      case _OP_JMP:
      case _OP_JCMP:
      case _OP_JCMPK:
      case _OP_JZ:
      case _OP_AND:
      case _OP_OR:
      case _OP_PUSHTRAP:
      {
        int t = p + ins._arg1 + 1;
        if (t < 0 || t >= n || code[uint32_t(t)].op != _OP_JMP) break;
        int add = code[uint32_t(t)]._arg1 + 1;
        if (add == 0) break;
        ins._arg1 += add;
        changed = true;
        break;
      }
      case _OP_JCMPI:
      case _OP_JCMPF:
      {
        int t = p + int8_t(ins._arg0) + 1;
        if (t < 0 || t >= n || code[uint32_t(t)].op != _OP_JMP) break;
        int add = code[uint32_t(t)]._arg1 + 1;
        int nd = int8_t(ins._arg0) + add;
        if (add == 0 || !fitsByte(nd)) break;
        ins._arg0 = uint8_t(int8_t(nd));
        changed = true;
        break;
      }
      default:
        break;
      }
    }
    if (!changed) break;
    _changed = true;
  }
}

} // namespace SQCompilation
