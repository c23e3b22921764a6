// User data: native bytes with a type tag, a release hook and a delegate table, in one block with the header.
#pragma once

#include "sqobject.h"

struct SQUserData : public SQDelegable
{
  // A userdata of size bytes; the stored size is size + 8.
  static SQUserData *Create(SQSharedState *ss, SQInteger size);
  ~SQUserData() override;
  void Release() override;
  SQObjectType GetType() override { return OT_USERDATA; }
  void Mark(SQCollectable **chain) override;
  void Finalize() override { SetDelegate(nullptr); }

  // The data area: the first 8-byte aligned address after the header.
  SQUserPointer Data() { return (SQUserPointer)((uintptr_t(this + 1) + 7) & ~uintptr_t(7)); }

  SQInteger _size;
  SQRELEASEHOOK _hook;
  SQUserPointer _typetag;

private:
  explicit SQUserData(SQSharedState *ss, SQInteger size);
};
