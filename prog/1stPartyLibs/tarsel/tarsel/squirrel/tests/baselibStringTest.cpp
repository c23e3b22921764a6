// Default methods of strings, numbers, bools and null, called through the embedding API.
#include "baselibTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace
{
SQObjectPtr I(SQInteger i)
{
  return SQObjectPtr(i);
}

// The leading 'x' keeps a zero-length string visible as a field, because the model splits its
// input line on whitespace. Two bytes 'a' and zero become "x6100". Iterating as unsigned char
// keeps the digit index within 0..15 for bytes above 127.
std::string hex(const std::string &s)
{
  static const char digits[] = "0123456789abcdef";
  std::string out = "x";
  for (unsigned char c : s)
  {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The line the python model prints for a result: strings in hex, lists of them joined by ',', "!" for errors.
std::string line_of(const MethodResult &r)
{
  // The model has no case that prints "!", so an unexpected script error shows up as a differing
  // line.
  if (!r.ok) return "!";
  switch (sq_type(r.res))
  {
  case OT_STRING:
    // The length comes from _len, not from a terminator, so bytes after an embedded zero are
    // compared too.
    return hex(std::string(_stringval(r.res), size_t(_string(r.res)->_len)));
  case OT_ARRAY:
  {
    std::string s = "[";
    for (SQInteger i = 0; i < _array(r.res)->Size(); i++)
    {
      // Elements are read as strings without a type check, which holds for the split results
      // passed here.
      const SQObjectPtr &e = _array(r.res)->_values[uint32_t(i)];
      s += (i ? "," : "") + hex(std::string(_stringval(e), size_t(_string(e)->_len)));
    }
    return s + "]";
  }
  default:
    return show(r.res);
  }
}

SQInteger keep_even(HSQUIRRELVM v)
{
  SQInteger x = 0;
  // Stack index 1 is 'this', so the first real argument is at 2. Returning 1 hands the pushed bool
  // back as the filter's verdict.
  sq_getinteger(v, 2, &x);
  sq_pushbool(v, x % 2 == 0);
  return 1;
}

// Looks up the constructor in the built-in class of the given type and calls it as a plain value
// with a null 'this'. If the lookup fails, the call still goes ahead on a null value, after the
// failure is recorded.
MethodResult call_ctor(VmFamily &f, SQObjectType type, const std::vector<SQObjectPtr> &args)
{
  SQObjectPtr ctor;
  EXPECT_TRUE(f.v->GetBuiltInClassForType(type)->Get(f.str("constructor"), ctor));
  return call_value(f, ctor, SQObjectPtr(), args);
}
} // namespace

// Each round appends one input line and twelve result lines; the Python model runs once at the end
// over the whole batch, and the two texts must match exactly.
TEST(BaselibString, RandomCasesMatchPythonBytes)
{
  VmFamily f;
  // The fixed seed, together with plain modulo instead of a library distribution, gives the same
  // cases on each run and standard library.
  std::mt19937 rng(77);
  // The tenth character is a zero byte, appended separately. The small alphabet makes matches,
  // separators and whitespace runs frequent.
  const std::string alphabet = std::string("aAbB,; \t\n", 9) + std::string(1, '\0');
  auto rnd_str = [&](int maxlen, int minlen)
  {
    std::string s;
    for (int n = minlen + int(rng() % unsigned(maxlen - minlen + 1)); n > 0; n--)
      s += alphabet[rng() % alphabet.size()];
    return s;
  };
  auto rnd_int = [&](int lo, int hi) { return lo + int(rng() % unsigned(hi - lo + 1)); };
  std::string input, got;
  for (int i = 0; i < 400; i++)
  {
    // The substring has at least one byte because indexof and split reject an empty one; the
    // replacement may have none.
    std::string s = rnd_str(12, 0), sub = rnd_str(2, 1), to = rnd_str(3, 0);
    SQObjectPtr so = f.str(s.data(), SQInteger(s.size()));
    SQObjectPtr subo = f.str(sub.data(), SQInteger(sub.size())), too = f.str(to.data(), SQInteger(to.size()));
    int a = rnd_int(-15, 15), b = rnd_int(-15, 15), start = rnd_int(-3, 14);
    // Unlike a and b, which may lie far outside the string because slice clamps them, these
    // satisfy 0 <= lo <= hi <= size, since the case methods raise an error on a bad range.
    int lo = rnd_int(0, int(s.size())), hi = rnd_int(lo, int(s.size()));
    // The eight fields must stay in the order in which the Python script unpacks them.
    input += hex(s) + " " + hex(sub) + " " + hex(to) + " " + std::to_string(a) + " " + std::to_string(b) + " " +
             std::to_string(start) + " " + std::to_string(lo) + " " + std::to_string(hi) + "\n";
    // The twelve calls from here must keep the order of the script's prints, or later lines are
    // compared with the wrong method.
    got += line_of(call_method(f, so, "slice", {I(a), I(b)})) + "\n";
    got += line_of(call_method(f, so, "slice", {I(a)})) + "\n";
    got += line_of(call_method(f, so, "indexof", {subo, I(start)})) + "\n";
    got += line_of(call_method(f, so, "indexof", {subo})) + "\n";
    got += line_of(call_method(f, so, "contains", {subo})) + "\n";
    got += line_of(call_method(f, so, "replace", {subo, too})) + "\n";
    got += line_of(call_method(f, so, "split", {subo})) + "\n";
    got += line_of(call_method(f, so, "split")) + "\n";
    got += line_of(call_method(f, so, "tolower")) + "\n";
    got += line_of(call_method(f, so, "toupper", {I(lo), I(hi)})) + "\n";
    got += line_of(call_method(f, so, "startswith", {subo})) + "\n";
    got += line_of(call_method(f, so, "endswith", {subo})) + "\n";
  }
  // The model's find gives null unless 0 <= start < len(s), so a negative start is not counted
  // from the end as Python itself would do. Working on bytes limits case mapping and whitespace to
  // ASCII.
  std::string expect = run_python(R"PY(
import sys
h = lambda b: 'x' + b.hex()
hl = lambda l: '[' + ','.join(h(x) for x in l) + ']'
tf = lambda x: 'true' if x else 'false'
for line in sys.stdin:
    s, sub, to, a, b, start, lo, hi = line.split()
    s, sub, to = bytes.fromhex(s[1:]), bytes.fromhex(sub[1:]), bytes.fromhex(to[1:])
    a, b, start, lo, hi = int(a), int(b), int(start), int(lo), int(hi)
    find = lambda st: 'null' if not (0 <= st < len(s)) or s.find(sub, st) < 0 else str(s.find(sub, st))
    print(h(s[a:b])); print(h(s[a:])); print(find(start)); print(find(0))
    print(tf(find(0) != 'null'))
    print(h(s.replace(sub, to))); print(hl(s.split(sub))); print(hl(s.split()))
    print(h(s.lower())); print(h(s[:lo] + s[lo:hi].upper() + s[hi:]))
    print(tf(s.startswith(sub))); print(tf(s.endswith(sub)))
)PY",
                                  input);
  // No output at all means the model did not run properly, so stop before printing a huge, useless
  // difference.
  ASSERT_FALSE(expect.empty());
  EXPECT_EQ(got, expect);
}

TEST(BaselibString, ZeroBytesCountInSearches)
{
  VmFamily f;
  // The explicit length is needed because a length taken from the terminator would stop after 'a'.
  // The zero byte occupies index 1, which puts 'b' at 2.
  SQObjectPtr s = f.str("a\0b,c", 5);
  EXPECT_EQ(show(call_method(f, s, "indexof", {f.str("b")}).res), "2");
  EXPECT_EQ(show(call_method(f, s, "contains", {f.str("\0b", 2)}).res), "true");
  EXPECT_EQ(show(call_method(f, s, "contains", {f.str("\0c", 2)}).res), "false");
  EXPECT_EQ(show(call_method(f, s, "split", {f.str("\0", 1)}).res), "['a', 'b,c']");
  // The two-byte separator shares just its first byte with the text, so nothing is split. The
  // expected text needs its length of 9 for the same zero bytes.
  EXPECT_EQ(show(call_method(f, f.str("a\0b\0c", 5), "split", {f.str("\0x", 2)}).res), std::string("['a\0b\0c']", 9));
}

TEST(BaselibString, MethodCases)
{
  VmFamily f;
  // Gives subst a named field: {name} is looked up in the table even though the table is the
  // second argument.
  SQObjectPtr tb = tbl(f, {{f.str("name"), f.str("Bob")}});
  struct Case
  {
    // Range handling differs by method: slice clamps, so -10 on "hello" starts at 0, while tolower
    // reports an error for 9 or -9 on "ABCD". Negative indexes within range count from the end, so
    // -3 and -1 select "BC".
    const char *s, *method;
    // For subst, an unmatched placeholder stays as written and inserted text is not scanned again.
    // For concat the receiver is the separator: "x" with 1, 2, 3 gives '1x2x3'. For join, true
    // skips null and zero-length elements, and a function keeps the elements it accepts.
    std::vector<SQObjectPtr> args;
    const char *expect; // show() of the result, or the error after '!'
  } cases[] = {
      {"HeLLo", "tolower", {}, "'hello'"},
      {"ABCD", "tolower", {I(1), I(3)}, "'AbcD'"},
      {"ABCD", "tolower", {I(-3), I(-1)}, "'AbcD'"},
      {"ABCD", "tolower", {I(3), I(1)}, "!wrong indexes"},
      {"ABCD", "tolower", {I(0), I(9)}, "!slice out of range"},
      {"ABCD", "tolower", {I(-9), I(2)}, "!slice out of range"},
      {"hello", "slice", {I(1), I(-1)}, "'ell'"},
      {"hello", "slice", {I(-10)}, "'hello'"},
      {"a.b.c", "indexof", {f.str(".")}, "1"},
      {"a.b.c", "indexof", {f.str("."), I(2)}, "3"},
      {"a.b.c", "indexof", {f.str("x")}, "null"},
      {"a.b.c", "indexof", {f.str("")}, "!empty substring"},
      {"a.b.c", "contains", {f.str("")}, "!empty substring"},
      {"a.b.c", "hasindex", {I(4)}, "true"},
      {"a.b.c", "hasindex", {SQObjectPtr(5.5f)}, "false"},
      {"{0} and {1}", "subst", {f.str("x"), I(5)}, "'x and 5'"},
      {"{name}!", "subst", {I(1), tb}, "'Bob!'"},
      {"{2}", "subst", {f.str("x")}, "'{2}'"},
      {"{}", "subst", {f.str("x")}, "'{}'"},
      {"{{0}}", "subst", {f.str("x")}, "'{x}'"},
      {"{0}{0}", "subst", {f.str("{0}")}, "'{0}{0}'"},
      {"{a", "subst", {f.str("x")}, "'{a'"},
      {"aaa", "replace", {f.str("aa"), f.str("b")}, "'ba'"},
      {"banana", "replace", {f.str("a"), f.str("")}, "'bnn'"},
      {"abc", "replace", {f.str(""), f.str("x")}, "'abc'"},
      {", ", "join", {arr(f, {f.str("a"), SQObjectPtr(), f.str(""), f.str("b")}), SQObjectPtr(true)}, "'a, b'"},
      {", ",
       "join",
       {arr(f, {f.str("a"), SQObjectPtr(), f.str(""), f.str("b")}), SQObjectPtr(false)},
       "'a, null, , b'"},
      {", ", "join", {arr(f, {})}, "''"},
      {"-", "join", {arr(f, {I(1), I(2), I(3), I(4)}), native_fn(f, keep_even)}, "'2-4'"},
      {"-", "join", {arr(f, {I(1)}), SQObjectPtr(true), I(0)}, "!Too many arguments"},
      {"x", "concat", {I(1), I(2), I(3)}, "'1x2x3'"},
      {"x", "concat", {I(1)}, "'1'"},
      {"  a  b ", "split", {}, "['a', 'b']"},
      {"a,,b", "split", {f.str(",")}, "['a', '', 'b']"},
      {"a,b,", "split", {f.str(",")}, "['a', 'b', '']"},
      {"", "split", {f.str(",")}, "['']"},
      {"", "split", {}, "[]"},
      {"ab", "split", {f.str("")}, "!empty separator"},
      {"12abc", "tointeger", {}, "12"},
      {"1e3", "tointeger", {}, "1000"},
      {"1e3", "tointeger", {I(16)}, "483"},
      {"ff", "tointeger", {I(16)}, "255"},
      {"1.5", "tointeger", {I(16)}, "1"},
      {"-2.9", "tointeger", {}, "-2"},
      {"12", "tointeger", {I(1)}, "!cannot convert the string to integer"},
      {"abc", "tointeger", {}, "!cannot convert the string to integer"},
      {"2.5x", "tofloat", {}, "2.5f"},
      {"x", "tofloat", {}, "!cannot convert the string to float"},
      {"abc", "len", {}, "3"},
      {"abc", "tostring", {}, "'abc'"},
      {"\t a b \n", "strip", {}, "'a b'"},
      {"a,;b,", "split_by_chars", {f.str(",;")}, "['a', '', 'b']"},
      {"abc", "startswith", {f.str("")}, "true"},
      {"a", "endswith", {f.str("ab")}, "false"},
  };
  for (const Case &c : cases)
  {
    MethodResult r = call_method(f, f.str(c.s), c.method, c.args);
    // A leading '!' marks an expected failure; c.expect + 1 skips it to compare the bare message.
    if (c.expect[0] == '!')
    {
      EXPECT_FALSE(r.ok) << c.s << "." << c.method;
      EXPECT_EQ(r.err, c.expect + 1) << c.s << "." << c.method;
    }
    else
    {
      EXPECT_TRUE(r.ok) << c.s << "." << c.method << ": " << r.err;
      EXPECT_EQ(show(r.res), c.expect) << c.s << "." << c.method;
    }
  }
  SQObjectPtr s = f.str("hash me");
  SQInteger h = SQInteger(_string(s)->_hash);
  // The method folds negative hashes into non-negative numbers: -1 becomes 0 and -5 becomes 4.
  EXPECT_EQ(_integer(call_method(f, s, "hash").res), h < 0 ? -h - 1 : h);
  // Cloning a string gives back the same object, not a copy.
  EXPECT_TRUE(sq_isidentical(call_method(f, s, "clone").res, s));
  EXPECT_EQ(sq_type(call_method(f, s, "weakref").res), OT_WEAKREF);
}

// Checks tointeger and tofloat against strtoll and strtod for each text, with the end pointer
// deciding whether any number was found.
TEST(BaselibString, ConversionsFollowTheCLibrary)
{
  VmFamily f;
  const char *texts[] = {"0",
                         "42",
                         "-17",
                         " 8",
                         "+3",
                         "0x1f",
                         "077",
                         "1e2",
                         "1E2",
                         "-3.75",
                         ".5",
                         "9e18",
                         "1e30",
                         "inf",
                         "nan",
                         "12abc",
                         "abc",
                         "",
                         "ff",
                         "z",
                         "10.9e-1",
                         "9223372036854775807",
                         "-9223372036854775808",
                         "99999999999999999999"};
  for (const char *t : texts)
  {
    for (SQInteger base : {10, 16, 0, 2, 36})
    {
      MethodResult r = call_method(f, f.str(t), "tointeger", {I(base)});
      // Below base 14 a '.', 'e' or 'E' selects floating-point parsing; from 14 up just '.' does,
      // because 'e' can be a digit. So "1e2" is 100 in base 10 but 482 in base 16.
      bool dbl = (base < 14 && strpbrk(t, ".eE")) || (base >= 14 && strchr(t, '.'));
      char *end;
      SQInteger expect;
      if (dbl)
      {
        double d = strtod(t, &end);
        // Converting an out-of-range double to an integer is undefined in C++, so the range is
        // tested first; 1e30 is expected to give INT64_MIN. The strtoll path saturates instead, so
        // twenty nines in base 10 give INT64_MAX.
        expect = (d > -9.2233720368547758e18 && d < 9.2233720368547758e18) ? SQInteger(d) : INT64_MIN;
      }
      else
        expect = strtoll(t, &end, int(base));
      // An untouched end pointer means nothing was parsed, as for "abc" in base 10, though the
      // same text is a valid number in base 16. Trailing junk is accepted: "12abc" in base 10
      // gives 12.
      if (end == t)
        EXPECT_FALSE(r.ok) << t << " base " << base;
      else
        EXPECT_EQ(show(r.res), std::to_string(expect)) << t << " base " << base;
    }
    char *end;
    // Parse as double and then narrow, so the expected value is rounded the same way as the one it
    // is compared with.
    float fe = float(strtod(t, &end));
    MethodResult r = call_method(f, f.str(t), "tofloat");
    // NaN needs its own branch below because it never compares equal to itself.
    if (end == t)
      EXPECT_EQ(r.err, "cannot convert the string to float") << t;
    else if (std::isnan(fe))
      EXPECT_TRUE(std::isnan(_float(r.res))) << t;
    else
      EXPECT_EQ(_float(r.res), fe) << t;
  }
}

TEST(BaselibNumber, MethodsAndConstructors)
{
  VmFamily f;
  // Just the low byte is kept: 321 is 256 + 65, which is 'A'. A float is first cut to an integer,
  // so 65.5 gives the same letter.
  EXPECT_EQ(show(call_method(f, I(321), "tochar").res), "'A'");
  EXPECT_EQ(show(call_method(f, SQObjectPtr(65.5f), "tochar").res), "'A'");
  EXPECT_EQ(show(call_method(f, SQObjectPtr(-2.5f), "tointeger").res), "-2");
  EXPECT_EQ(show(call_method(f, SQObjectPtr(true), "tofloat").res), "1f");
  EXPECT_EQ(show(call_method(f, SQObjectPtr(true), "tointeger").res), "1");
  EXPECT_EQ(show(call_method(f, I(7), "tofloat").res), "7f");
  EXPECT_EQ(show(call_method(f, I(7), "tostring").res), "'7'");
  EXPECT_EQ(show(call_method(f, I(7), "clone").res), "7");
  // Numbers are plain values with nothing to refer to, so weakref returns the number itself.
  EXPECT_EQ(show(call_method(f, I(7), "weakref").res), "7");

  struct Case
  {
    // Selects the built-in class whose constructor is called. With no argument it yields that
    // type's zero value; floats are cut toward zero, so -3.9 becomes -3. Strings may carry a base,
    // as with "ff" and 16, and the null constructor ignores its argument.
    SQObjectType type;
    std::vector<SQObjectPtr> args;
    const char *expect;
  } cases[] = {
      {OT_INTEGER, {}, "0"},
      {OT_INTEGER, {SQObjectPtr(true)}, "1"},
      {OT_INTEGER, {SQObjectPtr(-3.9f)}, "-3"},
      {OT_INTEGER, {f.str("ff"), I(16)}, "255"},
      {OT_INTEGER, {f.str("q")}, "!cannot convert string to Integer"},
      {OT_INTEGER, {arr(f, {})}, "!cannot convert to Integer"},
      {OT_FLOAT, {}, "0f"},
      {OT_FLOAT, {f.str("2.5x")}, "2.5f"},
      {OT_FLOAT, {I(3)}, "3f"},
      {OT_FLOAT, {f.str("x")}, "!cannot convert string to Float"},
      {OT_FLOAT, {SQObjectPtr()}, "!cannot convert to Float"},
      {OT_BOOL, {}, "false"},
      {OT_BOOL, {SQObjectPtr(0.0f)}, "false"},
      {OT_BOOL, {f.str("")}, "true"},
      {OT_NULL, {I(1)}, "null"},
      {OT_STRING, {SQObjectPtr()}, "'null'"},
      {OT_STRING, {I(12)}, "'12'"},
  };
  for (const Case &c : cases)
  {
    MethodResult r = call_ctor(f, c.type, c.args);
    // Same '!' convention as in the string cases; on the success branch the error text is added to
    // the message, to explain an unexpected failure.
    if (c.expect[0] == '!')
      EXPECT_EQ(r.err, c.expect + 1) << IdType2Name(c.type);
    else
      EXPECT_EQ(show(r.res), c.expect) << IdType2Name(c.type) << " " << r.err;
  }
}
