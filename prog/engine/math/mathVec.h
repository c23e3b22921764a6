// Small vector operations shared by the math sources.
#pragma once

#include <math/kor_mathBase.h>

#include <math.h>

namespace kmath
{
// Squared lengths at or below this normalise to the zero vector.
inline constexpr float NORM_EPS = 1.6e-37f;

inline Point3 add(const Point3 &a, const Point3 &b)
{
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
inline Point3 sub(const Point3 &a, const Point3 &b)
{
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
inline Point3 mul(const Point3 &a, float k)
{
  return {a.x * k, a.y * k, a.z * k};
}
inline float dot(const Point3 &a, const Point3 &b)
{
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline Point3 cross(const Point3 &a, const Point3 &b)
{
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline float length_sq(const Point3 &a)
{
  return dot(a, a);
}
// a scaled to unit length, or zero when its squared length is at most NORM_EPS.
inline Point3 normalize(const Point3 &a)
{
  float l2 = length_sq(a);
  return l2 > NORM_EPS ? mul(a, 1.f / sqrtf(l2)) : Point3{0, 0, 0};
}
} // namespace kmath
