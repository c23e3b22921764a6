// Rotation and angle helpers: sincos against the C library, Euler and matrix round trips against python3's
// double-precision rotations, and the direction, sector and basis functions.
#include <math/kor_mathAng.h>

#include "mathTestUtil.h"

#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <sstream>

namespace
{
// Checks the angle helpers against references computed elsewhere (the C library and a python3
// script), by converting there and back, and by fixed values at edge cases such as poles and zero
// vectors. The local helpers do not call the code under test: rotate applies a quaternion by its
// own formula, and same_rotation accepts either sign of one. Random inputs come from fixed seeds,
// so a failing run can be repeated. The tests share no state and can run in any order.
constexpr float PI = 3.14159265358979f, HALF_PI = PI / 2;

// v rotated by q (q·v·q⁻¹), in double precision.
Point3 rotate(const Quat &q, const Point3 &v)
{
  double x = q.x, y = q.y, z = q.z, w = q.w;
  // With t = 2(q × v) the result is v + w·t + q × t, which needs a unit q. A half turn about Z, q
  // = (0, 0, 1, 0), takes (1, 0, 0) to (-1, 0, 0).
  double tx = 2 * (y * v.z - z * v.y), ty = 2 * (z * v.x - x * v.z), tz = 2 * (x * v.y - y * v.x);
  return {float(v.x + w * tx + (y * tz - z * ty)), float(v.y + w * ty + (z * tx - x * tz)),
          float(v.z + w * tz + (x * ty - y * tx))};
}

// Whether a and b are the same rotation (q and -q are) within tol per component.
bool same_rotation(const Quat &a, const Quat &b, float tol)
{
  // One sign s covers all four components; choosing it per component would accept different
  // rotations as equal.
  auto close = [tol](const Quat &p, const Quat &q, float s)
  {
    return fabsf(p.x - s * q.x) <= tol && fabsf(p.y - s * q.y) <= tol && fabsf(p.z - s * q.z) <= tol &&
           fabsf(p.w - s * q.w) <= tol;
  };
  return close(a, b, 1) || close(a, b, -1);
}

void expect_point(const Point3 &a, const Point3 &b, float tol, const char *what)
{
  EXPECT_NEAR(a.x, b.x, tol) << what;
  EXPECT_NEAR(a.y, b.y, tol) << what;
  EXPECT_NEAR(a.z, b.z, tol) << what;
}

// v must not be zero, or the division gives NaN.
Point3 unit(Point3 v)
{
  float l = sqrtf(v.x * v.x + v.y * v.y + v.z * v.z);
  return {v.x / l, v.y / l, v.z / l};
}
} // namespace

TEST(MathAng, SincosWithinTwoUlpOfLibm)
{
  int64_t worst = 0;
  auto check = [&worst](float x)
  {
    float s, c;
    sincos(x, s, c);
    int64_t ds = ulp_distance(s, sinf(x)), dc = ulp_distance(c, cosf(x));
    worst = std::max(worst, std::max(ds, dc));
    if (ds > 2 || dc > 2)
      ADD_FAILURE() << "x=" << x << " sin " << s << " vs " << sinf(x) << ", cos " << c << " vs " << cosf(x);
  };
  // Every 4099th float up to 100, both signs, and every float near the multiples of π/2 up to 100.
  uint32_t limit;
  float hundred = 100.f;
  memcpy(&limit, &hundred, 4);
  // Bit patterns of positive floats rise with their value, so stepping through them samples each
  // power of two equally densely, about 273,000 patterns in all.
  for (uint32_t bits = 0; bits <= limit; bits += 4099)
  {
    float x;
    memcpy(&x, &bits, 4);
    check(x);
    check(-x);
  }
  for (int k = -63; k <= 63; k++)
  {
    float x = float(k * 1.5707963267948966);
    // Backs up 300 floats before checking 600, which puts the multiple in the middle. The sine or
    // cosine is close to zero there, so a tiny absolute error already spans many ulp.
    for (int i = 0; i < 300; i++) x = nextafterf(x, -INFINITY);
    for (int i = 0; i < 600; i++, x = nextafterf(x, INFINITY)) check(x);
  }
  EXPECT_LE(worst, 2);
}

// python3 composes heading, attitude and bank from rotations about Y, Z and X in double precision and gives the
// quaternion and the matrix columns.
TEST(MathAng, EulerRoundTripsAgainstPython)
{
  std::vector<std::array<float, 3>> angles;
  std::mt19937 rng(17);
  // turn stays short of ±π, so heading and bank come back without a jump of 2π. tilt stays short
  // of ±π/2, so only the rows added below reach the poles.
  std::uniform_real_distribution<float> turn(-3.1f, 3.1f), tilt(-1.4f, 1.4f);
  for (int i = 0; i < 200; i++) angles.push_back({turn(rng), tilt(rng), turn(rng)});
  for (float h : {0.f, 0.7f, -2.5f})
    for (float b : {0.f, 1.1f})
    {
      angles.push_back({h, HALF_PI, b}); // the poles
      angles.push_back({h, -HALF_PI, b});
    }
  std::ostringstream input;
  // Nine significant digits are enough to tell any two 32-bit floats apart.
  input.precision(9);
  for (auto &a : angles) input << a[0] << ' ' << a[1] << ' ' << a[2] << '\n';
  std::istringstream out(
      run_python("import sys, math\n"
                 "def mul(p, q):\n"
                 "  px, py, pz, pw = p; qx, qy, qz, qw = q\n"
                 "  return (pw*qx + qw*px + py*qz - pz*qy, pw*qy + qw*py + pz*qx - px*qz,\n"
                 "          pw*qz + qw*pz + px*qy - py*qx, pw*qw - px*qx - py*qy - pz*qz)\n"
                 "def about(axis, a):\n"
                 "  v = [0.0, 0.0, 0.0]; v[axis] = math.sin(a / 2)\n"
                 "  return (v[0], v[1], v[2], math.cos(a / 2))\n"
                 "for line in sys.stdin:\n"
                 "  h, a, b = map(float, line.split())\n"
                 "  x, y, z, w = mul(mul(about(1, h), about(2, a)), about(0, b))\n"
                 "  cols = [(1 - 2*(y*y + z*z), 2*(x*y + z*w), 2*(x*z - y*w)),\n"
                 "          (2*(x*y - z*w), 1 - 2*(x*x + z*z), 2*(y*z + x*w)),\n"
                 "          (2*(x*z + y*w), 2*(y*z - x*w), 1 - 2*(x*x + y*y))]\n"
                 "  print(' '.join(repr(v) for v in [x, y, z, w] + [c for col in cols for c in col]))\n",
                 input.str()));
  for (auto &a : angles)
  {
    Quat ref;
    TMatrix tm = TMatrix::IDENT;
    // Each input line yields 13 numbers, four for the quaternion and three per matrix column, so
    // the loop must follow the order in which the angles were written. Short output ends the test
    // here.
    ASSERT_TRUE(out >> ref.x >> ref.y >> ref.z >> ref.w);
    for (int c = 0; c < 3; c++) ASSERT_TRUE(out >> tm.m[c][0] >> tm.m[c][1] >> tm.m[c][2]);
    std::ostringstream what;
    what << "h=" << a[0] << " a=" << a[1] << " b=" << a[2];
    SCOPED_TRACE(what.str());

    Quat q;
    euler_to_quat(a[0], a[1], a[2], q);
    EXPECT_TRUE(same_rotation(q, ref, 1e-5f));

    float h, at, b;
    // Exact comparison works because the pole rows hold HALF_PI itself.
    bool pole = fabsf(a[1]) == HALF_PI;
    for (int way = 0; way < 3; way++)
    {
      if (way == 0) quat_to_euler(ref, h, at, b);
      if (way == 1) quat_to_euler_fast(ref, h, at, b);
      if (way == 2) matrix_to_euler(tm, h, at, b);
      if (pole)
      {
        // At a pole heading and bank turn about the same axis, and the heading takes the whole
        // turn: h = 0.7 with b = 1.1 at +π/2 equals heading 1.8 with bank 0.
        EXPECT_EQ(at, a[1]) << way;
        EXPECT_EQ(b, 0.f) << way;
      }
      else
      {
        EXPECT_NEAR(h, a[0], 1e-5) << way;
        EXPECT_NEAR(at, a[1], 1e-5) << way;
        EXPECT_NEAR(b, a[2], 1e-5) << way;
      }
      // At the poles heading and bank merge: the angles found must still give the same rotation.
      Quat back;
      euler_to_quat(h, at, b, back);
      EXPECT_TRUE(same_rotation(back, ref, 1e-5f)) << way;
    }
  }
}

TEST(MathAng, EulerEdgeCases)
{
  Quat q;
  euler_to_quat(0, 0, 0, q);
  EXPECT_TRUE(q.x == 0 && q.y == 0 && q.z == 0 && q.w == 1);
  // PI is a rounded float, so the cosine of its half is about -4e-8 instead of 0, which the
  // tolerance allows for.
  euler_heading_to_quat(PI, q);
  EXPECT_TRUE(same_rotation(q, {0, 1, 0, 0}, 1e-7f));
  Quat two, three;
  euler_heading_attitude_to_quat(0.4f, -0.9f, two);
  euler_to_quat(0.4f, -0.9f, 0, three);
  EXPECT_TRUE(same_rotation(two, three, 1e-7f));
  euler_attitude_bank_to_quat(0.3f, 1.2f, two);
  euler_to_quat(0, 0.3f, 1.2f, three);
  EXPECT_TRUE(same_rotation(two, three, 1e-7f));
  euler_attitude_to_quat(0.5f, two);
  euler_bank_to_quat(0.5f, three);
  // Attitude turns about Z and bank about X, so the same angle puts the same sine into z for one
  // and x for the other.
  EXPECT_TRUE(two.z > 0 && two.x == 0 && three.x == two.z && three.z == 0);

  // t = x·y + z·w exactly 0.5 takes the pole branch.
  float h, a, b;
  quat_to_euler(Quat{0.5f, 0.5f, 0.5f, 0.5f}, h, a, b);
  EXPECT_EQ(a, HALF_PI);
  EXPECT_EQ(b, 0.f);
  EXPECT_FLOAT_EQ(h, HALF_PI);
  quat_to_euler_fast(Quat{0.5f, 0.5f, 0.5f, 0.5f}, h, a, b);
  EXPECT_EQ(a, HALF_PI);
  EXPECT_FLOAT_EQ(h, HALF_PI);

  TMatrix tm = TMatrix::ZERO;
  matrix_to_euler(tm, h, a, b);
  EXPECT_TRUE(h == 0 && a == 0 && b == 0);
  // The length of 3 checks that the column need not be a unit vector: asinf(3) would be NaN. With
  // the third column along X, the heading is a quarter turn.
  tm.m[0][1] = 3; // first column straight up
  tm.m[2][0] = 1;
  matrix_to_euler(tm, h, a, b);
  EXPECT_EQ(a, HALF_PI);
  EXPECT_EQ(b, 0.f);
  EXPECT_FLOAT_EQ(h, HALF_PI);
}

TEST(MathAng, DirectionsToQuaternions)
{
  Quat q = dir_to_quat({1, 0, 0});
  EXPECT_TRUE(same_rotation(q, {0, 0, 0, 1}, 1e-7f));
  q = dir_to_quat({0, 0, 0});
  EXPECT_TRUE(q.x == 0 && q.y == 0 && q.z == 0 && q.w == 1);
  q = dir_and_up_to_quat({1, 0, 0}, {0, 1, 0});
  EXPECT_TRUE(q.x == 0 && q.y == 0 && q.z == 0 && q.w == 1);

  std::mt19937 rng(23);
  std::uniform_real_distribution<float> c(-1, 1);
  for (int i = 0; i < 200; i++)
  {
    Point3 dir = unit({c(rng), c(rng), c(rng)}), up = {c(rng), c(rng), c(rng)};
    expect_point(rotate(dir_to_quat(dir), {1, 0, 0}), dir, 2e-6f, "dir_to_quat");
    // X onto dir and Y onto up made perpendicular to dir.
    Quat r = dir_and_up_to_quat(dir, up);
    float k = up.x * dir.x + up.y * dir.y + up.z * dir.z;
    // dir has unit length, so subtracting k·dir leaves the part of up that is perpendicular to it.
    Point3 upPerp = unit({up.x - k * dir.x, up.y - k * dir.y, up.z - k * dir.z});
    expect_point(rotate(r, {1, 0, 0}), dir, 1e-4f, "dir_and_up X");
    expect_point(rotate(r, {0, 1, 0}), upPerp, 1e-4f, "dir_and_up Y");
    EXPECT_GE(r.x, -0.f); // of q and -q, the combination with positive x comes first
  }
}

TEST(MathAng, AxisAngles)
{
  Point3 axis;
  float angle;
  quat_to_axis_angle({0, 0, 0, 1}, axis, angle);
  EXPECT_EQ(angle, 0.f);
  expect_point(axis, {1, 0, 0}, 0, "identity");
  quat_to_axis_angle({0, 0, 0, 0}, axis, angle);
  EXPECT_EQ(angle, PI);
  expect_point(axis, {0, 0, 0}, 0, "zero");
  // This is the same rotation as the identity, but the angle is not folded back to 0: 2·acos(-1) =
  // 2π.
  quat_to_axis_angle({0, 0, 0, -1}, axis, angle);
  EXPECT_FLOAT_EQ(angle, 2 * PI);
  // A zero axis leaves only w = cos(angle / 2), so the result is not a unit quaternion.
  Quat z = axis_angle_to_quat({0, 0, 0}, 1.f);
  EXPECT_TRUE(z.x == 0 && z.y == 0 && z.z == 0 && z.w == cosf(0.5f));

  std::mt19937 rng(29);
  // The angles keep away from 0 and 2π, where sin(angle / 2) vanishes and the axis can't be
  // recovered.
  std::uniform_real_distribution<float> c(-1, 1), a(0.05f, 6.2f);
  for (int i = 0; i < 100; i++)
  {
    // This axis is not normalised, yet the one read back is compared with unit(in), so its length
    // must not affect the result.
    Point3 in = {c(rng), c(rng), c(rng)};
    float turn = a(rng);
    quat_to_axis_angle(axis_angle_to_quat(in, turn), axis, angle);
    EXPECT_NEAR(angle, turn, 2e-4);
    expect_point(axis, unit(in), 2e-4f, "axis");
  }

  // Unsigned angles about each axis, read back from the rotation's matrix.
  for (float t : {0.f, 0.3f, 1.5f, 2.9f, PI})
    for (int ax = 1; ax <= 3; ax++)
    {
      Point3 n = {ax == 1 ? 1.f : 0.f, ax == 2 ? 1.f : 0.f, ax == 3 ? 1.f : 0.f};
      Quat q = axis_angle_to_quat(n, t);
      TMatrix tm = TMatrix::IDENT;
      for (int col = 0; col < 3; col++)
      {
        // The columns of a rotation matrix are the images of the X, Y and Z axes.
        Point3 e = rotate(q, {col == 0 ? 1.f : 0.f, col == 1 ? 1.f : 0.f, col == 2 ? 1.f : 0.f});
        tm.m[col][0] = e.x, tm.m[col][1] = e.y, tm.m[col][2] = e.z;
      }
      EXPECT_NEAR(get_axis_angle(tm, ax), t, 1e-5) << "axis " << ax << " angle " << t;
    }
  // Axes are numbered from 1 to 3; another number gives 0, and so does a zero matrix.
  EXPECT_EQ(get_axis_angle(TMatrix::IDENT, 4), 0.f);
  EXPECT_EQ(get_axis_angle(TMatrix::ZERO, 1), 0.f);

  EXPECT_FLOAT_EQ(vectors_angle({1, 0, 0}, {-1, 0, 0}), PI);
  EXPECT_EQ(vectors_angle({1, 0, 0}, {0, 0, 0}), 0.f);
  EXPECT_FLOAT_EQ(vectors_angle({2, 0, 0}, {0, 0, 3}), HALF_PI);
}

TEST(MathAng, SphericalAngles)
{
  struct Row
  {
    Point3 dir;
    Point2 sph;
  };
  // For (1, 1, 1) the horizontal part has length √2, so the elevation is atan(1 / √2) = 0.6154797.
  const Row rows[] = {
      {{0, 1, 0}, {0, PI}},  {{0, 0, 0}, {0, PI}}, {{1, 0, 0}, {0, 0}},
      {{0, 0, -1}, {PI, 0}}, {{0, 0, 2}, {0, 0}},  {{1, 1, 1}, {PI / 4, 0.6154797f}},
  };
  for (const Row &r : rows)
  {
    Point2 s = dir_to_sph_ang(r.dir);
    EXPECT_FLOAT_EQ(s.x, r.sph.x) << r.dir.x << "," << r.dir.y << "," << r.dir.z;
    EXPECT_FLOAT_EQ(s.y, r.sph.y) << r.dir.x << "," << r.dir.y << "," << r.dir.z;
  }
  std::mt19937 rng(31);
  std::uniform_real_distribution<float> c(-1, 1);
  for (int i = 0; i < 100; i++)
  {
    Point3 d = unit({c(rng), c(rng), c(rng)});
    Point2 s = dir_to_sph_ang(d);
    // The first angle covers one full turn starting at -π/2, not the range ±π.
    EXPECT_GE(s.x, -HALF_PI);
    EXPECT_LE(s.x, 3 * HALF_PI);
    expect_point(sph_ang_to_dir(s), d, 2e-6f, "round trip");
  }
}

TEST(MathAng, DirectionsAndSectors)
{
  struct Clock
  {
    float from, to;
    bool cw;
  };
  // Clockwise means that the shorter way goes towards larger angles. From 3 to -3 that way crosses
  // π and is 2π - 6, about 0.28, long. A half turn and no turn count as clockwise too.
  for (Clock r : {Clock{0, PI, true}, Clock{0, -PI, true}, Clock{0.1f, 0, false}, Clock{3, -3, true},
                  Clock{-3, 3, false}, Clock{0, 0, true}})
    EXPECT_EQ(is_direction_clockwise(r.from, r.to), r.cw) << r.from << " -> " << r.to;
  EXPECT_TRUE(is_direction_clockwise_deg(170, -170));
  EXPECT_FALSE(is_direction_clockwise_deg(10, 0));

  EXPECT_TRUE(is_angle_in_sector(0, {-1, 1}));
  EXPECT_FALSE(is_angle_in_sector(1, {-1, 1}));
  // The sector {3, -3} runs upwards from 3 across π to -3, so it holds 3.1 and -3.1 but not 0.
  EXPECT_TRUE(is_angle_in_sector(3.1f, {3, -3}));
  EXPECT_FALSE(is_angle_in_sector(0, {3, -3}));
  EXPECT_TRUE(is_angle_in_sector(-3.1f, {3, -3}));
  EXPECT_TRUE(is_angle_in_sector_deg(45, {0, 90}));
  EXPECT_FALSE(is_angle_in_sector_deg(91, {0, 90}));

  EXPECT_FALSE(is_sector_intersects_sector({0, 1}, {0, 1}));
  EXPECT_TRUE(is_sector_intersects_sector({0, 1}, {0, 2}));
  EXPECT_FALSE(is_sector_intersects_sector({0, 1}, {2, 3}));
  EXPECT_TRUE(is_sector_intersects_sector({0, 1}, {0.5f, 3}));
  // The first sector crosses π and ends at -3, so the two share the stretch from -3.1 to -3.
  EXPECT_TRUE(is_sector_intersects_sector({3, -3}, {-3.1f, -2}));
  EXPECT_TRUE(is_sector_intersects_sector_deg({0, 60}, {30, 90}));
  // Sectors that only touch at an end do not intersect.
  EXPECT_FALSE(is_sector_intersects_sector_deg({0, 60}, {60, 90}));
}

TEST(MathAng, BasisAwareAngles)
{
  const Point3 up = {0, 1, 0}, fwd = {1, 0, 0};
  const Point3 up2 = unit({0, 1, 1}), fwd2 = {1, 0, 0};
  std::mt19937 rng(37);
  // pitch stays below π/2, where yaw would have no meaning. At 1.5 the horizontal part is only
  // cos(1.5) = 0.07, which magnifies yaw errors about 14 times.
  std::uniform_real_distribution<float> yaw(-3.1f, 3.1f), pitch(-1.5f, 1.5f);
  for (int i = 0; i < 200; i++)
  {
    Point2 a = {yaw(rng), pitch(rng)};
    for (auto [u, f] : {std::pair{up, fwd}, {up2, fwd2}})
    {
      Point3 d = basis_aware_angles_to_dir(a, u, f);
      // Checks the pitch by itself, since a round trip alone would also pass if both conversions
      // shared the same mistake.
      EXPECT_NEAR(d.x * u.x + d.y * u.y + d.z * u.z, sinf(a.y), 2e-6) << "pitch towards up";
      Point2 back = basis_aware_dir_to_angles(d, u, f);
      EXPECT_NEAR(back.x, a.x, 1e-4) << a.x << "," << a.y;
      EXPECT_NEAR(back.y, a.y, 1e-4) << a.x << "," << a.y;
    }
  }
  Point2 straightUp = basis_aware_dir_to_angles({0, 1, 0}, up, fwd);
  EXPECT_EQ(straightUp.x, 0.f);
  EXPECT_FLOAT_EQ(straightUp.y, HALF_PI);

  // Limits of 10 degrees around a direction; 200 degrees act as 90.
  const float deg = PI / 180;
  Point3 dir = basis_aware_angles_to_dir({0.5f, 0.2f}, up, fwd);
  // The base is read back from dir, so rounding in that conversion does not count against the 1e-6
  // tolerances below.
  Point2 base = basis_aware_dir_to_angles(dir, up, fwd);
  Point2 r = basis_aware_clamp_angles_by_dir({base.x, base.y + 30 * deg}, {10, 10, 10, 10}, dir, up, fwd);
  EXPECT_NEAR(r.x, base.x, 1e-6);
  EXPECT_NEAR(r.y, base.y + 10 * deg, 1e-6);
  // Yaw, 20 degrees below the base, is held at 10 below, while the pitch change of 5 degrees is
  // within the limits and passes unchanged.
  r = basis_aware_clamp_angles_by_dir({base.x - 20 * deg, base.y - 5 * deg}, {10, -10, 10, 10}, dir, up, fwd);
  EXPECT_NEAR(r.x, base.x - 10 * deg, 1e-6);
  EXPECT_NEAR(r.y, base.y - 5 * deg, 1e-6);
  // The request is about 0.5 + 2.09 = 2.59, still below π, so no wrap-around interferes and the
  // yaw stops 90 degrees from the base.
  r = basis_aware_clamp_angles_by_dir({base.x + 120 * deg, base.y}, {200, 200, 200, 200}, dir, up, fwd);
  EXPECT_NEAR(r.x, base.x + HALF_PI, 1e-6);
}
