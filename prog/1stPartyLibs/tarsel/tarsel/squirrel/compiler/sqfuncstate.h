// The state of one function being compiled: code, literals, locals, outers, line entries, and its prototype.
#pragma once

#include "ast.h"
#include "compilationcontext.h"

#include <sqfuncproto.h>
#include <sqstate.h>

namespace SQCompilation
{

// Compile-time flags of a variable.
#define VAR_ASSIGNABLE 0x01
#define VAR_CONST_INIT 0x02
#define VAR_PARAMETER 0x04
#define VAR_DESTRUCTURED 0x08
#define VAR_FREEZE_INIT 0x10
#define VAR_PURE_CALL_INIT 0x20
#define VAR_TOP_LEVEL 0x40

// Compile feature flag that switches the optimizer and the peephole merges off.
#define LF_DISABLE_OPTIMIZER 0x200
#define LF_FORBID_GLOBAL_CONST_REWRITE 0x400
#define LF_FORBID_IMPLICIT_DEF_DELEGATE 0x800
#define LF_ALLOW_AUTO_FREEZE 0x1000

#define SQ_ALL_TYPES_MASK 0xFFFFFFFFu

struct SQCompiletimeVarInfo
{
  uint8_t var_flags = 0;
  uint32_t type_mask = SQ_ALL_TYPES_MASK;
  Expr *initializer = nullptr;
  // Whether the value bound to the variable can never change, so that a cached value may depend on it (known to
  // the compiler only; the bytecode keeps var_flags alone).
  bool value_fixed = false;
};

// A line entry while compiling: instruction index, line in the low 31 bits, statement start in the top bit.
struct SQLineInfo
{
  uint32_t _op;
  uint32_t _line : 31;
  uint32_t _is_line_op : 1;
};

// The opcode names, indexed by opcode.
extern const char *const g_InstrDesc[];
#define SQ_OPCODE_COUNT 80

class SQFuncState
{
public:
  SQFuncState(SQSharedState *ss, SQFuncState *parent, SQCompilationContext &ctx);
  ~SQFuncState();
  SQFuncState(const SQFuncState &) = delete;
  SQFuncState &operator=(const SQFuncState &) = delete;

  // A child state for a nested function, owned by this state until PopChildState.
  SQFuncState *PushChildState(SQSharedState *ss);
  void PopChildState();

  // The literal index of a value, adding it; -1 when it would not be below bound (error 62 when bound is the
  // largest index).
  SQInteger GetConstant(const SQObject &cons, SQInteger bound = 2147483647);
  SQInteger GetNumericConstant(SQInteger cons);
  SQInteger GetNumericConstant(SQFloat cons);
  // The interned string of len bytes (the whole NUL-terminated text when len is -1).
  SQObject CreateString(const SQChar *s, SQInteger len = -1);

  SQInteger AllocStackPos();
  SQInteger PushTarget(SQInteger n = -1);
  SQInteger PopTarget();
  // Pops the top target but leaves its stack slot to the end of its scope: for a temporary below named locals.
  void ForgetTarget() { _targetstack.pop_back(); }
  SQInteger TopTarget() const { return _targetstack.top(); }
  SQInteger GetUpTarget(int n) const { return _targetstack[_targetstack.size() - 1 - n]; }
  // Pops the top target and marks a last instruction writing it as needing no result.
  void DiscardTarget();
  SQInteger GetStackSize() const { return _vlocals.size(); }
  void SetStackSize(SQInteger n);
  bool TargetStackEmpty() const { return _targetstack.empty(); }

  SQInteger PushLocalVariable(const SQObject &name, const SQCompiletimeVarInfo &info);
  SQInteger GetLocalVariable(const SQObject &name, SQCompiletimeVarInfo &info);
  bool IsLocal(SQUnsignedInteger stkpos) const;
  void MarkLocalAsOuter(SQInteger pos);
  SQInteger CountOuters(SQInteger stacksize);
  void AddParameter(const SQObject &name, uint32_t typeMask);
  SQInteger GetOuterVariable(const SQObject &name, SQCompiletimeVarInfo &info);

  void AddInstruction(SQOpcode op, SQInteger arg0 = 0, SQInteger arg1 = 0, SQInteger arg2 = 0, SQInteger arg3 = 0)
  {
    SQInstruction i(op, arg0, arg1, arg2, arg3);
    AddInstruction(i);
  }
  void AddInstruction(SQInstruction &i);
  void SetInstructionParams(SQInteger pos, SQInteger arg0, SQInteger arg1, SQInteger arg2 = 0, SQInteger arg3 = 0);
  void SetInstructionParam(SQInteger pos, SQInteger arg, SQInteger val);
  SQInstruction &GetInstruction(SQInteger pos) { return _instructions[uint32_t(pos)]; }
  SQInteger GetCurrentPos() const { return SQInteger(_instructions.size()) - 1; }
  void AddLineInfos(SQInteger line, bool lineop, bool force = false);
  void CheckForPurity();
  SQFunctionProto *BuildProto();

  // Whether register r holds no named local.
  bool IsTemporary(SQInteger r) const { return r >= SQInteger(_vlocals.size()) || sq_type(_vlocals[uint32_t(r)]._name) == OT_NULL; }

  SQUnsignedInteger _features;
  SQInteger _returnMark = 0;
  sqvector<SQLocalVarInfo> _vlocals;
  sqvector<SQCompiletimeVarInfo> _vlocalInfos;
  sqvector<SQInteger> _targetstack;
  SQInteger _stacksize = 0;
  bool _varparams = false;
  bool _generator = false;
  bool _pure = false;
  bool _nodiscard = false;
  sqvector<SQInteger> _unresolvedbreaks;
  sqvector<SQInteger> _unresolvedcontinues;
  sqvector<SQInteger> _blockresults;
  sqvector<SQObjectPtr> _functions;
  sqvector<SQObjectPtr> _parameters;
  sqvector<uint32_t> _paramTypeMasks;
  uint32_t _resultTypeMask = SQ_ALL_TYPES_MASK;
  sqvector<SQOuterVar> _outervalues;
  sqvector<SQCompiletimeVarInfo> _outerInfos;
  sqvector<SQInstruction> _instructions;
  sqvector<SQLocalVarInfo> _localvarinfos;
  SQObjectPtr _literals;
  SQObjectPtr _strings; // holds every string made by CreateString
  SQObjectPtr _name;
  SQObjectPtr _sourcename;
  SQInteger _nliterals = 0;
  sqvector<SQLineInfo> _lineinfos;
  SQFuncState *_parent;
  sqvector<SQInteger> _breaktargets;
  sqvector<SQInteger> _continuetargets;
  sqvector<SQInteger> _blockstacksizes;
  sqvector<SQInteger> _defaultparams;
  SQInteger _lastline = 0;
  SQInteger _traps = 0;
  SQInteger _outers = 0;
  SQInteger _hoistDepth = 0;
  SQInteger _nstaticmemos = 0;
  bool _optimization = true; // the may-merge flag
  SQSharedState *_sharedstate;
  sqvector<SQFuncState *> _childstates;
  SQCompilationContext &_cctx;

private:
  SQInteger AddLiteral(const SQObject &cons);
  void TooMany(const char *what);
  // The steps of AddInstruction under optimization: the result of a store that needs none, and the merges of i
  // into the previous instruction pi (true when i is absorbed), of a move and of a literal's user in particular.
  void markSelfStore(SQInstruction &i);
  bool mergeIntoPrevious(SQInstruction &pi, SQInstruction &i);
  bool mergeMove(SQInstruction &pi, SQInstruction &i);
  bool foldLoadedLiteral(SQInstruction &pi, SQInstruction &i);
};

} // namespace SQCompilation
