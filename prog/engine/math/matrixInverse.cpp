// The 4x4 determinant and inverse by cofactors in 64-bit floats, and the reflection matrix of a plane.
#include <math/kor_math3d.h>

#include <debug/kor_assert.h>

#include <math.h>
#include <type_traits>

namespace
{
// Determinants at or below this magnitude count as singular: 1e-15 as a 32-bit float.
constexpr double SINGULAR_DET = double(1e-15f);

// The cofactor matrix (c[r][col] for element (r, col)) of a 4x4 matrix of any element type, in 64-bit floats.
template <typename M> void cofactors(const M &src, double c[4][4])
{
  double m[4][4];
  for (int r = 0; r < 4; r++)
    for (int k = 0; k < 4; k++) m[r][k] = double(src.m[r][k]);

  // 2x2 minors of rows 2 and 3 (s) and of rows 0 and 1 (t): xy names the two columns.
  double s01 = m[2][0] * m[3][1] - m[2][1] * m[3][0], s02 = m[2][0] * m[3][2] - m[2][2] * m[3][0];
  double s03 = m[2][0] * m[3][3] - m[2][3] * m[3][0], s12 = m[2][1] * m[3][2] - m[2][2] * m[3][1];
  double s13 = m[2][1] * m[3][3] - m[2][3] * m[3][1], s23 = m[2][2] * m[3][3] - m[2][3] * m[3][2];
  double t01 = m[0][0] * m[1][1] - m[0][1] * m[1][0], t02 = m[0][0] * m[1][2] - m[0][2] * m[1][0];
  double t03 = m[0][0] * m[1][3] - m[0][3] * m[1][0], t12 = m[0][1] * m[1][2] - m[0][2] * m[1][1];
  double t13 = m[0][1] * m[1][3] - m[0][3] * m[1][1], t23 = m[0][2] * m[1][3] - m[0][3] * m[1][2];

  c[0][0] = m[1][1] * s23 - m[1][2] * s13 + m[1][3] * s12;
  c[0][1] = -(m[1][0] * s23 - m[1][2] * s03 + m[1][3] * s02);
  c[0][2] = m[1][0] * s13 - m[1][1] * s03 + m[1][3] * s01;
  c[0][3] = -(m[1][0] * s12 - m[1][1] * s02 + m[1][2] * s01);
  c[1][0] = -(m[0][1] * s23 - m[0][2] * s13 + m[0][3] * s12);
  c[1][1] = m[0][0] * s23 - m[0][2] * s03 + m[0][3] * s02;
  c[1][2] = -(m[0][0] * s13 - m[0][1] * s03 + m[0][3] * s01);
  c[1][3] = m[0][0] * s12 - m[0][1] * s02 + m[0][2] * s01;
  c[2][0] = m[3][1] * t23 - m[3][2] * t13 + m[3][3] * t12;
  c[2][1] = -(m[3][0] * t23 - m[3][2] * t03 + m[3][3] * t02);
  c[2][2] = m[3][0] * t13 - m[3][1] * t03 + m[3][3] * t01;
  c[2][3] = -(m[3][0] * t12 - m[3][1] * t02 + m[3][2] * t01);
  c[3][0] = -(m[2][1] * t23 - m[2][2] * t13 + m[2][3] * t12);
  c[3][1] = m[2][0] * t23 - m[2][2] * t03 + m[2][3] * t02;
  c[3][2] = -(m[2][0] * t13 - m[2][1] * t03 + m[2][3] * t01);
  c[3][3] = m[2][0] * t12 - m[2][1] * t02 + m[2][2] * t01;
}

template <typename M> double determinant(const M &m)
{
  // The first row's cofactors only need the minors of the last two rows.
  double m10 = m.m[1][0], m11 = m.m[1][1], m12 = m.m[1][2], m13 = m.m[1][3];
  double s01 = double(m.m[2][0]) * m.m[3][1] - double(m.m[2][1]) * m.m[3][0];
  double s02 = double(m.m[2][0]) * m.m[3][2] - double(m.m[2][2]) * m.m[3][0];
  double s03 = double(m.m[2][0]) * m.m[3][3] - double(m.m[2][3]) * m.m[3][0];
  double s12 = double(m.m[2][1]) * m.m[3][2] - double(m.m[2][2]) * m.m[3][1];
  double s13 = double(m.m[2][1]) * m.m[3][3] - double(m.m[2][3]) * m.m[3][1];
  double s23 = double(m.m[2][2]) * m.m[3][3] - double(m.m[2][3]) * m.m[3][2];
  return m.m[0][0] * (m11 * s23 - m12 * s13 + m13 * s12) - m.m[0][1] * (m10 * s23 - m12 * s03 + m13 * s02) +
         m.m[0][2] * (m10 * s13 - m11 * s03 + m13 * s01) - m.m[0][3] * (m10 * s12 - m11 * s02 + m12 * s01);
}

template <typename M, typename D> bool invert(const M &m, M &out, D &det)
{
  double d = determinant(m);
  if (fabs(d) < SINGULAR_DET) return false;
  using Element = std::remove_reference_t<decltype(out.m[0][0])>;
  double c[4][4];
  cofactors(m, c);
  for (int r = 0; r < 4; r++)
    for (int k = 0; k < 4; k++) out.m[r][k] = Element(c[k][r] / d);
  det = D(d);
  return true;
}
} // namespace

double det4x4(const TMatrix4 &m)
{
  return determinant(m);
}

bool is_invertible(const TMatrix4 &m)
{
  return fabs(determinant(m)) > SINGULAR_DET;
}

bool inverse44(const TMatrix4 &m, TMatrix4 &out, float &det)
{
  return invert(m, out, det);
}

bool inverse44(const TMatrix4D &m, TMatrix4D &out, double &det)
{
  return invert(m, out, det);
}

TMatrix4 inverse44(const TMatrix4 &m)
{
  TMatrix4 out;
  float det;
  if (invert(m, out, det)) return out;
  KOR_ASSERTF(0, "Singular matrix, no inverse!");
  return TMatrix4::IDENT;
}

TMatrix4 matrix_reflect(const Plane3 &plane)
{
  float a = plane.n.x, b = plane.n.y, c = plane.n.z, d = plane.d;
  return {{{1 - 2 * a * a, -2 * a * b, -2 * a * c, 0},
           {-2 * a * b, 1 - 2 * b * b, -2 * b * c, 0},
           {-2 * a * c, -2 * b * c, 1 - 2 * c * c, 0},
           {-2 * a * d, -2 * b * d, -2 * c * d, 1}}};
}
