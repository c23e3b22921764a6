// Resetting the static-memo expressions of compiled functions, so that each is evaluated again on its next run.
#include "sqcompiler.h"
#include "sqstate.h"

namespace SQCompilation
{
void ResetStaticMemos(SQFunctionProto *func, SQSharedState *ss)
{
  for (SQInt32 i = 0; i < func->_nfunctions; i++)
  {
    SQObjectPtr &nested = func->_functions[i];
    SQ_ASSERT(sq_type(nested) == OT_FUNCPROTO);
    if (sq_type(nested) == OT_FUNCPROTO) ResetStaticMemos(_funcproto(nested), ss);
  }
  if (func->_nstaticmemos == 0) return;
  for (SQInt32 i = 0; i < func->_ninstructions; i++)
  {
    SQInstruction &ins = func->_instructions[i];
    if (ins.op == _OP_SET_LITERAL || ins.op == _OP_GET_LITERAL)
    {
      i++; // the hint word
      continue;
    }
    if (ins.op != _OP_LOAD_STATIC_MEMO) continue;
    SQ_ASSERT(ins._arg1 >= 0 && ins._arg1 < func->_nstaticmemos);
    if (ins._arg1 < 0 || ins._arg1 >= func->_nstaticmemos) continue;
    SQObjectPtr &memo = func->_staticmemos[ins._arg1];
    if (ISREFCOUNTED(sq_type(memo))) ss->_hostrefs.Release(memo);
    memo.Null();
    ins.op = _OP_DATA_NOP;
  }
}
} // namespace SQCompilation
