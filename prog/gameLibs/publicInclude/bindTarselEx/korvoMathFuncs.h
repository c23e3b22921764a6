// Engine math functions of the script math module: vector lengths and normalisation, quaternion and matrix
// operations, clamped remapping, angle wrapping and Euler conversions. Plain, allocation-free single precision code
// (DPoint3 in doubles); angles are radians.
#pragma once

#include <math/kor_mathAng.h>
#include <math/kor_mathBase.h>

#include <cmath>
#include <xmmintrin.h>

namespace korvo_math
{
// Squared lengths at or below this count as zero (the float nearest 1.6e-37); DPoint3 compares with its widening.
inline constexpr float TINY_LENGTH_SQ = 1.6e-37f;
inline constexpr double TINY_LENGTH_SQ_D = double(1.6e-37f);
inline constexpr float PARALLEL_LIMIT = 0.9999f;

// 1/√s from the processor's reciprocal square-root estimate refined by one Newton step.
inline float fast_rsqrt(float s)
{
  float r0 = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(s)));
  return r0 * 0.5f * (3.f - s * r0 * r0);
}

inline float lengthSq(const Point2 &p)
{
  return p.x * p.x + p.y * p.y;
}
inline float lengthSq(const Point3 &p)
{
  return p.x * p.x + p.y * p.y + p.z * p.z;
}
inline float lengthSq(const Point4 &p)
{
  return p.x * p.x + p.y * p.y + p.z * p.z + p.w * p.w;
}
inline double lengthSq(const DPoint3 &p)
{
  return p.x * p.x + p.y * p.y + p.z * p.z;
}
inline float length(const Point2 &p)
{
  return sqrtf(lengthSq(p));
}
inline float length(const Point3 &p)
{
  return sqrtf(lengthSq(p));
}
inline float length(const Point4 &p)
{
  return sqrtf(lengthSq(p));
}
inline double length(const DPoint3 &p)
{
  return sqrt(lengthSq(p));
}

// In place: unit length, or all zero at or below the tiny length.
inline void normalize(Point2 &p)
{
  float s = lengthSq(p);
  if (!(s > TINY_LENGTH_SQ))
  {
    p = {0, 0};
    return;
  }
  float r = fast_rsqrt(s);
  p.x *= r;
  p.y *= r;
}
inline void normalize(Point3 &p)
{
  float s = lengthSq(p);
  if (!(s > TINY_LENGTH_SQ))
  {
    p = {0, 0, 0};
    return;
  }
  float r = fast_rsqrt(s);
  p.x *= r;
  p.y *= r;
  p.z *= r;
}
inline void normalize(DPoint3 &p)
{
  double s = lengthSq(p);
  if (!(s > TINY_LENGTH_SQ_D))
  {
    p = {0, 0, 0};
    return;
  }
  double r = 1.0 / sqrt(s);
  p.x *= r;
  p.y *= r;
  p.z *= r;
}

// The quaternion divided by its length; all zero when the length is zero or not a number.
inline Quat normalized(const Quat &q)
{
  float s = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
  if (!(s != 0) || s != s) return {0, 0, 0, 0};
  float len = sqrtf(s);
  return {q.x / len, q.y / len, q.z / len, q.w / len};
}

inline Point3 cross(const Point3 &a, const Point3 &b)
{
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline float dot(const Point3 &a, const Point3 &b)
{
  return a.x * b.x + a.y * b.y + a.z * b.z;
}

inline Point3 column(const TMatrix &m, int c)
{
  return {m.m[c][0], m.m[c][1], m.m[c][2]};
}
inline void set_column(TMatrix &m, int c, const Point3 &p)
{
  m.m[c][0] = p.x;
  m.m[c][1] = p.y;
  m.m[c][2] = p.z;
}
inline TMatrix identity_tm()
{
  TMatrix m{};
  m.m[0][0] = m.m[1][1] = m.m[2][2] = 1.f;
  return m;
}

// In place: c2 = c0 × c1, c1 = c2 × c0, c0 = c1 × c2, each normalised; a step whose product is at or below the tiny
// length zeroes its column and the columns not yet computed. The translation is untouched.
inline void orthonormalize(TMatrix &m)
{
  const Point3 zero{0, 0, 0};
  Point3 c0 = column(m, 0), c1 = column(m, 1);
  Point3 c2 = cross(c0, c1);
  float s = lengthSq(c2);
  if (!(s > TINY_LENGTH_SQ))
  {
    for (int c = 0; c < 3; c++) set_column(m, c, zero);
    return;
  }
  float r = fast_rsqrt(s);
  c2 = {c2.x * r, c2.y * r, c2.z * r};
  set_column(m, 2, c2);
  c1 = cross(c2, c0);
  s = lengthSq(c1);
  if (!(s > TINY_LENGTH_SQ))
  {
    set_column(m, 1, zero);
    set_column(m, 0, zero);
    return;
  }
  r = 1.f / sqrtf(s);
  c1 = {c1.x * r, c1.y * r, c1.z * r};
  set_column(m, 1, c1);
  c0 = cross(c1, c2);
  s = lengthSq(c0);
  if (!(s > TINY_LENGTH_SQ))
  {
    set_column(m, 0, zero);
    return;
  }
  r = 1.f / sqrtf(s);
  set_column(m, 0, {c0.x * r, c0.y * r, c0.z * r});
}

// The inverse affine matrix by cofactors over the 3×3 determinant, translation −R⁻¹·t. A singular matrix
// (|det| ≤ 1e-12) goes through the same formula and gives non-finite values.
inline TMatrix inverse(const TMatrix &m)
{
  Point3 a = column(m, 0), b = column(m, 1), c = column(m, 2), t = column(m, 3);
  float det = m.m[0][0] * (m.m[1][1] * m.m[2][2] - m.m[1][2] * m.m[2][1]) -
              m.m[0][1] * (m.m[1][0] * m.m[2][2] - m.m[1][2] * m.m[2][0]) +
              m.m[0][2] * (m.m[1][0] * m.m[2][1] - m.m[1][1] * m.m[2][0]);
  Point3 rows[3] = {cross(b, c), cross(c, a), cross(a, b)};
  TMatrix r;
  for (int row = 0; row < 3; row++)
  {
    r.m[0][row] = rows[row].x / det;
    r.m[1][row] = rows[row].y / det;
    r.m[2][row] = rows[row].z / det;
    r.m[3][row] = -(r.m[0][row] * t.x + r.m[1][row] * t.y + r.m[2][row] * t.z);
  }
  return r;
}

// The rotation by angle about axis (right-handed); a zero or NaN axis gives the identity.
inline TMatrix makeTM(const Point3 &axis, float angle)
{
  float s = lengthSq(axis);
  if (!(s != 0) || s != s) return identity_tm();
  float k = fast_rsqrt(s);
  float x = axis.x * k, y = axis.y * k, z = axis.z * k;
  float sn = sinf(angle), cs = cosf(angle), u = 1.f - cs;
  TMatrix m;
  m.m[0][0] = x * x * u + cs, m.m[0][1] = x * y * u + z * sn, m.m[0][2] = x * z * u - y * sn;
  m.m[1][0] = x * y * u - z * sn, m.m[1][1] = y * y * u + cs, m.m[1][2] = y * z * u + x * sn;
  m.m[2][0] = x * z * u + y * sn, m.m[2][1] = y * z * u - x * sn, m.m[2][2] = z * z * u + cs;
  m.m[3][0] = m.m[3][1] = m.m[3][2] = 0;
  return m;
}

// The matrix of q in the form 2(x² + w²) − 1 on the diagonal; all components zero (NaN counting as zero): identity.
inline TMatrix makeTM(const Quat &q)
{
  if (!(fabsf(q.x) > 0) && !(fabsf(q.y) > 0) && !(fabsf(q.z) > 0) && !(fabsf(q.w) > 0)) return identity_tm();
  float x = q.x, y = q.y, z = q.z, w = q.w;
  TMatrix m;
  m.m[0][0] = 2 * (x * x + w * w) - 1, m.m[0][1] = 2 * (x * y + z * w), m.m[0][2] = 2 * (x * z - y * w);
  m.m[1][0] = 2 * (x * y - z * w), m.m[1][1] = 2 * (y * y + w * w) - 1, m.m[1][2] = 2 * (y * z + x * w);
  m.m[2][0] = 2 * (x * z + y * w), m.m[2][1] = 2 * (y * z - x * w), m.m[2][2] = 2 * (z * z + w * w) - 1;
  m.m[3][0] = m.m[3][1] = m.m[3][2] = 0;
  return m;
}

// The matrix of q in the form 1 − 2(y² + z²) on the diagonal, without a zero test.
inline TMatrix sq_quat_to_matrix(const Quat &q)
{
  float x = q.x, y = q.y, z = q.z, w = q.w;
  TMatrix m;
  m.m[0][0] = 1 - 2 * (y * y + z * z), m.m[0][1] = 2 * (x * y + z * w), m.m[0][2] = 2 * (x * z - y * w);
  m.m[1][0] = 2 * (x * y - z * w), m.m[1][1] = 1 - 2 * (x * x + z * z), m.m[1][2] = 2 * (y * z + x * w);
  m.m[2][0] = 2 * (x * z + y * w), m.m[2][1] = 2 * (y * z - x * w), m.m[2][2] = 1 - 2 * (x * x + y * y);
  m.m[3][0] = m.m[3][1] = m.m[3][2] = 0;
  return m;
}

// The shortest rotation taking direction from to direction to; opposite directions give a half turn about an axis
// perpendicular to from, or zero when none can be formed.
inline Quat quat_rotation_arc(const Point3 &from, const Point3 &to)
{
  Point3 a = from, b = to;
  normalize(a);
  normalize(b);
  float d = dot(a, b);
  if (d < -PARALLEL_LIMIT)
  {
    Point3 axis = fabs(double(a.z)) > 0.7071067811865476 ? Point3{0, -a.z, a.y} : Point3{-a.y, a.x, 0};
    if (!(lengthSq(axis) > TINY_LENGTH_SQ)) return {0, 0, 0, 0};
    normalize(axis);
    return {axis.x, axis.y, axis.z, 0};
  }
  float s = sqrtf(2.f * (1.f + d));
  Point3 c = cross(a, b);
  return {c.x / s, c.y / s, c.z / s, s * 0.5f};
}

// Spherical interpolation from a (t = 0) to b (t = 1); linear when a and b are nearly equal or nearly opposite.
// Neither t is clamped nor the result normalised.
inline Quat qinterp(const Quat &a, const Quat &b, float t)
{
  float d = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
  if (d >= PARALLEL_LIMIT)
    return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t, a.w + (b.w - a.w) * t};
  if (d <= -PARALLEL_LIMIT)
    return {(a.x + b.x) * t - a.x, (a.y + b.y) * t - a.y, (a.z + b.z) * t - a.z, (a.w + b.w) * t - a.w};
  float sign = d < 0 ? -1.f : 1.f;
  float theta = acosf(fabsf(d));
  float st = sinf(theta);
  float ka = sinf((1.f - t) * theta) / st, kb = sign * sinf(t * theta) / st;
  return {a.x * ka + b.x * kb, a.y * ka + b.y * kb, a.z * ka + b.z * kb, a.w * ka + b.w * kb};
}

// value mapped from [from0, from1] to [to0, to1] and clamped; reversed ranges are swapped first, a range of at most
// 4e-19 gives to0.
inline float cvt(float value, float from0, float from1, float to0, float to1)
{
  if (from0 > from1)
  {
    float f = from0, t = to0;
    from0 = from1, from1 = f;
    to0 = to1, to1 = t;
  }
  if (value <= from0) return to0;
  if (value >= from1) return to1;
  float r = from1 - from0;
  if (r > 4e-19f || r < -4e-19f) return (to1 - to0) * (value - from0) / r + to0;
  return to0;
}

// The angle wrapped into [−π, π]: the remainder by 2π in extended precision, then one turn off when beyond π.
inline float norm_s_ang(float angle)
{
  const float twoPi = 6.2831855f, pi = 3.1415927f;
  float a = float(fmodl((long double)angle, (long double)twoPi));
  if (a > pi) return a - twoPi;
  if (a < -pi) return a + twoPi;
  return a;
}

// Euler angles travel as (heading, attitude, bank).
inline Point3 sq_quat_to_euler(const Quat &q)
{
  Point3 e;
  quat_to_euler(q, e.x, e.y, e.z);
  return e;
}
inline Quat sq_euler_to_quat(const Point3 &e)
{
  Quat q;
  euler_to_quat(e.x, e.y, e.z, q);
  return q;
}
inline Quat sq_dir_to_quat(const Point3 &dir)
{
  return dir_to_quat(dir);
}
inline Point3 sq_matrix_to_euler(const TMatrix &tm)
{
  Point3 e;
  matrix_to_euler(tm, e.x, e.y, e.z);
  return e;
}
} // namespace korvo_math
