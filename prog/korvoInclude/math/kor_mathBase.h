// Plain math value records shared by the engine: points, quaternions, boxes, matrices, colours and named constants.
#pragma once

#include <cstdint>

// The named constants of the records are set before main and never change.
struct Point2
{
  float x, y;
  static const Point2 ZERO, ONE;
};
struct Point3
{
  float x, y, z;
  static const Point3 ZERO, ONE;
};
struct Point4
{
  float x, y, z, w;
  static const Point4 ZERO, ONE;
};
struct DPoint3
{
  double x, y, z;
};
struct IPoint2
{
  int32_t x, y;
  static const IPoint2 ZERO, ONE;
};
struct IPoint3
{
  int32_t x, y, z;
  static const IPoint3 ZERO, ONE;
};
struct IPoint4
{
  int32_t x, y, z, w;
  static const IPoint4 ZERO, ONE;
};

// A rotation when of unit length: applied to a vector v as q·v·q⁻¹ with the Hamilton product.
struct Quat
{
  float x, y, z, w;
};

// Points are row vectors multiplied on the left, so a matrix's last row (column for TMatrix) is the translation.
struct Matrix3
{
  float m[3][3];
  static const Matrix3 IDENT, ZERO;
};
// Four columns of three floats: the images of the X, Y and Z axes, then the translation; m[c][r] is row r of column c.
struct TMatrix
{
  float m[4][3];
  static const TMatrix IDENT, ZERO;
};
struct TMatrix4
{
  float m[4][4];
  static const TMatrix4 IDENT, ZERO;
};
struct TMatrix4D
{
  double m[4][4];
  static const TMatrix4D IDENT, ZERO;
};

struct BBox2
{
  Point2 lim[2];
};
// Minimum and maximum corner; a box whose minimum exceeds its maximum in any axis is empty.
struct BBox3
{
  Point3 lim[2];
  static const BBox3 IDENT; // from (-0.5, -0.5, -0.5) to (0.5, 0.5, 0.5)
};
struct IBBox2
{
  IPoint2 lim[2];
};
struct IBBox3
{
  IPoint3 lim[2];
};
// Centre, radius and squared radius.
struct BSphere3
{
  Point3 c;
  float r, r2;
};
// A point p lies on the plane when n·p + d = 0.
struct Plane3
{
  Point3 n;
  float d;
};

struct Color3
{
  float r, g, b;
};
struct Color4
{
  float r, g, b, a;
};

// One packed 32-bit colour: blue in the lowest byte, then green, red and alpha.
struct R3OZEZOD
{
  union
  {
    uint32_t u;
    struct
    {
      uint8_t b, g, r, a;
    };
  };

  R3OZEZOD() = default;
  constexpr explicit R3OZEZOD(uint32_t c) : u(c) {}
  constexpr R3OZEZOD(uint8_t rr, uint8_t gg, uint8_t bb, uint8_t aa = 255) : b(bb), g(gg), r(rr), a(aa) {}
};

// NaN bit patterns: all bits set (quiet), and the same with the quiet bit clear (signalling).
extern const float realQNaN, realSNaN;
extern const double doubleQNaN, doubleSNaN;

// Sets the math library up once at start-up: the noise tables and the thread's SSE control word.
void init_math();
