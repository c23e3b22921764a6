// Operators and conversions: a differential of a million operand pairs against a python3 and numpy oracle, the
// exact error texts, metamethods, string forms, string comparison and truth.
#include "vmTestSupport.h"

#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

namespace
{
// The fallback text makes an expectation fail readably when the last error isn't a string, instead
// of reading another payload as text.
std::string lasterror(HSQUIRRELVM v)
{
  return sq_type(v->_lasterror) == OT_STRING ? _stringval(v->_lasterror) : "<not a string>";
}

// Builds an operand from its kind (0 null, 1 integer, 2 float) and payload bits. Floats are given
// as bits, so NaN patterns reach the VM unchanged; the mask keeps the upper half zero, as the
// holder layout requires. Kind 2 with 0x3FC00000 is 1.5.
SQObjectPtr value(uint8_t kind, uint64_t payload)
{
  SQObject o;
  o._type = kind == 0 ? OT_NULL : kind == 1 ? OT_INTEGER : OT_FLOAT;
  o._flags = 0;
  o._unVal.raw = kind == 0 ? 0 : kind == 1 ? payload : (payload & 0xFFFFFFFFu);
  return SQObjectPtr(o);
}

// The sequence depends on the starting s alone, so a failing pair number can be reproduced by
// running the same part again.
struct Rng
{
  uint64_t s;
  uint64_t next()
  {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // n must not be zero. The result lies in 0 to n - 1.
  uint64_t below(uint64_t n) { return next() % n; }
};

// Draws from four sources with equal chance: any 64 bits, small values from -1000 to 1000, known
// edge cases, and values of random bit length. Uniform bits alone would hardly ever give small
// operands, zero divisors or equal pairs.
uint64_t random_int(Rng &r)
{
  // These sit on the edges of the operators: INT64_MIN with -1 overflows division, 63, 64 and 65
  // surround the wrap of shift counts, (1 << 24) + 1 is the first positive integer a float can't
  // hold, and (1ll << 53) + 1 the first a double can't.
  static const int64_t special[] = {0,         1,  -1, INT64_MIN, INT64_MAX, 1 << 24, (1 << 24) + 1,
                                    63,        64, 65, -64,       2,         -2,      (1ll << 53) + 1,
                                    1ll << 62, -7, 7};
  switch (r.below(4))
  {
  case 0:
    return r.next();
  case 1:
    return uint64_t(int64_t(r.below(2001)) - 1000);
  case 2:
    return uint64_t(special[r.below(sizeof(special) / sizeof(special[0]))]);
  default:
  {
    // Shifting by 0 to 63 spreads the values over all magnitudes. The negation is done unsigned
    // because it wraps, where a signed one could overflow.
    uint64_t v = r.next() >> r.below(64);
    return r.below(2) ? uint64_t(0) - v : v;
  }
  }
}

uint32_t float_bits(float f)
{
  uint32_t b;
  memcpy(&b, &f, 4);
  return b;
}

// Returns float bits in the low 32 bits with the upper half zero. The four sources are any bit
// pattern, which includes NaNs and denormals, hundredths from -1000 to 1000, edge cases, and
// 24-bit integers scaled by 2^-40 to 2^39.
uint64_t random_float(Rng &r)
{
  static const float special[] = {0.0f,        -0.0f, 1.0f, -1.0f,    0.5f,      1.5f, -5.5f, 2.0f,
                                  16777216.0f, 1e20f, 0.1f, INFINITY, -INFINITY, NAN,  3.0f,  -2.0f};
  switch (r.below(4))
  {
  case 0:
    return r.next() & 0xFFFFFFFFu;
  case 1:
    return float_bits(float(int64_t(r.below(200001)) - 100000) / 100.0f);
  case 2:
    return float_bits(special[r.below(sizeof(special) / sizeof(special[0]))]);
  default:
    return float_bits(ldexpf(float(int64_t(r.below(1 << 24))) - float(1 << 23), int(r.below(80)) - 40));
  }
}

// Turns the last error into the number the oracle expects: the position in texts plus 11, so
// "integer modulo by zero" is 13. Type errors are 16. Any other text becomes 99, which the oracle
// does not expect, so it shows up as a mismatch. The order of texts must stay in step with icode
// and fcode in the script.
int error_code(HSQUIRRELVM v)
{
  static const char *const texts[] = {"integer division by zero", "integer overflow", "integer modulo by zero",
                                      "float division by zero", "float modulo by zero"};
  std::string e = lasterror(v);
  for (int i = 0; i < 5; i++)
    if (e == texts[i]) return 11 + i;
  return e.rfind("arith op ", 0) == 0 ? 16 : 99;
}

// The numpy oracle: reads the operands and the VM's results and prints the mismatches, then "ok N".
const char *const ORACLE = R"PY(
import struct, sys, numpy as np
d = open(sys.argv[1], 'rb').read()
N = int.from_bytes(d[:8], 'little'); S = int.from_bytes(d[8:16], 'little'); off = 16
def col(dt, k=1):
    global off
    a = np.frombuffer(d, dtype=dt, count=N * k, offset=off)
    off += a.nbytes
    return a.reshape(k, N) if k > 1 else a
t1, t2 = col(np.uint8), col(np.uint8)
a1, a2 = col(np.uint64), col(np.uint64)
av, ac = col(np.uint64, 5), col(np.uint8, 5)
bv, bc = col(np.uint64, 6), col(np.uint8, 6)
cmp3, cmpbits, eq, konst = col(np.int8), col(np.uint8), col(np.uint8), col(np.int8)
neg, negc, isf = col(np.uint64), col(np.uint8), col(np.uint8)
lines = d[off:].decode().split('\n')

def i2f(v):
    # Round to nearest even at 24 bits, straight from the integer.
    v = int(v)
    a = abs(v); n = a.bit_length()
    if n > 24:
        sh = n - 24; q, r = divmod(a, 1 << sh); h = 1 << (sh - 1)
        if r > h or (r == h and q & 1): q += 1
        a = q << sh
    return float(-a if v < 0 else a)
def tofloat(t, a, other):
    # Integers only where they meet a float; elsewhere the float view of an integer is not used.
    f = (a & np.uint64(0xFFFFFFFF)).astype(np.uint32).view(np.float32).copy()
    f[t == 0] = 0.0
    idx = np.nonzero((t == 1) & (other == 2))[0]
    iv = a[idx].view(np.int64)
    small = np.abs(iv.astype(np.float64)) <= 2.0 ** 24
    f[idx[small]] = iv[small].astype(np.float32)
    big = idx[~small]
    f[big] = np.array([i2f(val) for val in iv[~small].tolist()], np.float32)
    return f
i1, i2 = a1.view(np.int64), a2.view(np.int64)
f1, f2 = tofloat(t1, a1, t2), tofloat(t2, a2, t1)
with np.errstate(all='ignore'):
    x, y = f1.astype(np.float64), f2.astype(np.float64)
tor = t1 | t2
intp, fltp = tor == 1, tor >= 2
bad = []
def check(name, exp_code, exp_val, got_code, got_val, isfloat):
    m = (exp_code != got_code) & (got_code != 20)
    ok = ~m & (exp_code < 10)
    fl = ok & isfloat
    ev = exp_val.astype(np.uint64) & np.where(isfloat, np.uint64(0xFFFFFFFF), np.uint64(0xFFFFFFFFFFFFFFFF))
    gv = got_val & np.where(isfloat, np.uint64(0xFFFFFFFF), np.uint64(0xFFFFFFFFFFFFFFFF))
    en = fl & np.isnan((ev & np.uint64(0xFFFFFFFF)).astype(np.uint32).view(np.float32))
    gn = fl & np.isnan((gv & np.uint64(0xFFFFFFFF)).astype(np.uint32).view(np.float32))
    m |= ok & (ev != gv) & ~(en & gn)
    for j in np.nonzero(m)[0][:5]:
        bad.append('%s pair %d (%d:%x, %d:%x): want %d/%x got %d/%x' % (name, j, t1[j], a1[j], t2[j], a2[j],
                   exp_code[j], int(ev[j]), got_code[j], int(gv[j])))
    return int(m.sum())
with np.errstate(all='ignore'):
    zero, m1 = i2 == 0, i2 == -1
    sb = np.where(zero | m1, 1, i2)
    rem = np.fmod(i1, sb)
    quo = np.where(m1, -i1, (i1 - rem) // sb)
    ivals = [i1 + i2, i1 - i2, i1 * i2, quo, np.where(m1, 0, rem)]
    fz = ~((y < 0) | (y > 0))
    fvals = [(x + y), (x - y), (x * y), np.where(fz, 0, x / np.where(fz, 1, y)), np.where(fz, 0, np.fmod(x, np.where(fz, 1, y)))]
    fvals = [v.astype(np.float32).view(np.uint32).astype(np.uint64) for v in fvals]
    icode = [np.zeros(N, np.uint8)] * 3 + [np.where(zero, 11, np.where((i1 == -2**63) & m1, 12, 0)), np.where(zero, 13, 0)]
    fcode = [np.zeros(N, np.uint8)] * 3 + [np.where(fz, 14, 0), np.where(fz, 15, 0)]
    total = 0
    for k, name in enumerate('+-*/%'):
        code = np.where(intp, icode[k], np.where(fltp, np.where(fcode[k] == 0, 1, fcode[k]), 16)).astype(np.uint8)
        val = np.where(intp, ivals[k].view(np.uint64), fvals[k])
        total += check('arith ' + name, code, val, ac[k], av[k], fltp)
    u1, u2 = a1, a2
    sh = (u2 & np.uint64(63))
    bvals = [u1 & u2, u1 | u2, u1 ^ u2, u1 << sh, (i1 >> sh.astype(np.int64)).view(np.uint64), u1 >> sh]
    for k in range(6):
        total += check('bitw %d' % k, np.where(intp, 0, 10).astype(np.uint8), bvals[k], bc[k], bv[k], np.zeros(N, bool))
    num1, num2 = t1 >= 1, t2 >= 1
    tw = np.where(x < y, -1, np.where(x > y, 1, 0))
    same_raw = a1 == a2
    r = np.where(t1 != t2, np.where(num1 & num2, tw, np.where(t1 == 0, -1, 1)),
        np.where(same_raw, 0, np.where(t1 == 1, np.where(i1 > i2, 1, -1), np.where(x < y, -1, 1))))
    bits = (r > 0) * 1 + (r >= 0) * 2 + (r < 0) * 4 + (r <= 0) * 8
    e = np.where(t1 == t2, np.where(t1 == 2, ~((x < y) | (x > y)), same_raw), num1 & num2 & ~((x < y) | (x > y)))
    c1 = np.where(t1 == 1, np.where(i1 < i2, -1, np.where(i1 > i2, 1, 0)), np.where(t1 == 2, tw, -1))
    c2 = np.where(t1 == 0, -1, tw)
    k = np.where(t2 == 1, c1, np.where(t2 == 2, c2, 0))
    z = np.zeros(N, np.uint8)
    for name, want, got in [('cmp', r, cmp3), ('cmpbits', bits, cmpbits), ('eq', e, eq), ('const', k, konst)]:
        total += check(name, z, want.astype(np.int64).view(np.uint64), z, got.astype(np.int64).view(np.uint64), np.zeros(N, bool))
    nv = np.where(t1 == 1, (-i1).view(np.uint64), a1 ^ np.uint64(0x80000000))
    total += check('neg', np.where(t1 == 0, 10, 0).astype(np.uint8), nv, negc, neg, t1 == 2)
    falsy = (a1 == 0) | ((t1 == 2) & ~((f1 < 0) | (f1 > 0)))
    total += check('isfalse', z, falsy.astype(np.uint64), z, isf.astype(np.uint64), np.zeros(N, bool))
def form(code, v):
    v = int(v)
    if code == 0: return '%d' % (v - (1 << 64) if v >= 1 << 63 else v)
    f = struct.unpack('<f', struct.pack('<I', v & 0xFFFFFFFF))[0]
    if f != f: return ('-' if v & 0x80000000 else '') + 'nan'
    return '%g' % f
li = 0; nstr = 0
acl = [ac[kk][:S].tolist() for kk in (0, 2, 3)]; avl = [av[kk][:S].tolist() for kk in (0, 2, 3)]
for j in range(S):
    for kk in range(3):
        c = acl[kk][j]
        if c >= 10: continue
        want = form(c, avl[kk][j]); got = lines[li]; li += 1; nstr += 1
        if want != got:
            total += 1
            if len(bad) < 20: bad.append('string of %r pair %d: want %s got %s' % ('+*/'[kk], j, want, got))
print('\n'.join(bad[:20]))
print('ok %d %d %d' % (N, nstr, total))
)PY";
} // namespace

// Every arithmetic, bitwise and comparison operator over a million int64, float32 and null operand pairs, in four
// parts of a quarter million that run side by side.
class SqOpsDifferential : public testing::TestWithParam<int>
{
};

// Runs each operator over random pairs, collects operands and results in columns, writes them to
// one file and lets the Python script work out the same results on its own. Mismatches come back
// as text, so the C++ side has a single comparison at the end.
TEST_P(SqOpsDifferential, AgainstPython)
{
  // N is the number of pairs in one part. The first S of them also have the string forms of their
  // results checked.
  constexpr uint64_t N = 250000, S = 25000;
  VmFamily f;
  HSQUIRRELVM v = f.v;
  // Columns with several operators are stored operator after operator, so operator k of pair j is
  // at k * N + j. The script's reshape(k, N) relies on this.
  std::vector<uint8_t> t1(N), t2(N), ac(5 * N), bc(6 * N), negc(N), isf(N), cmpbits(N), eq(N);
  std::vector<int8_t> cmp3(N), konst(N);
  std::vector<uint64_t> a1(N), a2(N), av(5 * N), bv(6 * N), neg(N);
  std::string strings;
  // Each part gets its own seed, so the four parts test different pairs and still repeat exactly
  // from run to run.
  Rng rng{20240611 + uint64_t(GetParam())};
  for (uint64_t j = 0; j < N; j++)
  {
    uint64_t kind = rng.below(20);
    // 8 int pairs, 5 float pairs, 5 mixed, 2 with null in 20.
    uint8_t k1 = kind < 8 ? 1 : kind < 13 ? 2 : kind < 18 ? uint8_t(1 + (kind & 1)) : uint8_t(rng.below(3));
    // For kinds 13 to 17 the two types mirror each other: kind 13 gives float and integer, kind 14
    // integer and float. Both operand orders are covered that way.
    uint8_t k2 = kind < 8 ? 1 : kind < 13 ? 2 : kind < 18 ? uint8_t(2 - (kind & 1)) : uint8_t(rng.below(3));
    // The last two kinds are there for null. If neither operand came out null, the second is made
    // so.
    if (kind >= 18 && k1 && k2) k2 = 0;
    t1[j] = k1;
    t2[j] = k2;
    a1[j] = k1 == 0 ? 0 : k1 == 1 ? random_int(rng) : random_float(rng);
    a2[j] = k2 == 0 ? 0 : k2 == 1 ? random_int(rng) : random_float(rng);
    // Random operands of mixed type would rarely be equal. A quarter of the integer-float pairs
    // therefore use the integer's own rounded value: 16777217 meets 16777216.0f, which tests
    // equality after rounding.
    if (k1 == 1 && k2 == 2 && rng.below(4) == 0) a2[j] = float_bits(float(int64_t(a1[j])));
    SQObjectPtr o1 = value(k1, a1[j]), o2 = value(k2, a2[j]), res;
    static const char ops[] = "+-*/%";
    for (int k = 0; k < 5; k++)
    {
      bool ok = v->ARITH_OP(SQUnsignedInteger(ops[k]), res, o1, o2);
      // 0 stands for an integer result, 1 for a float, and 11 upwards for an error. The error must
      // be read at once, before another failing operator replaces it.
      ac[k * N + j] = ok ? (sq_type(res) == OT_FLOAT ? 1 : 0) : uint8_t(error_code(v));
      // The script compares values only where a result is expected, so the 0 stored on failure is
      // just a filler.
      av[k * N + j] = ok ? _rawval(res) : 0;
      // Only +, * and / write a string. The script walks pairs and then operators 0, 2 and 3 in
      // the same order and skips failed ones, so a change here must be made there too or the lines
      // shift against each other.
      if (ok && j < S && k != 1 && k != 4)
      {
        SQObjectPtr s;
        ASSERT_TRUE(v->ToString(res, s));
        strings += _stringval(s);
        strings += '\n';
      }
    }
    static const BitWiseOP bws[] = {BW_AND, BW_OR, BW_XOR, BW_SHIFTL, BW_SHIFTR, BW_USHIFTR};
    // Refusals of other types are alike: one pair in 16 shows them.
    bool bitwise = (k1 | k2) == 1 || j % 16 == 0;
    for (int k = 0; k < 6; k++)
    {
      bool ok = bitwise && v->BW_OP(bws[k], res, o1, o2);
      // 0 is success, 10 a refusal, and 20 means not tried, which the script leaves out of its
      // check.
      bc[k * N + j] = ok ? 0 : bitwise ? 10 : 20;
      bv[k * N + j] = ok ? _rawval(res) : 0;
    }
    int r = 0;
    uint8_t bits = 0;
    // The order sets the bit of each answer: greater is 1, greater or equal 2, less 4, less or
    // equal 8. A smaller first operand gives 12 and an equal one 10.
    static const CmpOP cmps[] = {CMP_G, CMP_GE, CMP_L, CMP_LE};
    for (int k = 0; k < 4; k++)
    {
      ASSERT_TRUE(v->CMP_OP(cmps[k], o1, o2, res));
      ASSERT_EQ(sq_type(res), OT_BOOL);
      bits |= uint8_t(_integer(res) << k);
    }
    ASSERT_TRUE(v->CMP_OP_RES(CMP_3W, o1, o2, r));
    cmp3[j] = int8_t(r);
    cmpbits[j] = bits;
    // Equality is recorded apart from the three-way result because the two differ. 0.0 and -0.0
    // are equal here although their bits make the three-way comparison give 1, and the oracle
    // counts NaN as equal to any number.
    eq[j] = SQVM::IsEqual(o1, o2);
    r = 0;
    // Exercises the forms that take the right operand as a bare integer or float. There is none
    // for null, so r keeps the 0 set above, which is what the script expects for those pairs.
    bool cmpok = k2 == 1   ? v->CMP_OP_RESI(CMP_3W, o1, _integer(o2), r)
                 : k2 == 2 ? v->CMP_OP_RESF(CMP_3W, o1, _float(o2), r)
                           : true;
    ASSERT_TRUE(cmpok);
    konst[j] = int8_t(r);
    // Among the three kinds only null can't be negated, so it is the one for which the script
    // wants code 10.
    bool ok = v->NEG_OP(res, o1);
    negc[j] = ok ? 0 : 10;
    neg[j] = ok ? _rawval(res) : 0;
    isf[j] = SQVM::IsFalse(o1);
  }
  std::string data;
  // Appends raw memory without any conversion. The script reads the two counts as little-endian,
  // so the host has to be little-endian as well.
  auto put = [&](const void *p, size_t n) { data.append(static_cast<const char *>(p), n); };
  put(&N, 8);
  put(&S, 8);
  // The file carries no names or separators for its columns. The order and widths from here on
  // must match the col calls in the script: five 8-byte results per pair make 40 * N bytes, six
  // make 48 * N.
  put(t1.data(), N);
  put(t2.data(), N);
  put(a1.data(), 8 * N);
  put(a2.data(), 8 * N);
  put(av.data(), 40 * N);
  put(ac.data(), 5 * N);
  put(bv.data(), 48 * N);
  put(bc.data(), 6 * N);
  put(cmp3.data(), N);
  put(cmpbits.data(), N);
  put(eq.data(), N);
  put(konst.data(), N);
  put(neg.data(), 8 * N);
  put(negc.data(), N);
  put(isf.data(), N);
  // The text goes last because the script takes everything behind the last column as lines.
  data += strings;
  TempDir dir;
  std::string path = dir.write("pairs.bin", data), script = dir.write("oracle.py", ORACLE);
  // Debian's interpreter, for which dev.sh installs numpy.
  std::string out = run_command("/usr/bin/python3 " + shell_quote(script) + " " + shell_quote(path));
  size_t nstr = std::count(strings.begin(), strings.end(), '\n');
  // The script first prints its list of mismatches, which is an empty line when there are none,
  // hence the leading newline. The line after it holds the pairs, the strings compared and the
  // mismatches. Checking the string count proves that no line was left unread.
  EXPECT_EQ(out, "\nok " + std::to_string(N) + " " + std::to_string(nstr) + " 0\n");
}

// The parameter runs from 0 to 3 and is added to the seed.
INSTANTIATE_TEST_SUITE_P(Quarters, SqOpsDifferential, testing::Range(0, 4));

namespace
{
// The return value 1 tells the VM that one result is on the stack. The integer suits tests of
// results passed through as they are, and of tostring refusing a non-string.
SQInteger mm_answer(HSQUIRRELVM v)
{
  sq_pushinteger(v, 42);
  return 1;
}
SQInteger mm_text(HSQUIRRELVM v)
{
  sq_pushstring(v, "text", -1);
  return 1;
}
SQInteger mm_fails(HSQUIRRELVM v)
{
  return sq_throwerror(v, "metamethod failed");
}

// A table whose delegate defines the named metamethod with fn.
SQObjectPtr with_metamethod(VmFamily &f, SQMetaMethod mm, SQFUNCTION fn)
{
  SQObjectPtr t = f.table(), d = f.table();
  // The VM looks a delegate's metamethod up by name, so the slot's key has to come from the shared
  // state's own name table.
  _table(d)->NewSlot(f.ss->_metamethodnames[mm], SQObjectPtr(SQNativeClosure::Create(f.ss, fn, 0)));
  // The delegate holder d ends with this function; from then on the table's reference keeps the
  // delegate alive.
  _table(t)->SetDelegate(_table(d));
  return t;
}
} // namespace

TEST(SqOps, ErrorTextsAndEdgeCases)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  const SQObjectPtr null, one(SQInteger(1)), minint(SQInteger(INT64_MIN)), m1(SQInteger(-1)), yes(true),
      x = f.str("x"), fone(SQFloat(1.0f)), fzero(SQFloat(0.0f));
  // Null counts as zero next to a number, so 1 / null is a division by zero and null + 1 is 1, but
  // next to a string it is joined as the text "null". Integer division and modulo truncate toward
  // zero: -7 / 2 is -3 and 7 % -2 is 1.
  struct Case
  {
    char op;
    // Some rows bind these references to temporaries. Brace initialisation of the aggregate
    // extends their life to that of the array, so they are still valid in the loop below.
    const SQObjectPtr &a, &b;
    const char *want; // the string form of the result, or the error
  } const cases[] = {
      {'+', null, null, "arith op + on between 'null' and 'null'"},
      {'+', null, x, "nullx"},
      {'+', x, yes, "xtrue"},
      {'+', null, one, "1"},
      {'*', fone, null, "0"},
      {'/', one, null, "integer division by zero"},
      {'%', one, null, "integer modulo by zero"},
      {'/', one, fzero, "float division by zero"},
      {'/', fone, SQObjectPtr(SQInteger(0)), "float division by zero"},
      {'%', fone, fzero, "float modulo by zero"},
      {'/', minint, m1, "integer overflow"},
      {'%', minint, m1, "0"},
      {'+', SQObjectPtr(SQInteger(INT64_MAX)), one, "-9223372036854775808"},
      {'-', one, yes, "arith op - on between 'integer' and 'bool'"},
      {'+', fone, SQObjectPtr(SQInteger(2)), "3"},
      {'%', SQObjectPtr(SQFloat(-5.5f)), SQObjectPtr(SQInteger(2)), "-1.5"},
      {'/', SQObjectPtr(SQInteger(-7)), SQObjectPtr(SQInteger(2)), "-3"},
      {'%', SQObjectPtr(SQInteger(7)), SQObjectPtr(SQInteger(-2)), "1"},
  };
  for (const Case &c : cases)
  {
    // The 123 is a marker: a failed operator must leave its target alone, so the value has to be
    // there afterwards.
    SQObjectPtr res(SQInteger(123)), s;
    bool ok = v->ARITH_OP(SQUnsignedInteger(c.op), res, c.a, c.b);
    if (!ok)
    {
      EXPECT_EQ(lasterror(v), c.want);
      EXPECT_EQ(_integer(res), 123) << "the target is untouched";
      continue;
    }
    ASSERT_TRUE(v->ToString(res, s));
    EXPECT_STREQ(_stringval(s), c.want);
    // A result must not pick up flags such as frozen from its operands or from the earlier value
    // of the target.
    EXPECT_EQ(res._flags, 0u);
  }

  SQObjectPtr res;
  EXPECT_FALSE(v->BW_OP(BW_AND, res, fone, one));
  EXPECT_EQ(lasterror(v), "bitwise op between 'float' and 'integer'");
  // Both operands are integers, so the type check passes and the unknown operator code itself is
  // what gets refused.
  EXPECT_FALSE(v->BW_OP(1, res, one, one));
  EXPECT_EQ(lasterror(v), "internal vm error bitwise op failed");
  // Only the low six bits of a shift count are used: 64 & 63 is 0, so 1 comes back unshifted.
  ASSERT_TRUE(v->BW_OP(BW_SHIFTL, res, one, SQObjectPtr(SQInteger(64))));
  EXPECT_EQ(_integer(res), 1);
  // The unsigned shift fills with zero from the top: 2^64 - 8 halved is 2^63 - 4, the number
  // below. A signed shift would give -4.
  ASSERT_TRUE(v->BW_OP(BW_USHIFTR, res, SQObjectPtr(SQInteger(-8)), one));
  EXPECT_EQ(_integer(res), 9223372036854775804);
  EXPECT_FALSE(v->NEG_OP(res, x));
  EXPECT_EQ(lasterror(v), "attempt to negate a string");
  // Negation has to flip the sign of zero. Computing it as 0 - x would print "0".
  ASSERT_TRUE(v->NEG_OP(res, fzero));
  SQObjectPtr s;
  ASSERT_TRUE(v->ToString(res, s));
  EXPECT_STREQ(_stringval(s), "-0");

  // ObjCmp writes an SQInteger while the CMP_OP_RES family below writes an int, so two result
  // variables are needed.
  SQInteger r = 0;
  EXPECT_FALSE(v->ObjCmp(one, x, r));
  EXPECT_EQ(lasterror(v), "comparison between '1' (type='integer') and 'x' (type='string')");
  int ri = 0;
  EXPECT_FALSE(v->CMP_OP_RESI(CMP_L, x, 5, ri));
  EXPECT_EQ(lasterror(v), "comparison between 'x' (type='string') and '5' (type='integer')");
  // A table has no short printed value, so the message names its type alone, while the number is
  // shown with value and type.
  EXPECT_FALSE(v->CMP_OP_RESF(CMP_L, f.table(), 0.5f, ri));
  EXPECT_EQ(lasterror(v), "comparison between table and '0.5' (type='float')");
  EXPECT_FALSE(v->CMP_OP(CMP_L, f.table(), f.table(), res));
  EXPECT_EQ(lasterror(v), "comparison between table and table");
  ASSERT_TRUE(v->CMP_OP_RES(CMP_L, null, SQObjectPtr(SQInteger(0)), ri));
  EXPECT_EQ(ri, 1) << "null < 0";
  // Ordering and equality part ways on the two zeros. Their bits differ and neither is less, so
  // the ordering gives 1, while IsEqual on the next line holds.
  ASSERT_TRUE(v->ObjCmp(fzero, SQObjectPtr(SQFloat(-0.0f)), r));
  EXPECT_EQ(r, 1);
  EXPECT_TRUE(SQVM::IsEqual(fzero, SQObjectPtr(SQFloat(-0.0f))));
  // An integer is rounded to float when it meets one, and 16777217 rounds to 16777216. Two
  // integers are compared exactly, so the same numbers differ on the next line.
  EXPECT_TRUE(SQVM::IsEqual(SQObjectPtr(SQInteger(16777217)), SQObjectPtr(SQFloat(16777216.0f))));
  EXPECT_FALSE(SQVM::IsEqual(SQObjectPtr(SQInteger(16777217)), SQObjectPtr(SQInteger(16777216))));
  // Both payloads are 1, but a bool and an integer are not equal. Null and 0 are not either,
  // although null counts as zero in arithmetic.
  EXPECT_FALSE(SQVM::IsEqual(one, yes));
  EXPECT_FALSE(SQVM::IsEqual(null, SQObjectPtr(SQInteger(0))));
  EXPECT_FALSE(SQVM::IsFalse(f.str("")));
  EXPECT_FALSE(SQVM::IsFalse(f.table()));
  // A float is true only when it is below or above zero, and NaN is neither.
  EXPECT_TRUE(SQVM::IsFalse(SQObjectPtr(SQFloat(NAN))));

  const struct
  {
    SQFloat value;
    const char *form;
  } forms[] = {{0.1f, "0.1"}, {1e20f, "1e+20"}, {-1.5f, "-1.5"}, {INFINITY, "inf"}};
  for (const auto &c : forms)
  {
    ASSERT_TRUE(v->ToString(SQObjectPtr(c.value), s));
    EXPECT_STREQ(_stringval(s), c.form);
  }
  ASSERT_TRUE(v->TypeOf(SQObjectPtr(SQNativeClosure::Create(f.ss, &mm_answer, 0)), s));
  EXPECT_STREQ(_stringval(s), "function");
}

// Strings compare by their whole content: bytes after a zero byte count, then the shorter is less.
TEST(SqOps, StringComparison)
{
  VmFamily f;
  // Strings with a zero byte need an explicit length, or the literal would end at that byte. The
  // last row shows that bytes compare as unsigned: 0x80 is greater than 0x7f.
  struct Case
  {
    SQObjectPtr a, b;
    int sign;
  } const cases[] = {
      {f.str("abc"), f.str("abd"), -1},
      {f.str("abd"), f.str("abc"), 1},
      {f.str("a\0b", 3), f.str("a\0c", 3), -1},
      {f.str("a\0c", 3), f.str("a\0b", 3), 1},
      {f.str("ab"), f.str("ab\0", 3), -1},
      {f.str("ab\0", 3), f.str("ab"), 1},
      {f.str(""), f.str("a"), -1},
      {f.str("same"), f.str("same"), 0},
      {f.str("\x80"), f.str("\x7f"), 1},
  };
  for (const Case &c : cases)
  {
    // Starts at a value no row expects for equal strings, so a comparison that leaves r unset is
    // noticed there.
    SQInteger r = 99;
    ASSERT_TRUE(f.v->ObjCmp(c.a, c.b, r));
    // Only the sign is compared here; the size of the result doesn't matter to ObjCmp's callers in
    // this test.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << _string(c.a)->_len << " vs " << _string(c.b)->_len;
  }
  SQObjectPtr cat;
  ASSERT_TRUE(f.v->StringCat(f.str("a\0b", 3), f.str("c"), cat));
  EXPECT_EQ(_string(cat)->_len, 4);
  // The joined text contains a zero byte, so a plain string comparison would stop before the "b".
  EXPECT_EQ(memcmp(_stringval(cat), "a\0bc", 4), 0);
}

// Three-way comparison of strings gives the C library's strcmp value, also when one text is a prefix of the other.
TEST(SqOps, ThreeWayStringCompareIsStrcmp)
{
  VmFamily f;
  // The pairs travel to Python one text per line, so no text may contain a newline.
  const char *const texts[][2] = {{"abc", "ab"}, {"ab", "abc"},     {"", "z"},        {"z", ""}, {"abc", "abd"},
                                  {"\xff", "a"}, {"a", "\xff\x01"}, {"same", "same"}, {"", ""}};
  std::string in, got;
  for (const auto &t : texts)
  {
    in += std::string(t[0]) + '\n' + t[1] + '\n';
    SQObjectPtr r;
    ASSERT_TRUE(f.v->CMP_OP(CMP_3W, f.str(t[0]), f.str(t[1]), r));
    ASSERT_EQ(sq_type(r), OT_INTEGER);
    got += std::to_string(_integer(r)) + '\n';
  }
  // The C standard fixes just the sign of strcmp, so the expected numbers are asked of the C
  // library loaded into Python rather than written down. The input ends in a newline, which leaves
  // an empty last piece after the split; the loop stops at len(l) - 1 to pass over it.
  std::string expect = run_python("import ctypes, sys\n"
                                  "strcmp = ctypes.CDLL(None).strcmp\n"
                                  "l = sys.stdin.buffer.read().split(b'\\n')\n"
                                  "for i in range(0, len(l) - 1, 2): print(strcmp(l[i], l[i + 1]))\n",
                                  in);
  EXPECT_EQ(got, expect);
}

TEST(SqOps, Metamethods)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  SQObjectPtr one(SQInteger(1)), res, s;
  SQObjectPtr add = with_metamethod(f, MT_ADD, &mm_answer);
  ASSERT_TRUE(v->ARITH_OP('+', res, add, one));
  EXPECT_EQ(_integer(res), 42);
  // The left operand decides: with the integer first, the table's metamethod isn't consulted and
  // the usual type error results.
  EXPECT_FALSE(v->ARITH_OP('+', res, one, add));
  EXPECT_EQ(lasterror(v), "arith op + on between 'integer' and 'table'");
  EXPECT_FALSE(v->ARITH_OP('-', res, add, one)) << "only the operator's own metamethod";
  // Calls into metamethods use the VM stack, so it must be level again after successes and
  // failures alike.
  EXPECT_EQ(v->_top, 0);

  SQObjectPtr unm = with_metamethod(f, MT_UNM, &mm_text);
  ASSERT_TRUE(v->NEG_OP(res, unm));
  EXPECT_STREQ(_stringval(res), "text");

  SQObjectPtr ts = with_metamethod(f, MT_TOSTRING, &mm_text);
  ASSERT_TRUE(v->ToString(ts, s));
  EXPECT_STREQ(_stringval(s), "text");
  ASSERT_TRUE(v->StringCat(ts, one, s));
  EXPECT_STREQ(_stringval(s), "text1");
  SQObjectPtr tsint = with_metamethod(f, MT_TOSTRING, &mm_answer);
  ASSERT_TRUE(v->ToString(tsint, s));
  char want[80];
  // The address changes from run to run and the look of %p depends on the platform, so the
  // expected text is built with the same pattern.
  snprintf(want, sizeof(want), "(table : 0x%p)", (void *)_table(tsint));
  EXPECT_STREQ(_stringval(s), want) << "a non-string result gives the default form";
  // An error raised inside the metamethod fails the whole conversion, unlike a result of the wrong
  // type, which falls back to the default form.
  EXPECT_FALSE(v->ToString(with_metamethod(f, MT_TOSTRING, &mm_fails), s));
  EXPECT_EQ(lasterror(v), "metamethod failed");

  SQInteger r = 0;
  SQObjectPtr cmp = with_metamethod(f, MT_CMP, &mm_answer), other = f.table();
  ASSERT_TRUE(v->ObjCmp(cmp, other, r));
  EXPECT_EQ(r, 42) << "the integer as it came";
  EXPECT_FALSE(v->ObjCmp(with_metamethod(f, MT_CMP, &mm_text), other, r));
  EXPECT_EQ(lasterror(v), "_cmp must return an integer");
  SQObjectPtr ty = with_metamethod(f, MT_TYPEOF, &mm_answer);
  ASSERT_TRUE(v->TypeOf(ty, res));
  EXPECT_EQ(_integer(res), 42);

  // Instances find them in their class.
  SQObjectPtr cls(SQClass::Create(v, nullptr));
  // A class keeps its metamethods in an array indexed by MT_ number, so the closure is placed
  // there directly instead of under a name as in a delegate.
  _class(cls)->_metamethods[MT_MUL] = SQObjectPtr(SQNativeClosure::Create(f.ss, &mm_answer, 0));
  SQObjectPtr inst(_class(cls)->CreateInstance(v));
  ASSERT_TRUE(v->ARITH_OP('*', res, inst, one));
  EXPECT_EQ(_integer(res), 42);
  EXPECT_EQ(v->_top, 0);
  // The count of metamethod calls in progress must return to zero even after those that raised
  // errors.
  EXPECT_EQ(v->_nmetamethodscall, 0);

  // Through the embedding API.
  sq_pushobj(v, ty);
  // The result is pushed on top of the value, which stays. The stack now holds the table and 42,
  // so with the next push there are three values.
  ASSERT_EQ(sq_typeof(v, -1), SQ_OK);
  EXPECT_EQ(sq_gettype(v, -1), OT_INTEGER);
  sq_pushobj(v, with_metamethod(f, MT_TOSTRING, &mm_fails));
  EXPECT_EQ(sq_tostring(v, -1), SQ_ERROR);
  EXPECT_EQ(sq_gettop(v), 3) << "nothing pushed on failure";
  sq_settop(v, 0);
  sq_pushstring(v, "abd", -1);
  sq_pushstring(v, "abc", -1);
  EXPECT_LT(sq_cmp(v), 0) << "the top is less";
  // These handles are plain copies that hold no reference. The strings stay alive through their
  // stack slots, so the handles are good only until the stack is cleared.
  HSQOBJECT a = v->GetUp(-1), b = v->GetUp(-2);
  EXPECT_TRUE(sq_cmpraw(v, a, b, r));
  EXPECT_LT(r, 0);
  // Values of different types, here a string and an integer, are refused through the return value.
  EXPECT_FALSE(sq_cmpraw(v, a, one, r));
  sq_settop(v, 0);
}

TEST(SqOps, Increments)
{
  VmFamily f;
  HSQUIRRELVM v = f.v;
  SQObjectPtr a(SQInteger(1)), incr(SQInteger(1)), target;
  // This is the postfix form: target receives the old 1 while the variable itself becomes 2.
  ASSERT_TRUE(v->PLOCAL_INC('+', target, a, incr));
  EXPECT_EQ(_integer(target), 1);
  EXPECT_EQ(_integer(a), 2);
  SQObjectPtr s = f.str("s");
  EXPECT_FALSE(v->PLOCAL_INC('-', target, s, incr));
  EXPECT_STREQ(_stringval(s), "s") << "unchanged on failure";

  SQObjectPtr t = f.table(), key = f.str("x");
  _table(t)->NewSlot(key, SQObjectPtr(SQInteger(5)));
  // The last argument selects postfix. Here target gets the old 5 and the slot becomes 6; the
  // prefix call after it stores 7 and returns 7 as well.
  ASSERT_TRUE(v->DerefInc('+', target, t, key, incr, true));
  EXPECT_EQ(_integer(target), 5);
  ASSERT_TRUE(v->DerefInc('+', target, t, key, incr, false));
  EXPECT_EQ(_integer(target), 7);
  SQObjectPtr stored;
  ASSERT_TRUE(_table(t)->Get(key, stored));
  EXPECT_EQ(_integer(stored), 7);
  SQObjectPtr absent = f.str("absent");
  EXPECT_FALSE(v->DerefInc('+', target, t, absent, incr, false));
  EXPECT_EQ(lasterror(v), "the index 'absent' (type='string') does not exist");

  SQObjectPtr arr(SQArray::Create(f.ss, 2)), idx(SQFloat(1.7f)), four(SQInteger(4));
  _array(arr)->_values[1] = SQObjectPtr(SQFloat(0.5f));
  // A float index is truncated, so 1.7 addresses element 1, and 0.5 * 4 is stored there as 2.0.
  ASSERT_TRUE(v->DerefInc('*', target, arr, idx, four, false));
  EXPECT_EQ(_float(_array(arr)->_values[1]), 2.0f);

  // Without own storage the member is read and written through the delegate.
  SQObjectPtr d = f.table(), child = f.table();
  _table(d)->NewSlot(key, SQObjectPtr(SQInteger(10)));
  _table(child)->SetDelegate(_table(d));
  // child has no slot "x", so the value 10 is found in d and the 9 must be written back to d.
  ASSERT_TRUE(v->DerefInc('-', target, child, key, incr, false));
  ASSERT_TRUE(_table(d)->Get(key, stored));
  EXPECT_EQ(_integer(stored), 9);
}
