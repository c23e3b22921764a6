// SHA-1 and SHA-256 against the FIPS 180 examples, piecewise feeding and context reuse.
#include "referenceTools.h"

#include <hash/kor_sha1.h>
#include <hash/kor_sha256.h>

#include <gtest/gtest.h>

namespace
{
// Gives both hashes one test path, with the three context functions and the digest length N in
// bytes fixed at compile time. The caller owns the context, so a test can pass the same one again
// and again.
template <typename Ctx, void (*Starts)(Ctx *), void (*Update)(Ctx *, const void *, int),
          void (*Finish)(Ctx *, unsigned char *), size_t N>
struct Sha
{
  static std::string of(Ctx &ctx, const std::string &msg, size_t piece)
  {
    // Starting here on every call lets the context arrive unset or already finished.
    Starts(&ctx);
    // `piece` must be positive; an empty message goes from start to finish without an update.
    for (size_t at = 0; at < msg.size(); at += piece)
      Update(&ctx, msg.data() + at, int(std::min(piece, msg.size() - at)));
    unsigned char d[N];
    Finish(&ctx, d);
    return hex(d, N);
  }
};
using Sha1 = Sha<sha1_ctx, sha1_starts, sha1_update, sha1_finish, 20>;
using Sha256 = Sha<sha256_ctx, sha256_starts, sha256_update, sha256_finish, 32>;

// 56 bytes, or 448 bits. The padding byte and the 8-byte length need 9 more, which makes 65, so
// the padding spills into a second 64-byte block.
const std::string msg448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
} // namespace

TEST(Sha, Fips180Examples)
{
  const std::string million(1000000, 'a');
  struct
  {
    std::string msg;
    const char *sha1, *sha256;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {msg448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // One context for every message: a start after a finish begins a fresh digest.
  sha1_ctx c1;
  sha256_ctx c256;
  for (auto &c : cases)
  {
    // The million-byte message goes in as 244 pieces of 4096 and one of 576.
    EXPECT_EQ(Sha1::of(c1, c.msg, 4096), c.sha1) << c.msg.size();
    EXPECT_EQ(Sha256::of(c256, c.msg, 4096), c.sha256) << c.msg.size();

    // Sized for SHA-256; SHA-1 uses the first 20 bytes.
    unsigned char d[32];
    sha1_csum(c.msg.data(), int(c.msg.size()), d);
    EXPECT_EQ(hex(d, 20), c.sha1);
    sha256_csum(c.msg.data(), int(c.msg.size()), d);
    EXPECT_EQ(hex(d, 32), c.sha256);
  }
}

TEST(Sha, PiecesGiveTheWholeDigest)
{
  const std::string msg = random_bytes(1500, 11);
  sha1_ctx c1;
  sha256_ctx c256;
  std::string whole1 = Sha1::of(c1, msg, msg.size()), whole256 = Sha256::of(c256, msg, msg.size());
  // 55 is the longest message whose padding still fits one block: 55 + 1 + 8 = 64.
  for (size_t piece : {1, 7, 55, 64, 200})
  {
    EXPECT_EQ(Sha1::of(c1, msg, piece), whole1) << piece;
    EXPECT_EQ(Sha256::of(c256, msg, piece), whole256) << piece;
  }
}

TEST(Sha, NonPositiveLengthsFeedNothing)
{
  sha256_ctx ctx;
  sha256_starts(&ctx);
  sha256_update(&ctx, "abc", 3);
  sha256_update(&ctx, "abc", 0);
  // Read as an unsigned size, -3 would be a huge length; the digest must remain that of "abc".
  sha256_update(&ctx, "abc", -3);
  unsigned char d[32];
  sha256_finish(&ctx, d);
  EXPECT_EQ(hex(d, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The one-shot form treats a negative length as empty, so this is the digest of the empty
  // message.
  sha1_csum("abc", -1, d);
  EXPECT_EQ(hex(d, 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}
