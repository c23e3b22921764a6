// MD5 after RFC 1321.
#include <hash/kor_md5.h>

#include "cpuFeatures.h"

#include <bit>
#include <cstring>

// Computes MD5 over data that arrives in pieces of any size. A context is initialised, fed by
// appends and then finished; it carries the four chaining words, the message length in bits and a
// buffer for an incomplete block. Full blocks go through one of two builds of the same round code,
// picked by processor. Finishing feeds the padding and length through the ordinary append, so a
// context must be initialised again before it is reused.
static_assert(std::endian::native == std::endian::little, "message words are loaded as little-endian words");

namespace
{
// T[i] = floor(2^32 * |sin(i + 1)|).
constexpr uint32_t md5_t[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// Left rotations, four per round.
constexpr int md5_s[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

constexpr unsigned char md5_padding[64] = {0x80};

// Forced inline so that each wrapper below compiles its own copy for its own target.
inline __attribute__((always_inline)) void md5_rounds(uint32_t abcd[4], const unsigned char *block)
{
  uint32_t x[16];
  // Copying lets the block lie at any alignment.
  memcpy(x, block, sizeof(x));
  uint32_t a = abcd[0], b = abcd[1], c = abcd[2], d = abcd[3];

  // Fully unrolled, the round and message index of every step are constants.
#pragma GCC unroll 64
  for (int i = 0; i < 64; i++)
  {
    uint32_t f;
    int k;
    switch (i / 16)
    {
    case 0:
      f = d ^ (b & (c ^ d)); // F: b ? c : d
      k = i;
      break;
    case 1:
      f = c ^ (d & (b ^ c)); // G: d ? b : c
      // i need not be reduced to the step within its round, as 5 * 16 vanishes modulo 16: steps 16
      // and 17 read words 1 and 6.
      k = (5 * i + 1) % 16;
      break;
    case 2:
      f = b ^ c ^ d; // H
      k = (3 * i + 5) % 16;
      break;
    default:
      f = c ^ (b | ~d); // I
      k = (7 * i) % 16;
      break;
    }
    uint32_t next = b + std::rotl(a + f + md5_t[i] + x[k], md5_s[i / 16][i % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }

  // Adding the old values chains this block to the ones before it.
  abcd[0] += a;
  abcd[1] += b;
  abcd[2] += c;
  abcd[3] += d;
}

KOR_TARGET_BMI2 void md5_rounds_bmi2(uint32_t abcd[4], const unsigned char *block)
{
  md5_rounds(abcd, block);
}

void md5_rounds_base(uint32_t abcd[4], const unsigned char *block)
{
  md5_rounds(abcd, block);
}
} // namespace

void md5_init(md5_ctx *ctx)
{
  ctx->count[0] = ctx->count[1] = 0;
  ctx->abcd[0] = 0x67452301;
  ctx->abcd[1] = 0xefcdab89;
  ctx->abcd[2] = 0x98badcfe;
  ctx->abcd[3] = 0x10325476;
}

// The BMI form, where the processor has it, runs a few percent faster.
void md5_process(md5_ctx *ctx, const unsigned char block[64])
{
  // Chosen once, at the first call.
  static void (*const impl)(uint32_t *, const unsigned char *) = cpu_has_bmi2() ? md5_rounds_bmi2 : md5_rounds_base;
  impl(ctx->abcd, block);
}

void md5_append(md5_ctx *ctx, const unsigned char *data, int nbytes)
{
  if (nbytes <= 0) return;
  size_t left = size_t(nbytes);
  size_t used = (ctx->count[0] >> 3) & 63;
  // The 64-bit sum carries from the low count word into the high one.
  uint64_t bits = (uint64_t(ctx->count[1]) << 32 | ctx->count[0]) + uint64_t(left) * 8;
  ctx->count[0] = uint32_t(bits);
  ctx->count[1] = uint32_t(bits >> 32);

  if (used)
  {
    size_t take = left < 64 - used ? left : 64 - used;
    memcpy(ctx->buf + used, data, take);
    data += take;
    left -= take;
    // Still not full, so the bytes wait for the next append. With 60 buffered, 10 new bytes fill
    // the block with 4 and leave 6 for the buffer.
    if (used + take < 64) return;
    md5_process(ctx, ctx->buf);
  }
  for (; left >= 64; left -= 64, data += 64) md5_process(ctx, data);
  if (left) memcpy(ctx->buf, data, left);
}

void md5_finish(md5_ctx *ctx, unsigned char digest[16])
{
  unsigned char length[8];
  // Taken before the padding, because md5_append adds to the count.
  for (int i = 0; i < 8; i++) length[i] = (unsigned char)(ctx->count[i / 4] >> (8 * (i % 4)));
  // 0x80 and zeros up to 56 bytes modulo 64: between 1 and 64 bytes.
  int used = int((ctx->count[0] >> 3) & 63);
  // 55 buffered bytes need 1 byte of padding, 56 need 64. The 8 length bytes then complete a block
  // exactly, so the last append processes it.
  md5_append(ctx, md5_padding, used < 56 ? 56 - used : 120 - used);
  md5_append(ctx, length, 8);
  memcpy(digest, ctx->abcd, 16);
}
