// Localization markers: the edge cases, readers that outlive later calls, streams, and python3's re.sub as the
// oracle over random texts.
#include <localizeRes.h>

#include <ioSys/kor_memIo.h>
#include <localization/kor_localization.h>
#include <util/kor_string.h>

#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{
// "q2" holds a double quote, "q1" a single one.
const char TABLE[] = "key;English\n"
                     "menu/play;Start\n"
                     "a;A1\n"
                     "b;B2\n"
                     "a b;AB\n"
                     "q1;it's\n"
                     "q2;\"say \"\"hi\"\"\"\n"
                     "long;a much longer text than its key\n";

// Loads the same table before each test and drops it afterwards, so no test depends on another's
// localization state.
class LocalizeRes : public testing::Test
{
protected:
  void SetUp() override
  {
    // The size leaves out the literal's terminating zero, which is not part of the CSV.
    InPlaceMemLoadCB stream(TABLE, int(sizeof TABLE - 1));
    ASSERT_TRUE(load_localization_table_from_csv_V2(&stream, "English"));
    // Doubled quotes in the CSV must load as single ones; the quoted cases rely on this text. A
    // failed ASSERT here keeps the test body from running.
    ASSERT_STREQ(get_localized_text(get_localized_text_id("q2")), "say \"hi\"");
  }
  void TearDown() override { shutdown_localization(); }
};

// The downcast is unchecked, so pass only readers derived from MemGeneralLoadCB. Building the
// string from pointer and size keeps embedded zero bytes.
std::string bytes_of(IGenLoad &r)
{
  kor::Span<const char> d = static_cast<MemGeneralLoadCB &>(r).getTargetRomData();
  return std::string(d.data(), d.size());
}

std::string localized(const std::string &text, bool quoted = false)
{
  MemGeneralLoadCB source(text.data(), int(text.size()));
  std::unique_ptr<InPlaceMemLoadCB> r(localize_mem(&source, quoted));
  // The source must keep its size: localizing may not consume or change it.
  EXPECT_EQ(source.size(), int(text.size()));
  return bytes_of(*r);
}

TEST_F(LocalizeRes, MarkerEdgeCases)
{
  // A key runs to the next '@', which is used up with it: "@loc:a b@loc:c@" looks up "a b" and
  // leaves "loc:c@". An unknown key yields its own name, an unclosed marker stays, and `quoted`
  // yields the key when the text holds either kind of quote. A text starting with a zero byte
  // gives an empty result. Strings with zeros need the explicit length, or the literal would be
  // cut there.
  struct Case
  {
    std::string in;
    bool quoted;
    std::string out;
  } cases[] = {
      {"Play @loc:menu/play@ now", false, "Play Start now"},
      {"Play @loc:menu/missing@ now", false, "Play menu/missing now"},
      {"@loc:a@@loc:b@", false, "A1B2"},
      {"[@loc:@]", false, "[]"},
      {"50% @loc:x", false, "50% @loc:x"},
      {"@loc:a@ then 50% @loc:x", false, "A1 then 50% @loc:x"},
      {"@loc:a b@loc:c@", false, "ABloc:c@"},
      {"no markers: @ loc: @loc", false, "no markers: @ loc: @loc"},
      {"", false, ""},
      {std::string("\0@loc:a@", 8), false, ""},
      {"@loc:q1@ @loc:q2@ @loc:a@", false, "it's say \"hi\" A1"},
      {"@loc:q1@ @loc:q2@ @loc:a@", true, "q1 q2 A1"},
      {"@@loc:a@@", false, "@A1@"},
      {"@loc:@loc:a@", false, "loc:a@"},
      {"x@loc:long@y", false, "xa much longer text than its keyy"},
      // Searches end at an embedded zero byte; the rest is copied as it is.
      {std::string("@loc:a@\0@loc:b@", 15), false, std::string("A1\0@loc:b@", 10)},
      {std::string("@loc:a\0@", 8), false, std::string("@loc:a\0@", 8)},
  };
  for (const Case &c : cases) EXPECT_EQ(localized(c.in, c.quoted), c.out) << c.in;
}

TEST_F(LocalizeRes, EachReaderKeepsItsOwnResult)
{
  // Covers a second call that replaces a marker and one that has none; neither may alter the
  // reader returned earlier.
  for (const char *second : {"@loc:b@ and more", "plain text"})
  {
    MemGeneralLoadCB s1("one @loc:a@", 11);
    std::unique_ptr<InPlaceMemLoadCB> first(localize_mem(&s1, false));
    std::string longer(second);
    MemGeneralLoadCB s2(longer.data(), int(longer.size()));
    std::unique_ptr<InPlaceMemLoadCB> next(localize_mem(&s2, false));
    // Checked only after the second call, since a result buffer shared between calls would show up
    // here.
    EXPECT_EQ(bytes_of(*first), "one A1");
    EXPECT_EQ(bytes_of(*next), std::string(second) == "plain text" ? "plain text" : "B2 and more");
    // Zero-filled and larger than the result, so the six bytes read end up terminated for the
    // string comparison.
    char buf[16] = {};
    EXPECT_EQ(first->tryRead(buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "one A1");
  }
}

TEST_F(LocalizeRes, StreamsGrowPastTheFirstBuffer)
{
  // Sizes around the 5120-byte first read and its doublings, markers across the read boundaries.
  for (size_t size : {size_t(0), size_t(5119), size_t(5120), size_t(5121), size_t(15360), size_t(70000)})
  {
    std::string in, expect;
    while (in.size() < size)
    {
      in += "ab@loc:a@;";
      // Each unit turns 10 input bytes into 5, so 5120 bytes in give 2560 out.
      expect += "abA1;";
    }
    // Runs only for 5119 and 5121, which are no multiple of 10. Cutting can split a marker, so the
    // expected text then comes from localize_mem: 5121 ends up as 512 units plus "a".
    while (in.size() > size)
    {
      in.pop_back();
      expect = localized(in);
    }
    InPlaceMemLoadCB stream(in.data(), int(in.size()));
    // The old content must be replaced, not appended to.
    String out("stale");
    std::unique_ptr<InPlaceMemLoadCB> r(localize_stream(&stream, &out));
    EXPECT_EQ(bytes_of(*r), expect) << size;
    EXPECT_EQ(std::string(out.str(), out.length()), expect) << size;
  }
  String text("@loc:b@!");
  localizeString(text, false);
  // localized_mem() takes no argument; it is expected to show the result of the localizeString
  // call just made.
  kor::Span<const char> mem = localized_mem();
  EXPECT_EQ(std::string(mem.data(), mem.size()), "B2!");
}

// Random texts built from markers of known, missing, quoted and empty keys, stray '@' and "@loc:", and any bytes but
// zero; python3's re.sub over the same key table must agree on every one.
TEST_F(LocalizeRes, AgreesWithPythonReSub)
{
  // The model gets its table from the loaded localization, not from TABLE, so both sides work with
  // the same keys and texts.
  kor::Vector<const char *> keys, texts;
  get_all_localization(keys, texts);
  std::string table;
  // Hex keeps newlines, spaces and quotes from breaking the line-based input of the script.
  auto hex = [](const std::string &s)
  {
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) h += {digits[c >> 4], digits[c & 15]};
    return h;
  };
  for (uint32_t i = 0; i < keys.size(); i++) table += hex(keys[i]) + " " + hex(texts[i]) + "\n";

  // The fixed seed gives the same texts on every run, so a mismatch can be reproduced.
  std::mt19937 rng(54);
  const char *fragments[] = {"@loc:a@", "@loc:q1@", "@loc:q2@", "@loc:@", "@loc:gone@", "@loc:a b@",
                             "@loc:",   "@",        "loc:",     " ",      "'",          "\""};
  std::string input;
  std::vector<std::pair<std::string, bool>> texts_in;
  for (int i = 0; i < 100000; i++)
  {
    std::string t;
    int n = int(rng() % 8);
    for (int k = 0; k < n; k++)
    {
      // Two of three pieces are fragments, because random bytes alone would hardly ever spell a
      // marker; the rest are one to four bytes from 1 to 255.
      if (rng() % 3)
        t += fragments[rng() % std::size(fragments)];
      else
        for (int m = int(rng() % 4); m >= 0; m--) t += char(1 + rng() % 255);
    }
    bool quoted = rng() % 2;
    texts_in.emplace_back(t, quoted);
    // An empty text still makes the line "0 " or "1 ", so the script doesn't skip it as blank and
    // the answers stay in step with `texts_in`.
    input += std::string(quoted ? "1 " : "0 ") + hex(t) + "\n";
  }
  const std::string script = R"PY(
import re, sys
lines = sys.stdin.read().split("\n")
n = int(lines[0])
table = {}
for l in lines[1:1 + n]:
    k, _, v = l.partition(" ")
    table[bytes.fromhex(k)] = bytes.fromhex(v)
out = []
for l in lines[1 + n:]:
    if not l:
        continue
    quoted, _, h = l.partition(" ")
    def repl(m):
        key = m.group(1)
        text = table.get(key, key)
        if quoted == "1" and (b"'" in text or b'"' in text):
            return key
        return text
    out.append(re.sub(rb'@loc:([^@]*)@', repl, bytes.fromhex(h)).hex())
sys.stdout.write("\n".join(out) + "\n")
)PY";
  // The key count goes first to tell the script where the table ends and the texts begin.
  std::string expected = run_python(script, std::to_string(keys.size()) + "\n" + table + input);
  size_t at = 0;
  int mismatches = 0;
  for (const auto &[t, quoted] : texts_in)
  {
    size_t nl = expected.find('\n', at);
    // Answers are matched to texts by order alone, so a missing line, as after a failed script,
    // has to stop the test.
    ASSERT_NE(nl, std::string::npos);
    std::string want = expected.substr(at, nl - at);
    at = nl + 1;
    // Counts every mismatch but prints just the first four, as hex, to keep the output of 100000
    // texts readable.
    if (hex(localized(t, quoted)) != want && ++mismatches < 5) ADD_FAILURE() << "text " << hex(t);
  }
  EXPECT_EQ(mismatches, 0);
}
} // namespace
