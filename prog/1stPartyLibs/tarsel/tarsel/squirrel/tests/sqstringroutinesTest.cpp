// The shared string routines: fixed cases and strip and split_by_chars against python3's bytes methods.
#include "vmTestSupport.h"

#include <sqbaselib.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

namespace
{
using Routine = SQInteger (*)(HSQUIRRELVM, SQInteger);

// Runs a routine over the string s at position 1 and the further string arguments; the result as a value.
SQObjectPtr run(HSQUIRRELVM v, Routine r, const std::string &s, const std::vector<std::string> &args = {},
                int skipEmpty = -1)
{
  // The routines find their arguments by stack position, so the stack must be empty for s to land
  // at position 1.
  sq_settop(v, 0);
  sq_pushstring(v, s.data(), SQInteger(s.size()));
  for (const std::string &a : args) sq_pushstring(v, a.data(), SQInteger(a.size()));
  // With -1 the flag is not pushed at all, which exercises the routine's default.
  if (skipEmpty >= 0) sq_pushbool(v, skipEmpty);
  SQInteger rc = r(v, 1);
  SQObjectPtr out;
  // Takes a reference before the stack is cleared. If the routine returned anything but 1, the
  // result stays null, and text and pieces turn that into a marker string.
  if (rc == 1) out = v->Top();
  sq_settop(v, 0);
  return out;
}

std::string text(const SQObjectPtr &o)
{
  // Built from the stored length, so null bytes inside the result are compared too.
  return sq_type(o) == OT_STRING ? std::string(_stringval(o), size_t(_string(o)->_len)) : "<not a string>";
}

std::vector<std::string> pieces(const SQObjectPtr &o)
{
  std::vector<std::string> out;
  if (sq_type(o) != OT_ARRAY) return {"<not an array>"};
  for (SQInteger i = 0; i < _array(o)->Size(); i++) out.push_back(text(_array(o)->_values[uint32_t(i)]));
  return out;
}

std::string hex(const std::string &s)
{
  static const char d[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up from becoming negative indexes. The digits are
  // lower case, as python's bytes.hex writes them.
  for (unsigned char c : s)
  {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}
} // namespace

TEST(SqStringRoutines, FixedCases)
{
  VmFamily f;
  using namespace std::string_literals;
  // Texts with a null byte carry the s suffix, since a plain literal would be cut there on
  // conversion. The rows pin how the routines differ: strip and rstrip work by length and keep an
  // inner null, while lstrip ends its result at the first one.
  struct
  {
    Routine r;
    std::string in, want;
  } const cases[] = {
      {_sq_string_strip_impl, "\t a b \n", "a b"},
      {_sq_string_strip_impl, "   ", ""},
      {_sq_string_strip_impl, " a\0b "s, "a\0b"s},
      {_sq_string_lstrip_impl, "  a\0b"s, "a"},
      {_sq_string_lstrip_impl, " \r\n", ""},
      {_sq_string_rstrip_impl, "a  ", "a"},
      {_sq_string_rstrip_impl, " a\0 "s, " a\0"s},
      {_sq_string_escape_impl, "a\"b\n", "a\\\"b\\n"},
      {_sq_string_escape_impl, "\xff\x01", "\\xff\\x01"},
      {_sq_string_escape_impl, "'\\\0\a\b\t\v\f\r"s, "\\'\\\\\\0\\a\\b\\t\\v\\f\\r"},
      {_sq_string_escape_impl, "\x7f ~", "\\x7f ~"},
      {_sq_string_escape_impl, "", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(text(run(f.v, c.r, c.in)), c.want) << hex(c.in);

  // An unchanged text is the same string object.
  sq_pushstring(f.v, "abc", 3);
  // Holds the input, so its address can be compared with that of the result pushed above it.
  SQObjectPtr abc = f.v->Top();
  ASSERT_EQ(_sq_string_escape_impl(f.v, 1), 1);
  EXPECT_EQ(_string(f.v->Top()), _string(abc));
  sq_settop(f.v, 0);

  // Each separator character splits by itself, so the comma and semicolon enclose an empty piece.
  // The empty piece after the last separator is dropped.
  EXPECT_EQ(pieces(run(f.v, _sq_string_split_by_chars_impl, "a,;b,", {",;"})),
            (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(pieces(run(f.v, _sq_string_split_by_chars_impl, "a,;b,", {",;"}, 1)), (std::vector<std::string>{"a", "b"}));
  // Only the trailing empty piece is dropped; a leading one stays.
  EXPECT_EQ(pieces(run(f.v, _sq_string_split_by_chars_impl, ",a", {","})), (std::vector<std::string>{"", "a"}));
  EXPECT_EQ(pieces(run(f.v, _sq_string_split_by_chars_impl, "", {","})), std::vector<std::string>{});
  // Splitting ends at the first null byte, so the c after it never appears.
  EXPECT_EQ(pieces(run(f.v, _sq_string_split_by_chars_impl, "a,b\0,c"s, {","})), (std::vector<std::string>{"a", "b"}));

  // Called directly instead of through run, which would discard the error along with the stack.
  sq_pushstring(f.v, "abc", 3);
  sq_pushstring(f.v, "", 0);
  EXPECT_LT(_sq_string_split_by_chars_impl(f.v, 1), 0);
  sq_getlasterror(f.v);
  EXPECT_EQ(text(f.v->Top()), "empty separators string");
  sq_settop(f.v, 0);

  // A result that is not a bool counts as false.
  auto truth = [&](Routine r, const std::string &s, const std::string &a)
  {
    SQObjectPtr o = run(f.v, r, s, {a});
    return sq_type(o) == OT_BOOL && _integer(o) != 0;
  };
  EXPECT_TRUE(truth(_sq_string_startswith_impl, "abc", ""));
  EXPECT_TRUE(truth(_sq_string_startswith_impl, "abc", "ab"));
  EXPECT_FALSE(truth(_sq_string_startswith_impl, "abc", "abcd"));
  EXPECT_TRUE(truth(_sq_string_startswith_impl, "a\0b"s, "a\0"s));
  // The bytes differ only behind the null, so the comparison has to go by length.
  EXPECT_FALSE(truth(_sq_string_startswith_impl, "a\0b"s, "a\0c"s));
  // A suffix longer than the text has to fail before any byte is compared at a negative offset.
  EXPECT_FALSE(truth(_sq_string_endswith_impl, "a", "ab"));
  EXPECT_TRUE(truth(_sq_string_endswith_impl, "xab", "ab"));
  EXPECT_TRUE(truth(_sq_string_endswith_impl, "", ""));
}

// Random ASCII strings rich in blanks and separators; python3 gives strip and split (separators mapped to one
// byte, bytes.split, the trailing empty piece dropped, empties dropped with skip_empty).
TEST(SqStringRoutines, StripAndSplitMatchPython)
{
  VmFamily f;
  // The fixed seed gives the same inputs on every run.
  std::mt19937 rng(20261217);
  const std::string seps = ",; ";
  std::vector<std::string> inputs;
  for (int i = 0; i < 10000; i++)
  {
    std::string s;
    int len = int(rng() % 24);
    for (int j = 0; j < len; j++)
    {
      // About a quarter of the bytes are whitespace, a quarter separators and half any value from
      // 1 to 127. Zero is never drawn, because the splitter stops at a null byte and python does
      // not.
      unsigned r = rng() % 4;
      if (r == 0)
        s += " \t\n\v\f\r"[rng() % 6];
      else if (r == 1)
        s += seps[rng() % seps.size()];
      else
        s += char(1 + rng() % 127);
    }
    inputs.push_back(s);
  }

  // An array and not a pointer to a literal, because mkstemp writes the final name into it.
  char path[] = "/tmp/sqstrroutinesXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE *in = fdopen(fd, "w");
  // Hex keeps newlines in the data from breaking the one-line-per-input format. An empty input
  // becomes a blank line, which python reads as empty bytes.
  for (const std::string &s : inputs) fprintf(in, "%s\n", hex(s).c_str());
  // Flushes the file before python opens it and closes fd with it.
  fclose(in);

  // The script is passed inside double quotes on the shell's command line, so it must contain no
  // double quote, dollar sign, backquote or backslash.
  const char *script = "import sys\n"
                       "for line in open(sys.argv[1]):\n"
                       "  s = bytes.fromhex(line.strip())\n"
                       "  t = s.replace(b';', b',').replace(b' ', b',')\n"
                       "  p = t.split(b',')\n"
                       "  if p[-1] == b'': p.pop()\n"
                       "  q = [x for x in p if x]\n"
                       "  print(s.strip().hex() + '|' + ','.join(x.hex() for x in p) + '|' + "
                       "','.join(x.hex() for x in q))\n";
  std::string cmd = std::string("/usr/bin/python3 -c \"") + script + "\" " + path;
  FILE *out = popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::vector<std::string> expected;
  // Inputs have at most 23 bytes, so each of the three fields is at most 46 characters long and
  // one fgets reads a whole line.
  char buf[4096];
  while (fgets(buf, sizeof buf, out))
  {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    expected.push_back(line);
  }
  // The exit status reveals a script that failed halfway.
  EXPECT_EQ(pclose(out), 0);
  unlink(path);
  // The loop below indexes both lists together, so it must not start with a line missing.
  ASSERT_EQ(expected.size(), inputs.size());

  auto joined = [](const std::vector<std::string> &v)
  {
    std::string out;
    for (size_t i = 0; i < v.size(); i++) out += (i ? "," : "") + hex(v[i]);
    return out;
  };
  // Stops after five differing inputs, so a broken routine does not print thousands of failures.
  int mismatches = 0;
  for (size_t i = 0; i < inputs.size() && mismatches < 5; i++)
  {
    // Builds the line in the script's format: stripped text, all pieces, then the non-empty
    // pieces.
    std::string got = hex(text(run(f.v, _sq_string_strip_impl, inputs[i]))) + "|" +
                      joined(pieces(run(f.v, _sq_string_split_by_chars_impl, inputs[i], {seps}))) + "|" +
                      joined(pieces(run(f.v, _sq_string_split_by_chars_impl, inputs[i], {seps}, 1)));
    if (got != expected[i]) mismatches++;
    EXPECT_EQ(got, expected[i]) << "input " << hex(inputs[i]);
  }
}
