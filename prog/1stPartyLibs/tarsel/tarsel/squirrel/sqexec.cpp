// A stand-in interpreter run until the full loop exists: the run's entry, returns, and the unwinding of an
// uncaught error. Every other opcode fails the run.
#include "sqvm.h"

namespace
{
// The native-call depth of one run, restored however the run is left.
struct RunDepth
{
  explicit RunDepth(SQVM *v) : v(v) { v->_nnativecalls++; }
  ~RunDepth() { v->_nnativecalls--; }
  RunDepth(const RunDepth &) = delete;
  RunDepth &operator=(const RunDepth &) = delete;
  SQVM *v;
};
} // namespace

template <bool debughookPresent>
bool SQVM::Execute(SQObjectPtr &closure, SQInteger nargs, SQInteger stackbase, SQObjectPtr &outres,
                   SQUnsignedInteger raiseerror, ExecutionType et)
{
  if (_get_current_thread_id_func)
  {
    if (_nnativecalls == 0)
      _current_thread = _get_current_thread_id_func(this);
    else
      SQ_ASSERT(_current_thread == _get_current_thread_id_func(this));
  }
  if (_nnativecalls >= MAX_NATIVE_CALLS)
  {
    Raise_Error("Native stack overflow");
    return false;
  }
  RunDepth depth(this);
  SQ_ASSERT(et == EXEC_CALL && sq_type(closure) == OT_CLOSURE);
  if (et != EXEC_CALL || sq_type(closure) != OT_CLOSURE)
  {
    Raise_Error("attempt to call '%s'", GetTypeName(closure));
    return false;
  }
  _temp_reg = closure;
  if (!StartCall<debughookPresent>(_closure(_temp_reg), _top - nargs, nargs, stackbase, false))
  {
    if (!ci) CallErrorHandler(_lasterror);
    return false;
  }
  ci->_root = SQTrue;
  for (;;)
  {
    const SQInstruction &i = *ci->_ip++;
    if (i.op == _OP_RETURN)
    {
      if (Return<debughookPresent>(i._arg0, i._arg1, _temp_reg))
      {
        outres = std::move(_temp_reg);
        return true;
      }
      continue;
    }
    if (i.op == _OP_DATA_NOP || i.op > _OP_CHECK_TYPE) continue;
    Raise_Error("opcode %d cannot run yet", int(i.op));
    break;
  }

  SQObjectPtr error = _lasterror;
  if (!sq_isnull(error) && (_sharedstate->_notifyallexceptions || raiseerror)) CallErrorHandler(error);
  while (ci)
  {
    if (_debughook)
      for (SQInteger n = 0; n < ci->_ncalls; n++) CallDebugHook('r');
    bool root = ci->_root;
    LeaveFrame();
    if (root) break;
  }
  _lasterror = error;
  return false;
}

template bool SQVM::Execute<false>(SQObjectPtr &, SQInteger, SQInteger, SQObjectPtr &, SQUnsignedInteger,
                                   ExecutionType);
template bool SQVM::Execute<true>(SQObjectPtr &, SQInteger, SQInteger, SQObjectPtr &, SQUnsignedInteger, ExecutionType);
