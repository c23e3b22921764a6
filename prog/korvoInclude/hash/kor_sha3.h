// SHA-3 (FIPS 202) and plain Keccak digests of 256, 384 and 512 bits on an own Keccak-f[1600] permutation.
#pragma once

#include <cstddef>
#include <cstdint>

// The top bit of capacityWords: pad with the Keccak domain byte 0x01 instead of the SHA-3 byte 0x06.
constexpr uint32_t SHA3_KECCAK_PADDING = 0x80000000u;

struct sha3_ctx
{
  uint64_t saved;         // up to 7 input bytes short of a lane, first byte lowest
  uint64_t state[25];     // the Keccak state; lane i holds state bytes 8i..8i+7, little-endian
  uint32_t byteIndex;     // bytes held in `saved`
  uint32_t wordIndex;     // the next lane to absorb input
  uint32_t capacityWords; // 2 * digest bits / 64, with SHA3_KECCAK_PADDING
};

// Clears the context for a digest of 256, 384 or 512 bits and returns 0; any other size returns 1 and changes nothing.
int sha3_Init(sha3_ctx *ctx, unsigned bitSize);
void sha3_Init256(sha3_ctx *ctx);
void sha3_Init384(sha3_ctx *ctx);
void sha3_Init512(sha3_ctx *ctx);
// Bit 0 set switches to the Keccak padding until the next init; returns bit 0 of `flags`.
unsigned sha3_SetFlags(sha3_ctx *ctx, unsigned flags);
void sha3_Update(sha3_ctx *ctx, const void *data, size_t len);
// Pads and permutes; the first bitSize / 8 bytes behind the returned pointer (the context's state) are the digest.
const void *sha3_Finalize(sha3_ctx *ctx);
// One-shot digest: writes min(outBytes, bitSize / 8) bytes and returns 0; returns 1, writing nothing, for a bit
// size other than 256, 384, 512 or flags other than 0 or 1.
int sha3_HashBuffer(unsigned bitSize, unsigned flags, const void *in, unsigned inBytes, void *out, unsigned outBytes);

void sha3_256_starts(sha3_ctx *ctx);
// Feeds `len` bytes; a length of 0 or less feeds nothing.
void sha3_update(sha3_ctx *ctx, const void *data, int len);
void sha3_256_finish(sha3_ctx *ctx, unsigned char out[32]);
void sha3_256_csum(const void *data, int len, unsigned char out[32]);
