// The heap object over the C library heap and its usage counters; internal to the memory folder and its tests.
#pragma once

#include <memory/kor_memBase.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <type_traits>

// Usage counters: units of 16 bytes held and blocks held.
struct MemUsageStats0
{
  std::atomic<int64_t> units{0};
  std::atomic<int64_t> blocks{0};
};

// One thread's share of the heap's counters. Only its thread writes it, with plain loads and stores; a thread
// that frees blocks of others may hold negative counts, and only the sum over all records means anything.
struct alignas(64) ThreadMemUsage
{
  MemUsageStats0 counts;
  ThreadMemUsage *prev = nullptr;
  ThreadMemUsage *next = nullptr;
};

// The heap's counters: a registry of per-thread records and one shared record that holds the counts of ended
// threads (folded in when each ends) and of threads without a record. A query sums them under the registry's lock,
// so a thread's counts are seen once, before or after their fold, never twice or not at all.
class MemUsageCounters
{
public:
  constexpr MemUsageCounters() = default;

  // The totals, summed in one pass.
  void totals(int64_t &units, int64_t &blocks);
  int64_t units();
  int64_t blocks();

  // Links a new record for the calling thread; null when none can be had.
  ThreadMemUsage *attach();
  // Folds a record's counts into the shared record, unlinks it and frees it.
  void detach(ThreadMemUsage *t);
  // Counts by atomic additions on the shared record.
  void addShared(int64_t units, int64_t blocks);

  // Held across fork, so that the child never inherits the lock taken by a thread that does not exist there.
  void lockForFork() { lock.lock(); }
  void unlockAfterFork() { lock.unlock(); }

private:
  std::mutex lock;
  ThreadMemUsage *head = nullptr;
  alignas(64) MemUsageStats0 shared;
};

// Trivially destroyed, so that threads may still count while static destructors run.
static_assert(std::is_trivially_destructible_v<MemUsageCounters>);
extern MemUsageCounters muc;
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
