// korvo.math: the engine math functions against their edge rows and a numpy reference, the spline builder against a
// numpy Hermite evaluation and arc length, and the value classes hosted in real VMs (records shared across VMs,
// lifetimes, copies, products and the matrix-to-quaternion search against a Python reference).
#include "../../../../1stPartyLibs/tarsel/tarsel/sqrat/tests/sqratTestVm.h"

#include <bindTarselEx/catmullRomSpline.h>
#include <bindTarselEx/korvoMathFuncs.h>
#include <bindTarselEx/sqratKorvoMath.h>
#include <kor_testSupport.h>
#include <sqmodules.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace korvo_math;

namespace
{
// reference() reads this script and passes its text, together with the case lines, to run_python,
// so KORVO_MATH_TEST_DIR has to be a string literal supplied by the build.
const std::string REF = std::string(KORVO_MATH_TEST_DIR) + "/korvoMathRef.py";

// The expected numbers of each case line, from the Python reference.
std::vector<std::vector<double>> reference(const std::string &cases)
{
  std::vector<std::vector<double>> rows;
  std::istringstream lines(run_python(read_file(REF), cases));
  for (std::string line; std::getline(lines, line);)
  {
    std::istringstream nums(line);
    std::vector<double> row;
    // Reading stops at the first token that does not parse as a double. Stray text in the output
    // therefore gives a short or empty row, which the size check in expect_near_all reports.
    for (double d; nums >> d;) row.push_back(d);
    rows.push_back(row);
  }
  return rows;
}
std::vector<float> flat(const TMatrix &m)
{
  // The order is column by column: c0 in entries 0 to 2, c1 in 3 to 5, c2 in 6 to 8 and the
  // translation c3 in 9 to 11. The reference rows and the literal vectors below rely on it.
  std::vector<float> v;
  for (int c = 0; c < 4; c++)
    for (int r = 0; r < 3; r++) v.push_back(m.m[c][r]);
  return v;
}
std::string line(const char *kind, const std::vector<float> &v)
{
  std::string s = kind;
  char buf[32];
  for (float f : v)
  {
    // Nine significant digits bring a float back unchanged, so Python computes from the same
    // inputs as the engine function.
    snprintf(buf, sizeof buf, " %.9g", f);
    s += buf;
  }
  return s + "\n";
}
// Within tol relative to the larger of 1 and the expected magnitude.
void expect_near_all(const std::vector<float> &got, const std::vector<double> &want, double tol,
                     const std::string &what)
{
  // An ASSERT returns only from this helper, so a bad case reports its first wrong component and
  // the caller's loop goes on with the next case.
  ASSERT_EQ(got.size(), want.size()) << what;
  // With tol 1e-5, an expected 200 may be off by 0.002, while an expected 0.01 may be off by 1e-5,
  // as the scale never drops below 1.
  for (size_t i = 0; i < got.size(); i++)
    ASSERT_NEAR(got[i], want[i], tol * std::max(1.0, std::fabs(want[i]))) << what << " component " << i;
}

struct Rng
{
  // The fixed seed makes a failing index reproducible from run to run with the same standard
  // library.
  std::mt19937 gen{20261217};
  float uniform(float a, float b) { return std::uniform_real_distribution<float>(a, b)(gen); }
  Quat unitQuat()
  {
    // Braces evaluate their elements left to right, so the four draws always land in x, y, z, w in
    // that order; function call arguments would not promise this.
    Quat q{uniform(-1, 1), uniform(-1, 1), uniform(-1, 1), uniform(-1, 1)};
    float n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    return {q.x / n, q.y / n, q.z / n, q.w / n};
  }
  // Random entries around 2·I: well conditioned.
  TMatrix wellConditioned()
  {
    TMatrix m;
    // The diagonal of the 3x3 part ends up between 1.5 and 3.5 and the other entries, translation
    // included, between -1 and 1. Column 3 never meets c == r, as r stops at 2.
    for (int c = 0; c < 4; c++)
      for (int r = 0; r < 3; r++) m.m[c][r] = uniform(-1, 1) + (c == r ? 2.5f : 0.f);
    return m;
  }
};
} // namespace

TEST(KorvoMathFunctions, EdgeRows)
{
  Point2 z2{0, 0};
  normalize(z2);
  EXPECT_EQ(z2.x, 0);
  EXPECT_EQ(z2.y, 0);
  // The square is below the smallest normal float, about 1.18e-38, and the vector is expected to
  // count as zero length instead of becoming a unit vector along x.
  Point3 tiny{1e-20f, 0, 0}; // squared length 1e-40
  normalize(tiny);
  EXPECT_EQ(tiny.x, 0);
  Point2 p{3, 4};
  normalize(p);
  EXPECT_NEAR(p.x, 0.6f, 1e-6);
  EXPECT_NEAR(p.y, 0.8f, 1e-6);
  // The 0, 3, 4 vector has length 5, and the double comparison for 4 / 5 would fail if the length
  // or the division went through float.
  DPoint3 d{0, 3, 4};
  normalize(d);
  EXPECT_DOUBLE_EQ(d.z, 0.8);

  Quat zero{0, 0, 0, 0};
  Quat nz = normalized(zero);
  EXPECT_EQ(nz.w, 0);
  // normalized() works on a copy: the result has w = 1 while the argument keeps its 2.
  Quat q2{0, 0, 0, 2};
  EXPECT_EQ(normalized(q2).w, 1);
  EXPECT_EQ(q2.w, 2);
  float nan = std::nanf("");
  // A NaN length fails every ordered comparison, so the length test must be written in a way that
  // sends NaN to the zero result.
  EXPECT_EQ(normalized(Quat{nan, 0, 0, 1}).w, 0);

  // A zero axis has no direction; the result must be the exact identity, whatever the angle.
  TMatrix id = makeTM(Point3{0, 0, 0}, 1.f);
  EXPECT_EQ(flat(id), flat(identity_tm()));
  // The axis has length 2, so it must be normalized before use. A quarter turn about z takes +X to
  // +Y, hence column 0 is (0, 1, 0).
  TMatrix rz = makeTM(Point3{0, 0, 2}, 1.5707964f);
  EXPECT_NEAR(rz.m[0][0], 0, 1e-6);
  EXPECT_NEAR(rz.m[0][1], 1, 1e-6);

  // Non-unit quaternions tell the two conversions apart. For x = 2, makeTM gives 2 * (x * x + w *
  // w) - 1 = 7 first, while sq_quat_to_matrix gives 1 - 2 * (y * y + z * z) = 1 first and 1 - 2 *
  // 4 = -7 next. The zero quaternion must still yield ones from makeTM, where the plain form would
  // give -1.
  const struct
  {
    Quat q;
    float tmDiag[3], matDiag[3];
  } quatRows[] = {{{0, 0, 0, 1}, {1, 1, 1}, {1, 1, 1}},
                  {{0, 0, 0, 0}, {1, 1, 1}, {1, 1, 1}},
                  {{2, 0, 0, 0}, {7, -1, -1}, {1, -7, -7}}};
  for (const auto &row : quatRows)
    for (int i = 0; i < 3; i++)
    {
      EXPECT_EQ(makeTM(row.q).m[i][i], row.tmDiag[i]);
      EXPECT_EQ(sq_quat_to_matrix(row.q).m[i][i], row.matDiag[i]);
    }

  // Opposite directions have a zero cross product, so the axis of the half turn is a free choice,
  // and these rows pin it. The signbit check is there because == cannot tell -0 from 0.
  Quat half = quat_rotation_arc({1, 0, 0}, {-1, 0, 0});
  EXPECT_TRUE(std::signbit(half.x));
  EXPECT_EQ(half.y, 1);
  EXPECT_EQ(half.w, 0);
  Quat halfZ = quat_rotation_arc({0, 0, 1}, {0, 0, -1});
  EXPECT_EQ(halfZ.y, -1);
  Quat xy = quat_rotation_arc({1, 0, 0}, {0, 1, 0});
  EXPECT_NEAR(xy.z, 0.70710677f, 1e-6);
  EXPECT_NEAR(xy.w, 0.70710677f, 1e-6);
  // A zero second vector gives a dot product of 0, the same as perpendicular vectors, so w is that
  // of a quarter turn: sqrt((1 + 0) / 2).
  EXPECT_EQ(quat_rotation_arc({1, 2, 3}, {0, 0, 0}).w, 0.70710677f);

  Quat u{0, 0.6f, 0, 0.8f};
  // Equal ends have an angle of 0 between them, where the plain slerp formula divides by sin 0.
  // The result must equal the input exactly, also for t outside 0 to 1.
  for (float t : {-1.f, 0.f, 0.3f, 1.f, 5.f})
  {
    Quat r = qinterp(u, u, t);
    EXPECT_EQ(r.y, u.y);
    EXPECT_EQ(r.w, u.w);
  }

  // The input range may run downwards: (5 - 10) / (0 - 10) = 0.5 gives 150. With an empty range, a
  // value above the bound takes the last argument and one on the bound the fourth. A span of 2e-20
  // also counts as empty; the plain ratio would give 15.
  EXPECT_EQ(cvt(5, 10, 0, 100, 200), 150);
  EXPECT_EQ(cvt(2, 1, 1, 10, 20), 20);
  EXPECT_EQ(cvt(1, 1, 1, 10, 20), 10);
  EXPECT_EQ(cvt(1e-20f, 0, 2e-20f, 10, 20), 10);

  // The float nearest to pi must come back unchanged. The others move by one full turn: 4.712389 -
  // 6.2831853 is about -1.5707963, and -4 + 6.2831853 about 2.2831853.
  EXPECT_EQ(norm_s_ang(3.1415927f), 3.1415927f);
  EXPECT_NEAR(norm_s_ang(4.712389f), -1.5707965f, 1e-6);
  EXPECT_NEAR(norm_s_ang(-4), 2.2831855f, 1e-6);
  EXPECT_NEAR(norm_s_ang(7), 0.7168145f, 1e-6);

  // The zero column makes the determinant 0. inverse() is expected to report this through
  // infinities or NaNs in all twelve entries, not through a fallback matrix.
  TMatrix sing = identity_tm();
  set_column(sing, 1, {0, 0, 0});
  for (float f : flat(inverse(sing))) EXPECT_FALSE(std::isfinite(f));

  // c0 and c1 are parallel, so their cross product is zero and no basis can be built. The 3x3 part
  // is cleared and the translation is kept.
  TMatrix par = identity_tm();
  set_column(par, 1, {2, 0, 0});
  set_column(par, 3, {5, 6, 7});
  orthonormalize(par);
  EXPECT_EQ(flat(par), (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 6, 7}));
  // A failing second step zeroes c1 and c0 and keeps the c2 of the first (the choice of the function's own rules).
  TMatrix second{};
  // c0 x c1 has length 1e-20 * 1e20 = 1 and gives a usable c2 of (0, 0, 1), while c0 alone has a
  // squared length of 1e-40, too small to normalize.
  set_column(second, 0, {1e-20f, 0, 0});
  set_column(second, 1, {0, 1e20f, 0});
  orthonormalize(second);
  EXPECT_EQ(flat(second), (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
}

TEST(KorvoMathFunctions, AgreeWithNumpy)
{
  Rng rng;
  const int n = 10000;
  std::vector<TMatrix> mats;
  std::vector<Point3> axes;
  std::vector<float> angles, ts, wraps;
  std::vector<Quat> qa, qb;
  // The four loops append blocks of n lines to one string, so Python starts once. Case i of block
  // k is row k * n + i of the result, which ties the order of the loops to the indices used below.
  std::string cases;
  for (int i = 0; i < n; i++)
  {
    mats.push_back(rng.wellConditioned());
    cases += line("inv", flat(mats.back()));
  }
  for (int i = 0; i < n; i++)
  {
    axes.push_back({rng.uniform(-2, 2), rng.uniform(-2, 2), rng.uniform(-2, 2)});
    // A squared length below 0.01 means x lies between -0.1 and 0.1, so adding 1 leaves an axis at
    // least 0.9 long.
    if (lengthSq(axes.back()) < 0.01f) axes.back().x += 1;
    angles.push_back(rng.uniform(-6, 6));
    cases += line("axis", {axes.back().x, axes.back().y, axes.back().z, angles.back()});
  }
  for (int i = 0; i < n; i++)
  {
    qa.push_back(rng.unitQuat());
    qb.push_back(rng.unitQuat());
    ts.push_back(rng.uniform(0, 1));
    const Quat &a = qa.back(), &b = qb.back();
    cases += line("slerp", {a.x, a.y, a.z, a.w, b.x, b.y, b.z, b.w, ts.back()});
  }
  for (int i = 0; i < n; i++)
  {
    wraps.push_back(rng.uniform(-100, 100));
    cases += line("nsa", {wraps.back()});
  }
  std::vector<std::vector<double>> ref = reference(cases);
  ASSERT_EQ(ref.size(), size_t(4 * n));
  for (int i = 0; i < n; i++)
  {
    expect_near_all(flat(inverse(mats[i])), ref[i], 1e-5, "inverse " + std::to_string(i));
    std::vector<float> r = flat(makeTM(axes[i], angles[i]));
    // The reference row holds only the nine rotation entries, so the translation is cut off before
    // the sizes are compared.
    r.resize(9);
    expect_near_all(r, ref[n + i], 1e-5, "makeTM " + std::to_string(i));
    float d = std::fabs(qa[i].x * qb[i].x + qa[i].y * qb[i].y + qa[i].z * qb[i].z + qa[i].w * qb[i].w);
    if (d < 0.999f) // near-parallel pairs take the linear branch
    {
      Quat s = qinterp(qa[i], qb[i], ts[i]);
      expect_near_all({s.x, s.y, s.z, s.w}, ref[2 * n + i], 1e-5, "qinterp " + std::to_string(i));
    }
    expect_near_all({norm_s_ang(wraps[i])}, ref[3 * n + i], 1e-5, "norm_s_ang " + std::to_string(i));
  }
}

TEST(KorvoMathFunctions, EulerAndDirectionRoundTrips)
{
  Rng rng;
  std::string cases;
  std::vector<Point3> eulers, dirs;
  for (int i = 0; i < 1000; i++)
  {
    // The middle angle stays short of pi / 2, where the other two are no longer unique. Those stay
    // within pi, so the round trip returns the same numbers and not ones a full turn away.
    eulers.push_back({rng.uniform(-3, 3), rng.uniform(-1.4f, 1.4f), rng.uniform(-3, 3)});
    cases += line("euler", {eulers.back().x, eulers.back().y, eulers.back().z});
  }
  for (int i = 0; i < 1000; i++)
  {
    dirs.push_back({rng.uniform(-5, 5), rng.uniform(-5, 5), rng.uniform(-5, 5)});
    cases += line("dir", {dirs.back().x, dirs.back().y, dirs.back().z});
  }
  std::vector<std::vector<double>> ref = reference(cases);
  ASSERT_EQ(ref.size(), 2000u);
  for (int i = 0; i < 1000; i++)
  {
    Quat q = sq_euler_to_quat(eulers[i]);
    expect_near_all({q.x, q.y, q.z, q.w}, ref[i], 1e-4, "euler_to_quat " + std::to_string(i));
    Point3 back = sq_quat_to_euler(q);
    expect_near_all({back.x, back.y, back.z}, {eulers[i].x, eulers[i].y, eulers[i].z}, 1e-4,
                    "quat_to_euler " + std::to_string(i));
    Point3 fromTm = sq_matrix_to_euler(makeTM(q));
    expect_near_all({fromTm.x, fromTm.y, fromTm.z}, {eulers[i].x, eulers[i].y, eulers[i].z}, 1e-4,
                    "matrix_to_euler " + std::to_string(i));
    Quat dq = sq_dir_to_quat(dirs[i]);
    Point3 x{1, 0, 0};
    // dq applied to +X (the same form as Quat * Point3)
    Point3 r{(2 * (dq.x * dq.x + dq.w * dq.w) - 1) * x.x, 2 * (dq.x * dq.y + dq.w * dq.z) * x.x,
             2 * (dq.x * dq.z - dq.w * dq.y) * x.x};
    expect_near_all({r.x, r.y, r.z}, ref[1000 + i], 1e-4, "dir_to_quat " + std::to_string(i));
  }
}

namespace
{
// Fills a builder through `build` and returns the Python reference case describing it.
std::string spline_case(CatmullRomSplineBuilder2D &b, const std::vector<Point2> &pts, bool closed, float tension)
{
  b.build(pts.data(), uint32_t(pts.size()), closed, tension);
  std::vector<float> v{float(pts.size()), closed ? 1.f : 0.f};
  for (const Point2 &p : pts) v.insert(v.end(), {p.x, p.y});
  v.push_back(tension);
  return line("spline", v);
}
} // namespace

TEST(KorvoMathSpline, EdgeRows)
{
  CatmullRomSplineBuilder2D fresh;
  EXPECT_EQ(fresh.getTotalSplineLength(), 0);
  EXPECT_EQ(fresh.getRawPoint(0.5f).x, 0);
  EXPECT_EQ(fresh.getMonotonicPoint(0.5f).y, 0);

  const struct
  {
    std::vector<Point2> pts;
    bool closed;
    float tension;
    // The length table has 16 chords per segment plus the leading 0: two open points give 17
    // entries, three open points 33 and four closed points, with four segments, 65.
    uint32_t lengthEntries;
    float total;
    // At t = 0.25 on the first row the weights give 0.15625 + 0.5 * (0.140625 - 0.046875) =
    // 0.203125. Open curves clamp t, closed ones wrap it, so 1.25 reads as 0.25. Tension 1 removes
    // the tangents and leaves straight segments.
    std::vector<std::pair<float, Point2>> raw, monotonic;
  } rows[] = {
      {{{0, 0}, {1, 0}},
       false,
       0,
       17,
       1,
       {{0.25f, {0.203125f, 0}}, {0.5f, {0.5f, 0}}, {1, {1, 0}}, {-1, {0, 0}}, {2, {1, 0}}},
       {{0.25f, {0.24945f, 0}}, {0, {0, 0}}}},
      {{{0, 0}, {1, 0}, {1, 1}, {0, 1}},
       true,
       0,
       65,
       -1,
       {{0, {0, 0}},
        {0.25f, {1, 0}},
        {0.5f, {1, 1}},
        {0.75f, {0, 1}},
        {1, {0, 0}},
        {0.125f, {0.5f, -0.125f}},
        {1.25f, {1, 0}},
        {-0.25f, {0, 1}}},
       {}},
      {{{0, 0}, {2, 0}, {2, 2}}, false, 1, 33, 4, {{0.25f, {1, 0}}, {0.75f, {2, 1}}}, {}},
  };
  for (const auto &row : rows)
  {
    CatmullRomSplineBuilder2D b;
    spline_case(b, row.pts, row.closed, row.tension);
    EXPECT_EQ(b.lengthCount(), row.lengthEntries);
    EXPECT_EQ(b.lengthAt(0), 0);
    // A negative total marks a row whose length is not checked.
    if (row.total >= 0)
    {
      EXPECT_NEAR(b.getTotalSplineLength(), row.total, 1e-5);
    }
    for (const auto &[t, p] : row.raw)
    {
      EXPECT_NEAR(b.getRawPoint(t).x, p.x, 1e-5) << "raw " << t;
      EXPECT_NEAR(b.getRawPoint(t).y, p.y, 1e-5) << "raw " << t;
    }
    for (const auto &[t, p] : row.monotonic)
    {
      EXPECT_NEAR(b.getMonotonicPoint(t).x, p.x, 1e-5) << "monotonic " << t;
      EXPECT_NEAR(b.getMonotonicPoint(t).y, p.y, 1e-5) << "monotonic " << t;
    }
  }

  // A repeated point gives finite results; a clone evaluates as the source did before it was rebuilt.
  CatmullRomSplineBuilder2D rep;
  spline_case(rep, {{1, 1}, {1, 1}, {3, 0}}, false, 0);
  for (float t = 0; t <= 1; t += 0.01f)
  {
    EXPECT_TRUE(std::isfinite(rep.getMonotonicPoint(t).x));
    EXPECT_TRUE(std::isfinite(rep.getRawPoint(t).y));
  }
  CatmullRomSplineBuilder2D copy(rep);
  // The value must be read before rep is rebuilt. Exact equality afterwards shows that the copy
  // owns its tables and does not share them with rep.
  Point2 before = rep.getMonotonicPoint(0.3f);
  spline_case(rep, {{9, 9}, {-9, 4}}, true, 0.5f);
  EXPECT_EQ(copy.getMonotonicPoint(0.3f).x, before.x);
  EXPECT_EQ(copy.getMonotonicPoint(0.3f).y, before.y);
  EXPECT_EQ(copy.pointCount(), 5u);
  CatmullRomSplineBuilder2D emptyCopy(fresh);
  EXPECT_EQ(emptyCopy.pointCount(), 0u);
}

TEST(KorvoMathSpline, AgreesWithNumpyHermiteAndArcLength)
{
  Rng rng;
  const struct
  {
    int count;
    bool closed;
    float tension;
  } shapes[] = {{2, false, 0}, {5, false, 0}, {6, true, 0}, {4, true, 0.5f}, {7, false, -0.5f}};
  for (const auto &shape : shapes)
  {
    std::vector<Point2> pts;
    for (int i = 0; i < shape.count; i++) pts.push_back({rng.uniform(-10, 10), rng.uniform(-10, 10)});
    CatmullRomSplineBuilder2D b;
    // The spline line comes first and describes the curve for the raw lines after it, so its own
    // output is row 0 and the sample i is row 1 + i.
    std::string cases = spline_case(b, pts, shape.closed, shape.tension);
    std::vector<float> ts;
    for (int i = 0; i < 1000; i++)
    {
      // The ranges reach past 0 and 1 on purpose, to cover wrapping on closed curves and clamping
      // on open ones.
      ts.push_back(rng.uniform(shape.closed ? -2.f : -0.2f, shape.closed ? 2.f : 1.2f));
      cases += line("raw", {ts.back()});
    }
    std::vector<std::vector<double>> ref = reference(cases);
    ASSERT_EQ(ref.size(), 1001u);
    for (int i = 0; i < 1000; i++)
    {
      Point2 p = b.getRawPoint(ts[i]);
      expect_near_all({p.x, p.y}, ref[1 + i], 2e-4, "raw " + std::to_string(ts[i]));
    }
    // Arc length by fine integration of the curve: the monotonic point at s lies at length s·total within the
    // error of the 16-chord table.
    const int fine = 20000;
    std::vector<double> arc(fine + 1, 0.0);
    Point2 prev = b.getRawPointImpl(0);
    for (int i = 1; i <= fine; i++)
    {
      Point2 q = b.getRawPointImpl(float(i) / fine);
      arc[i] = arc[i - 1] + std::hypot(double(q.x) - prev.x, double(q.y) - prev.y);
      prev = q;
    }
    EXPECT_NEAR(b.getTotalSplineLength(), arc[fine], 0.01 * arc[fine]);
    for (int k = 0; k <= 20; k++)
    {
      float s = k / 20.f;
      Point2 m = b.getMonotonicPoint(s);
      // lower_bound finds the first fine sample whose arc length reaches s times the total; its
      // parameter gives the expected point. The clamp keeps the index in range should rounding
      // push the target past the last entry.
      int at = int(std::lower_bound(arc.begin(), arc.end(), s * arc[fine]) - arc.begin());
      Point2 want = b.getRawPointImpl(float(at < fine ? at : fine) / fine);
      EXPECT_NEAR(std::hypot(double(m.x) - want.x, double(m.y) - want.y), 0, 0.005 * arc[fine]) << "monotonic " << s;
    }
  }
}
