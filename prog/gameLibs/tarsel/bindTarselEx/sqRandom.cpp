// The script module "korvo.random": generator steps, unit values, ranges, the gauss tables and integer noise.
#include <bindTarselEx/sqRandom.h>

#include "gaussTable.h"

#include <debug/kor_assert.h>
#include <sqmodules.h>
#include <sqrat.h>

#include <cstring>

namespace bindtarsel
{
uint32_t script_rnd_seed = 1233453241u;

namespace
{
// One step of the generator, modulo 2^32; returns the new state.
uint32_t step()
{
  script_rnd_seed = script_rnd_seed * 1103515245u + 12345u;
  return script_rnd_seed;
}
// (s >> 9) / 2^23, from 0 to 1 − 2^-23, through the bit pattern of a float in [1, 2).
float unit(uint32_t s)
{
  uint32_t bits = (s >> 9) | 0x3F800000u;
  float f;
  memcpy(&f, &bits, sizeof(f));
  return f - 1.0f;
}
// a + trunc(u·n) for a range of n values. n and the sum are formed in 64 bits, so wide ranges never wrap (the
// 32-bit form gave negative results for rnd_int(0, 2147483647)); for a ≤ b the result stays in [a, b].
int in_range(int a, int64_t n)
{
  float u = unit(step());
  int64_t offset = int64_t(u * float(n)); // the product in single precision, as for small ranges
  if (n > 0 && offset >= n) offset = n - 1;
  return int(uint32_t(uint64_t(int64_t(a) + offset)));
}
} // namespace

int script_rnd()
{
  return int(step() >> 16);
}
float script_frnd()
{
  return unit(step());
}
float script_srnd()
{
  float u = unit(step());
  return (u + u) - 1.0f;
}
float script_rnd_float(float a, float b)
{
  return a + unit(step()) * (b - a);
}
int script_rnd_int(int a, int b)
{
  return in_range(a, int64_t(b) - int64_t(a) + 1);
}
int script_rnd_range(int a, int b)
{
  return in_range(a, int64_t(b) - int64_t(a));
}
void script_set_rnd_seed(int seed)
{
  script_rnd_seed = uint32_t(seed);
}
int script_get_rnd_seed()
{
  return int(script_rnd_seed);
}

SQInteger gauss_rnd_safe(HSQUIRRELVM vm)
{
  int table = Sqrat::Var<int>(vm, 2).value;
  if (unsigned(table) > 2u) return sq_throwerror(vm, "Argument (lookup table number) must be in range [0..2]");
  uint32_t s = step();
  const korvo_random::GaussEntry &e = korvo_random::_gauss_table[table][(s >> 23) & 0xFF];
  sq_pushfloat(vm, float((s >> 16) & 0x7F) * e.k + e.b);
  return 1;
}

uint32_t uint_noise1D(int x, unsigned seed)
{
  uint32_t m = uint32_t(x) * 0x68E31DA4u + seed;
  m ^= m >> 8;
  m -= 0x4AD685B3u;
  m ^= m << 8;
  m *= 0x1B56C4E9u;
  m ^= m >> 8;
  return m;
}
uint32_t uint_noise2D(int x, int y, unsigned seed)
{
  return uint_noise1D(int(uint32_t(x) + 198491317u * uint32_t(y)), seed);
}
uint32_t uint_noise3D(int x, int y, int z, unsigned seed)
{
  return uint_noise1D(int(uint32_t(x) + 198491317u * uint32_t(y) + 6542989u * uint32_t(z)), seed);
}
uint32_t uint32_hash(unsigned v)
{
  return uint_noise1D(int(v), 0);
}

void register_random(SqModules *modules)
{
  KOR_ASSERT(modules);
  if (!modules) return;
  HSQUIRRELVM vm = modules->sqvm;
  Sqrat::Table exports(vm);
  auto bind = [&exports](const char *name, auto fn, SQInteger count)
  { exports.BindFunc(name, fn, &Sqrat::SqThunkGen<decltype(fn), false>::Func, count); };
  exports.SetValue("KORVO_RAND_MAX", SQInteger(65535));
  bind("rnd", &script_rnd, 1);
  bind("frnd", &script_frnd, 1);
  bind("srnd", &script_srnd, 1);
  bind("rnd_float", &script_rnd_float, 3);
  bind("rnd_int", &script_rnd_int, 3);
  bind(
      "rnd_range", [](int a, int b) { return script_rnd_range(a, b); }, 3);
  bind("set_rnd_seed", &script_set_rnd_seed, 2);
  bind("get_rnd_seed", &script_get_rnd_seed, 1);
  exports.SquirrelFunc("gauss_rnd", &gauss_rnd_safe, 2, ".n");
  bind("uint32_hash", &uint32_hash, 2);
  bind("uint_noise1D", &uint_noise1D, 3);
  bind("uint_noise2D", &uint_noise2D, 4);
  bind("uint_noise3D", &uint_noise3D, 5);
  modules->addNativeModule("korvo.random", exports, nullptr);
}
} // namespace bindtarsel
