// Raw arrays of fixed-size plain elements, kept by their owner as data pointer, capacity and count.
#pragma once

#include <generic/kor_vector.h>
#include <memory/kor_memBase.h>

// Opens a gap of n uninitialised elements at position at (clamped to the count), growing the block through alloc
// when it is full: to a multiple of step when step > 0, else by half (16 bytes' worth for an empty array).
// Returns the (possibly new) data pointer; insertedAt receives the position used.
void *kor_tab_insert2(void *data, unsigned &capacity, unsigned &count, IMemAlloc *alloc, long at, long n, long elemSize,
                      long step, unsigned &insertedAt);

// The same on a kor::Vector of plain elements, through the vector's allocator; returns its (possibly new) data.
template <typename T> T *kor_tab_insert2(kor::Vector<T> &v, long at, long n, long step, unsigned &insertedAt)
{
  typename kor::Vector<T>::RawFields raw = v.raw_fields();
  raw.data = (T *)kor_tab_insert2(raw.data, raw.capacity, raw.count, v.get_allocator().getMem(), at, n, long(sizeof(T)),
                                  step, insertedAt);
  return raw.data;
}
