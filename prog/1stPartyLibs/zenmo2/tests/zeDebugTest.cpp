// Tests of the SDK debug log: sinks, line ends, raw text, masked JSON and the redirect into the engine log.
#include "testUtil.h"

#include <zenmo2/zeDebug.h>

#include <debug/kor_log.h>

#include <gmock/gmock.h>

#include <thread>

using ::testing::ElementsAre;

TEST(ZeDebug, OutFeedsBothSinksInOrder)
{
  LogCapture log;
  log.captureExternal();
  ZeDebug::out("%s", "");
  EXPECT_TRUE(log.redirected().empty());

  ZeDebug::out("x%d", 1);
  EXPECT_THAT(log.redirected(), ElementsAre("x1", "\n"));
  EXPECT_THAT(log.external(), ElementsAre("x1", "\n"));

  log.clear();
  // appendNewLine governs the redirected sink only: with it off, the external sink still gets its
  // "\n" after the text.
  ZeDebug::appendNewLine = false;
  ZeDebug::out("%s", std::string(5000, 'y').c_str()); // no length limit
  EXPECT_THAT(log.redirected(), ElementsAre(std::string(5000, 'y')));
  EXPECT_THAT(log.external(), ElementsAre(std::string(5000, 'y'), "\n"));
}

TEST(ZeDebug, ThreadPrefixOnFormattedLinesOnly)
{
  LogCapture log;
  ZeDebug::appendNewLine = false;
  ZeDebug::debugThreads = true;
  ZeDebug::out("hello");
  char expected[64];
  snprintf(expected, sizeof(expected), "[Thread %x] hello", unsigned(uint64_t(pthread_self())));
  ZeDebug::outTab("raw", 3);
  EXPECT_THAT(log.redirected(), ElementsAre(expected, "raw"));
}

TEST(ZeDebug, RedirectReturnsThePreviousSink)
{
  LogCapture log;
  // redirectDebug returns the sink it replaces, here the one LogCapture had set. With a null sink
  // the line is dropped, and putting mine back must return that null.
  ZeDebug::DebugFn mine = ZeDebug::redirectDebug(nullptr);
  ZeDebug::out("dropped");
  EXPECT_EQ(ZeDebug::redirectDebug(mine), nullptr);
  EXPECT_TRUE(log.redirected().empty());
}

namespace
{
std::vector<std::string> engineLines;
void toEngineLog(const char *text)
{
  engineLines.emplace_back(text);
  // The text goes in as an argument, since a '%' in an SDK line would otherwise be read as a
  // format.
  logmessage(LOGLEVEL_DEBUG, "%s", text);
}
} // namespace

// The host's set-up: no line ends, every SDK line handed to the engine log at debug level.
TEST(ZeDebug, RedirectIntoTheEngineLog)
{
  LogCapture log;
  ZeDebug::appendNewLine = false;
  ZeDebug::redirectDebug(&toEngineLog);
  ZeDebug::out("Thread \"%s\" started", "w");
  ZeDebug::outTab("body", 4);
  EXPECT_THAT(engineLines, ElementsAre("Thread \"w\" started", "body"));
}

TEST(ZeDebug, OutTabMakesControlBytesHarmless)
{
  LogCapture log;
  ZeDebug::outTab(nullptr, 4);
  ZeDebug::outTab("abc", 0);
  EXPECT_TRUE(log.redirected().empty());

  // Bytes are replaced one by one: the tab becomes one blank and the pair \xC3\xA9 two, while the
  // line end and \x7F stay. The last "\n" expected is the one that appendNewLine adds.
  const char text[] = "a\tb\xC3\xA9\nc\x7F\n";
  ZeDebug::outTab(text, sizeof(text) - 1);
  EXPECT_THAT(log.redirected(), ElementsAre("a b  \nc\x7F\n\n"));
}

TEST(ZeDebug, OutTabCutsAt1024Bytes)
{
  LogCapture log;
  std::string text(2000, 'q');
  ZeDebug::outTab(text.data(), unsigned(text.size()));
  // The 976 bytes past the limit are dropped, not logged as a second line. A last call then
  // carries just the line end, which is why an empty piece remains when appendNewLine is off.
  EXPECT_THAT(log.redirected(), ElementsAre(std::string(1024, 'q'), "\n"));

  log.clear();
  ZeDebug::appendNewLine = false;
  ZeDebug::outTab(text.data(), 1030);
  EXPECT_THAT(log.redirected(), ElementsAre(std::string(1024, 'q'), ""));
}

namespace
{
std::string filtered(const std::string &json, std::vector<ZeDebug::JsonFilter> filters)
{
  LogCapture log;
  ZeDebug::appendNewLine = false;
  ZeDebug::outFilteredJson(json.data(), unsigned(json.size()), filters.data(), unsigned(filters.size()));
  std::string all;
  for (const std::string &piece : log.redirected()) all += piece;
  return all;
}
} // namespace

TEST(ZeDebug, FilteredJsonHidesWholeValuesInAnyLayout)
{
  // Filters 0 and 1 print the value's byte count and close up the blanks around the colon; filter
  // 2 keeps the layout and prints one star per byte. Null and empty names must match nothing.
  const std::vector<ZeDebug::JsonFilter> filters = {{"jwt", 0}, {"login", 1}, {"token", 2}, {nullptr, 0}, {"", 0}};
  struct Case
  {
    const char *json, *expected;
  } cases[] = {
      {R"({"jwt":"abcdef","n":1})", R"({"jwt":[6 bytes],"n":1})"},
      {R"({"jwt" : "abcdef"})", R"({"jwt":[6 bytes]})"},
      {"{\"jwt\"\t:\n\"abcdef\"}", R"({"jwt":[6 bytes]})"},
      {"{\r\n  \"login\":   \"me@x\"\r\n}", "{    \"login\":[4 bytes]  }"},
      {R"({"token":"abcdef"})", R"({"token":"******"})"},
      {R"({"token" :  "abcde"})", R"({"token" :  "*****"})"},
      {R"({"jwt":"a\"b\\"})", R"({"jwt":[6 bytes]})"},          // escaped quotes stay inside the value
      {R"({"jwt":12345,"x":2})", R"({"jwt":[5 bytes],"x":2})"}, // a bare value is hidden too
      {R"({"token": 987})", R"({"token": ***})"},
      {R"({"jwt":"unterminated)", R"({"jwt":[12 bytes])"},
      {R"({"token":"unterminated)", R"({"token":"************)"},
      {R"({"jwtx":"a","xjwt":"b"})", R"({"jwtx":"a","xjwt":"b"})"}, // whole names only
      {R"({"jwt":{"a":1}})", R"({"jwt":{"a":1}})"},
      {R"({"a":"jwt","b":"c"})", R"({"a":"jwt","b":"c"})"},
  };
  for (const Case &c : cases) EXPECT_EQ(filtered(c.json, filters), c.expected) << c.json;
}

TEST(ZeDebug, FilteredJsonWithoutFiltersIsOutTab)
{
  std::string json = "{\"jwt\":\"x\"}\t\xC3";
  EXPECT_EQ(filtered(json, {}), "{\"jwt\":\"x\"}  ");
}

TEST(ZeDebug, FilteredJsonCutsOutputAt1024)
{
  std::string json = "[\"" + std::string(3000, 'a') + "\"]";
  // A filter has to be passed even though none matches, since an empty list behaves as outTab. The
  // opening bracket and quote use 2 of the 1024 bytes, leaving 1022 for the a's.
  std::string out = filtered(json, {{"jwt", 0}});
  EXPECT_EQ(out, "[\"" + std::string(1022, 'a'));

  // A hidden member that doesn't fit the line starts a new one.
  json = "[\"" + std::string(1015, 'b') + "\",{\"jwt\":\"secret\"}]";
  LogCapture log;
  ZeDebug::appendNewLine = false;
  ZeDebug::JsonFilter f = {"jwt", 0};
  ZeDebug::outFilteredJson(json.data(), unsigned(json.size()), &f, 1);
  std::vector<std::string> pieces = log.redirected();
  // The first piece has 2 + 1015 + 3 = 1020 bytes; the 15 of the masked member would make 1035,
  // over 1024, so it goes into a second piece.
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], "[\"" + std::string(1015, 'b') + "\",{");
  EXPECT_EQ(pieces[1], "\"jwt\":[6 bytes]");
}

TEST(ZeDebug, LinesOfThreadsNeverInterleave)
{
  LogCapture log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back(
        [t]
        {
          std::string line(200, char('a' + t));
          for (int i = 0; i < 200; i++) ZeDebug::out("%s", line.c_str());
        });
  for (std::thread &t : threads) t.join();
  std::vector<std::string> pieces = log.redirected();
  // Four threads with 200 calls each give 1600 pieces, a text and its line end per call. The pairs
  // below match only if no other thread's piece gets between the two.
  ASSERT_EQ(pieces.size(), 4u * 200u * 2u);
  for (size_t i = 0; i < pieces.size(); i += 2)
  {
    ASSERT_EQ(pieces[i], std::string(200, pieces[i][0]));
    ASSERT_EQ(pieces[i + 1], "\n");
  }
}
