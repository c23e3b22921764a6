// Tests of format (against coreutils printf), the string helper functions and the regexp class.
#include "stdTestSupport.h"
#include "kor_testSupport.h"

#include <sqstdstring.h>

#include <gtest/gtest.h>

#include <stdarg.h>
#include <sstream>

namespace
{

// Runs the script-visible string functions through a StdVm and compares each answer with a
// reference. The format cases are checked twice over: against lines produced by the real printf
// command, then against fixed texts for coercions, errors and length limits. StdVm::call leaves a
// value in vm.result or a message in vm.err, and the next successful call replaces the value, so
// results needed later go through vm.keep. Where a test works on the VM stack directly, it pops
// what it pushed before moving on.
std::string sh_quote(const std::string &s)
{
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Writes one shell script with a printf command per case, runs it once, then replays the same
// cases in the VM. The two loops must walk the table in the same order, because answers are paired
// with cases only by line position.
TEST(SqStdString, FormatEqualsCoreutilsPrintf)
{
  struct Case
  {
    const char *fmt;
    char kind; // i integer, f float, s string
    double num;
    const char *str;
  };
  // Integers travel through the double field num and are cast back, so each must be exactly
  // representable there. -9e18 is, and it still fits a signed 64-bit integer.
  const Case cases[] = {
      {"%d", 'i', 42, nullptr},         {"%5d|", 'i', -42, nullptr},
      {"%-5d|", 'i', 7, nullptr},       {"%05d", 'i', 42, nullptr},
      {"%+d", 'i', 5, nullptr},         {"% d", 'i', 5, nullptr},
      {"%x", 'i', -1, nullptr},         {"%X", 'i', 255, nullptr},
      {"%#x", 'i', 255, nullptr},       {"%o", 'i', 8, nullptr},
      {"%#o", 'i', 8, nullptr},         {"%u", 'i', 3e9, nullptr},
      {"%i", 'i', -9e18, nullptr},      {"%.3d", 'i', 7, nullptr},
      {"%+08.3d|", 'i', -7, nullptr},   {"%5.2f", 'f', 1.5, nullptr},
      {"%.10f", 'f', 0.1, nullptr},     {"%e", 'f', 12345.678, nullptr},
      {"%E", 'f', -0.00123, nullptr},   {"%g", 'f', 0.0001, nullptr},
      {"%G", 'f', 1e20, nullptr},       {"%10.4e|", 'f', 3.25, nullptr},
      {"%-8.3f|", 'f', 2.5, nullptr},   {"%#.0f", 'f', 3, nullptr},
      {"%+.2f", 'f', 1e10, nullptr},    {"%f", 'f', -1e30, nullptr},
      {"%.99f", 'f', 1.0 / 3, nullptr}, {"%99.99e|", 'f', 7, nullptr},
      {"%s", 's', 0, "hello"},          {"%10s|", 's', 0, "hi"},
      {"%-10s|", 's', 0, "hi"},         {"%.2s", 's', 0, "hello"},
      {"%5.1s|", 's', 0, "abc"},        {"x%sy", 's', 0, ""},
      {"%99s|", 's', 0, "wide"},
  };
  StdVm vm;
  std::ostringstream sh;
  for (const Case &c : cases)
  {
    std::string arg;
    if (c.kind == 'i')
      arg = std::to_string((long long)c.num);
    else if (c.kind == 'f')
    {
      char buf[128];
      // Without this widening the command would parse 0.1 at higher precision and print
      // 0.1000000000 for "%.10f", while the script's float gives 0.1000000015.
      snprintf(buf, sizeof(buf), "%.60g", double(float(c.num))); // the exact value of the 32-bit float
      arg = buf;
    }
    else
      arg = c.str;
    // The full path bypasses the shell's builtin printf. The echo ends each answer with a newline,
    // so one case gives exactly one line as long as no format or argument contains a newline
    // itself.
    sh << "/usr/bin/printf " << sh_quote(c.fmt) << " " << sh_quote(arg) << "; echo\n";
  }
  // The C locale fixes the decimal point as a dot whatever the environment of the test run says.
  std::istringstream ref(run_with_input("LC_ALL=C /bin/sh", sh.str()));
  for (const Case &c : cases)
  {
    std::string want;
    // A missing line would leave the remaining cases without a reference, so the test stops here
    // instead of continuing.
    ASSERT_TRUE(std::getline(ref, want)) << "printf gave no answer for " << c.fmt;
    // The static type picks the Arg constructor: SQInteger pushes an integer, double is narrowed
    // to SQFloat (the same narrowing as in the reference argument), and const char * pushes a
    // string.
    bool ok = c.kind == 'i'   ? vm.callRoot("format", {c.fmt, SQInteger(c.num)})
              : c.kind == 'f' ? vm.callRoot("format", {c.fmt, c.num})
                              : vm.callRoot("format", {c.fmt, c.str});
    ASSERT_TRUE(ok) << c.fmt << ": " << vm.err;
    EXPECT_EQ(vm.resultString(), want) << c.fmt;
  }
}

TEST(SqStdString, FormatRulesAndErrors)
{
  struct Case
  {
    std::vector<Arg> args;
    std::string result; // "!" and the error for a failure
  };
  // The repeated '-' flags change nothing in the output and only pad the specification to the
  // longest accepted length. One more dash, as in the "format too long" case, is refused.
  const std::string spec20 = "%---------------99.99";
  // A lone "%" reports missing parameters when there is no argument and an invalid format when
  // there is one, so the count is checked first. "%c" keeps the low byte: 321 - 256 = 65, "A".
  // 0.25 is an exact tie and rounds to the even digit, 0.2. A zero byte ends a "%s" argument but
  // is copied through when it stands in the format itself.
  const Case cases[] = {
      {{"100%%"}, "100%"},
      {{""}, ""},
      {{"%"}, "!not enough parameters for the given format string"},
      {{"%", 1}, "!invalid format"},
      {{"%d", 2.9}, "2"},
      {{"%d", true}, "1"},
      {{"%d", "x"}, "!integer expected for the specified format"},
      {{"%f", "x"}, "!float expected for the specified format"},
      {{"%f", 2}, "2.000000"},
      {{"%s", 2}, "!string expected for the specified format"},
      {{"%c", 65}, "A"},
      {{"%c", 321}, "A"},
      {{"%ld", 1}, "!invalid format"},
      {{"%hd", 1}, "!invalid format"},
      {{"%*d", 1}, "!invalid format"},
      {{"%p", 1}, "!invalid format"},
      {{"%F", 1.0}, "!invalid format"},
      {{"%123d", 1}, "!width format too long"},
      {{"%.123f", 1.0}, "!precision format too long"},
      {{"%s%s", "a"}, "!not enough parameters for the given format string"},
      {{"%s", "a", "b"}, "a"},
      {{"<%d|%s|%.1f>", -3, "mid", 0.25}, "<-3|mid|0.2>"},
      {{"%s", std::string("a\0b", 3)}, "a"},
      {{"%-" + spec20.substr(1) + "d", 1}, "!format too long"},
      {{spec20 + "s", "s"}, "s" + std::string(98, ' ')},
      {{std::string("a\0b%d", 5), 1}, std::string("a\0b1", 4)},
  };
  StdVm vm;
  for (const Case &c : cases)
  {
    bool ok = vm.callRoot("format", c.args);
    // The "!" prefix keeps an error apart from a result with the same text, so one comparison
    // covers both outcomes.
    EXPECT_EQ(ok ? vm.resultString() : "!" + vm.err, c.result);
  }
  // 20-character specifications are accepted for every letter; the C formatter's output is kept whole.
  const std::pair<const char *, Arg> letters[] = {{"d", 1},   {"i", 1},   {"o", 1},   {"u", 1},   {"x", 255},
                                                  {"X", 255}, {"c", 65},  {"e", 1.5}, {"E", 1.5}, {"f", 1.5},
                                                  {"g", 1.5}, {"G", 1.5}, {"s", "s"}};
  for (auto &[letter, arg] : letters)
  {
    ASSERT_TRUE(vm.callRoot("format", {spec20 + letter, arg})) << letter << ": " << vm.err;
    // Width 99 is a minimum, so padding guarantees at least 99 characters, and a precision of 99
    // can make the text longer.
    EXPECT_GE(vm.resultString().size(), 99u) << letter;
  }
  ASSERT_TRUE(vm.callRoot("format", {spec20 + "e", 1.5}));
  // Precision 99 gives the digit 5 and 98 zeros after the point. With "1." before and "e+00"
  // after, that is 105 characters, more than the width, so no padding follows.
  EXPECT_EQ(vm.resultString(), "1.5" + std::string(98, '0') + "e+00");
}

std::string g_printed;
// Appends, so output that arrives in several calls is still collected as one text. Each call
// contributes at most 255 characters, the room in buf.
void record_print(HSQUIRRELVM, const SQChar *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  char buf[256];
  vsnprintf(buf, sizeof(buf), fmt, args);
  va_end(args);
  g_printed += buf;
}

TEST(SqStdString, PrintfAndPushstringf)
{
  StdVm vm;
  // No print function has been set on this VM yet; the call must still succeed and return null.
  ASSERT_TRUE(vm.callRoot("printf", {"%d-%s", 1, "x"}));
  EXPECT_EQ(vm.result._type, OT_NULL);
  g_printed.clear();
  sq_setprintfunc(vm.v, record_print, record_print);
  ASSERT_TRUE(vm.callRoot("printf", {"%d-%s", 1, "x"}));
  EXPECT_EQ(g_printed, "1-x");
  // A missing parameter makes printf fail just as it makes format fail.
  EXPECT_FALSE(vm.callRoot("printf", {"%d"}));

  // The new string stays on the stack, and s points into it, so it must not be popped before the
  // last use of s. The second push below adds another, hence the final pop of 2.
  sqstd_pushstringf(vm.v, "%s:%d", "n", 5);
  const SQChar *s = nullptr;
  sq_getstring(vm.v, -1, &s);
  EXPECT_STREQ(s, "n:5");
  // A long argument shows that the result is not cut to a small fixed buffer: 1002 characters are
  // expected with the brackets.
  std::string big(1000, 'q');
  sqstd_pushstringf(vm.v, "<%s>", big.c_str());
  SQInteger len = 0;
  sq_getstringandsize(vm.v, -1, &s, &len);
  EXPECT_EQ(std::string(s, size_t(len)), "<" + big + ">");
  sq_pop(vm.v, 2);
}

TEST(SqStdString, StringHelpers)
{
  struct Case
  {
    const char *fn;
    std::vector<Arg> args;
    std::string result;
  };
  // strip works on the full length and keeps an inner zero byte, while lstrip gives only the text
  // before it. escape writes a zero byte as \0 and bytes without a short form as \x and two hex
  // digits.
  const Case cases[] = {
      {"strip", {"\t a b \n"}, "a b"},
      {"strip", {"   "}, ""},
      {"strip", {std::string(" a\0b ", 5)}, std::string("a\0b", 3)},
      {"lstrip", {std::string("  a\0b", 5)}, "a"},
      {"rstrip", {"a  "}, "a"},
      {"rstrip", {"  a"}, "  a"},
      {"escape", {"a\"b\n"}, "a\\\"b\\n"},
      {"escape", {"\xff\x01"}, "\\xff\\x01"},
      {"escape", {std::string("'\\\0\a\b\t\v\f\r", 9)}, "\\'\\\\\\0\\a\\b\\t\\v\\f\\r"},
      {"escape", {"abc"}, "abc"},
      {"escape", {""}, ""},
  };
  StdVm vm;
  for (const Case &c : cases)
  {
    ASSERT_TRUE(vm.callRoot(c.fn, c.args)) << c.fn << ": " << vm.err;
    EXPECT_EQ(vm.resultString(), c.result) << c.fn;
  }
  struct Bool
  {
    const char *fn, *s, *affix;
    bool result;
  };
  // An empty affix matches at either end, and an affix longer than the string is false, not an
  // error.
  for (const Bool &b : {Bool{"startswith", "abc", "", true}, Bool{"startswith", "abc", "ab", true},
                        Bool{"startswith", "a", "ab", false}, Bool{"endswith", "a", "ab", false},
                        Bool{"endswith", "abc", "bc", true}, Bool{"endswith", "abc", "", true}})
  {
    ASSERT_TRUE(vm.callRoot(b.fn, {b.s, b.affix}));
    EXPECT_EQ(sq_objtobool(&vm.result), b.result) << b.fn << " " << b.s << " " << b.affix;
  }
  struct Split
  {
    std::vector<Arg> args;
    std::vector<std::string> pieces;
  };
  // An empty piece is kept at the start and between adjacent separators but not after a trailing
  // one: "a,;b," gives "a", "", "b". The third argument true drops the empty ones as well.
  // Splitting stops at a zero byte, so ",c" is lost in the last case.
  const Split splits[] = {
      {{"a,;b,", ",;"}, {"a", "", "b"}},
      {{"a,;b,", ",;", true}, {"a", "b"}},
      {{",a", ","}, {"", "a"}},
      {{"", ","}, {}},
      {{std::string("a,b\0,c", 6), ","}, {"a", "b"}},
  };
  for (const Split &s : splits)
  {
    ASSERT_TRUE(vm.callRoot("split_by_chars", s.args)) << vm.err;
    std::vector<std::string> got;
    // Reads elements until an index does not exist. A failed sq_get has consumed the key, leaving
    // only the array to pop; a successful one leaves array and value, hence the pop of 2.
    for (SQInteger k = 0;; k++)
    {
      sq_pushobj(vm.v, vm.result);
      sq_pushinteger(vm.v, k);
      if (SQ_FAILED(sq_get(vm.v, -2)))
      {
        sq_poptop(vm.v);
        break;
      }
      const SQChar *p = nullptr;
      SQInteger n = 0;
      sq_getstringandsize(vm.v, -1, &p, &n);
      got.emplace_back(p, size_t(n));
      sq_pop(vm.v, 2);
    }
    EXPECT_EQ(got, s.pieces);
  }
  EXPECT_FALSE(vm.callRoot("split_by_chars", {"a", ""}));
  EXPECT_EQ(vm.err, "empty separators string");
  // The declarations check the argument types.
  EXPECT_FALSE(vm.callRoot("strip", {1}));
  EXPECT_FALSE(vm.callRoot("startswith", {"a"}));
}

// The "begin"/"end" pair of a table value.
std::pair<SQInteger, SQInteger> range_of(StdVm &vm, HSQOBJECT t)
{
  // A missing field stays -1, which cannot be confused with the {0, 0} expected of a group that
  // took no part.
  SQInteger b = -1, e = -1;
  sq_pushobj(vm.v, t);
  sq_pushstring(vm.v, "begin", -1);
  // sq_get replaces the key with the value on success and removes it on failure, so the table is
  // on top again either way for the next lookup.
  if (SQ_SUCCEEDED(sq_get(vm.v, -2))) sq_getinteger(vm.v, -1, &b), sq_poptop(vm.v);
  sq_pushstring(vm.v, "end", -1);
  if (SQ_SUCCEEDED(sq_get(vm.v, -2))) sq_getinteger(vm.v, -1, &e), sq_poptop(vm.v);
  sq_poptop(vm.v);
  return {b, e};
}

TEST(SqStdString, RegexpClass)
{
  StdVm vm;
  EXPECT_FALSE(vm.callRoot("regexp", {""}));
  EXPECT_EQ(vm.err, "letter expected");
  ASSERT_TRUE(vm.callRoot("regexp", {"(\\d+)(x)?"})) << vm.err;
  // Later calls overwrite vm.result and release its reference, so the regexp needs one of its own.
  HSQOBJECT re = vm.keep(vm.result);
  ASSERT_TRUE(vm.call(re, "_typeof"));
  EXPECT_EQ(vm.resultString(), "regexp");
  ASSERT_TRUE(vm.call(re, "subexpcount"));
  // The count includes the whole match: one plus the two groups.
  EXPECT_EQ(vm.resultInt(), 3);
  // Running the constructor again on a built regexp is refused, and the matches that follow show
  // the old pattern still in place.
  EXPECT_FALSE(vm.call(re, "constructor", {"a"}));
  EXPECT_EQ(vm.err, "invalid regexp object");

  ASSERT_TRUE(vm.call(re, "match", {"123"}));
  EXPECT_TRUE(sq_objtobool(&vm.result));
  // match needs the whole string to fit, so the leading "12" is not enough.
  ASSERT_TRUE(vm.call(re, "match", {"12a"}));
  EXPECT_FALSE(sq_objtobool(&vm.result));

  // Offsets count from the start of the whole string, also with start.
  ASSERT_TRUE(vm.call(re, "search", {"ab12cd345", 5}));
  EXPECT_EQ(range_of(vm, vm.result), std::make_pair(SQInteger(6), SQInteger(9)));
  ASSERT_TRUE(vm.call(re, "capture", {"ab12xcd", 1}));
  HSQOBJECT caps = vm.keep(vm.result);
  std::vector<std::pair<SQInteger, SQInteger>> got;
  for (SQInteger k = 0; k < 3; k++)
  {
    sq_pushobj(vm.v, caps);
    sq_pushinteger(vm.v, k);
    ASSERT_TRUE(SQ_SUCCEEDED(sq_get(vm.v, -2)));
    HSQOBJECT t;
    sq_getstackobj(vm.v, -1, &t);
    got.push_back(range_of(vm, t));
    sq_pop(vm.v, 2);
  }
  // In "ab12xcd" the whole match "12x" is {2, 5}, the digits are {2, 4} and the "x" is {4, 5}.
  EXPECT_EQ(got, (std::vector<std::pair<SQInteger, SQInteger>>{{2, 5}, {2, 4}, {4, 5}}));
  // The optional "(x)?" takes no part in matching "7", yet its entry exists and reads {0, 0}.
  ASSERT_TRUE(vm.call(re, "capture", {"a7"}));
  sq_pushobj(vm.v, vm.result);
  sq_pushinteger(vm.v, 2);
  sq_get(vm.v, -2);
  HSQOBJECT unrecorded;
  sq_getstackobj(vm.v, -1, &unrecorded);
  EXPECT_EQ(range_of(vm, unrecorded), std::make_pair(SQInteger(0), SQInteger(0)));
  sq_pop(vm.v, 2);

  ASSERT_TRUE(vm.call(re, "search", {""}));
  EXPECT_EQ(vm.result._type, OT_NULL);
  // The literal is split because "\012" would be read as a single octal escape. The digits lie
  // behind the zero byte, where the search does not reach, so the result is null.
  ASSERT_TRUE(vm.call(re, "search",
                      {std::string("ab\0"
                                   "12",
                                   5)}));
  EXPECT_EQ(vm.result._type, OT_NULL);
  ASSERT_TRUE(vm.call(re, "capture", {"none"}));
  EXPECT_EQ(vm.result._type, OT_NULL);
  // For a string of length 4 the valid starts are 0 to 4. The end itself is allowed and simply
  // finds nothing, as the call after the loop shows.
  for (int start : {-1, 5})
  {
    EXPECT_FALSE(vm.call(re, "search", {"1234", start})) << start;
    EXPECT_EQ(vm.err, "start is out of range");
    EXPECT_FALSE(vm.call(re, "capture", {"1234", start})) << start;
  }
  ASSERT_TRUE(vm.call(re, "search", {"1234", 4}));
  EXPECT_EQ(vm.result._type, OT_NULL);

  ASSERT_TRUE(vm.callRoot("regexp", {"^c"}));
  HSQOBJECT anchored = vm.keep(vm.result);
  // "^" anchors at start, not at the beginning of the string: from offset 2 the "c" matches as {2,
  // 3}, from 0 it does not.
  ASSERT_TRUE(vm.call(anchored, "search", {"abc", 2}));
  EXPECT_EQ(range_of(vm, vm.result), std::make_pair(SQInteger(2), SQInteger(3)));
  ASSERT_TRUE(vm.call(anchored, "search", {"abc"}));
  EXPECT_EQ(vm.result._type, OT_NULL);

  // An instance made without its constructor fails cleanly.
  sq_pushroottable(vm.v);
  sq_pushstring(vm.v, "regexp", -1);
  sq_get(vm.v, -2);
  // Creates the instance without running the constructor, so no pattern is ever compiled. The
  // stack now holds root table, class and instance, and keep must take its reference before the
  // pop of 3.
  sq_createinstance(vm.v, -1);
  HSQOBJECT bare;
  sq_getstackobj(vm.v, -1, &bare);
  vm.keep(bare);
  sq_pop(vm.v, 3);
  for (const char *m : {"match", "search", "capture"})
  {
    EXPECT_FALSE(vm.call(bare, m, {"a"})) << m;
    EXPECT_EQ(vm.err, "the regexp holds no compiled pattern") << m;
  }
  EXPECT_FALSE(vm.call(bare, "subexpcount"));
  // A method called on another instance.
  HSQOBJECT b = vm.blob("x");
  // vm.call would look the method up in the blob itself, so the closure is fetched from re and
  // called by hand with the blob as this.
  sq_pushobj(vm.v, re);
  sq_pushstring(vm.v, "subexpcount", -1);
  sq_get(vm.v, -2);
  sq_pushobj(vm.v, b);
  EXPECT_TRUE(SQ_FAILED(sq_call(vm.v, 1, SQTrue, SQFalse)));
  sq_getlasterror(vm.v);
  const SQChar *e = nullptr;
  sq_getstring(vm.v, -1, &e);
  EXPECT_STREQ(e, "invalid type tag");
  // sq_call removed its one argument; re, the closure and the error text are left.
  sq_pop(vm.v, 3);
}

} // namespace
