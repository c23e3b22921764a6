// The heap object over the C library heap and its usage counters; internal to the memory folder and its tests.
#pragma once

#include <memory/kor_memBase.h>

#include <atomic>
#include <cstdint>

// Usage counters: units of 16 bytes held and blocks held, changed only by atomic additions.
struct alignas(64) MemUsageStats0
{
  std::atomic<int64_t> units{0};
  std::atomic<int64_t> blocks{0};
};

// The heap's counters, striped so that threads add to different cache lines; readers sum the stripes, so the
// totals stay exact while no two threads contend for one line.
struct MemUsageStripes
{
  static constexpr int STRIPES = 32;
  MemUsageStats0 stripe[STRIPES];

  int64_t units() const
  {
    int64_t n = 0;
    for (const MemUsageStats0 &s : stripe) n += s.units.load(std::memory_order_relaxed);
    return n;
  }
  int64_t blocks() const
  {
    int64_t n = 0;
    for (const MemUsageStats0 &s : stripe) n += s.blocks.load(std::memory_order_relaxed);
    return n;
  }
};

extern MemUsageStripes muc;
// Memory the C runtime takes on its own; nothing in this system adds to it.
extern MemUsageStats0 muc_crt;
extern int32_t mem_mgr_inited;

class StdDlmallocAllocator final : public IMemAlloc
{
public:
  constexpr StdDlmallocAllocator() = default;

  void destroy() override;
  bool isEmpty() override { return false; }
  size_t getSize(void *p) override;
  void *alloc(size_t sz) override;
  void *tryAlloc(size_t sz) override;
  void *allocAligned(size_t sz, size_t alignment) override;
  bool resizeInplace(void *p, size_t sz) override;
  void *realloc(void *p, size_t sz) override;
  void free(void *p) override;
  void freeAligned(void *p) override;

  // Logs the usage text at level 3 ("on mem finished: %s") through one static 2048-byte buffer.
  static void dumpUsedMem();
};
