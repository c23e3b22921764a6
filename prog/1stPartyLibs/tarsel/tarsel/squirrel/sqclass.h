// Script classes (fields, methods, metamethods, locking) and their instances.
#pragma once

#include "sqtable.h"

struct SQClassMember
{
  SQObjectPtr val;
};
typedef sqvector<SQClassMember> SQClassMemberVec;

// A member entry in a class's member table: a flag bit and an index into the field or method vector.
#define MEMBER_TYPE_FIELD 0x00400000
#define MEMBER_TYPE_METHOD 0x00800000
#define MEMBER_MAX_COUNT 0x003FFFFF
#define _isfield(o) ((_integer(o) & MEMBER_TYPE_FIELD) != 0)
#define _member_idx(o) (uint32_t(_integer(o) & MEMBER_MAX_COUNT))
#define _make_field_idx(i) (SQInteger(MEMBER_TYPE_FIELD | SQInteger(i)))
#define _make_method_idx(i) (SQInteger(MEMBER_TYPE_METHOD | SQInteger(i)))

struct SQClass : public SQCollectable
{
  // Refuses a built-in type class as base and locks the base first; null when either fails.
  static SQClass *Create(SQVM *v, SQClass *base);
  SQClass(SQSharedState *ss, SQClass *base);
  ~SQClass() override;
  void Release() override;
  SQObjectType GetType() override { return OT_CLASS; }
  void Mark(SQCollectable **chain) override;
  void Finalize() override;

  // Adds or replaces a member; false when the class is locked and the member is a field, or it is full.
  bool NewSlot(SQSharedState *ss, const SQObjectPtr &key, const SQObjectPtr &val, bool bstatic);
  bool Get(const SQObjectPtr &key, SQObjectPtr &val) const
  {
    if (!_members->Get(key, val)) return false;
    uint32_t idx = _member_idx(val);
    if (_isfield(val))
      val = _realval(_defaultvalues[idx].val);
    else
      val = _methods[idx].val;
    return true;
  }
  // Members in member-table order: the name, and the field's default (weak references resolved) or the method.
  SQInteger Next(const SQObjectPtr &refpos, SQObjectPtr &outkey, SQObjectPtr &outval);
  // Locks the bases, then this class, calling each one's _lock metamethod; false when such a call fails.
  bool Lock(SQVM *v);
  bool IsLocked() const { return _lockedTypeId != 0; }
  // Locks the class when needed and makes an instance of it; null when locking fails.
  SQInstance *CreateInstance(SQVM *v);

  SQTable *_members;
  SQClass *_base;
  SQClassMemberVec _defaultvalues;
  SQClassMemberVec _methods;
  SQObjectPtr _metamethods[MT_LAST];
  SQUserPointer _typetag;
  SQRELEASEHOOK _hook;
  SQInteger _constructoridx;
  SQInteger _udsize;
  uint64_t _lockedTypeId; // 0 while unlocked; a lock stamp never used before in the family
  uint8_t _isbuiltin;
  SQUnsignedInteger32 _builtintype; // the type code a built-in type class stands for
};

struct SQInstance : public SQDelegable
{
  // Bytes of an instance block of class c.
  static SQInteger BlockSize(const SQClass *c)
  {
    uint32_t n = c->_defaultvalues.size();
    return SQInteger(sizeof(SQInstance) + (n ? n - 1 : 0) * sizeof(SQObjectPtr)) + c->_udsize;
  }
  SQInstance(SQSharedState *ss, SQClass *c, SQInteger memsize);
  SQInstance(SQSharedState *ss, SQInstance *i, SQInteger memsize);
  ~SQInstance() override;
  // Resets the user pointer and hook, references the class, takes its member table as delegate, joins the chain.
  void Init(SQSharedState *ss);
  void Release() override;
  SQObjectType GetType() override { return OT_INSTANCE; }
  void Mark(SQCollectable **chain) override;
  void Finalize() override;
  bool GetMetaMethod(SQVM *v, SQMetaMethod mm, SQObjectPtr &res) override;
  // Whether c is the instance's class or one of its bases.
  bool InstanceOf(SQClass *c) const;

  SQClass *_class;
  SQUserPointer _userpointer;
  SQRELEASEHOOK _hook;
  SQAllocContext _allocctx;
  SQInteger _memsize;
  SQObjectPtr _values[1];
};
