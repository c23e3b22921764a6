// The page allocator: anonymous private mappings and a locked table of the blocks handed out.
#include <memory/kor_physMem.h>

#include <debug/kor_assert.h>
#include <generic/kor_vector.h>
#include <memory/kor_memBase.h>
#include <osApiWrappers/kor_critsec.h>

#include <atomic>
#include <sys/mman.h>

namespace korvo_phys_memory
{
namespace
{
constexpr size_t PAGE_SIZE = 4096;

struct MemBlock
{
  void *base;
  uint64_t size; // as requested, not rounded
};

// A vector guarded by a critical section.
template <typename T> struct TabWithLock
{
  kor::Vector<T> tab;
  WinCritSec cs;

  explicit TabWithLock(IMemAlloc *a) : tab(a) {}
};

// Built right after the allocator pointers, before the program's other static objects, so midmem is set.
TabWithLock<MemBlock> phys_map __attribute__((init_priority(102))) (midmem);

// Changed only under phys_map.cs; read without it.
std::atomic<uint32_t> total_allocated_pages{0};
std::atomic<uint32_t> max_allocated_pages{0};

inline uint32_t pages_of(uint64_t size)
{
  return uint32_t((size + PAGE_SIZE - 1) / PAGE_SIZE);
}

// Under the lock: adds to the total and raises the peak.
void add_pages_locked(uint32_t pages)
{
  uint32_t total = total_allocated_pages.load(std::memory_order_relaxed) + pages;
  total_allocated_pages.store(total, std::memory_order_relaxed);
  if (total > max_allocated_pages.load(std::memory_order_relaxed))
    max_allocated_pages.store(total, std::memory_order_relaxed);
}
} // namespace

void *alloc_phys_mem(size_t size, size_t /*alignment*/, uint32_t prot_flags, bool /*cpu_cached*/, bool /*map_to_gpu*/)
{
  KOR_ASSERT(size != 0);
  KOR_ASSERT((prot_flags & (PM_PROT_GPU_READ | PM_PROT_GPU_WRITE)) == 0);

  int prot = PROT_NONE;
  if (prot_flags & PM_PROT_CPU_READ) prot |= PROT_READ;
  if (prot_flags & PM_PROT_CPU_WRITE) prot |= PROT_WRITE;
  size_t mapped = (size + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
  if (mapped == 0) return nullptr; // a size of 0, or one so large that rounding wraps
  void *p = mmap(nullptr, mapped, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;

  WinAutoLock lock(phys_map.cs);
  phys_map.tab.push_back(MemBlock{p, uint64_t(size)});
  add_pages_locked(pages_of(size));
  return p;
}

bool free_phys_mem(void *ptr, bool ignore_unknown)
{
  if (!ptr) return true;
  {
    WinAutoLock lock(phys_map.cs);
    kor::Vector<MemBlock> &tab = phys_map.tab;
    for (uint32_t i = 0, n = tab.size(); i < n; i++)
      if (tab[i].base == ptr)
      {
        uint64_t size = tab[i].size;
        munmap(ptr, size_t(size));
        total_allocated_pages.store(total_allocated_pages.load(std::memory_order_relaxed) - pages_of(size),
                                    std::memory_order_relaxed);
        tab.erase_unsorted(tab.begin() + i);
        return true;
      }
  }
  if (ignore_unknown) return false;
  KOR_ASSERTF(ignore_unknown, "phys_release: non existent block %p", ptr);
  return false;
}

size_t get_allocated_phys_mem()
{
  return size_t(total_allocated_pages.load(std::memory_order_relaxed)) * PAGE_SIZE;
}

size_t get_max_allocated_phys_mem()
{
  return size_t(max_allocated_pages.load(std::memory_order_relaxed)) * PAGE_SIZE;
}

void add_ext_allocated_phys_mem(int64_t size)
{
  // Rounded up to whole pages, for negative amounts too (-4096 is -1 page, -1 is 0 pages).
  int64_t pages = size / int64_t(PAGE_SIZE);
  if (size % int64_t(PAGE_SIZE) > 0) pages++;
  WinAutoLock lock(phys_map.cs);
  add_pages_locked(uint32_t(pages));
}
} // namespace korvo_phys_memory
