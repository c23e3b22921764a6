// Zip-pack signatures against openssl and python3, and base64 against python3's base64.
#include "launcherTestUtil.h"

#include "zipSign.h"

#include <gtest/gtest.h>

#include <random>

namespace
{
// Signs a small archive in two ways, with openssl through the helpers and with zipsign_sign, and
// expects identical files that each side accepts. Archives with altered comments, bytes or length
// fields then go through both the memory and the file check, with the log message showing which
// step refused them. The base64 tests encode the same inputs here and in python3 and compare the
// printed results line by line. Tests of the signature fixture are skipped when no test private
// key exists, while the key and base64 tests need none.
std::string str(const std::vector<char> &v)
{
  return std::string(v.begin(), v.end());
}

std::vector<char> fileBytes(const std::string &path)
{
  std::string s = read_file(path);
  return std::vector<char>(s.begin(), s.end());
}

// Offset of the comment-length field of the last end record.
size_t lengthField(const std::vector<char> &zip)
{
  // The record is 22 bytes long and ends with the 2-byte comment length, so the field starts 20
  // bytes after the marker. Searching from the back finds the last marker.
  return str(zip).rfind(std::string("PK\x05\x06", 4)) + 20;
}

class ZipSign : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (test_private_key().empty()) GTEST_SKIP() << "the build was given its own key";
    plain = make_zip({{"a.txt", "alpha"}, {"dir/b.bin", std::string(70000, 'b')}}, true);
    ASSERT_GT(plain.size(), 100u);
    signedZip = sign_zip(plain);
  }

  TempDir dir;
  // `plain` is the archive before signing and `signedZip` the same archive with the signature
  // comment. Both are made anew for each test.
  std::vector<char> plain, signedZip;
};

TEST_F(ZipSign, OpensslSignedArchiveVerifiesFromFileAndMemory)
{
  LogCapture log;
  std::string path = dir.write("p.zip", str(signedZip));
  EXPECT_TRUE(zipsign_check(ZePath(path)));
  EXPECT_TRUE(log.has(path + " sign match")) << log.all();
  EXPECT_TRUE(zipsign_check_mem(signedZip));
  EXPECT_TRUE(log.has(".zip sign match"));
  // 512 signature bytes are 684 base64 characters.
  EXPECT_EQ(signedZip.size(), lengthField(signedZip) + 2 + 8 + 684);
}

TEST_F(ZipSign, SignedByUsVerifiesWithOpenssl)
{
  std::string path = dir.write("p.zip", str(plain));
  ASSERT_TRUE(zipsign_sign(ZePath(path), ZePath(test_private_key())));
  std::vector<char> out = fileBytes(path);
  EXPECT_EQ(out, signedZip); // PKCS#1 v1.5 signatures are deterministic
  size_t field = lengthField(out);
  // "head" holds exactly the bytes the signature covers: all that stands before the length field.
  // The comment text starts 2 bytes further on, after the field itself.
  dir.write("head", str(out).substr(0, field));
  std::string comment = str(out).substr(field + 2);
  ASSERT_EQ(comment.substr(0, 8), "zipsign:");
  dir.write("sig.b64", comment.substr(8));
  int status = 0;
  // The -A option makes openssl read the base64 as one long line, which is how the comment stores
  // it.
  std::string verdict = run_command("cd " + shell_quote(dir.path()) +
                                        " && openssl base64 -d -A -in sig.b64 -out sig &&"
                                        " openssl dgst -sha256 -verify " +
                                        shell_quote(write_public_key(dir)) + " -signature sig head",
                                    &status);
  EXPECT_EQ(status, 0) << verdict;
  EXPECT_NE(verdict.find("Verified OK"), std::string::npos);
  // Signing goes through a temporary file beside the archive. After success neither its plain name
  // nor a variant with something after ".sign." may remain.
  EXPECT_EQ(access((path + ".sign").c_str(), F_OK), -1);
  EXPECT_TRUE(run_command("ls " + shell_quote(dir.path())).find(".sign.") == std::string::npos);
}

TEST_F(ZipSign, EdgeCasesOfTheComment)
{
  size_t field = lengthField(signedZip);
  // Keeps the archive up to its length field and appends a new length, low byte first, and the
  // comment. A comment of 3000 bytes (0x0BB8) gets the length bytes B8 0B.
  auto withComment = [&](const std::string &c)
  {
    std::vector<char> z(plain.begin(), plain.begin() + lengthField(plain));
    z.push_back(char(c.size() & 0xFF));
    z.push_back(char(c.size() >> 8));
    z.insert(z.end(), c.begin(), c.end());
    return z;
  };
  std::vector<char> changedByte = signedZip, changedLength = signedZip;
  // The changed byte lies inside the signed range, so the digest differs. The length field lies
  // just past that range, and the check takes the comment to be everything up to the end of the
  // data, so changing the field alone doesn't matter.
  changedByte[field / 2] ^= 1;
  changedLength[field] ^= 0x55;
  struct Case
  {
    const char *what;
    std::vector<char> zip;
    bool ok;
    const char *message; // of the in-memory check
  } cases[] = {
      {"no comment", plain, false, "Couldn't verify .zip: sign too short"},
      {"short comment", withComment("zipsign:"), false, "Couldn't verify .zip: sign too short"},
      {"wrong form", withComment("zipsigX:QUJD"), false, "Couldn't verify .zip: unexpected sign form"},
      {"length not a multiple of 4", withComment("zipsign:QUJ"), false, "Couldn't verify .zip: invalid sign"},
      {"outside the alphabet", withComment("zipsign:QU*D"), false, "Couldn't verify .zip: invalid sign"},
      {"a byte before the length field", changedByte, false, "Couldn't verify .zip, OpenSSL error"},
      {"only the length field", changedLength, true, ".zip sign match"},
      {"the longest comment", withComment(std::string(65535, 'z')), false,
       "Couldn't verify .zip: unexpected sign form"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    {
      LogCapture log;
      EXPECT_EQ(zipsign_check_mem(c.zip), c.ok);
      EXPECT_EQ(log.count(c.message), 1u) << log.all();
    }
    std::string path = dir.write("case.zip", str(c.zip));
    // The same archive through the file check, which reads only a window at the end. With the
    // longest comment that window starts exactly at the record.
    EXPECT_EQ(zipsign_check(ZePath(path)), c.ok);
  }
  // The longest comment: the record is still found, and the comment is everything after it.
  std::vector<char> longest = withComment(std::string(65535, 'z')), comment;
  int64_t offset = 0;
  ASSERT_TRUE(zipsign_get_comment_pos_mem(longest, offset, &comment));
  EXPECT_EQ(size_t(offset), lengthField(plain));
  EXPECT_EQ(comment.size(), 65535u);

  // Re-signing an archive with a longer old comment leaves a file that ends right after the new one.
  std::string path = dir.write("resign.zip", str(withComment(std::string(3000, 'c'))));
  // The old comment has 3000 bytes and the new one 8 + 684 = 692, so leftover bytes would make the
  // file differ from `signedZip`.
  ASSERT_TRUE(zipsign_sign(ZePath(path), ZePath(test_private_key())));
  EXPECT_EQ(fileBytes(path), signedZip);
  EXPECT_TRUE(zipsign_check(ZePath(path)));
}

TEST_F(ZipSign, FileFailuresAreReported)
{
  LogCapture log;
  EXPECT_FALSE(zipsign_check(ZePath(dir / "missing.zip")));
  EXPECT_EQ(log.count("Couldn't open file " + dir / "missing.zip" + ", error 2"), 1u);
  // 22 bytes is one short of the smallest size the file check accepts.
  std::string tiny = dir.write("tiny.zip", std::string(22, 'x'));
  EXPECT_FALSE(zipsign_check(ZePath(tiny)));
  EXPECT_TRUE(log.has("File " + tiny + " size too small"));
  std::string noRecord = dir.write("none.zip", std::string(100, 'x'));
  EXPECT_FALSE(zipsign_check(ZePath(noRecord)));
  EXPECT_TRUE(log.has("Couldn't find comment position in .zip"));
  EXPECT_TRUE(log.has(".zip file " + noRecord + " seems invalid"));
  EXPECT_FALSE(zipsign_sign(ZePath(noRecord), ZePath(test_private_key())));
  EXPECT_TRUE(log.has("Couldn't find comment chunk in " + noRecord));
  // Signing gave up when it found no end record, so the file must be untouched.
  EXPECT_EQ(read_file(noRecord), std::string(100, 'x'));
  std::string p = dir.write("p.zip", str(plain));
  // Here the failure comes later, after the temporary copy was made, and the original must still
  // be unchanged.
  EXPECT_FALSE(zipsign_sign(ZePath(p), ZePath(dir / "nokey.pem")));
  EXPECT_EQ(fileBytes(p), plain);
  // A key that isn't the built-in one signs an archive that doesn't verify.
  run_command("openssl genrsa -out " + shell_quote(dir / "other.pem") + " 2048 2>/dev/null");
  // Signing never compares the key with the built-in public one, so it succeeds and only the check
  // fails.
  ASSERT_TRUE(zipsign_sign(ZePath(p), ZePath(dir / "other.pem")));
  EXPECT_FALSE(zipsign_check(ZePath(p)));
}

TEST(ZipSignKey, BuiltInKeyHasThePemForm)
{
  std::string key = zipsign_public_key;
  EXPECT_EQ(key.size(), 799u);
  EXPECT_EQ(key.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  // The END line is 24 characters long and has to be the very end, so no newline follows it.
  EXPECT_EQ(key.substr(key.size() - 24), "-----END PUBLIC KEY-----");
}

TEST(Base64, AgreesWithPython)
{
  // The fixed seed gives the same samples on every run.
  std::mt19937 rng(7);
  std::string input, lens;
  std::vector<std::string> samples;
  for (int i = 0; i < 200; i++)
  {
    // Lengths run from 0 to 69, which covers inputs that need no padding, one "=" or two.
    std::string s(rng() % 70, '\0');
    for (char &c : s) c = char(rng());
    samples.push_back(s);
    input += s;
    lens += std::to_string(s.size()) + " ";
  }
  TempDir dir;
  std::string py = dir.write("b.py", "import base64, sys\n"
                                     "data = sys.stdin.buffer.read(); pos = 0\n"
                                     "for n in sys.argv[1].split():\n"
                                     "    print(base64.b64encode(data[pos:pos + int(n)]).decode()); pos += int(n)\n");
  // All samples go to python3 as one stream. The list of lengths tells the script where to cut it,
  // since the random bytes may contain any separator.
  std::string expected = run_with_input(std::string(SYSTEM_PYTHON) + " " + py + " " + shell_quote(lens), input);
  std::string ours;
  for (const std::string &s : samples)
  {
    // One byte more than the text needs, for the closing zero that is checked below.
    std::string text(base64_encoded_size(s.size()) + 1, '\0');
    size_t n = base64_encode((const unsigned char *)s.data(), s.size(), text.data(), text.size());
    ASSERT_EQ(n, base64_encoded_size(s.size()));
    ASSERT_EQ(text[n], '\0');
    text.resize(n);
    ours += text + "\n";
    // An empty text isn't valid base64 here, and the sizes reduced by one below would wrap around.
    if (n == 0) continue;
    EXPECT_TRUE(base64_isvalid(text.data(), n));
    std::string back(base64_decoded_size(text.data(), n), '\0');
    ASSERT_EQ(back.size(), s.size());
    EXPECT_EQ(base64_decode(text.data(), n, (unsigned char *)back.data(), back.size()), s.size());
    EXPECT_EQ(back, s);
    // A buffer one byte too small must give 0, not a partial result. The next line asks the same
    // of the encoder.
    EXPECT_EQ(base64_decode(text.data(), n, (unsigned char *)back.data(), back.size() - 1), 0u);
    EXPECT_EQ(base64_encode((const unsigned char *)s.data(), s.size(), text.data(), n - 1), 0u);
  }
  EXPECT_EQ(ours, expected);
}

TEST(Base64, Validity)
{
  struct Case
  {
    const char *text;
    bool valid;
  } cases[] = {
      {"", false},        {"QUJDR", false},   {"Q=JD", false},    {"QU=D", false},     {"QU==", true},
      {"QUI=", true},     {"QUJD", true},     {"Q===", false},    {"====", false},     {"QU-D", false},
      {"QUJ\x80", false}, {"QUJ\xff", false}, {"QUJDQU==", true}, {"QU==QUJD", false},
  };
  TempDir dir;
  // The script prints 0 for an empty line without regard to the decoder, to agree with
  // base64_isvalid, which refuses empty text.
  std::string py = dir.write("v.py", "import base64, binascii, sys\n"
                                     "for t in sys.stdin.buffer.read().split(b'\\n')[:-1]:\n"
                                     "    try:\n"
                                     "        base64.b64decode(t, validate=True); print(1 if t else 0)\n"
                                     "    except (binascii.Error, ValueError):\n"
                                     "        print(0)\n");
  std::string input;
  for (const Case &c : cases) input += std::string(c.text) + "\n";
  std::string py_out = run_with_input(std::string(SYSTEM_PYTHON) + " " + py, input);
  std::string ours;
  for (const Case &c : cases)
  {
    bool v = base64_isvalid(c.text, strlen(c.text));
    EXPECT_EQ(v, c.valid) << c.text;
    ours += v ? "1\n" : "0\n";
  }
  EXPECT_EQ(ours, py_out);
  // Four characters stand for three bytes, less one for each "=". A length that isn't a multiple
  // of 4 gives 0.
  EXPECT_EQ(base64_decoded_size("QU==", 4), 1u);
  EXPECT_EQ(base64_decoded_size("QUI=", 4), 2u);
  EXPECT_EQ(base64_decoded_size("QUJ", 3), 0u);
  EXPECT_EQ(base64_decode_table['A'], 0);
  EXPECT_EQ(base64_decode_table['/'], 63);
  EXPECT_EQ(base64_decode_table['='], 0x80);
}
} // namespace
