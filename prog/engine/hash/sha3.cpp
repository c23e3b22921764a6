// SHA-3 after FIPS 202, with the plain Keccak padding as an option, on an own Keccak-f[1600] permutation.
#include <hash/kor_sha3.h>

#include "cpuFeatures.h"

#include <algorithm>
#include <bit>
#include <cstring>

// Computes SHA-3 or plain Keccak digests with a sponge: input is XORed into the first part of a
// 25-lane state, which is permuted whenever that part is full. A context goes through
// initialisation, an optional padding flag, any number of updates and one finalisation. Between
// updates it remembers the next lane and the bytes of an unfinished lane. The one-shot and 256-bit
// functions at the end are thin layers over these steps.
static_assert(std::endian::native == std::endian::little, "lanes are loaded and stored as little-endian words");

namespace
{
constexpr uint64_t keccakf_rndc[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000, 0x000000000000808b,
    0x0000000080000001, 0x8000000080008081, 0x8000000000008009, 0x000000000000008a, 0x0000000000000088,
    0x0000000080008009, 0x000000008000000a, 0x000000008000808b, 0x800000000000008b, 0x8000000000008089,
    0x8000000000008003, 0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008,
};
constexpr int keccakf_rotc[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                  27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr int keccakf_piln[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                                  15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

// The tables as a map: lane piln[i] takes the lane before it in the chain (lane 1 first), rotated by rotc[i];
// lane 0 stays in place, unrotated.
struct RhoPi
{
  // For each target lane, the lane it comes from and its rotation. The first two chain steps give
  // src[10] = 1 with rotation 1 and src[7] = 10 with rotation 3.
  int src[25], rot[25];
};
constexpr RhoPi rho_pi = []
{
  // Zero initialisation already gives lane 0 its entry: source 0, rotation 0.
  RhoPi m{};
  for (int i = 0; i < 24; i++)
  {
    m.src[keccakf_piln[i]] = i ? keccakf_piln[i - 1] : 1;
    m.rot[keccakf_piln[i]] = keccakf_rotc[i];
  }
  return m;
}();

// One round from `a` into `e`, a row at a time.
inline __attribute__((always_inline)) void keccak_round(const uint64_t *a, uint64_t *e, uint64_t rc)
{
  uint64_t c[5], d[5];
#pragma GCC unroll 5
  // Parity of each column; d then mixes the parities of the two neighbouring columns.
  for (int x = 0; x < 5; x++) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
  for (int x = 0; x < 5; x++) d[x] = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 5
  for (int y = 0; y < 25; y += 5)
  {
    uint64_t b[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; x++)
    {
      int s = rho_pi.src[y + x];
      // d is indexed by the column the lane comes from, not the one it moves to. Sources are
      // spread over the whole of `a`, so `e` must be a separate array.
      b[x] = std::rotl(a[s] ^ d[s % 5], rho_pi.rot[y + x]);
    }
#pragma GCC unroll 5
    for (int x = 0; x < 5; x++) e[y + x] = b[x] ^ (~b[(x + 1) % 5] & b[(x + 2) % 5]);
  }
  e[0] ^= rc;
}

inline __attribute__((always_inline)) void keccakf_rounds(uint64_t st[25])
{
  uint64_t e[25];
  // Two rounds per pass go to `e` and back, so the result ends in st without a copy.
  for (int round = 0; round < 24; round += 2)
  {
    keccak_round(st, e, keccakf_rndc[round]);
    keccak_round(e, st, keccakf_rndc[round + 1]);
  }
}

KOR_TARGET_BMI2 void keccakf_bmi2(uint64_t st[25])
{
  keccakf_rounds(st);
}

void keccakf_base(uint64_t st[25])
{
  keccakf_rounds(st);
}

// The BMI form, where the processor has it, runs about a fifth faster.
void keccakf(uint64_t st[25])
{
  static void (*const impl)(uint64_t *) = cpu_has_bmi2() ? keccakf_bmi2 : keccakf_base;
  impl(st);
}

unsigned rate_words(const sha3_ctx *ctx)
{
  // The padding flag shares this field and must be masked out. For 256 bits the capacity is 8
  // lanes, leaving 17 lanes or 136 bytes per block.
  return 25 - (ctx->capacityWords & ~SHA3_KECCAK_PADDING);
}

inline uint64_t load_lane(const unsigned char *p)
{
  uint64_t w;
  memcpy(&w, p, 8);
  return w;
}

inline void absorb_lane(sha3_ctx *ctx, uint64_t lane, unsigned rate)
{
  ctx->state[ctx->wordIndex] ^= lane;
  // Permuting at once keeps wordIndex below the rate between calls.
  if (++ctx->wordIndex == rate)
  {
    keccakf(ctx->state);
    ctx->wordIndex = 0;
  }
}
} // namespace

int sha3_Init(sha3_ctx *ctx, unsigned bitSize)
{
  // Other sizes are refused before the context is touched.
  if (bitSize != 256 && bitSize != 384 && bitSize != 512) return 1;
  memset(ctx, 0, sizeof(*ctx));
  ctx->capacityWords = 2 * bitSize / 64;
  return 0;
}

void sha3_Init256(sha3_ctx *ctx)
{
  sha3_Init(ctx, 256);
}
void sha3_Init384(sha3_ctx *ctx)
{
  sha3_Init(ctx, 384);
}
void sha3_Init512(sha3_ctx *ctx)
{
  sha3_Init(ctx, 512);
}

unsigned sha3_SetFlags(sha3_ctx *ctx, unsigned flags)
{
  flags &= 1;
  // 0 does not clear a flag set earlier; only a new initialisation does.
  if (flags) ctx->capacityWords |= SHA3_KECCAK_PADDING;
  return flags;
}

void sha3_Update(sha3_ctx *ctx, const void *data, size_t len)
{
  const unsigned char *p = (const unsigned char *)data;
  unsigned rate = rate_words(ctx);

  // Bytes left by an earlier call come first and must fill their lane before whole lanes can be
  // taken.
  if (ctx->byteIndex)
  {
    for (; len && ctx->byteIndex < 8; len--) ctx->saved |= uint64_t(*p++) << (8 * ctx->byteIndex++);
    if (ctx->byteIndex < 8) return;
    absorb_lane(ctx, ctx->saved, rate);
    ctx->saved = 0;
    ctx->byteIndex = 0;
  }

  // Whole blocks straight into the state, then whole lanes, then the tail into `saved`.
  for (; ctx->wordIndex == 0 && len >= 8 * size_t(rate); len -= 8 * rate, p += 8 * rate)
  {
    for (unsigned i = 0; i < rate; i++) ctx->state[i] ^= load_lane(p + 8 * i);
    keccakf(ctx->state);
  }
  // A call that starts inside a block takes its remaining lanes here, even past the block's end.
  for (; len >= 8; len -= 8, p += 8) absorb_lane(ctx, load_lane(p), rate);
  // At most 7 bytes remain, so byteIndex stays below 8 and the shift below 64.
  for (; len; len--) ctx->saved |= uint64_t(*p++) << (8 * ctx->byteIndex++);
}

const void *sha3_Finalize(sha3_ctx *ctx)
{
  uint64_t pad = (ctx->capacityWords & SHA3_KECCAK_PADDING) ? 0x01 : 0x06;
  // saved holds fewer than 8 bytes, so the padding byte always fits behind them in the same lane.
  ctx->state[ctx->wordIndex] ^= ctx->saved ^ (pad << (8 * ctx->byteIndex));
  // The closing bit ends the block. If only its last byte is free, both marks share it: 0x06 and
  // 0x80 make 0x86.
  ctx->state[rate_words(ctx) - 1] ^= 0x8000000000000000ull;
  keccakf(ctx->state);
  // Points into the context, so the digest must be copied before the context is reused or
  // destroyed.
  return ctx->state;
}

int sha3_HashBuffer(unsigned bitSize, unsigned flags, const void *in, unsigned inBytes, void *out, unsigned outBytes)
{
  sha3_ctx ctx;
  if (flags > 1 || sha3_Init(&ctx, bitSize)) return 1;
  sha3_SetFlags(&ctx, flags);
  sha3_Update(&ctx, in, inBytes);
  const void *digest = sha3_Finalize(&ctx);
  // A shorter outBytes truncates the digest; with 0, out is not touched.
  if (unsigned n = std::min(outBytes, bitSize / 8)) memcpy(out, digest, n);
  return 0;
}

void sha3_256_starts(sha3_ctx *ctx)
{
  sha3_Init256(ctx);
}

void sha3_update(sha3_ctx *ctx, const void *data, int len)
{
  // A negative length would turn into a huge size_t.
  if (len > 0) sha3_Update(ctx, data, size_t(len));
}

void sha3_256_finish(sha3_ctx *ctx, unsigned char out[32])
{
  memcpy(out, sha3_Finalize(ctx), 32);
}

void sha3_256_csum(const void *data, int len, unsigned char out[32])
{
  sha3_HashBuffer(256, 0, data, len > 0 ? unsigned(len) : 0, out, 32);
}
