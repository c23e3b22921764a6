// Temporary heap over the C library until the engine allocators land: no usage counters, no out-of-memory hook.
#include <memory/kor_memBase.h>
#include <debug/kor_fatal.h>

#include <malloc.h>
#include <stdlib.h>
#include <string.h>

namespace
{
// Serves every request from the C library's malloc family through one object that holds no data of
// its own. All nine allocator pointers below name that object, so a block taken through one may be
// released through another. The free functions reach it directly or through defaultmem. A failed
// request goes to KOR_FATAL, except in tryAlloc, which returns null.
class TempHeap final : public IMemAlloc
{
public:
  constexpr TempHeap() = default;

  void destroy() override {}
  bool isEmpty() override { return false; }
  size_t getSize(void *p) override { return p ? malloc_usable_size(p) : 0; }
  void *alloc(size_t sz) override
  {
    void *p = malloc(sz);
    if (!p) KOR_FATAL("Not enough memory to alloc %llu bytes", (unsigned long long)sz);
    return p;
  }
  void *tryAlloc(size_t sz) override { return malloc(sz); }
  void *allocAligned(size_t sz, size_t alignment) override
  {
    // An alignment of 0 asks for page alignment. Blocks from both calls go back through plain
    // free, so freeAligned needs no separate path.
    void *p = alignment ? memalign(alignment, sz) : valloc(sz);
    if (!p)
      KOR_FATAL("Not enough memory to alloc %llu bytes (alignment: %u)", (unsigned long long)sz, (unsigned)alignment);
    return p;
  }
  // Never changes the block, only compares: with a usable size of 40, a request for 40 succeeds
  // and 41 fails.
  bool resizeInplace(void *p, size_t sz) override { return sz == 0 || (p && malloc_usable_size(p) >= sz); }
  void *realloc(void *p, size_t sz) override
  {
    void *n = ::realloc(p, sz);
    // Size 0 may release the block and return null, so null means failure only for a non-zero
    // size.
    if (!n && sz) KOR_FATAL("Not enough memory in realloc(%p,%llu) call", p, (unsigned long long)sz);
    return n;
  }
  void free(void *p) override { ::free(p); }
  void freeAligned(void *p) override { ::free(p); }
};

// Initialised at compile time, so static constructors in other files can already allocate.
constinit TempHeap heap;
} // namespace

IMemAlloc *stdmem = &heap;
IMemAlloc *tmpmem = &heap;
IMemAlloc *inimem = &heap;
IMemAlloc *midmem = &heap;
IMemAlloc *strmem = &heap;
IMemAlloc *uimem = &heap;
IMemAlloc *globmem = &heap;
IMemAlloc *scriptmem = &heap;
IMemAlloc *defaultmem = &heap;

void *memalloc(size_t sz)
{
  return heap.alloc(sz);
}
void memfree_anywhere(void *p)
{
  heap.free(p);
}
void *memalloc_default(size_t sz)
{
  return defaultmem->alloc(sz);
}
void memfree_default(void *p)
{
  defaultmem->free(p);
}
void *memalloc_aligned_default(size_t sz, size_t alignment)
{
  return defaultmem->allocAligned(sz, alignment);
}
void memfree_aligned_default(void *p)
{
  defaultmem->freeAligned(p);
}
void *memrealloc_default(void *p, size_t sz)
{
  return defaultmem->realloc(p, sz);
}
bool memresizeinplace_default(void *p, size_t sz)
{
  return defaultmem->resizeInplace(p, sz);
}

void *memcalloc_default(size_t n, size_t sz)
{
  void *p = defaultmem->alloc(n * sz);
  if (p) memset(p, 0, n * sz);
  return p;
}

char *str_dup(const char *s, IMemAlloc *a)
{
  if (!s) return nullptr;
  // Counts the terminator, so an empty string still takes one byte.
  size_t len = strlen(s) + 1;
  char *p = (char *)a->alloc(len);
  if (p) memcpy(p, s, len);
  return p;
}

// The count is in 32-bit words, not bytes; zero or a negative count writes nothing.
void memset_dw(void *p, uint32_t value, int count)
{
  uint32_t *d = (uint32_t *)p;
  for (int i = 0; i < count; i++) d[i] = value;
}

void korvo_force_init_memmgr() {}
