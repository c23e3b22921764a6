// Test allocator over malloc that counts its calls and the blocks it holds.
#pragma once

#include <memory/kor_memBase.h>

#include <malloc.h>
#include <stdlib.h>

// Passes requests to the C heap and keeps counters that tests read directly. Blocks raise live
// when made and lower it when freed, so live back at 0 after a scope means that nothing leaked.
struct CountingAlloc final : IMemAlloc
{
  int allocs = 0, reallocs = 0, frees = 0, live = 0;

  void destroy() override {}
  bool isEmpty() override { return live == 0; }
  size_t getSize(void *p) override { return p ? malloc_usable_size(p) : 0; }
  void *alloc(size_t sz) override
  {
    allocs++;
    live++;
    return malloc(sz);
  }
  void *tryAlloc(size_t sz) override { return alloc(sz); }
  void *allocAligned(size_t sz, size_t) override { return alloc(sz); }
  bool resizeInplace(void *p, size_t sz) override { return p && malloc_usable_size(p) >= sz; }
  void *realloc(void *p, size_t sz) override
  {
    reallocs++;
    // Only a null p makes a new block here; resizing an existing one leaves live as it was.
    if (!p) live++;
    return ::realloc(p, sz);
  }
  void free(void *p) override
  {
    if (!p) return;
    frees++;
    live--;
    ::free(p);
  }
  void freeAligned(void *p) override { free(p); }
};
