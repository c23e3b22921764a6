// The object model: releases, weak references, collectable chains, delegates, type names, arrays and userdata.
#include "sqarray.h"
#include "sqstate.h"
#include "sqtable.h"
#include "squserdata.h"
#include "sqvm.h"

#include <memory/kor_memBase.h>

namespace
{
// Releases run inline up to this depth; deeper ones wait in the queue for the outermost release to run them.
constexpr int MAX_RELEASE_DEPTH = 32;

// Per thread: a family is used by one thread at a time, and several families may run on several threads.
struct ReleaseQueue
{
  // Releases now nested on this thread; the queue is drained when the outermost one sees 1.
  int depth;
  uint32_t count;
  uint32_t capacity;
  SQRefCounted **items;
};
thread_local ReleaseQueue release_queue = {0, 0, 0, nullptr};

void queue_release(ReleaseQueue &q, SQRefCounted *obj)
{
  if (q.count == q.capacity)
  {
    // Grows 64, 128, 256 and so on. The storage comes straight from scriptmem, as the queue
    // belongs to a thread and not to an allocation context.
    q.capacity = q.capacity ? q.capacity * 2 : 64;
    q.items = (SQRefCounted **)scriptmem->realloc(q.items, sizeof(SQRefCounted *) * q.capacity);
  }
  q.items[q.count++] = obj;
}
} // namespace

// In a chain of 100 objects, each holding the next, objects 1 to 32 are released nested and the
// 33rd is queued. After those calls unwind, the outermost one releases the 33rd, which nests down
// to the 64th and queues the 65th, and so on to the end.
void sq_release_refcounted(SQRefCounted *obj)
{
  ReleaseQueue &q = release_queue;
  if (q.depth >= MAX_RELEASE_DEPTH)
  {
    // The queue holds a reference, so an object revived meanwhile through a weak reference stays valid.
    obj->_uiRef = 1;
    queue_release(q, obj);
    return;
  }
  q.depth++;
  obj->Release();
  // depth stays at 1 during the drain, so releases started from it see at least 2 and never begin
  // a drain of their own.
  if (q.depth == 1 && q.items)
  {
    while (q.count)
    {
      // The entry is taken out before Release, which may queue more objects and move items.
      SQRefCounted *o = q.items[--q.count];
      // Drops the queue's own reference; an object that gained another one meanwhile keeps living.
      if (--o->_uiRef == 0) o->Release();
    }
    scriptmem->free(q.items);
    q.items = nullptr;
    q.capacity = 0;
  }
  q.depth--;
}

void sq_refuse_null_holder()
{
  if (kor_assert_failed(false, __FILE__, __LINE__, __FUNCTION__, "_unVal.pTable", nullptr)) kor_debug_trap();
}

SQRefCounted::~SQRefCounted()
{
  if (_weakref)
  {
    // The weak reference object may still have holders, so it is emptied here and not freed.
    _weakref->_obj._type = OT_NULL;
    _weakref->_obj._unVal.pRefCounted = nullptr;
  }
}

void SQRefCounted::operator delete(void *p)
{
  memfree_anywhere(p);
}

// The type and flags of the first request are the ones kept; while that weak reference exists,
// later calls return it and ignore their arguments.
SQWeakRef *SQRefCounted::GetWeakRef(SQAllocContext ctx, SQObjectType type, SQUnsignedInteger32 flags)
{
  if (!_weakref)
  {
    SQWeakRef *w = new (sq_vm_malloc(ctx, sizeof(SQWeakRef))) SQWeakRef();
    w->_obj._type = type;
    w->_obj._flags = flags;
    w->_obj._unVal.pRefCounted = this;
    // Kept here because the target, and the way to its context, may be gone when the weak
    // reference is released.
    w->_allocctx = ctx;
    _weakref = w;
  }
  return _weakref;
}

void SQWeakRef::Release()
{
  // A live target must forget this object, or its next GetWeakRef would return freed memory. A
  // dead target has already set the type to null, so nothing is touched.
  if (ISREFCOUNTED(_obj._type)) _obj._unVal.pRefCounted->_weakref = nullptr;
  SQAllocContext ctx = _allocctx;
  this->~SQWeakRef();
  sq_vm_free(ctx, this, sizeof(SQWeakRef));
}

void SQCollectable::AddToChain(SQCollectable **chain, SQCollectable *c)
{
  // Overwrites both links, so c must not be on another chain at this point.
  c->_prev = nullptr;
  c->_next = *chain;
  if (*chain) (*chain)->_prev = c;
  *chain = c;
}

void SQCollectable::RemoveFromChain(SQCollectable **chain, SQCollectable *c)
{
  // An object without _prev is taken for the head, so chain has to be the one that holds c;
  // otherwise the head of an unrelated chain would be replaced.
  if (c->_prev)
    c->_prev->_next = c->_next;
  else
    *chain = c->_next;
  if (c->_next) c->_next->_prev = c->_prev;
  c->_next = nullptr;
  c->_prev = nullptr;
}

void SQCollectable::LinkInto(SQSharedState *ss)
{
  _sharedstate = ss;
  AddToChain(&ss->_gc_chain, this);
}

void SQCollectable::UnlinkFromChain()
{
  // A marked object sits on the collector's local chain, whose head is not reachable from here.
  if (!IsMarked()) RemoveFromChain(&_sharedstate->_gc_chain, this);
}

bool SQDelegable::SetDelegate(SQTable *mt)
{
  // If a already delegates to b, b.SetDelegate(a) walks a, then b, and is refused, which keeps
  // each delegate chain finite. A null mt skips the walk and clears the delegate.
  for (SQTable *t = mt; t; t = t->_delegate)
    if (t == this) return false;
  // The new table is referenced and stored before the old one is released, so setting the same
  // table again cannot free it.
  if (mt) __ObjAddRef(mt);
  SQTable *old = _delegate;
  _delegate = mt;
  __ObjRelease(old);
  return true;
}

bool SQDelegable::GetMetaMethod(SQVM *v, SQMetaMethod mm, SQObjectPtr &res)
{
  // Without a delegate the result is false and res is left as it was.
  return _delegate && _delegate->Get(v->_sharedstate->_metamethodnames[mm], res);
}

const SQChar *IdType2Name(SQObjectType type)
{
  // Works on the raw type bits; closures, native closures and prototypes share one name.
  switch (_RAW_TYPE(type))
  {
  case 0:
  case _RT_NULL:
    return "null";
  case _RT_INTEGER:
    return "integer";
  case _RT_FLOAT:
    return "float";
  case _RT_BOOL:
    return "bool";
  case _RT_STRING:
    return "string";
  case _RT_TABLE:
    return "table";
  case _RT_ARRAY:
    return "array";
  case _RT_GENERATOR:
    return "generator";
  case _RT_CLOSURE:
  case _RT_NATIVECLOSURE:
  case _RT_FUNCPROTO:
    return "function";
  case _RT_USERDATA:
  case _RT_USERPOINTER:
    return "userdata";
  case _RT_THREAD:
    return "thread";
  case _RT_CLASS:
    return "class";
  case _RT_INSTANCE:
    return "instance";
  case _RT_WEAKREF:
    return "weakref";
  case _RT_OUTER:
    return "outer";
  default:
    return nullptr;
  }
}

const SQChar *GetTypeName(const SQObject &obj)
{
  return IdType2Name(sq_type(obj));
}

SQObjectPtr::SQObjectPtr(SQVM *v, const SQChar *s, SQInteger len)
    : SQObjectPtr(SQString::Create(v->_sharedstate, s, len))
{
}

SQString *SQString::Create(SQSharedState *ss, const SQChar *s, SQInteger len)
{
  return ss->_stringtable->Add(s, len);
}

void SQString::Release()
{
  _owner->_stringtable->Remove(this);
}

// A null position starts at 0, and the return value is the next position or -1 at the end. For
// "ab" the steps give (0, 97) returning 1, (1, 98) returning 2, then -1.
SQInteger SQString::Next(const SQObjectPtr &refpos, SQObjectPtr &outkey, SQObjectPtr &outval)
{
  SQInteger idx = 0;
  if (sq_type(refpos) == OT_INTEGER)
    idx = _integer(refpos);
  else if (sq_type(refpos) != OT_NULL)
    SQ_ASSERT_TEXT("!\"Invalid iteration position type\"");
  if (idx < 0 || idx >= _len) return -1;
  outkey = idx;
  // Bytes read as signed on every platform: 200 comes out as -56.
  outval = SQInteger((signed char)_val[idx]);
  return idx + 1;
}

SQArray *SQArray::Create(SQSharedState *ss, SQInteger n)
{
  return new (sq_vm_malloc(ss->_allocctx, sizeof(SQArray))) SQArray(ss, n);
}

SQArray::SQArray(SQSharedState *ss, SQInteger n) : _values(ss->_allocctx)
{
  _values.resize(uint32_t(n));
  LinkInto(ss);
}

SQArray::~SQArray()
{
  UnlinkFromChain();
}

void SQArray::Release()
{
  // Saved before the destructor ends the life of _values, because freeing the block needs the
  // context.
  SQAllocContext ctx = _values._allocctx;
  this->~SQArray();
  sq_vm_free(ctx, this, sizeof(SQArray));
}

void SQArray::Mark(SQCollectable **chain)
{
  if (IsMarked()) return;
  // Flagged before the elements are visited, so an array that contains itself is not queued again.
  _uiRef |= MARK_FLAG;
  for (SQObjectPtr &o : _values) SQSharedState::MarkObject(o, chain);
  RemoveFromChain(&_sharedstate->_gc_chain, this);
  AddToChain(chain, this);
}

void SQArray::Finalize()
{
  _values.resize(0);
}

void SQArray::Extend(const SQArray *a)
{
  // The size is read once, so the loop ends even when a is this array.
  uint32_t n = a->_values.size();
  for (uint32_t i = 0; i < n; i++) Append(a->_values[i]);
}

void SQArray::Resize(SQInteger n)
{
  _values.resize(uint32_t(n));
  ShrinkIfNeeded();
}

bool SQArray::Insert(SQInteger idx, const SQObject &val)
{
  // An index equal to the size is accepted and appends; Remove refuses that index.
  if (idx < 0 || idx > SQInteger(_values.size())) return false;
  // The temporary holder keeps its own reference while the elements shift, even if val refers to
  // one of them.
  _values.insert(uint32_t(idx), SQObjectPtr(val));
  return true;
}

bool SQArray::Remove(SQInteger idx)
{
  if (idx < 0 || idx >= SQInteger(_values.size())) return false;
  _values.remove(uint32_t(idx));
  ShrinkIfNeeded();
  return true;
}

void SQArray::Pop()
{
  // Does not check for an empty array, so the caller must. The value is held until the array has
  // shrunk, so releasing it comes last.
  SQObjectPtr last(std::move(_values.top()));
  _values.pop_back();
  ShrinkIfNeeded();
}

// Compares stored words, not meaning: integer 1 differs from float 1.0, two nested arrays match
// just when they are the same object, and a frozen reference differs from an unfrozen one.
bool SQArray::IsBinaryEqual(const SQArray *a) const
{
  if (a == this) return true;
  if (a->_values.size() != _values.size()) return false;
  for (uint32_t i = 0; i < _values.size(); i++)
  {
    const SQObject &x = _values[i], &y = a->_values[i];
    if (x._type != y._type || x._flags != y._flags || x._unVal.raw != y._unVal.raw) return false;
  }
  return true;
}

SQUserData *SQUserData::Create(SQSharedState *ss, SQInteger size)
{
  // Header and payload share one block. A request for 24 bytes stores 32 in _size, and Release
  // needs that same figure to free the block.
  SQInteger stored = size + 8;
  void *p = sq_vm_malloc(ss->_allocctx, sizeof(SQUserData) + size_t(stored));
  return new (p) SQUserData(ss, stored);
}

SQUserData::SQUserData(SQSharedState *ss, SQInteger size) : _size(size), _hook(nullptr), _typetag(nullptr)
{
  LinkInto(ss);
}

SQUserData::~SQUserData()
{
  // Drops the reference held on the delegate table; SQDelegable keeps it as a plain pointer that
  // nothing else releases.
  SetDelegate(nullptr);
  UnlinkFromChain();
}

void SQUserData::Release()
{
  // No reference is taken around the hook: it must not make new ones.
  if (_hook) _hook(Data(), _size);
  SQInteger size = _size;
  SQAllocContext ctx = _sharedstate->_allocctx;
  this->~SQUserData();
  sq_vm_free(ctx, this, sizeof(SQUserData) + size_t(size));
}

void SQUserData::Mark(SQCollectable **chain)
{
  if (IsMarked()) return;
  _uiRef |= MARK_FLAG;
  // Just the delegate is followed; references kept inside the payload bytes are invisible to the
  // collector.
  if (_delegate) SQSharedState::MarkCollectable(_delegate);
  RemoveFromChain(&_sharedstate->_gc_chain, this);
  AddToChain(chain, this);
}
