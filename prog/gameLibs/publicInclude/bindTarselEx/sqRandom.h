// The script module "korvo.random": one process-wide linear congruential generator, a table-driven normal
// distribution, and stateless 32-bit integer hash and noise functions.
#pragma once

#include <squirrel.h>

#include <cstdint>

class SqModules;

namespace bindtarsel
{
// The generator state shared by every VM; 1233453241 at program start, replaced only by set_rnd_seed.
extern uint32_t script_rnd_seed;

int script_rnd();
float script_frnd();
float script_srnd();
float script_rnd_float(float a, float b);
int script_rnd_int(int a, int b);
int script_rnd_range(int a, int b);
void script_set_rnd_seed(int seed);
int script_get_rnd_seed();
// gauss_rnd(n): a value of table n (0 to 2) for one step of the generator.
SQInteger gauss_rnd_safe(HSQUIRRELVM vm);

uint32_t uint_noise1D(int x, unsigned seed);
uint32_t uint_noise2D(int x, int y, unsigned seed);
uint32_t uint_noise3D(int x, int y, int z, unsigned seed);
uint32_t uint32_hash(unsigned v);

// Registers "korvo.random" in the VM of modules.
void register_random(SqModules *modules);
} // namespace bindtarsel
