// init_math until the math library joins the tree: only its SSE control word (flush-to-zero and
// denormals-are-zero on, round to nearest, exception masks kept); the noise tables come with that library.
#include <math/kor_mathBase.h>

#include <xmmintrin.h>

void init_math()
{
  const unsigned flushToZero = 0x8000, denormalsAreZero = 0x0040, rounding = 0x6000;
  _mm_setcsr((_mm_getcsr() & ~rounding) | flushToZero | denormalsAreZero);
}
