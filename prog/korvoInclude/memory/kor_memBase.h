// Engine allocators: one heap object over the C library heap behind nine role pointers, with usage counters.
#pragma once

#include <cstddef>
#include <cstdint>

class IMemAlloc
{
public:
  virtual void destroy() = 0;
  virtual bool isEmpty() = 0;
  virtual size_t getSize(void *p) = 0;
  virtual void *alloc(size_t sz) = 0;
  virtual void *tryAlloc(size_t sz) = 0;
  virtual void *allocAligned(size_t sz, size_t alignment) = 0;
  virtual bool resizeInplace(void *p, size_t sz) = 0;
  virtual void *realloc(void *p, size_t sz) = 0;
  virtual void free(void *p) = 0;
  virtual void freeAligned(void *p) = 0;
};

extern IMemAlloc *stdmem;
extern IMemAlloc *tmpmem;
extern IMemAlloc *inimem;
extern IMemAlloc *midmem;
extern IMemAlloc *strmem;
extern IMemAlloc *uimem;
extern IMemAlloc *globmem;
extern IMemAlloc *scriptmem;
extern IMemAlloc *defaultmem;

// Called with the requested size when the heap is out of memory; true means memory was released, try again.
extern bool (*kgs_on_out_of_memory)(size_t sz);

void *memalloc(size_t sz);
void memfree_anywhere(void *p);
void *memalloc_default(size_t sz);
void memfree_default(void *p);
void *memalloc_aligned_default(size_t sz, size_t alignment);
void memfree_aligned_default(void *p);
void *memrealloc_default(void *p, size_t sz);
bool memresizeinplace_default(void *p, size_t sz);
void *memcalloc_default(size_t n, size_t sz);
char *str_dup(const char *s, IMemAlloc *a);
void memset_dw(void *p, uint32_t value, int count);
void korvo_force_init_memmgr();

namespace korvo_memory_stat
{
size_t get_memory_allocated(bool include_crt = false);
int get_memory_allocated_kb(bool include_crt = false);
size_t get_memchunk_count(bool include_crt = false);
size_t get_malloc_call_count();
} // namespace korvo_memory_stat

size_t get_memory_committed();
size_t get_memory_committed_max();
size_t get_max_mem_used();
void get_memory_stats(char *buf, int size);

// Debug-memory queries: this system keeps no allocation records, so they answer fixed values.
typedef void (*memcollect_cb_t)();
// The calling thread's memory-collect callback; always null.
memcollect_cb_t get_memcollect_cur_thread_cb();

namespace KorDbgMem
{
// Always "n/a".
const char *get_ptr_allocation_call_stack(void *ptr);
// Always true.
bool check_memory(bool only_cur_thread = false);
// Always false.
bool enable_stack_fill(bool enable);
} // namespace KorDbgMem

namespace ko_profiler
{
// Plain C malloc and free: not counted, no out-of-memory hook, no fatal.
void *unprofiled_mem_alloc(size_t sz);
void unprofiled_mem_free(void *p);
} // namespace ko_profiler
