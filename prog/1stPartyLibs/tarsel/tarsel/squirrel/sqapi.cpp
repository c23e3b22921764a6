// The embedding API: the sq_ functions through which hosts and libraries drive a VM.
#include "sqvm.h"

SQRESULT sq_throwerror(HSQUIRRELVM v, const SQChar *err)
{
  v->_lasterror = SQString::Create(v->_sharedstate, err, -1);
  return SQ_ERROR;
}

HSQUIRRELVM sq_open(SQInteger initialstacksize)
{
  SQAllocContext ctx;
  sq_vm_init_alloc_context(&ctx);
  SQSharedState *ss = new (sq_vm_malloc(ctx, sizeof(SQSharedState))) SQSharedState(ctx);
  ss->Init();
  SQVM *v = new (sq_vm_malloc(ctx, sizeof(SQVM))) SQVM(ss);
  ss->_rootvm = v;
  sq_vm_assign_to_alloc_context(ctx, v);
  v->Init(nullptr, initialstacksize);
  return v;
}

void sq_close(HSQUIRRELVM v)
{
  SQSharedState *ss = v->_sharedstate;
  _thread(ss->_rootvm)->Finalize();
  SQAllocContext ctx = ss->_allocctx;
  ss->~SQSharedState();
  sq_vm_free(ctx, ss, sizeof(SQSharedState));
  sq_vm_destroy_alloc_context(&ctx);
}
