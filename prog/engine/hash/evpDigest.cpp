// SHA-1 and SHA-256 through OpenSSL's EVP interface, behind the engine's calling form.
#include <hash/kor_sha1.h>
#include <hash/kor_sha256.h>

#include <debug/kor_fatal.h>

#include <openssl/evp.h>

namespace
{
// Fetched once: an explicit fetch spares every init the provider lookup of an implicit one.
const EVP_MD *fetch_md(const char *name)
{
  EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
  if (!md) KOR_FATAL("OpenSSL has no %s digest", name);
  return md;
}

const EVP_MD *sha1_md()
{
  static const EVP_MD *md = fetch_md("SHA1");
  return md;
}

const EVP_MD *sha256_md()
{
  static const EVP_MD *md = fetch_md("SHA256");
  return md;
}

// OpenSSL fails here only when it runs out of memory or its provider is broken; neither leaves a digest to give.
void evp_starts(EvpDigestCtx *ctx, const EVP_MD *md)
{
  if (!ctx->evp && !(ctx->evp = EVP_MD_CTX_new())) KOR_FATAL("OpenSSL: cannot make a digest context");
  if (!EVP_DigestInit_ex2(ctx->evp, md, nullptr)) KOR_FATAL("OpenSSL: cannot start a %s digest", EVP_MD_get0_name(md));
}

void evp_update(EvpDigestCtx *ctx, const void *data, int len)
{
  if (len <= 0) return;
  if (!EVP_DigestUpdate(ctx->evp, data, size_t(len))) KOR_FATAL("OpenSSL: digest update failed");
}

void evp_finish(EvpDigestCtx *ctx, unsigned char *out)
{
  if (!EVP_DigestFinal_ex(ctx->evp, out, nullptr)) KOR_FATAL("OpenSSL: digest finish failed");
}
} // namespace

EvpDigestCtx::~EvpDigestCtx()
{
  EVP_MD_CTX_free(evp);
}

void sha1_starts(sha1_ctx *ctx)
{
  evp_starts(ctx, sha1_md());
}
void sha1_update(sha1_ctx *ctx, const void *data, int len)
{
  evp_update(ctx, data, len);
}
void sha1_finish(sha1_ctx *ctx, unsigned char out[20])
{
  evp_finish(ctx, out);
}
void sha1_csum(const void *data, int len, unsigned char out[20])
{
  sha1_ctx ctx;
  sha1_starts(&ctx);
  sha1_update(&ctx, data, len);
  sha1_finish(&ctx, out);
}

void sha256_starts(sha256_ctx *ctx)
{
  evp_starts(ctx, sha256_md());
}
void sha256_update(sha256_ctx *ctx, const void *data, int len)
{
  evp_update(ctx, data, len);
}
void sha256_finish(sha256_ctx *ctx, unsigned char out[32])
{
  evp_finish(ctx, out);
}
void sha256_csum(const void *data, int len, unsigned char out[32])
{
  sha256_ctx ctx;
  sha256_starts(&ctx);
  sha256_update(&ctx, data, len);
  sha256_finish(&ctx, out);
}
