// Tests of ZePath against its rules and against python3's posixpath and fnmatch.
#include "testUtil.h"

#include <zenmo2/zeFs.h>
#include <zenmo2/zePath.h>
#include <zenmo2/zeStr.h>

#include <gmock/gmock.h>

#include <pwd.h>
#include <unistd.h>

using ::testing::ElementsAre;

namespace
{
std::string P(const std::string &text)
{
  return ZePath(text).str();
}

std::string home()
{
  // The expected directory comes from the password database and passes through ZePath, so it has
  // the same normal form as the results. Without an entry the text is empty, which NormalForm
  // rejects before using it.
  passwd *pw = getpwuid(getuid());
  return pw ? ZePath(std::string(pw->pw_dir)).str() : std::string();
}
} // namespace

TEST(ZePath, NormalForm)
{
  // Backslashes turn into slashes, and one leading "./" and one trailing slash are dropped. Each
  // is removed just once, so "a//" keeps a slash and "././a" becomes "./a". Dots and doubled
  // slashes inside a path stay; simplify() deals with the dots.
  struct Case
  {
    const char *text, *normal;
  } cases[] = {
      {"", ""},         {"/", "/"},       {"//", "/"},       {"a/", "a"},        {"a//", "a/"},        {"./", "."},
      {"./a/", "a"},    {"././a", "./a"}, {"a\\b\\", "a/b"}, {"a/./b", "a/./b"}, {"a/../b", "a/../b"}, {"./", "."},
      {"a//b", "a//b"}, {"/x/", "/x"},
  };
  for (const Case &c : cases)
  {
    EXPECT_EQ(P(c.text), c.normal) << c.text;
    // isNormal() must agree with the constructor: it is true exactly for the texts that the
    // constructor leaves unchanged.
    EXPECT_EQ(ZePath::isNormal(c.text), std::string(c.text) == c.normal) << c.text;
  }
  for (const char *text : {"~", "~docs", "~/docs/"}) EXPECT_FALSE(ZePath::isNormal(text)) << text;
  EXPECT_TRUE(ZePath::isNormal("a~"));

  std::string h = home();
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(ZeFs::getHomeDir().str(), h);
  EXPECT_EQ(P("~"), h);
  // "~docs" means docs below the current user's home, not the home of a user called docs as in a
  // shell.
  EXPECT_EQ(P("~docs"), h + "/docs");
  EXPECT_EQ(P("~/docs/"), h + "/docs");
  EXPECT_EQ(P("~/"), h);
  EXPECT_EQ(P("a~"), "a~");

  ZePath p;
  // Assigning a text normalises it just as the constructor does.
  p = std::string("x\\y/");
  EXPECT_EQ(p.str(), "x/y");
  ZePath copy = p;
  EXPECT_EQ(copy, p);
}

TEST(ZePath, Joining)
{
  EXPECT_EQ(ZePath::combine(ZePath(), "a").str(), "a");
  EXPECT_EQ(ZePath::combine(ZePath(std::string("/")), "a").str(), "/a");
  EXPECT_EQ(ZePath::combine(ZePath(std::string("a")), "b/").str(), "a/b");
  // combine() doesn't treat a second part with a leading slash as absolute: it still adds its own
  // slash, which gives "a//b". makeFullPath() below is the one that lets an absolute path win.
  EXPECT_EQ(ZePath::combine(ZePath(std::string("a")), "/b").str(), "a//b");
  EXPECT_EQ(ZePath::combine(ZePath(std::string("a")), "").str(), "a");
  EXPECT_EQ(ZePath(ZePath(std::string("/d")), ZePath(std::string("f"))).str(), "/d/f");
  EXPECT_EQ(ZePath::combine(ZePath(), "~").str(), home());

  ZePath p(std::string("b/c"));
  EXPECT_EQ(p.prepend("/a/").str(), "/a/b/c");
  EXPECT_EQ(ZePath().prepend("x/").str(), "x");

  ZePath base(std::string("/base"));
  EXPECT_EQ(ZePath::makeFullPath(base, ZePath(std::string("/abs"))).str(), "/abs");
  EXPECT_EQ(ZePath::makeFullPath(base, ZePath(std::string("rel"))).str(), "/base/rel");
  EXPECT_EQ(ZePath::makeFullPath(base, ZePath()).str(), "/base");

  ZePath slash;
  slash.popSlash();
  EXPECT_EQ(slash.str(), "");
  // The constructor already takes one of the two slashes, and popSlash() removes the other.
  slash = ZePath(std::string("a//"));
  slash.popSlash();
  EXPECT_EQ(slash.str(), "a");
}

TEST(ZePath, Parts)
{
  ZePath ab(std::string("/a/b")), b(std::string("b")), a(std::string("/a")), root(std::string("/"));
  EXPECT_EQ(ab.file().str(), "b");
  EXPECT_EQ(ab.base().str(), "/a");
  // shift() drops everything up to the first slash. For "/a/b" that is only the slash itself, and
  // a path without one becomes empty.
  EXPECT_EQ(ab.shift().str(), "a/b");
  EXPECT_EQ(b.file().str(), "b");
  EXPECT_EQ(b.base().str(), "");
  EXPECT_EQ(b.shift().str(), "");
  EXPECT_EQ(a.base().str(), "/");
  // The base of "/" is "/" again, so a loop that climbs with base() must stop there and not wait
  // for an empty path. A relative path does end up empty.
  EXPECT_EQ(root.base().str(), "/");
  EXPECT_EQ(root.file().str(), "");
  EXPECT_EQ(ZePath().base().str(), "");
  EXPECT_EQ(b.root().str(), "/");
  EXPECT_TRUE(ab.full());
  EXPECT_FALSE(b.full());
  EXPECT_FALSE(ZePath().full());
  EXPECT_FALSE(ab.isLong());
  EXPECT_STREQ(ab.noLongPrefixPath(), "/a/b");
}

TEST(ZePath, Extensions)
{
  // Only a dot in the last component counts, so "/d.x/f" has no extension, and of several dots the
  // last one decides. A dot that starts the whole path, as in ".bashrc", starts no extension, but
  // the one in "/home/u/.profile" does.
  struct Case
  {
    const char *path, *ext, *noExt;
  } cases[] = {
      {"/d/f.txt", "txt", "/d/f"},
      {"f.txt", "txt", "f"},
      {"/d.x/f", "", "/d.x/f"},
      {".bashrc", "", ".bashrc"},
      {"/d/f.", "", "/d/f"},
      {"a.tar.gz", "gz", "a.tar"},
      {"/home/u/.profile", "profile", "/home/u"},
      {"a.b/c", "", "a.b/c"},
      {"", "", ""},
  };
  for (const Case &c : cases)
  {
    ZePath p{std::string(c.path)};
    EXPECT_EQ(p.ext(), c.ext) << c.path;
    EXPECT_EQ(p.noExt().str(), c.noExt) << c.path;
  }
  // The dot before the new extension is optional, and an old extension is replaced.
  for (const char *ext : {"zep", ".zep"})
  {
    EXPECT_EQ(ZePath(std::string("/d/f.tmp")).setExt(ext).str(), "/d/f.zep");
    EXPECT_EQ(ZePath(std::string("/d/f")).setExt(ext).str(), "/d/f.zep");
  }
  // The dot is added even for an empty extension, so this doesn't remove one; noExt() does.
  EXPECT_EQ(ZePath(std::string("/d/f")).setExt("").str(), "/d/f.");
}

TEST(ZePath, Wildcards)
{
  // The mask must cover the whole path, "*" also crosses slashes, and case matters. The last row
  // makes a matcher that retries its stars go through many splits before it can say no.
  struct Case
  {
    const char *mask, *text;
    bool match;
  } cases[] = {
      {"*.txt", "a/b.txt", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"abc?", "abc", false},
      {"*", "", true},
      {"**", "", true},
      {"", "", true},
      {"", "a", false},
      {"*.TXT", "a.txt", false},
      {"a*b*c", "aXbYc", true},
      {"a*b", "a", false},
      {"*b", "", false},
      {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(ZePath(std::string(c.text)).match(ZePath(std::string(c.mask))), c.match) << c.mask << " " << c.text;

  // fileMatch() looks only at the last component, so the matching directory name doesn't help.
  EXPECT_FALSE(ZePath(std::string("/x.zep/y")).fileMatch("*.zep"));
  EXPECT_TRUE(ZePath(std::string("/x/y.zep")).fileMatch("*.zep"));
  EXPECT_TRUE(ZePath(std::string("y.zep")).fileMatch(ZePath(std::string("y.*"))));
  EXPECT_TRUE(ZePath(std::string("a/b")).match("a\\b\\")); // a text mask is normalised first
}

// Masks without "[" mean the same to python3's fnmatchcase, where "*" also crosses "/".
TEST(ZePath, WildcardsAgreeWithFnmatch)
{
  SKIP_WITHOUT_PYTHON();
  const char *masks[] = {"*", "*.txt", "a?c", "?", "a*b*c", "*/*", "*b", "a**", "x?y*z", ".*", "*.tar.gz", ""};
  const char *texts[] = {"",   "a",      "abc",     "ac",       "a.txt", "dir/a.txt", "aXbYc",
                         "ab", "x1y22z", ".hidden", "f.tar.gz", "a/b",   "abcc",      "xyz"};
  std::string input, expected;
  // 12 masks with 14 texts make 168 lines. Python answers them in the order of input, so both
  // strings must grow in the same loop.
  for (const char *m : masks)
    for (const char *t : texts)
    {
      // Hex lets empty masks and texts travel on a line. The script splits at the single space,
      // which keeps empty fields, and fromhex ignores the line end.
      input += ZeStr::hexString(m, strlen(m)) + " " + ZeStr::hexString(t, strlen(t)) + "\n";
      expected += ZePath(std::string(t)).match(ZePath(std::string(m))) ? "1\n" : "0\n";
    }
  std::string out = run_python("import sys, fnmatch\n"
                               "for line in sys.stdin:\n"
                               "    m, t = [bytes.fromhex(x).decode() for x in line.split(' ')]\n"
                               "    print(1 if fnmatch.fnmatchcase(t, m) else 0)\n",
                               input);
  EXPECT_EQ(out, expected);
}

TEST(ZePath, Simplify)
{
  // ".." removes the component before it, is dropped at the root and stays at the start of a
  // relative path. Doubled slashes are kept, and "a/.." leaves an empty path.
  struct Case
  {
    const char *path, *simple;
  } cases[] = {
      {"/a/./b/../c", "/a/c"}, {"a/b/..", "a"}, {"/..", "/"}, {"a//b", "a//b"}, {"/a//b", "/a//b"},
      {"a/../b", "b"},         {"a/..", ""},    {"", ""},     {"../a", "../a"}, {"/../..", "/"},
  };
  for (const Case &c : cases) EXPECT_EQ(ZePath(std::string(c.path)).simplify().str(), c.simple) << c.path;
}

// On paths without doubled slashes simplify is normpath, with the empty path where normpath says ".".
TEST(ZePath, SimplifyAgreesWithNormpath)
{
  SKIP_WITHOUT_PYTHON();
  // None of these may hold a doubled slash: simplify() keeps "a//b", while normpath folds it to
  // "a/b".
  const char *paths[] = {"/a/./b/../c",
                         "a/b/..",
                         "/..",
                         "a/../b",
                         "a/..",
                         "../a",
                         "/../..",
                         "../../a/b",
                         "a/b/../../..",
                         "./a/./b/.",
                         "/a/b/c/../../d",
                         "x/./../y",
                         "/.",
                         ".",
                         "..",
                         "a/./.",
                         "/usr/lib/../share/./doc",
                         "a/b/c/../..",
                         "../x/../y"};
  std::string input, expected;
  for (const char *p : paths)
  {
    input += std::string(p) + "\n";
    std::string s = ZePath(std::string(p)).simplify().str();
    expected += (s.empty() ? "." : s) + "\n";
  }
  std::string out = run_python("import sys, posixpath\n"
                               "for line in sys.stdin:\n"
                               "    print(posixpath.normpath(line.rstrip('\\n')))\n",
                               input);
  EXPECT_EQ(out, expected);
}

TEST(ZePath, Relative)
{
  // The shared leading components are dropped, then each component left in `to` gives one "..",
  // and the rest of the path follows. From "/a/b" to "/x/y" that is two steps up and then x/y.
  // With "x" and "/a" nothing is shared, not even the root, which counts as a step of its own. An
  // empty `to` only takes off the leading slash.
  struct Case
  {
    const char *path, *to, *rel;
  } cases[] = {
      {"/a/b/c", "/a", "b/c"}, {"/a", "/a/b/c", "../.."}, {"/x/y", "/a/b", "../../x/y"},
      {"/a/b", "/a/b", ""},    {"/a/b", "", "a/b"},       {"x", "/a", "../../x"},
  };
  for (const Case &c : cases)
  {
    ZePath path{std::string(c.path)}, to{std::string(c.to)};
    EXPECT_EQ(ZePath::relative(path, to).str(), c.rel) << c.path << " to " << c.to;
    // The static form must leave its argument as it was.
    EXPECT_EQ(path.str(), c.path);
    EXPECT_EQ(path.relative(to).str(), c.rel);
  }
}

TEST(ZePath, RelativeAgreesWithRelpath)
{
  SKIP_WITHOUT_PYTHON();
  // All paths are absolute, as relpath would resolve relative ones against the current directory,
  // and free of spaces, because the script splits the line at them. "/a/bc" with "/a/b" checks
  // that whole components are compared and not just text.
  const char *pairs[][2] = {{"/a/b/c", "/a"}, {"/a", "/a/b/c"}, {"/x/y", "/a/b"},  {"/a/b", "/a/b"},
                            {"/a/b", "/"},    {"/", "/a/b"},    {"/a/bc", "/a/b"}, {"/a/b/c/d", "/a/b/x/y"},
                            {"/q", "/r"}};
  std::string input, expected;
  for (auto &pr : pairs)
  {
    input += std::string(pr[0]) + " " + pr[1] + "\n";
    // Equal paths give an empty result here, where relpath prints ".".
    std::string r = ZePath::relative(ZePath(std::string(pr[0])), ZePath(std::string(pr[1]))).str();
    expected += (r.empty() ? "." : r) + "\n";
  }
  std::string out = run_python("import sys, posixpath\n"
                               "for line in sys.stdin:\n"
                               "    p, t = line.split()\n"
                               "    print(posixpath.relpath(p, t))\n",
                               input);
  EXPECT_EQ(out, expected);
}

TEST(ZePath, TreeRootsAndComponents)
{
  auto texts = [](const std::vector<ZePath> &paths)
  {
    std::vector<std::string> out;
    for (const ZePath &p : paths) out.push_back(p.str());
    return out;
  };
  // The list runs from the top down to the path itself, and only an absolute path starts with "/".
  // With a doubled slash the prefix "a/" is normalised to "a", which therefore appears twice.
  EXPECT_THAT(texts(ZePath(std::string("/a/b")).tree()), ElementsAre("/", "/a", "/a/b"));
  EXPECT_THAT(texts(ZePath(std::string("a/b")).tree()), ElementsAre("a", "a/b"));
  EXPECT_THAT(texts(ZePath(std::string("a//b")).tree()), ElementsAre("a", "a", "a/b"));
  EXPECT_THAT(texts(ZePath(std::string("/")).tree()), ElementsAre("/"));
  EXPECT_THAT(texts(ZePath().tree()), ElementsAre(""));

  ZePath a(std::string("/a"));
  EXPECT_TRUE(a.isRootOf(ZePath(std::string("/a/b"))));
  // A path is not its own root, and "/ab" isn't below "/a" although the text starts the same.
  EXPECT_FALSE(a.isRootOf(a));
  EXPECT_FALSE(a.isRootOf(ZePath(std::string("/ab"))));
  EXPECT_TRUE(ZePath().isRootOf(a));
  // The results are as if a slash were added to the path and looked for at the start of the other:
  // an empty path is a root of "/a" but not of "a".
  EXPECT_FALSE(ZePath().isRootOf(ZePath(std::string("a"))));

  // The old entry shows that splitPath() replaces the content of the list and doesn't append to
  // it.
  std::vector<std::string> parts = {"stale"};
  ZePath(std::string("/a//b")).splitPath(parts);
  // A leading slash and a doubled one each give an empty component, while an empty path gives no
  // components at all.
  EXPECT_THAT(parts, ElementsAre("", "a", "", "b"));
  ZePath().splitPath(parts);
  EXPECT_TRUE(parts.empty());
  EXPECT_EQ(ZePath(std::string("a/b")).unify(), "a/b");
}

TEST(ZePath, SetsIterateInByteOrder)
{
  std::set<ZePath> paths;
  // A directory sorts before what it contains, but not always directly before it: "/a-b" would
  // come between "/a" and "/a/b", since "-" is a lower byte than "/".
  for (const char *p : {"/b", "/a/b", "/a", "/A"}) paths.insert(ZePath(std::string(p)));
  std::vector<std::string> order;
  for (const ZePath &p : paths) order.push_back(p.str());
  EXPECT_THAT(order, ElementsAre("/A", "/a", "/a/b", "/b"));
  // Compared as signed chars, 0xC3 would be negative and sort before 0x7F.
  EXPECT_TRUE(ZePath(std::string("/\x7F")) < ZePath(std::string("/\xC3"))); // unsigned bytes
}
