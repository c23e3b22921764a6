// Script classes and instances: inheritance by copy, member slots, locking with lock stamps, instance lifetime.
#include "sqclass.h"
#include "sqclosure.h"
#include "sqvm.h"

// Each class maps a member name to an encoded index into its field defaults or its methods, and a
// derived class starts with copies of both arrays and of the table, so inherited indices stay
// valid in it. Create locks the base before this copying, and CreateInstance locks the class
// before sizing an instance, because values live inside the instance's block at their field index.
// Instances borrow the class's member table as delegate and hold a counted reference to the class.
SQClass::SQClass(SQSharedState *ss, SQClass *base)
    : _base(base), _defaultvalues(ss->_allocctx), _methods(ss->_allocctx), _typetag(nullptr), _hook(nullptr),
      _constructoridx(-1), _udsize(0), _lockedTypeId(0), _isbuiltin(0), _builtintype(0)
{
  if (base)
  {
    __ObjAddRef(base);
    _constructoridx = base->_constructoridx;
    _udsize = base->_udsize;
    _defaultvalues.copy(base->_defaultvalues);
    _methods.copy(base->_methods);
    for (int i = 0; i < MT_LAST; i++) _metamethods[i] = base->_metamethods[i];
    _members = base->_members->Clone();
  }
  else
    _members = SQTable::Create(ss, 0);
  __ObjAddRef(_members);
  LinkInto(ss);
}

SQClass *SQClass::Create(SQVM *v, SQClass *base)
{
  if (base)
  {
    if (base->_isbuiltin)
    {
      v->Raise_Error("Cannot inherit from built-in type '%s'", IdType2Name(SQObjectType(base->_builtintype)));
      return nullptr;
    }
    if (!base->IsLocked() && !base->Lock(v)) return nullptr;
  }
  SQSharedState *ss = v->_sharedstate;
  return new (sq_vm_malloc(ss->_allocctx, sizeof(SQClass))) SQClass(ss, base);
}

SQClass::~SQClass()
{
  UnlinkFromChain();
  Finalize();
}

void SQClass::Release()
{
  if (_hook) _hook(_typetag, 0);
  SQAllocContext ctx = _sharedstate->_allocctx;
  this->~SQClass();
  sq_vm_free(ctx, this, sizeof(SQClass));
}

// The defaults are nulled but the array keeps its length, since instances still read its size to
// know how many values to clear. Pointers are cleared before the releases, so code reached from
// them finds no half-released table or base.
void SQClass::Finalize()
{
  for (SQClassMember &m : _defaultvalues) m.val.Null();
  _methods.resize(0);
  for (SQObjectPtr &mm : _metamethods) mm.Null();
  SQTable *members = _members;
  SQClass *base = _base;
  _members = nullptr;
  _base = nullptr;
  __ObjRelease(members);
  __ObjRelease(base);
}

void SQClass::Mark(SQCollectable **chain)
{
  // Setting the flag before visiting children ends cycles, such as a method that refers back to
  // its class.
  if (IsMarked()) return;
  _uiRef |= MARK_FLAG;
  if (_members) SQSharedState::MarkCollectable(_members);
  if (_base) SQSharedState::MarkCollectable(_base);
  for (SQClassMember &m : _defaultvalues) SQSharedState::MarkObject(m.val, chain);
  for (SQClassMember &m : _methods) SQSharedState::MarkObject(m.val, chain);
  for (SQObjectPtr &mm : _metamethods) SQSharedState::MarkObject(mm, chain);
  RemoveFromChain(&_sharedstate->_gc_chain, this);
  AddToChain(chain, this);
}

bool SQClass::NewSlot(SQSharedState *ss, const SQObjectPtr &key, const SQObjectPtr &val, bool bstatic)
{
  bool isfunction = sq_type(val) == OT_CLOSURE || sq_type(val) == OT_NATIVECLOSURE;
  bool isstatic = bstatic || isfunction;
  SQObjectPtr temp;
  // A field's default can be replaced whether or not the class is locked: instances hold their own copies.
  if (_members->Get(key, temp) && _isfield(temp))
  {
    _defaultvalues[_member_idx(temp)].val = val;
    return true;
  }
  // Locking freezes the field layout only. Methods can still be added later, but classes already
  // derived keep their own copies and don't see them.
  if (IsLocked() && !isstatic) return false;
  if (_members->CountUsed() >= MEMBER_MAX_COUNT) return false;
  if (!isstatic)
  {
    // A new field hides a method of the same name; the method's slot stays.
    _members->NewSlot(key, SQObjectPtr(_make_field_idx(_defaultvalues.size())));
    // The index stored above is the size before this push: with two fields present, the new one
    // gets index 2.
    _defaultvalues.push_back(SQClassMember{val});
    return true;
  }
  if (isfunction)
  {
    // Metamethods go into their own array and get no entry in the member table.
    SQInteger mmidx = ss->GetMetaMethodIdxByName(key);
    if (mmidx >= 0)
    {
      _metamethods[mmidx] = val;
      return true;
    }
  }
  SQObjectPtr theval = val;
  if (_base && sq_type(val) == OT_CLOSURE)
  {
    // Inside the method `base` names this class's base.
    SQClosure *c = _closure(val)->Clone();
    c->_base = _base;
    __ObjAddRef(_base);
    theval = c;
  }
  // Fields have returned by now, so a non-null temp is a method index. An override reuses that
  // slot: a method inherited at index 3 stays at 3, which also keeps the copied _constructoridx
  // right.
  if (sq_type(temp) == OT_NULL)
  {
    if (sq_isidentical(key, ss->_constructorname)) _constructoridx = _methods.size();
    _members->NewSlot(key, SQObjectPtr(_make_method_idx(_methods.size())));
    _methods.push_back(SQClassMember{theval});
  }
  else
    _methods[_member_idx(temp)].val = theval;
  return true;
}

SQInteger SQClass::Next(const SQObjectPtr &refpos, SQObjectPtr &outkey, SQObjectPtr &outval)
{
  SQObjectPtr oval;
  SQInteger idx = _members->Next(false, refpos, outkey, oval);
  if (idx == -1) return -1;
  uint32_t midx = _member_idx(oval);
  if (_isfield(oval))
    outval = _realval(_defaultvalues[midx].val);
  else
    outval = _methods[midx].val;
  return idx;
}

// Bases lock first. The stamp is set after the metamethod runs, so that call can still add fields.
// A failing metamethod gives false once; later calls see the stamp and return true.
bool SQClass::Lock(SQVM *v)
{
  if (_lockedTypeId) return true;
  if (_base && !_base->Lock(v)) return false;
  bool ok = true;
  if (sq_type(_metamethods[MT_LOCK]) != OT_NULL)
  {
    SQInteger top = v->_top;
    v->Push(SQObjectPtr(this));
    SQObjectPtr closure = _metamethods[MT_LOCK], res;
    ok = v->Call(closure, 1, top, res, SQTrue);
    while (v->_top > top) v->Pop();
  }
  // Locked whatever the metamethod did; the stamp comes from the family's counter, never from an address,
  // so a class allocated where a freed one was never matches a member hint cached for the old one.
  _lockedTypeId = _sharedstate->NewClassLockStamp();
  return ok;
}

SQInstance *SQClass::CreateInstance(SQVM *v)
{
  if (!IsLocked() && !Lock(v)) return nullptr;
  SQSharedState *ss = _sharedstate;
  SQInteger size = SQInstance::BlockSize(this);
  SQInstance *inst = new (sq_vm_malloc(ss->_allocctx, size_t(size))) SQInstance(ss, this, size);
  // User data takes the tail of the block: with size 96 and _udsize 16 it starts at byte 80.
  if (_udsize) inst->_userpointer = (SQUserPointer)((char *)inst + size - _udsize);
  return inst;
}

SQInstance::SQInstance(SQSharedState *ss, SQClass *c, SQInteger memsize)
    : _hook(nullptr), _allocctx(ss->_allocctx), _memsize(memsize)
{
  _class = c;
  uint32_t n = c->_defaultvalues.size();
  // Slot 0 is already constructed as part of the object; the others are raw memory and must be
  // constructed before assignment, which would otherwise release garbage.
  for (uint32_t i = 1; i < n; i++) new (&_values[i]) SQObjectPtr();
  for (uint32_t i = 0; i < n; i++) _values[i] = c->_defaultvalues[i].val;
  Init(ss);
}

// Copies the source's current field values, not the class defaults. The hook and user pointer are
// not carried over.
SQInstance::SQInstance(SQSharedState *ss, SQInstance *src, SQInteger memsize)
    : _hook(nullptr), _allocctx(ss->_allocctx), _memsize(memsize)
{
  _class = src->_class;
  uint32_t n = src->_class->_defaultvalues.size();
  for (uint32_t i = 1; i < n; i++) new (&_values[i]) SQObjectPtr();
  for (uint32_t i = 0; i < n; i++) _values[i] = src->_values[i];
  Init(ss);
}

void SQInstance::Init(SQSharedState *ss)
{
  _userpointer = nullptr;
  _hook = nullptr;
  __ObjAddRef(_class);
  _delegate = _class->_members;
  LinkInto(ss);
}

SQInstance::~SQInstance()
{
  UnlinkFromChain();
  if (_class) Finalize();
  // The delegate is the class's member table and holds no reference of its own.
  _delegate = nullptr;
}

void SQInstance::Release()
{
  // A hook that stores the instance somewhere keeps it alive.
  _uiRef++;
  if (_hook) _hook(_userpointer, 0);
  _uiRef--;
  if (_uiRef > 0) return;
  // Size and context are read before the destructor, which drops the class the size came from.
  SQInteger size = _memsize;
  SQAllocContext ctx = _allocctx;
  this->~SQInstance();
  sq_vm_free(ctx, this, size_t(size));
}

void SQInstance::Finalize()
{
  // The count must be taken before the class is released, as that may free it.
  uint32_t n = _class ? _class->_defaultvalues.size() : 0;
  SQClass *c = _class;
  _class = nullptr;
  __ObjRelease(c);
  for (uint32_t i = 0; i < n; i++) _values[i].Null();
}

void SQInstance::Mark(SQCollectable **chain)
{
  if (IsMarked()) return;
  _uiRef |= MARK_FLAG;
  if (_class)
  {
    SQSharedState::MarkCollectable(_class);
    uint32_t n = _class->_defaultvalues.size();
    for (uint32_t i = 0; i < n; i++) SQSharedState::MarkObject(_values[i], chain);
  }
  RemoveFromChain(&_sharedstate->_gc_chain, this);
  AddToChain(chain, this);
}

bool SQInstance::GetMetaMethod(SQVM *, SQMetaMethod mm, SQObjectPtr &res)
{
  // One lookup is enough, because inherited metamethods were copied when the class was created.
  if (!_class || sq_type(_class->_metamethods[mm]) == OT_NULL) return false;
  res = _class->_metamethods[mm];
  return true;
}

// Compares by identity up the base chain, so a class matches itself and its ancestors; a finalized
// instance matches nothing.
bool SQInstance::InstanceOf(SQClass *c) const
{
  for (SQClass *p = _class; p; p = p->_base)
    if (p == c) return true;
  return false;
}
