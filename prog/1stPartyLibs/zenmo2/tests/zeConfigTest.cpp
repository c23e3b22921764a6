// Tests of ZeConfig: the text reader's states, sections, directives and includes, lookups and the command line.
#include "testUtil.h"

#include <zenmo2/zeConfig.h>

#include <gmock/gmock.h>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace
{
std::vector<char> bytes(const std::string &s)
{
  return std::vector<char>(s.begin(), s.end());
}

// Every key of a section with its values, as "key={v1,v2}" joined by spaces.
std::string dump(const ZeConfigSection &s)
{
  // Keys appear in name order, not file order: in LoadAndInclude main.cfg sets m first, yet its
  // dump begins with a={1}. An empty value set and a set holding one empty string both print as
  // "key={}".
  std::string out;
  for (const std::string &key : s.getKeys())
  {
    out += (out.empty() ? "" : " ") + key + "={";
    bool first = true;
    for (const std::string &v : s.getStrSet(key)) out += (first ? "" : ",") + v, first = false;
    out += "}";
  }
  return out;
}

// The root's dump, or "ERR: " and the message.
std::string parsed(ZeConfig &cfg, const std::string &text)
{
  if (!cfg.parse(bytes(text), true)) return "ERR: " + cfg.errorText;
  return dump(cfg);
}

std::string parsed(const std::string &text)
{
  ZeConfig cfg;
  return parsed(cfg, text);
}
} // namespace

// The number in an error message tells where the reader stood: 1 before a key, 2 inside one, 3
// after one while it waits for '='. A line end after a key counts as a blank, so "a\n= 1" is
// accepted, while in "a\nb=1" the b arrives in state 3 and fails.
TEST(ZeConfig, KeysAndValues)
{
  struct Case
  {
    const char *text, *expected;
  } cases[] = {
      {"a=1\na=2\na=1", "a={1,2}"},
      {"key = value with # and ;   \n", "key={value with # and ;}"},
      {"a=\nb=2", "a={} b={2}"}, // the empty value ends with its line
      {"a= \r\nb=2", "a={} b={2}"},
      {"a=", "a={}"},
      {"a = ", "a={}"},
      {"a\n= 1", "a={1}"},
      {"a\nb=1", "ERR: Unexpected character b in state 3"},
      {"a.b=1", "ERR: Unexpected character . in state 2"},
      {"=1", "ERR: Unexpected character = in state 1"},
      {"a", "ERR: Unexpected EOF in state 2"},
      {"a ", "ERR: Unexpected EOF in state 3"},
      {"x-y,z_1=v\t\t\n", "x-y,z_1={v}"},
      {"; comment\n# another\n  k=v", "k={v}"},
      {"k=a[b]", "k={a[b]}"},
      {"", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(parsed(c.text), c.expected) << c.text;
}

TEST(ZeConfig, Sections)
{
  ZeConfig cfg;
  // Section s is opened twice and gathers keys from both places: x from the header's own line, y
  // from the next one and z after the second header. Blanks around a section name are dropped.
  ASSERT_TRUE(cfg.parse(bytes("r=0\n[s] x=1\ny=2\n[t]\nk=a[b]\n[s]\nz=3\n[ a.b ]\n"), true)) << cfg.errorText;
  EXPECT_EQ(dump(cfg), "r={0}");
  EXPECT_THAT(cfg.getSectionNames(), ElementsAre("a.b", "s", "t"));
  EXPECT_EQ(dump(cfg.getSection("s")), "x={1} y={2} z={3}");
  EXPECT_EQ(dump(cfg.getSection("t")), "k={a[b]}"); // a '[' inside a value opens no section
  // Comparing addresses proves that an unknown name yields the shared nilSection. The lookup adds
  // no section either, as the count of three names further down shows.
  EXPECT_EQ(&cfg.getSection("none"), &ZeConfig::nilSection);

  const char *const bad[][2] = {
      {"[]", "Unexpected character ] in state 6"},
      {"[a b]", "Unexpected character b in state 7"},
      {"[a", "Unexpected EOF in state 7"},
      {"[", "Unexpected EOF in state 6"},
      {"[s]\nk\n[t]", "Unexpected character [ in state 3"},
  };
  for (const auto &b : bad) EXPECT_EQ(parsed(b[0]), std::string("ERR: ") + b[1]) << b[0];

  // A later parse with clearRoot keeps the sections; clear() drops them.
  ASSERT_TRUE(cfg.parse(bytes("q=1"), true));
  EXPECT_EQ(dump(cfg), "q={1}");
  EXPECT_EQ(cfg.getSectionNames().size(), 3u);
  cfg.clear();
  EXPECT_THAT(cfg.getSectionNames(), IsEmpty());
  EXPECT_EQ(dump(cfg), "");
}

TEST(ZeConfig, Conditionals)
{
  // A name counts as defined once a key of that name is set, even to an empty value, as B= shows.
  // Only the first true branch is read: with B set the first #elif gives y=2, and the second #elif
  // B and the #else are skipped. Conditionals don't nest, so a second #ifdef before #endif is an
  // error.
  struct Case
  {
    const char *text, *expected;
  } cases[] = {
      {"#ifdef A\nx=1\n#else\ny=2\n#endif", "y={2}"},
      {"A=1\n#ifdef A\nx=1\n#else\ny=2\n#endif", "A={1} x={1}"},
      {"#ifndef A\nx=1\n#endif", "x={1}"},
      {"B=\n#ifdef A\nx=1\n#elif B\ny=2\n#elif B\nz=3\n#else\nw=4\n#endif", "B={} y={2}"},
      {"#ifdef A\nx=\n#endif\n", ""}, // a key in a skipped branch is not stored, empty or not
      {"#ifdef A\n#include missing.cfg\n#undef B\n#endif", ""},
      {"a=1\nb=2\n#undef a", "b={2}"},
      {"#ifdef", ""},
      {"#ifdef A", "ERR: Closing #endif lost"},
      {"#ifdef A\nx=1", "ERR: Closing #endif lost"},
      {"#ifdef A\n#ifdef B", "ERR: Unexpected #ifdef before closing #endif"},
      {"#ifdef A\n#ifndef B", "ERR: Unexpected #ifndef before closing #endif"},
      {"#endif", "ERR: Unexpected #endif"},
      {"#else", "ERR: Unexpected #else"},
      {"#elif A", "ERR: Unexpected #elif"},
      {"#ifdef A\n[s]\n#endif", "ERR: Unexpected #endif"}, // a conditional stays inside one body
      {"[s]\n#ifdef A\n[t]", "ERR: Closing #endif lost"},
  };
  for (const Case &c : cases) EXPECT_EQ(parsed(c.text), c.expected) << c.text;
}

TEST(ZeConfig, LoadAndInclude)
{
  TempDir dir;
  run_command("mkdir -p " + shell_quote(dir / "sub/deeper"));
  // Include names are looked up from the folder of the file that names them: sub/a.cfg asks for
  // deeper/x.cfg and gets sub/deeper/x.cfg. The name may stand bare or in either kind of quotes.
  write_file(dir / "main.cfg",
             "m=1\n#include sub/a.cfg\n#include 'sub/b.cfg'\n#include \"sub/c.cfg\"\n#ifdef D\nd=yes\n#endif");
  write_file(dir / "sub/a.cfg", "a=1\n#include deeper/x.cfg\n[from-a]\nk=v\n");
  write_file(dir / "sub/deeper/x.cfg", "x=1");
  write_file(dir / "sub/b.cfg", "b=1");
  write_file(dir / "sub/c.cfg", "c=1");

  ZeConfig cfg;
  ASSERT_TRUE(cfg.load(ZePath(dir / "main.cfg"))) << cfg.errorText;
  EXPECT_EQ(dump(cfg), "a={1} b={1} c={1} m={1} x={1}");
  EXPECT_EQ(dump(cfg.getSection("from-a")), "k={v}"); // a section of an included file ends with that file

  // The names passed to load become root keys with the value 1 before the text is read, so #ifdef
  // D now holds.
  ASSERT_TRUE(cfg.load(ZePath(dir / "main.cfg"), {"D"}));
  EXPECT_EQ(cfg.getStr("d"), "yes");
  EXPECT_EQ(cfg.getStr("D"), "1");

  // A failed load still drops what was loaded before: only the name passed in, E, is left.
  EXPECT_FALSE(cfg.load(ZePath(dir / "none.cfg"), {"E"}));
  EXPECT_EQ(cfg.errorText, "Couldn't read file " + dir / "none.cfg");
  EXPECT_EQ(dump(cfg), "E={1}");

  write_file(dir / "bad.cfg", "#include  a.cfg");
  EXPECT_FALSE(cfg.load(ZePath(dir / "bad.cfg")));
  EXPECT_EQ(cfg.errorText, "Empty file name to include");
  write_file(dir / "bad.cfg", "#include ''");
  EXPECT_FALSE(cfg.load(ZePath(dir / "bad.cfg")));
  EXPECT_EQ(cfg.errorText, "Empty file name to include");
  write_file(dir / "bad.cfg", "#include gone.cfg");
  EXPECT_FALSE(cfg.load(ZePath(dir / "bad.cfg")));
  EXPECT_EQ(cfg.errorText, "Couldn't include config file " + dir / "gone.cfg");
  write_file(dir / "bad.cfg", "#include sub/broken.cfg");
  write_file(dir / "sub/broken.cfg", "k\nv");
  EXPECT_FALSE(cfg.load(ZePath(dir / "bad.cfg")));
  EXPECT_EQ(cfg.errorText,
            "Couldn't parse included config file " + dir / "sub/broken.cfg" + ": Unexpected character v in state 3");

  // Text from memory finds its includes in the folder it is given.
  ASSERT_TRUE(cfg.parse(bytes("#include b.cfg"), ZePath(dir / "sub"), true)) << cfg.errorText;
  EXPECT_EQ(dump(cfg), "b={1}");
}

TEST(ZeConfig, IncludeCyclesAndDepthAreRefused)
{
  TempDir dir;
  write_file(dir / "self.cfg", "a=1\n#include self.cfg");
  ZeConfig cfg;
  EXPECT_FALSE(cfg.load(ZePath(dir / "self.cfg")));
  EXPECT_EQ(cfg.errorText, "Recursive include of config file " + dir / "self.cfg");

  // A cycle through another file, one of its names a detour, and from a section body.
  run_command("mkdir -p " + shell_quote(dir / "sub"));
  // From sub/, the path ../sub/../one.cfg leads back to one.cfg under another spelling, so
  // comparing plain path text would miss the cycle. The message shows the joined path unshortened.
  write_file(dir / "one.cfg", "[s]\n#include sub/two.cfg");
  write_file(dir / "sub/two.cfg", "#include ../sub/../one.cfg");
  EXPECT_FALSE(cfg.load(ZePath(dir / "one.cfg")));
  EXPECT_THAT(cfg.errorText,
              ::testing::EndsWith("Recursive include of config file " + dir.path() + "/sub/../sub/../one.cfg"));

  // A chain longer than the limit, made of distinct files.
  for (int i = 0; i < 40; i++)
    write_file(dir / ("c" + std::to_string(i) + ".cfg"), "#include c" + std::to_string(i + 1) + ".cfg");
  // Files c0 to c39 each include the next and c40 ends the chain, 41 different files in all. No
  // file repeats, so only the depth limit can refuse this load.
  write_file(dir / "c40.cfg", "end=1");
  EXPECT_FALSE(cfg.load(ZePath(dir / "c0.cfg")));
  EXPECT_THAT(cfg.errorText, ::testing::HasSubstr("Too deep include of config file"));
}

TEST(ZeConfig, Lookups)
{
  ZeConfig cfg;
  ASSERT_TRUE(cfg.parse(bytes("y=YES\no=On\ni=1\nz=0\nn=no\nt=TRUE1\nnum= 42x\nneg=-7\nw=abc\nm=b\nm=a\n"), true));
  for (const char *key : {"y", "o", "i"}) EXPECT_TRUE(cfg.getBool(key)) << key;
  for (const char *key : {"z", "n", "t"}) EXPECT_FALSE(cfg.getBool(key, true)) << key;
  EXPECT_TRUE(cfg.getBool("missing", true));
  EXPECT_FALSE(cfg.getBool("missing"));
  EXPECT_EQ(cfg.getInt("num"), 42);
  EXPECT_EQ(cfg.getInt("neg"), -7);
  // The default stands in only for a missing key: w exists, so its unreadable text gives 0 and not
  // 5.
  EXPECT_EQ(cfg.getInt("w", 5), 0);
  EXPECT_EQ(cfg.getInt("missing", 5), 5);
  EXPECT_EQ(cfg.getStr("m"), "a");
  EXPECT_EQ(cfg.getStr("missing", "d"), "d");
  EXPECT_EQ(&cfg.getStr("missing"), &ZeConfigSection::nilString);
  EXPECT_EQ(&cfg.getStrSet("missing"), &ZeConfigSection::nilStringSet);
  EXPECT_THAT(cfg.getStrSet("m"), ElementsAre("a", "b"));
}

TEST(ZeConfig, CommandLine)
{
  LogCapture log;
  {
    // Reading begins at index 1, past the program name. A switch takes the next word as its value
    // unless that word starts with '-', so -flag becomes 1 while -v takes x. This variant doesn't
    // split at '=': -k=v is a switch named "k=v".
    const char *argv[] = {"prog", "-v", "x", "--name", "y", "-flag", "-a", "1", "-a", "2", "-k=v"};
    ZeConfig cfg;
    EXPECT_TRUE(cfg.parseCommandLine(argv, 11, 1));
    EXPECT_EQ(dump(cfg), "a={1,2} flag={1} k=v={1} name={y} v={x}");
  }
  {
    // -a has already taken b, so c belongs to no switch; reading ends there with false and -d is
    // never stored.
    const char *argv[] = {"-a", "b", "c", "-d"};
    ZeConfig cfg;
    EXPECT_FALSE(cfg.parseCommandLine(argv, 4, 0));
    EXPECT_EQ(dump(cfg), "a={b}");
    EXPECT_TRUE(log.contains("Unexpected parameter c"));
  }
  {
    // A word holding a ':' is split with its dash left in place, so -q:1 sets the key "-q", while
    // -p loses its dash. A stray word is only logged here and the call still returns true.
    const char *argv[] = {"host:abc", "-x", "y", "z:", "-p", "-q:1", "stray"};
    ZeConfig cfg;
    log.clear();
    EXPECT_TRUE(cfg.parseCommandLineWithColon(argv, 7, 0));
    EXPECT_EQ(dump(cfg), "-q={1} host={abc} p={1} x={y} z={}");
    EXPECT_TRUE(log.contains("ZeConfig: Skipping unexpected parameter 'stray'"));
  }
  {
    // Values come only from the same word here: -f becomes 1, and plain is refused instead of
    // being its value. The first '=' splits, so --x=a=b gives x the value a=b.
    const char *argv[] = {"--k=v", "-f", "plain", "-e=", "--x=a=b"};
    ZeConfig cfg;
    log.clear();
    cfg.parseCommandLineDelim(argv, 5, '=', 0);
    EXPECT_EQ(dump(cfg), "e={} f={1} k={v} x={a=b}");
    EXPECT_TRUE(log.contains("Unexpected parameter plain"));
  }
  ZeConfig empty;
  EXPECT_TRUE(empty.parseCommandLine(nullptr, 0, 1));
}

TEST(ZeConfig, DumpDebugMasksSecrets)
{
  LogCapture log;
  ZeDebug::appendNewLine = false;
  ZeConfig cfg;
  ASSERT_TRUE(cfg.parse(bytes("user=me\ntoken=abcdef\n[s]\njwt=eyJhbGc\n"), true));
  cfg.dumpDebug();
  // token shows one star per character, jwt only its length; eyJhbGc has 7.
  EXPECT_THAT(log.redirected(), ElementsAre("token = ******", "user = me", "[s]", "jwt = [7 bytes]"));
}
