// Engine allocators: one heap object over the C library heap behind nine role pointers,
// its usage counters, the out-of-memory hook and fatal path, the usage queries and text.
#include "stdDlmallocAllocator.h"

#include <debug/kor_fatal.h>
#include <debug/kor_log.h>

#include <malloc.h>
#include <pthread.h>
#include <cstdlib>
#include <cstring>
#include <new>

constinit MemUsageCounters muc;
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

// The calling thread's record; null before its first count, after its end and when it has none.
thread_local constinit ThreadMemUsage *t_usage = nullptr;
// Set once the thread's record is folded or could not be had: its counts go to the shared record from then on.
thread_local constinit bool t_usage_off = false;

void end_thread_usage(void *t)
{
  t_usage = nullptr;
  t_usage_off = true;
  muc.detach((ThreadMemUsage *)t);
}

void lock_usage_for_fork()
{
  muc.lockForFork();
}
void unlock_usage_after_fork()
{
  muc.unlockAfterFork();
}

// The key whose destructor folds a thread's record when the thread ends; false when the system has no key left.
bool usage_key(pthread_key_t &key)
{
  static pthread_key_t k;
  static const bool ok = []
  {
    if (pthread_key_create(&k, end_thread_usage) != 0) return false;
    pthread_atfork(lock_usage_for_fork, unlock_usage_after_fork, unlock_usage_after_fork);
    return true;
  }();
  key = k;
  return ok;
}

// The first count of a thread gives it a record; counts after its end, or without a record, are shared.
__attribute__((noinline, cold)) void count_slow(int64_t units, int64_t blocks)
{
  if (!t_usage_off)
  {
    if (ThreadMemUsage *t = muc.attach())
    {
      t_usage = t;
      t->counts.units.store(units, std::memory_order_relaxed);
      t->counts.blocks.store(blocks, std::memory_order_relaxed);
      return;
    }
    t_usage_off = true;
  }
  muc.addShared(units, blocks);
}

// Adds to the calling thread's record: only this thread writes it, so a load and a store do without a locked add.
inline void count(int64_t units, int64_t blocks)
{
  ThreadMemUsage *t = t_usage;
  if (__builtin_expect(t == nullptr, 0)) return count_slow(units, blocks);
  t->counts.units.store(t->counts.units.load(std::memory_order_relaxed) + units, std::memory_order_relaxed);
  t->counts.blocks.store(t->counts.blocks.load(std::memory_order_relaxed) + blocks, std::memory_order_relaxed);
}

inline void count_add_units(int64_t units)
{
  count(units, 1);
}
inline void count_add(void *p)
{
  count(units_of(p), 1);
}
inline void count_sub_units(int64_t units)
{
  count(-units, -1);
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

ThreadMemUsage *MemUsageCounters::attach()
{
  pthread_key_t key;
  if (!usage_key(key)) return nullptr;
  // Records come from the C heap uncounted, one cache line each, so that no two threads write one line.
  void *mem = ::aligned_alloc(alignof(ThreadMemUsage), sizeof(ThreadMemUsage));
  if (!mem) return nullptr;
  ThreadMemUsage *t = new (mem) ThreadMemUsage;
  {
    std::lock_guard<std::mutex> g(lock);
    t->next = head;
    if (head) head->prev = t;
    head = t;
  }
  // A thread that first counts during its last round of key destructors keeps its record linked; its counts stay
  // in the totals all the same.
  if (pthread_setspecific(key, t) == 0) return t;
  detach(t);
  return nullptr;
}

void MemUsageCounters::detach(ThreadMemUsage *t)
{
  {
    std::lock_guard<std::mutex> g(lock);
    shared.units.fetch_add(t->counts.units.load(std::memory_order_relaxed), std::memory_order_relaxed);
    shared.blocks.fetch_add(t->counts.blocks.load(std::memory_order_relaxed), std::memory_order_relaxed);
    (t->prev ? t->prev->next : head) = t->next;
    if (t->next) t->next->prev = t->prev;
  }
  ::free(t);
}

void MemUsageCounters::addShared(int64_t units, int64_t blocks)
{
  shared.units.fetch_add(units, std::memory_order_relaxed);
  shared.blocks.fetch_add(blocks, std::memory_order_relaxed);
}

void MemUsageCounters::totals(int64_t &units, int64_t &blocks)
{
  std::lock_guard<std::mutex> g(lock);
  units = shared.units.load(std::memory_order_relaxed);
  blocks = shared.blocks.load(std::memory_order_relaxed);
  for (const ThreadMemUsage *t = head; t; t = t->next)
  {
    units += t->counts.units.load(std::memory_order_relaxed);
    blocks += t->counts.blocks.load(std::memory_order_relaxed);
  }
}

int64_t MemUsageCounters::units()
{
  int64_t u, b;
  totals(u, b);
  return u;
}

int64_t MemUsageCounters::blocks()
{
  int64_t u, b;
  totals(u, b);
  return b;
}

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
    int64_t units, blocks;
    muc.totals(units, blocks);
    long long kb = (long long)(units * 16 / 1024);
    long long crtKb = (long long)(muc_crt.units.load(std::memory_order_relaxed) * 16 / 1024);
    long long crtBlocks = (long long)muc_crt.blocks.load(std::memory_order_relaxed);
    // The same text as "%dK in %d ptrs (CRT: %dK in %d)\n" over four 64-bit integers.
    w.aprintf("%lldK in %lld ptrs (CRT: %lldK in %lld)\n", kb, (long long)blocks, crtKb, crtBlocks);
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
