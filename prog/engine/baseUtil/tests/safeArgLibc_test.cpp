// The typed formatter against glibc's snprintf over a generated table of plain printf conversions.
#include <util/kor_safeArg.h>

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace
{
// A value as the C library receives it from a correctly typed call.
using CValue = std::variant<int, long, double, long double, const char *, const void *>;

// Compares the typed formatter with snprintf on generated conversions. A case carries the same
// value twice, once in the C type that snprintf expects and once as a KorvoSafeArg. make_cases
// draws them from a fixed seed, and the first test sends them through print_fmt, count_len and
// fprint_fmt, then through print_fmt again with a buffer that is too small. The second test
// repeats a few reals under four rounding modes.
struct LibcCase
{
  std::string fmt;
  std::vector<int> stars;
  CValue value;
  KorvoSafeArg arg;
  std::string what; // the value, for failure messages
};

std::string libc_format(const LibcCase &c, int size, int *ret)
{
  std::vector<char> buf(size_t(size > 0 ? size : 1));
  *ret = std::visit(
      [&](auto v)
      {
        const char *f = c.fmt.c_str();
        // A variadic call needs its arguments written out, so the number of stars selects the
        // call; std::visit supplies the value in its exact type.
        switch (c.stars.size())
        {
        case 0:
          return snprintf(buf.data(), size_t(size), f, v);
        case 1:
          return snprintf(buf.data(), size_t(size), f, c.stars[0], v);
        default:
          return snprintf(buf.data(), size_t(size), f, c.stars[0], c.stars[1], v);
        }
      },
      c.value);
  // snprintf returns the full length even when it cuts: 10 characters in a buffer of 6 leave 5.
  // The explicit length keeps a NUL printed by %c in the result.
  return std::string(buf.data(), size_t(*ret < size ? *ret : size - 1));
}

std::string file_format(const char *fmt, const KorvoSafeArg *args, int count, int *ret)
{
  char *data = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&data, &size);
  *ret = KorvoSafeArg::fprint_fmt(f, fmt, args, count);
  // The stream must be closed before data and size are read, because open_memstream only updates
  // them on a flush or close. The buffer then belongs to the caller.
  fclose(f);
  std::string s(data, size);
  free(data);
  return s;
}

// Returns a reference into v, which must not be empty. If v is a temporary, the result has to be
// used or copied within the same expression.
template <typename T> const T &pick(std::mt19937 &rng, const std::vector<T> &v)
{
  return v[rng() % v.size()];
}

// Flags (the blank is a conversion character of its own here), widths, precisions and star values.
const std::vector<std::string> FLAGS = {"", "", "-", "+", "#", "0", "-+", "+0", "#0", "-#", "0-", "-0+#"};
const std::vector<std::string> WIDTHS = {"", "", "1", "8", "25", "*"};
const std::vector<std::string> PRECS = {"", "", ".0", ".3", ".12", ".", ".*"};
// A negative star width means left alignment, so -12 acts as flag "-" with width 12; a negative
// star precision counts as none given.
const std::vector<int> STAR_VALUES = {-12, -1, 0, 2, 7, 17};

std::vector<LibcCase> make_cases()
{
  std::mt19937 rng(20240611);
  std::vector<LibcCase> cases;
  auto conversion = [&](const std::string &len, char conv, std::vector<int> &stars)
  {
    std::string w = pick(rng, WIDTHS), p = pick(rng, PRECS);
    // Width comes before precision, the order in which printf takes its star arguments.
    if (w == "*") stars.push_back(pick(rng, STAR_VALUES));
    if (p == ".*") stars.push_back(pick(rng, STAR_VALUES));
    return "[%" + pick(rng, FLAGS) + w + p + len + conv + "]";
  };

  const std::vector<int64_t> ints = {0,         1,     -1,        42,        255,        -129,          65535,
                                     INT32_MIN, 70000, INT64_MAX, INT64_MIN, 0x7fffffff, 1234567890123, -987654321};
  for (char conv : std::string("diuoxX"))
    for (const char *len : {"", "hh", "h", "l", "ll", "z", "j"})
      for (int i = 0; i < 9; i++)
      {
        LibcCase c;
        c.fmt = conversion(len, conv, c.stars);
        int64_t v = pick(rng, ints);
        bool wide = len[0] == 'l' || len[0] == 'z' || len[0] == 'j';
        // snprintf receives h and hh values as int, while the formatter gets all 64 bits and has
        // to narrow them itself: 70000 printed with %hd is 4464.
        c.value = wide ? CValue(long(v)) : CValue(int(v));
        c.arg = KorvoSafeArg(v);
        c.what = std::to_string(v);
        cases.push_back(c);
      }
  for (int i = 0; i < 12; i++)
  {
    LibcCase c;
    c.fmt = conversion("", 'c', c.stars);
    // %c keeps the low byte, so 0x141 prints 'A', and 0 puts a NUL into the middle of the output.
    int v = pick(rng, std::vector<int>{'A', 'z', ' ', '~', 0, 0x141});
    c.value = v;
    c.arg = KorvoSafeArg(v);
    c.what = std::to_string(v);
    cases.push_back(c);
  }

  const std::vector<double> reals = {
      0.0,      -0.0,     1.0,  3.14159265358979, -2.5,   0.125,    1e-10,     6.02e23,     1e300, 5e-324, 0.5,
      999999.5, -123.456, 1e15, 2.5e-5,           1e-300, HUGE_VAL, -HUGE_VAL, std::nan("")};
  for (char conv : std::string("fFeEgGaA"))
    for (const char *len : {"", "l", "L"})
      for (int i = 0; i < 14; i++)
      {
        LibcCase c;
        c.fmt = conversion(len, conv, c.stars);
        double v = pick(rng, reals);
        c.value = len[0] == 'L' ? CValue((long double)v) : CValue(v);
        c.arg = KorvoSafeArg(v);
        c.what = std::to_string(v);
        cases.push_back(c);
      }

  static const char long_text[] = "a text longer than twenty-five characters";
  // glibc prints a null %s as "(null)", so the formatter has to accept it too.
  const std::vector<const char *> texts = {"", "a", "abc", "hello, world", long_text, nullptr};
  for (const char *len : {"", "h", "hh"})
    for (int i = 0; i < 16; i++)
    {
      LibcCase c;
      c.fmt = conversion(len, 's', c.stars);
      const char *v = pick(rng, texts);
      c.value = v;
      c.arg = KorvoSafeArg(v);
      c.what = v ? v : "null";
      cases.push_back(c);
    }

  static int object;
  const std::vector<const void *> pointers = {nullptr, &object, (const void *)0x1234};
  for (int i = 0; i < 12; i++)
  {
    LibcCase c;
    c.fmt = "[%" + pick(rng, std::vector<std::string>{"", "-", "20", "-20", "+"}) + "p]";
    const void *v = pick(rng, pointers);
    c.value = v;
    c.arg = KorvoSafeArg(v);
    c.what = "pointer";
    cases.push_back(c);
  }
  return cases;
}
} // namespace

TEST(SafeArgLibc, EveryWalkerMatchesSnprintf)
{
  std::vector<LibcCase> cases = make_cases();
  ASSERT_GT(cases.size(), 500u);
  for (const LibcCase &c : cases)
  {
    SCOPED_TRACE(c.fmt + " with " + c.what);
    int expected_len;
    std::string expected = libc_format(c, 2048, &expected_len);
    ASSERT_GE(expected_len, 0);

    std::vector<KorvoSafeArg> args;
    for (int s : c.stars) args.emplace_back(s);
    args.push_back(c.arg);
    int count = int(args.size());

    char buf[2048];
    int n = KorvoSafeArg::print_fmt(buf, sizeof(buf), c.fmt.c_str(), args.data(), count);
    // Built with the returned length, so text after an embedded NUL is compared as well.
    EXPECT_EQ(std::string(buf, size_t(n)), expected);
    EXPECT_EQ(KorvoSafeArg::count_len(c.fmt.c_str(), args.data(), count), expected_len);

    int file_ret;
    EXPECT_EQ(file_format(c.fmt.c_str(), args.data(), count, &file_ret), expected);
    EXPECT_EQ(file_ret, expected_len);

    // A cut buffer holds what snprintf leaves in one of the same size.
    int size = expected_len / 2 + 1;
    int cut_len;
    std::string cut = libc_format(c, size, &cut_len);
    n = KorvoSafeArg::print_fmt(buf, size, c.fmt.c_str(), args.data(), count);
    // The brackets make expected_len at least 2, so size never exceeds it and the output is cut
    // each time: length 25 gives size 13 and 12 characters.
    EXPECT_EQ(n, size - 1);
    EXPECT_EQ(std::string(buf, size_t(n)), cut);
    EXPECT_EQ(buf[n], 0);
  }
}

// The fast paths must follow the C library under every rounding mode.
TEST(SafeArgLibc, RealsFollowTheRoundingMode)
{
  // FE_TONEAREST, the default, comes last, so later tests run with normal rounding again. For 2.5
  // with %.0f, upward gives 3 and the other three modes give 2.
  for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO, FE_TONEAREST})
  {
    ASSERT_EQ(fesetround(mode), 0);
    char expected[64], buf[64];
    snprintf(expected, sizeof(expected), "%.0f %.3e %g", 2.5, 1.0005, 1.0 / 3);
    KorvoSafeArg args[] = {KorvoSafeArg(2.5), KorvoSafeArg(1.0005), KorvoSafeArg(1.0 / 3)};
    KorvoSafeArg::print_fmt(buf, sizeof(buf), "%.0f %.3e %g", args, 3);
    EXPECT_STREQ(buf, expected) << mode;
  }
}
