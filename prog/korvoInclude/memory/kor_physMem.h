// The page allocator: private anonymous pages mapped on request, with a table of the blocks it handed out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvo_phys_memory
{
enum : uint32_t
{
  PM_PROT_CPU_READ = 1,
  PM_PROT_CPU_WRITE = 2,
  PM_PROT_CPU_ALL = PM_PROT_CPU_READ | PM_PROT_CPU_WRITE,
  // Not supported on this platform; asking for them fails an assertion.
  PM_PROT_GPU_READ = 4,
  PM_PROT_GPU_WRITE = 8,
  PM_PROT_GPU_ALL = PM_PROT_GPU_READ | PM_PROT_GPU_WRITE,
};

// Maps `size` rounded up to whole 4096-byte pages with the CPU protection bits of `prot_flags`; null on failure.
// `alignment`, `cpu_cached` and `map_to_gpu` have no effect on this platform.
void *alloc_phys_mem(size_t size, size_t alignment, uint32_t prot_flags, bool cpu_cached = true,
                     bool map_to_gpu = false);
// Unmaps a block from alloc_phys_mem; true on success and for null. An unknown address gives false, and fails an
// assertion unless `ignore_unknown` is set.
bool free_phys_mem(void *ptr, bool ignore_unknown = false);
// Bytes of the pages held now and at the peak.
size_t get_allocated_phys_mem();
size_t get_max_allocated_phys_mem();
// Counts memory taken elsewhere: adds the amount rounded up to whole pages (negative amounts lower the count).
void add_ext_allocated_phys_mem(int64_t size);
} // namespace korvo_phys_memory
