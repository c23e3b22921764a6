// korvo.random: the generator against the single-precision formula computed in Python, the bounds over a million
// draws (ranges as wide as the whole int range included), the gauss tables against statistics.NormalDist, and the
// noise functions.
// Every test seeds the process-wide state first; ctest runs each test in its own process.
#include "../../../../1stPartyLibs/tarsel/tarsel/sqrat/tests/sqratTestVm.h"
#include "../gaussTable.h"

#include <bindTarselEx/sqRandom.h>
#include <kor_testSupport.h>
#include <sqmodules.h>

#include <cmath>
#include <memory>
#include <sstream>

using namespace bindtarsel;

// Joins 1000 draws into one comma-separated line and compares it with the line Python prints, so a
// difference in any single draw fails the test.
TEST(KorvoRandom, SeededSequenceMatchesSinglePrecisionFormula)
{
  // The seed must equal the s = 7 in the script below. By the formula the first state is
  // 3429651764, its top 23 bits are 6698538, u is about 0.7985, and the first draw from 0 to 99 is
  // therefore 79.
  script_set_rnd_seed(7);
  std::string got;
  // The last number is followed by a newline instead of a comma because Python's print ends its
  // output with one.
  for (int i = 0; i < 1000; i++) got += std::to_string(script_rnd_int(0, 99)) + (i < 999 ? "," : "\n");
  std::string ref = run_python(R"(
import numpy as np
s = 7
out = []
for i in range(1000):
    s = (s * 1103515245 + 12345) & 0xffffffff
    u = np.float32(s >> 9) / np.float32(8388608)
    out.append(str(int(np.float32(u) * np.float32(100))))
print(','.join(out))
)");
  EXPECT_EQ(got, ref);
}

// Failures are counted and asserted once after the loop, so a broken bound gives one message
// rather than up to a million.
TEST(KorvoRandom, BoundsOverAMillionDraws)
{
  script_set_rnd_seed(12345);
  int bad = 0, badWide = 0, badRange = 0;
  bool sawNegativeFull = false, sawHighWide = false;
  for (int i = 0; i < 1000000; i++)
  {
    int r = script_rnd();
    float f = script_frnd(), s = script_srnd();
    // The whole condition is added as 0 or 1, so an iteration counts once however many of the
    // three values are out of range. The float ranges exclude 1, while the integer one includes
    // 65535.
    bad += r < 0 || r > 65535 || f < 0 || f >= 1 || s < -1 || s >= 1;
    // Both bounds are inclusive, so this range holds 2147483648 values, one more than an int can
    // count. An overflow in the width would show up as a negative result.
    int w = script_rnd_int(0, 2147483647);
    badWide += w < 0;
    // About 7% of the range lies above 2000000000, so a million draws that never get there mean
    // the range was cut short.
    sawHighWide |= w > 2000000000;
    // The lower bound is written as a subtraction because 2147483648 does not fit in an int. Any
    // int is a valid result here, so the test can only ask that negative values do occur.
    int full = script_rnd_int(-2147483647 - 1, 2147483647);
    sawNegativeFull |= full < 0;
    int rr = script_rnd_range(-5, 1000000);
    // Unlike script_rnd_int, script_rnd_range excludes its upper bound, so a draw of 1000000
    // counts as bad.
    badRange += rr < -5 || rr >= 1000000;
  }
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(badWide, 0);
  EXPECT_EQ(badRange, 0);
  EXPECT_TRUE(sawHighWide);
  EXPECT_TRUE(sawNegativeFull);
}

TEST(KorvoRandom, GaussTablesFollowTheNormalDistribution)
{
  using korvo_random::_gauss_table;
  // First, middle and last entries are compared exactly, so a table regenerated with slightly
  // different rounding fails here even if it passes the tolerance checks below.
  const struct
  {
    int table, entry;
    float k, b;
  } telling[] = {{0, 0, 0.0015723703f, -1.0f},          {0, 128, 2.28875e-05f, -0.000122f},
                 {0, 255, 0.0016326907f, 0.791015625f}, {1, 0, 0.0036559103f, -1.0f},
                 {1, 255, 0.0036892891f, 0.52777100f},  {2, 0, 0.0057342052f, -1.0f},
                 {2, 255, 0.0057508945f, 0.26388550f}};
  for (const auto &row : telling)
  {
    EXPECT_EQ(_gauss_table[row.table][row.entry].k, row.k) << row.table << " " << row.entry;
    EXPECT_EQ(_gauss_table[row.table][row.entry].b, row.b) << row.table << " " << row.entry;
  }
  const float ends[] = {0.99837f, 0.99631f, 0.99425f};
  std::string table;
  for (int t = 0; t < 3; t++)
  {
    // An entry is a straight piece from b to b + 127 * k. For the last one of table 0 that is
    // 0.791015625 + 127 * 0.0016326907, about 0.99837, which keeps the results below 1.
    EXPECT_NEAR(_gauss_table[t][255].b + 127 * _gauss_table[t][255].k, ends[t], 1e-5);
    for (int i = 0; i < 256; i++)
      table += std::to_string(t) + " " + std::to_string(_gauss_table[t][i].k) + " " +
               std::to_string(_gauss_table[t][i].b) + "\n";
  }
  // Starts within 0.007 of sigma·inv_cdf(i/256) (the fixed last row of table 0 lies 0.0070046 off, so the bound is
  // checked at 0.00701), and each entry ends within 0.006 of where the next begins.
  std::string verdict = run_python(R"(
import sys
from statistics import NormalDist
rows = [l.split() for l in sys.stdin.read().splitlines()]
sigma = (0.3, 0.2, 0.1)
worst_start = worst_gap = 0.0
for t in range(3):
    tab = [(float(k), float(b)) for tt, k, b in rows if int(tt) == t]
    for i in range(1, 256):
        worst_start = max(worst_start, abs(tab[i][1] - sigma[t] * NormalDist().inv_cdf(i / 256)))
    for i in range(255):
        worst_gap = max(worst_gap, abs(tab[i][1] + 127 * tab[i][0] - tab[i + 1][1]))
print('ok' if worst_start <= 0.00701 and worst_gap <= 0.006 else 'bad %g %g' % (worst_start, worst_gap))
)",
                                   table);
  EXPECT_EQ(verdict, "ok\n");
}

TEST(KorvoRandom, GaussRndThroughTheModule)
{
  init_main_thread_id();
  HSQUIRRELVM v = sq_open(1024);
  sqstd_seterrorhandlers(v);
  SqModulesFolderAccess access{{"/nonexistent"}};
  {
    // The inner scope ends before sq_close, so the modules object and the Sqrat handle to the
    // result let go of the VM while it is still open.
    SqModules modules(v, &access);
    register_random(&modules);
    for (const auto &[name, exports] : modules.nativeModules)
      if (name == "korvo.random") Sqrat::RootTable(v).SetValue("R", exports);
    const char *src = "R.set_rnd_seed(99)\n"
                      "local sum = 0.0, sq = 0.0, lo = 0.0, hi = 0.0\n"
                      "for (local i = 0; i < 1000000; i++) {\n"
                      "  let g = R.gauss_rnd(0)\n"
                      "  sum += g; sq += g * g; lo = g < lo ? g : lo; hi = g > hi ? g : hi\n"
                      "}\n"
                      "::res <- [sum / 1000000, sq / 1000000, lo, hi]\n";
    sq_pushroottable(v);
    HSQOBJECT root;
    sq_getstackobj(v, -1, &root);
    ASSERT_TRUE(SQ_SUCCEEDED(sq_compile(v, src, SQInteger(strlen(src)), "g.nut", SQTrue, &root)));
    sq_pushroottable(v);
    ASSERT_TRUE(SQ_SUCCEEDED(sq_call(v, 1, SQFalse, SQTrue)));
    sq_settop(v, 0);
    Sqrat::Object res = Sqrat::RootTable(v).GetSlot("res");
    float out[4];
    ASSERT_TRUE(SQ_SUCCEEDED(sq_ext_get_array_floats(res.GetObject(), 0, 4, out)));
    // The variance is the mean of the squares minus the square of the mean, worked out in double
    // to limit the loss in the subtraction.
    double mean = out[0], sd = std::sqrt(out[1] - double(out[0]) * out[0]);
    EXPECT_NEAR(mean, 0, 0.01);
    EXPECT_NEAR(sd, 0.3, 0.3 * 0.02);
    // The limits come from table 0, whose first piece starts at -1 and whose last one ends near
    // 0.998.
    EXPECT_GE(out[2], -1.f);
    EXPECT_LT(out[3], 1.f);
  }
  sq_close(v);
}

TEST(KorvoRandom, NoiseMatchesTheFormula)
{
  std::string cases, got;
  // Each row is x, y, z and seed. Rows with y and z at 0 must give the same number for all three
  // functions, and the two rows starting -5, 7 differ only in z, so only their 3D values may
  // differ.
  const int xs[][4] = {{0, 0, 0, 0},
                       {1, 0, 0, 0},
                       {0, 0, 0, 1},
                       {-5, 7, 0, 3},
                       {-5, 7, -9, 3},
                       {2147483647, -1, 5, -1},
                       {123456, -654321, 42, 7}};
  for (const auto &x : xs)
  {
    // The seed is written as unsigned because the script does not mask it on input, so -1 goes out
    // as 4294967295. Coordinates stay signed and are masked in Python.
    cases += std::to_string(x[0]) + " " + std::to_string(x[1]) + " " + std::to_string(x[2]) + " " +
             std::to_string(unsigned(x[3])) + "\n";
    got += std::to_string(uint_noise1D(x[0], unsigned(x[3]))) + " " + std::to_string(uint_noise2D(x[0], x[1], x[3])) +
           " " + std::to_string(uint_noise3D(x[0], x[1], x[2], x[3])) + "\n";
  }
  std::string ref = run_python(R"(
import sys
M = 0xffffffff
def noise(pos, seed):
    m = (pos * 0x68E31DA4 + seed) & M
    m ^= m >> 8
    m = (m - 0x4AD685B3) & M
    m ^= (m << 8) & M
    m = (m * 0x1B56C4E9) & M
    m ^= m >> 8
    return m
for line in sys.stdin.read().splitlines():
    x, y, z, seed = (int(v) for v in line.split())
    print(noise(x & M, seed), noise((x + 198491317 * y) & M, seed), noise((x + 198491317 * y + 6542989 * z) & M, seed))
)",
                               cases);
  EXPECT_EQ(got, ref);
  // Literal values pin the hash and the noise without the Python model. For the last one, position
  // 0 and seed 1 start the mixing from m = 1.
  EXPECT_EQ(uint32_hash(0), 2957163356u);
  EXPECT_EQ(uint32_hash(1), 2179289154u);
  EXPECT_EQ(uint_noise1D(0, 1), 3342706860u);
}
