// Engine allocators: one heap object over the C library heap behind nine role pointers,
// its usage counters, the out-of-memory hook and fatal path, the usage queries and text.
#include "stdDlmallocAllocator.h"

#include <debug/kor_fatal.h>
#include <debug/kor_log.h>

#include <malloc.h>
#include <cstdlib>
#include <cstring>
#include <new>

MemUsageStripes muc;
MemUsageStats0 muc_crt;
int32_t mem_mgr_inited = 0;

bool (*kgs_on_out_of_memory)(size_t sz) = nullptr;

IMemAlloc *stdmem = nullptr;
IMemAlloc *tmpmem = nullptr;
IMemAlloc *inimem = nullptr;
IMemAlloc *midmem = nullptr;
IMemAlloc *strmem = nullptr;
IMemAlloc *uimem = nullptr;
IMemAlloc *globmem = nullptr;
IMemAlloc *scriptmem = nullptr;
IMemAlloc *defaultmem = nullptr;

namespace
{
// Constant-initialised, trivially destroyed: usable from the first instruction of the process to its end.
constinit StdDlmallocAllocator stdmem_inst;

// A block's share: its usable size rounded up to whole 16-byte units.
inline int64_t units_of(void *p)
{
  return int64_t((malloc_usable_size(p) + 15) >> 4);
}

// The calling thread's stripe of the counters, picked once per thread.
inline MemUsageStats0 &my_stripe()
{
  static std::atomic<unsigned> next_stripe{0};
  thread_local unsigned stripe = 0; // 0: not picked yet
  if (__builtin_expect(stripe == 0, 0))
    stripe = next_stripe.fetch_add(1, std::memory_order_relaxed) % MemUsageStripes::STRIPES + 1;
  return muc.stripe[stripe - 1];
}

inline void count_add_units(int64_t units)
{
  MemUsageStats0 &s = my_stripe();
  s.units.fetch_add(units, std::memory_order_relaxed);
  s.blocks.fetch_add(1, std::memory_order_relaxed);
}
inline void count_add(void *p)
{
  count_add_units(units_of(p));
}
inline void count_sub_units(int64_t units)
{
  MemUsageStats0 &s = my_stripe();
  s.units.fetch_sub(units, std::memory_order_relaxed);
  s.blocks.fetch_sub(1, std::memory_order_relaxed);
}

// Asks the out-of-memory hook to release memory; true means try again.
inline bool oom_hook_retry(size_t sz)
{
  bool (*hook)(size_t) = kgs_on_out_of_memory;
  return hook && hook(sz);
}

__attribute__((noinline, cold)) void *alloc_failed(size_t sz)
{
  while (oom_hook_retry(sz))
    if (void *p = ::malloc(sz))
    {
      count_add(p);
      return p;
    }
  StdDlmallocAllocator::dumpUsedMem();
  KOR_FATAL("Not enough memory to alloc %llu bytes", (unsigned long long)sz);
  return nullptr;
}

inline void *heap_alloc(size_t sz)
{
  void *p = ::malloc(sz);
  if (__builtin_expect(p != nullptr, 1))
  {
    count_add(p);
    return p;
  }
  return alloc_failed(sz);
}

inline void heap_free(void *p)
{
  if (!p) return;
  count_sub_units(units_of(p));
  ::free(p);
}

inline void *aligned_raw(size_t sz, size_t alignment)
{
  return alignment ? ::memalign(alignment, sz) : ::valloc(sz);
}

void init_memmgr()
{
  if (mem_mgr_inited) return;
  IMemAlloc *m = &stdmem_inst;
  stdmem = tmpmem = inimem = midmem = strmem = uimem = globmem = scriptmem = defaultmem = m;
  mem_mgr_inited = 1;
}

// Sets the allocator pointers before any other static initialisation of the program runs.
struct MemMgrInit
{
  MemMgrInit() { init_memmgr(); }
};
MemMgrInit mem_mgr_init __attribute__((init_priority(101)));
} // namespace

void StdDlmallocAllocator::destroy()
{
  // Never called for the static instance.
  heap_free(this);
}

size_t StdDlmallocAllocator::getSize(void *p)
{
  return p ? malloc_usable_size(p) : 0;
}

void *StdDlmallocAllocator::alloc(size_t sz)
{
  return heap_alloc(sz);
}

void *StdDlmallocAllocator::tryAlloc(size_t sz)
{
  void *p = ::malloc(sz);
  if (p) count_add(p);
  return p;
}

void *StdDlmallocAllocator::allocAligned(size_t sz, size_t alignment)
{
  void *p = aligned_raw(sz, alignment);
  if (__builtin_expect(p != nullptr, 1))
  {
    count_add(p);
    return p;
  }
  while (oom_hook_retry(sz))
    if ((p = aligned_raw(sz, alignment)) != nullptr)
    {
      count_add(p);
      return p;
    }
  dumpUsedMem();
  KOR_FATAL("Not enough memory to alloc %llu bytes (alignment: %u)", (unsigned long long)sz, alignment);
  return nullptr;
}

bool StdDlmallocAllocator::resizeInplace(void *p, size_t sz)
{
  // The block's share is taken off and put back unchanged, so the counters are left alone.
  if (sz == 0) return true;
  if (!p) return false;
  return malloc_usable_size(p) >= sz;
}

void *StdDlmallocAllocator::realloc(void *p, size_t sz)
{
  int64_t oldUnits = 0;
  if (p)
  {
    oldUnits = units_of(p);
    count_sub_units(oldUnits);
  }
  void *np = ::realloc(p, sz);
  if (__builtin_expect(np != nullptr, 1))
  {
    count_add(np);
    return np;
  }
  if (sz == 0) return nullptr; // the C library has released the block
  while (oom_hook_retry(sz))
    if ((np = p ? ::realloc(p, sz) : ::malloc(sz)) != nullptr)
    {
      count_add(np);
      return np;
    }
  dumpUsedMem();
  KOR_FATAL("Not enough memory in realloc(%p,%llu) call", p, (unsigned long long)sz);
  // A fatal handler let the fatal path return: the old block is still the caller's, so it counts again.
  if (p) count_add_units(oldUnits);
  return nullptr;
}

void StdDlmallocAllocator::free(void *p)
{
  heap_free(p);
}
void StdDlmallocAllocator::freeAligned(void *p)
{
  heap_free(p);
}

void StdDlmallocAllocator::dumpUsedMem()
{
  static char buf[2048];
  get_memory_stats(buf, sizeof(buf));
  logmessage(LOGLEVEL_DEBUG, "on mem finished: %s", (const char *)buf);
}

void *memalloc(size_t sz)
{
  return heap_alloc(sz);
}
void memfree_anywhere(void *p)
{
  heap_free(p);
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
  size_t total;
  if (__builtin_expect(__builtin_mul_overflow(n, sz, &total), 0))
  {
    // No heap can hold more than 2^64 bytes: the out-of-memory fatal path, without asking the hook.
    StdDlmallocAllocator::dumpUsedMem();
    KOR_FATAL("Not enough memory to alloc %llu x %llu bytes", (unsigned long long)n, (unsigned long long)sz);
    return nullptr;
  }
  void *p = defaultmem->alloc(total);
  if (p) memset(p, 0, total);
  return p;
}

char *str_dup(const char *s, IMemAlloc *a)
{
  if (!s) return nullptr;
  size_t len = strlen(s);
  char *p = (char *)a->alloc(len + 1);
  if (!p) return nullptr;
  memcpy(p, s, len + 1);
  return p;
}

void memset_dw(void *p, uint32_t value, int count)
{
  uint32_t *d = (uint32_t *)p;
  for (int i = 0; i < count; i++) d[i] = value;
}

void korvo_force_init_memmgr()
{
  init_memmgr();
}

namespace korvo_memory_stat
{
size_t get_memory_allocated(bool include_crt)
{
  int64_t units = muc.units();
  if (include_crt) units += muc_crt.units.load(std::memory_order_relaxed);
  return size_t(units) * 16;
}
int get_memory_allocated_kb(bool include_crt)
{
  int64_t units = muc.units();
  if (include_crt) units += muc_crt.units.load(std::memory_order_relaxed);
  return int(units / 64);
}
size_t get_memchunk_count(bool include_crt)
{
  int64_t blocks = muc.blocks();
  if (include_crt) blocks += muc_crt.blocks.load(std::memory_order_relaxed);
  return size_t(blocks);
}
size_t get_malloc_call_count()
{
  return 0;
}
} // namespace korvo_memory_stat

size_t get_memory_committed()
{
  return 0;
}
size_t get_memory_committed_max()
{
  return 0;
}
size_t get_max_mem_used()
{
  return 0;
}

void get_memory_stats(char *buf, int size)
{
  if (size > 0) buf[0] = 0;
  LimitedBufferWriter w(buf, size);
  static const char header[] = "--- Mem stats ---\n";
  w.append(header, int(sizeof(header) - 1));
  if (w.room > 0)
  {
    long long kb = (long long)(muc.units() * 16 / 1024);
    long long blocks = (long long)muc.blocks();
    long long crtKb = (long long)(muc_crt.units.load(std::memory_order_relaxed) * 16 / 1024);
    long long crtBlocks = (long long)muc_crt.blocks.load(std::memory_order_relaxed);
    // The same text as "%dK in %d ptrs (CRT: %dK in %d)\n" over four 64-bit integers.
    w.aprintf("%lldK in %lld ptrs (CRT: %lldK in %lld)\n", kb, blocks, crtKb, crtBlocks);
  }
}

memcollect_cb_t get_memcollect_cur_thread_cb()
{
  return nullptr;
}

namespace KorDbgMem
{
const char *get_ptr_allocation_call_stack(void *)
{
  return "n/a";
}
bool check_memory(bool)
{
  return true;
}
bool enable_stack_fill(bool)
{
  return false;
}
} // namespace KorDbgMem

namespace ko_profiler
{
void *unprofiled_mem_alloc(size_t sz)
{
  return ::malloc(sz);
}
void unprofiled_mem_free(void *p)
{
  ::free(p);
}
} // namespace ko_profiler
