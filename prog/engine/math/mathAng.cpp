// Rotation and angle helpers: the engine's sine and cosine with polynomial arctangent and arcsine, Euler angles,
// quaternions, matrices, directions, sectors and angles relative to a basis.
#include <math/kor_mathAng.h>

#include "mathVec.h"

#include <math.h>

using namespace kmath;

namespace
{
constexpr float PI = 3.14159265358979f, HALF_PI = 1.57079632679490f, TWO_PI = 6.28318530717959f;
constexpr float DEG_TO_RAD = 0.017453292f;
// Squared lengths below this count as zero in the basis-aware functions.
constexpr float BASIS_EPS = 4e-19f;

// Whether two angles are equal within 1e-5 or within the larger magnitude's rounding.
bool angles_equal(float a, float b)
{
  float d = fabsf(a - b);
  return d <= 1e-5f || d <= fmaxf(fabsf(a), fabsf(b)) * 0x1p-23f;
}

// atan2 that gives 0 when both arguments are 0.
float guarded_atan2(float y, float x)
{
  return y == 0 && x == 0 ? 0.f : atan2f(y, x);
}

// Cephes single-precision arctangent.
float poly_atan(float v)
{
  float x = fabsf(v), y = 0;
  if (x > 2.414213562373095f)
  {
    y = HALF_PI;
    x = -1.f / x;
  }
  else if (x > 0.4142135623730950f)
  {
    y = PI / 4;
    x = (x - 1.f) / (x + 1.f);
  }
  float z = x * x;
  y += (((8.05374449538e-2f * z - 1.38776856032e-1f) * z + 1.99777106478e-1f) * z - 3.33329491539e-1f) * z * x + x;
  return v < 0 ? -y : y;
}

// The polynomial arctangent with quadrant correction; a second argument below 4e-19 in magnitude gives ±π/2, or for
// a zero first argument 0 (π when the second is negative).
float poly_atan2(float y, float x)
{
  if (fabsf(x) < 4e-19f)
  {
    if (y == 0) return x < 0 ? PI : 0.f;
    return y < 0 ? -HALF_PI : HALF_PI;
  }
  float a = poly_atan(y / x);
  if (x < 0) a += y < 0 ? -PI : PI;
  return a;
}

// Cephes single-precision arcsine; 0 outside [-1, 1].
float poly_asin(float v)
{
  float a = fabsf(v);
  if (a > 1.f) return 0.f;
  if (a < 1e-4f) return v;
  float x, z;
  bool upper = a > 0.5f;
  if (upper)
  {
    z = 0.5f * (1.f - a);
    x = sqrtf(z);
  }
  else
  {
    x = a;
    z = x * x;
  }
  z = ((((4.2163199048e-2f * z + 2.4181311049e-2f) * z + 4.5470025998e-2f) * z + 7.4953002686e-2f) * z +
       1.6666752422e-1f) *
          z * x +
      x;
  if (upper) z = HALF_PI - (z + z);
  return v < 0 ? -z : z;
}

// v rotated by angle about the unit axis k (right-handed).
Point3 rotate(const Point3 &v, const Point3 &k, float angle)
{
  float s, c;
  sincos(angle, s, c);
  return add(add(mul(v, c), mul(cross(k, v), s)), mul(k, dot(k, v) * (1.f - c)));
}

// The remainder of a after division by 2π (sign of a), then brought into [-π, π].
float wrap_angle(float a)
{
  a = fmodf(a, TWO_PI);
  if (a > PI) a -= TWO_PI;
  if (a < -PI) a += TWO_PI;
  return a;
}

// Moves v to low or high (the nearer way round) when it lies outside them.
float clamp_angle(float v, float low, float high)
{
  float d1 = wrap_angle(low - v), d2 = wrap_angle(high - v);
  if (d1 > 0 || d2 < 0) return fabsf(d1) <= fabsf(d2) ? low : high;
  return v;
}

// Whether the 2D vector (a, b) normalises to a usable direction; the angle atan2(|a|, b) of it in *out.
bool axis_projection_angle(float a, float b, float *out)
{
  float l2 = a * a + b * b;
  if (l2 <= NORM_EPS) return false;
  float k = 1.f / sqrtf(l2);
  a *= k, b *= k;
  if (sqrtf(a * a + b * b) < 1e-4f) return false;
  *out = atan2f(fabsf(a), b);
  return true;
}
} // namespace

void sincos(float x, float &s, float &c)
{
  int q = int(roundf(x * 0.63661975f));
  // The reduction takes π/2 to double precision: with the single-precision constant alone the error grows with |x|
  // (6e-6 by |x| = 100) and near multiples of π the relative error of the sine reaches 100%.
  float r = float(double(x) - double(q) * 1.5707963267948966);
  float z = r * r;
  float p = r + r * z * (-0.16666652f + z * (0.008332076f - 0.0001950727f * z));
  float k = 1.f + z * (-0.49999902f + z * (0.041656695f - 0.0013602249f * z));
  s = (q & 1) ? k : p;
  if (q & 2) s = -s;
  c = ((q + 1) & 1) ? k : p;
  if ((q + 1) & 2) c = -c;
}

// Euler angles and quaternions

void euler_to_quat(float heading, float attitude, float bank, Quat &q)
{
  float s1, c1, s2, c2, s3, c3;
  sincos(heading * 0.5f, s1, c1);
  sincos(attitude * 0.5f, s2, c2);
  sincos(bank * 0.5f, s3, c3);
  q.x = s1 * s2 * c3 + c1 * c2 * s3;
  q.y = s1 * c2 * c3 + c1 * s2 * s3;
  q.z = c1 * s2 * c3 - s1 * c2 * s3;
  q.w = c1 * c2 * c3 - s1 * s2 * s3;
}

void euler_heading_to_quat(float heading, Quat &q)
{
  float s, c;
  sincos(heading * 0.5f, s, c);
  q = {0, s, 0, c};
}

void euler_attitude_to_quat(float attitude, Quat &q)
{
  float s, c;
  sincos(attitude * 0.5f, s, c);
  q = {0, 0, s, c};
}

void euler_bank_to_quat(float bank, Quat &q)
{
  float s, c;
  sincos(bank * 0.5f, s, c);
  q = {s, 0, 0, c};
}

void euler_heading_attitude_to_quat(float heading, float attitude, Quat &q)
{
  float s1, c1, s2, c2;
  sincos(heading * 0.5f, s1, c1);
  sincos(attitude * 0.5f, s2, c2);
  q = {s1 * s2, s1 * c2, c1 * s2, c1 * c2};
}

void euler_attitude_bank_to_quat(float attitude, float bank, Quat &q)
{
  float s2, c2, s3, c3;
  sincos(attitude * 0.5f, s2, c2);
  sincos(bank * 0.5f, s3, c3);
  q = {c2 * s3, s2 * s3, s2 * c3, c2 * c3};
}

void quat_to_euler(const Quat &q, float &heading, float &attitude, float &bank)
{
  float t = q.x * q.y + q.z * q.w;
  if (t >= 0.49999f || t <= -0.49999f)
  {
    float sign = t > 0 ? 1.f : -1.f;
    heading = sign * 2.f * atan2f(q.x, q.w);
    attitude = sign * HALF_PI;
    bank = 0;
    return;
  }
  heading = guarded_atan2(q.y * q.w - q.x * q.z, 0.5f - (q.y * q.y + q.z * q.z));
  attitude = asinf(2.f * t);
  bank = guarded_atan2(q.x * q.w - q.y * q.z, 0.5f - (q.x * q.x + q.z * q.z));
}

void quat_to_euler_fast(const Quat &q, float &heading, float &attitude, float &bank)
{
  float t = q.x * q.y + q.z * q.w;
  float root = 1.f - 4.f * t * t;
  float poleHeading = 2.f * poly_atan2(q.x, q.w);
  float h = poly_atan2(q.y * q.w - q.x * q.z, 0.5f - (q.y * q.y + q.z * q.z));
  float a = 2.f * poly_atan2(2.f * t, 1.f + sqrtf(root > 0 ? root : 0.f));
  float b = poly_atan2(q.x * q.w - q.y * q.z, 0.5f - (q.x * q.x + q.z * q.z));
  if (t >= 0.49999f || t <= -0.49999f)
  {
    float sign = t > 0 ? 1.f : -1.f;
    heading = sign * poleHeading;
    attitude = sign * HALF_PI;
    bank = 0;
    return;
  }
  heading = h;
  attitude = a;
  bank = b;
}

void matrix_to_euler(const TMatrix &tm, float &heading, float &attitude, float &bank)
{
  auto column = [&tm](int c) { return normalize(Point3{tm.m[c][0], tm.m[c][1], tm.m[c][2]}); };
  Point3 u0 = column(0), u1 = column(1), u2 = column(2);
  if (u0.y >= 1.f || u0.y <= -1.f)
  {
    // At both poles the Z column is the heading's own turn; negating it at the lower pole gave another rotation.
    heading = guarded_atan2(u2.x, u2.z);
    attitude = u0.y > 0 ? HALF_PI : -HALF_PI;
    bank = 0;
    return;
  }
  heading = guarded_atan2(-u0.z, u0.x);
  attitude = asinf(u0.y);
  bank = guarded_atan2(-u2.y, u1.y);
}

// Directions and axes

Quat dir_to_quat(const Point3 &dir)
{
  float heading = guarded_atan2(-dir.z, dir.x);
  float attitude = guarded_atan2(dir.y, sqrtf(dir.x * dir.x + dir.z * dir.z));
  Quat q;
  euler_heading_attitude_to_quat(heading, attitude, q);
  return q;
}

Quat dir_and_up_to_quat(const Point3 &dir, const Point3 &up)
{
  Point3 side = normalize(cross(up, dir)), newUp = {0, 0, 0};
  if (length_sq(side) > 0)
  {
    Point3 u = cross(dir, side);
    float l2 = length_sq(u);
    if (l2 > NORM_EPS) newUp = mul(u, 1.f / sqrtf(l2));
  }
  if (dot(dir, cross(newUp, side)) < 0) side = mul(side, -1.f);

  // m[r][c]: row r of column c, the columns being dir, the new up and side.
  const float m[3][3] = {{dir.x, newUp.x, side.x}, {dir.y, newUp.y, side.y}, {dir.z, newUp.z, side.z}};
  auto half_root = [](float v) { return v > 0 ? 0.5f * sqrtf(v) : 0.f; };
  float ax = half_root(1 + m[0][0] - m[1][1] - m[2][2]), ay = half_root(1 - m[0][0] + m[1][1] - m[2][2]);
  float az = half_root(1 - m[0][0] - m[1][1] + m[2][2]), aw = half_root(1 + m[0][0] + m[1][1] + m[2][2]);

  // The signs whose off-diagonal elements come nearest to the matrix's; the first wins a tie.
  Quat best = {ax, ay, az, aw};
  float bestErr = INFINITY;
  for (int i = 0; i < 16; i++)
  {
    Quat c = {(i & 8) ? -ax : ax, (i & 4) ? -ay : ay, (i & 2) ? -az : az, (i & 1) ? -aw : aw};
    float e[6] = {2 * (c.x * c.y - c.z * c.w) - m[0][1], 2 * (c.x * c.y + c.z * c.w) - m[1][0],
                  2 * (c.x * c.z + c.y * c.w) - m[0][2], 2 * (c.x * c.z - c.y * c.w) - m[2][0],
                  2 * (c.y * c.z - c.x * c.w) - m[1][2], 2 * (c.y * c.z + c.x * c.w) - m[2][1]};
    float err = 0;
    for (float d : e) err += d * d;
    if (err < bestErr)
    {
      bestErr = err;
      best = c;
    }
  }
  return best;
}

Quat axis_angle_to_quat(Point3 axis, float angle)
{
  Point3 n = normalize(axis);
  float s = sinf(angle * 0.5f), c = cosf(angle * 0.5f);
  return {n.x * s, n.y * s, n.z * s, c};
}

void quat_to_axis_angle(const Quat &q, Point3 &axis, float &angle)
{
  float l2 = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
  if (l2 == 0)
  {
    angle = PI;
    axis = {0, 0, 0};
    return;
  }
  float k = l2 > NORM_EPS ? 1.f / sqrtf(l2) : 0.f;
  Quat n = {q.x * k, q.y * k, q.z * k, q.w * k};
  angle = n.w >= 1.f ? 0.f : n.w <= -1.f ? TWO_PI : 2.f * acosf(n.w);
  if (n.w * n.w > 0.999999f)
    axis = {1, 0, 0};
  else
    axis = mul(Point3{n.x, n.y, n.z}, 1.f / sqrtf(1.f - n.w * n.w));
}

float get_axis_angle(const TMatrix &tm, int axis)
{
  // Per axis: the column read first and the two components of its projection, then the same for the fallback.
  static const int pick[3][6] = {{2, 1, 2, 1, 2, 1}, {0, 2, 0, 2, 0, 2}, {1, 0, 1, 0, 1, 0}};
  if (axis < 1 || axis > 3) return 0.f;
  const int *k = pick[axis - 1];
  auto component = [&tm](int c, int i)
  {
    Point3 u = normalize(Point3{tm.m[c][0], tm.m[c][1], tm.m[c][2]});
    return i == 0 ? u.x : i == 1 ? u.y : u.z;
  };
  float angle = 0;
  if (axis_projection_angle(component(k[0], k[1]), component(k[0], k[2]), &angle) ||
      axis_projection_angle(component(k[3], k[4]), component(k[3], k[5]), &angle))
    return angle;
  return 0.f;
}

float vectors_angle(const Point3 &a, const Point3 &b)
{
  Point3 na = normalize(a), nb = normalize(b);
  if (length_sq(nb) == 0) return 0.f;
  return atan2f(sqrtf(length_sq(cross(na, nb))), dot(na, nb));
}

// Spherical angles

Point2 dir_to_sph_ang(const Point3 &dir)
{
  Point3 n = normalize(dir);
  float h = n.x * n.x + n.z * n.z;
  if (h < 0x1p-46f) return {0, PI};
  float elevation = atanf(n.y / sqrtf(h));
  float azimuth = fabsf(n.z) < 0x1p-23f ? 0.f : atanf(n.x / n.z);
  if (n.z < 0) azimuth += PI;
  return {azimuth, elevation};
}

Point3 sph_ang_to_dir(const Point2 &angles)
{
  float ce = cosf(angles.y);
  return {sinf(angles.x) * ce, sinf(angles.y), cosf(angles.x) * ce};
}

// Directions and sectors

bool is_direction_clockwise(float from, float to)
{
  float d = to - from;
  if (fabsf(d) > PI) d += d > 0 ? -TWO_PI : TWO_PI;
  if (angles_equal(fabsf(d), PI)) return true;
  return d >= 0;
}

bool is_direction_clockwise_deg(float from, float to)
{
  return is_direction_clockwise(from * DEG_TO_RAD, to * DEG_TO_RAD);
}

bool is_angle_in_sector(float angle, const Point2 &sector)
{
  if (sector.y > sector.x) return angle > sector.x && angle < sector.y;
  return angle > sector.x || angle < sector.y;
}

bool is_angle_in_sector_deg(float angle, const Point2 &sector)
{
  return is_angle_in_sector(angle * DEG_TO_RAD, Point2{sector.x * DEG_TO_RAD, sector.y * DEG_TO_RAD});
}

bool is_sector_intersects_sector(const Point2 &a, const Point2 &b)
{
  if (angles_equal(a.x, b.x) && angles_equal(a.y, b.y)) return false;
  return is_angle_in_sector(b.y, a) || is_angle_in_sector(a.y, b) || is_angle_in_sector(a.x, b) ||
         is_angle_in_sector(b.x, a);
}

bool is_sector_intersects_sector_deg(const Point2 &a, const Point2 &b)
{
  return is_sector_intersects_sector(Point2{a.x * DEG_TO_RAD, a.y * DEG_TO_RAD},
                                     Point2{b.x * DEG_TO_RAD, b.y * DEG_TO_RAD});
}

// Angles relative to a basis

Point3 basis_aware_angles_to_dir(const Point2 &angles, const Point3 &up, const Point3 &fwd)
{
  Point3 r = rotate(fwd, up, angles.x);
  Point3 side = cross(r, up);
  float l2 = length_sq(side);
  side = l2 < BASIS_EPS ? Point3{0, 0, 1} : mul(side, 1.f / sqrtf(l2));
  return rotate(r, side, angles.y);
}

Point2 basis_aware_dir_to_angles(const Point3 &dir, const Point3 &up, const Point3 &fwd)
{
  float p = dot(dir, up);
  if (fabsf(p) >= 1.f) return {0, p > 0 ? HALF_PI : -HALF_PI};
  float pitch = poly_asin(p);
  Point3 f = sub(dir, mul(up, p));
  float l2 = length_sq(f);
  f = l2 < BASIS_EPS ? Point3{0, 0, 1} : mul(f, 1.f / sqrtf(l2));
  Point3 k = cross(fwd, f);
  float sinYaw = copysignf(sqrtf(length_sq(k)), dot(up, k));
  return {poly_atan2(sinYaw, dot(fwd, f)), pitch};
}

Point2 basis_aware_clamp_angles_by_dir(const Point2 &angles, Point4 limits, const Point3 &dir, const Point3 &up,
                                       const Point3 &fwd)
{
  auto limit = [](float deg) { return fminf(fabsf(deg) * DEG_TO_RAD, HALF_PI); };
  float yawAbove = limit(limits.x), yawBelow = limit(limits.y);
  float pitchAbove = limit(limits.z), pitchBelow = limit(limits.w);
  Point2 base = basis_aware_dir_to_angles(dir, up, fwd);
  float pitch = clamp_angle(angles.y, base.y - pitchBelow, base.y + pitchAbove);
  float yaw = clamp_angle(angles.x, base.x - yawBelow, base.x + yawAbove);
  return {yaw, pitch};
}
