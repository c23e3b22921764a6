// The "regexp2" class against python3's re (ASCII classes) and PCRE's own pcregrep, and runaway matches on the main
// thread and on a thread with a 256 KB stack.
#include <bindTarselEx/sqRegExp.h>
#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <string>

using bindtarsel::RegExp;

namespace
{
// pattern, subject, replacement (rewrite template; the python template is derived from it).
const struct
{
  const char *pattern, *subject, *rewrite;
} cases[] = {
    {"a+", "baaac", "<\\0>"},
    {"(\\d+)-(\\d+)", "1-2 and 30-40", "\\2:\\1"},
    {"x*", "abc", "-"},
    {"x*", "\xC3\xA9t\xC3\xA9", "-"},
    {"^.{4}$", "caf\xC3\xA9", "[\\0]"},
    {"\\w+", "hello world", "\\0\\0"},
    {"(\\w)(\\d)", "a1 b2 c3", "\\2\\1"},
    {"\\s+", " a  b\tc ", "_"},
    {"^", "abc", ">"},
    {"$", "abc", "<"},
    {"b*", "abbbc", "[\\0]"},
    {"(?i)AB", "xaBy", "\\0!"},
    {"[\xC3\xA9\xE2\x82\xAC]", "a\xE2\x82\xAC\xC3\xA9", "."},
    {"(a|b)+", "ababc", "<\\1>"},
    {"\\bw", "a wide w", "W"},
    {"", "", "-"},
};

// Hex needs no escaping, whatever bytes the pattern holds: "a+" becomes 612b. Decoding gives
// python a str, so it counts characters as the class under test must: "^.{4}$" has to match the
// five bytes of "caf\xC3\xA9".
std::string pyquote(const std::string &s)
{
  std::string hex;
  static const char d[] = "0123456789abcdef";
  for (unsigned char c : s) hex += std::string{d[c >> 4], d[c & 15]};
  return "bytes.fromhex('" + hex + "').decode()";
}

// The python template of a rewrite: \n becomes \g<n>.
std::string py_template(const char *rewrite)
{
  // "\\2:\\1" becomes "\\g<2>:\\g<1>". The long form is needed for group 0, because python reads
  // "\\0" in a template as a NUL character.
  std::string t;
  for (const char *r = rewrite; *r; r++)
    if (r[0] == '\\' && r[1] >= '0' && r[1] <= '9')
    {
      t += std::string("\\g<") + r[1] + ">";
      r++;
    }
    else
      t += *r;
  return t;
}

// The signature is that of a thread start routine, so the same code runs directly and on the small
// stack. The 4 marks that the end was reached: 4 alone means both matches returned false, 0 that
// it did not finish.
void *runaway(void *result)
{
  std::string big(1000000, 'a');
  // This subject does fit the pattern, so false here means that the matcher gave up.
  bool a = RegExp("(a|b)*c").match((big + "c").c_str());
  bool b = RegExp("(?:a+)+b").match(std::string(10000000, 'a').c_str());
  *static_cast<int *>(result) = (a ? 1 : 0) + (b ? 2 : 0) + 4;
  return nullptr;
}
} // namespace

TEST(RegExp, AgreesWithPythonRe)
{
  std::string script = "import re\n", ours;
  for (const auto &c : cases)
  {
    RegExp re(c.pattern);
    ours += std::string(re.match(c.subject) ? "T" : "F") + (re.fullMatch(c.subject) ? "T" : "F") + " " +
            re.replace(c.rewrite, c.subject) + "\n";
    script += "p, s = " + pyquote(c.pattern) + ", " + pyquote(c.subject) + "\n";
    script += "print(('T' if re.search(p, s, re.A) else 'F') + ('T' if re.fullmatch(p, s, re.A) else 'F'), re.sub(p, " +
              pyquote(py_template(c.rewrite)) + ", s, flags=re.A))\n";
  }
  EXPECT_EQ(ours, run_python(script));
}

TEST(RegExp, MatchAgreesWithPcregrep)
{
  TempDir dir;
  for (const auto &c : cases)
  {
    // The empty subject is compared with python only.
    if (!*c.subject) continue;
    std::string file = dir.write("subject", std::string(c.subject) + "\n");
    int status = -1;
    run_command("pcregrep -u -q " + shell_quote(c.pattern) + " " + shell_quote(file), &status);
    EXPECT_EQ(RegExp(c.pattern).match(c.subject), status == 0) << c.pattern << " " << c.subject;
  }
}

TEST(RegExp, RunawayMatchesAreNoMatch)
{
  int main = 0;
  runaway(&main);
  EXPECT_EQ(main, 4);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // A matcher that recursed once per subject character would overrun these 262144 bytes long
  // before the million characters end.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  int small = 0;
  ASSERT_EQ(pthread_create(&thread, &attr, runaway, &small), 0);
  // The thread writes into a local of this function, so it must end before the value is read.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(small, 4);
}
