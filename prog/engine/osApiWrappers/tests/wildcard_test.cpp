// wildcardfit on its own rules and against python3's fnmatch.fnmatchcase over generated masks and names.
#include <osApiWrappers/kor_wildcard.h>

#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

// Checks the matcher in two ways. A fixed table pins down edge cases such as empty strings,
// adjacent stars and letter case, then 4000 random pairs go through one run_python call as hex
// lines and its answers are read back in the same order. The random masks contain no "[", which
// Python reads as a character class, so only the table shows that brackets match literally.
TEST(Wildcard, Rules)
{
  struct Row
  {
    const char *mask, *name;
    int fit;
  };
  const Row rows[] = {
      {"*.blk", "a.blk", 1},
      {"*.blk", ".blk", 1},
      {"*.blk", "a.blk2", 0},
      {"*.blk", "a.blk.blk", 1},
      {"a?c", "abc", 1},
      {"a?c", "ac", 0},
      {"*a*", "banana", 1},
      {"[ab]", "[ab]", 1},
      {"[ab]", "a", 0},
      {"A*", "abc", 0},
      {"", "", 1},
      {"", "a", 0},
      {"*", "", 1},
      {"*", "anything at all", 1},
      {"**", "", 1},
      {"a**b", "ab", 1},
      {"*?", "", 0},
      {"*?", "x", 1},
      {"?*", "", 0},
      {"a*", "a", 1},
      {"a*?", "a", 0},
      {"*??*", "ab", 1},
      {"x", "", 0},
      {"", "x", 0},
      // Many stars against a long run: decided without trying every split.
      {"*a*a*a*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 0},
      {"\xC3\xA9*", "\xC3\xA9t\xC3\xA9", 1},
  };
  for (const Row &r : rows) EXPECT_EQ(wildcardfit(r.mask, r.name), r.fit) << r.mask << " / " << r.name;
}

// Masks without "[" mean the same to fnmatchcase; bytes are handed to python as Latin-1, one character each.
TEST(Wildcard, AgreesWithFnmatch)
{
  // Doubled "*" and "?" make each come up in 2 of 10 draws.
  static const char maskBytes[] = "ab.*?*?]\\\xE9";
  static const char nameBytes[] = "ab.]\\\xE9?*";
  // The fixed seed gives the same cases on every run, so a failure can be repeated.
  std::mt19937 rng(3);
  std::vector<std::pair<std::string, std::string>> cases;
  std::ostringstream input;
  auto hex = [&](const std::string &s)
  {
    // The cast stops a negative char from sign-extending: \xE9 becomes "e9".
    for (char c : s) input << std::hex << (uint8_t(c) >> 4) << (uint8_t(c) & 15);
  };
  for (int i = 0; i < 4000; i++)
  {
    std::string mask, name;
    for (int n = int(rng() % 7); n > 0; n--) mask += maskBytes[rng() % (sizeof(maskBytes) - 1)];
    for (int n = int(rng() % 9); n > 0; n--) name += nameBytes[rng() % (sizeof(nameBytes) - 1)];
    hex(mask);
    input << ' ';
    hex(name);
    input << '\n';
    cases.push_back({mask, name});
  }
  // An empty mask leaves nothing before the space, which split(' ') keeps as an empty field;
  // fromhex ignores the newline left on the name.
  std::istringstream out(run_python("import sys, fnmatch\n"
                                    "for line in sys.stdin:\n"
                                    "    m, n = [bytes.fromhex(x).decode('latin-1') for x in line.split(' ')]\n"
                                    "    print(1 if fnmatch.fnmatchcase(n, m) else 0)\n",
                                    input.str()));
  int matched = 0;
  for (const auto &[mask, name] : cases)
  {
    int expected = -1;
    ASSERT_TRUE(out >> expected);
    EXPECT_EQ(wildcardfit(mask.c_str(), name.c_str()), expected) << "mask '" << mask << "' name '" << name << "'";
    matched += expected;
  }
  EXPECT_GT(matched, 200); // the generator reaches both answers
}
