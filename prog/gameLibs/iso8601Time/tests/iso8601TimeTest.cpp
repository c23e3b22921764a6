// The ISO 8601 reader and writer and the UUID text form, checked against python3's datetime and uuid and date -u.
#include <iso8601Time/iso8601Time.h>
#include <iso8601Time/uuidv7.h>

#include <debug/kor_assert.h>
#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// One table of texts and expected instants drives the parsing tests, which check both overloads of
// iso8601_parse and then ask python3 or date for the same answers. The writer is tested with fixed
// rows, a buffer that is too small, and random instants that are read back and compared with
// python3's text. The UUID tests cover reading the text form, the texts that are refused, and
// freshly made identifiers.
struct ParseRow
{
  const char *text;
  int64_t ms;          // 0: rejected
  const char *dateArg; // for forms python3 refuses: the same instant as date -u -d reads it
};

// 2024-05-17T10:20:30Z
constexpr int64_t T0 = 1715941230000;
// Midnight of T0's day, 19860 days after the epoch. T0 is 37230 seconds later: 10 hours, 20
// minutes and 30 seconds.
constexpr int64_t DAY_2024_05_17 = 1715904000000;

// A result of 0 marks a row as rejected, and such rows are not sent to python3 or date. A row that
// is accepted but refused by python3 needs a dateArg, or the python3 run fails on it. Expected
// values subtract the zone: "-0430" adds 16200000 ms to T0, and second 60 adds 29999 ms, from
// second 30 to 59.999.
const ParseRow parseRows[] = {
    // The epoch is the rejection value itself.
    {"1970-01-01T00:00:00Z", 0, nullptr},
    {"1970-01-01T00:00:00.001Z", 1, nullptr},
    {"1970-01-01", 0, nullptr},
    // Leap days and the month and day limits.
    {"2000-02-29", 951782400000, nullptr},
    {"2100-02-29", 0, nullptr},
    {"2001-02-29", 0, nullptr},
    {"2004-02-29", 1078012800000, nullptr},
    {"2000-13-01", 0, nullptr},
    {"2000-00-10", 0, nullptr},
    {"2000-01-00", 0, nullptr},
    {"2000-04-31", 0, nullptr},
    {"2000-04-30", 957052800000, nullptr},
    {"2000-01-32", 0, nullptr},
    {"2000-12-31", 978220800000, nullptr},
    // Fractions are truncated; second 60 reads as 59.999 and keeps it over a fraction.
    {"2024-05-17T10:20:30.9999Z", T0 + 999, nullptr},
    {"2024-05-17T10:20:30.5", T0 + 500, nullptr},
    {"2024-05-17T10:20:30,05Z", T0 + 50, nullptr},
    {"2024-05-17T10:20:30.Z", 0, nullptr},
    {"2024-05-17T10:20:30.", 0, nullptr},
    {"2024-05-17T10:20:60Z", T0 + 29999, "2024-05-17 10:20:59.999 UTC"},
    {"2024-05-17T10:20:60.5Z", T0 + 29999, "2024-05-17 10:20:59.999 UTC"},
    {"2024-05-17T10:20:61Z", 0, nullptr},
    {"2024-05-17T10:60:00Z", 0, nullptr},
    {"2024-05-17T24:00:00Z", 0, nullptr},
    // Zones.
    {"2024-05-17T10:20:30+15:00", 0, nullptr},
    {"2024-05-17T10:20:30+14:00", T0 - 14 * 3600000, nullptr},
    {"2024-05-17T10:20:30+01:0", 0, nullptr},
    {"2024-05-17T10:20:30+01:", 0, nullptr},
    {"2024-05-17T10:20:30+1", 0, nullptr},
    {"2024-05-17T10:20:30+01", T0 - 3600000, nullptr},
    {"2024-05-17T10:20:30+0130", T0 - 5400000, nullptr},
    {"2024-05-17T10:20:30-00:00", T0, nullptr},
    {"2024-05-17T10:20:30+01:60", 0, nullptr},
    {"2024-05-17T10:20:30+01:30x", 0, nullptr},
    {"2024-05-17T10:20:30Zx", 0, nullptr},
    {"2024-05-17T10:20:30.5x", 0, nullptr},
    // Blanks and lower case are not accepted.
    {"2024-05-17T10:20:30Z ", 0, nullptr},
    {"2024-05-17 10:20:30Z", 0, nullptr},
    {"2024-05-17t10:20:30z", 0, nullptr},
    {"2024-05-17T10:20:30z", 0, nullptr},
    // The ':' after the hour alone decides the time's form.
    {"2024-05-17T10:2030Z", 0, nullptr},
    {"20240517T10:20:30Z", T0, nullptr},
    {"20240517T1020:30Z", 0, nullptr},
    {"2024-05-17T102030Z", T0, nullptr},
    {"2024-05-17T1020Z", T0 - 30000, nullptr},
    // Before the epoch; a positive offset on its first day gives a negative result.
    {"1969-12-31T23:59:59Z", 0, nullptr},
    {"0000-01-01", 0, nullptr},
    {"1970-01-01T00:30:00+01:00", -1800000, nullptr},
    // Every accepted form.
    {"2024-05-17", DAY_2024_05_17, nullptr},
    {"2024-05", 1714521600000, "2024-05-01 00:00 UTC"},
    {"20240517", DAY_2024_05_17, nullptr},
    {"2024", 1704067200000, "2024-01-01 00:00 UTC"},
    {"2024-05-17T10:20:30Z", T0, nullptr},
    {"2024-05-17T10:20:30.123+03:00", T0 + 123 - 3 * 3600000, nullptr},
    {"20240517T102030,5-0430", T0 + 500 + 16200000, nullptr},
    {"2024-05-17T10Z", DAY_2024_05_17 + 36000000, nullptr},
    {"2024-05-17T10", DAY_2024_05_17 + 36000000, nullptr},
    {"2024-05-17T10+01", DAY_2024_05_17 + 32400000, nullptr},
    {"2024-05-17T10:20", T0 - 30000, nullptr},
    {"2024-05-17T10:20Z", T0 - 30000, nullptr},
    {"2024-05T10:20", 1714558800000, "2024-05-01 10:20 UTC"},
    {"2024T10", 1704103200000, "2024-01-01 10:00 UTC"},
    {"9999-12-31T23:59:59.999Z", 253402300799999, nullptr},
    // Broken dates and times.
    {"", 0, nullptr},
    {"202", 0, nullptr},
    {"abcd", 0, nullptr},
    {"2024-", 0, nullptr},
    {"2024-T10", 0, nullptr},
    {"202405", 0, nullptr},
    {"202405T10", 0, nullptr},
    {"2024-05-", 0, nullptr},
    {"2024-05-T10", 0, nullptr},
    {"2024-05x", 0, nullptr},
    {"2024-5-17", 0, nullptr},
    {"2024-05-17T", 0, nullptr},
    {"2024-05-17T1", 0, nullptr},
    {"2024-05-17T10:20:3", 0, nullptr},
    {"2024-05-17X10", 0, nullptr},
};

TEST(Iso8601Parse, Table)
{
  for (const ParseRow &row : parseRows)
  {
    EXPECT_EQ(iso8601_parse(row.text), row.ms) << row.text;
    // The overload with a length must agree with the one that looks for the terminator.
    EXPECT_EQ(iso8601_parse(row.text, strlen(row.text)), row.ms) << row.text;
  }
  // The length form stops at its length; the terminated form at the first zero byte.
  EXPECT_EQ(iso8601_parse("2024-05-17T10:20:30Zjunk", 20), T0);
  // The length 14 keeps the zero byte and "T10" inside the string, yet c_str() ends for the parser
  // after ten characters, so the plain date is read.
  EXPECT_EQ(iso8601_parse(std::string("2024-05-17\0T10", 14).c_str()), DAY_2024_05_17);
  EXPECT_EQ(iso8601_parse(nullptr), 0);
}

// Every accepted row against python3's datetime.fromisoformat, or date -u -d where python3 refuses the form.
TEST(Iso8601Parse, AgreesWithPythonAndDate)
{
  // The accepted rows go to python3 in one run, one per line and in table order; the loop below
  // relies on that order.
  std::string input;
  for (const ParseRow &row : parseRows)
    if (row.ms != 0 && !row.dateArg) input += std::string(row.text) + "\n";
  // A date without a zone is taken as UTC, as the parser does. The sum uses whole numbers and so
  // stays exact for negative results: half an hour before the epoch is -1 day and 84600 seconds,
  // which gives -1800000. The slice drops the empty piece after the last newline.
  const std::string script = R"(
import sys
from datetime import datetime, timezone
for line in sys.stdin.read().split("\n")[:-1]:
    d = datetime.fromisoformat(line)
    if d.tzinfo is None:
        d = d.replace(tzinfo=timezone.utc)
    delta = d - datetime(1970, 1, 1, tzinfo=timezone.utc)
    print((delta.days * 86400 + delta.seconds) * 1000 + delta.microseconds // 1000)
)";
  std::istringstream answers(run_python(script, input));
  for (const ParseRow &row : parseRows)
  {
    if (row.ms == 0) continue;
    if (row.dateArg)
    {
      int status = -1;
      // The format joins seconds and three digits of milliseconds without a separator, so
      // 1714521600 and 000 read as 1714521600000. The argument contains blanks and therefore has
      // to be quoted.
      std::string out = run_command("date -u -d " + shell_quote(row.dateArg) + " +%s%3N", &status);
      ASSERT_EQ(status, 0) << row.dateArg;
      EXPECT_EQ(std::stoll(out), row.ms) << row.text;
      // Rows answered by date have no line in python3's output. Reading one for them would shift
      // the answers of the rows that follow.
      continue;
    }
    std::string line;
    ASSERT_TRUE(std::getline(answers, line)) << row.text;
    EXPECT_EQ(std::stoll(line), row.ms) << row.text;
  }
}

TEST(Iso8601Parse, ZoneDesignator)
{
  // The offsets are in seconds: "+05:45" is 5 * 3600 + 45 * 60 = 20700. "-00:59" makes sure that
  // the sign is kept when the hour is zero.
  struct Row
  {
    const char *text;
    bool ok;
    int offset;
  } rows[] = {{"Z", true, 0},    {"+14", true, 50400}, {"-0430", true, -16200}, {"+05:45", true, 20700},
              {"+15", false, 0}, {"+01:0", false, 0},  {"+1", false, 0},        {"Zz", false, 0},
              {"", false, 0},    {"x", false, 0},      {"+0130x", false, 0},    {"-00:59", true, -3540}};
  for (const Row &row : rows)
  {
    // The call moves p, so each row needs a pointer of its own.
    const char *p = row.text, *end = row.text + strlen(row.text);
    int offset = 12345;
    EXPECT_EQ(parse_tz_offset(p, end, offset), row.ok) << row.text;
    // The offset is not compared for refused rows, since "Zz" and "+0130x" write it before the
    // trailing text is noticed.
    if (row.ok)
    {
      EXPECT_EQ(offset, row.offset) << row.text;
    }
  }
}

// The assertion handler is a plain function pointer, so what it records has to be kept outside any
// object.
std::vector<std::string> assertions;
bool record_assertion(bool, const char *, int, const char *, const char *cond, const char *, const KorvoSafeArg *, int)
{
  assertions.push_back(cond);
  return false;
}

std::string format(int64_t ms)
{
  char buf[64];
  int n = iso8601_format(ms, buf, sizeof(buf));
  // The returned length must match the text in the buffer, which holds only while nothing was cut;
  // 64 bytes leave ample room for the instants used here.
  EXPECT_EQ(n, int(strlen(buf)));
  return buf;
}

TEST(Iso8601Format, Rows)
{
  EXPECT_EQ(format(0), "1970-01-01T00:00:00Z");
  // Times before the epoch are written as the epoch itself.
  EXPECT_EQ(format(-5), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format(1500), "1970-01-01T00:00:01.500Z");
  EXPECT_EQ(format(86400 * 1000), "1970-01-02T00:00:00Z");
  EXPECT_EQ(format(253402300799999), "9999-12-31T23:59:59.999Z");

  // A cut text keeps its terminator, reports the assertion and returns the full length.
  assertions.clear();
  // The handler is replaced just for the one call that is meant to fail, and put back before the
  // results are checked.
  kgs_assertion_handler_t previous = kgs_assertion_handler;
  kgs_assertion_handler = record_assertion;
  char small[8];
  // The full text "1970-01-01T00:00:01.500Z" has 24 characters. Eight bytes hold seven of them and
  // the terminator, which leaves "1970-01".
  EXPECT_EQ(iso8601_format(1500, small, sizeof(small)), 24);
  kgs_assertion_handler = previous;
  EXPECT_STREQ(small, "1970-01");
  EXPECT_EQ(assertions, std::vector<std::string>{"(unsigned)sprintf_result_len_ < (unsigned)N"});
}

// Random instants of the four-digit years round-trip, and their text is python3's.
TEST(Iso8601Format, RoundTripsAgreeWithPython)
{
  // The fixed seed gives the same random sequence on each run, so a failure can be repeated.
  std::mt19937_64 rng(96);
  // The range leaves out 0, which the parser also returns for rejected text, and ends with the
  // last millisecond of 9999, because the parser reads exactly four year digits.
  std::uniform_int_distribution<int64_t> pick(1, 253402300799999);
  std::vector<int64_t> values;
  std::string input;
  for (int i = 0; i < 10000; i++)
  {
    int64_t ms = pick(rng);
    // A random value is rarely a whole second, so every third one is rounded down to exercise the
    // form without a fraction: 1234567 becomes 1234000.
    if (i % 3 == 0) ms -= ms % 1000; // whole seconds too
    // Rounding turns a value below 1000 into 0, which could not be told from a rejection when read
    // back.
    if (ms <= 0) ms = 1000;
    values.push_back(ms);
    std::string text = format(ms);
    ASSERT_EQ(iso8601_parse(text.c_str()), ms) << text;
    input += text + "\n";
  }
  // python3 gets the numbers, not the texts, and builds each text independently. It adds a
  // fraction just when the milliseconds are not zero, as the writer does.
  const std::string script = R"(
import sys
from datetime import datetime, timezone, timedelta
epoch = datetime(1970, 1, 1, tzinfo=timezone.utc)
for line in sys.stdin.read().split()[:]:
    ms = int(line)
    d = epoch + timedelta(milliseconds=ms)
    frac = "" if ms % 1000 == 0 else ".%03d" % (ms % 1000)
    print(d.strftime("%Y-%m-%dT%H:%M:%S").rjust(19, "0") + frac + "Z")
)";
  std::string msLines;
  for (int64_t ms : values) msLines += std::to_string(ms) + "\n";
  // The whole output is compared at once, so input must hold one text per value, in the same order
  // as values.
  EXPECT_EQ(run_python(script, msLines), input);
}

TEST(Uuid7, ReadsTheTextForm)
{
  const uint8_t expected[16] = {0x01, 0x7F, 0x22, 0xE2, 0x79, 0xB0, 0x7C, 0xC3,
                                0x98, 0xC4, 0xDC, 0x0C, 0x0C, 0x07, 0x39, 0x8F};
  uint8_t out[16] = {};
  const char *example = "017F22E2-79B0-7CC3-98C4-DC0C0C07398F";
  // The text is read in upper case and then in lower case, and both have to give the same sixteen
  // bytes.
  ASSERT_TRUE(uuid7_from_string(example, 36, out));
  EXPECT_EQ(memcmp(out, expected, 16), 0);
  ASSERT_TRUE(uuid7_from_string("017f22e2-79b0-7cc3-98c4-dc0c0c07398f", 36, out));
  EXPECT_EQ(memcmp(out, expected, 16), 0);
  // No version or variant check.
  EXPECT_TRUE(uuid7_from_string("00000000-0000-0000-0000-000000000000", 36, out));

  // The accepted form has exactly 36 characters with dashes at positions 8, 13, 18 and 23. Each
  // entry breaks one of these rules or has a character that is not a hex digit.
  const std::string refused[] = {
      "017F22E279B07CC398C4DC0C0C07398F",      // 32 digits without dashes
      "017F22E-279B0-7CC3-98C4-DC0C0C07398F",  // dash misplaced
      "017F22E2-79B07-CC3-98C4-DC0C0C07398F",  // dash misplaced
      "017F22E2-79B0-7CC3-98C4-DC0C0C07398",   // 35
      "017F22E2-79B0-7CC3-98C4-DC0C0C07398F0", // 37
      "017F22E2-79B0-7CC3-98C4-DC0C0C07398G",  // not a digit
      "017F22E2-79B0-7CC3-98C4+DC0C0C07398F",  // not a dash
  };
  for (const std::string &text : refused)
  {
    // The first byte serves as a mark: a refused text must leave it alone, even where the fault is
    // in the last character and the digits before it were valid.
    uint8_t untouched[16] = {0xAA};
    EXPECT_FALSE(uuid7_from_string(text.c_str(), int(text.size()), untouched)) << text;
    EXPECT_EQ(untouched[0], 0xAA) << text;
  }
  // The length argument has to be exactly 36, whatever the text behind the pointer holds; 37 would
  // count the terminator too.
  EXPECT_FALSE(uuid7_from_string(example, 35, out));
  EXPECT_FALSE(uuid7_from_string(example, 37, out));

  EXPECT_TRUE(is_two_hex_digit("aF"));
  EXPECT_TRUE(is_two_hex_digit("09"));
  // One bad character is tried in each of the two positions, so a check of just one of them would
  // fail here.
  EXPECT_FALSE(is_two_hex_digit("g0"));
  EXPECT_FALSE(is_two_hex_digit("0-"));
}

// New UUIDs carry version 7 and the variant, read back to their bytes, and python3's uuid agrees.
TEST(Uuid7, NewOnesAreVersion7)
{
  std::string input;
  for (int i = 0; i < 10000; i++)
  {
    uint8_t id[16], back[16];
    // Room for 36 characters and the terminator.
    char text[37];
    uuidv7(id);
    ASSERT_EQ(uuidv7_snprintf(id, text, sizeof(text)), 36);
    // Position 14 is the first digit of the third group and holds the version. Position 19 opens
    // the fourth group, where the variant's top bits 10 leave 8, 9, a or b.
    ASSERT_EQ(text[14], '7') << text;
    ASSERT_NE(strchr("89ab", text[19]), nullptr) << text;
    ASSERT_TRUE(uuid7_from_string(text, 36, back));
    ASSERT_EQ(memcmp(id, back, 16), 0) << text;
    input += std::string(text) + "\n";
  }
  // Comparing str() with the input also requires lower-case digits, since python3 writes a UUID in
  // lower case.
  const std::string script = R"(
import sys, uuid
lines = sys.stdin.read().split()
print(sum(1 for s in lines if uuid.UUID(s).version == 7 and str(uuid.UUID(s)) == s))
)";
  // The count must equal the number of identifiers made by the loop, so a single disagreement
  // changes the output.
  EXPECT_EQ(run_python(script, input), "10000\n");
}
} // namespace
