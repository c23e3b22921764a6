// Frame memory: a per-thread stack allocator for short-lived temporaries, released in reverse order.
#pragma once

#include <memory/kor_memBase.h>

#include <cstddef>

// The calling thread's frame allocator; tmpmem on a thread without an arena of its own.
extern thread_local IMemAlloc *thread_framemem;

inline IMemAlloc *framemem_ptr()
{
  return thread_framemem;
}

// Gives the calling thread its own arena of `size` bytes (0: 1 MiB) and returns its allocator. A thread that
// already has one fails the assertion "!as_framemem()"; when the handler returns, tmpmem is returned.
IMemAlloc *alloc_thread_framemem(size_t size);
// alloc_thread_framemem with 512 KiB.
IMemAlloc *alloc_threadpool_framemem();
// Returns the calling thread's arena, if it has one, and points the thread back at tmpmem.
void free_thread_framemem();
// Releases every block of the calling thread's arena at once.
void reset_framemem();

// A frame allocator's position: where the next block's header goes, and the data of the block last made.
struct FramememState
{
  char *cur_ptr = nullptr;
  char *last_ptr = nullptr;
};

// Saves the calling thread's position and restores it at the end of the scope, releasing every block made since.
class FramememScopedRegion
{
public:
  FramememScopedRegion();
  ~FramememScopedRegion();
  FramememScopedRegion(const FramememScopedRegion &) = delete;
  FramememScopedRegion &operator=(const FramememScopedRegion &) = delete;

private:
  FramememState saved; // null cur_ptr: nothing to restore
};

// Logs an error when the blocks made within its scope were not all released, in order, by its end.
class FramememScopedValidator
{
public:
  FramememScopedValidator(const char *file, unsigned line);
  ~FramememScopedValidator();
  FramememScopedValidator(const FramememScopedValidator &) = delete;
  FramememScopedValidator &operator=(const FramememScopedValidator &) = delete;

private:
  char *lastAlloc; // null on a thread without an arena
  const char *file;
  unsigned line;
};
