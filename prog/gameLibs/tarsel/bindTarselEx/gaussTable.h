// The normal-distribution lookup tables of the random module.
#pragma once

namespace korvo_random
{
// One 1/256 of probability: the values b to b + 127·k.
struct GaussEntry
{
  float k, b;
};
// Standard deviation 0.3, 0.2 and 0.1, bounded by -1 below and just under 1 above.
extern const GaussEntry _gauss_table[3][256];
} // namespace korvo_random
