// Wide text to UTF-8: the buffer rules of wcs_to_utf8 and convert_to_utf8, and agreement with glibc's encoder.
#include <util/kor_unicode.h>

#include <debug/kor_assert.h>

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <cwchar>
#include <random>
#include <string>
#include <vector>

TEST(Unicode, WcsToUtf8)
{
  struct Row
  {
    std::wstring in;
    int out_len;
    const char *expected; // null: the conversion fails
  };
  const Row rows[] = {
      {L"añb€", 16, "añb€"},
      {L"", 1, ""},
      {L"abc", 3, "ab"},
      {L"a€", 3, "a"},        // cut after the last whole character
      {L"\U0001F600", 4, ""}, // four bytes need five places
      {L"\U0001F600", 5, "\xF0\x9F\x98\x80"},
      {std::wstring(1, wchar_t(0xD800)), 8, nullptr},
      {std::wstring(1, wchar_t(0xDFFF)) + L"a", 8, nullptr},
      {std::wstring(1, wchar_t(0x110000)), 8, nullptr},
      // A value above U+10FFFF is written as U+FFFD; when the output then runs full, the cut text stands.
      {std::wstring(1, wchar_t(0x110000)) + L"\U0001F600", 5, "\xEF\xBF\xBD"},
  };
  for (const Row &r : rows)
  {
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
  }
}

TEST(Unicode, TooSmallBufferIsReported)
{
  static std::string cond, file;
  kgs_assertion_handler_t saved = kgs_assertion_handler;
  kgs_assertion_handler =
      [](bool, const char *f, int, const char *, const char *c, const char *, const KorvoSafeArg *, int)
  {
    cond = c;
    file = f;
    return false;
  };
  char untouched = 'z';
  EXPECT_EQ(wcs_to_utf8(L"a", &untouched, 0), nullptr);
  kgs_assertion_handler = saved;
  EXPECT_EQ(cond, "utf8_buf_len > 0");
  EXPECT_EQ(file, "prog/engine/osApiWrappers/unicode");
  EXPECT_EQ(untouched, 'z');
}

TEST(Unicode, ConvertToUtf8UsesSixPlacesPerCharacter)
{
  char buf[64];
  EXPECT_STREQ(convert_to_utf8(buf, sizeof(buf), L"añb€", -1), "añb€");
  // The room is 6 * len + 1 even when the text is longer than len.
  EXPECT_STREQ(convert_to_utf8(buf, sizeof(buf), L"abcdefgh", 1), "abcdef");
  EXPECT_STREQ(convert_to_utf8(buf, sizeof(buf), L"abc", 0), "");
  EXPECT_STREQ(convert_to_utf8(buf, 3, L"abcdef", -1), "ab");
  const wchar_t bad[] = {L'a', wchar_t(0xD834), 0};
  EXPECT_EQ(convert_to_utf8(buf, sizeof(buf), bad, -1), nullptr);
}

TEST(Unicode, MatchesGlibcEncoder)
{
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
  ASSERT_NE(utf8, (locale_t)0);
  locale_t old = uselocale(utf8);
  std::mt19937 rng(7);
  for (int i = 0; i < 300; i++)
  {
    std::wstring w;
    for (int n = int(rng() % 12); n > 0; n--)
    {
      // Mostly small values, so that every sequence length shows up; never a surrogate.
      uint32_t c = rng() % 4 == 0 ? rng() % 0x110000 : rng() % (rng() % 2 ? 0x80 : 0x1000);
      if (c == 0 || (c >= 0xD800 && c <= 0xDFFF)) c = 0x20AC;
      w += wchar_t(c);
    }
    char expected[128], got[128];
    mbstate_t st{};
    const wchar_t *src = w.c_str();
    size_t n = wcsrtombs(expected, &src, sizeof(expected), &st);
    ASSERT_NE(n, size_t(-1));
    ASSERT_EQ(wcs_to_utf8(w.c_str(), got, sizeof(got)), got);
    EXPECT_STREQ(got, expected);
  }
  uselocale(old);
  freelocale(utf8);
}
