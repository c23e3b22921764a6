// The CPU description from CPUID: the brand, the best SSE level and whether POPCNT is there.
#include <startup/kor_initHooks.h>

#include "startupInternal.h"

#include <cpuid.h>
#include <stdio.h>
#include <string.h>

// Gathers raw CPUID facts, formats them as one line and keeps that line for the rest of the
// program. Reading and formatting meet only in CpuidFacts, so the formatter also works on facts
// that did not come from this CPU. The name stays empty until check_cpuid has run.
char kgs_cpu_name[128] = "";

CpuidFacts read_cpuid()
{
  CpuidFacts facts = {};
  unsigned a, b, c, d;
  facts.maxLeaf = __get_cpuid_max(0, nullptr);
  if (facts.maxLeaf >= 1)
  {
    __cpuid(1, a, b, c, d);
    facts.leaf1Ecx = c;
  }

  unsigned maxExt = __get_cpuid_max(0x80000000u, nullptr);
  if (!(maxExt & 0x80000000u)) return facts;
  for (unsigned leaf = 0x80000002u; leaf <= 0x80000004u && leaf <= maxExt; leaf++)
  {
    __cpuid(leaf, a, b, c, d);
    unsigned regs[4] = {a, b, c, d};
    // Each leaf gives 16 bytes in the order EAX, EBX, ECX, EDX; leaf 0x80000003 lands at offset
    // 16.
    memcpy(facts.brand + (leaf - 0x80000002u) * 16, regs, sizeof regs);
  }
  return facts;
}

void format_cpu_name(char *out, int size, const CpuidFacts &facts)
{
  const char *label = "SSE2", *popcnt = "";
  if (facts.maxLeaf)
  {
    // Bit 9 is SSSE3; the description calls it "SSE3".
    if (facts.leaf1Ecx & (1u << 9)) label = "SSE3";
    // Later tests overwrite label, so the highest level present wins.
    if (facts.leaf1Ecx & (1u << 19)) label = "SSE41";
    if (facts.leaf1Ecx & (1u << 20)) label = "SSE42";
    if (facts.leaf1Ecx & (1u << 23)) popcnt = " popcnt";
  }
  snprintf(out, size_t(size), "<%.64s> %s%s", facts.brand, label, popcnt);
}

void check_cpuid()
{
  format_cpu_name(kgs_cpu_name, sizeof kgs_cpu_name, read_cpuid());
}
