// Iteration and cloning: one foreach step over any iterable value, and the shallow copy behind clone.
#include "sqarray.h"
#include "sqclass.h"
#include "sqgenerator.h"
#include "sqvm.h"

#include <string.h>

// Takes one step over o1, leaving the key in o2, the value in o3 and the resume position in o4,
// which is null before the first step. At the end of the walk jump becomes exitcode; with a pair
// ready it gets a small fixed offset. A false return means failure, not the end.
bool SQVM::FOREACH_OP(SQObjectPtr &o1, SQObjectPtr &o2, SQObjectPtr &o3, SQObjectPtr &o4, int exitcode, int &jump)
{
  const bool frozen = sq_isfrozen(o1);
  // The flag sits on the reference and not on the object, so this must run after o2 and o3 have
  // been assigned. Without it a loop over a frozen container would hand out nested values that can
  // be modified.
  auto mark_frozen = [&]()
  {
    if (!frozen) return;
    o2._flags |= SQOBJ_FLAG_IMMUTABLE;
    o3._flags |= SQOBJ_FLAG_IMMUTABLE;
  };
  switch (sq_type(o1))
  {
  case OT_TABLE:
  {
    SQInteger i = _table(o1)->Next(false, o4, o2, o3);
    if (i == -1)
    {
      jump = exitcode;
      return true;
    }
    mark_frozen();
    o4 = i;
    jump = 1;
    return true;
  }
  case OT_ARRAY:
  {
    SQInteger pos = 0;
    if (sq_type(o4) == OT_INTEGER)
      pos = _integer(o4);
    else if (sq_type(o4) != OT_NULL)
      SQ_ASSERT_TEXT("!\"Invalid iteration position type\"");
    SQArray *a = _array(o1);
    // The unsigned compare also ends the loop for a negative position. Size is read again on each
    // step, so an array that shrinks during the loop ends it early.
    if (SQUnsignedInteger(pos) >= SQUnsignedInteger(a->Size()))
    {
      jump = exitcode;
      return true;
    }
    o2 = pos;
    o3 = _realval(a->_values[uint32_t(pos)]);
    // Here o4 is the next index: over two elements it goes null, 1, 2, and 2 >= 2 exits.
    o4 = pos + 1;
    mark_frozen();
    jump = 1;
    return true;
  }
  case OT_STRING:
  {
    SQInteger i = _string(o1)->Next(o4, o2, o3);
    if (i == -1)
    {
      jump = exitcode;
      return true;
    }
    o4 = i;
    jump = 1;
    return true;
  }
  case OT_CLASS:
  {
    SQInteger i = _class(o1)->Next(o4, o2, o3);
    if (i == -1)
    {
      jump = exitcode;
      return true;
    }
    mark_frozen();
    o4 = i;
    jump = 1;
    return true;
  }
  case OT_GENERATOR:
  {
    SQGenerator *gen = _generator(o1);
    if (gen->_state == SQGenerator::eDead)
    {
      jump = exitcode;
      return true;
    }
    if (gen->_state == SQGenerator::eRunning) break;
    // For generators o4 is the index last handed out, so null gives 0 and then 0 gives 1.
    SQInteger pos = sq_type(o4) == OT_INTEGER ? _integer(o4) + 1 : 0;
    o4 = pos;
    o2 = pos;
    // The resume's failures surface through the generator's frame.
    SQObjectPtr hold(o1);
    gen->Resume(this, o3);
    jump = 0;
    return true;
  }
  case OT_INSTANCE:
  case OT_USERDATA:
  {
    SQDelegable *d = _delegable(o1);
    if (!d->_delegate) break;
    SQObjectPtr nexti;
    if (d->GetMetaMethod(this, MT_NEXTI, nexti))
    {
      // _nexti gets the container and the previous key. Its result is both the loop key and the
      // next position, and null ends the walk.
      Push(o1);
      Push(o4);
      SQObjectPtr key;
      if (!CallMetaMethod(nexti, MT_NEXTI, 2, key)) return false;
      o2 = key;
      o4 = key;
      if (sq_isnull(key))
      {
        jump = exitcode;
        return true;
      }
      if (!Get(o1, key, o3, 0))
      {
        Raise_Error("_nexti returned an invalid idx");
        return false;
      }
      mark_frozen();
      jump = 1;
      return true;
    }
    // User data with a delegate but no _nexti has no members to walk.
    if (sq_type(o1) != OT_INSTANCE) break;
    SQInstance *inst = _instance(o1);
    SQObjectPtr entry;
    // The table yields an encoded member index and not the value. A field is read from the
    // instance, anything else from the class's methods.
    SQInteger i = inst->_delegate->Next(false, o4, o2, entry);
    if (i == -1)
    {
      jump = exitcode;
      return true;
    }
    uint32_t idx = _member_idx(entry);
    if (_isfield(entry))
      o3 = _realval(inst->_values[idx]);
    else
      o3 = inst->_class->_methods[idx].val;
    mark_frozen();
    o4 = i;
    jump = 1;
    return true;
  }
  default:
    break;
  }
  Raise_Error("cannot iterate %s", GetTypeName(o1));
  return false;
}

namespace
{
// The copy of an instance: its own field values, a fresh user-data area, no release hook.
SQInstance *clone_instance(SQInstance *src)
{
  SQClass *cls = src->_class;
  SQSharedState *ss = src->_sharedstate;
  SQInteger size = SQInstance::BlockSize(cls);
  SQInstance *inst = new (sq_vm_malloc(ss->_allocctx, size_t(size))) SQInstance(ss, src, size);
  if (cls->_udsize)
  {
    // The user-data area is the tail of the single block: with size 200 and _udsize 16 it starts
    // at byte 184.
    inst->_userpointer = (SQUserPointer)((char *)inst + size - cls->_udsize);
    // The area comes from the allocator uninitialised: zero it so nothing of another object shows through.
    memset(inst->_userpointer, 0, size_t(cls->_udsize));
  }
  return inst;
}
} // namespace

// The copy is built in a local and moved to target last, so a failure leaves target as it was.
// Types without a case here share the same object.
bool SQVM::Clone(const SQObjectPtr &self, SQObjectPtr &target)
{
  SQObjectPtr copy;
  switch (sq_type(self))
  {
  case OT_TABLE:
    copy = _table(self)->Clone();
    break;
  case OT_INSTANCE:
    copy = clone_instance(_instance(self));
    break;
  case OT_ARRAY:
  {
    SQArray *src = _array(self);
    SQArray *a = SQArray::Create(_sharedstate, 0);
    copy = a;
    a->_values.copy(src->_values);
    // Arrays have no delegate, so they return before the _cloned lookup.
    target = std::move(copy);
    return true;
  }
  case OT_CLASS:
  case OT_USERDATA:
    Raise_Error("cloning a %s", GetTypeName(self));
    return false;
  default:
    target = self;
    return true;
  }
  SQObjectPtr mm;
  SQDelegable *d = _delegable(copy);
  if (d->_delegate && d->GetMetaMethod(this, MT_CLONED, mm))
  {
    // _cloned runs with the copy as its this and the original as its argument.
    Push(copy);
    Push(self);
    SQObjectPtr dropped;
    if (!CallMetaMethod(mm, MT_CLONED, 2, dropped)) return false;
  }
  target = std::move(copy);
  return true;
}
