// The frame allocator: a stack of blocks carved from the arena behind the allocator object, in one heap block.
#pragma once

#include <memory/kor_framemem.h>

#include <cstdint>

// Every block's data is 16-byte aligned and follows a 16-byte header whose first word is the distance from the
// previous block's data. The arena starts with a zero header for a bottom entry that is never handed out.
class FrameMemAlloc final : public IMemAlloc
{
public:
  static constexpr size_t HEADER = 16;
  static constexpr size_t MAX_DISTANCE = 0xFFFFFFFE;

  FramememState state;
  char *end;

  // Placed at the start of a heap block of `block_size` bytes, at least MIN_BLOCK.
  explicit FrameMemAlloc(size_t block_size);

  static size_t arenaOffset() { return (sizeof(FrameMemAlloc) + 15) & ~size_t(15); }
  static size_t minBlock() { return arenaOffset() + HEADER; }
  char *arenaStart() { return (char *)this + arenaOffset(); }
  bool isOurs(const void *p) { return uintptr_t(p) >= uintptr_t(arenaStart()) && uintptr_t(p) < uintptr_t(end); }
  // Puts the arena back into its initial state.
  void reset();

  void destroy() override {}
  bool isEmpty() override { return uintptr_t(state.cur_ptr) >= uintptr_t(end); }
  size_t getSize(void *p) override;
  void *alloc(size_t sz) override;
  void *tryAlloc(size_t sz) override;
  void *allocAligned(size_t sz, size_t alignment) override;
  bool resizeInplace(void *p, size_t sz) override;
  void *realloc(void *p, size_t sz) override;
  void free(void *p) override;
  void freeAligned(void *p) override;

private:
  char *pushAt(uintptr_t data, size_t sz);
  void release(void *p);
};

// The calling thread's frame allocator, or null when it has none.
FrameMemAlloc *as_framemem();
