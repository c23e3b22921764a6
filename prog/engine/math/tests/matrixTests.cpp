// The 4x4 determinant and inverse against exact rational results of python3's fractions, and the reflection matrix.
#include <math/kor_math3d.h>

#include "mathTestUtil.h"

#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace
{
// Small whole numbers keep the check exact: every entry is an integer that float holds without
// rounding, at most 9 in size, or 18 where kind 3 adds two rows. Any kind other than 1 to 3 leaves
// the digits as drawn, so such a matrix may still turn out singular by chance.
TMatrix4 random_matrix(std::mt19937 &rng, int kind)
{
  std::uniform_int_distribution<int> digit(-9, 9);
  TMatrix4 m;
  for (auto &row : m.m)
    for (float &v : row) v = float(digit(rng));
  // Singular kinds: a zero row, a repeated row, a row that is the sum of two others.
  if (kind == 1)
    for (float &v : m.m[2]) v = 0;
  if (kind == 2)
    for (int k = 0; k < 4; k++) m.m[3][k] = m.m[1][k];
  if (kind == 3)
    for (int k = 0; k < 4; k++) m.m[0][k] = m.m[1][k] + m.m[2][k];
  return m;
}

// Float to double is exact, so the double overload of inverse44 gets the very same integers as the
// float one.
TMatrix4D widen(const TMatrix4 &m)
{
  TMatrix4D d;
  for (int r = 0; r < 4; r++)
    for (int k = 0; k < 4; k++) d.m[r][k] = m.m[r][k];
  return d;
}
} // namespace

// python3 gives each determinant and every inverse element as the correctly rounded double of the exact fraction.
TEST(MathMatrix, DetAndInverseMatchExactFractions)
{
  std::mt19937 rng(11);
  std::vector<TMatrix4> cases;
  std::ostringstream input;
  for (int i = 0; i < 240; i++)
  {
    // Of each eight cases, five are plain and the remainders 5, 6 and 7 become kinds 1, 2 and 3.
    cases.push_back(random_matrix(rng, i % 8 < 5 ? 0 : i % 8 - 4));
    for (auto &row : cases.back().m)
      for (float v : row) input << int(v) << ' ';
    input << '\n';
  }
  // Each input line is one matrix, row by row. The script answers with the determinant and, only
  // when that is not zero, 16 inverse elements. Element (r, c) uses the minor without row c and
  // column r, which is the transposed cofactor. repr prints enough digits to read back the same
  // double.
  std::istringstream out(run_python("import sys\n"
                                    "from fractions import Fraction as F\n"
                                    "def det(m):\n"
                                    "  if len(m) == 1: return m[0][0]\n"
                                    "  return sum((-1)**j * m[0][j] * det([r[:j] + r[j+1:] for r in m[1:]])\n"
                                    "             for j in range(len(m)))\n"
                                    "for line in sys.stdin:\n"
                                    "  v = [F(int(t)) for t in line.split()]\n"
                                    "  m = [v[4*r:4*r+4] for r in range(4)]\n"
                                    "  d = det(m)\n"
                                    "  inv = []\n"
                                    "  if d:\n"
                                    "    for r in range(4):\n"
                                    "      for c in range(4):\n"
                                    "        minor = [row[:r] + row[r+1:] for k, row in enumerate(m) if k != c]\n"
                                    "        inv.append(repr(float((-1)**(r+c) * det(minor) / d)))\n"
                                    "  print(int(d), ' '.join(inv))\n",
                                    input.str()));
  int singular = 0;
  for (const TMatrix4 &m : cases)
  {
    double det;
    // Running out of output ends the test here, so no later case is compared with a stale value.
    ASSERT_TRUE(out >> det);
    EXPECT_EQ(det4x4(m), det);
    EXPECT_EQ(is_invertible(m), det != 0);

    TMatrix4 inv, untouched;
    // The fills 7 and -3 are markers: a refused inverse must leave the float matrix and both
    // determinants as they were.
    for (auto &row : inv.m)
      for (float &v : row) v = 7.f;
    untouched = inv;
    float fdet = -3.f;
    TMatrix4D invD = TMatrix4D::ZERO;
    double ddet = -3.0;
    bool ok = inverse44(m, inv, fdet), okD = inverse44(widen(m), invD, ddet);
    ASSERT_EQ(ok, det != 0);
    ASSERT_EQ(okD, det != 0);
    if (!ok)
    {
      // A singular case has no inverse elements in the output, so nothing more is read before the
      // next determinant.
      singular++;
      EXPECT_EQ(memcmp(&inv, &untouched, sizeof(inv)), 0);
      EXPECT_EQ(fdet, -3.f);
      EXPECT_EQ(ddet, -3.0);
      continue;
    }
    // A 4x4 determinant sums 24 products of at most 18 * 9 * 9 * 9 = 13122, so it stays within
    // 314928. That is below 2^24, and the conversion to float loses nothing.
    EXPECT_EQ(fdet, float(det));
    EXPECT_EQ(ddet, det);
    for (int r = 0; r < 4; r++)
      for (int c = 0; c < 4; c++)
      {
        double exact;
        ASSERT_TRUE(out >> exact);
        // Cofactors and determinant are exact integers, so the 64-bit quotient is the correctly rounded one.
        EXPECT_EQ(invD.m[r][c], exact) << r << "," << c;
        // The reference is rounded a second time here, from double to float, and the float inverse
        // may differ from it by one representable step.
        EXPECT_LE(ulp_distance(inv.m[r][c], float(exact)), 1) << r << "," << c;
      }
  }
  // 240 cases hold 30 groups of eight with three singular kinds each, which gives 90. Plain
  // matrices that happen to be singular can only raise the count.
  EXPECT_GE(singular, 90);
  EXPECT_EQ(det4x4(TMatrix4::IDENT), 1.0);
}

TEST(MathMatrix, SingularInverseReportsAndGivesIdentity)
{
  TMatrix4 m = TMatrix4::IDENT;
  m.m[1][1] = 0;
  // The catcher has to exist before the call below, because it is what records the report instead
  // of the handler installed before it.
  AssertCatcher asserts;
  TMatrix4 inv = inverse44(m);
  EXPECT_EQ(memcmp(&inv, &TMatrix4::IDENT, sizeof(inv)), 0);
  ASSERT_EQ(AssertCatcher::caught.size(), 1u);
  // The text is the failed condition, here a literal 0, then a colon and the message.
  EXPECT_EQ(AssertCatcher::caught[0], "0: Singular matrix, no inverse!");

  // Just above the threshold still inverts.
  TMatrix4 tiny = TMatrix4::IDENT;
  // The determinant of this diagonal matrix is its one changed element, 2e-15.
  tiny.m[0][0] = 2e-15f;
  EXPECT_TRUE(is_invertible(tiny));
  inverse44(tiny);
  // The catcher was not restarted, so a count still at one means the second inversion reported
  // nothing.
  EXPECT_EQ(AssertCatcher::caught.size(), 1u);
}

TEST(MathMatrix, ReflectionAcrossPlane)
{
  // Points are row vectors: the result is p times the matrix, with the translation taken from row
  // 3.
  auto apply = [](const TMatrix4 &m, Point3 p)
  {
    float v[4];
    for (int c = 0; c < 4; c++) v[c] = p.x * m.m[0][c] + p.y * m.m[1][c] + p.z * m.m[2][c] + m.m[3][c];
    return Point4{v[0], v[1], v[2], v[3]};
  };
  // The plane is y - 2 = 0. The point at y = 5 lies 3 above it and lands 3 below, at -1, while x
  // and z stay.
  Point4 r = apply(matrix_reflect(Plane3{{0, 1, 0}, -2}), Point3{1, 5, 1});
  EXPECT_FLOAT_EQ(r.x, 1);
  EXPECT_FLOAT_EQ(r.y, -1);
  EXPECT_FLOAT_EQ(r.z, 1);
  EXPECT_FLOAT_EQ(r.w, 1);

  // A tilted unit plane: a point on it stays, and reflecting twice gives the point back.
  const float k = 1.f / sqrtf(3.f);
  Plane3 tilted = {{k, k, k}, -k * 3}; // x + y + z = 3
  TMatrix4 m = matrix_reflect(tilted);
  Point4 on = apply(m, Point3{1, 1, 1});
  EXPECT_NEAR(on.x, 1, 1e-6);
  EXPECT_NEAR(on.y, 1, 1e-6);
  EXPECT_NEAR(on.z, 1, 1e-6);
  // The origin is sqrt(3) away from the plane, so it moves 2 * sqrt(3) along the normal, which is
  // 2 on each axis.
  Point4 once = apply(m, Point3{0, 0, 0}), twice = apply(m, Point3{once.x, once.y, once.z});
  EXPECT_NEAR(once.x, 2, 1e-6);
  EXPECT_NEAR(twice.x, 0, 1e-5);
  EXPECT_NEAR(twice.y, 0, 1e-5);
  EXPECT_NEAR(twice.z, 0, 1e-5);
}

// NaN compares unequal even to itself, so the bits are compared. The quiet and signaling patterns
// differ in the top mantissa bit, which is set in the quiet one.
TEST(MathMatrix, NamedConstants)
{
  uint32_t q, s;
  memcpy(&q, &realQNaN, 4);
  memcpy(&s, &realSNaN, 4);
  EXPECT_EQ(q, 0xFFFFFFFFu);
  EXPECT_EQ(s, 0xFFBFFFFFu);
  uint64_t dq, ds;
  memcpy(&dq, &doubleQNaN, 8);
  memcpy(&ds, &doubleSNaN, 8);
  EXPECT_EQ(dq, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(ds, 0xFFF7FFFFFFFFFFFFull);
  EXPECT_EQ(BBox3::IDENT.lim[0].y, -0.5f);
  EXPECT_EQ(BBox3::IDENT.lim[1].z, 0.5f);
  EXPECT_EQ(TMatrix::IDENT.m[2][2], 1.f);
  EXPECT_EQ(TMatrix::IDENT.m[3][0], 0.f);
  EXPECT_EQ(IPoint3::ONE.z, 1);
  EXPECT_EQ(TMatrix4D::IDENT.m[3][3], 1.0);
}
