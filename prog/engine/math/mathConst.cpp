// The named constants of the math records, and the math library's start-up.
#include <math/kor_mathBase.h>
#include <math/kor_noise.h>

#include <bit>
#include <xmmintrin.h>

// Defines shared constant values for the vector, matrix and box types and the NaN patterns, and
// holds a start-up routine that sets up noise and the SSE floating-point mode.
const Point2 Point2::ZERO = {0, 0}, Point2::ONE = {1, 1};
const Point3 Point3::ZERO = {0, 0, 0}, Point3::ONE = {1, 1, 1};
const Point4 Point4::ZERO = {0, 0, 0, 0}, Point4::ONE = {1, 1, 1, 1};
const IPoint2 IPoint2::ZERO = {0, 0}, IPoint2::ONE = {1, 1};
const IPoint3 IPoint3::ZERO = {0, 0, 0}, IPoint3::ONE = {1, 1, 1};
const IPoint4 IPoint4::ZERO = {0, 0, 0, 0}, IPoint4::ONE = {1, 1, 1, 1};

const Matrix3 Matrix3::IDENT = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, Matrix3::ZERO = {};
// The fourth triple is the translation, so it stays zero in the identity.
const TMatrix TMatrix::IDENT = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}}}, TMatrix::ZERO = {};
const TMatrix4 TMatrix4::IDENT = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}, TMatrix4::ZERO = {};
const TMatrix4D TMatrix4D::IDENT = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}, TMatrix4D::ZERO = {};
const BBox3 BBox3::IDENT = {{{-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}}};

const float realQNaN = std::bit_cast<float>(0xFFFFFFFFu);
// The top mantissa bit is clear, which makes the NaN signalling; the other bits keep it from being
// an infinity.
const float realSNaN = std::bit_cast<float>(0xFFBFFFFFu);
const double doubleQNaN = std::bit_cast<double>(0xFFFFFFFFFFFFFFFFull);
const double doubleSNaN = std::bit_cast<double>(0xFFF7FFFFFFFFFFFFull);

void init_math()
{
  // Runs before the mode change below, so under the caller's rounding and denormal settings.
  perlin_noise::init_noise(1120272305);
  // Flush-to-zero and denormals-are-zero on, round to nearest; the exception masks stay.
  const unsigned flushToZero = 0x8000, denormalsAreZero = 0x0040, rounding = 0x6000;
  // MXCSR is per thread, so this affects the calling thread only. The usual 0x1F80 becomes 0x9FC0.
  _mm_setcsr((_mm_getcsr() & ~rounding) | flushToZero | denormalsAreZero);
}
