// Perlin noise: the seeded tables, zeros on the lattice, determinism per seed, fBm, turbulence, bias and gain.
#include <math/kor_noise.h>

#include <gtest/gtest.h>

#include <math.h>
#include <vector>

using namespace perlin_noise;

namespace
{
// Seeding first makes the result depend on the seed alone. The tables stay seeded this way after
// the return, so a test that needs another seed has to call init_noise itself.
std::vector<float> sample(int seed)
{
  init_noise(seed);
  std::vector<float> v;
  for (int i = 0; i < 64; i++)
  {
    float p[3] = {i * 0.37f - 9.1f, i * 0.11f + 0.5f, -i * 0.23f};
    v.push_back(noise1(p[0]));
    v.push_back(noise2(p));
    v.push_back(noise3(p));
  }
  return v;
}
} // namespace

TEST(MathNoise, TablesAreSeededPermutationsAndUnitGradients)
{
  init_noise(1120272305);
  std::vector<int> seen(256);
  // at() throws on a value outside 0 to 255, and 256 entries that each hit a different slot form a
  // permutation.
  for (int i = 0; i < 256; i++) seen.at(perlin_p[i])++;
  for (int i = 0; i < 256; i++) EXPECT_EQ(seen[i], 1) << i;
  // The copy runs past 256 entries: with i = 257 the check reaches entry 513, which must equal
  // entry 257 and through it entry 1.
  for (int i = 0; i < 258; i++)
  {
    EXPECT_EQ(perlin_p[256 + i], perlin_p[i]);
    EXPECT_EQ(perlin_g3[256 + i][2], perlin_g3[i][2]);
  }
  for (int i = 0; i < 256; i++)
  {
    EXPECT_GE(perlin_g1[i], -1.f);
    EXPECT_LT(perlin_g1[i], 1.f);
    EXPECT_NEAR(hypotf(perlin_g2[i][0], perlin_g2[i][1]), 1, 1e-6);
    const float *g = perlin_g3[i];
    EXPECT_NEAR(sqrtf(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]), 1, 1e-6);
  }
  // Perm wraps its index modulo 256, for negative values too: 263 gives entry 7 and -1 gives entry
  // 255.
  EXPECT_EQ(Perm(256 + 7), perlin_p[7]);
  EXPECT_EQ(Perm(-1), perlin_p[255]);

  // The improved-noise table is the published permutation, twice.
  std::vector<int> seen4(256);
  for (int i = 0; i < 256; i++) seen4.at(permutation[i])++;
  for (int i = 0; i < 256; i++) EXPECT_EQ(seen4[i], 1) << i;
  EXPECT_EQ(permutation[0], 151);
  EXPECT_EQ(permutation[255], 180);
  EXPECT_EQ(memcmp(permutation, permutation + 256, 256), 0);
}

TEST(MathNoise, SameSeedSameNoise)
{
  // Seed 8 runs between the two runs with seed 7, so equal results also show that nothing is
  // carried over from another seed.
  std::vector<float> a = sample(7), b = sample(8), c = sample(7);
  EXPECT_EQ(a, c);
  EXPECT_NE(a, b);
  int nonzero = 0;
  for (float v : a)
  {
    EXPECT_LE(fabsf(v), 1.5f);
    nonzero += v != 0;
  }
  // There are 64 * 3 = 192 samples; this keeps noise that is zero nearly everywhere from passing.
  EXPECT_GT(nonzero, 150);
}

TEST(MathNoise, ZeroOnTheLattice)
{
  init_noise(3);
  for (int x = -3; x <= 3; x++)
  {
    EXPECT_EQ(noise1(float(x)), 0.f) << x;
    for (int y = -3; y <= 3; y++)
    {
      float p2[2] = {float(x), float(y)};
      EXPECT_EQ(noise2(p2), 0.f);
      for (int z = -3; z <= 3; z++)
      {
        float p3[3] = {float(x), float(y), float(z)};
        EXPECT_EQ(noise3(p3), 0.f);
        // The fourth coordinate x + y is whole as well, so the point stays on the 4D lattice.
        EXPECT_EQ(noise4(float(x), float(y), float(z), float(x + y)), 0.f);
      }
    }
  }
  // Off the lattice the value must differ from zero, or a noise4 that returns a constant zero
  // would pass the loop above.
  EXPECT_NE(noise4(0.5f, 1.25f, -2.75f, 3.1f), 0.f);
  EXPECT_LE(fabsf(noise4(0.5f, 1.25f, -2.75f, 3.1f)), 2.f);
}

TEST(MathNoise, FractionalBrownianMotion)
{
  init_noise(1120272305);
  const float H = 0.8f, L = 2.1f;
  float p[3] = {0.3f, 1.7f, -0.6f};
  // fBm3 scales the point it is given in place, so it works on a copy and p stays usable for the
  // expected sum.
  float q[3] = {p[0], p[1], p[2]};
  float value = fBm3(q, H, L, 2.5f);
  // Two whole octaves and half of a third, the point scaled by the lacunarity twice.
  float p1[3] = {p[0] * L, p[1] * L, p[2] * L}, p2[3] = {p1[0] * L, p1[1] * L, p1[2] * L};
  // With L = 2.1 and H = 0.8 the three weights are about 1, 0.552 and 0.153, the last already
  // halved for the fractional octave.
  float expect = noise3(p) + noise3(p1) * powf(L, -H) + 0.5f * powf(L * L, -H) * noise3(p2);
  EXPECT_NEAR(value, expect, 1e-6);
  // Exact equality holds because p2 was also multiplied by L twice in turn; a single product with
  // L * L could round differently.
  EXPECT_EQ(q[0], p2[0]);
  EXPECT_EQ(q[2], p2[2]);

  // More octaves with the same H use weights built by the earlier call.
  float r[3] = {p[0], p[1], p[2]};
  float more = fBm3(r, H, L, 4);
  float s[3] = {p[0], p[1], p[2]}, sum = 0;
  for (int i = 0; i < 4; i++)
  {
    // Octave i weighs (L^i)^-H, and s is scaled only after its noise is added, so the first octave
    // uses the unscaled point.
    sum += noise3(s) * powf(powf(L, float(i)), -H);
    for (float &c : s) c *= L;
  }
  EXPECT_NEAR(more, sum, 1e-5);

  EXPECT_EQ(fBm1(0.3f, H, L, 0), 0.f);
  float t[2] = {0.3f, 0.4f};
  EXPECT_EQ(fBm2(t, H, L, -3), 0.f); // a negative octave count adds nothing
  EXPECT_EQ(t[0], 0.3f);
  float x = 0.37f;
  // The first octave has weight 1 whatever H and L are, so a single octave is plain noise.
  EXPECT_NEAR(fBm1(x, 0.5f, 2, 1), noise1(x), 1e-7);
}

TEST(MathNoise, TurbulenceBiasGain)
{
  init_noise(1120272305);
  const float p[3] = {0.3f, 1.7f, -0.6f};
  // A frequency below 1 leaves no octave to add.
  EXPECT_EQ(turbulence3(p, 0.5f), 0.f);
  // From frequency 4 the octaves are 4, 2 and 1, each divided by its own frequency: weights 1/4,
  // 1/2 and 1.
  float q[3] = {p[0] * 4, p[1] * 4, p[2] * 4}, r[3] = {p[0] * 2, p[1] * 2, p[2] * 2};
  float expect = fabsf(noise3(q)) / 4 + fabsf(noise3(r)) / 2 + fabsf(noise3(p));
  EXPECT_NEAR(turbulence3(p, 4), expect, 1e-6);

  for (float t : {0.1f, 0.25f, 0.7f})
  {
    // A parameter of 0.5 makes both curves the identity.
    EXPECT_NEAR(bias(t, 0.5f), t, 1e-6);
    EXPECT_NEAR(gain(t, 0.5f), t, 1e-6);
  }
  EXPECT_NEAR(bias(0.5f, 0.8f), 0.8f, 1e-6);
  // Close to the ends gain returns exactly 0 or 1, whatever the curve would give there.
  EXPECT_EQ(gain(0.0005f, 0.9f), 0.f);
  EXPECT_EQ(gain(0.9995f, 0.1f), 1.f);
  EXPECT_NEAR(gain(0.5f, 0.7f), 0.5f, 1e-6);
}
