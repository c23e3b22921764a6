// Script arrays: a growable vector of values that doubles on append and shrinks to fit when mostly empty.
#pragma once

#include "sqobject.h"

// The most elements an array can hold: its counts are 32-bit. Larger sizes are refused before any allocation.
constexpr SQInteger SQ_MAX_ARRAY_SIZE = SQInteger(0xFFFFFFFFu);

struct SQArray : public SQCollectable
{
  // n nulls with capacity exactly n (no storage for 0).
  static SQArray *Create(SQSharedState *ss, SQInteger n);
  SQArray(SQSharedState *ss, SQInteger n);
  ~SQArray() override;
  void Release() override;
  SQObjectType GetType() override { return OT_ARRAY; }
  void Mark(SQCollectable **chain) override;
  void Finalize() override;

  // The element at idx, a weak reference read as its target; false when idx is out of range.
  bool Get(SQInteger idx, SQObjectPtr &val) const
  {
    if (idx < 0 || idx >= SQInteger(_values.size())) return false;
    val = _realval(_values[uint32_t(idx)]);
    return true;
  }
  bool Set(SQInteger idx, const SQObjectPtr &val)
  {
    if (idx < 0 || idx >= SQInteger(_values.size())) return false;
    _values[uint32_t(idx)] = val;
    return true;
  }
  SQInteger Size() const { return _values.size(); }
  void Append(const SQObject &val) { _values.push_back(val); }
  void Append(SQObjectPtr &&val) { _values.push_back(std::move(val)); }
  // Appends the elements a had before the call, so an array can extend itself.
  void Extend(const SQArray *a);
  void Resize(SQInteger n);
  bool Insert(SQInteger idx, const SQObject &val);
  bool Remove(SQInteger idx);
  void Pop();
  SQObjectPtr &Top() const { return _values.top(); }
  // Shrinks the capacity to the count once the count is above 4 and at most a quarter of the capacity.
  void ShrinkIfNeeded()
  {
    if (_values.size() <= (_values.capacity() >> 2) && _values.size() > 4) _values.shrinktofit();
  }
  // Same elements by type code, flags and payload; no reference is followed.
  bool IsBinaryEqual(const SQArray *a) const;

  sqvector<SQObjectPtr> _values;
};
