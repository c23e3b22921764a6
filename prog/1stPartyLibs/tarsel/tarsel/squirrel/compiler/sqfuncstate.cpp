// The function state: literal table, stack positions, locals and outers, peephole merges, line entries, prototypes.
#include "sqfuncstate.h"

#include <sqclosure.h>
#include <sqtable.h>
#include <sqvm.h>

namespace SQCompilation
{

// Collects the bytecode, literals, registers and line entries of one function during compilation,
// then copies them into a finished prototype. A register is an index into _vlocals: a slot with a
// null name is a temporary, a named one is a local, and _targetstack lists the registers that
// pending expressions use. AddInstruction appends or folds into the last instruction, relying on
// those names to know which registers may lose their value. Nested functions have child states,
// which look up outer variables through _parent and mark the captured locals there. CheckForPurity
// must run before BuildProto for its result to reach the prototype. The name table here is indexed
// by opcode, so its order must follow the opcode enumeration.
const char *const g_InstrDesc[SQ_OPCODE_COUNT] = {
    "_OP_DATA_NOP",     "_OP_LOAD",         "_OP_LOADINT",      "_OP_LOADFLOAT",     "_OP_DLOAD",
    "_OP_TAILCALL",     "_OP_CALL",         "_OP_PREPCALL",     "_OP_PREPCALLK",     "_OP_GETK",
    "_OP_MOVE",         "_OP_NEWSLOT",      "_OP_NEWSLOTK",     "_OP_DELETE",        "_OP_SET",
    "_OP_SETK",         "_OP_SETI",         "_OP_GET",          "_OP_SET_LITERAL",   "_OP_GET_LITERAL",
    "_OP_EQ",           "_OP_NE",           "_OP_ADD",          "_OP_ADDI",          "_OP_SUB",
    "_OP_MUL",          "_OP_DIV",          "_OP_MOD",          "_OP_BITW",          "_OP_RETURN",
    "_OP_LOADNULLS",    "_OP_LOADROOT",     "_OP_LOADBOOL",     "_OP_DMOVE",         "_OP_JMP",
    "_OP_JCMP",         "_OP_JCMPI",        "_OP_JCMPF",        "_OP_JCMPK",         "_OP_JZ",
    "_OP_SETOUTER",     "_OP_GETOUTER",     "_OP_NEWOBJ",       "_OP_APPENDARRAY",   "_OP_COMPARITH",
    "_OP_COMPARITH_K",  "_OP_INC",          "_OP_INCL",         "_OP_PINC",          "_OP_PINCL",
    "_OP_CMP",          "_OP_EXISTS",       "_OP_INSTANCEOF",   "_OP_AND",           "_OP_OR",
    "_OP_NEG",          "_OP_NOT",          "_OP_BWNOT",        "_OP_CLOSURE",       "_OP_YIELD",
    "_OP_RESUME",       "_OP_PREFOREACH",   "_OP_POSTFOREACH",  "_OP_FOREACH",       "_OP_CLONE",
    "_OP_TYPEOF",       "_OP_PUSHTRAP",     "_OP_POPTRAP",      "_OP_THROW",         "_OP_NEWSLOTA",
    "_OP_GETBASE",      "_OP_CLOSE",        "_OP_NULLCOALESCE", "_OP_NULLCALL",      "_OP_LOADCALLEE",
    "_OP_PATCH_DOCOBJ", "_OP_LOAD_STATIC_MEMO", "_OP_SAVE_STATIC_MEMO", "_OP_FREEZE", "_OP_CHECK_TYPE",
};

// A nested state inherits the feature flags of its parent; only a root state reads them from the
// shared state.
SQFuncState::SQFuncState(SQSharedState *ss, SQFuncState *parent, SQCompilationContext &ctx)
    : _features(parent ? parent->_features : ss->_langfeatures), _vlocals(ss->_allocctx), _vlocalInfos(ss->_allocctx),
      _targetstack(ss->_allocctx), _unresolvedbreaks(ss->_allocctx), _unresolvedcontinues(ss->_allocctx),
      _blockresults(ss->_allocctx), _functions(ss->_allocctx), _parameters(ss->_allocctx),
      _paramTypeMasks(ss->_allocctx), _outervalues(ss->_allocctx), _outerInfos(ss->_allocctx),
      _instructions(ss->_allocctx), _localvarinfos(ss->_allocctx), _lineinfos(ss->_allocctx), _parent(parent),
      _breaktargets(ss->_allocctx), _continuetargets(ss->_allocctx), _blockstacksizes(ss->_allocctx),
      _defaultparams(ss->_allocctx), _sharedstate(ss), _childstates(ss->_allocctx), _cctx(ctx)
{
  // Maps each literal value to its index, the reverse of the array in the prototype, so that a
  // repeated value is found by lookup.
  _literals = SQTable::Create(ss, 0);
  _strings = SQTable::Create(ss, 0);
}

SQFuncState::~SQFuncState()
{
  while (!_childstates.empty()) PopChildState();
}

SQFuncState *SQFuncState::PushChildState(SQSharedState *ss)
{
  // The state is built by placement new in memory from the VM allocator, so PopChildState has to
  // run the destructor by hand and free the same size.
  void *mem = sq_vm_malloc(ss->_allocctx, sizeof(SQFuncState));
  SQFuncState *child = new (mem) SQFuncState(ss, this, _cctx);
  _childstates.push_back(child);
  return child;
}

// Releases the most recently pushed child only, so children end in reverse order of creation and
// pointers to this one are dead afterwards. The child's destructor releases its own children
// first.
void SQFuncState::PopChildState()
{
  SQFuncState *child = _childstates.top();
  child->~SQFuncState();
  sq_vm_free(_sharedstate->_allocctx, child, sizeof(SQFuncState));
  _childstates.pop_back();
}

void SQFuncState::TooMany(const char *what)
{
  _cctx.reportDiagnostic(DI_TOO_MANY_SYMBOLS, -1, -1, 0, what);
}

// The index is the count before the addition, so indexes run from 0 without gaps, which BuildProto
// needs to fill its literal array. Call it only after a failed lookup, as GetConstant does, or one
// value would use up two indexes.
SQInteger SQFuncState::AddLiteral(const SQObject &cons)
{
  SQObjectPtr idx(_nliterals);
  _table(_literals)->NewSlot(cons, idx);
  return _nliterals++;
}

SQInteger SQFuncState::GetNumericConstant(SQInteger cons)
{
  return GetConstant(SQObjectPtr(cons));
}

SQInteger SQFuncState::GetNumericConstant(SQFloat cons)
{
  return GetConstant(SQObjectPtr(cons));
}

SQInteger SQFuncState::GetConstant(const SQObject &cons, SQInteger bound)
{
  SQObjectPtr val;
  if (_table(_literals)->Get(cons, val))
  {
    SQInteger idx = _integer(val);
    return idx > bound ? -1 : idx;
  }
  // A new value is refused before it is added: with bound 256 and 256 literals present, the result
  // is -1 and the table is unchanged. Callers that pass a bound must handle -1.
  if (_nliterals >= bound)
  {
    // Only the default bound is a real overflow. A smaller one merely tells the caller that the
    // index would not fit its operand.
    if (bound == 2147483647) TooMany("literals");
    return -1;
  }
  return AddLiteral(cons);
}

SQObject SQFuncState::CreateString(const SQChar *s, SQInteger len)
{
  SQObjectPtr ns(SQString::Create(_sharedstate, s, len));
  // The strings table holds a reference for as long as the state lives.
  _table(_strings)->NewSlot(ns, SQObjectPtr(true));
  // The returned SQObject does not count references, so after ns is destroyed the table entry is
  // what keeps the string alive.
  return ns;
}

// Reserves the next register as a temporary: the default entry has a null name. _vlocals and
// _vlocalInfos grow and shrink together, since one index serves both.
SQInteger SQFuncState::AllocStackPos()
{
  SQInteger npos = _vlocals.size();
  _vlocals.push_back(SQLocalVarInfo());
  _vlocalInfos.push_back(SQCompiletimeVarInfo());
  if (SQInteger(_vlocals.size()) > _stacksize)
  {
    // The test reads the old peak, so growing to 256 slots passes and growing to 257 reports an
    // error; most register operands are stored in eight bits.
    if (_stacksize > 255) TooMany("locals");
    _stacksize = _vlocals.size();
  }
  return npos;
}

// With -1 a new temporary is allocated; any other n is an existing register, such as a local, that
// is pushed without reserving a slot.
SQInteger SQFuncState::PushTarget(SQInteger n)
{
  if (n != -1)
  {
    _targetstack.push_back(n);
    return n;
  }
  n = AllocStackPos();
  _targetstack.push_back(n);
  return n;
}

SQInteger SQFuncState::PopTarget()
{
  SQUnsignedInteger npos = SQUnsignedInteger(_targetstack.top());
  SQ_ASSERT(npos < _vlocals.size());
  SQLocalVarInfo &t = _vlocals[uint32_t(npos)];
  // An unnamed slot is freed by dropping the last entry, not entry npos, so temporaries must be
  // popped in reverse order of allocation. A named local keeps its slot until SetStackSize ends
  // its scope.
  if (sq_type(t._name) == OT_NULL)
  {
    _vlocals.pop_back();
    _vlocalInfos.pop_back();
  }
  _targetstack.pop_back();
  return SQInteger(npos);
}

void SQFuncState::DiscardTarget()
{
  SQInteger discarded = PopTarget();
  if (_instructions.empty() || !_optimization) return;
  SQInstruction &pi = _instructions.top();
  switch (pi.op)
  {
  case _OP_CALL:
  case _OP_NEWSLOT:
  case _OP_NEWSLOTK:
  case _OP_SET:
  case _OP_SETK:
  case _OP_SETI:
  case _OP_SETOUTER:
  case _OP_NULLCALL:
    // 0xFF in _arg0 means that no result is written. If the popped register is 5 and the last
    // instruction is a call with _arg0 5, the call stops storing its result; a different _arg0 is
    // left alone.
    if (pi._arg0 == discarded) pi._arg0 = 0xFF;
    break;
  default:
    break;
  }
}

// Ends scopes down to n slots. Named locals get their end position and move to _localvarinfos for
// the prototype, temporaries just disappear, and _stacksize keeps its peak.
void SQFuncState::SetStackSize(SQInteger n)
{
  SQInteger size = _vlocals.size();
  while (size > n)
  {
    size--;
    SQLocalVarInfo lvi = _vlocals.top();
    if (sq_type(lvi._name) != OT_NULL)
    {
      // 0xFFFFFFFF in _end_op is the mark left by MarkLocalAsOuter, so it has to be tested before
      // the real end position overwrites it.
      if (lvi._end_op == 0xFFFFFFFFu) _outers--;
      lvi._end_op = SQUnsignedInteger32(GetCurrentPos());
      _localvarinfos.push_back(lvi);
    }
    _vlocals.pop_back();
    _vlocalInfos.pop_back();
  }
}

SQInteger SQFuncState::PushLocalVariable(const SQObject &name, const SQCompiletimeVarInfo &info)
{
  SQInteger pos = _vlocals.size();
  SQLocalVarInfo lvi;
  lvi._name = name;
  // The local starts at the next instruction to be emitted: after three instructions GetCurrentPos
  // gives 2 and the start is 3.
  lvi._start_op = SQUnsignedInteger32(GetCurrentPos() + 1);
  lvi._pos = SQUnsignedInteger32(pos);
  lvi._flag = char(info.var_flags);
  _vlocals.push_back(lvi);
  _vlocalInfos.push_back(info);
  if (SQInteger(_vlocals.size()) > _stacksize) _stacksize = _vlocals.size();
  return pos;
}

SQInteger SQFuncState::GetLocalVariable(const SQObject &name, SQCompiletimeVarInfo &info)
{
  SQInteger locals = _vlocals.size();
  // Searching from the top down finds the innermost local first when names are shadowed. Names are
  // compared by pointer, which works because strings are interned; info is left untouched when
  // nothing matches.
  while (locals >= 1)
  {
    SQLocalVarInfo &lvi = _vlocals[uint32_t(locals - 1)];
    if (sq_type(lvi._name) == OT_STRING && _string(lvi._name) == _string(name))
    {
      info = _vlocalInfos[uint32_t(locals - 1)];
      return locals - 1;
    }
    locals--;
  }
  return -1;
}

bool SQFuncState::IsLocal(SQUnsignedInteger stkpos) const
{
  if (stkpos >= _vlocals.size()) return false;
  return sq_type(_vlocals[uint32_t(stkpos)]._name) != OT_NULL;
}

void SQFuncState::MarkLocalAsOuter(SQInteger pos)
{
  _vlocals[uint32_t(pos)]._end_op = 0xFFFFFFFFu;
  _outers++;
}

// Counts captured locals at position stacksize and above. It must run before SetStackSize removes
// those slots.
SQInteger SQFuncState::CountOuters(SQInteger stacksize)
{
  SQInteger outers = 0;
  for (SQInteger k = SQInteger(_vlocals.size()) - 1; k >= stacksize; k--)
    if (_vlocals[uint32_t(k)]._end_op == 0xFFFFFFFFu) outers++;
  return outers;
}

// A parameter is also an ordinary named local, so its register follows from the order of these
// calls. _parameters and _paramTypeMasks stay parallel, as BuildProto reads both with one index.
void SQFuncState::AddParameter(const SQObject &name, uint32_t typeMask)
{
  SQCompiletimeVarInfo info;
  info.var_flags = VAR_ASSIGNABLE | VAR_PARAMETER;
  info.type_mask = typeMask;
  PushLocalVariable(name, info);
  _parameters.push_back(SQObjectPtr(name));
  _paramTypeMasks.push_back(typeMask);
}

SQInteger SQFuncState::GetOuterVariable(const SQObject &name, SQCompiletimeVarInfo &info)
{
  // A name captured earlier reuses its entry, so repeated uses share one outer index.
  for (uint32_t i = 0; i < _outervalues.size(); i++)
    if (_string(_outervalues[i]._name) == _string(name))
    {
      info = _outerInfos[i];
      return i;
    }
  if (!_parent) return -1;
  SQInteger pos = _parent->GetLocalVariable(name, info);
  if (pos == -1)
  {
    pos = _parent->GetOuterVariable(name, info);
    if (pos == -1) return -1;
    // An otOUTER entry holds an index into the parent's outer list, an otLOCAL entry a register of
    // the parent. If A has x in register 2 and C, nested in B within A, uses x, the recursion
    // first gives B an otLOCAL entry with 2, say at index 0, and C then gets otOUTER with 0. Every
    // function in between thus carries the variable.
    _outervalues.push_back(SQOuterVar(SQObjectPtr(name), SQObjectPtr(pos), otOUTER, char(info.var_flags)));
    _outerInfos.push_back(info);
    return _outervalues.size() - 1;
  }
  _parent->MarkLocalAsOuter(pos);
  _outervalues.push_back(SQOuterVar(SQObjectPtr(name), SQObjectPtr(pos), otLOCAL, char(info.var_flags)));
  _outerInfos.push_back(info);
  return _outervalues.size() - 1;
}

void SQFuncState::AddLineInfos(SQInteger line, bool lineop, bool /*force*/)
{
  // Only a change of line makes an entry, even if lineop differs. The compile line hook below is
  // therefore also skipped for a repeated line.
  if (_lastline == line) return;
  SQLineInfo li;
  // The entry refers to the instruction about to be emitted, so this must be called before the
  // code of the line is added.
  li._op = uint32_t(GetCurrentPos() + 1);
  li._line = uint32_t(line) & 0x7FFFFFFFu;
  li._is_line_op = lineop ? 1 : 0;
  _lineinfos.push_back(li);
  SQVM *vm = _cctx.getVm();
  if (lineop && vm && vm->_compile_line_hook) vm->_compile_line_hook(vm, _cctx.sourceName(), line);
  _lastline = line;
}

// Overwrites all four operands; arg2 and arg3 become 0 when omitted. Use SetInstructionParam to
// patch one operand and keep the rest.
void SQFuncState::SetInstructionParams(SQInteger pos, SQInteger arg0, SQInteger arg1, SQInteger arg2,
                                       SQInteger arg3)
{
  SQInstruction &i = _instructions[uint32_t(pos)];
  i._arg0 = uint8_t(arg0);
  i._arg1 = SQInt32(arg1);
  i._arg2 = uint8_t(arg2);
  i._arg3 = uint8_t(arg3);
}

void SQFuncState::SetInstructionParam(SQInteger pos, SQInteger arg, SQInteger val)
{
  SQInstruction &i = _instructions[uint32_t(pos)];
  switch (arg)
  {
  case 0:
    i._arg0 = uint8_t(val);
    break;
  case 1:
  case 4:
    i._arg1 = SQInt32(val);
    break;
  case 2:
    i._arg2 = uint8_t(val);
    break;
  case 3:
    i._arg3 = uint8_t(val);
    break;
  default:
    break;
  }
}

void SQFuncState::AddInstruction(SQInstruction &i)
{
  SQInteger size = _instructions.size();
  // Merging is tried only for opcodes up to _OP_APPENDARRAY, which covers each case in
  // mergeIntoPrevious. A merge added for a later opcode would not be reached without changing this
  // test.
  if (size > 0 && _optimization && !(_features & LF_DISABLE_OPTIMIZER) && i.op <= _OP_APPENDARRAY)
  {
    markSelfStore(i);
    // An absorbed instruction gets no index of its own, so GetCurrentPos stays the same and then
    // names the combined instruction.
    if (mergeIntoPrevious(_instructions[uint32_t(size - 1)], i)) return;
  }
  // A cleared flag protects against just one merge: the next instruction is appended and merging
  // is allowed again.
  _optimization = true;
  _instructions.push_back(i);
}

// A store whose result register already holds the stored value writes no result (0xFF).
void SQFuncState::markSelfStore(SQInstruction &i)
{
  switch (i.op)
  {
  case _OP_NEWSLOT:
  case _OP_NEWSLOTK:
  case _OP_SET:
  case _OP_SETK:
  case _OP_SETI:
    if (i._arg0 == i._arg3) i._arg0 = 0xFF;
    break;
  case _OP_SETOUTER:
    if (i._arg0 == i._arg2) i._arg0 = 0xFF;
    break;
  default:
    break;
  }
}

// Merges i into the instruction pi before it where a combined form exists; whether i needs no instruction of its
// own then.
bool SQFuncState::mergeIntoPrevious(SQInstruction &pi, SQInstruction &i)
{
  switch (i.op)
  {
  case _OP_LOAD:
    // The second literal index must fit the eight bits of _arg3. Loading literal 10 into register
    // 3 and then literal 12 into register 4 becomes one _OP_DLOAD with operands 3, 10, 4, 12.
    if (pi.op == _OP_LOAD && i._arg1 <= 255)
    {
      pi.op = _OP_DLOAD;
      pi._arg2 = i._arg0;
      pi._arg3 = uint8_t(i._arg1);
      return true;
    }
    break;
  case _OP_PREPCALL:
    // The fold drops the write to the loaded register, so that register must be a temporary; a
    // named local would lose its value. The literal index simply stays in _arg1.
    if (pi.op == _OP_LOAD && pi._arg0 == i._arg1 && IsTemporary(pi._arg0))
    {
      pi.op = _OP_PREPCALLK;
      pi._arg0 = i._arg0;
      pi._arg2 = i._arg2;
      pi._arg3 = i._arg3;
      return true;
    }
    break;
  case _OP_MOVE:
    return mergeMove(pi, i);
  case _OP_NEWSLOT:
  case _OP_SET:
  case _OP_GET:
  case _OP_EQ:
  case _OP_NE:
  case _OP_APPENDARRAY:
    return foldLoadedLiteral(pi, i);
  case _OP_RETURN:
    if (_parent && i._arg0 != 0xFF && pi.op == _OP_CALL)
    {
      // Only the opcode of the call changes and the return is still appended. The call must lie
      // after _returnMark: with six instructions the call is at 5, so a mark of 4 allows the
      // change and a mark of 5 prevents it.
      if (_returnMark < SQInteger(_instructions.size()) - 1) pi.op = _OP_TAILCALL;
    }
    else if (pi.op == _OP_CLOSE)
    {
      pi = i;
      return true;
    }
    break;
  case _OP_LOADNULLS:
    // _arg0 is the first register and _arg1 the count: start 4 with count 2 followed by a load at
    // 6 becomes count 3. The count grows by one, so i must cover a single register.
    if (pi.op == _OP_LOADNULLS && pi._arg0 + pi._arg1 == i._arg0)
    {
      pi._arg1++;
      return true;
    }
    break;
  case _OP_JZ:
    // The jump needs _arg1 for its offset, so the compare operand held there moves to the
    // eight-bit _arg0, and it is saved first because _arg1 is overwritten. Bit 0x08 joins the
    // compare kind when the jump's _arg2 is nonzero: kind 3 becomes 0x0B.
    if (pi.op == _OP_CMP && pi._arg1 <= 254)
    {
      uint8_t kind = pi._arg3;
      SQInt32 other = pi._arg1;
      pi.op = _OP_JCMP;
      pi._arg0 = uint8_t(other);
      pi._arg1 = i._arg1;
      pi._arg3 = uint8_t(kind | (i._arg2 != 0 ? 0x08 : 0));
      return true;
    }
    break;
  default:
    break;
  }
  return false;
}

// A move after an instruction that wrote its source retargets that instruction; after another move it makes a
// double move; after reading an outer value or the callee it fills the free second target.
bool SQFuncState::mergeMove(SQInstruction &pi, SQInstruction &i)
{
  switch (pi.op)
  {
  case _OP_LOAD:
  case _OP_LOADINT:
  case _OP_LOADFLOAT:
  case _OP_LOADBOOL:
  case _OP_GETK:
  case _OP_GET:
  case _OP_ADD:
  case _OP_SUB:
  case _OP_MUL:
  case _OP_DIV:
  case _OP_MOD:
  case _OP_BITW:
    if (pi._arg0 == i._arg1)
    {
      pi._arg0 = i._arg0;
      // An addition into register 5 followed by a move from 5 to 2 now writes 2 directly. Clearing
      // the flag keeps the next instruction from merging into this one, and keeps DiscardTarget
      // from altering it.
      _optimization = false;
      return true;
    }
    break;
  default:
    break;
  }
  if (pi.op == _OP_MOVE && i._arg1 <= 255)
  {
    pi.op = _OP_DMOVE;
    pi._arg2 = i._arg0;
    pi._arg3 = uint8_t(i._arg1);
    return true;
  }
  // A zero _arg2 means that the second target is free, so register 0 cannot be used as one and
  // such a move stays separate.
  if ((pi.op == _OP_GETOUTER || pi.op == _OP_LOADCALLEE) && pi._arg2 == 0 && i._arg1 <= 255 && i._arg0 != 0)
  {
    pi._arg2 = i._arg0;
    pi._arg3 = uint8_t(i._arg1);
    return true;
  }
  return false;
}

// A literal loaded into a temporary only to be used by i becomes i's literal operand.
bool SQFuncState::foldLoadedLiteral(SQInstruction &pi, SQInstruction &i)
{
  switch (i.op)
  {
  case _OP_NEWSLOT:
  case _OP_GET:
    if ((pi.op == _OP_LOAD || pi.op == _OP_LOADINT) && pi._arg0 == i._arg1 && IsTemporary(pi._arg0))
    {
      // _OP_LOAD already holds a literal index, whereas _OP_LOADINT holds the integer itself,
      // which first needs an entry in the literal table.
      SQInteger lit = pi.op == _OP_LOAD ? pi._arg1 : GetNumericConstant(SQInteger(pi._arg1));
      pi.op = i.op == _OP_NEWSLOT ? _OP_NEWSLOTK : _OP_GETK;
      pi._arg0 = i._arg0;
      pi._arg1 = SQInt32(lit);
      pi._arg2 = i._arg2;
      pi._arg3 = i._arg3;
      return true;
    }
    break;
  case _OP_SET:
    if ((pi.op == _OP_LOAD || pi.op == _OP_LOADINT) && pi._arg0 == i._arg1 && IsTemporary(pi._arg0))
    {
      // _arg1 is kept as it is: a literal index for _OP_SETK, the integer itself for _OP_SETI, so
      // no literal is added here.
      pi.op = pi.op == _OP_LOAD ? _OP_SETK : _OP_SETI;
      pi._arg0 = i._arg0;
      pi._arg2 = i._arg2;
      pi._arg3 = i._arg3;
      return true;
    }
    break;
  case _OP_EQ:
  case _OP_NE:
    if ((pi.op == _OP_LOAD || pi.op == _OP_LOADINT || pi.op == _OP_LOADFLOAT || pi.op == _OP_LOADBOOL) &&
        pi._arg0 == i._arg1 && IsTemporary(pi._arg0))
    {
      SQInteger lit = pi._arg1;
      if (pi.op == _OP_LOADINT)
        lit = GetNumericConstant(SQInteger(pi._arg1));
      else if (pi.op == _OP_LOADFLOAT)
      {
        // The operand holds the bit pattern of the float, so it is copied rather than converted:
        // 0x3F800000 must give 1.0, not 1065353216.0. This needs SQFloat to be as wide as SQInt32.
        SQInt32 bits = pi._arg1;
        SQFloat f;
        memcpy(&f, &bits, sizeof(f));
        lit = GetNumericConstant(f);
      }
      else if (pi.op == _OP_LOADBOOL)
        lit = GetConstant(SQObjectPtr(pi._arg1 != 0));
      pi.op = i.op;
      pi._arg0 = i._arg0;
      pi._arg1 = SQInt32(lit);
      pi._arg2 = i._arg2;
      // Marks _arg1 as a literal index instead of a register.
      pi._arg3 = 1;
      return true;
    }
    break;
  case _OP_APPENDARRAY:
    if ((pi.op == _OP_LOAD || pi.op == _OP_LOADINT || pi.op == _OP_LOADFLOAT || pi.op == _OP_LOADBOOL) &&
        pi._arg0 == i._arg1 && IsTemporary(pi._arg0))
    {
      // The kind says how to read the unchanged _arg1: 1 a literal index, 2 an integer, 3 the bits
      // of a float, 4 a boolean.
      uint8_t kind = pi.op == _OP_LOAD ? 1 : pi.op == _OP_LOADINT ? 2 : pi.op == _OP_LOADFLOAT ? 3 : 4;
      pi.op = _OP_APPENDARRAY;
      pi._arg0 = i._arg0;
      pi._arg2 = kind;
      pi._arg3 = 0xFF;
      return true;
    }
    break;
  default:
    break;
  }
  return false;
}

// Scans for opcodes that rule out purity and returns at the first one without touching _pure, so
// the flag is only ever set here, not cleared.
void SQFuncState::CheckForPurity()
{
  for (uint32_t k = 0; k < _instructions.size(); k++)
  {
    switch (_instructions[k].op)
    {
    case _OP_GET_LITERAL:
      // The slot after _OP_GET_LITERAL is skipped without being examined.
      k++;
      break;
    case _OP_TAILCALL:
    case _OP_CALL:
    case _OP_PREPCALL:
    case _OP_PREPCALLK:
    case _OP_NEWSLOT:
    case _OP_NEWSLOTK:
    case _OP_DELETE:
    case _OP_SET:
    case _OP_SETK:
    case _OP_SETI:
    case _OP_SET_LITERAL:
    case _OP_SETOUTER:
    case _OP_GETOUTER:
    case _OP_NEWOBJ:
    case _OP_APPENDARRAY:
    case _OP_CLOSURE:
    case _OP_YIELD:
    case _OP_RESUME:
    case _OP_CLONE:
    case _OP_PUSHTRAP:
    case _OP_POPTRAP:
    case _OP_THROW:
    case _OP_NEWSLOTA:
    case _OP_GETBASE:
    case _OP_CLOSE:
    case _OP_NULLCALL:
    // Reading the root table or fields and changing fields depend on or change state outside the function.
    case _OP_LOADROOT:
    case _OP_GET:
    case _OP_INC:
    case _OP_PINC:
    case _OP_COMPARITH:
    case _OP_COMPARITH_K:
      return;
    // Unlisted opcodes count as pure, so a new opcode with side effects has to be added to the
    // cases above.
    default:
      break;
    }
  }
  _pure = true;
}

SQFunctionProto *SQFuncState::BuildProto()
{
  uint32_t minLine = 0x7FFFFFFFu, maxLine = 0;
  // The compact form needs every instruction index below 256 and a line span of at most 127, since
  // one byte holds the line and the statement flag. A single entry outside these limits switches
  // the whole table to the full form.
  bool compact = true;
  for (uint32_t k = 0; k < _lineinfos.size(); k++)
  {
    const SQLineInfo &li = _lineinfos[k];
    if (li._line < minLine) minLine = li._line;
    if (li._line > maxLine) maxLine = li._line;
    if (li._op >= 256) compact = false;
  }
  if (!_lineinfos.empty() && maxLine - minLine > 127) compact = false;

  // The counts fix the array sizes, so the vectors must be complete by now; the loops below fill
  // exactly these sizes.
  SQFunctionProto *f = SQFunctionProto::Create(
      _sharedstate, _features, _instructions.size(), _nliterals, _parameters.size(), _functions.size(),
      _outervalues.size(), _lineinfos.size(), compact, _localvarinfos.size(), _defaultparams.size(), _nstaticmemos);

  f->_stacksize = SQInt32(_stacksize);
  f->_sourcename = _sourcename;
  f->_name = _name;
  f->_bgenerator = _generator ? 1 : 0;
  f->_purefunction = _pure ? 1 : 0;
  f->_nodiscard = _nodiscard ? 1 : 0;
  f->_result_type_mask = _resultTypeMask;
  f->_varparams = _varparams ? 1 : 0;
  f->_hoisted = _hoistDepth > 0 ? 1 : 0;

  SQObjectPtr refidx, key, val;
  SQInteger idx;
  // Turns the value-to-index table around into an array ordered by index. The iteration order of
  // the table does not matter, but refidx must be fed back for the loop to advance.
  while ((idx = _table(_literals)->Next(false, refidx, key, val)) != -1)
  {
    f->_literals[_integer(val)] = key;
    refidx = idx;
  }
  for (uint32_t k = 0; k < _functions.size(); k++) f->_functions[k] = _functions[k];
  for (uint32_t k = 0; k < _parameters.size(); k++)
  {
    f->_parameters[k] = _parameters[k];
    f->_param_type_masks[k] = _paramTypeMasks[k];
  }
  for (uint32_t k = 0; k < _outervalues.size(); k++) f->_outervalues[k] = _outervalues[k];
  for (uint32_t k = 0; k < _localvarinfos.size(); k++) f->_localvarinfos[k] = _localvarinfos[k];
  for (uint32_t k = 0; k < _defaultparams.size(); k++) f->_defaultparams[k] = SQInt32(_defaultparams[k]);

  f->_lineinfos->_first_line = minLine;
  f->_lineinfos->_is_compressed = compact ? 1 : 0;
  for (uint32_t k = 0; k < _lineinfos.size(); k++)
  {
    const SQLineInfo &li = _lineinfos[k];
    if (compact)
    {
      // Entries start directly behind the header, which the + 1 steps over. The two forms differ
      // in entry size, so a reader has to check _is_compressed before indexing.
      SQCompressedLineInfo &e = reinterpret_cast<SQCompressedLineInfo *>(f->_lineinfos + 1)[k];
      e._op = uint8_t(li._op);
      e._line = uint8_t(li._line - minLine);
      e._is_line_op = li._is_line_op;
    }
    else
    {
      SQFullLineInfo &e = reinterpret_cast<SQFullLineInfo *>(f->_lineinfos + 1)[k];
      e._op = li._op;
      e._line = li._line - minLine;
      e._is_line_op = li._is_line_op;
    }
  }
  // Taking the address of element 0 requires at least one instruction.
  if (!_instructions.empty())
    memcpy((void *)f->_instructions, (const void *)&_instructions[0], _instructions.size() * sizeof(SQInstruction));
  return f;
}

} // namespace SQCompilation
