// SHA-256 over a caller-owned context, computed by OpenSSL.
#pragma once

#include <hash/kor_evpDigest.h>

struct sha256_ctx : EvpDigestCtx
{
};

void sha256_starts(sha256_ctx *ctx);
// Feeds `len` bytes; a length of 0 or less feeds nothing.
void sha256_update(sha256_ctx *ctx, const void *data, int len);
void sha256_finish(sha256_ctx *ctx, unsigned char out[32]);
void sha256_csum(const void *data, int len, unsigned char out[32]);
