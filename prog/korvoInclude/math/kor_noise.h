// Perlin noise: classic gradient noise in one to three dimensions over seeded tables, improved noise in four,
// fractional Brownian motion, turbulence, bias and gain.
#pragma once

namespace perlin_noise
{
// The classic tables: a permutation of 0..255 and gradients, each followed by a copy of its first 258 entries.
// Written once by init_noise, read-only afterwards.
extern int perlin_p[514];
extern float perlin_g1[514];
extern float perlin_g2[514][2];
extern float perlin_g3[514][3];
// The fixed permutation published with improved noise (2002), twice in a row; used only by noise4.
extern const unsigned char permutation[512];

// Builds the classic tables from the seed (the linear congruential generator x * 1103515245 + 12345).
void init_noise(int seed);
// Entry i & 255 of perlin_p.
int Perm(int i);

// Classic gradient noise; 0 at every lattice point.
float noise1(float x);
float noise2(const float *v);
float noise3(const float *v);
// Improved noise in four dimensions; independent of init_noise.
float noise4(float x, float y, float z, float w);

// t raised to ln(b) / ln(0.5).
float bias(float t, float b);
// 0 below 0.001, 1 above 0.999, otherwise Perlin's gain curve.
float gain(float t, float g);

// Fractional Brownian motion: octaves (at most 50, the rest weighted by its fraction) of noise at the point scaled by
// lacunarity each octave, weighted by frequency^-H. fBm2 and fBm3 leave the scaled point in v. The weights are cached
// per dimension and rebuilt when H changes by more than 1e-5: concurrent calls with different H must not overlap.
float fBm1(float x, float H, float lacunarity, float octaves);
float fBm2(float *v, float H, float lacunarity, float octaves);
float fBm3(float *v, float H, float lacunarity, float octaves);
// The sum of |noise3(v * f)| / f for f = frequency, frequency / 2, ... while f is at least 1.
float turbulence3(const float *v, float frequency);
} // namespace perlin_noise
