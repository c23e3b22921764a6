// Manifest signatures: a .zep built by python3 and signed with openssl, and the ways a signed one is tampered with.
#include "launcherTestUtil.h"

#include "zipSign.h"

#include <gtest/gtest.h>

namespace
{
// Has python3 build one small manifest in an unsigned and a signed form, then gives both forms and
// altered copies to the checker. The signed form must come back equal to the unsigned one, because
// the signature covers the manifest without its sign entry. Each check works on its own copy, so a
// test can look at what the checker left there. Captured log lines tell which of the rejection
// paths was taken.
class ZepSign : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // The signature is made with the test private key and can only match when the build holds the
    // public half of that key.
    if (test_private_key().empty()) GTEST_SKIP() << "the build was given its own key";
    // The unsigned manifest, and the same with its "sign" entry in key order (after "info").
    std::string out =
        run_python(python_signer() + "unsigned = b'd8:announce8:http://t4:infod5:filesli1ei2ee4:name1:gee'\n"
                                     "s = sign(unsigned)\n"
                                     "sys.stdout.buffer.write(base64.b64encode(unsigned) + b' ' + "
                                     "base64.b64encode(unsigned[:-1] + b'4:sign' + str(len(s)).encode() "
                                     "+ b':' + s + b'e'))\n");
    // The script prints two base64 texts with one space between them. Dropping the last byte of
    // the unsigned form removes the closing "e" of the outer dictionary, which is put back after
    // the sign entry.
    size_t space = out.find(' ');
    unsignedZep = decode(out.substr(0, space));
    signedZep = decode(out.substr(space + 1));
    ASSERT_FALSE(signedZep.empty());
  }

  static std::string decode(const std::string &b64)
  {
    std::string s(base64_decoded_size(b64.data(), b64.size()), '\0');
    s.resize(base64_decode(b64.data(), b64.size(), (unsigned char *)s.data(), s.size()));
    return s;
  }

  // The check of `text`; `data` gets what the check left in the vector.
  bool check(const std::string &text, std::string *data = nullptr)
  {
    std::vector<char> v(text.begin(), text.end());
    bool ok = zepsign_check_mem(v, zipsign_public_key);
    if (data) *data = std::string(v.begin(), v.end());
    return ok;
  }

  std::string unsignedZep, signedZep;
};

TEST_F(ZepSign, SignedManifestVerifiesAndLosesItsSignEntry)
{
  LogCapture log;
  std::string left;
  EXPECT_TRUE(check(signedZep, &left));
  EXPECT_EQ(left, unsignedZep);
  EXPECT_TRUE(log.has("Sign match"));

  TempDir dir;
  EXPECT_TRUE(zepsign_check(ZePath(dir.write("m.zep", signedZep)), zipsign_public_key));
  // The file can't be loaded, so the check fails before any parsing.
  EXPECT_FALSE(zepsign_check(ZePath(dir / "missing.zep"), zipsign_public_key));
}

TEST_F(ZepSign, TamperedManifestsAreRejectedAndEmptied)
{
  auto at = [&](const std::string &marker, const std::string &insert)
  {
    std::string s = signedZep;
    size_t p = s.find(marker);
    EXPECT_NE(p, std::string::npos) << marker;
    return s.insert(p + marker.size(), insert);
  };
  // The sign entry comes first and is well formed, so only the nesting under key "x" can cause the
  // refusal.
  std::string deep = "d4:sign3:abc1:x" + std::string(100000, 'l') + std::string(100000, 'e') + "e";
  struct Case
  {
    const char *what;
    std::string text;
    const char *message;
  } cases[] = {
      {"a sign chunk in a list", at("5:filesl", "4:sign3:abc"), "Couldn't verify sign, error"},
      {"a sign chunk in a nested dictionary", at("4:infod", "4:sign3:abc"), "Couldn't verify sign, error"},
      {"a sign chunk after the end", signedZep + "4:sign3:abc", "Broken .zep file, sign can't be checked"},
      {"a second top-level sign", signedZep.substr(0, signedZep.size() - 1) + "4:sign3:abce",
       "Broken .zep file, sign can't be checked"},
      {"trailing bytes", signedZep + "x", "Broken .zep file, sign can't be checked"},
      {"100000-deep nesting", deep, "Broken .zep file, sign can't be checked"},
      {"no sign", unsignedZep, "No sign found in .zep file"},
      {"sign then x", "d4:signxe", "Broken .zep file, sign can't be checked"},
      {"sign then 0:", "d4:sign0:e", "Broken .zep file, sign can't be checked"},
      {"a length past the end", "d4:sign99:abce", "Broken .zep file, sign can't be checked"},
      {"a length with a leading zero", "d4:sign03:abce", "Broken .zep file, sign can't be checked"},
      {"a number with a leading zero", "d1:ai03e4:sign3:abce", "Broken .zep file, sign can't be checked"},
      {"a wrong signature", "d4:sign3:abce", "Couldn't verify sign, error"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    LogCapture log;
    std::string left = "x";
    EXPECT_FALSE(check(c.text, &left));
    // `left` starts as "x", so an empty result proves that the vector was cleared.
    EXPECT_EQ(left, "");
    EXPECT_EQ(log.count(c.message), 1u) << log.all();
  }
  LogCapture log;
  std::string left = "x";
  EXPECT_FALSE(check("d4:sig", &left)); // shorter than 7 bytes: no message
  EXPECT_EQ(left, "");
  EXPECT_TRUE(log.lines().empty());
}
} // namespace
