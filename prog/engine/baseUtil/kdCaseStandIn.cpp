// Case tables of the "C" locale and kd_stricmp, standing in until the path helpers join the tree.
#include "kdCaseStandIn.h"

namespace
{
struct CaseTables
{
  unsigned char lw[256];
  unsigned char up[256];

  constexpr CaseTables() : lw(), up()
  {
    for (int c = 0; c < 256; c++)
    {
      lw[c] = (unsigned char)(c >= 'A' && c <= 'Z' ? c + 32 : c);
      up[c] = (unsigned char)(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
  }
};

constexpr CaseTables tables;
} // namespace

const unsigned char *kd_local_cmp_lwtab = tables.lw;

int kd_stricmp(const char *a, const char *b)
{
  const unsigned char *pa = (const unsigned char *)a, *pb = (const unsigned char *)b;
  for (;; pa++, pb++)
  {
    int ca = tables.up[*pa], cb = tables.up[*pb];
    if (ca != cb || ca == 0) return ca - cb;
  }
}
