// Raw arrays of fixed-size plain elements, kept by their owner as data pointer, capacity and count.
#pragma once

#include <memory/kor_memBase.h>

// Opens a gap of n uninitialised elements at position at (clamped to the count), growing the block through alloc
// when it is full: to a multiple of step when step > 0, else by half (16 bytes' worth for an empty array).
// Returns the (possibly new) data pointer; insertedAt receives the position used.
void *kor_tab_insert2(void *data, unsigned &capacity, unsigned &count, IMemAlloc *alloc, long at, long n, long elemSize,
                      long step, unsigned &insertedAt);
