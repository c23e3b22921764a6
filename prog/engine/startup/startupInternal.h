// Pieces of the start-up hooks that depend on the clock or the processor, apart for testing.
#pragma once

#include <cstdint>

// The random seed made from a sum of clock readings.
uint32_t mix_rnd_seed(uint32_t clocks);

// What CPUID reports of the processor: the highest basic leaf, ECX of leaf 1 and the brand (zero-filled).
struct CpuidFacts
{
  uint32_t maxLeaf;
  uint32_t leaf1Ecx;
  char brand[64];
};
CpuidFacts read_cpuid();
// The description check_cpuid writes, into `size` bytes.
void format_cpu_name(char *out, int size, const CpuidFacts &facts);
