// Tests of ZeStr against its rules, published SHA-1 vectors, sha1sum, python3's UTF-16 and a real shell.
#include "testUtil.h"

#include <zenmo2/zeStr.h>

#include <gmock/gmock.h>

using ::testing::ElementsAre;
using Strings = ZeStr::Strings;

// Leading and doubled separators give empty pieces, but a separator at the very end opens no piece
// after it: "a," gives one piece and ",," gives two. Empty text gives no pieces at all.
TEST(ZeStr, Explode)
{
  struct Case
  {
    const char *text, *sep;
    Strings pieces;
  } cases[] = {
      {"", ",", {}},
      {"a,b", ",", {"a", "b"}},
      {",a", ",", {"", "a"}},
      {"a,,b", ",", {"a", "", "b"}},
      {"a,", ",", {"a"}},
      {",", ",", {""}},
      {",,", ",", {"", ""}},
      {"abc", ",", {"abc"}},
      {"/a/b", "/", {"", "a", "b"}},
      {"a::b", "::", {"a", "b"}},
      {"a::b:", "::", {"a", "b:"}},
      {"a:::b", "::", {"a", ":b"}},
  };
  for (const Case &c : cases)
  {
    // Separators are matched from the left, so in "a:::b" the first two colons split and the third
    // stays with the next piece, ":b".
    EXPECT_EQ(ZeStr::explode(c.text, c.sep), c.pieces) << c.text;
    // The char overload can only stand for a separator of one character, so the "::" cases skip
    // it.
    if (strlen(c.sep) == 1)
    {
      EXPECT_EQ(ZeStr::explode(std::string(c.text), c.sep[0]), c.pieces) << c.text;
    }
  }
  // The set form follows the same splitting rules, then merges duplicates and sorts: "b,a,b"
  // leaves "a" and "b".
  EXPECT_THAT(ZeStr::explodeSet("b,a,b", ','), ElementsAre("a", "b"));
  EXPECT_THAT(ZeStr::explodeSet(",a,", ","), ElementsAre("", "a"));
  EXPECT_THAT(ZeStr::explodeSet("a::b", "::"), ElementsAre("a", "b"));
}

TEST(ZeStr, Implode)
{
  Strings abc = {"a", "b", "c"};
  EXPECT_EQ(ZeStr::implode(Strings{}, ","), "");
  EXPECT_EQ(ZeStr::implode(Strings{"x"}, ","), "x");
  EXPECT_EQ(ZeStr::implode(Strings{"a", "", "b"}, '/'), "a//b");
  // A leading empty piece gets no separator after it, though an empty piece in the middle or at
  // the end does. So implode doesn't undo explode for text such as "/a": the pieces "" and "a"
  // come back as "a".
  EXPECT_EQ(ZeStr::implode(Strings{"", "a"}, "/"), "a");
  EXPECT_EQ(ZeStr::implode(Strings{"a", ""}, "/"), "a/");
  EXPECT_EQ(ZeStr::implode(abc, ", "), "a, b, c");
  // The third argument is the index of the first piece. The fourth may reach far past the last
  // one, and the join then stops at the end. 1 + 0xFFFFFFFF would wrap to 0 in 32 bits, so code
  // that adds the two must not lose "b,c" here.
  EXPECT_EQ(ZeStr::implode(abc, ',', 1, 0xFFFFFFFF), "b,c");
  EXPECT_EQ(ZeStr::implode(abc, ",", 0, 2), "a,b");
  EXPECT_EQ(ZeStr::implode(abc, ",", 2, 100), "c");
  EXPECT_EQ(ZeStr::implode(abc, ",", 3, 1), "");
  EXPECT_EQ(ZeStr::implode(std::list<std::string>{"b", "a"}, '+'), "b+a");
  // The result follows the container's order. Plain strings sort by byte, which puts "B" (0x42)
  // before "a" (0x61), while the case-insensitive set gives "A,b,c".
  EXPECT_EQ(ZeStr::implode(ZeStr::StringSet{"b", "a", "B"}, "|"), "B|a|b");
  EXPECT_EQ(ZeStr::implode(ZeStr::StringISet{"b", "A", "c"}, ','), "A,b,c");
}

TEST(ZeStr, CaseInsensitiveOrder)
{
  ZeStrILess less;
  // An ordered container takes two keys as equal when neither is less than the other, so both
  // directions must be false for "abc" and "ABC" to share one entry.
  EXPECT_FALSE(less("abc", "ABC"));
  EXPECT_FALSE(less("ABC", "abc"));
  EXPECT_TRUE(less("AB", "abc"));
  // By byte value 'a' (0x61) comes after 'B' (0x42), so this pair holds only if case is folded
  // before comparing.
  EXPECT_TRUE(less("a", "B"));
  EXPECT_FALSE(less("B", "a"));
}

TEST(ZeStr, TrimAndReplace)
{
  EXPECT_EQ(ZeStr::trim(" a b \t"), "a b");
  EXPECT_EQ(ZeStr::trim("\r\n"), "");
  // The explicit length keeps the NULs, which would otherwise end the literal. Trailing NULs are
  // trimmed like blanks but a leading one stays; " \0 " still becomes empty because all three
  // characters can be taken from its end.
  EXPECT_EQ(ZeStr::trim(std::string("a\0\0", 3)), "a");
  EXPECT_EQ(ZeStr::trim(std::string("\0a", 2)), std::string("\0a", 2));
  EXPECT_EQ(ZeStr::trim(std::string(" \0 ", 3)), "");

  EXPECT_EQ(ZeStr::replace("a.b.c", '.', "::"), "a::b::c");
  EXPECT_EQ(ZeStr::replace("a.b.c", '.', '/'), "a/b/c");
  // Matches don't overlap: the first two letters become "b" and the single "a" left over is no
  // match.
  EXPECT_EQ(ZeStr::replace("aaa", "aa", "b"), "ba");
  // Inserted text isn't searched again; otherwise replacing "a" by "aa" would never finish.
  EXPECT_EQ(ZeStr::replace("aa", "a", "aa"), "aaaa");
  EXPECT_EQ(ZeStr::replace("xay", "a", ""), "xy");
  EXPECT_EQ(ZeStr::replace(u"a.b", u'.', u"::"), u"a::b");
  EXPECT_EQ(ZeStr::replace(u"a.b", u'.', u'-'), u"a-b");
  EXPECT_EQ(ZeStr::replace(u"aaa", u"aa", u"b"), u"ba");
}

TEST(ZeStr, Begins)
{
  std::vector<char> abc = {'a', 'b', 'c'};
  EXPECT_TRUE(ZeStr::begins(abc, ""));
  EXPECT_TRUE(ZeStr::begins(abc, "ab"));
  EXPECT_FALSE(ZeStr::begins(abc, "abcd"));
  // An empty vector begins with nothing, not even "", unlike the filled vector above. A null on
  // either side also gives false.
  EXPECT_FALSE(ZeStr::begins(std::vector<char>(), ""));
  EXPECT_FALSE(ZeStr::begins(abc, nullptr));
  EXPECT_FALSE(ZeStr::begins("ab", "abc"));
  EXPECT_TRUE(ZeStr::begins("abc", "ab"));
  EXPECT_FALSE(ZeStr::begins(nullptr, "a"));
}

// The third message is 56 bytes long. With the 0x80 byte and the 8-byte length that makes 65, so
// its padding spills into a second 64-byte block. The million letters cover a long run of blocks.
TEST(ZeStr, Sha1MatchesFips180Vectors)
{
  struct Case
  {
    std::string message;
    const char *digest;
  } cases[] = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Case &c : cases)
  {
    EXPECT_EQ(ZeStr::sha1String(c.message.data(), c.message.size()), c.digest);
    std::vector<char> raw;
    // The raw digest goes through hexString, so the binary and the text form of the hash must
    // agree.
    ZeStr::sha1(c.message.data(), c.message.size(), raw);
    EXPECT_EQ(ZeStr::hexString(raw.data(), raw.size()), c.digest);
  }
  // The length must be passed because the first byte is NUL. Bytes from 0x80 up must be widened as
  // unsigned, or 0xAB could print as more than two digits.
  EXPECT_EQ(ZeStr::hexString("\x00\xAB\xFF", 3), "00abff");
  EXPECT_EQ(ZeStr::hexString("", 0), "");
}

TEST(ZeStr, Sha1StringEqualsSha1sum)
{
  if (!have_program("sha1sum")) GTEST_SKIP() << "sha1sum is not installed";
  TempDir dir;
  std::string data;
  // 7 is odd, so i * 7 runs through all 256 byte values, and i / 256 shifts each following run by
  // one so that neighbouring runs differ.
  for (int i = 0; i < 100000; i++) data += char(i * 7 + i / 256);
  write_file(dir / "data", data);
  std::string out = run_command("sha1sum " + shell_quote(dir / "data"));
  // sha1sum prints the 40 hex digits first and the file name after them.
  EXPECT_EQ(ZeStr::sha1String(data.data(), data.size()), out.substr(0, 40));
}

TEST(ZeStr, DurationsRead)
{
  struct Case
  {
    const char *text;
    // Both results are 32 bits wide. "50d" is 4320000000 ms, which wraps past 4294967296 to
    // 25032704, while its seconds still fit.
    uint32_t sec, ms;
  } cases[] = {
      {"", 0, 0},
      {"x1s", 0, 0},
      {"10", 0, 0},
      {"90", 0, 0},
      {"1h ", 0, 0},
      {"1x", 0, 0},
      {"1m", 60, 60000},
      {"1ms", 0, 1},
      {"500ms", 0, 500},
      {"2s500ms", 2, 2500},
      {"1d", 86400, 86400000},
      {"1h30m", 5400, 5400000},
      {"1h 30m", 5400, 5400000},
      {"1hs", 3600, 3600000},
      {"50d", 4320000, uint32_t(50ull * 86400000 % (1ull << 32))},
  };
  for (const Case &c : cases)
  {
    // A number counts only with a known unit behind it, so "90" and "1x" give 0. Whole seconds
    // drop the rest: "2s500ms" is 2 here and 2500 in milliseconds.
    EXPECT_EQ(ZeStr::timeStrToSec(c.text), c.sec) << c.text;
    EXPECT_EQ(ZeStr::timeStrToMsec(c.text), c.ms) << c.text;
  }
}

TEST(ZeStr, DurationsWritten)
{
  // The text starts at the largest unit that isn't zero and has at most three units, cutting off
  // the rest: 90061 is 1 day, 1 hour, 1 minute and 1 second, and the second is dropped. "M" is 30
  // days, "m" a minute.
  EXPECT_EQ(ZeStr::timeStr(0), "0s");
  EXPECT_EQ(ZeStr::timeStr(59), "59s");
  EXPECT_EQ(ZeStr::timeStr(60), "1m0s");
  EXPECT_EQ(ZeStr::timeStr(3599), "59m59s");
  EXPECT_EQ(ZeStr::timeStr(3600), "1H0m0s");
  EXPECT_EQ(ZeStr::timeStr(86400), "1D0H0m");
  EXPECT_EQ(ZeStr::timeStr(90061), "1D1H1m");
  EXPECT_EQ(ZeStr::timeStr(2592000), "1M0D0H");
  EXPECT_EQ(ZeStr::timeStr(2592000 + 86400 * 2 + 3600 * 3 + 59), "1M2D3H");

  // Below a minute up to three decimals are written without trailing zeros, so 1050 gives "1.05s".
  // From a minute on there is one decimal, cut and not rounded: 61999 gives "1m1.9s" and 61099
  // gives "1m1s". From an hour on the fraction disappears.
  struct Case
  {
    uint32_t ms;
    const char *text;
  } cases[] = {
      {0, "0ms"},           {999, "999ms"},          {1000, "1s"},
      {1500, "1.5s"},       {1050, "1.05s"},         {1250, "1.25s"},
      {1234, "1.234s"},     {1001, "1.001s"},        {59990, "59.99s"},
      {60000, "1m0s"},      {61500, "1m1.5s"},       {61100, "1m1.1s"},
      {61099, "1m1s"},      {61999, "1m1.9s"},       {3600000, "1H0m0s"},
      {86400000, "1D0H0m"}, {2592000000u, "1M0D0H"}, {4294967295u, "1M19D17H"},
  };
  for (const Case &c : cases) EXPECT_EQ(ZeStr::timeStrMs(c.ms), c.text) << c.ms;
}

TEST(ZeStr, Utf8Len)
{
  EXPECT_EQ(ZeStr::utf8Len(""), 0u);
  EXPECT_EQ(ZeStr::utf8Len("a\xC3\xA9"), 2u);
  // A byte that isn't part of a complete sequence counts as one character, so the cut-off 0xE2
  // makes three.
  EXPECT_EQ(ZeStr::utf8Len("ab\xE2"), 3u);
  EXPECT_EQ(ZeStr::utf8Len("\x80\x80"), 2u);
  EXPECT_EQ(ZeStr::utf8Len("\xF0\x9F\x98\x80!"), 2u);
  EXPECT_EQ(ZeStr::utf8Len("\xFF\xFE"), 2u);
}

TEST(ZeStr, Ucs2EqualsPythonUtf16le)
{
  SKIP_WITHOUT_PYTHON();
  const char *texts[] = {"a",
                         "a\xC3\xA9",
                         "\xD0\x9F\xD1\x80\xD0\xB8",
                         "\xE6\x97\xA5\xE6\x9C\xAC",
                         "\xE2\x82\xAC 5",
                         "\x7F\x01 tab\t",
                         "\xEF\xBF\xBD"};
  std::string input;
  // Hex keeps each text on one line and protects the trailing tab from the script's strip().
  for (const char *t : texts) input += ZeStr::hexString(t, strlen(t)) + "\n";
  std::string out = run_python("import sys\n"
                               "for line in sys.stdin:\n"
                               "    print(bytes.fromhex(line.strip()).decode('utf-8').encode('utf-16-le').hex())\n",
                               input);
  Strings expected = ZeStr::explode(out, '\n');
  // The loop below indexes texts by the size of expected, so a differing count must end the test
  // here. The script's last newline adds no piece.
  ASSERT_EQ(expected.size(), std::size(texts));
  for (size_t i = 0; i < expected.size(); i++)
  {
    std::u16string units = ZeStr::utfToUnicode(texts[i]);
    // The units are compared as they lie in memory, which matches utf-16-le only on a
    // little-endian machine; that encoding writes no byte order mark.
    EXPECT_EQ(ZeStr::hexString(reinterpret_cast<const char *>(units.data()), units.size() * 2), expected[i]);
    EXPECT_EQ(ZeStr::unicodeToUtf(units), texts[i]);
  }
}

TEST(ZeStr, Ucs2Failures)
{
  EXPECT_EQ(ZeStr::utfToUnicode("a\xC3\xA9").size(), 2u);
  // One bad byte empties the whole result; the "a" already read is not returned.
  EXPECT_TRUE(ZeStr::utfToUnicode("a\xFF").empty());
  EXPECT_TRUE(ZeStr::utfToUnicode("\xF0\x9F\x98\x80").empty()); // outside UCS-2
  EXPECT_TRUE(ZeStr::utfToUnicode("\xC3").empty());             // incomplete
  EXPECT_EQ(ZeStr::unicodeToUtf(std::u16string(1, char16_t(0xE9))), "\xC3\xA9");
  EXPECT_EQ(ZeStr::unicodeToUtf(std::vector<char16_t>{u'h', u'i'}), "hi");
  // 0xD800 is half of a surrogate pair and has no UTF-8 form by itself.
  EXPECT_TRUE(ZeStr::unicodeToUtf(std::u16string(1, char16_t(0xD800))).empty());
  // The overloads with an output argument must replace what it held, for empty input as well as
  // for a failed conversion.
  std::string out = "old";
  ZeStr::unicodeToUtf(u"", out);
  EXPECT_EQ(out, "");
  std::u16string units = u"old";
  ZeStr::utfToUnicode("\xFF", units);
  EXPECT_TRUE(units.empty());
}

TEST(ZeStr, BytesString)
{
  // A unit takes over once the value exceeds half of it: 512 stays in bytes and 513 becomes
  // "0.5KB/s". Likewise 536870913 is one above half of 2^30.
  auto speed = [](long v) { return ZeStr::bytesString(v, "GB/s", "MB/s", "KB/s", "B/s"); };
  EXPECT_EQ(speed(0), "0B/s");
  EXPECT_EQ(speed(512), "512B/s");
  EXPECT_EQ(speed(513), "0.5KB/s");
  EXPECT_EQ(speed(1048576), "1.0MB/s");
  EXPECT_EQ(speed(1500000), "1.4MB/s");
  EXPECT_EQ(speed(536870913), "0.5GB/s");
  EXPECT_EQ(speed(-5), "-5B/s");
  EXPECT_EQ(speed(5368709120), "5.0GB/s");
}

TEST(ZeStr, CommandLineQuotingSurvivesAShell)
{
  const char *args[] = {"ab", "a b",  "it's", "$HOME",  "`id`",    "a;b|c&d",  "x\"y", "*",
                        "~",  "a\\b", "-o=1", "tab\tx", "line\n2", "\xC3\xBC", "''",   "!x"};
  for (const char *arg : args)
  {
    int status = -1;
    // printf repeats its format for each argument, so an argument the shell split in two would
    // show an extra '|'.
    std::string out = run_command("printf '%s|' " + ZeStr::screenCmdLineParam(arg), &status);
    EXPECT_EQ(status, 0) << arg;
    EXPECT_EQ(out, std::string(arg) + "|") << arg;
  }
  EXPECT_EQ(ZeStr::screenCmdLineParam("ab"), "ab");
  EXPECT_EQ(ZeStr::screenCmdLineParam("a b"), "'a b'");
  // An empty argument becomes no text at all rather than a pair of quotes, so it vanishes from a
  // command line.
  EXPECT_EQ(ZeStr::screenCmdLineParam(""), "");
  EXPECT_EQ(ZeStr::screenCmdLineParam(nullptr), "");

  const char *argv[] = {"prog", "x", "", nullptr, "a b", "it's"};
  // The empty and the null entry are skipped without leaving a double blank. An apostrophe closes
  // the quotes, follows escaped, and opens them again.
  EXPECT_EQ(ZeStr::getCmdLineString(argv, 6, 1), "x 'a b' 'it'\\''s'");
  EXPECT_EQ(ZeStr::getCmdLineString(argv, 6, 6), "");
  int status = -1;
  EXPECT_EQ(run_command("printf '%s|' " + ZeStr::getCmdLineString(argv, 6, 0), &status), "prog|x|a b|it's|");
  EXPECT_EQ(status, 0);
}

TEST(ZeStr, UriArray)
{
  std::map<std::string, std::string> params = {{"id[1]", "old"}};
  const char *values[] = {"u", "v", nullptr, "w"};
  EXPECT_TRUE(ZeStr::uriArray(params, "id", values, 2));
  EXPECT_EQ(params, (std::map<std::string, std::string>{{"id[0]", "u"}, {"id[1]", "v"}}));
  // Filling stops at the null value and reports false. The entries before it stay in the map, and
  // "w" after it is never stored.
  EXPECT_FALSE(ZeStr::uriArray(params, "x", values, 4));
  EXPECT_EQ(params.count("x[1]"), 1u);
  EXPECT_EQ(params.count("x[3]"), 0u);
  EXPECT_TRUE(ZeStr::uriArray(params, "y", values, 0));
}

TEST(ZeStr, StrMap)
{
  auto map = [](const std::string &s) { return ZeStr::strMap(std::vector<char>(s.begin(), s.end())); };
  using Map = std::map<std::string, std::string>;
  // Lines without '=' are skipped, the first '=' splits, and a later duplicate key wins.
  EXPECT_EQ(map("a=1\r\nb\r\nc=x=y\r\na=2\r\n"), (Map{{"a", "2"}, {"c", "x=y"}}));
  EXPECT_EQ(map("k="), (Map{{"k", ""}}));
  EXPECT_EQ(map("\nk=v"), (Map{{"k", "v"}}));
  // Only one '\r' before the newline belongs to the line end; the other stays in the value. An
  // empty key is accepted.
  EXPECT_EQ(map("=v\r\r\n"), (Map{{"", "v\r"}}));
  EXPECT_EQ(map(""), Map{});
}

TEST(ZeStr, StrTable)
{
  auto table = [](const std::string &s) { return ZeStr::strTable(std::vector<char>(s.begin(), s.end())); };
  using Table = std::vector<Strings>;
  EXPECT_EQ(table(""), Table{});
  EXPECT_EQ(table("a;b\nc"), (Table{{"a", "b"}, {"c"}}));
  // A newline closes the cell after the last ';', even an empty one. At the end of the text that
  // empty cell isn't added, so "a;" has one cell.
  EXPECT_EQ(table("a;\n"), (Table{{"a", ""}}));
  EXPECT_EQ(table("a;"), (Table{{"a"}}));
  // An empty line is a row with one empty cell, and unlike in strMap the '\r' is kept.
  EXPECT_EQ(table("\n\nx\r\n"), (Table{{""}, {""}, {"x\r"}}));
  EXPECT_EQ(table(";;"), (Table{{"", ""}}));
}
