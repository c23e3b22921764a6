// The cycle collector: marks what the roots reach with an explicit work list, then finalizes or resurrects
// the collectables left unreachable.
#include "sqarray.h"
#include "sqvm.h"

// Runs a collection in two phases. RunMark seeds the _gc_pending list from the roots and pops
// until it is empty; each Mark flags its object, queues what it holds and moves it from _gc_chain
// to the caller's chain, so _gc_chain ends up holding just the unreachable objects. CollectGarbage
// then finalizes those, while ResurrectUnreachable puts them in an array and keeps them alive.
// Both end by clearing the mark flags and leaving the survivors on _gc_chain.
void SQSharedState::MarkObject(SQObjectPtr &o, SQCollectable **)
{
  switch (sq_type(o))
  {
  case OT_TABLE:
  case OT_ARRAY:
  case OT_USERDATA:
  case OT_CLOSURE:
  case OT_NATIVECLOSURE:
  case OT_GENERATOR:
  case OT_THREAD:
  case OT_FUNCPROTO:
  case OT_CLASS:
  case OT_INSTANCE:
  case OT_OUTER:
    MarkCollectable(static_cast<SQCollectable *>(_refcounted(o)));
    break;
  default:
    break;
  }
}

void SQSharedState::MarkCollectable(SQCollectable *c)
{
  if (!c->IsMarked()) c->_sharedstate->_gc_pending.push_back(c);
}

void SQSharedState::RunMark(SQVM *, SQCollectable **chain)
{
  if (sq_type(_rootvm) == OT_THREAD) MarkCollectable(_thread(_rootvm));
  _hostrefs.Mark(chain);
  MarkObject(_registry, chain);
  MarkObject(_consts, chain);
  MarkObject(_metamethodindex, chain);
  for (SQObjectPtr *c :
       {&_null_default_delegate, &_integer_default_delegate, &_float_default_delegate, &_bool_default_delegate,
        &_string_default_delegate, &_array_default_delegate, &_table_default_delegate, &_closure_default_delegate,
        &_generator_default_delegate, &_thread_default_delegate, &_class_default_delegate, &_instance_default_delegate,
        &_weakref_default_delegate, &_userdata_default_delegate})
    MarkObject(*c, chain);
  MarkObject(_docstrings, chain);
  // Each Mark queues what its object references; an object queued twice is marked once.
  while (!_gc_pending.empty())
  {
    // Popped before Mark runs, because Mark pushes onto this same list and a later pop would
    // remove a child instead.
    SQCollectable *c = _gc_pending.top();
    _gc_pending.pop_back();
    c->Mark(chain);
  }
  _gc_pending.release();
}

SQInteger SQSharedState::CollectGarbage(SQVM *vm)
{
  SQCollectable *tchain = nullptr;
  RunMark(vm, &tchain);
  // What is left on the chain is unreachable.
  SQInteger n = 0;
  if (SQCollectable *t = _gc_chain)
  {
    __ObjAddRef(t);
    while (t)
    {
      // Finalize can free neighbours on the chain, so _next is read after it and referenced before
      // t is released. If only arrays A and B hold each other, finalizing A frees B, _next becomes
      // null and n ends at 1.
      t->Finalize();
      SQCollectable *next = t->_next;
      n++;
      if (next) __ObjAddRef(next);
      __ObjRelease(t);
      t = next;
    }
  }
  // Marks stay on until here: a set flag keeps a count from reaching zero and tells destructors to
  // leave the chain alone.
  for (SQCollectable *t = tchain; t; t = t->_next) t->UnMark();
  _gc_chain = tchain;
  return n;
}

SQInteger SQSharedState::ResurrectUnreachable(SQVM *vm)
{
  SQCollectable *tchain = nullptr;
  RunMark(vm, &tchain);
  SQCollectable *unreachable = _gc_chain;
  // Swapped before SQArray::Create, which links the new array at the head of _gc_chain; it must
  // not join the list walked below.
  _gc_chain = tchain;
  SQInteger n = 0;
  SQObjectPtr result;
  if (unreachable)
  {
    SQArray *ret = SQArray::Create(this, 0);
    result = ret;
    SQCollectable *last = nullptr;
    for (SQCollectable *t = unreachable; t; t = t->_next)
    {
      last = t;
      n++;
      SQObjectType type = t->GetType();
      // Prototypes and outers stay out of the array but are counted: three closures and one
      // prototype give n = 4 and three elements.
      if (type == OT_FUNCPROTO || type == OT_OUTER) continue;
      SQObject o;
      o._type = type;
      o._flags = 0;
      o._unVal.pRefCounted = t;
      ret->Append(o);
    }
    last->_next = _gc_chain;
    if (_gc_chain) _gc_chain->_prev = last;
    _gc_chain = unreachable;
  }
  for (SQCollectable *t = _gc_chain; t; t = t->_next) t->UnMark();
  vm->Push(result);
  return n;
}
