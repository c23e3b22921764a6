// Temporary definitions of kernel functions whose own folders have not landed yet; linked by tests only.
#include <memory/kor_memBase.h>
#include <osApiWrappers/kor_mainThread.h>
#include <osApiWrappers/kor_stackHlp.h>
#include <perfMon/kor_time.h>

#include <execinfo.h>
#include <malloc.h>
#include <sched.h>
#include <stdlib.h>
#include <time.h>

namespace
{
// Backs memory, call-stack, thread and clock calls with glibc and POSIX functions. One stateless
// heap object wraps malloc and stands behind each allocator pointer, so a block taken through one
// of them can be released through another. Both elapsed-time calls derive from one monotonic
// nanosecond counter. The main-thread flag is per thread, so init_main_thread_id has to run on the
// thread that is to count as main.
struct CHeap final : IMemAlloc
{
  void destroy() override {}
  bool isEmpty() override { return false; }
  size_t getSize(void *p) override { return p ? malloc_usable_size(p) : 0; }
  void *alloc(size_t sz) override
  {
    void *p = malloc(sz);
    if (!p) abort();
    return p;
  }
  void *tryAlloc(size_t sz) override { return malloc(sz); }
  void *allocAligned(size_t sz, size_t alignment) override { return memalign(alignment, sz); }
  // Nothing is moved or grown: it succeeds when the usable size malloc gave already covers sz, or
  // when sz is zero.
  bool resizeInplace(void *p, size_t sz) override { return !sz || (p && malloc_usable_size(p) >= sz); }
  void *realloc(void *p, size_t sz) override { return ::realloc(p, sz); }
  void free(void *p) override { ::free(p); }
  void freeAligned(void *p) override { ::free(p); }
};
CHeap heap;
thread_local bool tls_is_main_thread = false;
int64_t startup_ref_time = ref_time_ticks();
} // namespace

IMemAlloc *stdmem = &heap, *tmpmem = &heap, *inimem = &heap, *midmem = &heap, *strmem = &heap, *uimem = &heap,
          *globmem = &heap, *scriptmem = &heap, *defaultmem = &heap;

void *memalloc(size_t sz)
{
  return heap.alloc(sz);
}
void memfree_anywhere(void *p)
{
  heap.free(p);
}

unsigned stackhlp_fill_stack(void **stack, unsigned max_size, int)
{
  int n = backtrace(stack, int(max_size));
  if (n < 0) n = 0;
  // Marks the end of a walk shorter than the array; a full array gets no mark, and the count
  // excludes it.
  if (unsigned(n) < max_size) stack[n] = (void *)intptr_t(-1);
  return unsigned(n);
}

void init_main_thread_id()
{
  tls_is_main_thread = true;
}
bool is_main_thread()
{
  return tls_is_main_thread;
}

int64_t ref_time_ticks()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
int get_time_usec(int64_t ref)
{
  return int((ref_time_ticks() - ref) / 1000);
}
int get_time_msec()
{
  return int((ref_time_ticks() - startup_ref_time) / 1000000);
}

void sleep_msec(int msec)
{
  if (msec <= 0)
  {
    sched_yield();
    return;
  }
  timespec ts = {msec / 1000, long(msec % 1000) * 1000000};
  // An interrupted nanosleep writes the unslept remainder back to ts, so the next round sleeps
  // only the rest.
  while (nanosleep(&ts, &ts) != 0)
    ;
}
