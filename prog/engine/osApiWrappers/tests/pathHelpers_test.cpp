// Case tables, comparisons, the path normaliser (also against python3's posixpath.normpath) and the splitters.
#include <osApiWrappers/kor_direct.h>

#include "fileTestUtil.h"

#include <cctype>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// Checks the case tables, caseless comparisons, path normaliser and path splitters, mostly against
// small tables of expected results. This helper lets tests call the in-place normaliser on a
// string by value: it works on a copy with one spare byte and returns the text up to the first
// zero. The normaliser is tested twice, on hand-picked cases and on random paths compared with
// Python's rule after the known differences are evened out.
static std::string simplified(std::string s)
{
  s.resize(s.size() + 1);
  kd_simplify_fname_c(s.data());
  return s.c_str();
}

TEST(CaseTables, MatchTheCLocaleAndLeaveHighBytes)
{
  kd_init_local_conv();
  for (int c = 0; c < 256; c++)
  {
    // Only ASCII bytes go through the C functions; bytes from 128 up are expected back unchanged.
    int lw = c < 128 ? tolower(c) : c, up = c < 128 ? toupper(c) : c;
    ASSERT_EQ(kd_local_cmp_lwtab[c], lw) << c;
    ASSERT_EQ(kd_local_cmp_uptab[c], up) << c;
    ASSERT_EQ(kd_charlwr(c + 256), lw) << "only the low byte counts";
  }
  char s[] = "MiXeD_9\xC4";
  EXPECT_STREQ(kd_strlwr(s), "mixed_9\xC4");
  EXPECT_STREQ(kd_strupr(s), "MIXED_9\xC4");
  EXPECT_EQ(kd_strlwr(nullptr), nullptr);
}

TEST(CaseTables, Comparisons)
{
  EXPECT_EQ(kd_stricmp("Data/X.blk", "data/x.BLK"), 0);
  EXPECT_LT(kd_stricmp("abc", "abd"), 0);
  // The result is the difference of the first unequal upper-cased bytes: the shorter string ends
  // in 0, and 0 - 'C' is -67.
  EXPECT_EQ(kd_stricmp("ab", "abc"), -'C');
  EXPECT_EQ(kd_stricmp("a", "\xE0"), 'A' - 0xE0) << "bytes compare unsigned";
  EXPECT_EQ(kd_strnicmp("HELLOx", "helloy", 5), 0);
  EXPECT_NE(kd_strnicmp("HELLOx", "helloy", 6), 0);
  EXPECT_EQ(kd_strnicmp("a", "b", 0), 0);
  EXPECT_EQ(kd_memicmp("A\0b", "a\0B", 3), 0) << "zero bytes are compared too";
  EXPECT_NE(kd_memicmp("A\0b", "a\0c", 3), 0);

  const char *text = "Some Path/To/FILE.txt";
  EXPECT_EQ(kd_stristr(text, "file"), text + 13);
  EXPECT_EQ(kd_stristr(text, "nope"), nullptr);
  EXPECT_EQ(kd_stristr(text, ""), text);
  EXPECT_EQ(kd_stristr(text, nullptr), text);
}

TEST(Simplify, Cases)
{
  // A ".." removes the part before it and stays when none is left: in a/../../b the first removes
  // a, the second remains, giving ../b. A scheme keeps its double slash while later ones collapse.
  struct Case
  {
    const char *in, *out;
  } cases[] = {
      {"a/./b", "a/b"},
      {"a/b/../c", "a/c"},
      {"a/..", ""},
      {"../a/../b", "../b"},
      {"../../x", "../../x"},
      {"x//y\\z", "x/y/z"},
      {"/../x", "/../x"},
      {" \"a\\\\b\" ", "a/b"},
      {"\t\"\" \r\n", ""},
      {"b64://ab//cd", "b64://ab/cd"},
      {"http://host//a/../b", "http://host/b"},
      {"%res", "%res"},
      {"%res/a//b/../c", "%res/a/c"},
      {"./././a", "a"},
      {"./", ""},
      {".", "."},
      {"a/.", "a/"},
      {"a/b/", "a/b/"},
      {"c:/x/./y", "c:/x/y"},
      {"c:./x", "c:x"},
      {"a/b/c/../../d", "a/d"},
      {"a/../../b", "../b"},
      {"\\\\srv\\share/x", "\\/srv/share/x"},
      {"", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(simplified(c.in), c.out) << "input [" << c.in << "]";
  kd_simplify_fname_c(nullptr);
}

// Relative paths and single-slash absolute ones that never climb above the root: there the two rules agree, once our
// kept trailing slash is dropped and an empty result is read as ".".
TEST(Simplify, AgreesWithPosixpathNormpath)
{
  static const char *parts[] = {"a", "bb", ".", "..", "c.d", "...", "x y"};
  // The fixed seed gives the same paths on every run, so a failure can be repeated.
  std::minstd_rand rng(12345);
  std::vector<std::string> paths;
  for (int i = 0; i < 5000; i++)
  {
    std::string p = rng() % 4 == 0 ? "/" : "";
    // Joins one to seven parts, with a doubled slash about once in three. The first part gets no
    // separator, so no path starts with two slashes, which normpath would keep.
    for (int n = 1 + int(rng() % 7), k = 0; k < n; k++)
      p += std::string(k ? (rng() % 3 ? "/" : "//") : "") + parts[rng() % std::size(parts)];
    if (rng() % 3 == 0) p += "/";
    paths.push_back(p);
  }

  TempDir tmp;
  std::string list = tmp / "paths.txt";
  std::string text;
  for (const std::string &p : paths) text += p + "\n";
  write_file(list, text);
  int status = -1;
  std::string out =
      run_command("python3 -c " +
                      shell_quote("import posixpath,sys\n"
                                  "for l in open(sys.argv[1]): print(posixpath.normpath(l.rstrip('\\n')))") +
                      " " + shell_quote(list),
                  &status);
  ASSERT_EQ(status, 0);

  std::istringstream lines(out);
  int compared = 0;
  for (const std::string &p : paths)
  {
    std::string expected;
    ASSERT_TRUE(std::getline(lines, expected));
    std::string ours = simplified(p);
    // Ours keeps /../x where normpath gives /x, so such paths are skipped. The test of the fourth
    // character spares names such as /..., where the dots are an ordinary name.
    if (ours.rfind("/..", 0) == 0 && (ours.size() == 3 || ours[3] == '/')) continue;
    // The size test keeps the root "/" from becoming empty.
    if (ours.size() > 1 && ours.back() == '/') ours.pop_back();
    if (ours.empty()) ours = ".";
    EXPECT_EQ(ours, expected) << "input [" << p << "]";
    compared++;
  }
  // Keeps the skip above from hollowing out the test: at most 499 of the 5000 paths may drop out.
  EXPECT_GT(compared, 4500);
}

TEST(PathSplit, NameExtensionAndLocation)
{
  EXPECT_STREQ(kd_get_fname("a\\b/c.txt"), "c.txt");
  EXPECT_STREQ(kd_get_fname("a/b\\c"), "c");
  EXPECT_STREQ(kd_get_fname("plain"), "plain");

  EXPECT_STREQ(kd_get_fname_ext("data/x.blk"), ".blk");
  // The dot belongs to a folder, so the search for an extension must stop at the last slash of
  // either kind.
  EXPECT_EQ(kd_get_fname_ext("dir.v2/name"), nullptr);
  EXPECT_EQ(kd_get_fname_ext("dir.v2\\name"), nullptr);
  EXPECT_EQ(kd_get_fname_ext(""), nullptr);
  EXPECT_EQ(kd_get_fname_ext(nullptr), nullptr);

  char buf[KD_MAX_PATH];
  EXPECT_STREQ(kd_get_fname_location(buf, "a//b\\c.txt"), "a/b/");
  EXPECT_STREQ(kd_get_fname_location(buf, "c:file"), "c:");
  EXPECT_STREQ(kd_get_fname_location(buf, "file"), "");
  EXPECT_STREQ(kd_get_fname_location(buf, "b64://aGVsbG8="), "");
  // Input and output may be the same buffer.
  char same[KD_MAX_PATH] = "x/./y/z.bin";
  EXPECT_STREQ(kd_get_fname_location(same, same), "x/y/");

  EXPECT_STREQ(kd_get_fname_without_path_and_ext(buf, sizeof(buf), "a/./b/name.tar.gz"), "name.tar");
  EXPECT_STREQ(kd_get_fname_without_path_and_ext(buf, sizeof(buf), "name"), "name");
  // Size 5 leaves room for four characters and the closing zero.
  EXPECT_STREQ(kd_get_fname_without_path_and_ext(buf, 5, "abcdefgh.x"), "abcd") << "cut to the buffer";
  EXPECT_EQ(kd_get_fname_without_path_and_ext(buf, sizeof(buf), nullptr), nullptr);
}

TEST(PathSplit, EqualityAndSlash)
{
  EXPECT_TRUE(kd_fname_equal("Data//Sub/./X.BLK", "data\\sub\\x.blk"));
  EXPECT_FALSE(kd_fname_equal("data/x.blk", "data/y.blk"));
  EXPECT_TRUE(kd_fname_equal(nullptr, nullptr));
  EXPECT_FALSE(kd_fname_equal("a", nullptr));

  // The buffers have spare room because the slash is added in place. A trailing backslash already
  // counts as a slash, and an empty string stays empty rather than turning into the root.
  char a[8] = "dir", b[8] = "dir/", c[8] = "dir\\", e[8] = "";
  kd_append_slash_c(a);
  kd_append_slash_c(b);
  kd_append_slash_c(c);
  kd_append_slash_c(e);
  kd_append_slash_c(nullptr);
  EXPECT_STREQ(a, "dir/");
  EXPECT_STREQ(b, "dir/");
  EXPECT_STREQ(c, "dir\\");
  EXPECT_STREQ(e, "");
}
