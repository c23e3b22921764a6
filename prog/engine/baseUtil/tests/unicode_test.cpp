// Whole-text conversions into engine vectors: sizing, counts, terminators, failures and the main-thread buffer.
#include <util/kor_unicode.h>

#include <debug/kor_assert.h>
#include <osApiWrappers/kor_threadId.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{
std::vector<std::string> &failed_conditions()
{
  static std::vector<std::string> c;
  return c;
}

// Records failed assertions for the life of the object instead of ending the process.
struct AssertRecorder
{
  kgs_assertion_handler_t prev = kgs_assertion_handler;
  AssertRecorder()
  {
    failed_conditions().clear();
    kgs_assertion_handler =
        [](bool, const char *, int, const char *, const char *cond, const char *, const KorvoSafeArg *, int)
    {
      failed_conditions().push_back(cond);
      return false;
    };
  }
  ~AssertRecorder() { kgs_assertion_handler = prev; }
};
} // namespace

TEST(UnicodeVectors, ConvertToUtf8)
{
  kor::Vector<char> buf;
  EXPECT_STREQ(convert_to_utf8(buf, L"añb€", -1), "añb€");
  EXPECT_EQ(buf.size(), strlen("añb€") + 1);
  EXPECT_GE(buf.capacity(), 6u * 4 + 1); // sized once for the worst case, then only the count shrinks

  // The room is 6 * len + 1 even when the text is longer than len; the text is cut to it.
  EXPECT_STREQ(convert_to_utf8(buf, L"abcdefgh", 1), "abcdef");
  EXPECT_EQ(buf.size(), 7u);
  EXPECT_STREQ(convert_to_utf8(buf, L"abc", 0), "");
  EXPECT_EQ(buf.size(), 1u);
  EXPECT_STREQ(convert_to_utf8(buf, L"\U0001F600", -1), "\xF0\x9F\x98\x80");

  const wchar_t bad[] = {L'a', wchar_t(0xD834), 0};
  EXPECT_EQ(convert_to_utf8(buf, bad, -1), nullptr);
}

TEST(UnicodeVectors, ConvertUtf8ToU16Buf)
{
  kor::Vector<wchar_t> buf;
  EXPECT_EQ(std::wstring(convert_utf8_to_u16_buf(buf, "añb", -1)), L"añb");
  EXPECT_EQ(buf.size(), 4u);
  EXPECT_EQ(std::wstring(convert_utf8_to_u16_buf(buf, "a\0bc", 4)), L"a"); // ends at the first 0 byte
  EXPECT_EQ(buf.size(), 2u);
  EXPECT_EQ(std::wstring(convert_utf8_to_u16_buf(buf, "abc", 2)), L"ab");
  EXPECT_EQ(buf.size(), 3u);

  EXPECT_EQ(convert_utf8_to_u16_buf(buf, "", -1), nullptr); // an empty input leaves the vector alone
  EXPECT_EQ(convert_utf8_to_u16_buf(buf, "abc", 0), nullptr);
  EXPECT_EQ(buf.size(), 3u);

  const wchar_t *w = convert_utf8_to_u16_buf(buf, "ab\xC0\x80", -1);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w[0], 0);
  EXPECT_EQ(buf.size(), 1u);
}

TEST(UnicodeVectors, ConvertUtf8ToU16IsForTheMainThread)
{
  init_main_thread_id();
  EXPECT_EQ(convert_utf8_to_u16("", -1), nullptr);
  const wchar_t *first = convert_utf8_to_u16("x€", -1);
  EXPECT_EQ(std::wstring(first), L"x€");
  EXPECT_EQ(convert_utf8_to_u16("yz", -1), first); // one static buffer, overwritten by the next call
  EXPECT_EQ(std::wstring(first), L"yz");

  AssertRecorder rec;
  std::wstring other;
  std::thread t([&] { other = convert_utf8_to_u16("abc", -1); });
  t.join();
  EXPECT_EQ(other, L"???");
  EXPECT_EQ(failed_conditions(), std::vector<std::string>{"is_main_thread()"});
}

TEST(UnicodeVectors, ConvertPathToU16)
{
  kor::Vector<wchar_t> buf;
  wchar_t *w = convert_path_to_u16(buf, "dir/añ", -1);
  EXPECT_EQ(std::wstring(w), L"dir/añ");
  EXPECT_EQ(buf.size(), 6u); // the count leaves out the terminator
  EXPECT_EQ(std::wstring(convert_path_to_u16(buf, "dir/añ", 3)), L"dir");
  EXPECT_EQ(buf.size(), 3u);
  EXPECT_EQ(std::wstring(convert_path_to_u16(buf, "", -1)), L"");
  EXPECT_EQ(buf.size(), 0u);

  // A failed conversion gives an empty text, not the characters converted before the bad byte.
  w = convert_path_to_u16(buf, "abc\xFF", -1);
  EXPECT_EQ(buf.size(), 0u);
  EXPECT_EQ(w[0], 0);

  wchar_t out[8] = {L'z'};
  EXPECT_EQ(convert_path_to_u16_c(out, 8, "", -1), out);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(convert_path_to_u16_c(out, 8, "añ", -1), out);
  EXPECT_EQ(std::wstring(out), L"añ");
  EXPECT_EQ(convert_path_to_u16_c(out, 8, "a\xFF", -1), nullptr);
  EXPECT_EQ(convert_path_to_u16_c(out, 1, "a", -1), nullptr); // nothing fits
}

TEST(UnicodeVectors, AcpToUtf8CopiesTheText)
{
  kor::Vector<char> out;
  EXPECT_STREQ(acp_to_utf8(nullptr, out, 1252), "");
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(out.capacity(), 16u);
  char text[] = "caf\xE9";
  EXPECT_STREQ(acp_to_utf8(text, out, 1252), "caf\xE9");
  EXPECT_EQ(out.size(), 5u);
}
