// Tests of the regular-expression engine: search offsets against python3 re, compile errors, deliberate differences.
#include "stdTestSupport.h"
#include "kor_testSupport.h"

#include <sqstdrex.h>

#include <gtest/gtest.h>

#include <sstream>

namespace
{

// Keeps a compiled pattern for the length of a scope. When the pattern is refused, exp is null,
// error points to the message, and the destructor passes that null to sqstd_rex_free.
struct Rex
{
  explicit Rex(const char *pattern) : exp(sqstd_rex_compile(nullptr, pattern, &error)) {}
  ~Rex() { sqstd_rex_free(exp); }
  // Must stay declared before exp. Members are initialised in declaration order, and compiling
  // into exp writes the message here; the other way round, the nullptr initialiser would wipe it
  // out.
  const SQChar *error = nullptr;
  SQRex *exp;
};

// [begin, end) of the first match, or {-1, -1}.
std::pair<long, long> search(SQRex *exp, const std::string &text)
{
  // The text is passed as two pointers, not as a C string, so it may hold zero bytes, as one of
  // the cases below does.
  const SQChar *b = nullptr, *e = nullptr;
  if (!sqstd_rex_searchrange(exp, text.data(), text.data() + text.size(), &b, &e)) return {-1, -1};
  return {long(b - text.data()), long(e - text.data())};
}

// Makes a Python literal in single quotes by escaping backslashes and quotes, so \d+ becomes
// '\\d+'. A line break is not escaped and would end the literal early.
std::string py_quote(const std::string &s)
{
  std::string out = "'";
  for (char c : s)
  {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// Python computes the expected offsets, so the table holds only inputs. For example, b+ in aabbbcc
// must give 2 and 5 from both engines.
TEST(SqStdRex, SearchOffsetsEqualPythonRe)
{
  // Patterns where looking one element ahead and backtracking choose alike.
  const std::pair<const char *, const char *> cases[] = {
      {"abc", "xxabcxx"},
      {"a.c", "zzabcabc"},
      {"b+", "aabbbcc"},
      {"ab*c", "xacxabbbc"},
      {"colou?r", "my colour"},
      {"x{2,3}", "axxxxb"},
      {"x{3}", "xxaxxxx"},
      {"x{2,}y", "xxxxy"},
      {"[a-c]+", "zzbcaq"},
      {"[^0-9]+", "123ab4"},
      {"\\d+", "ab 4711 x"},
      {"\\s+\\w", "a  \tb"},
      {"\\W", "ab_c-d"},
      {"\\D\\S", "12 3a"},
      {"^ab", "abab"},
      {"ab$", "abab"},
      {"a|b|c", "zzc"},
      {"(ab)+", "xababab"},
      {"(?:ab|cd)+e", "abcdcde"},
      {"cat|dog", "hotdog cat"},
      {"\\bfoo", "foo"},
      {"[-a]+", "x-a-y"},
      {"[a-c-]+", "q-b-z"},
      {"\\.", "a.b"},
      {"a\\+b", "aa+b"},
      {"[\\]x]", "a]"},
      {"a\\b", "a b"},
      {"(a|b)c", "aabc"},
      {"[\\d_]+", "a1_2b"},
      {"q?ab", "qab"},
      {"h.*o", "hello"},
      {"[ab]{2}c", "babc"},
      {"z", "abc"},
      {"(x)(y)(z)", "wxyz"},
      {"\\w+@\\w+", "mail a@b!"},
      {"[^ ]+ [^ ]+", "one two three"},
  };
  // All cases go into one script, so python3 starts once. It prints one pair per case, and the
  // second loop must read the pairs in the same order. re.ASCII keeps \w, \d and \s to ASCII
  // characters.
  std::ostringstream py;
  py << "import re\n";
  for (auto &[p, t] : cases)
    py << "m=re.search(" << py_quote(p) << "," << py_quote(t)
       << ",re.ASCII)\nprint(m.start() if m else -1, m.end() if m else -1)\n";
  std::istringstream ref(run_python(py.str(), ""));
  for (auto &[p, t] : cases)
  {
    // -2 is neither an offset nor the -1 of a failed search, so it stays only if the output ended
    // too early.
    long b = -2, e = -2;
    ref >> b >> e;
    ASSERT_NE(b, -2) << "python3 gave no answer";
    Rex r(p);
    ASSERT_TRUE(r.exp) << p << ": " << r.error;
    EXPECT_EQ(search(r.exp, t), std::make_pair(b, e)) << p << " in " << t;
  }
}

// The messages are compared whole, so rewording one in the engine means changing it here as well.
TEST(SqStdRex, CompileErrors)
{
  // The bytes 0x01 and 0xc3 are refused when they stand bare, while the list further down accepts
  // 0xff after a backslash. A class escape such as \d cannot be the start of a range.
  const std::pair<const char *, const char *> cases[] = {
      {"", "letter expected"},
      {"a|", "letter expected"},
      {"\x01", "letter expected"},
      {"\xc3\xa9", "letter expected"},
      {"a\\", "letter expected for argument of escape sequence"},
      {"[!-\\", "letter expected for argument of escape sequence"},
      {"\\m", "balanced chars expected"},
      {"\\m(", "balanced chars expected"},
      {"\\m((", "open/close char can't be the same"},
      {"(a", "expected paren"},
      {"()", "expected paren"},
      {"(a|)", "expected paren"},
      {"(?=a)", "expected paren"},
      {"a{2", ", or } expected"},
      {"a{2,3", "expected paren"},
      {"a{x}", "number expected"},
      {"a{1234567890}", "overflow in numeric constant"},
      {"[]", "empty class"},
      {"[^]", "empty class"},
      {"[a-]", "unfinished range"},
      {"[z-a]", "invalid range"},
      {"[\\d-z]", "invalid range"},
      {"[abc", "letter expected"},
      {"a)", "unexpected character"},
      {"a**", "unexpected character"},
  };
  for (auto &[p, msg] : cases)
  {
    Rex r(p);
    EXPECT_EQ(r.exp, nullptr) << p;
    EXPECT_STREQ(r.error, msg) << p;
  }
  // Accepted forms that look like errors.
  for (const char *p : {")", "*a", "a*?", "[-a]", "[a-c-]", "\\\xff", "a{3,1}", "a^"})
  {
    Rex r(p);
    // error stays null after a successful compile, and streaming a null string must be avoided.
    EXPECT_TRUE(r.exp) << p << ": " << (r.error ? r.error : "");
  }
  // The error pointer is optional: a caller passing null still gets a null result for a bad
  // pattern.
  EXPECT_EQ(sqstd_rex_compile(nullptr, "(", nullptr), nullptr);
}

// These results differ from those of a backtracking engine, and scripts may see them, so each one
// is pinned by its offsets.
TEST(SqStdRex, NoBacktrackingAndOtherDeliberateDifferences)
{
  struct Case
  {
    const char *pattern;
    std::string text;
    long begin, end;
  };
  // Offsets count bytes and the end is exclusive; -1, -1 means no match. For \m() in f((x), the
  // bracket at 1 has no partner, so the search moves on and finds (x) at 2 to 5.
  const Case cases[] = {
      {"a*a", "aa", 0, 2},
      {"a*a", "a", -1, -1},  // the repetition takes the byte, the literal then fails, nothing is retried
      {"a*?", "aa?", 0, 3},  // no lazy quantifier: a literal question mark
      {"a^b", "xa^b", 1, 4}, // ^ not first in a list is a literal
      {"$", "abc", -1, -1},  // the text end itself is never tried
      {"a*", "", -1, -1},
      {"\\mab", "xa(ab)a b", 3, 5},
      {"\\m()", "f((x)(y)) z", 1, 9},
      {"\\m()", "f((x)", 2, 5},
      {"\\m()", "f((x", -1, -1},
      {"\\bb", "a b", -1, -1}, // a boundary is a change of white space, not of word characters
      {"\\bfoo", "a foo", -1, -1},
      {"\\Bb", "ab", 1, 2},
      {"[\\b]", "xb", 1, 2},
      {"\\lx\\u", "axB", 0, 3},
      {"\\p+", "ab!?c", 2, 4},
      {"\\c", "a\tb", 1, 2},
      {"\\\xff", "a\xff", 1, 2},
      {"a{0}b", "ab", 1, 2},
      {"a{3,1}", "aaa", -1, -1},
    // Repetitions of bodies that match empty end as the full count of empty rounds would.
    {"(a*){3}", "b", 0, 0},
    {"(a*){3}b", "b", 0, 1},
    {"(a*){3,1}", "b", -1, -1},
    {"(a*)*b", "xb", 1, 2},
    {"(a*){2,}b", "b", 0, 1},
    {"((\\`*)*d*)*", std::string(13, '\0') + "|x", 0, 0},
    {"((a*)*(b*)*)*c", "zzc", 2, 3},
  };
  for (const Case &c : cases)
  {
    Rex r(c.pattern);
    ASSERT_TRUE(r.exp) << c.pattern << ": " << r.error;
    EXPECT_EQ(search(r.exp, c.text), std::make_pair(c.begin, c.end)) << c.pattern << " in " << c.text;
  }
  // sqstd_rex_match compares the whole text and accepts an empty one, whereas the search in the
  // table above finds nothing in an empty text.
  Rex star("a*");
  EXPECT_TRUE(sqstd_rex_match(star.exp, ""));
  // One repetition takes at most 65536 rounds. The search therefore ends there, and the match of
  // the whole text fails on the 4464 bytes left over.
  std::string many(70000, 'a');
  EXPECT_EQ(search(star.exp, many), std::make_pair(0L, 65536L));
  EXPECT_FALSE(sqstd_rex_match(star.exp, many.c_str()));
  Rex whole("a+b");
  EXPECT_TRUE(sqstd_rex_match(whole.exp, "aab"));
  // The trailing c is not consumed, so the whole text does not match, even though a search would
  // find aab.
  EXPECT_FALSE(sqstd_rex_match(whole.exp, "aabc"));
}

// The group records after a search, as (begin, end) offsets; (-1, -1) for a group without a record.
std::vector<std::pair<long, long>> groups(SQRex *exp, const std::string &text)
{
  // Only the records left in exp matter, so the result is dropped. They point into text, which
  // must outlive the loop.
  search(exp, text);
  std::vector<std::pair<long, long>> out;
  // Index 0 is the whole match; the groups follow in the order of their opening brackets.
  for (SQInteger g = 0; g < sqstd_rex_getsubexpcount(exp); g++)
  {
    SQRexMatch m;
    sqstd_rex_getsubexp(exp, g, &m);
    if (!m.begin)
      out.push_back({-1, -1});
    else
      out.push_back({long(m.begin - text.data()), long(m.begin - text.data() + m.len)});
  }
  return out;
}

TEST(SqStdRex, GroupRecords)
{
  using G = std::vector<std::pair<long, long>>;
  // A repeated group keeps the record of its first round, 0 to 1, not that of its last.
  Rex rep("(a)+");
  EXPECT_EQ(groups(rep.exp, "aaa"), (G{{0, 3}, {0, 1}}));
  // A group that matched nothing still has a record, an empty one at 0, unlike a group that took
  // no part.
  Rex empty("(a*)");
  EXPECT_EQ(groups(empty.exp, "b"), (G{{0, 0}, {0, 0}}));
  // Sibling groups all record, after nested ones too.
  Rex siblings("((a))(b)");
  EXPECT_EQ(groups(siblings.exp, "xab"), (G{{1, 3}, {1, 2}, {1, 2}, {2, 3}}));
  // The branch not taken has no record, which keeps the second group at index 2.
  Rex alt("(a)|(b)");
  EXPECT_EQ(groups(alt.exp, "b"), (G{{0, 1}, {-1, -1}, {0, 1}}));
  Rex three("(\\d+)-(\\d+)-(\\d+)");
  EXPECT_EQ(groups(three.exp, "on 2024-05-17."), (G{{3, 13}, {3, 7}, {8, 10}, {11, 13}}));
  // Three groups and the whole match make 4, so 3 is the last valid index; both 4 and -1 are
  // refused.
  EXPECT_EQ(sqstd_rex_getsubexpcount(three.exp), 4);
  SQRexMatch m;
  EXPECT_FALSE(sqstd_rex_getsubexp(three.exp, 4, &m));
  EXPECT_FALSE(sqstd_rex_getsubexp(three.exp, -1, &m));
  Rex plain("abc");
  EXPECT_EQ(sqstd_rex_getsubexpcount(plain.exp), 1);
}

TEST(SqStdRex, HugePatternsNeitherOverflowNorRecursePerElement)
{
  // Each pattern is about 100000 bytes long and strains another construct: a plain list,
  // alternatives, repetitions and classes. Code that recursed once per element could run out of
  // stack on them.
  const std::string shapes[] = {std::string(100000, 'a'),
                                []
                                {
                                  std::string s;
                                  for (int k = 0; k < 50000; k++) s += "a|";
                                  return s + "b";
                                }(),
                                []
                                {
                                  std::string s;
                                  for (int k = 0; k < 50000; k++) s += "a+";
                                  return s;
                                }(),
                                []
                                {
                                  std::string s;
                                  for (int k = 0; k < 33333; k++) s += "[a]";
                                  return s;
                                }()};
  for (const std::string &p : shapes)
  {
    Rex r(p.c_str());
    ASSERT_TRUE(r.exp) << r.error;
    // Only returning matters here; what was found is not checked.
    search(r.exp, std::string(300, 'a') + "b");
  }
  // The b is the last of 50001 alternatives, so all those before it must be tried and fail first.
  Rex alts(shapes[1].c_str());
  EXPECT_EQ(search(alts.exp, "xb"), std::make_pair(1L, 2L));
  // Deep nesting is refused instead of exhausting the stack.
  std::string deep = std::string(100000, '(') + "a" + std::string(100000, ')');
  // The limit lies somewhere between the 100000 levels refused here and the 100 accepted below;
  // the test does not fix its exact value.
  Rex r(deep.c_str());
  EXPECT_EQ(r.exp, nullptr);
  EXPECT_STREQ(r.error, "pattern nested too deeply");
  std::string ok = std::string(100, '(') + "a" + std::string(100, ')');
  Rex fine(ok.c_str());
  ASSERT_TRUE(fine.exp);
  // One record for each of the 100 groups and one for the whole match.
  EXPECT_EQ(sqstd_rex_getsubexpcount(fine.exp), 101);
  EXPECT_EQ(search(fine.exp, "ba"), std::make_pair(1L, 2L));
}

} // namespace
