// UTF converters and their wrappers against python3's codecs and glibc, with the invalid-input rules as tables.
#include <osApiWrappers/kor_unicode.h>

#include <kor_testSupport.h>
#include "testHelpers.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <cwchar>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// What one converter call did: its verdict, how many source units it moved past and the units it
// wrote.
template <typename D> struct Outcome
{
  CvtResult result;
  size_t consumed;
  std::vector<D> out;
};

// A converter advances both the source and the target pointer, and the tests read its progress
// from them. UTF-32 travels as wchar_t, which has four bytes on Linux.
template <typename S, typename D> using Converter = CvtResult (*)(const S **, const S *, D **, D *, int);

// One converter call over the n units of in into room places; checks that nothing is written past the room.
template <typename S, typename D> Outcome<D> run(Converter<S, D> cvt, const S *in, size_t n, size_t room, int flags)
{
  // The extra place holds a known value behind the room, and keeps the buffer non-empty when the
  // room is 0.
  std::vector<D> buf(room + 1, D(0x5A));
  const S *s = in;
  D *d = buf.data();
  CvtResult r = cvt(&s, in + n, &d, buf.data() + room, flags);
  EXPECT_EQ(buf[room], D(0x5A)) << "written past the end";
  return {r, size_t(s - in), std::vector<D>(buf.data(), d)};
}

template <typename S, typename D> Outcome<D> run(Converter<S, D> cvt, const std::vector<S> &in, size_t room, int flags)
{
  // The pointer form stays separate because check_valid also converts from the middle of a vector.
  return run(cvt, in.data(), in.size(), room, flags);
}

std::vector<uint8_t> from_hex(const std::string &hex)
{
  std::vector<uint8_t> out;
  // Two digits make a byte, so "e282ac" gives E2 82 AC; an odd last digit is ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<char> chars(const std::vector<uint8_t> &b)
{
  return std::vector<char>(b.begin(), b.end());
}

std::vector<uint16_t> units_le(const std::vector<uint8_t> &b)
{
  std::vector<uint16_t> out;
  // Low byte first: 3D D8 becomes 0xD83D.
  for (size_t i = 0; i + 1 < b.size(); i += 2) out.push_back(uint16_t(b[i] | b[i + 1] << 8));
  return out;
}

std::vector<wchar_t> wides_le(const std::vector<uint8_t> &b)
{
  std::vector<wchar_t> out;
  // AC 20 00 00 becomes 0x20AC. The bytes are widened to unsigned before shifting, so a high top
  // byte can't run into the sign bit of an int.
  for (size_t i = 0; i + 3 < b.size(); i += 4)
    out.push_back(
        wchar_t(uint32_t(b[i]) | uint32_t(b[i + 1]) << 8 | uint32_t(b[i + 2]) << 16 | uint32_t(b[i + 3]) << 24));
  return out;
}

// A random scalar value, each UTF-8 length equally likely; never a surrogate or U+0000.
uint32_t random_code_point(std::mt19937 &rng)
{
  switch (rng() % 4)
  {
  case 0:
    return 1 + rng() % 0x7F;
  case 1:
    return 0x80 + rng() % 0x780;
  case 2:
  {
    // Draws from 0x800 to 0xF7FF, a range shorter by the 0x800 surrogates, then moves everything
    // from 0xD800 up past them: 0xD800 becomes 0xE000 and 0xF7FF becomes 0xFFFF.
    uint32_t c = 0x800 + rng() % (0x10000 - 0x800 - 0x800);
    return c < 0xD800 ? c : c + 0x800;
  }
  default:
    return 0x10000 + rng() % 0x100000;
  }
}

// Checks one converter on a valid text: the whole output in exact room, and in a shorter room a cut after whole
// characters with the source left at the first character that did not fit.
template <typename S, typename D>
void check_valid(const char *name, Converter<S, D> cvt, const std::vector<S> &in, const std::vector<D> &expected,
                 std::mt19937 &rng)
{
  // Valid text must convert alike in both modes.
  for (int flags : {0, 1})
  {
    Outcome<D> full = run(cvt, in, expected.size(), flags);
    ASSERT_EQ(full.result, CVT_OK) << name;
    ASSERT_EQ(full.consumed, in.size()) << name;
    ASSERT_EQ(full.out, expected) << name;
    // An empty text has no shorter room, and the modulo below would divide by zero.
    if (expected.empty()) continue;

    // Always less than needed, so the call must report a full target. "€" in two bytes, for
    // example, writes nothing.
    size_t room = rng() % expected.size();
    Outcome<D> cut = run(cvt, in, room, flags);
    ASSERT_EQ(cut.result, CVT_TARGET_FULL) << name;
    ASSERT_EQ(cut.out, std::vector<D>(expected.begin(), expected.begin() + ptrdiff_t(cut.out.size()))) << name;
    // Converting only the consumed part in exactly the room used must give the same output, so the
    // source and target stops belong together.
    ASSERT_EQ(run(cvt, in.data(), cut.consumed, cut.out.size(), flags).out, cut.out) << name;
    // Goes on from the stop with the room left over. With "a€" in three bytes, "a" is written and
    // two bytes remain, too few for the next character; any output here would mean that the first
    // call stopped too early.
    Outcome<D> next = run(cvt, in.data() + cut.consumed, in.size() - cut.consumed, room - cut.out.size(), flags);
    ASSERT_EQ(next.result, CVT_TARGET_FULL) << name << ": the next character fits";
    ASSERT_TRUE(next.out.empty()) << name;
  }
}
} // namespace

TEST(UtfConverters, ValidTextsMatchPythonCodecs)
{
  // The fixed seed repeats the same texts on every run.
  std::mt19937 rng(11);
  std::vector<std::vector<wchar_t>> texts;
  std::ostringstream input;
  for (int i = 0; i < 400; i++)
  {
    std::vector<wchar_t> t;
    // Up to 23 characters, sometimes none. An empty text sends a blank line and gets back "|", so
    // input and output lines stay paired.
    for (int n = int(rng() % 24); n > 0; n--) t.push_back(wchar_t(random_code_point(rng)));
    for (wchar_t c : t) input << std::hex << uint32_t(c) << ' ';
    input << '\n';
    texts.push_back(t);
  }
  // All texts go through one python process; each answer line holds the UTF-8 and the UTF-16 bytes
  // in hex, split by a bar.
  std::istringstream out(run_python("import sys\n"
                                    "for line in sys.stdin:\n"
                                    "    s = ''.join(chr(int(x, 16)) for x in line.split())\n"
                                    "    print(s.encode('utf-8').hex() + '|' + s.encode('utf-16-le').hex())\n",
                                    input.str()));
  std::string line;
  for (const std::vector<wchar_t> &u32 : texts)
  {
    ASSERT_TRUE(std::getline(out, line));
    size_t bar = line.find('|');
    std::vector<char> u8 = chars(from_hex(line.substr(0, bar)));
    std::vector<uint16_t> u16 = units_le(from_hex(line.substr(bar + 1)));

    check_valid("UTF32toUTF8", cvt_UTF32toUTF8, u32, u8, rng);
    check_valid("UTF32toUTF16", cvt_UTF32toUTF16, u32, u16, rng);
    check_valid("UTF8toUTF32", cvt_UTF8toUTF32, u8, u32, rng);
    check_valid("UTF8toUTF16", cvt_UTF8toUTF16, u8, u16, rng);
    check_valid("UTF16toUTF32", cvt_UTF16toUTF32, u16, u32, rng);
    check_valid("UTF16toUTF8", cvt_UTF16toUTF8, u16, u8, rng);

    std::string text(u8.begin(), u8.end());
    // The length counts code points, so it equals the number of UTF-32 units.
    EXPECT_EQ(utf8_strlen(text.c_str()), int(u32.size()));
  }
}

// Ill-formed UTF-8 stops both UTF-8 converters, in either mode, at the first byte of the sequence.
TEST(UtfConverters, Utf8InputRules)
{
  struct Row
  {
    const char *bytes;
    CvtResult result;
    size_t stop;                   // bytes consumed
    std::vector<uint32_t> decoded; // everything written
  };
  // The length a lead byte asks for is compared with the input left before the other bytes are
  // looked at. E2 41 wants three bytes and has two, so it is exhausted; C2 41 has its two bytes,
  // so the bad second one makes it illegal.
  const Row rows[] = {
      {"\x00", CVT_OK, 1, {0}},
      {"\xC2\x80", CVT_OK, 2, {0x80}},
      {"\xDF\xBF", CVT_OK, 2, {0x7FF}},
      {"\xE0\xA0\x80", CVT_OK, 3, {0x800}},
      {"\xED\x9F\xBF", CVT_OK, 3, {0xD7FF}},
      {"\xEE\x80\x80", CVT_OK, 3, {0xE000}},
      {"\xEF\xBF\xBF", CVT_OK, 3, {0xFFFF}},
      {"\xF0\x90\x80\x80", CVT_OK, 4, {0x10000}},
      {"\xF4\x8F\xBF\xBF", CVT_OK, 4, {0x10FFFF}},
      {"\xC0\x80", CVT_ILLEGAL, 0, {}}, // overlong U+0000
      {"\xC1\xBF", CVT_ILLEGAL, 0, {}},
      {"\xE0\x9F\xBF", CVT_ILLEGAL, 0, {}},     // overlong
      {"\xF0\x8F\xBF\xBF", CVT_ILLEGAL, 0, {}}, // overlong
      {"\xED\xA0\x80", CVT_ILLEGAL, 0, {}},     // U+D800
      {"\xED\xBF\xBF", CVT_ILLEGAL, 0, {}},     // U+DFFF
      {"\xF4\x90\x80\x80", CVT_ILLEGAL, 0, {}}, // U+110000
      {"\xF5\x80\x80\x80", CVT_ILLEGAL, 0, {}},
      {"\xF8\x88\x80\x80\x80", CVT_ILLEGAL, 0, {}},
      {"\xFC\x84\x80\x80\x80\x80", CVT_ILLEGAL, 0, {}},
      {"\x80", CVT_ILLEGAL, 0, {}},
      {"a\xBF", CVT_ILLEGAL, 1, {'a'}},
      {"\xC2\x41", CVT_ILLEGAL, 0, {}},
      {"ab\xE2\x28\xA1", CVT_ILLEGAL, 2, {'a', 'b'}},
      {"\xE2", CVT_SOURCE_EXHAUSTED, 0, {}},
      {"a\xE2\x82", CVT_SOURCE_EXHAUSTED, 1, {'a'}},
      {"\xF0\x9F\x98", CVT_SOURCE_EXHAUSTED, 0, {}},
      {"\xF8\x88", CVT_SOURCE_EXHAUSTED, 0, {}}, // the length is checked before the form
      {"\xE2\x41", CVT_SOURCE_EXHAUSTED, 0, {}},
  };
  for (const Row &r : rows)
  {
    // strlen gives 0 for the "\x00" row, whose input is that single zero byte.
    size_t n = r.bytes[0] ? strlen(r.bytes) : 1;
    std::vector<char> in(r.bytes, r.bytes + n);
    std::vector<wchar_t> w32(r.decoded.begin(), r.decoded.end());
    std::vector<uint16_t> w16;
    for (uint32_t c : r.decoded)
    {
      if (c < 0x10000)
        w16.push_back(uint16_t(c));
      else
      {
        // For 0x10FFFF, 0xFFFFF >> 10 is 0x3FF, giving 0xDBFF. The low half can skip the
        // subtraction, as 0x10000 has no bits among the lowest ten; here it gives 0xDFFF.
        w16.push_back(uint16_t(0xD800 + ((c - 0x10000) >> 10)));
        w16.push_back(uint16_t(0xDC00 + (c & 0x3FF)));
      }
    }
    for (int flags : {0, 1})
    {
      // Eight places are more than any row fills, so a full target can't hide the verdict.
      Outcome<wchar_t> a = run(cvt_UTF8toUTF32, in, 8, flags);
      EXPECT_EQ(a.result, r.result) << testing::PrintToString(in) << " flags " << flags;
      EXPECT_EQ(a.consumed, r.stop) << testing::PrintToString(in);
      EXPECT_EQ(a.out, w32) << testing::PrintToString(in);
      Outcome<uint16_t> b = run(cvt_UTF8toUTF16, in, 8, flags);
      EXPECT_EQ(b.result, r.result) << testing::PrintToString(in) << " flags " << flags;
      EXPECT_EQ(b.consumed, r.stop) << testing::PrintToString(in);
      EXPECT_EQ(b.out, w16) << testing::PrintToString(in);
    }
  }
}

// Random byte strings, rich in lead and boundary bytes: the same verdict, stop and decoded prefix as python's
// strict decoder. Where python sees a truncated sequence the result is 1; where it sees a bad byte the result is 3,
// or 1 when the lead byte's length reaches past the end.
TEST(UtfConverters, Utf8DecodingAgreesWithPython)
{
  static const uint8_t pool[] = {0x41, 0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                 0xDF, 0xE0, 0xE2, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xF8, 0xFC, 0xFE, 0xFF};
  std::mt19937 rng(5);
  std::vector<std::vector<char>> inputs;
  std::ostringstream input;
  for (int i = 0; i < 3000; i++)
  {
    std::vector<char> b;
    // Strings of 0 to 6 bytes; about two bytes in three come from the pool, the others are
    // uniform.
    for (int n = int(rng() % 7); n > 0; n--) b.push_back(char(rng() % 3 ? pool[rng() % sizeof(pool)] : rng() % 256));
    // Prints each half of the byte as one digit, which keeps the leading zero that fromhex needs:
    // 0x05 goes out as "05".
    for (char c : b) input << std::hex << (uint8_t(c) >> 4) << (uint8_t(c) & 15);
    input << "\n";
    inputs.push_back(b);
  }
  // For a decoding error python reports the start of the failing sequence, and the bytes before it
  // are decoded as the expected output.
  std::istringstream out(
      run_python("import sys\n"
                 "for line in sys.stdin:\n"
                 "    b = bytes.fromhex(line.strip())\n"
                 "    try:\n"
                 "        print('ok', len(b), b.decode('utf-8').encode('utf-32-le').hex())\n"
                 "    except UnicodeDecodeError as e:\n"
                 "        kind = 'end' if e.reason == 'unexpected end of data' else 'bad'\n"
                 "        print(kind, e.start, b[:e.start].decode('utf-8').encode('utf-32-le').hex())\n",
                 input.str()));
  for (const std::vector<char> &b : inputs)
  {
    std::string line, kind, hex;
    size_t stop = 0;
    ASSERT_TRUE(std::getline(out, line));
    std::istringstream fields(line);
    // When nothing was decoded the line has no third field, and `hex` stays empty.
    fields >> kind >> stop >> hex;
    // Each character takes at least one byte, so as many places as bytes are enough.
    Outcome<wchar_t> got = run(cvt_UTF8toUTF32, b, b.size(), 0);
    const std::string what = testing::PrintToString(b);
    if (kind == "ok")
      EXPECT_EQ(got.result, CVT_OK) << what;
    else if (kind == "end")
      EXPECT_EQ(got.result, CVT_SOURCE_EXHAUSTED) << what;
    else
      EXPECT_TRUE(got.result == CVT_ILLEGAL || got.result == CVT_SOURCE_EXHAUSTED) << what;
    EXPECT_EQ(got.consumed, stop) << what;
    EXPECT_EQ(got.out, wides_le(from_hex(hex))) << what;
    // The UTF-16 run is held against the UTF-32 run just checked, for verdict and stop only.
    Outcome<uint16_t> u16 = run(cvt_UTF8toUTF16, b, 2 * b.size(), 0);
    EXPECT_EQ(u16.result, got.result) << what;
    EXPECT_EQ(u16.consumed, got.consumed) << what;
  }
}

TEST(UtfConverters, Utf32InputRules)
{
  // HIGH and LOW are the first and last surrogate, BIG is the first value past the Unicode range.
  // NEG must count as too large like BIG, not as a small number.
  const wchar_t HIGH = wchar_t(0xD800), LOW = wchar_t(0xDFFF), BIG = wchar_t(0x110000), NEG = wchar_t(-1);
  struct Row
  {
    std::vector<wchar_t> in;
    int flags;
    // Counted in units of each target, bytes and 16-bit units, so that one row can cut both
    // outputs.
    size_t room8, room16;
    CvtResult r8;
    size_t stop8;
    std::string out8;
    CvtResult r16;
    size_t stop16;
    std::vector<uint16_t> out16;
  };
  // Strict mode stops at a surrogate but passes over a value that is too large: {'a', HIGH} ends
  // after 1 unit, {'a', BIG, 'b'} after 3. In the full-output row, U+FFFD fills the three bytes,
  // while strict UTF-16 writes nothing for BIG and has one unit left for a pair that needs two.
  const Row rows[] = {
      {{'a', HIGH}, 0, 8, 8, CVT_ILLEGAL, 1, "a", CVT_ILLEGAL, 1, {'a'}},
      {{LOW, 'a'}, 0, 8, 8, CVT_ILLEGAL, 0, "", CVT_ILLEGAL, 0, {}},
      {{HIGH, LOW}, 1, 8, 8, CVT_OK, 2, "\xED\xA0\x80\xED\xBF\xBF", CVT_OK, 2, {0xFFFD, 0xFFFD}},
      // Above U+10FFFF: U+FFFD (UTF-8) or nothing (strict UTF-16), and result 3 at the end.
      {{'a', BIG, 'b'},
       0,
       8,
       8,
       CVT_ILLEGAL,
       3,
       "a\xEF\xBF\xBD"
       "b",
       CVT_ILLEGAL,
       3,
       {'a', 'b'}},
      {{'a', NEG, 'b'},
       0,
       8,
       8,
       CVT_ILLEGAL,
       3,
       "a\xEF\xBF\xBD"
       "b",
       CVT_ILLEGAL,
       3,
       {'a', 'b'}},
      {{'a', BIG, 'b'},
       1,
       8,
       8,
       CVT_ILLEGAL,
       3,
       "a\xEF\xBF\xBD"
       "b",
       CVT_OK,
       3,
       {'a', 0xFFFD, 'b'}},
      // A later full output wins over a remembered 3.
      {{BIG, 0x1F600}, 0, 3, 1, CVT_TARGET_FULL, 1, "\xEF\xBF\xBD", CVT_TARGET_FULL, 1, {}},
      {{0x1F600}, 0, 3, 1, CVT_TARGET_FULL, 0, "", CVT_TARGET_FULL, 0, {}},
      {{0x10FFFF}, 0, 4, 2, CVT_OK, 1, "\xF4\x8F\xBF\xBF", CVT_OK, 1, {0xDBFF, 0xDFFF}},
  };
  for (size_t i = 0; i < std::size(rows); i++)
  {
    const Row &r = rows[i];
    Outcome<char> a = run(cvt_UTF32toUTF8, r.in, r.room8, r.flags);
    EXPECT_EQ(a.result, r.r8) << "row " << i;
    EXPECT_EQ(a.consumed, r.stop8) << "row " << i;
    EXPECT_EQ(std::string(a.out.begin(), a.out.end()), r.out8) << "row " << i;
    Outcome<uint16_t> b = run(cvt_UTF32toUTF16, r.in, r.room16, r.flags);
    EXPECT_EQ(b.result, r.r16) << "row " << i;
    EXPECT_EQ(b.consumed, r.stop16) << "row " << i;
    EXPECT_EQ(b.out, r.out16) << "row " << i;
  }
}

TEST(UtfConverters, Utf16InputRules)
{
  struct Row
  {
    std::vector<uint16_t> in;
    int flags;
    CvtResult result;
    size_t stop;
    std::vector<uint32_t> out;
    std::string out8;
  };
  // A high surrogate at the very end is reported as exhausted in both modes, because its low half
  // could still follow. With another unit behind it, strict mode stops there, and the lenient mode
  // passes it through as a value of its own, three bytes long in UTF-8.
  const Row rows[] = {
      {{0xD83D, 0xDE00}, 0, CVT_OK, 2, {0x1F600}, "\xF0\x9F\x98\x80"},
      {{0xDBFF, 0xDFFF}, 0, CVT_OK, 2, {0x10FFFF}, "\xF4\x8F\xBF\xBF"},
      {{0xD83D}, 0, CVT_SOURCE_EXHAUSTED, 0, {}, ""},
      {{'a', 0xD83D}, 1, CVT_SOURCE_EXHAUSTED, 1, {'a'}, "a"},
      {{0xD83D, 'A'}, 0, CVT_ILLEGAL, 0, {}, ""},
      {{0xD83D, 'A'},
       1,
       CVT_OK,
       2,
       {0xD83D, 'A'},
       "\xED\xA0\xBD"
       "A"},
      {{'a', 0xDE00}, 0, CVT_ILLEGAL, 1, {'a'}, "a"},
      {{0xDE00, 'a'},
       1,
       CVT_OK,
       2,
       {0xDE00, 'a'},
       "\xED\xB8\x80"
       "a"},
      {{0xDE00, 0xD83D}, 1, CVT_SOURCE_EXHAUSTED, 1, {0xDE00}, "\xED\xB8\x80"},
  };
  for (size_t i = 0; i < std::size(rows); i++)
  {
    const Row &r = rows[i];
    Outcome<wchar_t> a = run(cvt_UTF16toUTF32, r.in, 8, r.flags);
    EXPECT_EQ(a.result, r.result) << "row " << i;
    EXPECT_EQ(a.consumed, r.stop) << "row " << i;
    EXPECT_EQ(a.out, std::vector<wchar_t>(r.out.begin(), r.out.end())) << "row " << i;
    Outcome<char> b = run(cvt_UTF16toUTF8, r.in, 16, r.flags);
    EXPECT_EQ(b.result, r.result) << "row " << i;
    EXPECT_EQ(b.consumed, r.stop) << "row " << i;
    EXPECT_EQ(std::string(b.out.begin(), b.out.end()), r.out8) << "row " << i;
  }
  // A pair needs its whole output: four bytes, or one wide place.
  Outcome<char> cut = run(cvt_UTF16toUTF8, std::vector<uint16_t>{'a', 0xD83D, 0xDE00}, 4, 0);
  // 'a' takes one of the four bytes, and the three left can't hold the pair, so the source stops
  // in front of it.
  EXPECT_EQ(cut.result, CVT_TARGET_FULL);
  EXPECT_EQ(cut.consumed, 1u);
}

TEST(UtfWrappers, CutAndFailure)
{
  wchar_t w[8];
  // The filler tells a written terminator from a place that was never touched.
  std::fill(std::begin(w), std::end(w), L'z');
  EXPECT_EQ(utf8_to_wcs_ex("\xE2\x82\xAC", 3, w, 4), 1);
  EXPECT_EQ(w[0], 0x20AC);
  EXPECT_EQ(w[1], 0);
  w[0] = L'z';
  // One place holds just the terminator. The result is an empty text, a cut and not a failure.
  EXPECT_EQ(utf8_to_wcs_ex("\xE2\x82\xAC", 3, w, 1), 0);
  EXPECT_EQ(w[0], 0);
  // The length is passed in, so the zero in the middle is converted like other characters, and the
  // fourth place compared is the terminator.
  EXPECT_EQ(utf8_to_wcs_ex("a\0b", 3, w, 8), 3);
  EXPECT_EQ(std::wstring(w, 4), std::wstring(L"a\0b\0", 4));

  // After a failure the last place of the buffer must be zero, which keeps a reader inside it.
  // That place is refilled between the two calls so that each has to write it.
  for (const char *bad : {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "ab\xE2"})
  {
    std::fill(std::begin(w), std::end(w), L'z');
    EXPECT_EQ(utf8_to_wcs(bad, w, 8), nullptr) << bad;
    EXPECT_EQ(w[7], 0) << bad;
    w[7] = L'z';
    EXPECT_EQ(utf8_to_wcs_ex(bad, int(strlen(bad)), w, 8), 0) << bad;
    EXPECT_EQ(w[7], 0) << bad;
  }
  EXPECT_EQ(utf8_to_wcs("añb", w, 8), w);
  EXPECT_EQ(std::wstring(w), L"añb");
  // Three places hold two characters and the terminator; "ñ" is two bytes in UTF-8 but one wide
  // character.
  EXPECT_EQ(utf8_to_wcs("añb", w, 3), w);
  EXPECT_EQ(std::wstring(w), L"añ");

  struct Row
  {
    std::wstring in;
    int out_len;
    const char *expected; // null: the conversion fails
  };
  // One byte always goes to the terminator: in 3 bytes "a€" keeps "a", since "€" alone needs
  // three. U+1F600 needs four, so a length of 4 gives an empty text and 5 the whole character. In
  // the last row U+FFFD takes three of four bytes, and the full output then hides the bad value.
  const Row rows[] = {
      {L"añb€", 16, "añb€"},
      {L"", 1, ""},
      {L"abc", 3, "ab"},
      {L"a€", 3, "a"}, // cut after the last whole character
      {L"\U0001F600", 4, ""},
      {L"\U0001F600", 5, "\xF0\x9F\x98\x80"},
      {std::wstring(1, wchar_t(0xD800)), 8, nullptr},
      {std::wstring(1, wchar_t(0xDFFF)) + L"a", 8, nullptr},
      {std::wstring(1, wchar_t(0x110000)), 8, nullptr},
      // A value above U+10FFFF is written as U+FFFD; when the output then runs full, the cut text stands.
      {std::wstring(1, wchar_t(0x110000)) + L"\U0001F600", 5, "\xEF\xBF\xBD"},
  };
  for (const Row &r : rows)
  {
    // Sized to exactly the length passed, so back() is the last byte the function may write.
    std::vector<char> out(size_t(r.out_len), 'z');
    char *res = wcs_to_utf8(r.in.c_str(), out.data(), r.out_len);
    if (!r.expected)
    {
      EXPECT_EQ(res, nullptr) << r.out_len;
      EXPECT_EQ(out.back(), 0);
      continue;
    }
    ASSERT_EQ(res, out.data()) << r.expected;
    EXPECT_STREQ(res, r.expected);
    // Rows of one character also go through wchar_to_utf8, which must give the same text.
    if (r.in.size() == 1)
    {
      std::vector<char> one(size_t(r.out_len), 'z');
      EXPECT_STREQ(wchar_to_utf8(r.in[0], one.data(), r.out_len), r.expected);
    }
  }
  char c8[8];
  EXPECT_EQ(wchar_to_utf8(wchar_t(0xD800), c8, 8), nullptr);
  EXPECT_EQ(c8[7], 0);

  uint16_t u[4];
  EXPECT_EQ(utf8_to_utf16("\xF0\x9F\x98\x80", 4, u, 3), 2);
  EXPECT_EQ(u[0], 0xD83D);
  EXPECT_EQ(u[1], 0xDE00);
  EXPECT_EQ(u[2], 0);
  // The pair would fit, but not with its terminator, so nothing of it is kept.
  EXPECT_EQ(utf8_to_utf16("\xF0\x9F\x98\x80", 4, u, 2), 0);
  EXPECT_EQ(u[0], 0);
  // A truncated source is a failure, not a cut, and so the last place is cleared.
  EXPECT_EQ(utf8_to_utf16("\xF0\x9F\x98", 3, u, 4), 0);
  EXPECT_EQ(u[3], 0);

  char acp[2];
  // Two bytes are the minimum: one character and the terminator. Both non-ASCII values below come
  // out as "?".
  EXPECT_STREQ(wchar_to_acp(L'A', acp, 2), "A");
  EXPECT_STREQ(wchar_to_acp(wchar_t(0xE9), acp, 2), "?");
  EXPECT_STREQ(wchar_to_acp(wchar_t(-1), acp, 2), "?");
}

TEST(UtfWrappers, ShortBuffersAreReported)
{
  AssertRecorder rec;
  wchar_t w = L'z';
  // Stays 'z' to the end: a call refused for its length must not touch the buffer.
  char c[2] = {'z', 'z'};
  uint16_t u = 'z';
  EXPECT_EQ(utf8_to_wcs("a", &w, 0), nullptr);
  EXPECT_EQ(utf8_to_wcs_ex("a", 1, &w, 0), 0);
  EXPECT_EQ(wcs_to_utf8(L"a", c, 0), nullptr);
  EXPECT_EQ(wchar_to_utf8(L'a', c, -1), nullptr);
  EXPECT_EQ(utf8_to_utf16("a", 1, &u, 0), 0);
  EXPECT_EQ(wchar_to_acp(L'a', c, 1), nullptr);
  // The six conditions appear in the order of the six calls above.
  EXPECT_EQ(rec.failed(), (std::vector<std::string>{"wcs_buf_len > 0", "wcs_buf_len > 0", "utf8_buf_len > 0",
                                                    "utf8_buf_len > 0", "dst_len > 0", "acp_buf_len >= 2"}));
  EXPECT_EQ(w, L'z');
  EXPECT_EQ(c[0], 'z');
  EXPECT_EQ(c[1], 'z');
  EXPECT_EQ(u, 'z');
}

// utf8_to_wcs and wcs_to_utf8 against glibc's own converters in the C.UTF-8 locale.
TEST(UtfWrappers, AgreeWithGlibc)
{
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
  ASSERT_NE(utf8, (locale_t)0);
  // Switches the locale of this thread only; the earlier one is kept for the end of the test.
  locale_t old = uselocale(utf8);
  std::mt19937 rng(7);
  for (int i = 0; i < 300; i++)
  {
    std::wstring w;
    for (int n = int(rng() % 12); n > 0; n--) w += wchar_t(random_code_point(rng));
    // At most 11 characters of four bytes each, 44 with the terminator to come, fit easily.
    char expected[128], got[128];
    mbstate_t st{};
    // wcsrtombs moves the pointer it is given, so it gets a copy.
    const wchar_t *src = w.c_str();
    ASSERT_NE(wcsrtombs(expected, &src, sizeof(expected), &st), size_t(-1));
    ASSERT_EQ(wcs_to_utf8(w.c_str(), got, sizeof(got)), got);
    EXPECT_STREQ(got, expected);

    wchar_t back[32], glibc[32];
    // The other direction starts again from the initial conversion state.
    st = {};
    const char *s = expected;
    ASSERT_NE(mbsrtowcs(glibc, &s, 32, &st), size_t(-1));
    ASSERT_EQ(utf8_to_wcs(expected, back, 32), back);
    EXPECT_EQ(std::wstring(back), std::wstring(glibc));
  }
  // The locale must be out of use before it is freed.
  uselocale(old);
  freelocale(utf8);
}

TEST(UtfCount, Utf8Strlen)
{
  // The literal is split because "b" is a hex digit and would be read as part of the \xB1 escape.
  EXPECT_EQ(utf8_strlen("a\xC3\xB1"
                        "b"),
            3);
  EXPECT_EQ(utf8_strlen(u8"€😀"), 2);
  EXPECT_EQ(utf8_strlen(""), 0);
  EXPECT_EQ(utf8_strlen((const char *)nullptr), 0);
  EXPECT_EQ(utf8_strlen((const char8_t *)nullptr), 0);
  // C0 and FF can't appear in valid UTF-8 but still count, as neither has the form of a
  // continuation byte.
  EXPECT_EQ(utf8_strlen("\x80\xBF\xC0\xFF"), 2); // continuation bytes are never counted
}
