// A standard allocator over the engine heap, for the containers the SDK shares between holders.
#pragma once

#include <memory/kor_memBase.h>

#include <cstddef>

template <typename T> struct ZeEngineAlloc
{
  typedef T value_type;

  ZeEngineAlloc() = default;
  template <typename U> ZeEngineAlloc(const ZeEngineAlloc<U> &) {}

  T *allocate(size_t n) { return static_cast<T *>(memalloc(n * sizeof(T))); }
  void deallocate(T *p, size_t) { memfree_anywhere(p); }

  template <typename U> bool operator==(const ZeEngineAlloc<U> &) const { return true; }
};
