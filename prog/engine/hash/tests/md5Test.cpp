// MD5 against the RFC 1321 test suite, piecewise feeding, the bit count and unaligned blocks.
#include "referenceTools.h"

#include <hash/kor_md5.h>

#include <gtest/gtest.h>

#include <cstring>

namespace
{
// Feeds at most `piece` bytes per call, the last call taking the rest: 1500 bytes by 200 make
// seven full pieces and one of 100. `piece` must not be 0 for a non-empty message, or the loop
// would never advance. An empty message skips md5_append altogether.
std::string md5_of(const std::string &msg, size_t piece)
{
  md5_ctx ctx;
  md5_init(&ctx);
  for (size_t at = 0; at < msg.size(); at += piece)
    md5_append(&ctx, (const unsigned char *)msg.data() + at, int(std::min(piece, msg.size() - at)));
  unsigned char d[16];
  md5_finish(&ctx, d);
  return hex(d, 16);
}
} // namespace

TEST(Md5, Rfc1321Suite)
{
  const char *cases[][2] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (auto &c : cases)
  {
    EXPECT_EQ(md5_of(c[0], 1000), c[1]) << c[0];
    // Single bytes make the context collect its blocks across calls, while 1000 exceeds every case
    // and feeds it whole.
    EXPECT_EQ(md5_of(c[0], 1), c[1]) << c[0];
  }
}

TEST(Md5, PiecesGiveTheWholeDigest)
{
  const std::string msg = random_bytes(1500, 5);
  std::string whole = md5_of(msg, msg.size());
  for (size_t piece : {1, 7, 8, 9, 63, 64, 65, 200}) EXPECT_EQ(md5_of(msg, piece), whole) << piece;
}

TEST(Md5, NonPositiveCountsChangeNothing)
{
  md5_ctx ctx, before;
  md5_init(&ctx);
  md5_append(&ctx, (const unsigned char *)"abcde", 5);
  // Copying raw bytes keeps even unset buffer bytes equal, so the memcmp below sees only what the
  // calls change.
  memcpy(&before, &ctx, sizeof(ctx));
  md5_append(&ctx, (const unsigned char *)"abcde", -1);
  md5_append(&ctx, nullptr, 0);
  EXPECT_EQ(memcmp(&ctx, &before, sizeof(ctx)), 0);
}

TEST(Md5, BitCountCarriesIntoTheHighWord)
{
  md5_ctx ctx;
  md5_init(&ctx);
  ctx.count[0] = 0xfffffe00; // a whole number of blocks, 512 bits short of 2^32
  // The temporary string lives until the end of this statement, so its data stays valid during the
  // call.
  md5_append(&ctx, (const unsigned char *)random_bytes(64, 1).data(), 64);
  EXPECT_EQ(ctx.count[0], 0u);
  EXPECT_EQ(ctx.count[1], 1u);
  md5_append(&ctx, (const unsigned char *)"x", 1);
  EXPECT_EQ(ctx.count[0], 8u);
  EXPECT_EQ(ctx.count[1], 1u);
}

TEST(Md5, ProcessTakesBlocksAtAnyAlignment)
{
  const std::string block = random_bytes(64, 9);
  alignas(16) unsigned char buf[80];
  md5_ctx aligned, shifted;
  md5_init(&aligned);
  md5_init(&shifted);
  memcpy(buf, block.data(), 64);
  md5_process(&aligned, buf);
  // `buf` is 16-byte aligned, so this copy is misaligned; it ends at byte 67 of 80.
  memcpy(buf + 3, block.data(), 64);
  md5_process(&shifted, buf + 3);
  EXPECT_EQ(memcmp(aligned.abcd, shifted.abcd, 16), 0);
  // 0x67452301 is the first word of MD5's initial state. Without this check, two contexts that
  // md5_process left untouched would also compare equal.
  EXPECT_NE(aligned.abcd[0], 0x67452301u);
}
