// The script allocator over the engine heaps: contexts from midmem, blocks from scriptmem, a LIFO cache per size.
#include "sqmem.h"
#include "squtils.h"

#include <memory/kor_memBase.h>

#include <string.h>

namespace sqmemtrace
{
// These counters follow what callers hold: a block parked in a cache has already been subtracted,
// and taking it out adds it again.
uint32_t mem_used = 0;
uint32_t mem_used_max = 0;
uint32_t mem_cur_ptrs = 0;
uint32_t mem_max_ptrs = 0;
} // namespace sqmemtrace

namespace
{
// 8 << 20 is 8388608 bytes, compared with rounded sizes.
size_t huge_alloc_size_threshold = 8 << 20;
void (*huge_alloc_hook_cb)(unsigned int, unsigned int, SQVM *) = nullptr;

// 20 classes of 8 bytes each make 160 the largest cached size.
constexpr size_t MAX_CACHED_SIZE = SQ_ALLOC_CACHE_CLASSES * 8;

inline size_t round_size(size_t size)
{
  // 13 becomes 16, 16 stays 16 and 0 stays 0.
  return (size + 7) & ~size_t(7);
}

// The cache class of a rounded size, or -1 when blocks of that size are never cached.
inline int size_class(size_t rounded)
{
  // 8 maps to class 0, 160 to class 19, and 168 to -1.
  return (rounded != 0 && rounded <= MAX_CACHED_SIZE) ? int(rounded / 8) - 1 : -1;
}

inline void check_huge(SQAllocContextT *ctx, size_t rounded)
{
  // Without an assigned VM nothing is reported, however large the block.
  if (ctx->vm && rounded >= huge_alloc_size_threshold && huge_alloc_hook_cb)
    huge_alloc_hook_cb(unsigned(rounded), unsigned(huge_alloc_size_threshold), ctx->vm);
}

inline void *take_cached(SQAllocContextT *ctx, int k)
{
  if (k < 0 || ctx->cached_count[k] == 0) return nullptr;
  return ctx->cached_blocks[k][--ctx->cached_count[k]];
}

// Files the block under class k when there is room; false leaves it to the caller.
inline bool put_cached(SQAllocContextT *ctx, int k, void *p)
{
  // Eight blocks in each of the 20 classes bound a context's cache at 64 * 210 = 13440 bytes.
  if (k < 0 || ctx->cached_count[k] >= SQ_ALLOC_CACHE_DEPTH) return false;
  ctx->cached_blocks[k][ctx->cached_count[k]++] = p;
  return true;
}
} // namespace

void sq_vm_init_alloc_context(SQAllocContextT **ctx)
{
  SQAllocContextT *c = (SQAllocContextT *)midmem->alloc(sizeof(SQAllocContextT));
  // Clearing the counts is enough: slots at or above a count are never read.
  memset(c->cached_count, 0, sizeof(c->cached_count));
  c->vm = nullptr;
  *ctx = c;
}

void sq_vm_assign_to_alloc_context(SQAllocContextT *ctx, SQVM *vm)
{
  if (!ctx)
  {
    SQ_ASSERT_TEXT("ctx");
    return;
  }
  if (ctx->vm) SQ_ASSERT_TEXT("!ctx->vm");
  ctx->vm = vm;
}

void sq_vm_destroy_alloc_context(SQAllocContextT **ctx)
{
  if (!ctx)
  {
    SQ_ASSERT_TEXT("ctx");
    return;
  }
  SQAllocContextT *c = *ctx;
  // A context that was already destroyed reads null here, so a repeated call does nothing.
  if (!c) return;
  for (int k = 0; k < SQ_ALLOC_CACHE_CLASSES; k++)
  {
    // Blocks return to scriptmem, where they were allocated; the context itself belongs to midmem.
    for (uint32_t i = 0; i < c->cached_count[k]; i++) scriptmem->free(c->cached_blocks[k][i]);
    c->cached_count[k] = 0;
  }
  midmem->free(c);
  *ctx = nullptr;
}

void *sq_vm_malloc(SQAllocContextT *ctx, size_t size)
{
  using namespace sqmemtrace;
  size_t rounded = round_size(size);
  mem_used += uint32_t(rounded);
  if (mem_used > mem_used_max) mem_used_max = mem_used;
  if (++mem_cur_ptrs > mem_max_ptrs) mem_max_ptrs = mem_cur_ptrs;
  if (ctx)
  {
    // The hook runs before the block is obtained and after the counters include it.
    check_huge(ctx, rounded);
    if (void *p = take_cached(ctx, size_class(rounded))) return p;
  }
  return scriptmem->alloc(rounded);
}

void *sq_vm_realloc(SQAllocContextT *ctx, void *p, size_t old_size, size_t new_size)
{
  using namespace sqmemtrace;
  size_t old_rounded = round_size(old_size), new_rounded = round_size(new_size);
  // Growing from 10 to 15 bytes stays within one 16-byte block, so the pointer is kept and no
  // counter moves.
  if (old_rounded == new_rounded) return p;
  // Shrinking relies on unsigned wraparound: going from 64 to 16 adds 2^32 - 48, which subtracts
  // 48.
  mem_used += uint32_t(new_rounded) - uint32_t(old_rounded);
  if (new_rounded != 0)
  {
    if (mem_used > mem_used_max) mem_used_max = mem_used;
    if (!p) mem_cur_ptrs++;
  }
  else if (p)
    mem_cur_ptrs--;
  if (ctx)
  {
    check_huge(ctx, new_rounded);
    // A cached block of the new size avoids the heap, at the price of copying the smaller of the
    // two sizes by hand. Otherwise the heap resizes the block and the old one is not cached.
    if (void *q = take_cached(ctx, size_class(new_rounded)))
    {
      if (p)
      {
        memcpy(q, p, old_rounded < new_rounded ? old_rounded : new_rounded);
        if (!put_cached(ctx, size_class(old_rounded), p)) scriptmem->free(p);
      }
      return q;
    }
  }
  return scriptmem->realloc(p, new_rounded);
}

void sq_vm_free(SQAllocContextT *ctx, void *p, size_t size)
{
  using namespace sqmemtrace;
  if (!p) return;
  size_t rounded = round_size(size);
  mem_cur_ptrs--;
  mem_used -= uint32_t(rounded);
  if (ctx && put_cached(ctx, size_class(rounded), p)) return;
  scriptmem->free(p);
}

int sqmemtrace::set_huge_alloc_threshold(int threshold)
{
  size_t prev = huge_alloc_size_threshold;
  // A negative value converts to a huge size that no block reaches: -1 becomes the largest size_t,
  // and the next call returns it as -1 again.
  huge_alloc_size_threshold = size_t(ptrdiff_t(threshold));
  return int(prev);
}

void sqmemtrace::set_huge_alloc_hook(void (*hook)(unsigned int, unsigned int, SQVM *), unsigned int threshold)
{
  huge_alloc_hook_cb = hook;
  // The parameter is unsigned, so its largest value means 4294967295 bytes here and not "never".
  huge_alloc_size_threshold = threshold;
}
