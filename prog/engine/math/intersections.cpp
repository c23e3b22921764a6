// Intersection tests: triangle and sphere, segment and cylinder, triangle and cylinder, screen point and box.
#include <math/kor_math3d.h>

#include "mathVec.h"

#include <math.h>

using namespace kmath;

namespace
{
// The squared distance from pt to the triangle p0, p1, p2 by the region method over e0 = p2 - p0, e1 = p1 - p0.
float triangle_dist_sq(const Point3 &p0, const Point3 &p1, const Point3 &p2, const Point3 &pt)
{
  Point3 e0 = sub(p2, p0), e1 = sub(p1, p0), diff = sub(p0, pt);
  float a00 = dot(e0, e0), a01 = dot(e0, e1), a11 = dot(e1, e1);
  float b0 = dot(diff, e0), b1 = dot(diff, e1), c = dot(diff, diff);
  float det = fabsf(a00 * a11 - a01 * a01);
  float s = a01 * b1 - a11 * b0, t = a01 * b0 - a00 * b1;
  auto at = [&](float s, float t) { return s * (a00 * s + a01 * t + 2 * b0) + t * (a01 * s + a11 * t + 2 * b1) + c; };
  // The closest point on the edge s = 0 (along e1) or t = 0 (along e0).
  auto along_e1 = [&] { return b1 >= 0 ? c : -b1 >= a11 ? a11 + 2 * b1 + c : b1 * (-b1 / a11) + c; };
  auto along_e0 = [&] { return b0 >= 0 ? c : -b0 >= a00 ? a00 + 2 * b0 + c : b0 * (-b0 / a00) + c; };
  // The closest point on the edge s + t = 1.
  auto along_far_edge = [&]
  {
    float numer = a11 + b1 - a01 - b0;
    if (numer <= 0) return a11 + 2 * b1 + c;
    float denom = a00 - 2 * a01 + a11;
    if (numer >= denom) return a00 + 2 * b0 + c;
    float s = numer / denom;
    return at(s, 1 - s);
  };

  float dist;
  if (s + t <= det)
  {
    if (s < 0)
      dist = t < 0 && b0 < 0 ? along_e0() : along_e1(); // regions 4 and 3
    else if (t < 0)
      dist = along_e0(); // region 5
    else if (det <= 4e-19f)
      dist = c; // degenerate triangle: the distance to p0
    else
      dist = at(s / det, t / det); // inside
  }
  else if (s < 0)
  {
    // Region 2: towards the far edge or along e1.
    float tmp0 = a01 + b0, tmp1 = a11 + b1;
    dist = tmp1 > tmp0 ? along_far_edge() : tmp1 <= 0 ? a11 + 2 * b1 + c : along_e1();
  }
  else if (t < 0)
  {
    // Region 6: towards the far edge or along e0.
    float tmp0 = a01 + b1, tmp1 = a00 + b0;
    dist = tmp1 > tmp0 ? along_far_edge() : tmp1 <= 0 ? a00 + 2 * b0 + c : along_e0();
  }
  else
    dist = along_far_edge(); // region 1
  return fabsf(dist);
}

struct Cylinder
{
  Point3 c0, u;  // start and unit axis
  float len;     // axis length
  Point3 e1, e2; // orthonormal pair across the axis, zero for a degenerate axis
};

Cylinder make_cylinder(const Point3 &c0, const Point3 &c1)
{
  Cylinder cyl;
  Point3 a = sub(c1, c0);
  float l2 = length_sq(a);
  cyl.c0 = c0;
  cyl.len = sqrtf(l2 > 0.1f ? l2 : 0.1f);
  cyl.u = mul(a, 1.f / cyl.len);
  Point3 side = cross(cyl.u, Point3{1, 1, 1});
  // An axis along (1, 1, 1) takes its pair from X instead, so that its radial test still works.
  if (length_sq(side) <= NORM_EPS) side = cross(cyl.u, Point3{1, 0, 0});
  cyl.e1 = normalize(side);
  cyl.e2 = normalize(cross(cyl.u, cyl.e1));
  return cyl;
}

float axial(const Cylinder &cyl, const Point3 &p)
{
  return dot(sub(p, cyl.c0), cyl.u);
}

bool inside_axially(const Cylinder &cyl, const Point3 &p)
{
  float h = axial(cyl, p);
  return h > 0 && h < cyl.len;
}

bool segment_hits(const Cylinder &cyl, const Point3 &p0, const Point3 &p1, float radius)
{
  Point3 d = sub(p1, p0), o = sub(p0, cyl.c0);
  float dx = dot(d, cyl.e1), dy = dot(d, cyl.e2), ox = dot(o, cyl.e1), oy = dot(o, cyl.e2);
  float n = dx * dx + dy * dy, r2 = radius * radius;
  float h0 = axial(cyl, p0), h1 = axial(cyl, p1);
  // A segment along the axis is tested by its distance and its axial overlap, not as one point.
  if (n < 0x1p-23f) return ox * ox + oy * oy <= r2 && fmaxf(h0, h1) > 0 && fminf(h0, h1) < cyl.len;

  // The line against the circle, in the plane across the axis.
  float k = -(ox * dx + oy * dy) / sqrtf(n);
  float h2 = ox * ox + oy * oy - k * k;
  if (h2 > r2) return false;
  float half = sqrtf(r2 - h2);
  float entry = k - half, exit = k + half;
  if (exit < 0 || entry * fabsf(entry) > n) return false;

  // The distances across the axis are applied along the segment's own direction.
  float dl = sqrtf(length_sq(d));
  Point3 dir = mul(d, 1.f / (dl > 0.01f ? dl : 0.01f));
  if (entry >= 0) return inside_axially(cyl, add(p0, mul(dir, entry)));
  if (exit * exit <= n) return inside_axially(cyl, add(p0, mul(dir, exit)));
  return fmaxf(h0, h1) > 0 && fminf(h0, h1) < cyl.len; // both ends within the infinite cylinder
}

// Whether q, a point of the triangle's plane, lies inside the triangle (edges included).
bool in_triangle(const Point3 &p0, const Point3 &p1, const Point3 &p2, const Point3 &n, const Point3 &q)
{
  return dot(cross(sub(p1, p0), sub(q, p0)), n) >= 0 && dot(cross(sub(p2, p1), sub(q, p1)), n) >= 0 &&
         dot(cross(sub(p0, p2), sub(q, p2)), n) >= 0;
}
} // namespace

bool test_triangle_sphere_intersection(const Point3 &p0, const Point3 &p1, const Point3 &p2, const BSphere3 &sphere)
{
  return triangle_dist_sq(p0, p1, p2, sphere.c) < sphere.r2;
}

bool test_triangle_sphere_intersection(const Point3 *v, const BSphere3 &sphere)
{
  return test_triangle_sphere_intersection(v[0], v[1], v[2], sphere);
}

bool test_segment_cylinder_intersection(const Point3 &p0, const Point3 &p1, const Point3 &c0, const Point3 &c1,
                                        float radius)
{
  return segment_hits(make_cylinder(c0, c1), p0, p1, radius);
}

bool test_triangle_cylinder_intersection(const Point3 &p0, const Point3 &p1, const Point3 &p2, const Point3 &c0,
                                         const Point3 &c1, float radius)
{
  Cylinder cyl = make_cylinder(c0, c1);
  if (segment_hits(cyl, p0, p1, radius) || segment_hits(cyl, p0, p2, radius) || segment_hits(cyl, p1, p2, radius))
    return true;
  Point3 n = cross(sub(p1, p0), sub(p2, p0));
  if (length_sq(n) <= NORM_EPS) return false;
  n = normalize(n);
  float un = dot(cyl.u, n);
  if (fabsf(un) <= 4e-19f) return false;
  Point3 centre = mul(add(add(p0, p1), p2), 0.333f);
  float x = dot(sub(c0, centre), n) / un;
  if (!(x < 0 && -x < cyl.len)) return false;
  // The plane crosses the axis between its ends; the crossing must also lie inside the triangle.
  return in_triangle(p0, p1, p2, n, add(c0, mul(cyl.u, -x)));
}

bool is_pt_inscreen_box(const Point2 &point, const BBox3 &box, const TMatrix4 &view_proj)
{
  const Point3 &lo = box.lim[0], &hi = box.lim[1];
  if (lo.x > hi.x || lo.y > hi.y || lo.z > hi.z) return false;
  const TMatrix4 &m = view_proj;
  auto transform = [&m](const Point3 &p, int col)
  { return p.x * m.m[0][col] + p.y * m.m[1][col] + p.z * m.m[2][col] + m.m[3][col]; };

  // Corner i takes x from bit 0, y from bit 1 and z from bit 2 (set: the maximum).
  Point2 corner[8];
  const float far = 8.5070587e37f; // the bit pattern 0x7E7FFFFF
  Point2 rmin = {far, far}, rmax = {-far, -far};
  for (int i = 0; i < 8; i++)
  {
    Point3 p = {box.lim[i & 1].x, box.lim[(i >> 1) & 1].y, box.lim[(i >> 2) & 1].z};
    float x = transform(p, 0), y = transform(p, 1), w = transform(p, 3);
    if (w != 0)
    {
      x /= w;
      y /= w;
    }
    corner[i] = {x, y};
    rmin = {fminf(rmin.x, x), fminf(rmin.y, y)};
    rmax = {fmaxf(rmax.x, x), fmaxf(rmax.y, y)};
  }
  if (point.x < rmin.x || point.y < rmin.y || point.x > rmax.x || point.y > rmax.y) return false;

  Point3 centre = {(lo.x + hi.x) * 0.5f, (lo.y + hi.y) * 0.5f, (lo.z + hi.z) * 0.5f};
  if (transform(centre, 2) < 0) return false;

  // Faces in order x-minimum, y-minimum, x-maximum, z-minimum, z-maximum, y-maximum, each corner after corner.
  static const int faces[6][4] = {{0, 2, 6, 4}, {0, 1, 5, 4}, {1, 3, 7, 5}, {0, 1, 3, 2}, {4, 5, 7, 6}, {2, 3, 7, 6}};
  auto edge_sign = [&point](const Point2 &a, const Point2 &b)
  { return (b.x - a.x) * (point.y - a.y) - (b.y - a.y) * (point.x - a.x) >= 0; };
  for (const int *f : faces)
  {
    const Point2 &a = corner[f[0]], &b = corner[f[1]], &c = corner[f[2]], &d = corner[f[3]];
    if (edge_sign(a, b) == edge_sign(c, d) && edge_sign(b, c) == edge_sign(d, a)) return true;
  }
  return false;
}
