// The zstd memory hooks: every block carries a 16-byte header naming where it came from.
#include "zstdMem.h"

#include <debug/kor_assert.h>
#include <memory/kor_framemem.h>
#include <memory/kor_memBase.h>
#include <memory/kor_physMem.h>

#include <cstdint>

namespace
{
// The kind needs only 8 bytes; 16 keep the returned pointer as aligned as the block itself, up to
// 16 bytes.
constexpr size_t HEADER_SIZE = 16;
constexpr size_t LARGE_BLOCK = 0x80000;

enum : int64_t
{
  KIND_TRY_ALLOC = -1,
  KIND_PAGES = 0,
  KIND_ALLOC = 1,
};

// The calling thread's frame allocator (tmpmem on threads without an arena).
IMemAlloc *framemem_allocator()
{
  return framemem_ptr();
}

// The header counts toward the limit: a request of 0x7FFF0 bytes totals 0x80000 and takes the
// large path. The kind stored is the one that succeeded, since free_to picks the release call by
// it.
void *alloc_from(IMemAlloc *a, size_t size)
{
  const size_t total = size + HEADER_SIZE;
  int64_t kind = total < LARGE_BLOCK ? KIND_ALLOC : KIND_TRY_ALLOC;
  void *block = nullptr;
  if (kind == KIND_TRY_ALLOC && !(block = a->tryAlloc(total))) kind = KIND_PAGES;
  if (kind == KIND_PAGES && !(block = korvo_phys_memory::alloc_phys_mem(total, 0, korvo_phys_memory::PM_PROT_CPU_ALL)))
    kind = KIND_ALLOC;
  if (kind == KIND_ALLOC) block = a->alloc(total);
  *(int64_t *)block = kind;
  return (char *)block + HEADER_SIZE;
}

// The allocator must be the one that alloc_from was given.
void free_to(IMemAlloc *a, void *ptr)
{
  if (!ptr) return;
  char *block = (char *)ptr - HEADER_SIZE;
  switch (*(const int64_t *)block)
  {
  case KIND_PAGES:
    korvo_phys_memory::free_phys_mem(block, false);
    return;
  case KIND_TRY_ALLOC:
  case KIND_ALLOC:
    a->free(block);
    return;
  default:
    kor_debug_trap(); // a corrupted header
  }
}
} // namespace

void *zstd_alloc(void *, size_t size)
{
  return alloc_from(tmpmem, size);
}

void zstd_free(void *, void *ptr)
{
  free_to(tmpmem, ptr);
}

void *zstd_alloc_framemem(void *, size_t size)
{
  return alloc_from(framemem_allocator(), size);
}

// Looks up the frame allocator anew, so blocks must be freed on the thread that allocated them.
void zstd_free_framemem(void *, void *ptr)
{
  free_to(framemem_allocator(), ptr);
}

// Each table pairs an allocation hook with its own release hook; mixing them would return blocks
// to the wrong allocator.
const ZSTD_customMem ZSTD_korvoCMem = {zstd_alloc, zstd_free, nullptr};
const ZSTD_customMem ZSTD_framememCMem = {zstd_alloc_framemem, zstd_free_framemem, nullptr};
