// Generators: yield moves a frame off the VM stack, resume moves it back, with traps kept relative to the base.
#include "sqgenerator.h"

// Parks a generator function's frame in a heap object and rebuilds it later at whatever stack
// position is then on top. A generator starts as running; Yield accepts just that state and leaves
// it suspended, Resume accepts just suspended and makes it running again, and Kill ends both.
// Stack positions inside trap records are stored relative to the frame base, which is what lets
// the frame move between the two calls.
SQGenerator *SQGenerator::Create(SQSharedState *ss, SQClosure *closure)
{
  return new (sq_vm_malloc(ss->_allocctx, sizeof(SQGenerator))) SQGenerator(ss, closure);
}

SQGenerator::SQGenerator(SQSharedState *ss, SQClosure *closure)
    : _closure{closure}, _stack(ss->_allocctx), _ci(), _etraps(ss->_allocctx), _state(eRunning)
{
  _ci._generator = nullptr;
  LinkInto(ss);
}

SQGenerator::~SQGenerator()
{
  UnlinkFromChain();
}

void SQGenerator::Release()
{
  // Copied out first, since _sharedstate cannot be read once the destructor has run.
  SQAllocContext ctx = _sharedstate->_allocctx;
  _etraps.release();
  _ci._closure.Null();
  _stack.release();
  _closure.Null();
  this->~SQGenerator();
  sq_vm_free(ctx, this, sizeof(SQGenerator));
}

void SQGenerator::Mark(SQCollectable **chain)
{
  if (IsMarked()) return;
  _uiRef |= MARK_FLAG;
  for (SQObjectPtr &o : _stack) SQSharedState::MarkObject(o, chain);
  SQSharedState::MarkObject(_closure, chain);
  RemoveFromChain(&_sharedstate->_gc_chain, this);
  AddToChain(chain, this);
}

void SQGenerator::Finalize()
{
  _stack.resize(0);
  _closure.Null();
}

void SQGenerator::Kill()
{
  _state = eDead;
  _stack.resize(0);
  _closure.Null();
}

bool SQGenerator::Yield(SQVM *v, SQInteger target)
{
  if (_state == eSuspended)
  {
    v->Raise_Error("internal vm error, yielding dead generator");
    return false;
  }
  if (_state == eDead)
  {
    v->Raise_Error("internal vm error, yielding a dead generator");
    return false;
  }
  SQInteger size = v->_top - v->_stackbase;
  // Sized for the whole frame so that Resume reserves as many slots again, though just those below
  // target are copied: with size 10 and target 4, slots 4 to 9 are not saved.
  _stack.resize(uint32_t(size));
  SQObjectPtr *base = &v->_stack._vals[v->_stackbase];
  // A suspended generator does not keep its this alive.
  const SQObject &self = base[0];
  if (ISREFCOUNTED(sq_type(self)))
  {
    SQObjectPtr weak(_refcounted(self)->GetWeakRef(_sharedstate->_allocctx, sq_type(self), self._flags));
    _stack._vals[0] = std::move(weak);
  }
  else
    _stack._vals[0] = self;
  for (SQInteger n = 1; n < target; n++) _stack._vals[n] = base[n];
  // Clears slots at and above target too, so a caller must already have taken the yielded value
  // out of the frame.
  for (SQInteger j = 0; j < size; j++) base[j].Null();
  _ci = *v->ci;
  _ci._generator = nullptr;
  for (SQInt32 i = 0; i < _ci._etraps; i++)
  {
    TrapRecord tr = v->_trapstack.top();
    v->_trapstack.pop_back();
    // With the frame at 100, a trap saved at base 100 and size 112 is stored as 0 and 12; resumed
    // at 340 it becomes 340 and 352. Popping here and again in Resume reverses the order twice, so
    // the innermost trap ends on top again.
    tr._stackbase -= v->_stackbase;
    tr._stacksize -= v->_stackbase;
    _etraps.push_back(tr);
  }
  _state = eSuspended;
  return true;
}

bool SQGenerator::Resume(SQVM *v, SQObjectPtr &dest)
{
  if (_state == eDead)
  {
    v->Raise_Error("resuming dead generator");
    return false;
  }
  if (_state == eRunning)
  {
    v->Raise_Error("resuming active generator");
    return false;
  }
  // Taken as an index before EnterFrame makes another frame current and changes _stackbase.
  SQInteger target = &dest - &v->_stack._vals[v->_stackbase];
  SQ_ASSERT(target >= 0 && target <= 255);
  SQInteger size = _stack.size();
  SQInteger newbase = v->_top;
  // Nothing in the generator has changed yet, so after a failure it is still suspended with its
  // frame intact.
  if (!v->EnterFrame(newbase, newbase + size, false)) return false;
  CallInfo *ci = v->ci;
  ci->_generator = this;
  ci->_target = SQInt32(target);
  ci->_closure = _ci._closure;
  ci->_ip = _ci._ip;
  ci->_literals = _ci._literals;
  ci->_ncalls = _ci._ncalls;
  ci->_etraps = _ci._etraps;
  ci->_root = _ci._root;
  for (SQInt32 i = 0; i < _ci._etraps; i++)
  {
    TrapRecord tr = _etraps.top();
    _etraps.pop_back();
    tr._stackbase += newbase;
    tr._stacksize += newbase;
    v->_trapstack.push_back(tr);
  }
  SQObjectPtr *base = &v->_stack._vals[newbase];
  // Slot 0 may hold a weak reference; if its target has died, the resumed function sees null as
  // this.
  base[0] = _realval(_stack._vals[0]);
  for (SQInteger n = 1; n < size; n++)
  {
    base[n] = std::move(_stack._vals[n]);
  }
  _state = eRunning;
  // Called last, when the frame, its traps and the state are all in place.
  if (v->_debughook) v->CallDebugHook('c');
  return true;
}
