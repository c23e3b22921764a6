// The object model: heap object headers, weak references, the counting value holder and the metamethod numbers.
#pragma once

#include "squtils.h"

#include <cstddef>
#include <type_traits>

struct SQSharedState;

enum SQMetaMethod
{
  MT_ADD = 0,
  MT_SUB = 1,
  MT_MUL = 2,
  MT_DIV = 3,
  MT_UNM = 4,
  MT_MODULO = 5,
  MT_SET = 6,
  MT_GET = 7,
  MT_TYPEOF = 8,
  MT_NEXTI = 9,
  MT_CMP = 10,
  MT_CALL = 11,
  MT_CLONED = 12,
  MT_NEWSLOT = 13,
  MT_DELSLOT = 14,
  MT_TOSTRING = 15,
  MT_LOCK = 16,
  MT_LAST = 17
};

// Bit 31 of a collectable's count marks it during a collection.
#define MARK_FLAG 0x80000000

#define sq_type(o) ((o)._type)
#define sq_isnull(o) (sq_type(o) == OT_NULL)
#define _integer(o) ((o)._unVal.nInteger)
#define _float(o) ((o)._unVal.fFloat)
#define _string(o) ((o)._unVal.pString)
#define _table(o) ((o)._unVal.pTable)
#define _array(o) ((o)._unVal.pArray)
#define _closure(o) ((o)._unVal.pClosure)
#define _nativeclosure(o) ((o)._unVal.pNativeClosure)
#define _generator(o) ((o)._unVal.pGenerator)
#define _userdata(o) ((o)._unVal.pUserData)
#define _userpointer(o) ((o)._unVal.pUserPointer)
#define _thread(o) ((o)._unVal.pThread)
#define _funcproto(o) ((o)._unVal.pFunctionProto)
#define _class(o) ((o)._unVal.pClass)
#define _instance(o) ((o)._unVal.pInstance)
#define _delegable(o) ((o)._unVal.pDelegable)
#define _weakref(o) ((o)._unVal.pWeakRef)
#define _outer(o) ((o)._unVal.pOuter)
#define _refcounted(o) ((o)._unVal.pRefCounted)
#define _rawval(o) ((o)._unVal.raw)
#define _stringval(o) (_string(o)->_val)
#define sq_isfrozen(o) (((o)._flags & SQOBJ_FLAG_IMMUTABLE) != 0)

// The root of every heap object: virtual slots destructor, deleting destructor, Release; the count; the weak ref.
struct SQRefCounted
{
  SQRefCounted() = default;
  SQRefCounted(const SQRefCounted &) = delete;
  SQRefCounted &operator=(const SQRefCounted &) = delete;
  // A weak reference that outlives the object reads null.
  virtual ~SQRefCounted();
  // The last reference is gone: destroy the object and return its block to the script allocator.
  virtual void Release() = 0;
  // The object's one weak reference, made on the first request; the caller adds its own reference.
  SQWeakRef *GetWeakRef(SQAllocContext ctx, SQObjectType type, SQUnsignedInteger32 flags);
  // The deleting destructor frees through the engine heap; the VM itself never deletes objects this way.
  static void operator delete(void *p);

  SQUnsignedInteger _uiRef = 0;
  struct SQWeakRef *_weakref = nullptr;
};

// Called when a count drops to zero. Releases nest only so deep: deeper ones wait in a queue that the outermost
// release drains, so a long chain of objects never exhausts the native stack.
void sq_release_refcounted(SQRefCounted *obj);

// The counting helpers are inlined everywhere, the interpreter loop included: only a last release calls out.
__attribute__((always_inline)) inline void __AddRef(SQObjectType type, SQObjectValue unval)
{
  if (ISREFCOUNTED(type)) unval.pRefCounted->_uiRef++;
}
__attribute__((always_inline)) inline void __Release(SQObjectType type, SQObjectValue unval)
{
  if (ISREFCOUNTED(type) && --unval.pRefCounted->_uiRef == 0) sq_release_refcounted(unval.pRefCounted);
}
inline void __ObjRelease(SQRefCounted *obj)
{
  if (obj && --obj->_uiRef == 0) sq_release_refcounted(obj);
}
inline void __ObjAddRef(SQRefCounted *obj)
{
  obj->_uiRef++;
}

// Reports a holder built from a null pointer, in every build; the holder becomes null instead.
void sq_refuse_null_holder();

// dest = src in its two 8-byte words, no count touched; the payload is returned for a count. Values are mostly stored
// word by word (a type, then a payload) and read back soon after: a 16-byte read of two such stores waits until both
// have left the core, where each 8-byte read takes its word from its store at once. The empty asm keeps the
// compiler from merging the two words into one 16-byte move.
__attribute__((always_inline)) inline SQObjectValue sq_copy_words(SQObject &dest, const SQObject &src)
{
  uint64_t head, payload;
  memcpy(&head, &src, sizeof(head));
  memcpy(&payload, &src._unVal, sizeof(payload));
  asm("" : "+r"(head), "+r"(payload));
  memcpy(&dest, &head, sizeof(head));
  memcpy(&dest._unVal, &payload, sizeof(payload));
  SQObjectValue v;
  v.raw = payload;
  return v;
}

// The type word of dest = t with flags 0, stored from a register that holds it as an immediate: the compiler merges
// the two 4-byte stores into one 8-byte store of a constant it would load from memory, a read on every store.
static_assert(offsetof(SQObject, _type) == 0 && offsetof(SQObject, _flags) == 4, "the type word is type, then flags");
__attribute__((always_inline)) inline void sq_store_head(SQObject &dest, SQObjectType t)
{
  uint64_t head = uint32_t(t);
  asm("" : "+r"(head));
  memcpy(&dest, &head, sizeof(head));
}

// A value that owns one reference. Same layout as tagSQObject, so an array of holders is an array of values.
struct SQObjectPtr : public SQObject
{
  SQObjectPtr()
  {
    _type = OT_NULL;
    _flags = 0;
    _unVal.raw = 0;
  }
  SQObjectPtr(const SQObjectPtr &o) : SQObjectPtr(static_cast<const SQObject &>(o)) {}
  SQObjectPtr(const SQObject &o) { __AddRef(o._type, sq_copy_words(*this, o)); }
  SQObjectPtr(SQObjectPtr &&o) noexcept
  {
    sq_copy_words(*this, o);
    o._type = OT_NULL;
    o._flags = 0;
    o._unVal.raw = 0;
  }
  // Interns the first len bytes of s (len < 0: up to the terminating zero) in v's string table.
  SQObjectPtr(SQVM *v, const SQChar *s, SQInteger len);

#define SQ_REF_TYPE_DECL(type, cls, sym)                                                                               \
  SQObjectPtr(cls *x)                                                                                                  \
  {                                                                                                                    \
    _flags = 0;                                                                                                        \
    _unVal.raw = 0;                                                                                                    \
    _unVal.sym = x;                                                                                                    \
    if (__builtin_expect(x != nullptr, 1))                                                                             \
    {                                                                                                                  \
      _type = type;                                                                                                    \
      _unVal.pRefCounted->_uiRef++;                                                                                    \
    }                                                                                                                  \
    else                                                                                                               \
    {                                                                                                                  \
      _type = OT_NULL;                                                                                                 \
      sq_refuse_null_holder();                                                                                         \
    }                                                                                                                  \
  }                                                                                                                    \
  SQObjectPtr &operator=(cls *x)                                                                                       \
  {                                                                                                                    \
    return *this = SQObjectPtr(x);                                                                                     \
  }

  SQ_REF_TYPE_DECL(OT_TABLE, SQTable, pTable)
  SQ_REF_TYPE_DECL(OT_CLASS, SQClass, pClass)
  SQ_REF_TYPE_DECL(OT_INSTANCE, SQInstance, pInstance)
  SQ_REF_TYPE_DECL(OT_ARRAY, SQArray, pArray)
  SQ_REF_TYPE_DECL(OT_CLOSURE, SQClosure, pClosure)
  SQ_REF_TYPE_DECL(OT_NATIVECLOSURE, SQNativeClosure, pNativeClosure)
  SQ_REF_TYPE_DECL(OT_OUTER, SQOuter, pOuter)
  SQ_REF_TYPE_DECL(OT_GENERATOR, SQGenerator, pGenerator)
  SQ_REF_TYPE_DECL(OT_STRING, SQString, pString)
  SQ_REF_TYPE_DECL(OT_USERDATA, SQUserData, pUserData)
  SQ_REF_TYPE_DECL(OT_WEAKREF, SQWeakRef, pWeakRef)
  SQ_REF_TYPE_DECL(OT_THREAD, SQVM, pThread)
  SQ_REF_TYPE_DECL(OT_FUNCPROTO, SQFunctionProto, pFunctionProto)
#undef SQ_REF_TYPE_DECL

  SQObjectPtr(SQInteger x)
  {
    _set_scalar(OT_INTEGER, x);
  }
  SQObjectPtr(SQInt32 x)
  {
    _set_scalar(OT_INTEGER, SQInteger(x));
  }
  SQObjectPtr(SQFloat x)
  {
    _set_scalar(OT_FLOAT, 0);
    _unVal.fFloat = x;
  }
  // Exactly bool and exactly a user pointer, so that no other pointer or number converts by accident.
  template <typename T, std::enable_if_t<std::is_same_v<T, bool>, int> = 0> SQObjectPtr(T b)
  {
    _set_scalar(OT_BOOL, b ? 1 : 0);
  }
  template <typename T, std::enable_if_t<std::is_same_v<T, SQUserPointer>, int> = 0> SQObjectPtr(T p)
  {
    _set_scalar(OT_USERPOINTER, 0);
    _unVal.pUserPointer = p;
  }

  ~SQObjectPtr()
  {
    __Release(_type, _unVal);
  }

  // The new value gains its reference before the old one loses its own, so self-assignment is safe.
  SQObjectPtr &operator=(const SQObject &o)
  {
    SQObjectType tOld = _type;
    SQObjectValue unOld = _unVal;
    SQObjectValue v = sq_copy_words(*this, o);
    __AddRef(_type, v);
    __Release(tOld, unOld);
    return *this;
  }
  SQObjectPtr &operator=(const SQObjectPtr &o)
  {
    return *this = static_cast<const SQObject &>(o);
  }
  // The old value is dropped only after the new one is stored: the source may live inside the old object.
  SQObjectPtr &operator=(SQObjectPtr &&o) noexcept
  {
    if (this == &o) return *this;
    SQObjectType tOld = _type;
    SQObjectValue unOld = _unVal;
    sq_copy_words(*this, o);
    static_cast<SQObject &>(o) = SQObject{OT_NULL, 0, {nullptr}};
    __Release(tOld, unOld);
    return *this;
  }
  __attribute__((always_inline)) SQObjectPtr &operator=(SQInteger x)
  {
    return _assign_scalar(OT_INTEGER, x);
  }
  SQObjectPtr &operator=(SQInt32 x)
  {
    return _assign_scalar(OT_INTEGER, SQInteger(x));
  }
  // The whole value is written before the old one is released: the release may run code that moves this holder.
  __attribute__((always_inline)) SQObjectPtr &operator=(SQFloat x)
  {
    SQObjectValue v;
    v.raw = 0;
    v.fFloat = x;
    return _assign_scalar(OT_FLOAT, v.nInteger);
  }
  template <typename T, std::enable_if_t<std::is_same_v<T, bool>, int> = 0> SQObjectPtr &operator=(T b)
  {
    return _assign_scalar(OT_BOOL, b ? 1 : 0);
  }
  template <typename T, std::enable_if_t<std::is_same_v<T, SQUserPointer>, int> = 0> SQObjectPtr &operator=(T p)
  {
    _assign_scalar(OT_USERPOINTER, 0);
    _unVal.pUserPointer = p;
    return *this;
  }

  // Stores null first, so a release run by the drop already sees this holder as null.
  void Null()
  {
    SQObjectType tOld = _type;
    SQObjectValue unOld = _unVal;
    sq_store_head(*this, OT_NULL);
    _unVal.raw = 0;
    __Release(tOld, unOld);
  }

private:
  void _set_scalar(SQObjectType t, SQInteger v)
  {
    sq_store_head(*this, t);
    _unVal.nInteger = v;
  }
  // The old payload is read only when the old value holds a reference: a number stored over a number reads the old
  // type word alone.
  __attribute__((always_inline)) SQObjectPtr &_assign_scalar(SQObjectType t, SQInteger v)
  {
    if (__builtin_expect(!ISREFCOUNTED(_type), 1))
    {
      _set_scalar(t, v);
      return *this;
    }
    SQRefCounted *old = _unVal.pRefCounted;
    _set_scalar(t, v);
    __ObjRelease(old);
    return *this;
  }
};
static_assert(sizeof(SQObjectPtr) == sizeof(SQObject), "a holder is a value");

// Two values are the same key or the same object: equal type codes and payloads, flags ignored.
inline bool sq_isidentical(const SQObject &a, const SQObject &b)
{
  return a._type == b._type && a._unVal.raw == b._unVal.raw;
}

// A value with its frozen flag set.
inline SQObjectPtr sq_frozen(const SQObject &o)
{
  SQObjectPtr r(o);
  r._flags |= SQOBJ_FLAG_IMMUTABLE;
  return r;
}

// The object behind an OT_WEAKREF value.
struct SQWeakRef : public SQRefCounted
{
  void Release() override;

  SQObject _obj; // the target with the type and flags it had; null once it has died
  SQAllocContext _allocctx;
};

// A weak reference reads as its current target; any other value as itself.
inline const SQObject &_realval(const SQObject &o)
{
  return sq_type(o) == OT_WEAKREF ? _weakref(o)->_obj : o;
}

// Base of every object that can take part in a cycle: its links on the family's chain of collectables.
struct SQCollectable : public SQRefCounted
{
  virtual SQObjectType GetType() = 0;
  // Marks the object, queues what it holds for marking (never recursing), and moves it onto the collector's chain.
  virtual void Mark(SQCollectable **chain) = 0;
  // Drops every reference the object holds, leaving a valid empty object.
  virtual void Finalize() = 0;

  static void AddToChain(SQCollectable **chain, SQCollectable *c);
  static void RemoveFromChain(SQCollectable **chain, SQCollectable *c);
  void UnMark() { _uiRef &= ~SQUnsignedInteger(MARK_FLAG); }
  bool IsMarked() const { return (_uiRef & MARK_FLAG) != 0; }
  // Links into ss's chain at construction; the destructors unlink unless the collector holds the object.
  void LinkInto(SQSharedState *ss);
  void UnlinkFromChain();

  SQCollectable *_next = nullptr;
  SQCollectable *_prev = nullptr;
  SQSharedState *_sharedstate = nullptr;
};

// Base of tables, userdata and instances: the delegate table.
struct SQDelegable : public SQCollectable
{
  // Refuses a delegate that is this object or whose delegate chain reaches it.
  bool SetDelegate(SQTable *mt);
  // Raw lookup of metamethod mm in the delegate table.
  virtual bool GetMetaMethod(SQVM *v, SQMetaMethod mm, SQObjectPtr &res);

  SQTable *_delegate = nullptr;
};

// The type name of a type code or of a single raw type bit; null for anything else.
const SQChar *IdType2Name(SQObjectType type);
const SQChar *GetTypeName(const SQObject &obj);
