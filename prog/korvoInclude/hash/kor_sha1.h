// SHA-1 over a caller-owned context, computed by OpenSSL.
#pragma once

#include <hash/kor_evpDigest.h>

struct sha1_ctx : EvpDigestCtx
{
};

void sha1_starts(sha1_ctx *ctx);
// Feeds `len` bytes; a length of 0 or less feeds nothing.
void sha1_update(sha1_ctx *ctx, const void *data, int len);
void sha1_finish(sha1_ctx *ctx, unsigned char out[20]);
void sha1_csum(const void *data, int len, unsigned char out[20]);
