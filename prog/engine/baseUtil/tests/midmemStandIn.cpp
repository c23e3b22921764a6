// Stand-in for the engine's mid-size heap until the memory library defines midmem; the real one takes precedence.
#include <memory/kor_memBase.h>

#include <cstdlib>
#include <malloc.h>

namespace
{
class MallocHeap final : public IMemAlloc
{
public:
  void destroy() override {}
  bool isEmpty() override { return false; }
  size_t getSize(void *p) override { return p ? malloc_usable_size(p) : 0; }
  void *alloc(size_t sz) override { return malloc(sz); }
  void *tryAlloc(size_t sz) override { return malloc(sz); }
  void *allocAligned(size_t sz, size_t alignment) override { return aligned_alloc(alignment, sz); }
  bool resizeInplace(void *, size_t) override { return false; }
  void *realloc(void *p, size_t sz) override { return ::realloc(p, sz); }
  void free(void *p) override { ::free(p); }
  void freeAligned(void *p) override { ::free(p); }
};
MallocHeap heap;
} // namespace

__attribute__((weak)) IMemAlloc *midmem = &heap;
