// Base64 against the RFC 4648 vectors, coreutils base64 and python3's URL-safe encoder.
#include <util/kor_base64.h>
#include <util/kor_string.h>

#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

// Compares the codec with fixed vectors, hand-made edge cases and the output of two external
// tools. Two helpers wrap it: one returns the encoded text as a string, the other decodes into a
// buffer of the announced length and turns a failure into a marker text. Most tests are then plain
// string comparisons, while the rest use the object directly to check lengths, buffer reuse and
// decoding into a String.
static std::string encoded(const std::string &bytes, bool urlsafe = false)
{
  Base64 b;
  if (urlsafe)
    b.encode_urlsafe((const unsigned char *)bytes.data(), int(bytes.size()));
  else
    b.encode((const unsigned char *)bytes.data(), int(bytes.size()));
  return std::string(b.text(), b.length());
}

static std::string decoded(const char *text)
{
  Base64 b(text);
  // The extra byte keeps data() a real pointer when the expected length is 0.
  std::vector<unsigned char> out(b.decodeLength() + 1);
  int n = b.decode(out.data());
  return n < 0 ? std::string("<invalid>") : std::string((const char *)out.data(), n);
}

TEST(Base64, Rfc4648Vectors)
{
  // Lengths 0 to 6 take every remainder modulo 3 at least twice, so each padding form is met.
  const char *cases[][2] = {{"", ""},
                            {"f", "Zg=="},
                            {"fo", "Zm8="},
                            {"foo", "Zm9v"},
                            {"foob", "Zm9vYg=="},
                            {"fooba", "Zm9vYmE="},
                            {"foobar", "Zm9vYmFy"}};
  for (auto &c : cases)
  {
    EXPECT_EQ(encoded(c[0]), c[1]) << c[0];
    EXPECT_EQ(decoded(c[1]), c[0]) << c[1];
  }
}

TEST(Base64, DecodingRules)
{
  // Padding is optional, blanks and newlines are skipped, a lone digit yields nothing, and
  // decoding stops at the first '=' even if more text follows.
  struct
  {
    const char *text, *bytes;
  } cases[] = {
      {"YWI=", "ab"}, {"YWI", "ab"}, {"YWI\n", "ab"}, {"YW Jj", "abc"}, {"=YWJj", ""}, {"Y", ""}, {"YWJj=Zm9v", "abc"},
  };
  for (auto &c : cases) EXPECT_EQ(decoded(c.text), c.bytes) << c.text;

  Base64 pad("YWI=");
  EXPECT_EQ(pad.decodeLength(), 2);
  Base64 only("====");
  EXPECT_EQ(only.decodeLength(), 0);
}

TEST(Base64, CharactersOutsideTheAlphabetAreReported)
{
  // Tab and carriage return are rejected, unlike space and newline.
  for (const char *text : {"YW\tJj", "YW\rJj", "YW*J"}) EXPECT_EQ(decoded(text), "<invalid>") << text;
  String s("keep");
  Base64 b("YW\tJj");
  EXPECT_FALSE(b.decode(s));
  EXPECT_EQ(s.length(), 0);
}

TEST(Base64, UrlSafeForm)
{
  // These two bytes split into 62, 63 and 60, so both characters that differ between the alphabets
  // appear.
  EXPECT_EQ(encoded("\xfb\xff", false), "+/8=");
  EXPECT_EQ(encoded("\xfb\xff", true), "-_8");
  Base64 b("-_8");
  String s;
  ASSERT_TRUE(b.decode_urlsafe(s));
  EXPECT_EQ(std::string(s.str(), s.length()), "\xfb\xff");
}

TEST(Base64, StringKeepsBinaryData)
{
  Base64 b;
  const unsigned char bytes[] = {'a', 0, 'b'};
  b.encode(bytes, 3);
  String s;
  ASSERT_TRUE(b.decode(s));
  EXPECT_EQ(std::string(s.str(), s.length()), std::string("a\0b", 3));
}

TEST(Base64, ReusesItsBuffer)
{
  Base64 b;
  std::string big(300, 'x');
  // 300 bytes reserve 406 characters; the next call asks for only 10 and must keep the same block.
  b.encode((const unsigned char *)big.data(), 300);
  const char *first = b.text();
  b.encode((const unsigned char *)"abc", 3);
  EXPECT_EQ(b.text(), first);
  EXPECT_STREQ(b.text(), "YWJj");
}

// One run of each tool encodes every blob: a line per blob, in order.
TEST(Base64, MatchesCoreutilsAndPython)
{
  // The fixed seed gives the same blobs in every run.
  std::mt19937 rng(1234);
  TempDir dir;
  std::vector<std::string> blobs, paths;
  std::string files;
  for (int size : {1, 2, 3, 57, 1000, 4099})
  {
    std::string blob(size, 0);
    for (char &c : blob) c = char(rng());
    blobs.push_back(blob);
    paths.push_back(dir.write("blob" + std::to_string(size), blob));
    files += " " + shell_quote(paths.back());
  }
  // -w0 turns off line wrapping and echo ends the line, so each blob gives exactly one line.
  std::string plain = run_command("for f in" + files + "; do base64 -w0 \"$f\" && echo; done");
  // The padding is stripped because encode_urlsafe drops it as well.
  std::string urlsafe = run_command(std::string(SYSTEM_PYTHON) +
                                    " -c \"import base64,sys\n"
                                    "for p in sys.argv[1:]: "
                                    "print(base64.urlsafe_b64encode(open(p,'rb').read()).decode().rstrip('='))\"" +
                                    files);
  std::string want_plain, want_urlsafe;
  for (const std::string &blob : blobs)
  {
    want_plain += encoded(blob) + "\n";
    want_urlsafe += encoded(blob, true) + "\n";
    EXPECT_EQ(decoded(encoded(blob).c_str()), blob) << blob.size();
  }
  EXPECT_EQ(plain, want_plain);
  EXPECT_EQ(urlsafe, want_urlsafe);
}
