// SHA-3 against the FIPS 202 examples, the Keccak padding, the one-shot errors and piecewise feeding.
#include "referenceTools.h"

#include <hash/kor_sha3.h>

#include <gtest/gtest.h>

#include <cstring>

namespace
{
std::string digest(unsigned bits, unsigned flags, const std::string &msg)
{
  unsigned char out[64];
  EXPECT_EQ(sha3_HashBuffer(bits, flags, msg.data(), unsigned(msg.size()), out, sizeof(out)), 0);
  return hex(out, bits / 8);
}

// Feeds `msg` in pieces of the given sizes, cycling through them.
std::string digest_in_pieces(unsigned bits, unsigned flags, const std::string &msg,
                             std::initializer_list<size_t> pieces)
{
  sha3_ctx ctx;
  EXPECT_EQ(sha3_Init(&ctx, bits), 0);
  // Flags must follow sha3_Init, because initialising clears the padding switch.
  sha3_SetFlags(&ctx, flags);
  size_t at = 0;
  // Wraps to the first size after the last. The list must hold at least one size, and not only
  // zeros, or the loop could not finish. With {3, 8, 136, 1, 300, 5}, a round takes 453 bytes.
  for (auto it = pieces.begin(); at < msg.size(); it = (it + 1 == pieces.end() ? pieces.begin() : it + 1))
  {
    size_t n = std::min(*it, msg.size() - at);
    // Copy to an odd address so lanes are loaded unaligned.
    std::string shifted = " " + msg.substr(at, n);
    sha3_Update(&ctx, shifted.data() + 1, n);
    at += n;
  }
  // The returned pointer leads into `ctx` itself, so the digest is turned into text before the
  // context goes out of scope.
  return hex((const unsigned char *)sha3_Finalize(&ctx), bits / 8);
}
} // namespace

TEST(Sha3, Fips202Examples)
{
  // 200 bytes exceed the 136-byte rate of SHA3-256, so this message takes one full block and 64
  // bytes more.
  const std::string a3(200, char(0xa3));
  struct
  {
    unsigned bits, flags;
    std::string msg;
    const char *hex;
  } cases[] = {
      {256, 0, "", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {256, 0, "abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {256, 0, a3, "79f38adec5c20307a98ef76e8324afbfd46cfd81b22e3973c65fa1bd9de31787"},
      {384, 0, "", "0c63a75b845e4f7d01107d852e4c2485c51a50aaaa94fc61995e71bbee983a2ac3713831264adb47fb6bd1e058d5f004"},
      {384, 0, "abc",
       "ec01498288516fc926459f58e2c6ad8df9b473cb0fc08c2596da7cf0e49be4b298d88cea927ac7f539f1edf228376d25"},
      {512, 0, "",
       "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a615b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e"
       "30"
       "1758586281dcd26"},
      {512, 0, "abc",
       "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e3934057340b4cf408d5a"
       "56"
       "592f8274eec53f0"},
      // The original Keccak submission's padding.
      {256, 1, "", "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
      {256, 1, "abc", "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
  };
  for (auto &c : cases)
  {
    EXPECT_EQ(digest(c.bits, c.flags, c.msg), c.hex) << c.bits << "/" << c.flags << " of " << c.msg.size() << " bytes";
    // Seven bytes never fill an 8-byte lane by themselves, so lanes have to be put together across
    // calls.
    EXPECT_EQ(digest_in_pieces(c.bits, c.flags, c.msg, {7}), c.hex) << c.bits << "/" << c.flags;
  }

  unsigned char out[32];
  sha3_256_csum("abc", 3, out);
  // Rows 1 and 0 are used by position: SHA3-256 of "abc" and of the empty message. They must stay
  // first in the table.
  EXPECT_EQ(hex(out, 32), cases[1].hex);
  sha3_256_csum(nullptr, 0, out);
  EXPECT_EQ(hex(out, 32), cases[0].hex);
}

TEST(Sha3, PiecesGiveTheWholeDigest)
{
  const std::string msg = random_bytes(2000, 3);
  for (unsigned bits : {256u, 384u, 512u})
    for (unsigned flags : {0u, 1u})
    {
      std::string whole = digest(bits, flags, msg);
      // 7, 8 and 9 lie around the 8-byte lane, and 200 is longer than any of the three rates, 136,
      // 104 and 72 bytes.
      for (size_t piece : {1, 7, 8, 9, 200}) EXPECT_EQ(digest_in_pieces(bits, flags, msg, {piece}), whole) << piece;
      EXPECT_EQ(digest_in_pieces(bits, flags, msg, {3, 8, 136, 1, 300, 5}), whole);
    }

  sha3_ctx ctx;
  sha3_256_starts(&ctx);
  sha3_update(&ctx, msg.data(), 1000);
  // 1000 bytes are seven blocks of 136 and 48 bytes more, so the zero and negative lengths arrive
  // in the middle of a block, where a stray change would alter the digest.
  sha3_update(&ctx, msg.data() + 1000, 0);
  sha3_update(&ctx, msg.data() + 1000, -5);
  sha3_update(&ctx, msg.data() + 1000, 1000);
  unsigned char out[32];
  sha3_256_finish(&ctx, out);
  EXPECT_EQ(hex(out, 32), digest(256, 0, msg));
}

TEST(Sha3, UnsupportedSizesAndFlagsWriteNothing)
{
  unsigned char out[64];
  for (unsigned bits : {0u, 224u, 320u, 1024u})
  {
    // The filler makes a write visible: out[0] must still be 0xee after each refused call.
    memset(out, 0xee, sizeof(out));
    EXPECT_EQ(sha3_HashBuffer(bits, 0, "abc", 3, out, sizeof(out)), 1) << bits;
    EXPECT_EQ(out[0], 0xee);
  }
  // The one-shot call refuses an unknown flag, whereas sha3_SetFlags ignores it and keeps the
  // known one.
  EXPECT_EQ(sha3_HashBuffer(256, 2, "abc", 3, out, sizeof(out)), 1);
  EXPECT_EQ(out[0], 0xee);

  // A short output buffer gets the digest's first bytes only.
  memset(out, 0xee, sizeof(out));
  EXPECT_EQ(sha3_HashBuffer(512, 0, "abc", 3, out, 16), 0);
  // 16 bytes are 32 hex digits; out[16] below shows that the write stops at the given size.
  EXPECT_EQ(hex(out, 16), digest(512, 0, "abc").substr(0, 32));
  EXPECT_EQ(out[16], 0xee);

  sha3_ctx ctx, before;
  sha3_Init384(&ctx);
  sha3_Update(&ctx, "xyz", 3);
  memcpy(&before, &ctx, sizeof(ctx));
  // A refused size must leave a running digest as it was, here with "xyz" already taken in.
  EXPECT_EQ(sha3_Init(&ctx, 224), 1);
  EXPECT_EQ(memcmp(&ctx, &before, sizeof(ctx)), 0);
}

TEST(Sha3, FlagsAndContextLayout)
{
  sha3_ctx ctx;
  sha3_Init512(&ctx);
  // The capacity is twice the digest size, counted in 64-bit lanes: 2 * 512 / 64 = 16, and 8 for
  // 256 bits.
  EXPECT_EQ(ctx.capacityWords, 16u);
  EXPECT_EQ(sha3_SetFlags(&ctx, 0), 0u);
  EXPECT_EQ(ctx.capacityWords, 16u);
  EXPECT_EQ(sha3_SetFlags(&ctx, 3), 1u);
  // The padding switch shares this field with the lane count, so the count has to be read without
  // that bit.
  EXPECT_EQ(ctx.capacityWords, 16u | SHA3_KECCAK_PADDING);
  EXPECT_EQ(sha3_SetFlags(&ctx, 0), 0u) << "the switch stays on";
  EXPECT_EQ(ctx.capacityWords, 16u | SHA3_KECCAK_PADDING);
  sha3_Init256(&ctx);
  EXPECT_EQ(ctx.capacityWords, 8u) << "init clears the switch";

  // 11 bytes: one lane absorbed, 3 bytes held little-endian.
  sha3_Update(&ctx, "abcdefgh\x01\x02\x03", 11);
  EXPECT_EQ(ctx.wordIndex, 1u);
  EXPECT_EQ(ctx.byteIndex, 3u);
  EXPECT_EQ(ctx.saved, 0x030201u);
  EXPECT_EQ(sha3_Finalize(&ctx), (const void *)ctx.state);
}
