// Frame memory: the frame allocator, the per-thread pointer, the main thread's arena, scoped regions and validators.
#include "frameMemAlloc.h"

#include <debug/kor_assert.h>
#include <debug/kor_log.h>

#include <algorithm>
#include <cstring>
#include <new>

thread_local IMemAlloc *thread_framemem = tmpmem;

namespace
{
constexpr size_t DEFAULT_ARENA = 1 << 20;
constexpr size_t THREADPOOL_ARENA = 512 << 10;

inline size_t round16(size_t sz)
{
  return (sz + 15) & ~size_t(15);
}

// Bytes from `from` up to `end`; 0 when `from` lies at or behind it.
inline size_t room_to(uintptr_t from, const char *end)
{
  return from < uintptr_t(end) ? uintptr_t(end) - from : 0;
}

// The header checks catch programming errors only: stop at once.
inline void check(bool ok)
{
  if (__builtin_expect(!ok, 0)) __builtin_trap();
}
} // namespace

FrameMemAlloc::FrameMemAlloc(size_t block_size) : end((char *)this + block_size)
{
  reset();
}

void FrameMemAlloc::reset()
{
  char *start = arenaStart();
  memset(start, 0, HEADER);
  state.cur_ptr = state.last_ptr = start + HEADER;
}

// Makes the block whose data starts at `data` the last one, when it ends strictly below the end; else null.
char *FrameMemAlloc::pushAt(uintptr_t data, size_t sz)
{
  size_t avail = room_to(data, end);
  if (sz >= avail || round16(sz) >= avail) return nullptr;
  size_t distance = data - uintptr_t(state.last_ptr);
  check((data & 15) == 0 && distance <= MAX_DISTANCE);
  uint32_t d = uint32_t(distance);
  memcpy((char *)data - HEADER, &d, sizeof(d));
  state.last_ptr = (char *)data;
  state.cur_ptr = (char *)data + round16(sz);
  return (char *)data;
}

// Pops the last block; a block below it keeps its space until a region ends or the arena is reset.
void FrameMemAlloc::release(void *p)
{
  if (p != state.last_ptr)
  {
    check(uintptr_t(p) < uintptr_t(state.last_ptr));
    return;
  }
  uint32_t d;
  memcpy(&d, (char *)p - HEADER, sizeof(d));
  state.cur_ptr = (char *)p - HEADER;
  state.last_ptr = (char *)p - d;
}

void *FrameMemAlloc::alloc(size_t sz)
{
  if (char *p = pushAt(uintptr_t(state.cur_ptr) + HEADER, sz)) return p;
  return tmpmem->alloc(sz);
}

void *FrameMemAlloc::tryAlloc(size_t sz)
{
  if (char *p = pushAt(uintptr_t(state.cur_ptr) + HEADER, sz)) return p;
  return tmpmem->tryAlloc(sz);
}

void *FrameMemAlloc::allocAligned(size_t sz, size_t alignment)
{
  alignment = std::max(alignment, size_t(16));
  uintptr_t base = uintptr_t(state.cur_ptr) + HEADER;
  uintptr_t data = (base + alignment - 1) & ~uintptr_t(alignment - 1);
  if (data >= base)
    if (char *p = pushAt(data, sz)) return p;
  return tmpmem->allocAligned(sz, alignment);
}

bool FrameMemAlloc::resizeInplace(void *p, size_t sz)
{
  if (!p) return false;
  if (!isOurs(p)) return tmpmem->resizeInplace(p, sz);
  if (p != state.last_ptr) return false;
  size_t avail = room_to(uintptr_t(p), end);
  if (sz > avail || round16(sz) > avail) return false;
  state.cur_ptr = (char *)p + round16(sz);
  return true;
}

void *FrameMemAlloc::realloc(void *p, size_t sz)
{
  if (!p) return alloc(sz);
  if (!isOurs(p)) return tmpmem->realloc(p, sz);
  if (sz == 0)
  {
    release(p);
    return nullptr;
  }
  if (resizeInplace(p, sz)) return p;

  // The old block's size is known only for the last one: copy what may belong to it, up to the new block.
  char *np = (char *)alloc(sz);
  uintptr_t limit = isOurs(np) ? uintptr_t(np) : uintptr_t(end);
  memcpy(np, p, std::min(sz, size_t(limit - uintptr_t(p))));
  release(p);
  return np;
}

void FrameMemAlloc::free(void *p)
{
  if (!p) return;
  if (!isOurs(p)) return tmpmem->free(p);
  release(p);
}

void FrameMemAlloc::freeAligned(void *p)
{
  if (!p) return;
  if (!isOurs(p)) return tmpmem->freeAligned(p);
  release(p);
}

size_t FrameMemAlloc::getSize(void *p)
{
  if (!p) return 0;
  if (!isOurs(p)) return tmpmem->getSize(p);
  return p == state.last_ptr ? size_t(state.cur_ptr - (char *)p) : 0;
}

FrameMemAlloc *as_framemem()
{
  IMemAlloc *m = thread_framemem;
  return m != tmpmem ? static_cast<FrameMemAlloc *>(m) : nullptr;
}

IMemAlloc *alloc_thread_framemem(size_t size)
{
  if (!KOR_VERIFY(!as_framemem())) return tmpmem;
  if (size == 0) size = DEFAULT_ARENA;
  // Smaller blocks could not hold the object and the bottom header.
  size = std::max(size, FrameMemAlloc::minBlock());
  FrameMemAlloc *m = new (tmpmem->alloc(size)) FrameMemAlloc(size);
  thread_framemem = m;
  return m;
}

IMemAlloc *alloc_threadpool_framemem()
{
  return alloc_thread_framemem(THREADPOOL_ARENA);
}

void free_thread_framemem()
{
  FrameMemAlloc *m = as_framemem();
  if (!m) return;
  thread_framemem = tmpmem;
  tmpmem->free(m);
}

void reset_framemem()
{
  if (FrameMemAlloc *m = as_framemem()) m->reset();
}

namespace
{
struct RAIIThreadFramememAllocator
{
  RAIIThreadFramememAllocator() { alloc_thread_framemem(0); }
  ~RAIIThreadFramememAllocator() { free_thread_framemem(); }
};

// Made on the main thread right after the allocators, so it outlives every ordinary static object.
RAIIThreadFramememAllocator main_thread_fmem_alc __attribute__((init_priority(102)));
} // namespace

// The current position may lie anywhere from the arena's start up to its end, inclusive.
#define IS_OUR_CUR_PTR(m, p) (uintptr_t(p) >= uintptr_t((m)->arenaStart()) && uintptr_t(p) <= uintptr_t((m)->end))

FramememScopedRegion::FramememScopedRegion()
{
  FrameMemAlloc *m = as_framemem();
  if (m && KOR_VERIFY(IS_OUR_CUR_PTR(m, m->state.cur_ptr))) saved = m->state;
}

FramememScopedRegion::~FramememScopedRegion()
{
  const FramememState &p = saved;
  if (!p.cur_ptr) return;
  FrameMemAlloc *m = as_framemem();
  // A position outside this arena would corrupt it, so it is not written back.
  if (m && KOR_VERIFY(IS_OUR_CUR_PTR(m, p.cur_ptr))) m->state = p;
}

namespace
{
char *last_alloc_of(FrameMemAlloc *m)
{
  return m ? m->state.last_ptr : nullptr;
}
} // namespace

FramememScopedValidator::FramememScopedValidator(const char *file, unsigned line)
    : lastAlloc(last_alloc_of(as_framemem())), file(file), line(line)
{
}

FramememScopedValidator::~FramememScopedValidator()
{
  FrameMemAlloc *m = as_framemem();
  if (!m || m->state.last_ptr == lastAlloc) return;
  logerr("Framemem: non-nesting lifetimes detected within validator at %s:%d! Expected last allocation at %p "
         "observed at %p.",
         file, line, (const void *)lastAlloc, (const void *)m->state.last_ptr);
}
