// Intersection tests of triangles, spheres, segments, cylinders and projected boxes.
#include <math/kor_math3d.h>

#include <gtest/gtest.h>

#include <math.h>
#include <random>

namespace
{
BSphere3 sphere(Point3 c, float r)
{
  return {c, r, r * r};
}

// The distance from pt to the triangle, as the minimum over a fine barycentric grid: never below the true one.
float grid_distance(const Point3 &p0, const Point3 &p1, const Point3 &p2, const Point3 &pt, int steps)
{
  float best = INFINITY;
  for (int i = 0; i <= steps; i++)
    for (int j = 0; i + j <= steps; j++)
    {
      float a = float(i) / steps, b = float(j) / steps, c = 1 - a - b;
      Point3 q = {a * p0.x + b * p1.x + c * p2.x, a * p0.y + b * p1.y + c * p2.y, a * p0.z + b * p1.z + c * p2.z};
      float dx = q.x - pt.x, dy = q.y - pt.y, dz = q.z - pt.z;
      best = fminf(best, sqrtf(dx * dx + dy * dy + dz * dz));
    }
  return best;
}
} // namespace

TEST(MathIntersect, TriangleSphereRegions)
{
  const Point3 t[3] = {{0, 0, 0}, {4, 0, 0}, {0, 4, 0}};
  struct Row
  {
    Point3 centre;
    bool hit;
  };
  const Row rows[] = {
      {{1, 1, 0.5f}, true},      {{1, 1, 1.5f}, false},  // above the interior
      {{-0.5f, -0.5f, 0}, true}, {{-1, -1, 0}, false},   // beyond a vertex
      {{2.5f, 2.5f, 0}, true},   {{3, 3, 0}, false},     // beyond the long edge
      {{2, -0.9f, 0.3f}, true},  {{2, -1.2f, 0}, false}, // beyond a short edge
      {{4.8f, 0, 0.5f}, true},   {{0, 6, 0}, false},
  };
  for (const Row &r : rows)
    EXPECT_EQ(test_triangle_sphere_intersection(t, sphere(r.centre, 1)), r.hit)
        << r.centre.x << "," << r.centre.y << "," << r.centre.z;

  // A triangle collapsed to a point measures from that point.
  const Point3 dot[3] = {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}};
  EXPECT_TRUE(test_triangle_sphere_intersection(dot, sphere({1, 1, 1.9f}, 1)));
  EXPECT_FALSE(test_triangle_sphere_intersection(dot, sphere({1, 1, 2.1f}, 1)));
}

// Random triangles and centres: spheres just larger than the grid distance meet the triangle, spheres smaller than
// the grid's error bound do not.
TEST(MathIntersect, TriangleSphereAgreesWithBruteForce)
{
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> coord(-3, 3);
  auto point = [&] { return Point3{coord(rng), coord(rng), coord(rng)}; };
  const int steps = 120;
  for (int n = 0; n < 300; n++)
  {
    Point3 p0 = point(), p1 = point(), p2 = point(), c = point();
    float longest = 0;
    for (auto [a, b] : {std::pair{p0, p1}, {p1, p2}, {p2, p0}})
      longest =
          fmaxf(longest, sqrtf((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z)));
    float d = grid_distance(p0, p1, p2, c, steps), slack = longest / steps + 1e-3f;
    EXPECT_TRUE(test_triangle_sphere_intersection(p0, p1, p2, sphere(c, d + 1e-3f))) << n;
    if (d > slack)
    {
      EXPECT_FALSE(test_triangle_sphere_intersection(p0, p1, p2, sphere(c, d - slack))) << n;
    }
  }
}

TEST(MathIntersect, SegmentCylinder)
{
  const Point3 c0 = {0, 0, 0}, c1 = {0, 10, 0};
  struct Row
  {
    Point3 p0, p1;
    bool hit;
  };
  const Row rows[] = {
      {{-5, 5, 0}, {5, 5, 0}, true},       // across the middle
      {{-5, 12, 0}, {5, 12, 0}, false},    // the same 2 beyond the end
      {{-5, -2, 0}, {5, -2, 0}, false},    // and 2 before the start
      {{-5, 5, 3}, {5, 5, 3}, false},      // passing beside
      {{-5, 5, 0}, {-2, 5, 0}, false},     // ending before the surface
      {{-0.5f, 5, 0}, {0.5f, 5, 0}, true}, // wholly inside
      {{-5, 5, 0}, {0, 5, 0}, true},       // ending inside
      {{-5, -1, 0}, {5, 11, 0.2f}, true},  // slanting through
      // Along the axis: inside the radius and overlapping the cylinder, or outside it.
      {{0, -5, 0}, {0, 5, 0}, true},
      {{0.5f, 2, 0}, {0.5f, 8, 0}, true},
      {{0, 11, 0}, {0, 15, 0}, false},
      {{50, 2, 0}, {50, 8, 0}, false},
  };
  for (const Row &r : rows)
    EXPECT_EQ(test_segment_cylinder_intersection(r.p0, r.p1, c0, c1, 1), r.hit)
        << r.p0.x << "," << r.p0.y << "," << r.p0.z << " - " << r.p1.x << "," << r.p1.y << "," << r.p1.z;

  // An axis along (1, 1, 1) still tests the distance from it.
  const Point3 d1 = {5, 5, 5};
  EXPECT_TRUE(test_segment_cylinder_intersection({0.5f, 4.5f, 2.5f}, {4.5f, 0.5f, 2.5f}, c0, d1, 1));
  EXPECT_FALSE(test_segment_cylinder_intersection({10, -10, 3}, {10, -10, 4}, c0, d1, 1));
  EXPECT_FALSE(test_segment_cylinder_intersection({20, -20, 0}, {-20, 20, 30}, c0, d1, 1));
}

TEST(MathIntersect, TriangleCylinder)
{
  const Point3 c0 = {0, 0, 0}, c1 = {0, 10, 0};
  struct Row
  {
    Point3 p0, p1, p2;
    bool hit;
  };
  const Row rows[] = {
      {{-5, 5, -5}, {5, 5, -5}, {0, 5, 5}, true},     // pierced by the axis, edges all outside
      {{-5, 12, -5}, {5, 12, -5}, {0, 12, 5}, false}, // the same beyond the end
      {{-5, 2, 0}, {5, 2, 0}, {0, 8, 0}, true},       // an edge crosses; the plane holds the axis
      {{5, 2, 0}, {8, 2, 0}, {6, 8, 0}, false},       // beside, in a plane holding the axis
      // Far from the cylinder in a plane that crosses the axis between its ends.
      {{20, 7, 0}, {21, 7.1f, 0}, {20, 7, 1}, false},
      {{20, 0, 20}, {20, 0, 20}, {20, 0, 20}, false}, // collapsed
  };
  for (const Row &r : rows) EXPECT_EQ(test_triangle_cylinder_intersection(r.p0, r.p1, r.p2, c0, c1, 1), r.hit);
}

TEST(MathIntersect, PointOnProjectedBox)
{
  const BBox3 cube = {{{-1, -1, -1}, {1, 1, 1}}};
  EXPECT_TRUE(is_pt_inscreen_box({0, 0}, cube, TMatrix4::IDENT));
  EXPECT_TRUE(is_pt_inscreen_box({0.99f, -0.99f}, cube, TMatrix4::IDENT));
  EXPECT_FALSE(is_pt_inscreen_box({1.01f, 0}, cube, TMatrix4::IDENT));
  EXPECT_FALSE(is_pt_inscreen_box({0, -2}, cube, TMatrix4::IDENT));

  const BBox3 behind = {{{-1, -1, -5}, {1, 1, -3}}};
  EXPECT_FALSE(is_pt_inscreen_box({0, 0}, behind, TMatrix4::IDENT));

  const BBox3 empty = {{{1, -1, -1}, {-1, 1, 1}}};
  for (Point2 p : {Point2{0, 0}, Point2{1, 1}, Point2{-1, 0}, Point2{100, 100}})
    EXPECT_FALSE(is_pt_inscreen_box(p, empty, TMatrix4::IDENT));

  // Perspective with w = z: the near face at z = 2 spans ±0.5 on the screen.
  TMatrix4 persp = TMatrix4::IDENT;
  persp.m[2][3] = 1;
  persp.m[3][3] = 0;
  const BBox3 deep = {{{-1, -1, 2}, {1, 1, 4}}};
  EXPECT_TRUE(is_pt_inscreen_box({0.4f, 0}, deep, persp));
  EXPECT_TRUE(is_pt_inscreen_box({-0.45f, 0.45f}, deep, persp));
  EXPECT_FALSE(is_pt_inscreen_box({0.6f, 0}, deep, persp));

  // Rotated 45 degrees about Z: the square's corners move onto the axes.
  const float k = sqrtf(0.5f);
  TMatrix4 rot = TMatrix4::IDENT;
  rot.m[0][0] = k, rot.m[0][1] = k, rot.m[1][0] = -k, rot.m[1][1] = k;
  EXPECT_TRUE(is_pt_inscreen_box({1.3f, 0}, cube, rot));
  EXPECT_FALSE(is_pt_inscreen_box({1.0f, 1.0f}, cube, rot));
}
