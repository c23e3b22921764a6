// Plain math value records shared by the engine: points, boxes, matrices and colours.
#pragma once

#include <cstdint>

struct Point2
{
  float x, y;
};
struct Point3
{
  float x, y, z;
};
struct Point4
{
  float x, y, z, w;
};
struct IPoint2
{
  int32_t x, y;
};
struct IPoint3
{
  int32_t x, y, z;
};
struct IPoint4
{
  int32_t x, y, z, w;
};

// Four rows of three floats: three axes and the translation.
struct TMatrix
{
  float m[4][3];
};
struct TMatrix4
{
  float m[4][4];
};

struct BBox2
{
  Point2 lim[2];
};
struct BBox3
{
  Point3 lim[2];
};
struct IBBox2
{
  IPoint2 lim[2];
};
struct IBBox3
{
  IPoint3 lim[2];
};
struct BSphere3
{
  Point3 c;
  float r, r2;
};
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

// Sets the math library up once at start-up: the noise tables and the thread's SSE control word.
void init_math();
