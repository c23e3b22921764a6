// Perlin noise: the classic seeded tables and gradient noise, improved noise in four dimensions, fBm, turbulence,
// bias and gain.
#include <math/kor_noise.h>

#include <math.h>
#include <stdint.h>

namespace perlin_noise
{
// Gives smooth pseudo-random values over points of one to four dimensions and sums them over
// octaves. init_noise fills the shared tables that noise1, noise2 and noise3 read, so it has to
// run before them: while the tables are still zero, these noises return 0. noise4 works from the
// constant permutation and needs no seeding. The fBm functions hand the noise of their dimension
// to one template, while turbulence3 sums noise3 directly.
int perlin_p[514];
// After init_noise, entries 256 to 513 repeat entries 0 to 257, so a hash plus a cell number, at
// most 255 + 255 = 510, needs no masking.
float perlin_g1[514];
float perlin_g2[514][2];
float perlin_g3[514][3];

// The permutation published with improved noise (2002).
#define KOR_IMPROVED_NOISE_PERMUTATION                                                                                 \
  151, 160, 137, 91, 90, 15, 131, 13, 201, 95, 96, 53, 194, 233, 7, 225, 140, 36, 103, 30, 69, 142, 8, 99, 37, 240,    \
      21, 10, 23, 190, 6, 148, 247, 120, 234, 75, 0, 26, 197, 62, 94, 252, 219, 203, 117, 35, 11, 32, 57, 177, 33, 88, \
      237, 149, 56, 87, 174, 20, 125, 136, 171, 168, 68, 175, 74, 165, 71, 134, 139, 48, 27, 166, 77, 146, 158, 231,   \
      83, 111, 229, 122, 60, 211, 133, 230, 220, 105, 92, 41, 55, 46, 245, 40, 244, 102, 143, 54, 65, 25, 63, 161, 1,  \
      216, 80, 73, 209, 76, 132, 187, 208, 89, 18, 169, 200, 196, 135, 130, 116, 188, 159, 86, 164, 100, 109, 198,     \
      173, 186, 3, 64, 52, 217, 226, 250, 124, 123, 5, 202, 38, 147, 118, 126, 255, 82, 85, 212, 207, 206, 59, 227,    \
      47, 16, 58, 17, 182, 189, 28, 42, 223, 183, 170, 213, 119, 248, 152, 2, 44, 154, 163, 70, 221, 153, 101, 155,    \
      167, 43, 172, 9, 129, 22, 39, 253, 19, 98, 108, 110, 79, 113, 224, 232, 178, 185, 112, 104, 218, 246, 97, 228,   \
      251, 34, 242, 193, 238, 210, 144, 12, 191, 179, 162, 241, 81, 51, 145, 235, 249, 14, 239, 107, 49, 192, 214, 31, \
      181, 199, 106, 157, 184, 84, 204, 176, 115, 121, 50, 45, 127, 4, 150, 254, 138, 236, 205, 93, 222, 114, 67, 29,  \
      24, 72, 243, 141, 128, 195, 78, 66, 215, 61, 156, 180
// Stored twice because noise4 adds a cell number and a corner step to a hash before the lookup: at
// most 255 + 255 + 1 = 511, the last index.
const unsigned char permutation[512] = {KOR_IMPROVED_NOISE_PERMUTATION, KOR_IMPROVED_NOISE_PERMUTATION};
#undef KOR_IMPROVED_NOISE_PERMUTATION

namespace
{
constexpr int B = 256, BM = 255;
constexpr int MAX_OCTAVES = 50;

// The fBm weights of one dimension: frequency^-H per octave, for the H they were built for.
struct ExponentTable
{
  float weight[MAX_OCTAVES + 1];
  float lastH = -100000.f;
};
ExponentTable fbm_tables[3];

float s_curve(float t)
{
  return t * t * (3.f - 2.f * t);
}
float lerp(float t, float a, float b)
{
  return a + t * (b - a);
}

// One axis of a point: the two lattice cells around it and the offsets from them.
struct Axis
{
  int b0, b1;
  float r0, r1;
};
// Floors rather than truncates, so that negative coordinates work too: -0.25 lies in cell -1,
// which masks to 255 with neighbour 0, and its offsets are 0.75 and -0.25.
Axis setup(float v)
{
  float c = floorf(v);
  int cell = int(c);
  return {cell & BM, (cell + 1) & BM, v - c, v - c - 1.f};
}

// Draws of the tables' generator, each after a step.
struct Lcg
{
  uint32_t x;
  int next(int mask)
  {
    x = x * 1103515245u + 12345u;
    return int((x >> 16) & uint32_t(mask));
  }
  // The nine-bit draw is 0 to 511, so the result runs from -1 to 255/256.
  float gradient() { return float(next(2 * B - 1) - B) / B; }
};

template <int N> void normalize(float (&v)[N], const float (&fallback)[N])
{
  float l2 = 0;
  for (float c : v) l2 += c * c;
  // The draws can all be 0, and scaling by 1 / 0 would turn the gradient into NaN.
  if (l2 == 0)
  {
    for (int i = 0; i < N; i++) v[i] = fallback[i];
    return;
  }
  float k = 1.f / sqrtf(l2);
  for (float &c : v) c *= k;
}

// Unlike s_curve, this has a zero second derivative at 0 and 1 as well as a zero slope.
float fade(float t)
{
  return t * t * t * (t * (t * 6.f - 15.f) + 10.f);
}

// Five bits of the hash choose the gradient: the upper two pick which three coordinates take part,
// the lower three their signs. Hash 13 (01101) picks w, x and y and gives w - x + y.
float grad4(int hash, float x, float y, float z, float w)
{
  int h = hash & 31;
  float a, b, c;
  switch (h >> 3)
  {
  case 1:
    a = w, b = x, c = y;
    break;
  case 2:
    a = z, b = w, c = x;
    break;
  default:
    a = y, b = z, c = w;
    break;
  }
  return ((h & 4) ? a : -a) + ((h & 2) ? b : -b) + ((h & 1) ? c : -c);
}

// Weights for H over every octave, so that a later call with more octaves finds them built too.
const float *fbm_weights(int dim, float H, float lacunarity)
{
  ExponentTable &t = fbm_tables[dim];
  if (fabsf(H - t.lastH) > 1e-5f)
  {
    float frequency = 1.f;
    for (int i = 0; i <= MAX_OCTAVES; i++)
    {
      t.weight[i] = powf(frequency, -H);
      frequency *= lacunarity;
    }
    t.lastH = H;
  }
  return t.weight;
}

// fBm over a point of N coordinates with the noise of that dimension; the point is scaled in place.
template <int N, typename Noise> float fbm(float *v, float H, float lacunarity, float octaves, Noise noise)
{
  if (octaves > MAX_OCTAVES) octaves = MAX_OCTAVES;
  // The negated test also catches NaN, which fails the comparison and so becomes 0 octaves.
  if (!(octaves > 0)) octaves = 0; // a negative count would index before the weights
  const float *weight = fbm_weights(N - 1, H, lacunarity);
  int whole = int(octaves);
  float value = 0;
  for (int i = 0; i < whole; i++)
  {
    value += noise(v) * weight[i];
    for (int k = 0; k < N; k++) v[k] *= lacunarity;
  }
  // A fractional count adds part of the next octave: 2.5 octaves are two full ones plus half of
  // the third.
  float rest = octaves - float(whole);
  if (rest > 0) value += rest * weight[whole] * noise(v);
  return value;
}
} // namespace

void init_noise(int seed)
{
  Lcg rnd{uint32_t(seed)};
  static const float x2[2] = {1, 0};
  static const float x3[3] = {1, 0, 0};
  int i;
  for (i = 0; i < B; i++)
  {
    perlin_p[i] = i;
    perlin_g1[i] = rnd.gradient();
    for (float &c : perlin_g2[i]) c = rnd.gradient();
    normalize(perlin_g2[i], x2);
    for (float &c : perlin_g3[i]) c = rnd.gradient();
    normalize(perlin_g3[i], x3);
  }
  // i enters as 256, so the swaps run from 255 down to 1. Swapping keeps perlin_p a permutation of
  // 0 to 255.
  while (--i)
  {
    int j = rnd.next(BM);
    int k = perlin_p[i];
    perlin_p[i] = perlin_p[j];
    perlin_p[j] = k;
  }
  // Has to follow the shuffle so that the copies match it, and to run upwards: entries 512 and 513
  // copy 256 and 257, which this loop writes first.
  for (i = 0; i < B + 2; i++)
  {
    perlin_p[B + i] = perlin_p[i];
    perlin_g1[B + i] = perlin_g1[i];
    for (int k = 0; k < 2; k++) perlin_g2[B + i][k] = perlin_g2[i][k];
    for (int k = 0; k < 3; k++) perlin_g3[B + i][k] = perlin_g3[i][k];
  }
}

int Perm(int i)
{
  return perlin_p[i & BM];
}

float noise1(float x)
{
  Axis a = setup(x);
  float u = a.r0 * perlin_g1[perlin_p[a.b0]];
  float v = a.r1 * perlin_g1[perlin_p[a.b1]];
  return lerp(s_curve(a.r0), u, v);
}

float noise2(const float *vec)
{
  Axis x = setup(vec[0]), y = setup(vec[1]);
  // The hash of the x cell plus the y cell indexes the table again. In b10 the first digit is the
  // step in x, the second the step in y.
  int i = perlin_p[x.b0], j = perlin_p[x.b1];
  int b00 = perlin_p[i + y.b0], b10 = perlin_p[j + y.b0], b01 = perlin_p[i + y.b1], b11 = perlin_p[j + y.b1];
  float sx = s_curve(x.r0), sy = s_curve(y.r0);
  auto at = [](int b, float rx, float ry) { return rx * perlin_g2[b][0] + ry * perlin_g2[b][1]; };
  float a = lerp(sx, at(b00, x.r0, y.r0), at(b10, x.r1, y.r0));
  float b = lerp(sx, at(b01, x.r0, y.r1), at(b11, x.r1, y.r1));
  return lerp(sy, a, b);
}

float noise3(const float *vec)
{
  Axis x = setup(vec[0]), y = setup(vec[1]), z = setup(vec[2]);
  int i = perlin_p[x.b0], j = perlin_p[x.b1];
  int b00 = perlin_p[i + y.b0], b10 = perlin_p[j + y.b0], b01 = perlin_p[i + y.b1], b11 = perlin_p[j + y.b1];
  float sx = s_curve(x.r0), sy = s_curve(y.r0), sz = s_curve(z.r0);
  auto at = [](int b, float rx, float ry, float rz)
  { return rx * perlin_g3[b][0] + ry * perlin_g3[b][1] + rz * perlin_g3[b][2]; };
  // z is added to the hash and picks the gradient directly, without a third permutation lookup. c
  // blends the near z plane, d the far one.
  float a = lerp(sx, at(b00 + z.b0, x.r0, y.r0, z.r0), at(b10 + z.b0, x.r1, y.r0, z.r0));
  float b = lerp(sx, at(b01 + z.b0, x.r0, y.r1, z.r0), at(b11 + z.b0, x.r1, y.r1, z.r0));
  float c = lerp(sy, a, b);
  a = lerp(sx, at(b00 + z.b1, x.r0, y.r0, z.r1), at(b10 + z.b1, x.r1, y.r0, z.r1));
  b = lerp(sx, at(b01 + z.b1, x.r0, y.r1, z.r1), at(b11 + z.b1, x.r1, y.r1, z.r1));
  float d = lerp(sy, a, b);
  return lerp(sz, c, d);
}

float noise4(float x, float y, float z, float w)
{
  float fx = floorf(x), fy = floorf(y), fz = floorf(z), fw = floorf(w);
  int X = int(fx) & BM, Y = int(fy) & BM, Z = int(fz) & BM, W = int(fw) & BM;
  x -= fx, y -= fy, z -= fz, w -= fw;
  float u = fade(x), v = fade(y), t = fade(z), s = fade(w);
  const unsigned char *p = permutation;
  // The hash of the corner (X + i, Y + j, Z + k, W + l).
  auto hash = [&](int i, int j, int k, int l) { return p[p[p[p[X + i] + Y + j] + Z + k] + W + l]; };
  auto corner = [&](int i, int j, int k, int l)
  { return grad4(hash(i, j, k, l), x - float(i), y - float(j), z - float(k), w - float(l)); };
  auto cube = [&](int l)
  {
    auto square = [&](int k) {
      return lerp(v, lerp(u, corner(0, 0, k, l), corner(1, 0, k, l)), lerp(u, corner(0, 1, k, l), corner(1, 1, k, l)));
    };
    return lerp(t, square(0), square(1));
  };
  return lerp(s, cube(0), cube(1));
}

// Raises t to the power that maps 0.5 to b: b = 0.25 gives exponent 2, and 0.5² = 0.25. With b =
// 0.5, t is unchanged.
float bias(float t, float b)
{
  return float(pow(double(t), log(double(b)) / log(0.5)));
}

float gain(float t, float g)
{
  if (t < 0.001f) return 0.f;
  if (t > 0.999f) return 1.f;
  // The curve is mirrored about (0.5, 0.5). With g = 0.75, p is 2, so t = 0.25 gives 0.5² / 2 =
  // 0.125 and t = 0.75 gives 0.875.
  double p = log(1.0 - double(g)) / log(0.5);
  if (t < 0.5f) return float(pow(2.0 * t, p) / 2);
  return float(1.0 - pow(2.0 * (1.0 - t), p) / 2);
}

float fBm1(float x, float H, float lacunarity, float octaves)
{
  return fbm<1>(&x, H, lacunarity, octaves, [](const float *v) { return noise1(v[0]); });
}

// The caller's v is overwritten: with lacunarity 2 and 3 octaves it comes back 8 times as large.
float fBm2(float *v, float H, float lacunarity, float octaves)
{
  return fbm<2>(v, H, lacunarity, octaves, noise2);
}

float fBm3(float *v, float H, float lacunarity, float octaves)
{
  return fbm<3>(v, H, lacunarity, octaves, noise3);
}

// Halves the frequency down to 1 and divides each sample by it: 8 gives samples at 8, 4, 2 and 1
// with weights 1/8, 1/4, 1/2 and 1. A frequency below 1 gives 0.
float turbulence3(const float *v, float frequency)
{
  float t = 0;
  for (float f = frequency; f >= 1.f; f /= 2.f)
  {
    float p[3] = {v[0] * f, v[1] * f, v[2] * f};
    t += fabsf(noise3(p)) / f;
  }
  return t;
}
} // namespace perlin_noise
