// Stand-in for the string allocator until the engine allocators land: weak, so the real ones win.
#include <memory/kor_memBase.h>

#include <cstdlib>
#include <cstring>
#include <malloc.h>

namespace
{
// Forwards the allocator interface to the C heap and keeps no state of its own. Block sizes come
// from malloc_usable_size, so they can exceed the size asked for. A copy made by str_dup belongs
// to the allocator passed in.
class MallocStandIn final : public IMemAlloc
{
public:
  void destroy() override {}
  bool isEmpty() override { return false; }
  size_t getSize(void *p) override { return p ? malloc_usable_size(p) : 0; }
  // malloc(0) may return null, which would look like a failed allocation, so zero becomes one
  // byte.
  void *alloc(size_t sz) override { return ::malloc(sz ? sz : 1); }
  void *tryAlloc(size_t sz) override { return ::malloc(sz ? sz : 1); }
  void *allocAligned(size_t sz, size_t alignment) override { return ::aligned_alloc(alignment, sz); }
  bool resizeInplace(void *p, size_t sz) override { return sz == 0 || (p && malloc_usable_size(p) >= sz); }
  void *realloc(void *p, size_t sz) override { return ::realloc(p, sz); }
  void free(void *p) override { ::free(p); }
  void freeAligned(void *p) override { ::free(p); }
};

MallocStandIn stand_in;
} // namespace

__attribute__((weak)) IMemAlloc *strmem = &stand_in;

__attribute__((weak)) char *str_dup(const char *s, IMemAlloc *a)
{
  if (!s) return nullptr;
  size_t n = strlen(s) + 1;
  char *p = (char *)a->alloc(n);
  if (p) memcpy(p, s, n);
  return p;
}
